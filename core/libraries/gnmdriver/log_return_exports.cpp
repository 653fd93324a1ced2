// The exports that do no GPU work: each logs one line and returns its group's fixed answer, so
// that the game's imports resolve and its calls return. One function per row of the export
// table, made from the row.
#include <algorithm>
#include <array>
#include <utility>

#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_table.h"
#include "video_core/amdgpu/pm4.h"

namespace Libraries::GnmDriver {
namespace {

using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

constexpr const char* kLogClass = "Lib.GnmDriver";

struct GroupAnswer {
    GpuLogLevel level;
    const char* message;
    uint32_t result;
};

constexpr GroupAnswer Answer(LogGroup group) {
    switch (group) {
    case LogGroup::Stubbed:
        return {GpuLogLevel::Error, "(STUBBED) called", 0};
    case LogGroup::Unsupported:
        return {GpuLogLevel::Trace, "called", 0x8EEE00FF};
    case LogGroup::Validation:
        return {GpuLogLevel::Trace, "called", 0x80D13FFF};
    case LogGroup::InterfaceQuery:
        return {GpuLogLevel::Trace, "called", 0x80000000};
    case LogGroup::CaptureRequest:
        return {GpuLogLevel::Trace, "called", 0x80D1500F};
    case LogGroup::TriggerCapture:
        return {GpuLogLevel::Trace, "called", 0x80D15001};
    case LogGroup::DebugHandle:
        return {GpuLogLevel::Trace, "called", 0xFFFFFFFF};
    case LogGroup::TessellationBufferSize:
        return {GpuLogLevel::Trace, "called", 0x800000};
    case LogGroup::Called:
    case LogGroup::NoResult:
    case LogGroup::None:
        break;
    }
    return {GpuLogLevel::Trace, "called", 0};
}

template <size_t Row>
inline constexpr auto kUnnamedName = UnnamedExportName(kExportRows[Row].nid);

// The name a row logs under: its symbol name, or "Func_" and its NID's bytes.
template <size_t Row>
constexpr const char* LogName() {
    if constexpr (kExportRows[Row].name.empty()) {
        return kUnnamedName<Row>.data();
    } else {
        return kExportRows[Row].name.data(); // a literal: NUL-terminated
    }
}

template <size_t Row>
void LogCall() {
    constexpr GroupAnswer answer = Answer(kExportRows[Row].group);
    if (GpuLogFilter(kLogClass, answer.level)) {
        GpuLogWrite(kLogClass, answer.level, __FILE__, __LINE__, LogName<Row>(), answer.message);
    }
}

// The dwords the game reserved for a marker would otherwise keep whatever the buffer held
// before: a zero reads as a type-0 header, which stops the interpreter, and old packets would
// run again. NOPs of at most the largest packet cover them; only each NOP's header and first
// body dword are written, the first so that no stale marker kind is read.
void CoverWithNops(uint32_t* cmdbuf, uint32_t size) {
    // A count field of 0x3FFF is read as an empty body: the largest body is 0x3FFF dwords.
    constexpr uint32_t kLargestPacket = 0x4000;
    if (cmdbuf == nullptr) {
        return;
    }
    while (size >= 2) {
        uint32_t packet = std::min(size, kLargestPacket);
        if (size - packet == 1) {
            --packet; // never leave a single dword, which no NOP covers
        }
        cmdbuf[0] = PM4Type3Header::Make(PM4ItOpcode::IT_NOP, packet - 1).raw;
        cmdbuf[1] = 0;
        cmdbuf += packet;
        size -= packet;
    }
}

// Results are 32 bits wide; returned as 64 so that a caller reading rax sees them zero-extended.
template <size_t Row>
uint64_t LoggedExport() {
    LogCall<Row>();
    return Answer(kExportRows[Row].group).result;
}

template <size_t Row>
void LoggedExportWithoutResult() {
    LogCall<Row>();
}

template <size_t Row>
uint64_t LoggedCoverExport(uint32_t* cmdbuf, uint32_t size) {
    LogCall<Row>();
    CoverWithNops(cmdbuf, size);
    return Answer(kExportRows[Row].group).result;
}

template <size_t Row>
void* FunctionOfRow() {
    constexpr size_t first = FirstRowWithNid(Row);
    constexpr ExportRow row = kExportRows[first];
    if constexpr (row.kind == ExportKind::Logged && row.group == LogGroup::NoResult) {
        return reinterpret_cast<void*>(&LoggedExportWithoutResult<first>);
    } else if constexpr (row.kind == ExportKind::Logged) {
        return reinterpret_cast<void*>(&LoggedExport<first>);
    } else if constexpr (row.kind == ExportKind::LoggedCover) {
        return reinterpret_cast<void*>(&LoggedCoverExport<first>);
    } else {
        return nullptr;
    }
}

template <size_t... Rows>
std::array<void*, kExportRowCount> MakeFunctions(std::index_sequence<Rows...>) {
    return {FunctionOfRow<Rows>()...};
}

} // namespace

void* LoggedExportFunction(size_t row) {
    static const std::array<void*, kExportRowCount> functions =
        MakeFunctions(std::make_index_sequence<kExportRowCount>{});
    return row < functions.size() ? functions[row] : nullptr;
}

uint32_t sceGnmLogicalCuMaskToPhysicalCuMask(uint64_t, uint32_t logical_cu_mask) {
    LOG_INFO(kLogClass, "called, logical_cu_mask: {}", static_cast<int32_t>(logical_cu_mask));
    return logical_cu_mask;
}

int32_t sceGnmEndWorkload(uint64_t workload) {
    return workload != 0 && (workload >> 60) == 0 ? 0 : 2;
}

} // namespace Libraries::GnmDriver

/*
 * Gives pending rows of the export table a function address each, made at compile time by
 * instantiating one template per row. PendingExportFunction reads the address from that list. When
 * the function is called, the row number baked into it finds the name, and StopPendingExport ends
 * the process.
 */
#include "core/libraries/gnmdriver/pending_exports.h"

#include <array>
#include <cstdio>
#include <utility>

#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/gnmdriver_table.h"
#include "runtime/crt/process_natives.h"

namespace Libraries::GnmDriver {
namespace {

constexpr int kExitUnsupportedImport = 20;

template <size_t Row>
void PendingExport() {
    // Names are literals of the table: NUL-terminated.
    StopPendingExport(kExportRows[Row].name.data());
}

template <size_t Row>
void* FunctionOfRow() {
    // Rows that share a NID all resolve to the first one, so its kind and name also decide for the
    // later ones.
    constexpr size_t first = FirstRowWithNid(Row);
    if constexpr (kExportRows[first].kind == ExportKind::Pending) {
        return reinterpret_cast<void*>(&PendingExport<first>);
    } else {
        return nullptr;
    }
}

template <size_t... Rows>
std::array<void*, kExportRowCount> MakeFunctions(std::index_sequence<Rows...>) {
    return {FunctionOfRow<Rows>()...};
}

} // namespace

void* PendingExportFunction(size_t row) {
    static const std::array<void*, kExportRowCount> functions =
        MakeFunctions(std::make_index_sequence<kExportRowCount>{});
    return row < functions.size() ? functions[row] : nullptr;
}

void StopPendingExport(const char* name) {
    LOG_CRITICAL("Lib.GnmDriver", "{} is not built yet", name);
    std::printf("STOP: GnmDriver export %s is not built yet\n", name);
    exit_process_at_once(kExitUnsupportedImport);
}

} // namespace Libraries::GnmDriver

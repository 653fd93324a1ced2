// The module's registration: the command processor, the presenter, the SDK version, the GpuIdle
// handler and the export table.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/gnmdriver_compute_queues.h"
#include "core/libraries/gnmdriver/gnmdriver_draw.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/gnmdriver/gnmdriver_submit.h"
#include "core/libraries/gnmdriver/gnmdriver_table.h"
#include "core/libraries/gnmdriver/gnmdriver_gpu_side.h"
#include "core/platform/interrupt_table.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

void* LoggedExportFunction(size_t row); // log_return_exports.cpp

namespace {

constexpr const char* kModuleName = "libSceGnmDriver";

// Both pointers are read inside RegisterLib, so a replacement counts only when it is set before
// that call.
int32_t (*g_sdk_version_query)(uint32_t*) = duskrend_gpu_sdk_version;
PresenterFactory g_presenter_factory = CreatePresenter;

// Gives the function of a built row and null for the other kinds. Each row macro expands to
// exactly one entry, null included, so that an entry's index equals its row number; a row that
// expanded to nothing would shift all functions after it.
void* BuiltFunction(size_t row) {
    static void* const functions[] = {
#define GNM_BUILT(nid, function, library) reinterpret_cast<void*>(&function),
#define GNM_LOGGED(nid, name, library, group) nullptr,
#define GNM_LOGGED_COVER(nid, name, library, group) nullptr,
#define GNM_UNNAMED(nid, library, group) nullptr,
#include "core/libraries/gnmdriver/gnmdriver_exports.inc"
#undef GNM_BUILT
#undef GNM_LOGGED
#undef GNM_LOGGED_COVER
#undef GNM_UNNAMED
    };
    // Catches a row count that differs from the table's, but not a different order.
    static_assert(std::size(functions) == kExportRowCount);
    return functions[row];
}

// Joins the row texts with their functions. The records borrow the text pointers and copy no
// characters, so the rows must outlive them.
std::vector<ExportRecord> BuildExportTable() {
    std::vector<ExportRecord> records;
    records.reserve(kExportRowCount);
    for (size_t row = 0; row < kExportRowCount; ++row) {
        const ExportRow& data = kExportRows[row];
        void* function = nullptr;
        switch (data.kind) {
        case ExportKind::Built:
            function = BuiltFunction(row);
            break;
        case ExportKind::Logged:
        case ExportKind::LoggedCover:
            function = LoggedExportFunction(row);
            break;
        }
        // The table's texts are literals: NUL-terminated.
        records.push_back({data.nid.data(), data.name.empty() ? nullptr : data.name.data(),
                           data.library.data(), function});
    }
    return records;
}

} // namespace

const ExportRecord* export_table(size_t* count) {
    // Built on the first call and kept until exit, so the returned pointer stays valid between
    // calls. `count` is written unchecked and must not be null.
    static const std::vector<ExportRecord> records = BuildExportTable();
    *count = records.size();
    return records.data();
}

void RegisterExports(HleSymbolResolver* resolver) {
    size_t count = 0;
    const ExportRecord* records = export_table(&count);
    for (size_t i = 0; i < count; ++i) {
        LibraryRegistrar(resolver, records[i].nid, records[i].library, kModuleName, 0,
                         records[i].function);
    }
}

void OnGpuIdle(Platform::InterruptId) {
    // Clearing the flag under the mutex keeps a waiter from testing it, finding it still set and
    // going to sleep just after the notification has passed.
    std::scoped_lock lock{retire_mutex};
    retire_pending.store(false, std::memory_order_release);
    retire_condition.notify_all();
}

void RegisterLib(HleSymbolResolver* resolver) {
    LOG_INFO("Lib.GnmDriver", "Initializing presenter");
    command_processor = std::make_unique<AmdGpu::Liverpool>();
    // The factory takes the command processor by reference, so that object has to exist first. The
    // result may be null, when no GPU side is installed.
    frame_presenter = g_presenter_factory(*command_processor);

    uint32_t version = 0;
    // A failed query counts as version 0, whatever it left in `version`.
    game_sdk_version = g_sdk_version_query(&version) == 0 ? version : 0;

    // The command processor read DUSKREND_COPY_GPU_BUFFERS when it was built.
    if (command_processor->copy_gpu_buffers) {
        command_processor->ReserveCopySpace();
    }

    Platform::InterruptTable::Instance().Register(Platform::InterruptId::GpuIdle, OnGpuIdle,
                                                  nullptr);
    RegisterExports(resolver);

    // Installed after the objects' own statics, so it runs before they are torn down.
    static std::once_flag exit_handler;
    // The flag keeps a repeated registration from adding a second exit handler.
    std::call_once(exit_handler, [] { std::atexit(ReleaseGpuObjects); });
}

void SetSdkVersionQueryForTesting(int32_t (*query)(uint32_t* out)) {
    // Null restores the default query.
    g_sdk_version_query = query != nullptr ? query : duskrend_gpu_sdk_version;
}

void SetPresenterFactoryForTesting(PresenterFactory factory) {
    g_presenter_factory = factory != nullptr ? factory : CreatePresenter;
}

} // namespace Libraries::GnmDriver

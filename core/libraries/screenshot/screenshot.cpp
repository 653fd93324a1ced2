/*
 * Expands one export list twice: first into functions that write a debug line and return 0, then
 * into registrations of those same functions. Both passes read the same .inc file, so an entry
 * added there is defined and registered together.
 */
#include "core/libraries/screenshot/screenshot.h"

#include "common/gpu_log.h"
#include "common/nid.h"

namespace Libraries::ScreenShot {

namespace {

constexpr char kModule[] = "libSceScreenShot";
constexpr char kLogClass[] = "Lib.Screenshot";

void stub_line(const char* symbol) {
    if (GpuLogFilter(kLogClass, GpuLogLevel::Debug)) {
        GpuLogWrite(kLogClass, GpuLogLevel::Debug, __FILE__, __LINE__, symbol, "(STUBBED) called");
    }
}

} // namespace

// The library argument goes unused in this pass; only the registration pass below needs it.
#define SCREENSHOT_EXPORT(function, symbol, library)                                               \
    int32_t function() {                                                                           \
        stub_line(symbol);                                                                         \
        return 0;                                                                                  \
    }
#include "core/libraries/screenshot/screenshot_exports.inc"
#undef SCREENSHOT_EXPORT

// Each NID string is a temporary that lasts until its registration statement ends, so the pointer
// from c_str() is good only during that call.
void RegisterLib(HleSymbolResolver* resolver) {
#define SCREENSHOT_EXPORT(function, symbol, library)                                               \
    LibraryRegistrar(resolver, nid_from_symbol_name(symbol).c_str(), library, kModule, 0,          \
                     reinterpret_cast<void*>(&function));
#include "core/libraries/screenshot/screenshot_exports.inc"
#undef SCREENSHOT_EXPORT
}

} // namespace Libraries::ScreenShot

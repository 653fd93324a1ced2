/*
 * Turns the included list of symbol and function pairs into one constant table, which is handed
 * out whole with its row count or searched for a single import name.
 */
#include "runtime/kernel/sync/event_flag.h"

namespace {

const LibraryTableRow kEventFlagNatives[] = {
#define EVENT_FLAG_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/sync/event_flag_natives.inc"
#undef EVENT_FLAG_NATIVE
};

constexpr size_t kRowCount = sizeof(kEventFlagNatives) / sizeof(kEventFlagNatives[0]);

} // namespace

const LibraryTableRow* event_flag_native_table(size_t* count) {
    *count = kRowCount;
    return kEventFlagNatives;
}

void* lookup_event_flag_natives(const char* import_name) {
    return find_in_library_table(kEventFlagNatives, kRowCount, import_name);
}

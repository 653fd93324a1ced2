/*
 * Builds the table that maps mutex and condition variable import names to their functions, and
 * offers it whole or searched by name.
 */
#include "runtime/kernel/sync/guest_mutex.h"

namespace {

// Each SYNC_NATIVE entry of the included list becomes one row, so an export is added there and not
// here.
const LibraryTableRow kMutexCondNatives[] = {
#define SYNC_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/sync/mutex_cond_natives.inc"
#undef SYNC_NATIVE
};

constexpr size_t kRowCount = sizeof(kMutexCondNatives) / sizeof(kMutexCondNatives[0]);

} // namespace

const LibraryTableRow* mutex_cond_native_table(size_t* count) {
    *count = kRowCount;
    return kMutexCondNatives;
}

void* lookup_mutex_cond_natives(const char* import_name) {
    return find_in_library_table(kMutexCondNatives, kRowCount, import_name);
}

/*
 * Builds the constant table from import names to thread functions and looks names up in it.
 */
#include "runtime/kernel/threads/thread_exports.h"

namespace {

// The included list is expanded into one row per THREAD_NATIVE entry, so a new export is added
// there.
const LibraryTableRow kThreadNatives[] = {
#define THREAD_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/threads/thread_natives.inc"
#undef THREAD_NATIVE
};

constexpr size_t kRowCount = sizeof(kThreadNatives) / sizeof(kThreadNatives[0]);

} // namespace

const LibraryTableRow* thread_native_table(size_t* count) {
    *count = kRowCount;
    return kThreadNatives;
}

void* lookup_thread_natives(const char* import_name) {
    return find_in_library_table(kThreadNatives, kRowCount, import_name);
}

/*
 * Builds two constant import tables, one for rwlock natives and one for semaphore natives, and
 * offers each either whole, as a pointer with a row count, or through a search for one import
 * name. The rows come from .inc lists expanded by a macro that exists only around its include, and
 * the counts are computed from the arrays, so they follow any change to a list.
 */
#include "runtime/kernel/sync/guest_rwlock.h"
#include "runtime/kernel/sync/guest_semaphore.h"

namespace {

const LibraryTableRow kRwlockNatives[] = {
#define RWLOCK_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/sync/rwlock_natives.inc"
#undef RWLOCK_NATIVE
};

const LibraryTableRow kSemaphoreNatives[] = {
#define SEMAPHORE_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/kernel/sync/semaphore_natives.inc"
#undef SEMAPHORE_NATIVE
};

constexpr size_t kRwlockRows = sizeof(kRwlockNatives) / sizeof(kRwlockNatives[0]);
constexpr size_t kSemaphoreRows = sizeof(kSemaphoreNatives) / sizeof(kSemaphoreNatives[0]);

} // namespace

const LibraryTableRow* rwlock_native_table(size_t* count) {
    *count = kRwlockRows;
    return kRwlockNatives;
}

void* lookup_rwlock_natives(const char* import_name) {
    return find_in_library_table(kRwlockNatives, kRwlockRows, import_name);
}

const LibraryTableRow* semaphore_native_table(size_t* count) {
    *count = kSemaphoreRows;
    return kSemaphoreNatives;
}

void* lookup_semaphore_natives(const char* import_name) {
    return find_in_library_table(kSemaphoreNatives, kSemaphoreRows, import_name);
}

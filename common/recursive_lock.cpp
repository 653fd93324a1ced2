/*
 * Keeps, in a per-thread map keyed by lock address, how often and in which kind the calling thread
 * holds each lock. The outermost hold fills the entry and the last release erases it, so the map
 * lists held locks only.
 */
#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace {

// Private to each thread, so it needs no lock.
thread_local std::unordered_map<const void*, RecursiveLockEntry> t_held_locks;

} // namespace

bool IncrementRecursiveLock(const void* lock, int32_t kind) {
    RecursiveLockEntry& entry = t_held_locks.try_emplace(lock, RecursiveLockEntry{0, 0}).first->second;
    if (entry.depth > 0) {
        ASSERT(entry.kind == kind);
        ++entry.depth;
        return false;
    }
    ASSERT(entry.kind == 0);
    entry.kind = kind;
    entry.depth = 1;
    return true;
}

bool DecrementRecursiveLock(const void* lock, int32_t kind) {
    const auto it = t_held_locks.try_emplace(lock, RecursiveLockEntry{0, 0}).first;
    RecursiveLockEntry& entry = it->second;
    // A release without a hold meets the fresh {0, 0} entry made above and fails here.
    ASSERT(entry.kind == kind && entry.depth > 0);
    if (--entry.depth == 0) {
        t_held_locks.erase(it);
        return true;
    }
    return false;
}

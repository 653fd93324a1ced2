#pragma once
// Per-thread re-entry counts for shared/exclusive locks: a thread that already
// holds a lock takes it again without touching the real lock.
#include <cstdint>

// Lock kinds of the callers; 0 is reserved for "not held".
inline constexpr int32_t kRecursiveLockShared = 1;
inline constexpr int32_t kRecursiveLockExclusive = 2;

struct RecursiveLockEntry {
    int32_t kind;
    int32_t depth;
};

// True on the calling thread's outermost hold: the caller then takes the real
// lock. Taking a held lock with another kind is a failed assertion.
bool IncrementRecursiveLock(const void* lock, int32_t kind);
// True when the calling thread's last hold ended: the caller then releases the
// real lock. A release without a matching hold is a failed assertion.
bool DecrementRecursiveLock(const void* lock, int32_t kind);

// Scope holds that bracket a real lock with the two calls above.
template <typename Mutex>
class RecursiveSharedLock {
public:
    explicit RecursiveSharedLock(Mutex& mutex) : mutex{mutex} {
        if (IncrementRecursiveLock(&mutex, kRecursiveLockShared)) {
            mutex.lock_shared();
        }
    }
    ~RecursiveSharedLock() {
        if (DecrementRecursiveLock(&mutex, kRecursiveLockShared)) {
            mutex.unlock_shared();
        }
    }
    RecursiveSharedLock(const RecursiveSharedLock&) = delete;
    RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;

private:
    Mutex& mutex;
};

template <typename Mutex>
class RecursiveExclusiveLock {
public:
    explicit RecursiveExclusiveLock(Mutex& mutex) : mutex{mutex} {
        if (IncrementRecursiveLock(&mutex, kRecursiveLockExclusive)) {
            mutex.lock();
        }
    }
    ~RecursiveExclusiveLock() {
        if (DecrementRecursiveLock(&mutex, kRecursiveLockExclusive)) {
            mutex.unlock();
        }
    }
    RecursiveExclusiveLock(const RecursiveExclusiveLock&) = delete;
    RecursiveExclusiveLock& operator=(const RecursiveExclusiveLock&) = delete;

private:
    Mutex& mutex;
};

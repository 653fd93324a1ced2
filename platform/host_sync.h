#pragma once
// Host mutexes and condition variables for the guest's lock objects. The storage is opaque
// so that guest-visible objects can embed it without host headers.
#include <cstdint>

namespace Platform {

struct HostMutex {
    alignas(16) unsigned char storage[64];
};
struct HostCond {
    alignas(16) unsigned char storage[64];
};
struct HostRwlock {
    alignas(16) unsigned char storage[64];
};

enum class HostMutexKind { Normal, ErrorChecking, Recursive };

// Host error numbers, named so that callers never depend on the host's numbering.
enum class HostSyncError { None, Permission, TryAgain, NoMemory, Busy, Invalid, Deadlock, TimedOut, Other };
HostSyncError ClassifyHostSyncError(int host_error);

// Each call returns 0 or the host error number.
int HostMutexInit(HostMutex* mutex, HostMutexKind kind);
int HostMutexLock(HostMutex* mutex);
int HostMutexTryLock(HostMutex* mutex);
int HostMutexUnlock(HostMutex* mutex);
int HostMutexDestroy(HostMutex* mutex);

// Condition variables wait on the monotonic clock.
int HostCondInit(HostCond* cond);
int HostCondWait(HostCond* cond, HostMutex* mutex);
// Waits until the absolute monotonic instant {seconds, nanoseconds} (MonotonicNow's clock).
int HostCondTimedWait(HostCond* cond, HostMutex* mutex, int64_t seconds, int64_t nanoseconds);
int HostCondSignal(HostCond* cond);
int HostCondBroadcast(HostCond* cond);
int HostCondDestroy(HostCond* cond);

// Reader-writer locks that prefer writers: once a writer waits, new read locks wait behind
// it, including a second read lock of a thread that already reads (the caller keeps such
// nested holds itself).
int HostRwlockInit(HostRwlock* lock);
int HostRwlockReadLock(HostRwlock* lock);
int HostRwlockWriteLock(HostRwlock* lock);
int HostRwlockTryReadLock(HostRwlock* lock);
int HostRwlockTryWriteLock(HostRwlock* lock);
int HostRwlockUnlock(HostRwlock* lock);
int HostRwlockDestroy(HostRwlock* lock);

// The monotonic clock in nanoseconds.
uint64_t MonotonicNanoseconds();
// The same clock split as a timed wait's deadline takes it.
void MonotonicNow(int64_t* seconds, int64_t* nanoseconds);

} // namespace Platform

/*
 * Implements the host mutex, condition variable, reader-writer lock and monotonic clock on top of
 * pthreads. The pthread objects live inside the raw storage of the Host types, so each object must
 * be initialised in place before use and destroyed once nobody uses it. The wrappers return the
 * pthread error number itself, 0 for success, and ClassifyHostSyncError turns such a number into a
 * platform-neutral value. Condition variables and the clock functions share CLOCK_MONOTONIC, which
 * is what lets a deadline be computed from MonotonicNow.
 */
#include "platform/host_sync.h"

#include <cerrno>
#include <pthread.h>
#include <time.h>

namespace Platform {

// The casts in Native are only valid while the storage is large enough and aligned for the pthread
// type. A libc with bigger or stricter types stops the build here instead of overwriting
// neighbouring memory at run time.
static_assert(sizeof(pthread_mutex_t) <= sizeof(HostMutex::storage));
static_assert(alignof(pthread_mutex_t) <= alignof(HostMutex));
static_assert(sizeof(pthread_cond_t) <= sizeof(HostCond::storage));
static_assert(alignof(pthread_cond_t) <= alignof(HostCond));
static_assert(sizeof(pthread_rwlock_t) <= sizeof(HostRwlock::storage));
static_assert(alignof(pthread_rwlock_t) <= alignof(HostRwlock));

namespace {

// Views the storage as the pthread object; the overloads let the wrappers below use one name for
// the three kinds.
pthread_mutex_t* Native(HostMutex* mutex) {
    return reinterpret_cast<pthread_mutex_t*>(mutex->storage);
}

pthread_cond_t* Native(HostCond* cond) {
    return reinterpret_cast<pthread_cond_t*>(cond->storage);
}

pthread_rwlock_t* Native(HostRwlock* lock) {
    return reinterpret_cast<pthread_rwlock_t*>(lock->storage);
}

} // namespace

// Takes the number a pthread call returned, not errno, which these calls do not use to report
// failure. A number without a case of its own, such as ESRCH, becomes Other.
HostSyncError ClassifyHostSyncError(int host_error) {
    switch (host_error) {
    case 0:
        return HostSyncError::None;
    case EPERM:
        return HostSyncError::Permission;
    case EAGAIN:
        return HostSyncError::TryAgain;
    case ENOMEM:
        return HostSyncError::NoMemory;
    case EBUSY:
        return HostSyncError::Busy;
    case EINVAL:
        return HostSyncError::Invalid;
    case EDEADLK:
        return HostSyncError::Deadlock;
    case ETIMEDOUT:
        return HostSyncError::TimedOut;
    default:
        return HostSyncError::Other;
    }
}

// The kind decides what happens when the owner locks again: Normal blocks forever, ErrorChecking
// returns EDEADLK, and Recursive counts the lock and needs as many unlocks.
int HostMutexInit(HostMutex* mutex, HostMutexKind kind) {
    pthread_mutexattr_t attr;
    int error = pthread_mutexattr_init(&attr);
    if (error != 0) {
        return error;
    }
    int type = PTHREAD_MUTEX_NORMAL;
    switch (kind) {
    case HostMutexKind::Normal:
        type = PTHREAD_MUTEX_NORMAL;
        break;
    case HostMutexKind::ErrorChecking:
        type = PTHREAD_MUTEX_ERRORCHECK;
        break;
    case HostMutexKind::Recursive:
        type = PTHREAD_MUTEX_RECURSIVE;
        break;
    }
    error = pthread_mutexattr_settype(&attr, type);
    if (error == 0) {
        // Skipped when the type could not be set, so the mutex is then left uninitialised and must
        // not be used.
        error = pthread_mutex_init(Native(mutex), &attr);
    }
    // The attributes are needed only while the mutex is created, so they are released on success
    // and failure alike, without replacing the error to be returned.
    pthread_mutexattr_destroy(&attr);
    return error;
}

int HostMutexLock(HostMutex* mutex) {
    return pthread_mutex_lock(Native(mutex));
}

// Returns at once, with EBUSY if the mutex is already held. The owner of a Recursive mutex gets it
// once more instead.
int HostMutexTryLock(HostMutex* mutex) {
    return pthread_mutex_trylock(Native(mutex));
}

// ErrorChecking and Recursive mutexes return EPERM to a thread that is not the owner; for a Normal
// one the caller must keep to that rule itself.
int HostMutexUnlock(HostMutex* mutex) {
    return pthread_mutex_unlock(Native(mutex));
}

int HostMutexDestroy(HostMutex* mutex) {
    return pthread_mutex_destroy(Native(mutex));
}

int HostCondInit(HostCond* cond) {
    // The monotonic clock: a relative timeout must not end early when the realtime clock steps.
    pthread_condattr_t attributes;
    if (const int error = pthread_condattr_init(&attributes); error != 0) {
        return error;
    }
    int error = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (error == 0) {
        error = pthread_cond_init(Native(cond), &attributes);
    }
    pthread_condattr_destroy(&attributes);
    return error;
}

// The caller must hold the mutex. It is released while waiting and held again on return, and since
// a wait may end without a signal, the caller has to test its condition in a loop.
int HostCondWait(HostCond* cond, HostMutex* mutex) {
    return pthread_cond_wait(Native(cond), Native(mutex));
}

// The time is an absolute point on the monotonic clock, not a duration. To wait 250 ms when
// MonotonicNow gives 12 s and 900000000 ns, pass 13 s and 150000000 ns. The nanoseconds must lie
// within 0 to 999999999, or the call returns EINVAL. ETIMEDOUT also comes back with the mutex
// held.
int HostCondTimedWait(HostCond* cond, HostMutex* mutex, int64_t seconds, int64_t nanoseconds) {
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(seconds);
    deadline.tv_nsec = static_cast<long>(nanoseconds);
    return pthread_cond_timedwait(Native(cond), Native(mutex), &deadline);
}

int HostCondSignal(HostCond* cond) {
    return pthread_cond_signal(Native(cond));
}

// Wakes all current waiters, where HostCondSignal wakes at least one. Each of them must still get
// the mutex back before its wait returns.
int HostCondBroadcast(HostCond* cond) {
    return pthread_cond_broadcast(Native(cond));
}

int HostCondDestroy(HostCond* cond) {
    return pthread_cond_destroy(Native(cond));
}

int HostRwlockInit(HostRwlock* lock) {
    // glibc's default lets steady readers hold a waiting writer off for seconds.
    pthread_rwlockattr_t attributes;
    if (const int error = pthread_rwlockattr_init(&attributes); error != 0) {
        return error;
    }
    // This kind puts a waiting writer ahead of new readers. The price is that a thread must not
    // take the read lock again while it holds it: with a writer queued in between, both would wait
    // for each other.
    int error = pthread_rwlockattr_setkind_np(&attributes,
                                              PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (error == 0) {
        error = pthread_rwlock_init(Native(lock), &attributes);
    }
    pthread_rwlockattr_destroy(&attributes);
    return error;
}

int HostRwlockReadLock(HostRwlock* lock) {
    return pthread_rwlock_rdlock(Native(lock));
}

int HostRwlockWriteLock(HostRwlock* lock) {
    return pthread_rwlock_wrlock(Native(lock));
}

int HostRwlockTryReadLock(HostRwlock* lock) {
    return pthread_rwlock_tryrdlock(Native(lock));
}

int HostRwlockTryWriteLock(HostRwlock* lock) {
    return pthread_rwlock_trywrlock(Native(lock));
}

// Releases either a read or a write hold; pthreads knows which one the calling thread has.
int HostRwlockUnlock(HostRwlock* lock) {
    return pthread_rwlock_unlock(Native(lock));
}

int HostRwlockDestroy(HostRwlock* lock) {
    return pthread_rwlock_destroy(Native(lock));
}

uint64_t MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are widened to unsigned 64 bits before the multiplication, which leaves room for
    // more than 500 years of nanoseconds.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Splits a single clock reading, so that both parts belong to the same instant: 12900000000 ns
// becomes 12 s and 900000000 ns.
void MonotonicNow(int64_t* seconds, int64_t* nanoseconds) {
    const uint64_t now = MonotonicNanoseconds();
    *seconds = static_cast<int64_t>(now / 1000000000u);
    *nanoseconds = static_cast<int64_t>(now % 1000000000u);
}

} // namespace Platform

// Guest condition variables and their attribute objects.

#include <cstdlib>
#include <cstring>

#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/sync/sync_state.h"
#include "runtime/kernel/threads/slow_wait.h"
#include "runtime/memory/low_alloc.h"

namespace {

// Runs the guest's condition variables on host ones. The guest's variable is a word holding the
// address of a GuestCond in low memory, or 0 or 1 while no object exists. Waits, signals and
// broadcasts go through ensure_cond_object, which makes the object on first use, then call the
// platform and map its error to a kernel code. The pthread_ names run the same functions and pass
// the result through posix_result.
constexpr uint64_t kCondAttrSize = 16;

// A new object; 0 and its address, or a kernel error.
int32_t create_cond(GuestCond** out) {
    auto* object = static_cast<GuestCond*>(runtime_low_alloc(sizeof(GuestCond)));
    if (object == nullptr) {
        return kKernelENOMEM;
    }
    std::memset(object, 0, sizeof(GuestCond));
    const int host = Platform::HostCondInit(&object->host);
    if (host != 0) {
        runtime_low_free(object);
        return map_host_pthread_error(host);
    }
    count(SyncCounter::CondsCreated);
    *out = object;
    return 0;
}

// The object behind the variable, made for a static initialiser.
int32_t ensure_cond_object(uint64_t* cond, GuestCond** out) {
    if (cond == nullptr) {
        return kKernelEINVAL;
    }
    uint64_t word = load_word(cond);
    if (word <= 1) {
        std::lock_guard lock(static_initializer_mutex());
        // Another thread may have stored its object while this one waited for the lock; making a
        // second would leave waiters and signallers on different objects.
        word = load_word(cond);
        if (word <= 1) {
            GuestCond* object = nullptr;
            if (const int32_t error = create_cond(&object); error != 0) {
                // Leaves a static initialiser behind, so the next call tries again.
                store_word(cond, 0);
                return error;
            }
            word = reinterpret_cast<uint64_t>(object);
            store_word(cond, word);
        }
    }
    *out = reinterpret_cast<GuestCond*>(word);
    return 0;
}

// The mutex object a wait names; null for a missing, static or destroyed mutex.
GuestMutex* wait_mutex(uint64_t* mutex) {
    if (mutex == nullptr) {
        return nullptr;
    }
    const uint64_t word = load_word(mutex);
    // A held mutex has been locked, and its first use gave it an object, so 0, 1 and 2 cannot name
    // one that the caller holds.
    return word <= kMutexWordDestroyed ? nullptr : reinterpret_cast<GuestMutex*>(word);
}

} // namespace

namespace libkernel {

int32_t scePthreadCondInit(uint64_t* cond, void** attr, const char* name) {
    if (cond == nullptr) {
        return kKernelEINVAL;
    }
    GuestCond* object = nullptr;
    if (const int32_t error = create_cond(&object); error != 0) {
        return error;
    }
    store_word(cond, reinterpret_cast<uint64_t>(object));
    return 0;
}

int32_t scePthreadCondDestroy(uint64_t* cond) {
    if (cond == nullptr) {
        return kKernelEINVAL;
    }
    const uint64_t word = load_word(cond);
    // No object was made or it is already gone, and both count as success.
    if (word <= 1) {
        return 0;
    }
    auto* object = reinterpret_cast<GuestCond*>(word);
    const int host = Platform::HostCondDestroy(&object->host);
    // If the host refuses, the object and the word stay as they are. On success the word returns
    // to 0, so a later wait or signal makes a new object.
    if (host == 0) {
        runtime_low_free(object);
        store_word(cond, 0);
    }
    return map_host_pthread_error(host);
}

int32_t scePthreadCondWait(uint64_t* cond, uint64_t* mutex) {
    GuestCond* object = nullptr;
    if (const int32_t error = ensure_cond_object(cond, &object); error != 0) {
        return error;
    }
    GuestMutex* held = wait_mutex(mutex);
    if (held == nullptr) {
        return kKernelEINVAL;
    }
    count(SyncCounter::Waits);
    const uint64_t start = slow_wait_begin();
    const int host = Platform::HostCondWait(&object->host, &held->host);
    slow_wait_report("cond wait", start, "cond", static_cast<int64_t>(reinterpret_cast<uint64_t>(object)));
    return map_host_pthread_error(host);
}

int32_t scePthreadCondTimedwait(uint64_t* cond, uint64_t* mutex, uint32_t microseconds) {
    // The deadline is fixed first, on the monotonic clock, so time spent making the object counts
    // against the timeout and changes to the wall clock do not.
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    Platform::MonotonicNow(&seconds, &nanoseconds);
    seconds += microseconds / 1000000u;
    nanoseconds += static_cast<int64_t>(microseconds % 1000000u) * 1000;
    // Both parts are below a second, so one carry is enough: 10 s 700,000,000 ns plus 2,500,000
    // microseconds gives 12 s 1,200,000,000 ns, then 13 s 200,000,000 ns.
    if (nanoseconds >= 1000000000) {
        seconds += 1;
        nanoseconds -= 1000000000;
    }
    GuestCond* object = nullptr;
    if (const int32_t error = ensure_cond_object(cond, &object); error != 0) {
        return error;
    }
    GuestMutex* held = wait_mutex(mutex);
    if (held == nullptr) {
        return kKernelEINVAL;
    }
    count(SyncCounter::Waits);
    const int host = Platform::HostCondTimedWait(&object->host, &held->host, seconds, nanoseconds);
    // A timeout is an expected outcome, so it is picked out before the general map, which stops
    // the process on numbers outside its table.
    if (Platform::ClassifyHostSyncError(host) == Platform::HostSyncError::TimedOut) {
        return kKernelETIMEDOUT;
    }
    return map_host_pthread_error(host);
}

int32_t scePthreadCondSignal(uint64_t* cond) {
    GuestCond* object = nullptr;
    if (const int32_t error = ensure_cond_object(cond, &object); error != 0) {
        return error;
    }
    // Counts calls, not threads woken; a signal with nobody waiting counts too.
    count(SyncCounter::Wakeups);
    return map_host_pthread_error(Platform::HostCondSignal(&object->host));
}

int32_t scePthreadCondBroadcast(uint64_t* cond) {
    GuestCond* object = nullptr;
    if (const int32_t error = ensure_cond_object(cond, &object); error != 0) {
        return error;
    }
    count(SyncCounter::Wakeups);
    return map_host_pthread_error(Platform::HostCondBroadcast(&object->host));
}

int32_t scePthreadCondattrInit(void** attr) {
    if (attr == nullptr) {
        return kKernelEINVAL;
    }
    void* block = std::calloc(1, kCondAttrSize);
    if (block == nullptr) {
        return kKernelENOMEM;
    }
    *attr = block;
    return 0;
}

int32_t scePthreadCondattrDestroy(void** attr) {
    // Destroying clears the pointer, so a second destroy through the same variable ends here.
    if (attr == nullptr || *attr == nullptr) {
        return kKernelEINVAL;
    }
    std::free(*attr);
    *attr = nullptr;
    return 0;
}

int32_t pthread_cond_init(uint64_t* cond, void** attr) {
    return posix_result(scePthreadCondInit(cond, attr, nullptr));
}

int32_t pthread_cond_destroy(uint64_t* cond) {
    return posix_result(scePthreadCondDestroy(cond));
}

int32_t pthread_cond_wait(uint64_t* cond, uint64_t* mutex) {
    return posix_result(scePthreadCondWait(cond, mutex));
}

int32_t pthread_cond_signal(uint64_t* cond) {
    return posix_result(scePthreadCondSignal(cond));
}

int32_t pthread_condattr_init(void** attr) {
    return posix_result(scePthreadCondattrInit(attr));
}

} // namespace libkernel

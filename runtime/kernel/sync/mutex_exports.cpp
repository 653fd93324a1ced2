// Guest mutexes and their attribute objects.

#include <cstring>

#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/sync/sync_state.h"
#include "runtime/kernel/threads/slow_wait.h"
#include "runtime/memory/low_alloc.h"

namespace {

constexpr uint32_t kMutexErrorChecking = 1;
constexpr uint32_t kMutexRecursive = 2;
constexpr uint32_t kMutexNormal = 3;
constexpr uint32_t kMutexAdaptive = 4;

// Adaptive has no host kind of its own and shares the error-checking one.
Platform::HostMutexKind host_kind(uint32_t type) {
    switch (type) {
    case kMutexRecursive:
        return Platform::HostMutexKind::Recursive;
    case kMutexNormal:
        return Platform::HostMutexKind::Normal;
    case kMutexErrorChecking:
    case kMutexAdaptive:
    default:
        return Platform::HostMutexKind::ErrorChecking;
    }
}

// Relies on the four type numbers being consecutive, 1 to 4; 0 and 5 are refused.
bool valid_type(uint32_t type) {
    return type >= kMutexErrorChecking && type <= kMutexAdaptive;
}

// A new object of the type; 0 and its address, or a kernel error.
int32_t create_mutex(uint32_t type, GuestMutex** out) {
    auto* object = static_cast<GuestMutex*>(runtime_low_alloc(sizeof(GuestMutex)));
    if (object == nullptr) {
        return kKernelENOMEM;
    }
    std::memset(object, 0, sizeof(GuestMutex));
    // The object is not yet visible to anyone, so on failure freeing the memory is enough.
    const int host = Platform::HostMutexInit(&object->host, host_kind(type));
    if (host != 0) {
        runtime_low_free(object);
        return map_host_pthread_error(host);
    }
    count(SyncCounter::MutexesCreated);
    *out = object;
    return 0;
}

// The object behind the variable, made for a static initialiser; a kernel error otherwise.
int32_t resolve_for_lock(uint64_t* mutex, GuestMutex** out) {
    if (mutex == nullptr) {
        return kKernelEINVAL;
    }
    uint64_t word = load_word(mutex);
    if (word == kMutexWordDestroyed) {
        return kKernelEINVAL;
    }
    // Values 0 and 1 are static initialisers: no object exists until the first lock or trylock
    // makes one here.
    if (word <= 1) {
        std::lock_guard lock(static_initializer_mutex());
        // Read again under the lock, because another thread may have got here first. Its object is
        // then used, and without this second look each thread would make its own and they would
        // not exclude each other.
        word = load_word(mutex);
        if (word <= 1) {
            GuestMutex* object = nullptr;
            // Both static initialiser values give an error-checking mutex.
            if (const int32_t error = create_mutex(kMutexErrorChecking, &object); error != 0) {
                return error;
            }
            word = reinterpret_cast<uint64_t>(object);
            store_word(mutex, word);
        } else if (word == kMutexWordDestroyed) {
            return kKernelEINVAL;
        }
    }
    *out = reinterpret_cast<GuestMutex*>(word);
    return 0;
}

// Counts the holds plus the lock calls still in progress. A recursive mutex locked twice by one
// thread counts 2.
std::atomic_ref<uint32_t> holders(GuestMutex* object) {
    return std::atomic_ref<uint32_t>(object->holders);
}

} // namespace

namespace libkernel {

int32_t scePthreadMutexInit(uint64_t* mutex, GuestMutexAttr** attr, const char* name) {
    if (mutex == nullptr) {
        return kKernelEINVAL;
    }
    uint32_t type = kMutexErrorChecking;
    // A null attr gives the error-checking default. Only the type number is taken from the
    // attribute object, so destroying that object later does not affect the mutex. The name is not
    // used.
    if (attr != nullptr) {
        if (*attr == nullptr || !valid_type((*attr)->mutex_type)) {
            return kKernelEINVAL;
        }
        type = (*attr)->mutex_type;
    }
    GuestMutex* object = nullptr;
    if (const int32_t error = create_mutex(type, &object); error != 0) {
        return error;
    }
    // Stored last, so the variable changes only when the object is ready; an error above leaves it
    // as it was.
    store_word(mutex, reinterpret_cast<uint64_t>(object));
    return 0;
}

int32_t scePthreadMutexLock(uint64_t* mutex) {
    GuestMutex* object = nullptr;
    if (const int32_t error = resolve_for_lock(mutex, &object); error != 0) {
        return error;
    }
    // Raised before the host call, so that destroy answers EBUSY while a thread is still blocked
    // in it. A failed lock takes it back below.
    holders(object).fetch_add(1, std::memory_order_relaxed);
    const uint64_t start = slow_wait_begin();
    const int host = Platform::HostMutexLock(&object->host);
    const int32_t result = host == 0 ? 0 : map_host_pthread_error(host);
    // A start of 0 means that this wait is not being timed. A timed wait is reported even when the
    // lock failed.
    if (start != 0) {
        slow_wait_report("mutex lock", start, "mutex",
                         static_cast<int64_t>(reinterpret_cast<uint64_t>(object)));
    }
    if (result != 0) {
        holders(object).fetch_sub(1, std::memory_order_relaxed);
        return result;
    }
    count(SyncCounter::Locks);
    return 0;
}

int32_t scePthreadMutexTrylock(uint64_t* mutex) {
    GuestMutex* object = nullptr;
    if (const int32_t error = resolve_for_lock(mutex, &object); error != 0) {
        return error;
    }
    holders(object).fetch_add(1, std::memory_order_relaxed);
    // A mutex that is busy comes back as an error like any other, so the raised count is undone
    // for it too.
    const int32_t result = map_host_pthread_error(Platform::HostMutexTryLock(&object->host));
    if (result != 0) {
        holders(object).fetch_sub(1, std::memory_order_relaxed);
        return result;
    }
    count(SyncCounter::Locks);
    return 0;
}

int32_t scePthreadMutexUnlock(uint64_t* mutex) {
    if (mutex == nullptr) {
        return kKernelEINVAL;
    }
    const uint64_t word = load_word(mutex);
    if (word == kMutexWordDestroyed) {
        return kKernelEINVAL;
    }
    // A static initialiser that was never locked has no object, so no thread can own it.
    if (word <= 1) {
        return kKernelEPERM;
    }
    auto* object = reinterpret_cast<GuestMutex*>(word);
    // Nobody holds the mutex or is locking it, so the call is refused without asking the host.
    if (holders(object).load(std::memory_order_relaxed) == 0) {
        return kKernelEPERM;
    }
    const int host = Platform::HostMutexUnlock(&object->host);
    if (host != 0) {
        return map_host_pthread_error(host);
    }
    // Lowered only after the host has accepted the unlock, so a refused one leaves the count
    // unchanged.
    holders(object).fetch_sub(1, std::memory_order_relaxed);
    count(SyncCounter::Unlocks);
    return 0;
}

int32_t scePthreadMutexDestroy(uint64_t* mutex) {
    if (mutex == nullptr) {
        return kKernelEINVAL;
    }
    const uint64_t word = load_word(mutex);
    if (word == kMutexWordDestroyed) {
        return kKernelEINVAL;
    }
    // There is no object to free. The variable keeps its initialiser, so a later lock still works.
    if (word <= 1) {
        return 0;
    }
    auto* object = reinterpret_cast<GuestMutex*>(word);
    // Covers threads blocked in a lock call as well as holders, as both use the object's memory.
    if (holders(object).load(std::memory_order_relaxed) != 0) {
        return kKernelEBUSY;
    }
    const int host = Platform::HostMutexDestroy(&object->host);
    // If the host refuses, the object is kept and the variable still names it.
    if (host == 0) {
        runtime_low_free(object);
        store_word(mutex, kMutexWordDestroyed);
    }
    return map_host_pthread_error(host);
}

int32_t scePthreadMutexattrInit(GuestMutexAttr** attr) {
    if (attr == nullptr) {
        return kKernelEINVAL;
    }
    auto* object = static_cast<GuestMutexAttr*>(runtime_low_alloc(sizeof(GuestMutexAttr)));
    if (object == nullptr) {
        return kKernelENOMEM;
    }
    object->mutex_type = kMutexErrorChecking;
    *attr = object;
    return 0;
}

// Changes only mutexes initialised from this object afterwards, because init copies the type
// number.
int32_t scePthreadMutexattrSettype(GuestMutexAttr** attr, uint32_t type) {
    if (attr == nullptr || *attr == nullptr || !valid_type(type)) {
        return kKernelEINVAL;
    }
    (*attr)->mutex_type = type;
    return 0;
}

int32_t scePthreadMutexattrDestroy(GuestMutexAttr** attr) {
    if (attr == nullptr || *attr == nullptr) {
        return kKernelEINVAL;
    }
    runtime_low_free(*attr);
    *attr = nullptr;
    return 0;
}

// The protocol is checked to be 0 to 2 and then dropped: nothing is stored, so mutex init does not
// see it.
int32_t scePthreadMutexattrSetprotocol(GuestMutexAttr** attr, uint32_t protocol) {
    if (attr == nullptr || protocol > 2 || *attr == nullptr) {
        return kKernelEINVAL;
    }
    return 0;
}

// The pthread_ functions run the scePthread ones and pass the result through posix_result, so a
// change in behaviour belongs in the latter.
int32_t pthread_mutex_init(uint64_t* mutex, GuestMutexAttr** attr) {
    return posix_result(scePthreadMutexInit(mutex, attr, nullptr));
}

int32_t pthread_mutex_lock(uint64_t* mutex) {
    return posix_result(scePthreadMutexLock(mutex));
}

int32_t pthread_mutex_trylock(uint64_t* mutex) {
    return posix_result(scePthreadMutexTrylock(mutex));
}

int32_t pthread_mutex_unlock(uint64_t* mutex) {
    return posix_result(scePthreadMutexUnlock(mutex));
}

int32_t pthread_mutex_destroy(uint64_t* mutex) {
    return posix_result(scePthreadMutexDestroy(mutex));
}

int32_t pthread_mutexattr_init(GuestMutexAttr** attr) {
    return posix_result(scePthreadMutexattrInit(attr));
}

int32_t pthread_mutexattr_settype(GuestMutexAttr** attr, uint32_t type) {
    return posix_result(scePthreadMutexattrSettype(attr, type));
}

int32_t pthread_mutexattr_destroy(GuestMutexAttr** attr) {
    return posix_result(scePthreadMutexattrDestroy(attr));
}

} // namespace libkernel

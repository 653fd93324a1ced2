// Guest reader-writer locks.

#include "runtime/kernel/sync/guest_rwlock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/crt/process_natives.h"
#include "runtime/kernel/sync/host_lock_guard.h"
#include "runtime/kernel/sync/host_sync_error.h"
#include "runtime/memory/low_alloc.h"

namespace {

// Two questions split the four kinds: is_write picks which holds conflict, and is_try picks the
// error for a conflict with the caller's own holds.
enum class LockKind { Read, Write, TryRead, TryWrite };

// The mutex guards the live list, the owner records and pending counts of each object on it, and
// the counters. It is never held across host_lock, which may block for a long time.
struct RwlockRegistry {
    Platform::HostMutex* mutex = new_registry_mutex();
    GuestRwlock* live = nullptr; // newest first
    uint64_t counters[static_cast<int>(RwlockCounter::Count)] = {};
};

// Made on the first call and never deleted, so threads still running at process exit can go on
// using it.
RwlockRegistry& registry() {
    static auto* state = new RwlockRegistry;
    return *state;
}

void count(RwlockRegistry& r, RwlockCounter counter) {
    r.counters[static_cast<int>(counter)] += 1;
}

// The environment is read once, on the first call. Unset means on, and only a value that starts
// with '0' switches it off, so "0" is off while "1" and an empty value are on.
bool move_to_front() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_RWLOCK_FRONT");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// The variable is written by init and destroy while other threads may read it.
uint64_t load_word(const uint64_t* word) {
    return std::atomic_ref<const uint64_t>(*word).load(std::memory_order_acquire);
}
// The release store pairs with the acquire in load_word: a thread that reads the new address also
// sees the object memory filled in before it.
void store_word(uint64_t* word, uint64_t value) {
    std::atomic_ref<uint64_t>(*word).store(value, std::memory_order_release);
}

// A new object on the live list, its address in the variable; the registry mutex is held.
int32_t create_rwlock(RwlockRegistry& r, uint64_t* rwlock) {
    auto* object = static_cast<GuestRwlock*>(runtime_low_alloc(sizeof(GuestRwlock)));
    if (object == nullptr) {
        return kKernelENOMEM;
    }
    std::memset(object, 0, sizeof(GuestRwlock));
    // A host failure is handled before the object is linked or published, so freeing the memory is
    // the whole cleanup and the variable keeps its old value.
    const int host = Platform::HostRwlockInit(&object->host);
    if (host != 0) {
        runtime_low_free(object);
        return map_rwlock_host_error(host);
    }
    object->next = r.live;
    r.live = object;
    store_word(rwlock, reinterpret_cast<uint64_t>(object));
    count(r, RwlockCounter::Created);
    return 0;
}

// The live object the variable names (moved to the head when switched on), else null; this
// also answers the destroyed value.
GuestRwlock* find(RwlockRegistry& r, uint64_t word) {
    // The word is only compared with the list's addresses and never followed, so a stale or
    // garbage value ends in null instead of a bad access. Walking the links rather than the
    // objects lets the head and the middle be unlinked alike.
    GuestRwlock** link = &r.live;
    while (*link != nullptr && reinterpret_cast<uint64_t>(*link) != word) {
        link = &(*link)->next;
    }
    GuestRwlock* found = *link;
    // Looking up C in the list A, B, C leaves C, A, B. An object that is already the head needs no
    // move.
    if (found != nullptr && link != &r.live && move_to_front()) {
        *link = found->next;
        found->next = r.live;
        r.live = found;
    }
    return found;
}

// A thread has at most one record per object, because rwlock_acquire adds one only after this
// search finds none. The registry mutex must be held.
RwlockOwner* find_owner(GuestRwlock* object, Platform::HostThreadId thread) {
    for (RwlockOwner* owner = object->owners; owner != nullptr; owner = owner->next) {
        if (owner->owner_thread == thread) {
            return owner;
        }
    }
    return nullptr;
}

// Unlinks and frees the record once it has no holds and no call in flight. The registry mutex must
// be held, and the caller must not touch the record afterwards.
void release_owner_if_empty(GuestRwlock* object, RwlockOwner* owner) {
    if (owner->read_holds != 0 || owner->write_held != 0 || owner->pending != 0) {
        return;
    }
    for (RwlockOwner** link = &object->owners; *link != nullptr; link = &(*link)->next) {
        if (*link == owner) {
            *link = owner->next;
            break;
        }
    }
    std::free(owner);
}

bool is_write(LockKind kind) {
    return kind == LockKind::Write || kind == LockKind::TryWrite;
}

bool is_try(LockKind kind) {
    return kind == LockKind::TryRead || kind == LockKind::TryWrite;
}

// Called without the registry mutex, since Read and Write may block until another thread unlocks,
// and that unlock needs the registry mutex.
int host_lock(GuestRwlock* object, LockKind kind) {
    switch (kind) {
    case LockKind::Read:
        return Platform::HostRwlockReadLock(&object->host);
    case LockKind::Write:
        return Platform::HostRwlockWriteLock(&object->host);
    case LockKind::TryRead:
        return Platform::HostRwlockTryReadLock(&object->host);
    case LockKind::TryWrite:
        return Platform::HostRwlockTryWriteLock(&object->host);
    }
    return 0;
}

// Works in three steps: under the registry mutex it finds the object and settles whatever the
// caller's own record can decide; with the mutex released it calls the host lock; with the mutex
// held again it records the outcome.
int32_t rwlock_acquire(uint64_t* rwlock, LockKind kind) {
    if (rwlock == nullptr) {
        return kKernelEINVAL;
    }
    RwlockRegistry& r = registry();
    Platform::HostMutexLock(r.mutex);
    // The test and the creation share one hold of the registry mutex, so two threads making the
    // first lock end up with a single object.
    if (load_word(rwlock) == 0) {
        if (const int32_t error = create_rwlock(r, rwlock); error != 0) {
            Platform::HostMutexUnlock(r.mutex);
            return error;
        }
    }
    // The word is read again because create_rwlock may just have stored it. The destroyed value
    // matches no live object and gives EINVAL.
    GuestRwlock* object = find(r, load_word(rwlock));
    if (object == nullptr) {
        Platform::HostMutexUnlock(r.mutex);
        return kKernelEINVAL;
    }
    const Platform::HostThreadId self = Platform::CurrentHostThread();
    RwlockOwner* owner = find_owner(object, self);
    if (owner != nullptr) {
        // The host lock would wait on the caller itself (or fail in its own way): refuse first.
        if (owner->write_held != 0 || (is_write(kind) && owner->read_holds != 0)) {
            Platform::HostMutexUnlock(r.mutex);
            // A thread with a read hold that asks for Write gets EDEADLK, and EBUSY for TryWrite,
            // as a try call reports a lock it cannot have at once.
            return is_try(kind) ? kKernelEBUSY : kKernelEDEADLK;
        }
        // One more hold would wrap the 32-bit count to 0, and the record would look as if it held
        // nothing.
        if (!is_write(kind) && owner->read_holds == UINT32_MAX) {
            Platform::HostMutexUnlock(r.mutex);
            return kKernelEAGAIN;
        }
        if (!is_write(kind) && owner->read_holds != 0) {
            // The thread already holds the host read lock once; asking the host again would
            // queue it behind a waiting writer that waits for this very thread.
            owner->read_holds += 1;
            count(r, RwlockCounter::Reads);
            Platform::HostMutexUnlock(r.mutex);
            return 0;
        }
    } else {
        owner = static_cast<RwlockOwner*>(std::calloc(1, sizeof(RwlockOwner)));
        if (owner == nullptr) {
            Platform::HostMutexUnlock(r.mutex);
            return kKernelENOMEM;
        }
        owner->owner_thread = self;
        owner->next = object->owners;
        object->owners = owner;
    }
    // Both counts go up before the mutex is released. The object's count makes destroy answer
    // EBUSY, and the record's count stops release_owner_if_empty from freeing the record this call
    // still points to.
    object->pending += 1;
    owner->pending += 1;
    Platform::HostMutexUnlock(r.mutex);

    // Blocked lockers must not block the registry; pending keeps the object alive meanwhile.
    const int host = host_lock(object, kind);

    // The registry mutex is taken here with the host lock possibly held. That order cannot
    // deadlock, because no thread waits for a host lock while it holds the registry mutex.
    HostLockGuard lock(r.mutex);
    object->pending -= 1;
    owner->pending -= 1;
    if (host == 0) {
        if (is_write(kind)) {
            owner->write_held = 1;
            count(r, RwlockCounter::Writes);
        } else {
            owner->read_holds += 1;
            count(r, RwlockCounter::Reads);
        }
    }
    // Matters when the host refused. A TryWrite on a lock another thread holds made a fresh
    // record, its pending goes 1 to 0 with no hold added, and the record is freed here.
    release_owner_if_empty(object, owner);
    return map_rwlock_host_error(host);
}

} // namespace

// Successes pass through here too: a result classified as None gives 0, so callers return this
// value directly.
int32_t map_rwlock_host_error(int host_error) {
    int32_t code = 0;
    if (kernel_code_of_host_sync_error(host_error, &code)) {
        return code;
    }
    std::fprintf(stderr, "STOP: unmapped rwlock error %d\n", host_error);
    exit_process_at_once(21);
}

namespace libkernel {

int32_t scePthreadRwlockInit(uint64_t* rwlock, void** attr, const char* name) {
    if (rwlock == nullptr) {
        return kKernelEINVAL;
    }
    // A null attr selects the defaults. A pointer to a null attribute object is a plain error,
    // while a real attribute object stops the process. The name is not used.
    if (attr != nullptr) {
        if (*attr == nullptr) {
            return kKernelEINVAL;
        }
        std::fprintf(stderr, "STOP: non-default PS4 rwlock attributes are not implemented\n");
        exit_process_at_once(21);
    }
    RwlockRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    return create_rwlock(r, rwlock);
}

int32_t scePthreadRwlockDestroy(uint64_t* rwlock) {
    if (rwlock == nullptr) {
        return kKernelEINVAL;
    }
    RwlockRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    const uint64_t word = load_word(rwlock);
    // The variable never got an object, so there is nothing to free. It stays 0, and a later lock
    // can still create one.
    if (word == 0) {
        return 0;
    }
    GuestRwlock* object = find(r, word);
    if (object == nullptr) {
        return kKernelEINVAL;
    }
    // Refused while a thread holds the lock or is inside the host call, since both still use the
    // object's memory.
    if (object->pending != 0 || object->owners != nullptr) {
        return kKernelEBUSY;
    }
    // The host lock is destroyed before the object leaves the list, so a failure here leaves the
    // object live and usable.
    const int host = Platform::HostRwlockDestroy(&object->host);
    if (host != 0) {
        return map_rwlock_host_error(host);
    }
    // Unlinking has to come before the free, because every later search reads the next pointers of
    // the listed objects.
    for (GuestRwlock** link = &r.live; *link != nullptr; link = &(*link)->next) {
        if (*link == object) {
            *link = object->next;
            break;
        }
    }
    runtime_low_free(object);
    store_word(rwlock, kRwlockWordDestroyed);
    return 0;
}

int32_t scePthreadRwlockRdlock(uint64_t* rwlock) {
    return rwlock_acquire(rwlock, LockKind::Read);
}

int32_t scePthreadRwlockWrlock(uint64_t* rwlock) {
    return rwlock_acquire(rwlock, LockKind::Write);
}

int32_t scePthreadRwlockTryrdlock(uint64_t* rwlock) {
    return rwlock_acquire(rwlock, LockKind::TryRead);
}

int32_t scePthreadRwlockTrywrlock(uint64_t* rwlock) {
    return rwlock_acquire(rwlock, LockKind::TryWrite);
}

int32_t scePthreadRwlockUnlock(uint64_t* rwlock) {
    if (rwlock == nullptr) {
        return kKernelEINVAL;
    }
    RwlockRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    // A variable that is still 0 has no object, so unlocking it gives EINVAL, not EPERM.
    GuestRwlock* object = find(r, load_word(rwlock));
    if (object == nullptr) {
        return kKernelEINVAL;
    }
    RwlockOwner* owner = find_owner(object, Platform::CurrentHostThread());
    if (owner == nullptr || (owner->read_holds == 0 && owner->write_held == 0)) {
        return kKernelEPERM;
    }
    // Nested read holds share the one host read lock; the last one releases it.
    const bool last_hold = owner->write_held != 0 || owner->read_holds == 1;
    // With three nested reads the count goes 3, 2, 1 without a host call, and the third unlock
    // releases the host lock. If the host refuses, the holds and the counter stay as they were.
    const int host = last_hold ? Platform::HostRwlockUnlock(&object->host) : 0;
    if (host == 0) {
        if (owner->write_held != 0) {
            owner->write_held = 0;
        } else {
            owner->read_holds -= 1;
        }
        count(r, RwlockCounter::Unlocks);
        release_owner_if_empty(object, owner);
    }
    return map_rwlock_host_error(host);
}

} // namespace libkernel

uint64_t rwlock_counter(RwlockCounter counter) {
    RwlockRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    return r.counters[static_cast<int>(counter)];
}

// Searches the list itself instead of calling find, so polling it does not reorder the list.
uint32_t rwlock_pending(const uint64_t* rwlock) {
    RwlockRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    const uint64_t word = load_word(rwlock);
    for (const GuestRwlock* object = r.live; object != nullptr; object = object->next) {
        if (reinterpret_cast<uint64_t>(object) == word) {
            return object->pending;
        }
    }
    return 0;
}

void print_rwlock_statistics() {
    RwlockRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    const auto value = [&](RwlockCounter counter) {
        return static_cast<size_t>(r.counters[static_cast<int>(counter)]);
    };
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n",
                value(RwlockCounter::Created), value(RwlockCounter::Reads),
                value(RwlockCounter::Writes), value(RwlockCounter::Unlocks));
}

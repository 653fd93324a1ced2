// Guest semaphores.

#include "runtime/kernel/sync/guest_semaphore.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/crt/process_natives.h"
#include "runtime/kernel/sync/host_lock_guard.h"
#include "runtime/kernel/sync/host_sync_error.h"
#include "runtime/kernel/sync/wait_deadline.h"
#include "runtime/kernel/threads/slow_wait.h"

namespace {

constexpr uint32_t kMaxAttributes = 2;
// The last id handed out. After it next_id is 0xFFFFFFFF, which is above the limit, so each
// further create fails with ENOSPC and the sequence never wraps round to used ids.
constexpr uint32_t kLastId = 0xFFFFFFFE;

// The one mutex guards the list, the id sequence, the counters and the state of each semaphore and
// waiter. Waiters sleep on their own condition variable with this same mutex.
struct SemaphoreRegistry {
    Platform::HostMutex* mutex = new_registry_mutex();
    GuestSemaphore* live = nullptr; // newest first
    uint32_t next_id = 1;
    uint64_t counters[static_cast<int>(SemaphoreCounter::Count)] = {};
};

SemaphoreRegistry& registry() {
    static auto* state = new SemaphoreRegistry;
    return *state;
}

void count(SemaphoreRegistry& r, SemaphoreCounter counter) {
    r.counters[static_cast<int>(counter)] += 1;
}

// Read once, on the first call that needs it. Only a value starting with '0' switches the
// reordering off.
bool move_to_front() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_SEMA_FRONT");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

constexpr const char* kObjectName = "semaphore";

void check_host(int error) {
    check_host_sync(kObjectName, error);
}

// The live semaphore with the id, moved to the head of the list when asked and switched on.
GuestSemaphore* find(SemaphoreRegistry& r, uint32_t id, bool front) {
    GuestSemaphore** link = &r.live;
    while (*link != nullptr && (*link)->id != id) {
        link = &(*link)->next;
    }
    GuestSemaphore* found = *link;
    if (found != nullptr && front && link != &r.live && move_to_front()) {
        *link = found->next;
        found->next = r.live;
        r.live = found;
    }
    return found;
}

// From here on no lookup finds the id, but the memory stays, as blocked waiters may still need it.
void unlink_semaphore(SemaphoreRegistry& r, GuestSemaphore* semaphore) {
    for (GuestSemaphore** link = &r.live; *link != nullptr; link = &(*link)->next) {
        if (*link == semaphore) {
            *link = semaphore->next;
            semaphore->next = nullptr;
            return;
        }
    }
}

// Does nothing when the waiter is not in the queue.
void unlink_waiter(GuestSemaphore* semaphore, SemaphoreWaiter* waiter) {
    for (SemaphoreWaiter** link = &semaphore->waiters; *link != nullptr; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            waiter->next = nullptr;
            return;
        }
    }
}

// Shared by wait and poll. It takes the count at once if it can; otherwise it queues a waiter and
// sleeps until a signal, a delete or the deadline settles the result.
int32_t semaphore_take(uint32_t id, int32_t wanted, uint32_t* timeout, bool may_wait) {
    SemaphoreRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    GuestSemaphore* semaphore = find(r, id, true);
    if (semaphore == nullptr) {
        return kKernelESRCH;
    }
    // A request above the maximum is refused, since the count can never grow large enough to meet
    // it.
    if (wanted <= 0 || wanted > semaphore->max_count) {
        return kKernelEINVAL;
    }
    // The queue is not consulted. With a count of 1 and a queued waiter that wants 2, a new
    // request for 1 succeeds at once.
    if (semaphore->count >= wanted) {
        semaphore->count -= wanted;
        count(r, SemaphoreCounter::Acquired);
        return 0;
    }
    if (!may_wait) {
        return kKernelEBUSY;
    }
    // A timeout of 0 fails without queueing and still counts as a timeout. A null pointer is
    // different: it waits without a deadline.
    if (timeout != nullptr && *timeout == 0) {
        count(r, SemaphoreCounter::Timeouts);
        return kKernelETIMEDOUT;
    }

    // The queue will point into this stack frame, so the waiter must be out of it before the
    // function returns. Signal and delete unlink it when they wake it, and the timeout path below
    // does it itself.
    SemaphoreWaiter waiter{};
    waiter.wanted = wanted;
    check_host(Platform::HostCondInit(&waiter.wake));
    // Appending at the tail keeps the queue in arrival order, the order in which signal walks it.
    SemaphoreWaiter** tail = &semaphore->waiters;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = &waiter;
    // Counts waits that have not returned yet, including those already unlinked by a signal or a
    // delete. That is what keeps a deleted semaphore's memory alive for them.
    semaphore->waiter_count += 1;
    WaitDeadline deadline{};
    if (timeout != nullptr) {
        deadline = wait_deadline_after(*timeout);
    }
    // The woken flag ends the wait, not the wake-up itself, so a spurious wake-up just sleeps
    // again until the same deadline.
    while (waiter.woken == 0) {
        if (sleep_until(&waiter.wake, r.mutex, timeout != nullptr ? &deadline : nullptr,
                        kObjectName)) {
            continue;
        }
        // A signal can hand over its count just as the deadline passes. Then woken is already 1
        // and the success stands; reporting a timeout would lose the count that was subtracted for
        // this waiter.
        if (waiter.woken == 0) {
            unlink_waiter(semaphore, &waiter);
            waiter.result_code = static_cast<uint32_t>(kKernelETIMEDOUT);
            waiter.woken = 1;
            count(r, SemaphoreCounter::Timeouts);
        }
    }
    if (waiter.result_code == 0) {
        count(r, SemaphoreCounter::Acquired);
    }
    // The caller's timeout is overwritten with the time left, or with 0 after a timeout.
    if (timeout != nullptr) {
        *timeout = waiter.result_code == static_cast<uint32_t>(kKernelETIMEDOUT)
                       ? 0
                       : microseconds_left(deadline);
    }
    // The waiter is out of the queue by now, so nobody can signal the condition variable any more.
    check_host(Platform::HostCondDestroy(&waiter.wake));
    semaphore->waiter_count -= 1;
    // The last waiter to leave a deleted semaphore frees it. With two blocked at the delete, the
    // count goes 2, 1, 0 and the second one frees.
    if (semaphore->waiter_count == 0 && semaphore->deleted != 0) {
        std::free(semaphore);
    }
    return static_cast<int32_t>(waiter.result_code);
}

} // namespace

namespace libkernel {

int32_t sceKernelCreateSema(uint32_t* id, const char* name, uint32_t attributes, int32_t initial,
                            int32_t maximum, const void* option) {
    if (initial > maximum || id == nullptr || name == nullptr || attributes > kMaxAttributes ||
        initial < 0 || maximum <= 0) {
        return kKernelEINVAL;
    }
    if (option != nullptr) {
        std::fprintf(stderr, "STOP: semaphore options are not implemented\n");
        exit_process_at_once(21);
    }
    // Zeroed memory gives an empty queue, no waiters and a cleared deleted flag, so only the other
    // fields are set below.
    auto* semaphore = static_cast<GuestSemaphore*>(std::calloc(1, sizeof(GuestSemaphore)));
    if (semaphore == nullptr) {
        return kKernelENOMEM;
    }
    SemaphoreRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    if (r.next_id > kLastId) {
        std::free(semaphore);
        return kKernelENOSPC;
    }
    semaphore->id = r.next_id++;
    semaphore->attributes = attributes;
    semaphore->count = initial;
    semaphore->initial_count = initial;
    semaphore->max_count = maximum;
    semaphore->next = r.live;
    r.live = semaphore;
    *id = semaphore->id;
    count(r, SemaphoreCounter::Created);
    if (verbose_enabled()) {
        std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", semaphore->id,
                    attributes, initial, maximum);
    }
    return 0;
}

int32_t sceKernelWaitSema(uint32_t id, int32_t wanted, uint32_t* timeout) {
    // The measured time covers the whole call, including any wait for the registry mutex.
    const uint64_t start = slow_wait_begin();
    const int32_t result = semaphore_take(id, wanted, timeout, true);
    slow_wait_report("semaphore wait", start, "id", id);
    return result;
}

int32_t sceKernelPollSema(uint32_t id, int32_t wanted) {
    return semaphore_take(id, wanted, nullptr, false);
}

int32_t sceKernelSignalSema(uint32_t id, int32_t n) {
    SemaphoreRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    GuestSemaphore* semaphore = find(r, id, true);
    if (semaphore == nullptr) {
        return kKernelESRCH;
    }
    // The count stays between 0 and the maximum, so this subtraction cannot overflow, while adding
    // n first could. With a maximum of 5 and a count of 3, n = 2 is accepted and n = 3 is refused
    // whole.
    if (n <= 0 || n > semaphore->max_count - semaphore->count) {
        return kKernelEINVAL;
    }
    semaphore->count += n;
    count(r, SemaphoreCounter::Signals);
    SemaphoreWaiter** link = &semaphore->waiters;
    // A waiter that wants too much is skipped, not waited for. With a count of 0 and waiters
    // wanting 3, 1 and 1, a signal of 2 passes over the first, serves the other two and leaves 0.
    while (SemaphoreWaiter* waiter = *link) {
        if (waiter->wanted > semaphore->count) {
            link = &waiter->next;
            continue;
        }
        // The count is taken on the waiter's behalf before it runs, so no other thread can get it
        // first. The link is not advanced, since it already leads to the next waiter.
        semaphore->count -= waiter->wanted;
        *link = waiter->next;
        waiter->next = nullptr;
        waiter->woken = 1;
        waiter->result_code = 0;
        // The waiter's stack frame is still valid here: its thread cannot leave the wait before
        // this function releases the mutex.
        check_host(Platform::HostCondSignal(&waiter->wake));
    }
    return 0;
}

int32_t sceKernelDeleteSema(uint32_t id) {
    SemaphoreRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    GuestSemaphore* semaphore = find(r, id, false);
    if (semaphore == nullptr) {
        return kKernelESRCH;
    }
    unlink_semaphore(r, semaphore);
    semaphore->deleted = 1;
    count(r, SemaphoreCounter::Deleted);
    // Each blocked wait returns EACCES. They are all unlinked here, so none of them reads the
    // queue again.
    while (SemaphoreWaiter* waiter = semaphore->waiters) {
        semaphore->waiters = waiter->next;
        waiter->next = nullptr;
        waiter->result_code = static_cast<uint32_t>(kKernelEACCES);
        waiter->woken = 1;
        check_host(Platform::HostCondSignal(&waiter->wake));
    }
    // With waits still to return, the last of them frees the memory in semaphore_take.
    if (semaphore->waiter_count == 0) {
        std::free(semaphore);
    }
    return 0;
}

} // namespace libkernel

uint64_t semaphore_counter(SemaphoreCounter counter) {
    SemaphoreRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    return r.counters[static_cast<int>(counter)];
}

// On false the two outputs are left as they were. The lookup does not reorder the list.
bool semaphore_state(uint32_t id, int32_t* count_out, uint32_t* waiters) {
    SemaphoreRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    const GuestSemaphore* semaphore = find(r, id, false);
    if (semaphore == nullptr) {
        return false;
    }
    *count_out = semaphore->count;
    *waiters = semaphore->waiter_count;
    return true;
}

void semaphore_set_next_id_for_test(uint32_t next_id) {
    SemaphoreRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    r.next_id = next_id;
}

void print_semaphore_statistics() {
    SemaphoreRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    const auto value = [&](SemaphoreCounter counter) {
        return static_cast<size_t>(r.counters[static_cast<int>(counter)]);
    };
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, "
                "timeouts=%zu\n",
                value(SemaphoreCounter::Created), value(SemaphoreCounter::Deleted),
                value(SemaphoreCounter::Acquired), value(SemaphoreCounter::Signals),
                value(SemaphoreCounter::Timeouts));
}

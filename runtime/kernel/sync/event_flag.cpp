// Guest event flags.

#include "runtime/kernel/sync/event_flag.h"

#include <cstdio>
#include <cstring>

#include "runtime/crt/process_natives.h"
#include "runtime/kernel/sync/host_lock_guard.h"
#include "runtime/kernel/sync/host_sync_error.h"
#include "runtime/kernel/sync/wait_deadline.h"
#include "runtime/kernel/threads/slow_wait.h"
#include "runtime/memory/low_alloc.h"

namespace {

// Lets threads block until a 64-bit pattern has the bits they want. A wait not met at once puts a
// record from its own stack on the flag's list and sleeps. A set or a delete takes the record off,
// writes the outcome into it and signals it; a timed-out thread does the first two for itself. The
// woken thread takes its answer from the record, so later changes to the pattern do not alter it.
// One registry mutex covers flags, waiter lists and counters.
constexpr uint32_t kMaxAttributes = 0x22;
constexpr uint32_t kResultSatisfied = 1;

struct EventFlagRegistry {
    Platform::HostMutex* mutex = new_registry_mutex();
    GuestEventFlag* live = nullptr; // newest first
    uint64_t counters[static_cast<int>(EventFlagCounter::Count)] = {};
};

EventFlagRegistry& registry() {
    static auto* state = new EventFlagRegistry;
    return *state;
}

void count(EventFlagRegistry& r, EventFlagCounter counter) {
    r.counters[static_cast<int>(counter)] += 1;
}

constexpr const char* kObjectName = "event flag";

void check_host(int error) {
    check_host_sync(kObjectName, error);
}

// Compares addresses without reading through flag, so a null or already deleted handle can be
// asked about. The registry mutex must be held.
bool is_live(const EventFlagRegistry& r, const GuestEventFlag* flag) {
    for (const GuestEventFlag* f = r.live; f != nullptr; f = f->next) {
        if (f == flag) {
            return true;
        }
    }
    return false;
}

bool satisfied(uint64_t pattern, uint64_t wanted, uint32_t mode) {
    const uint64_t seen = pattern & wanted;
    // With pattern 0b0101 and wanted 0b0011, waiting for any succeeds on bit 0, while waiting for
    // all fails because bit 1 is missing.
    return (mode & 0xF) == kEventFlagWaitAll ? seen == wanted : seen != 0;
}

uint64_t after_clearing(uint64_t pattern, uint64_t wanted, uint32_t mode) {
    // Clearing everything wins over clearing the wanted bits. With pattern 0b0111 and wanted
    // 0b0011, the first leaves 0 and the second 0b0100.
    if ((mode & kEventFlagClearAll) != 0) {
        return 0;
    }
    if ((mode & kEventFlagClearWanted) != 0) {
        return pattern & ~wanted;
    }
    return pattern;
}

bool valid_mode(uint32_t mode) {
    const uint32_t kind = mode & 0xF;
    if (mode > 0xFF || (kind != kEventFlagWaitAll && kind != kEventFlagWaitAny)) {
        return false;
    }
    // Below 0x20 the high digit asks for no clearing or for clear-all; above that only
    // clear-wanted is accepted, so 0x21 passes while 0x31, which asks for both, is refused.
    return mode < 0x20 || (mode & 0xF0) == kEventFlagClearWanted;
}

// Leaves waiter_count alone: the waiting thread lowers it itself once it has finished its wait.
void unlink_waiter(GuestEventFlag* flag, EventFlagWaiter* waiter) {
    for (EventFlagWaiter** link = &flag->waiters; *link != nullptr; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            waiter->next = nullptr;
            return;
        }
    }
}

// Blocks until a set, a deletion or the deadline ends the wait; the registry mutex is held.
void wait_for_result(EventFlagRegistry& r, GuestEventFlag* flag, EventFlagWaiter* waiter,
                     const WaitDeadline* deadline) {
    while (waiter->result_code == 0) {
        if (sleep_until(&waiter->wake, r.mutex, deadline, kObjectName)) {
            continue;
        }
        // A set or delete may have ended this wait just as the deadline passed; its result then
        // stands, and the record is already off the list.
        if (waiter->result_code == 0) {
            unlink_waiter(flag, waiter);
            waiter->result_code = static_cast<uint32_t>(kKernelETIMEDOUT);
            waiter->result_pattern = flag->pattern;
            count(r, EventFlagCounter::Timeouts);
        }
    }
}

int32_t wait_event_flag(GuestEventFlag* flag, uint64_t wanted, uint32_t mode,
                        uint64_t* result_pattern, uint32_t* timeout) {
    if (wanted == 0 || !valid_mode(mode)) {
        return kKernelEINVAL;
    }
    EventFlagRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    if (!is_live(r, flag)) {
        return kKernelESRCH;
    }
    // Tested before the pattern, so a flag for a single waiter refuses a second caller even if the
    // wanted bits are already set.
    if ((flag->attributes & kEventFlagMultipleWaiters) == 0 && flag->waiters != nullptr) {
        return kKernelEPERM;
    }
    if (satisfied(flag->pattern, wanted, mode)) {
        if (result_pattern != nullptr) {
            *result_pattern = flag->pattern;
        }
        flag->pattern = after_clearing(flag->pattern, wanted, mode);
        return 0;
    }
    // A zero timeout only polls: it reports the current pattern and does not join the list.
    if (timeout != nullptr && *timeout == 0) {
        if (result_pattern != nullptr) {
            *result_pattern = flag->pattern;
        }
        count(r, EventFlagCounter::Timeouts);
        return kKernelETIMEDOUT;
    }

    EventFlagWaiter waiter{};
    waiter.wanted = wanted;
    waiter.wait_mode = mode;
    check_host(Platform::HostCondInit(&waiter.wake));
    // Joining at the tail keeps arrival order, which decides who gets the bits first when a
    // waiter's mode clears them.
    EventFlagWaiter** tail = &flag->waiters;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = &waiter;
    flag->waiter_count += 1;
    count(r, EventFlagCounter::BlockingWaits);

    WaitDeadline deadline{};
    if (timeout != nullptr) {
        deadline = wait_deadline_after(*timeout);
    }
    wait_for_result(r, flag, &waiter, timeout != nullptr ? &deadline : nullptr);

    const int32_t result =
        waiter.result_code == kResultSatisfied ? 0 : static_cast<int32_t>(waiter.result_code);
    if (result_pattern != nullptr) {
        *result_pattern = waiter.result_pattern;
    }
    // The timeout is also an output: 0 after timing out, otherwise what is left of it.
    if (timeout != nullptr) {
        *timeout = result == kKernelETIMEDOUT ? 0 : microseconds_left(deadline);
    }
    check_host(Platform::HostCondDestroy(&waiter.wake));
    flag->waiter_count -= 1;
    // A deleted flag is no longer in the live list, so no new waiter can join; the last one out
    // frees it.
    if (flag->waiter_count == 0 && flag->deleted != 0) {
        runtime_low_free(flag);
    }
    return result;
}

} // namespace

namespace libkernel {

int32_t sceKernelCreateEventFlag(GuestEventFlag** out, const char* name, uint32_t attributes,
                                 uint64_t initial_pattern, const void* option) {
    if ((attributes & 0xF) == 3 || attributes > kMaxAttributes || out == nullptr ||
        name == nullptr || option != nullptr) {
        return kKernelEINVAL;
    }
    const size_t length = strnlen(name, kEventFlagNameSize);
    // The terminator needs a byte, so 31 characters is the longest name; the zeroed memory
    // supplies that terminator.
    if (length >= kEventFlagNameSize) {
        return kKernelENAMETOOLONG;
    }
    auto* flag = static_cast<GuestEventFlag*>(runtime_low_alloc(sizeof(GuestEventFlag)));
    if (flag == nullptr) {
        return kKernelENOMEM;
    }
    std::memset(flag, 0, sizeof(GuestEventFlag));
    flag->pattern = initial_pattern;
    flag->attributes = attributes;
    std::memcpy(flag->name, name, length);
    EventFlagRegistry& r = registry();
    {
        HostLockGuard lock(r.mutex);
        flag->next = r.live;
        r.live = flag;
        count(r, EventFlagCounter::Created);
    }
    *out = flag;
    return 0;
}

int32_t sceKernelDeleteEventFlag(GuestEventFlag* flag) {
    EventFlagRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    GuestEventFlag** link = &r.live;
    while (*link != nullptr && *link != flag) {
        link = &(*link)->next;
    }
    if (*link == nullptr) {
        return kKernelESRCH;
    }
    *link = flag->next;
    flag->next = nullptr;
    flag->deleted = 1;
    count(r, EventFlagCounter::Deleted);
    // Woken threads still use the flag to lower waiter_count, so its memory must outlast them; it
    // is freed here only when that count is already 0.
    while (EventFlagWaiter* waiter = flag->waiters) {
        flag->waiters = waiter->next;
        waiter->next = nullptr;
        waiter->result_code = static_cast<uint32_t>(kKernelEACCES);
        waiter->result_pattern = flag->pattern;
        check_host(Platform::HostCondSignal(&waiter->wake));
    }
    if (flag->waiter_count == 0) {
        runtime_low_free(flag);
    }
    return 0;
}

int32_t sceKernelWaitEventFlag(GuestEventFlag* flag, uint64_t wanted, uint32_t mode,
                               uint64_t* result_pattern, uint32_t* timeout) {
    const uint64_t start = slow_wait_begin();
    const int32_t result = wait_event_flag(flag, wanted, mode, result_pattern, timeout);
    slow_wait_report("event flag wait", start, "bits", static_cast<int64_t>(wanted));
    return result;
}

int32_t sceKernelSetEventFlag(GuestEventFlag* flag, uint64_t bits) {
    EventFlagRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    if (!is_live(r, flag)) {
        return kKernelESRCH;
    }
    flag->pattern |= bits;
    count(r, EventFlagCounter::Sets);
    // Each waiter is judged against the pattern that the earlier waiters' clearing left.
    EventFlagWaiter** link = &flag->waiters;
    // Suppose two waiters both want 0b01 and clear it: setting 0b01 on an empty pattern wakes the
    // first and leaves 0, so the second stays on the list.
    while (EventFlagWaiter* waiter = *link) {
        if (!satisfied(flag->pattern, waiter->wanted, waiter->wait_mode)) {
            link = &waiter->next;
            continue;
        }
        waiter->result_pattern = flag->pattern;
        flag->pattern = after_clearing(flag->pattern, waiter->wanted, waiter->wait_mode);
        *link = waiter->next;
        waiter->next = nullptr;
        waiter->result_code = kResultSatisfied;
        // The record is on the woken thread's stack and stays valid here because that thread
        // cannot leave its wait before the registry mutex is released.
        check_host(Platform::HostCondSignal(&waiter->wake));
    }
    return 0;
}

} // namespace libkernel

uint64_t event_flag_counter(EventFlagCounter counter) {
    EventFlagRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    return r.counters[static_cast<int>(counter)];
}

uint32_t event_flag_waiters(GuestEventFlag* flag) {
    EventFlagRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    // Includes threads already woken that have not yet left their wait, since the count falls only
    // there.
    return is_live(r, flag) ? flag->waiter_count : 0;
}

void print_event_flag_statistics() {
    EventFlagRegistry& r = registry();
    HostLockGuard lock(r.mutex);
    const auto value = [&](EventFlagCounter counter) {
        return static_cast<size_t>(r.counters[static_cast<int>(counter)]);
    };
    std::printf("Runtime: event flags created=%zu, deleted=%zu, blocking waits=%zu, sets=%zu, "
                "timeouts=%zu\n",
                value(EventFlagCounter::Created), value(EventFlagCounter::Deleted),
                value(EventFlagCounter::BlockingWaits), value(EventFlagCounter::Sets),
                value(EventFlagCounter::Timeouts));
}

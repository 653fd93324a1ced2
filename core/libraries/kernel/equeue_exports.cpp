/*
 * Turns guest calls into operations on the event queues and their outcomes into the codes each
 * caller expects. The posix functions set errno and return -1, while the others return an error
 * code directly. Calls that add, remove, trigger or wait look the queue up by handle and hold the
 * shared pointer, so the object survives a deletion in the meantime and the call then fails.
 * High-resolution timers are split by period between the queue's small timers and its registered
 * events, and deleting one has to search accordingly.
 */
#include "core/libraries/kernel/equeue_exports.h"

#include <cstring>
#include <limits>
#include <memory>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/hle/kernel_service.h"
#include "runtime/kernel/threads/slow_wait.h"

namespace Libraries::Kernel {

namespace {

constexpr char kExportsLogClass[] = "Kernel.Event";
constexpr size_t kMaxQueueNameBytes = 32;
// Below this a high-resolution timer is timed by the waiting thread itself.
constexpr int64_t kSmallTimerLimitNs = 1'199'999;

// The console's errno numbers that posix_kevent sets.
constexpr int32_t kErrnoENOENT = 2;
constexpr int32_t kErrnoEBADF = 9;
constexpr int32_t kErrnoENOMEM = 12;
constexpr int32_t kErrnoEFAULT = 14;
constexpr int32_t kErrnoEINVAL = 22;

int32_t posix_fail(int32_t error) {
    *duskrend_gpu_errno() = error;
    return -1;
}

// Sign-extends, so an id of -1 becomes 0xFFFFFFFFFFFFFFFF. Adding, removing and triggering by id
// must all convert this way, or a negative id would not be found again.
uint64_t ident_of(int32_t id) {
    return static_cast<uint64_t>(static_cast<int64_t>(id));
}

// A failed add on a queue deleted meanwhile reports the handle, not the add.
int32_t add_failure(KernelEventQueue& queue) {
    return queue.IsClosed() ? kEqueueUnknownHandle : kEqueueCannotAdd;
}

// For a Timer, `data` is the period in milliseconds. An HrTimer cannot be added with a plain
// number, since AddEvent reads its data word as an address.
int32_t add_plain_event(int32_t handle, int32_t id, KernelEventFilter filter, uint16_t flags,
                        int64_t data, uint64_t udata) {
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(handle);
    if (queue == nullptr) {
        return kEqueueUnknownHandle;
    }
    KernelEvent event;
    event.record.ident = ident_of(id);
    event.record.filter = static_cast<int16_t>(filter);
    event.record.flags = flags;
    event.record.data = data;
    event.record.udata = udata;
    return queue->AddEvent(std::move(event)) ? 0 : add_failure(*queue);
}

int32_t remove_event(int32_t handle, int32_t id, KernelEventFilter filter) {
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(handle);
    if (queue == nullptr) {
        return kEqueueUnknownHandle;
    }
    // When the queue is closed after the lookup, its events are gone and the answer is
    // kEqueueNoSuchEvent, not the unknown-handle code.
    return queue->RemoveEvent(ident_of(id), static_cast<int16_t>(filter)) ? 0 : kEqueueNoSuchEvent;
}

// One change of a posix_kevent list; 0 or the errno that ends the list.
int32_t apply_change(KernelEventQueue& queue, const GuestEventRecord& change) {
    // Answering 0 skips this change and lets the rest of the list go on.
    if (!IsSupportedEventFilter(change.filter)) {
        LOG_ERROR(kExportsLogClass, "Unsupported event filter {}", EventFilterName(change.filter));
        return 0;
    }
    // Add, delete and trigger are separate steps in this order, so one User change with EV_ADD and
    // NOTE_TRIGGER registers the event and triggers it at once.
    if ((change.flags & EV_ADD) != 0) {
        KernelEvent event;
        event.record = change;
        if (!queue.AddEvent(std::move(event))) {
            return queue.IsClosed() ? kErrnoEBADF : kErrnoENOMEM;
        }
    }
    if ((change.flags & EV_DELETE) != 0 && !queue.RemoveEvent(change.ident, change.filter)) {
        return kErrnoENOENT;
    }
    // The comparison is exact: NOTE_TRIGGER together with other bits triggers nothing and is only
    // logged below.
    if (change.filter == static_cast<int16_t>(KernelEventFilter::User) &&
        change.fflags == NOTE_TRIGGER) {
        if (!queue.TriggerUserEvent(change.ident, change.udata)) {
            return kErrnoENOENT;
        }
    } else if (change.fflags != 0) {
        LOG_ERROR(kExportsLogClass, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                  EventFilterName(change.filter));
    }
    return 0;
}

} // namespace

uint64_t KeventTimeoutMicroseconds(const GuestTimespec& timeout) {
    // Negative parts count as 0 and what is left below a microsecond is dropped: 2 s and 1,500,999
    // ns give 2,001,500, while 0 s and 999 ns give 0, which makes the wait a poll.
    const uint64_t seconds = timeout.tv_sec > 0 ? static_cast<uint64_t>(timeout.tv_sec) : 0;
    const uint64_t nanoseconds = timeout.tv_nsec > 0 ? static_cast<uint64_t>(timeout.tv_nsec) : 0;
    uint64_t micros = 0;
    // A timeout too large for 64 bits becomes the longest one instead of wrapping to a short one.
    if (__builtin_mul_overflow(seconds, uint64_t{1'000'000}, &micros) ||
        __builtin_add_overflow(micros, nanoseconds / 1000, &micros)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return micros;
}

int32_t posix_kqueue() {
    const std::shared_ptr<KernelEventQueue> queue = CreatePosixEventQueue();
    LOG_INFO(kExportsLogClass, "kqueue created with name {}", queue->Name());
    return static_cast<int32_t>(queue->Handle());
}

int32_t posix_kevent(int32_t handle, const GuestEventRecord* changes, int32_t change_count,
                     GuestEventRecord* results, int32_t result_capacity,
                     const GuestTimespec* timeout) {
    LOG_INFO(kExportsLogClass, "called, eq = {}, nchanges = {}, nevents = {}", handle, change_count,
             result_capacity);
    // The handle is checked first, so an unknown one gives EBADF even when the counts or pointers
    // are bad too.
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(handle);
    if (queue == nullptr) {
        return posix_fail(kErrnoEBADF);
    }
    if (change_count < 0 || result_capacity < 0) {
        return posix_fail(kErrnoEINVAL);
    }
    if ((change_count > 0 && changes == nullptr) || (result_capacity > 0 && results == nullptr)) {
        return posix_fail(kErrnoEFAULT);
    }
    // Changes applied before a failing one stay applied.
    for (int32_t i = 0; i < change_count; ++i) {
        if (const int32_t error = apply_change(*queue, changes[i]); error != 0) {
            return posix_fail(error);
        }
    }
    // Returns without waiting, whatever the timeout. A wait with no room for results could deliver
    // nothing and, without a timeout, would not end while the queue stays open.
    if (result_capacity == 0) {
        return 0;
    }
    // Left empty, it makes the wait endless; a timespec of zero polls instead.
    std::optional<uint64_t> timeout_us;
    if (timeout != nullptr) {
        timeout_us = KeventTimeoutMicroseconds(*timeout);
    }
    const int32_t written = queue->WaitForEvents(results, result_capacity, timeout_us);
    if (written == kEventQueueClosed) {
        return posix_fail(kErrnoEBADF);
    }
    return written;
}

int32_t sceKernelCreateEqueue(int64_t* out_handle, const char* name) {
    if (out_handle == nullptr) {
        LOG_ERROR(kExportsLogClass, "Event queue is null!");
        return kEqueueInvalid;
    }
    if (name == nullptr) {
        LOG_ERROR(kExportsLogClass, "Event queue name is null!");
        return kEqueueInvalid;
    }
    // Reads at most 33 bytes, enough to tell a name of 32 characters, which is accepted, from a
    // longer or unterminated one.
    const size_t length = strnlen(name, kMaxQueueNameBytes + 1);
    if (length > kMaxQueueNameBytes) {
        LOG_ERROR(kExportsLogClass, "Event queue name exceeds 32 bytes!");
        return kEqueueNameTooLong;
    }
    const std::string_view queue_name(name, length);
    LOG_INFO(kExportsLogClass, "name = {}", queue_name);
    const std::shared_ptr<KernelEventQueue> queue = CreateEventQueue(queue_name);
    *out_handle = queue->Handle();
    return 0;
}

// Threads blocked on this queue in sceKernelWaitEqueue are woken and return kEqueueUnknownHandle.
int32_t DeleteEventQueue(int32_t handle) {
    return DeleteEventQueueHandle(handle) ? 0 : kEqueueUnknownHandle;
}

int32_t sceKernelWaitEqueue(int32_t handle, GuestEventRecord* results, int32_t capacity,
                            int32_t* out_count, const uint32_t* timeout_us) {
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(handle);
    if (queue == nullptr) {
        return kEqueueUnknownHandle;
    }
    LOG_TRACE(kExportsLogClass, "equeue = {} num = {}", queue->Name(), capacity);
    if (results == nullptr) {
        return kEqueueBadAddress;
    }
    // The count is set to 0 here, whereas the unknown-handle and null-results answers above leave
    // `out_count` untouched.
    if (capacity < 1) {
        if (out_count != nullptr) {
            *out_count = 0;
        }
        return kEqueueInvalid;
    }
    const uint64_t start = slow_wait_begin();
    std::optional<uint64_t> timeout;
    // A null pointer waits without end, and a pointed-to 0 polls.
    if (timeout_us != nullptr) {
        timeout = *timeout_us;
    }
    const int32_t written = queue->WaitForEvents(results, capacity, timeout);
    // kEventQueueClosed is negative, so it is replaced before the guest or the report sees it as a
    // count.
    const int32_t count = written == kEventQueueClosed ? 0 : written;
    if (out_count != nullptr) {
        *out_count = count;
    }
    slow_wait_report("equeue wait", start, queue->Name().c_str(), count);
    if (written == kEventQueueClosed) {
        return kEqueueUnknownHandle;
    }
    // An empty poll is answered as a timeout too.
    return count == 0 ? kEqueueTimedOut : 0;
}

uint64_t sceKernelGetEventUserData(const GuestEventRecord* event) {
    ASSERT(event != nullptr);
    return event->udata;
}

// Registered without EV_CLEAR, so after one trigger the event is delivered by wait after wait
// until it is deleted.
int32_t sceKernelAddUserEvent(int32_t handle, int32_t id) {
    return add_plain_event(handle, id, KernelEventFilter::User, EV_ADD, 0, 0);
}

// Delivery resets the event, so each needs a new trigger; several triggers before a wait merge
// into one record that carries the last udata.
int32_t AddUserEventWithClear(int32_t handle, int32_t id) {
    return add_plain_event(handle, id, KernelEventFilter::User, EV_ADD | EV_CLEAR, 0, 0);
}

int32_t AddHighResTimerEvent(int32_t handle, int32_t id, const GuestTimespec* period,
                             uint64_t udata) {
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(handle);
    if (queue == nullptr) {
        return kEqueueUnknownHandle;
    }
    // An out-of-range part would turn into another period (a negative nanosecond part into a
    // small timer that lasts whole seconds).
    if (period == nullptr || period->tv_sec < 0 || period->tv_nsec < 0 ||
        period->tv_nsec >= 1'000'000'000) {
        return kEqueueInvalid;
    }
    // The record below carries this local's address. That works because AddSmallTimer and AddEvent
    // read the period during the call and do not keep the address in what they store.
    const BinTime bintime = BinTimeFromTimespec(*period);
    KernelEvent event;
    event.record.ident = ident_of(id);
    event.record.filter = static_cast<int16_t>(KernelEventFilter::HrTimer);
    // EV_ONESHOT makes GetTriggeredEvents erase the event on delivery. A small timer is erased
    // when delivered whatever its flags.
    event.record.flags = EV_ADD | EV_ONESHOT;
    event.record.data = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&bintime));
    event.record.udata = udata;
    // Computed in 128 bits because a large tv_sec would overflow 64. A total of 1,199,999 ns still
    // makes a small timer, and 1,200,000 ns makes a registered event.
    __int128 total = static_cast<__int128>(period->tv_sec) * 1'000'000'000 + period->tv_nsec;
    if (total <= kSmallTimerLimitNs) {
        return queue->AddSmallTimer(event) ? 0 : add_failure(*queue);
    }
    return queue->AddEvent(std::move(event)) ? 0 : add_failure(*queue);
}

int32_t DeleteHighResTimerEvent(int32_t handle, int32_t id) {
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(handle);
    if (queue == nullptr) {
        return kEqueueUnknownHandle;
    }
    // RemoveSmallTimer tests and erases under one lock, and only its NoSmallTimers answer leads on
    // to the registered events.
    switch (queue->RemoveSmallTimer(ident_of(id))) {
    case KernelEventQueue::SmallTimerRemoval::Removed:
        return 0;
    case KernelEventQueue::SmallTimerRemoval::NotFound:
        return kEqueueNoSuchEvent;
    case KernelEventQueue::SmallTimerRemoval::NoSmallTimers:
        break;
    }
    return queue->RemoveEvent(ident_of(id), static_cast<int16_t>(KernelEventFilter::HrTimer))
               ? 0
               : kEqueueNoSuchEvent;
}

// The division drops the rest: 1,500 us becomes 1 ms, and anything below 1,000 us becomes 0, which
// expires at once and then repeats at the minimum period.
int32_t AddTimerEvent(int32_t handle, int32_t id, uint32_t period_us, uint64_t udata) {
    return add_plain_event(handle, id, KernelEventFilter::Timer, EV_ADD, period_us / 1000, udata);
}

int32_t DeleteTimerEvent(int32_t handle, int32_t id) {
    return remove_event(handle, id, KernelEventFilter::Timer);
}

// `udata` replaces the value stored in the event and is what sceKernelGetEventUserData reads from
// the delivered record. Events of other filters with the same id are not touched.
int32_t TriggerUserEvent(int32_t handle, int32_t id, uint64_t udata) {
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(handle);
    if (queue == nullptr) {
        return kEqueueUnknownHandle;
    }
    return queue->TriggerUserEvent(ident_of(id), udata) ? 0 : kEqueueNoSuchEvent;
}

int32_t sceKernelDeleteUserEvent(int32_t handle, int32_t id) {
    return remove_event(handle, id, KernelEventFilter::User);
}

uint64_t GetEventIdent(const GuestEventRecord* event) {
    ASSERT(event != nullptr);
    return event->ident;
}

int32_t GetEventFilter(const GuestEventRecord* event) {
    ASSERT(event != nullptr);
    return event->filter;
}

void RegisterEventQueueLib(HleSymbolResolver* resolver) {
// Each entry of the included table becomes one registration, so a new export needs an entry there
// as well as its function. The expansion takes the function's address, so an entry that names an
// undeclared function does not compile.
#define EQUEUE_EXPORT(nid, library, function)                                                      \
    LibraryRegistrar(resolver, nid, library, "libkernel", 1, reinterpret_cast<void*>(&function));
#include "core/libraries/kernel/equeue_exports.inc"
#undef EQUEUE_EXPORT
}

} // namespace Libraries::Kernel

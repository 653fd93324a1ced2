/*
 * Keeps event queues under integer handles and carries events from registration, through a trigger
 * or a timer expiry, to the thread that waits for them. One mutex per queue guards its events,
 * small timers, close callbacks and closed flag; the handle map has a separate lock. Ordinary
 * timers are asio waits whose handlers find the queue again by handle, count the expiry and wake a
 * waiter. Small timers have no asio wait, as the waiting thread works out their due times itself.
 * Closing sets the flag under the mutex before it wakes both condition variables, and the wait
 * loops test that flag before they look for events.
 */
#include "core/libraries/kernel/equeue.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <shared_mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "runtime/hle/kernel_service.h"
#include "runtime/kernel/threads/wait_hook.h"

namespace Libraries::Kernel {

struct EventTimer {
    explicit EventTimer(boost::asio::io_context& context) : timer(context) {}
    boost::asio::steady_timer timer;
};

// The delete has to stand where EventTimer is a complete type; the header only forward-declares
// it, so code that destroys a KernelEvent elsewhere needs this out-of-line deleter.
void EventTimerDeleter::operator()(EventTimer* timer) const {
    delete timer;
}

namespace {

constexpr char kLogClass[] = "Kernel.Event";
constexpr int32_t kFirstQueueHandle = 262144;
constexpr uint64_t kNanosecondsPerMillisecond = 1'000'000;
// A periodic timer whose period rounds down to 0 ms would re-arm at once forever and keep the
// kernel-service thread busy; after its first expiry it runs at this period instead.
constexpr uint64_t kMinTimerRearmNanoseconds = kNanosecondsPerMillisecond;

using SteadyClock = std::chrono::steady_clock;

// `lock` guards `queues` only: lookups take it shared, inserting and erasing take it exclusively.
// `next_handle` is atomic and is advanced without the lock.
struct HandleMap {
    std::shared_mutex lock;
    std::unordered_map<int32_t, std::shared_ptr<KernelEventQueue>> queues;
    std::atomic<int32_t> next_handle{kFirstQueueHandle};
};

// Leaked on purpose: GPU threads and the kernel-service thread may still look queues up while
// the process exits.
HandleMap& handle_map() {
    static HandleMap* map = new HandleMap;
    return *map;
}

// Clamps instead of wrapping, because a wrapped product would turn a huge period or timeout into a
// short one.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// now + ns, saturating at the largest time.
SteadyClock::time_point deadline_after(SteadyClock::time_point from, uint64_t nanoseconds) {
    // The room is compared before adding because the clock's signed count could overflow. A timer
    // already at the largest time has a room of 0 and stays there.
    const auto room = static_cast<uint64_t>((SteadyClock::time_point::max() - from).count());
    if (nanoseconds >= room) {
        return SteadyClock::time_point::max();
    }
    return from + std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds));
}

// The queue is built before the exclusive lock is taken, which keeps the allocation out of it.
// `emplace` would keep an older entry under the same handle, so callers must pass a fresh one.
std::shared_ptr<KernelEventQueue> insert_queue(int32_t handle, std::string_view name) {
    auto queue = std::make_shared<KernelEventQueue>(handle, name);
    HandleMap& map = handle_map();
    std::unique_lock lock(map.lock);
    map.queues.emplace(handle, queue);
    return queue;
}

} // namespace

// Each entry of the included table becomes one case, so a filter added there is known here without
// another edit, and two entries with the same value do not compile.
std::string_view EventFilterName(int16_t filter) {
    switch (filter) {
#define EVENT_FILTER(name, value, text, supported)                                                 \
    case value:                                                                                    \
        return text;
#include "core/libraries/kernel/equeue_filters.inc"
#undef EVENT_FILTER
    default:
        return {};
    }
}

bool IsSupportedEventFilter(int16_t filter) {
    switch (filter) {
#define EVENT_FILTER(name, value, text, supported)                                                 \
    case value:                                                                                    \
        return supported;
#include "core/libraries/kernel/equeue_filters.inc"
#undef EVENT_FILTER
    default:
        return false;
    }
}

// Expects tv_nsec from 0 to 999,999,999, for which the product stays below 2^64. Half a second,
// 500,000,000 ns, becomes the fraction 9,223,372,036,500,000,000, slightly under 2^63.
BinTime BinTimeFromTimespec(const GuestTimespec& time) {
    // 18446744073 is the integer part of 2^64 / 10^9.
    return BinTime{time.tv_sec, static_cast<uint64_t>(time.tv_nsec) * 18446744073ull};
}

uint64_t BinTimeToNanoseconds(const BinTime& time) {
    // Only the upper 32 bits are used, so the product with 10^9 fits 64 bits. The half second from
    // BinTimeFromTimespec has 2,147,483,647 here and comes back as 499,999,999 ns.
    const uint64_t upper = time.fraction >> 32;
    const __int128 fraction_ns = static_cast<__int128>((upper * 1'000'000'000ull) >> 32);
    // The sum is made in 128 bits because the seconds alone can exceed 64 bits once scaled. A
    // negative period then becomes 0 and one too large becomes the maximum.
    const __int128 total = static_cast<__int128>(time.seconds) * 1'000'000'000 + fraction_ns;
    if (total <= 0) {
        return 0;
    }
    const __int128 largest = std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(total > largest ? largest : total);
}

uint64_t SteadyNanoseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
            .count());
}

KernelEventQueue::KernelEventQueue(int32_t handle_value, std::string_view queue_name)
    : handle(handle_value), name(queue_name) {}

KernelEventQueue::~KernelEventQueue() = default;

// Returns the first match as a pointer into `events`, valid only while the mutex is held and
// nothing is added to or erased from the vector.
KernelEvent* KernelEventQueue::FindLocked(uint64_t ident, int16_t filter) {
    for (KernelEvent& event : events) {
        if (event.record.ident == ident && event.record.filter == filter) {
            return &event;
        }
    }
    return nullptr;
}

// Expiries add up until the event is delivered: a Timer that expires three times before anyone
// waits yields one record with a data value of 3.
bool KernelEventQueue::CountExpiryLocked(uint64_t ident, int16_t filter) {
    bool matched = false;
    for (KernelEvent& event : events) {
        if (event.record.ident == ident && event.record.filter == filter) {
            event.is_triggered = true;
            event.record.data += 1;
            matched = true;
        }
    }
    return matched;
}

bool KernelEventQueue::AddEvent(KernelEvent event) {
    // Copied now because the event is moved into the vector before the scheduling step needs the
    // pair.
    const uint64_t ident = event.record.ident;
    const int16_t filter = event.record.filter;
    {
        std::lock_guard lock(mutex);
        if (closed) {
            return false;
        }
        event.time_added = SteadyNanoseconds();
        if (filter == static_cast<int16_t>(KernelEventFilter::HrTimer)) {
            // At this point the data word of an HrTimer is the address of a BinTime, which must
            // stay valid during the call. It is read here, before the word is reset to 0 for
            // counting.
            const auto* period = reinterpret_cast<const BinTime*>(event.record.data);
            if (period == nullptr) {
                return false;
            }
            event.timer_interval = BinTimeToNanoseconds(*period);
        } else if (filter == static_cast<int16_t>(KernelEventFilter::Timer)) {
            // A Timer's data word is its period in milliseconds, so 16 gives 16,000,000 ns. A
            // negative period counts as 0.
            const int64_t milliseconds = std::max<int64_t>(event.record.data, 0);
            event.timer_interval =
                saturating_mul(static_cast<uint64_t>(milliseconds), kNanosecondsPerMillisecond);
        } else {
            event.timer_interval = 0;
        }
        // Returning from this branch also skips ScheduleEvent, so a repeated add starts no second
        // wait. A Timer picks up the new interval when its callback re-arms it.
        if (KernelEvent* existing = FindLocked(ident, filter)) {
            // A repeated add changes the period and udata only; a running timer keeps its schedule.
            existing->timer_interval = event.timer_interval;
            existing->record.udata = event.record.udata;
            return true;
        }
        event.record.data = 0;
        event.record.flags &= static_cast<uint16_t>(~EV_ADD);
        // With EV_CLEAR a delivery resets the trigger state and data, so one trigger is reported
        // once. User events keep the choice their caller made.
        if (filter != static_cast<int16_t>(KernelEventFilter::User)) {
            event.record.flags |= EV_CLEAR;
        }
        events.push_back(std::move(event));
    }
    // The mutex is released by now because ScheduleEvent takes it again. If another thread removes
    // the event or closes the queue in between, ScheduleEvent finds nothing and the add returns
    // false.
    if (filter == static_cast<int16_t>(KernelEventFilter::Timer)) {
        return ScheduleEvent(*this, ident, filter, TimerEventCallback);
    }
    if (filter == static_cast<int16_t>(KernelEventFilter::HrTimer)) {
        return ScheduleEvent(*this, ident, filter, HrTimerEventCallback);
    }
    return true;
}

bool KernelEventQueue::RemoveEvent(uint64_t ident, int16_t filter) {
    std::lock_guard lock(mutex);
    const auto it = std::find_if(events.begin(), events.end(), [&](const KernelEvent& event) {
        return event.record.ident == ident && event.record.filter == filter;
    });
    if (it == events.end()) {
        return false;
    }
    // Destroys the event's timer too. An expiry handler that is already queued may still run, but
    // then finds no event with this pair and counts nothing.
    events.erase(it);
    return true;
}

bool KernelEventQueue::TriggerEvent(uint64_t ident, int16_t filter, uint64_t value) {
    bool matched = false;
    {
        std::lock_guard lock(mutex);
        for (KernelEvent& event : events) {
            if (event.record.ident != ident || event.record.filter != filter) {
                continue;
            }
            matched = true;
            event.is_triggered = true;
            switch (static_cast<KernelEventFilter>(filter)) {
            case KernelEventFilter::User:
                // A user trigger hands its value over in udata, replacing the one given at
                // registration; the data word is left alone.
                event.record.udata = value;
                break;
            case KernelEventFilter::VideoOut:
                // Flip and vblank events pack the time-stamp counter's low bits, a saturating
                // trigger count and the upper bits of the value.
                if (value != 0 && (value & 0xFF) == ident && ident != 0xFE) {
                    // Reached only when the low byte of a nonzero value equals the ident. Other
                    // VideoOut triggers mark the event but leave its data as it was.
                    const uint64_t data = static_cast<uint64_t>(event.record.data);
                    const uint64_t count = (data >> 12) & 0xF;
                    // The count sits in bits 12 to 15 and stops at 15 so that it cannot carry into
                    // the value's bits above. With ident 6, value 0x120006 and old data 0, the new
                    // data is 0x121000 plus the 12 counter bits.
                    const uint64_t new_count = count == 15 ? 15 : count + 1;
                    event.record.data =
                        static_cast<int64_t>((__rdtsc() & 0xFFF) | (value & ~uint64_t{0xFFFF}) |
                                             (new_count << 12));
                }
                break;
            case KernelEventFilter::Timer:
            case KernelEventFilter::HrTimer:
                event.record.data += 1;
                break;
            default:
                event.record.data = static_cast<int64_t>(value);
                break;
            }
        }
    }
    wake.notify_one();
    return matched;
}

bool KernelEventQueue::TriggerUserEvent(uint64_t ident, uint64_t udata) {
    return TriggerEvent(ident, static_cast<int16_t>(KernelEventFilter::User), udata);
}

bool KernelEventQueue::HasEvent(uint64_t ident, int16_t filter) {
    std::lock_guard lock(mutex);
    return FindLocked(ident, filter) != nullptr;
}

// Triggered events beyond `count` stay triggered for the next call. An event with neither EV_CLEAR
// nor EV_ONESHOT also stays triggered after it has been copied.
int32_t KernelEventQueue::GetTriggeredEvents(GuestEventRecord* out, int32_t count) {
    int32_t written = 0;
    for (auto it = events.begin(); it != events.end() && written < count;) {
        if (!it->is_triggered) {
            ++it;
            continue;
        }
        // Must come before the reset below, or the caller would receive a data word of 0 instead
        // of the collected count or value.
        out[written++] = it->record;
        if ((it->record.flags & EV_CLEAR) != 0) {
            it->is_triggered = false;
            it->record.fflags = 0;
            it->record.data = 0;
        }
        if ((it->record.flags & EV_ONESHOT) != 0) {
            it = events.erase(it);
            continue;
        }
        ++it;
    }
    return written;
}

int32_t KernelEventQueue::WaitForEvents(GuestEventRecord* out, int32_t count,
                                        std::optional<uint64_t> timeout_us) {
    // A poll takes this path before the small-timer check, so it looks at the registered events
    // only and does not sleep.
    if (timeout_us && *timeout_us == 0) {
        std::lock_guard lock(mutex);
        return closed ? kEventQueueClosed : GetTriggeredEvents(out, count);
    }
    bool has_small_timers = false;
    {
        std::lock_guard lock(mutex);
        if (closed) {
            return kEventQueueClosed;
        }
        has_small_timers = !small_timers.empty();
    }
    // WaitForSmallTimer reads a timeout of 0 as no end, so a missing timeout can be passed as 0; a
    // real 0 has already returned as a poll. It locks the mutex itself, hence the closed scope
    // above.
    if (has_small_timers) {
        // While the queue holds a small timer, a blocking wait delivers only small timers.
        return WaitForSmallTimer(*this, out, count, timeout_us.value_or(0));
    }

    std::unique_lock lock(mutex);
    if (timeout_us) {
        // The end is fixed once, so wakes that bring no event do not lengthen the wait.
        const auto end = deadline_after(SteadyClock::now(), saturating_mul(*timeout_us, 1000));
        for (;;) {
            if (closed) {
                return kEventQueueClosed;
            }
            // Looking before sleeping catches a trigger that came before the mutex was taken,
            // whose notification nobody received.
            if (const int32_t written = GetTriggeredEvents(out, count); written > 0) {
                return written;
            }
            // An event can be triggered between the timeout and regaining the mutex, so one last
            // scan is made; 0 from it means the time ran out.
            if (wake.wait_until(lock, end) == std::cv_status::timeout) {
                return closed ? kEventQueueClosed : GetTriggeredEvents(out, count);
            }
        }
    }
    // This loop ends only with a delivered event or a closed queue. A `count` below 1 could never
    // deliver anything, so callers must pass at least 1.
    for (;;) {
        if (closed) {
            return kEventQueueClosed;
        }
        if (const int32_t written = GetTriggeredEvents(out, count); written > 0) {
            return written;
        }
        wake.wait(lock);
    }
}

bool KernelEventQueue::AddSmallTimer(const KernelEvent& event) {
    const auto* period = reinterpret_cast<const BinTime*>(event.record.data);
    if (period == nullptr) {
        return false;
    }
    SmallTimer timer;
    timer.record = event.record;
    timer.record.data = 0;
    // Read before the mutex is taken, so time spent waiting for the lock counts towards the
    // period.
    timer.time_added = SteadyNanoseconds();
    timer.timer_interval = BinTimeToNanoseconds(*period);
    std::lock_guard lock(mutex);
    if (closed) {
        return false;
    }
    // Unlike a repeated AddEvent, replacing a small timer restarts it, with the new period counted
    // from this call.
    small_timers.insert_or_assign(event.record.ident, timer);
    // Sleeping waiters chose their wake time from the old set of timers, so they all have to work
    // it out again.
    small_timer_wake.notify_all();
    return true;
}

// No wake is needed: a waiter that sleeps towards the erased timer wakes at the old due time,
// finds nothing due and sleeps on.
KernelEventQueue::SmallTimerRemoval KernelEventQueue::RemoveSmallTimer(uint64_t ident) {
    std::lock_guard lock(mutex);
    if (small_timers.empty()) {
        return SmallTimerRemoval::NoSmallTimers;
    }
    return small_timers.erase(ident) != 0 ? SmallTimerRemoval::Removed : SmallTimerRemoval::NotFound;
}

void KernelEventQueue::Close() {
    // Events and callbacks are swapped into locals so that the callbacks run, and the timers are
    // destroyed, after the mutex is released. A second Close finds both lists empty.
    std::vector<KernelEvent> ended;
    std::vector<std::pair<const void*, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mutex);
        // Nothing sets this back. AddEvent, AddSmallTimer and OnClose test it under the same
        // mutex, so nothing enters the emptied containers later.
        closed = true;
        ended.swap(events);
        small_timers.clear();
        callbacks.swap(close_callbacks);
    }
    wake.notify_all();
    small_timer_wake.notify_all();
    // Their owners' locks may be taken before this queue's (an interrupt's, for one).
    for (auto& [key, callback] : callbacks) {
        callback();
    }
    // `ended` goes here: destroying the timers cancels their pending waits.
}

bool KernelEventQueue::OnClose(const void* key, std::function<void()> callback) {
    std::lock_guard lock(mutex);
    // Tested under the mutex that Close holds for its swap, so a callback is either in the list
    // Close runs or refused here; after false the caller must clean up itself.
    if (closed) {
        return false;
    }
    for (const auto& entry : close_callbacks) {
        if (entry.first == key) {
            return true;
        }
    }
    close_callbacks.emplace_back(key, std::move(callback));
    return true;
}

// True is final, while false may be out of date as soon as the mutex is released.
bool KernelEventQueue::IsClosed() {
    std::lock_guard lock(mutex);
    return closed;
}

std::shared_ptr<KernelEventQueue> FindEventQueue(int32_t handle) {
    HandleMap& map = handle_map();
    std::shared_lock lock(map.lock);
    const auto it = map.queues.find(handle);
    return it == map.queues.end() ? nullptr : it->second;
}

std::shared_ptr<KernelEventQueue> CreateEventQueue(std::string_view name) {
    // Relaxed order is enough because the counter only has to give distinct numbers; the map's
    // lock publishes the queue itself.
    const int32_t handle = handle_map().next_handle.fetch_add(1, std::memory_order_relaxed);
    return insert_queue(handle, name);
}

std::shared_ptr<KernelEventQueue> CreatePosixEventQueue() {
    const int32_t handle = handle_map().next_handle.fetch_add(1, std::memory_order_relaxed);
    char name[32];
    std::snprintf(name, sizeof(name), "kqueue%i", handle);
    return insert_queue(handle, name);
}

bool DeleteEventQueueHandle(int32_t handle) {
    std::shared_ptr<KernelEventQueue> queue;
    {
        HandleMap& map = handle_map();
        std::unique_lock lock(map.lock);
        const auto it = map.queues.find(handle);
        if (it == map.queues.end()) {
            return false;
        }
        // Moved out so that Close runs without the map's lock; its callbacks can then use the
        // handle map, and lookups of other queues are not held up.
        queue = std::move(it->second);
        map.queues.erase(it);
    }
    // Waiters and GPU threads that still hold the queue see it closed; the last one frees it.
    queue->Close();
    return true;
}

bool ScheduleEvent(KernelEventQueue& queue, uint64_t ident, int16_t filter,
                   TimerExpiryCallback callback) {
    std::lock_guard lock(queue.mutex);
    KernelEvent* event = queue.FindLocked(ident, filter);
    if (event == nullptr) {
        return false;
    }
    ASSERT(filter == static_cast<int16_t>(KernelEventFilter::Timer) ||
           filter == static_cast<int16_t>(KernelEventFilter::HrTimer));
    if (event->timer) {
        // Re-arming from the previous expiry keeps a periodic timer's rate; setting the expiry
        // cancels a wait still pending on it.
        const uint64_t period = std::max(event->timer_interval, kMinTimerRearmNanoseconds);
        boost::asio::steady_timer& timer = event->timer->timer;
        // With an expiry at 100 ms and a period of 16 ms, a callback that runs at 103 ms sets the
        // next expiry to 116 ms, not 119. An expiry already in the past completes at once, so a
        // late timer catches up.
        timer.expires_at(deadline_after(timer.expiry(), period));
    } else {
        event->timer.reset(new EventTimer(kernel_service_timer_context()));
        // The first expiry uses the interval as it is, so a period of 0 expires at once; the
        // minimum applies to re-arming only.
        event->timer->timer.expires_at(deadline_after(SteadyClock::now(), event->timer_interval));
    }
    // The handler reaches the queue through its handle, so a queue deleted meanwhile is skipped.
    event->timer->timer.async_wait([handle = queue.handle, record = event->record,
                                    callback](const boost::system::error_code& error) {
        // `record` is a copy from the time of arming. The callbacks use its ident, filter and
        // flags, while the expiry count is kept in the registered event.
        if (!error) {
            callback(handle, record);
        } else if (error == boost::asio::error::operation_aborted) {
            LOG_DEBUG(kLogClass, "Timer cancelled");
        } else {
            LOG_ERROR(kLogClass, "Timer callback error: {}", error.message());
        }
    });
    duskrend_gpu_kernel_service_wake();
    return true;
}

// Counts one expiry, wakes a waiter and re-arms. The lock's scope ends before ScheduleEvent, which
// locks the same mutex.
void TimerEventCallback(int64_t handle, const GuestEventRecord& record) {
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(static_cast<int32_t>(handle));
    if (queue == nullptr) {
        return;
    }
    {
        std::lock_guard lock(queue->mutex);
        // The event may have been removed after its expiry was queued; returning here ends the
        // chain of re-arms.
        if (queue->FindLocked(record.ident, record.filter) == nullptr) {
            return;
        }
        queue->CountExpiryLocked(record.ident, static_cast<int16_t>(KernelEventFilter::Timer));
    }
    queue->wake.notify_one();
    // A one-shot event is not re-armed but stays registered until GetTriggeredEvents delivers and
    // erases it.
    if ((record.flags & EV_ONESHOT) == 0) {
        ScheduleEvent(*queue, record.ident, record.filter, TimerEventCallback);
    }
}

// Does not re-arm, so a scheduled HrTimer expires once. A wake without a match does no harm, since
// waiters scan again and go back to sleep.
void HrTimerEventCallback(int64_t handle, const GuestEventRecord& record) {
    const std::shared_ptr<KernelEventQueue> queue = FindEventQueue(static_cast<int32_t>(handle));
    if (queue == nullptr) {
        return;
    }
    {
        std::lock_guard lock(queue->mutex);
        queue->CountExpiryLocked(record.ident, static_cast<int16_t>(KernelEventFilter::HrTimer));
    }
    queue->wake.notify_one();
}

int32_t WaitForSmallTimer(KernelEventQueue& queue, GuestEventRecord* out, int32_t count,
                          uint64_t timeout_us) {
    ASSERT(count >= 1);
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    // Capping the timeout at half the range keeps the sum from wrapping: a clock reading below
    // 2^63 plus 2^63 - 1 also stays below kNever, so a real end is not mistaken for no end.
    const uint64_t end = timeout_us == 0
                             ? kNever
                             : SteadyNanoseconds() + std::min(saturating_mul(timeout_us, 1000),
                                                              kNever / 2);
    std::unique_lock lock(queue.mutex);
    for (;;) {
        if (queue.closed) {
            return kEventQueueClosed;
        }
        // One reading serves the whole scan and the sleep length, so the timers are judged against
        // the same instant.
        const uint64_t now = SteadyNanoseconds();
        int32_t written = 0;
        uint64_t next_due = kNever;
        for (auto it = queue.small_timers.begin();
             it != queue.small_timers.end() && written < count;) {
            const SmallTimer& timer = it->second;
            // Comparing the elapsed time avoids a sum that could wrap, and the first test keeps
            // the subtraction from going below zero. Added at 1,000,000 with an interval of
            // 500,000, a timer is due from 1,500,000 on.
            if (now >= timer.time_added && now - timer.time_added >= timer.timer_interval) {
                out[written++] = timer.record;
                it = queue.small_timers.erase(it);
            } else {
                next_due = std::min(next_due, timer.time_added + timer.timer_interval);
                ++it;
            }
        }
        if (written > 0) {
            return written;
        }
        // Tested after the scan, so a timer that falls due together with the end is still
        // delivered.
        if (now >= end) {
            return 0;
        }
        // Sleeps to the first due time or the end; an added timer or the queue's deletion wakes
        // it sooner. The clock wait keeps sub-millisecond periods.
        const uint64_t wake_at = std::min(next_due, end);
        note_wait_sleep();
        // No timer is left, perhaps because another waiter took it, and there is no end. kNever
        // must not reach `wait_for`, where the signed nanosecond count would turn negative.
        if (wake_at == kNever) {
            queue.small_timer_wake.wait(lock);
        } else {
            // The difference is above 0: timers already due were delivered and a passed end has
            // returned.
            queue.small_timer_wake.wait_for(lock, std::chrono::nanoseconds(wake_at - now));
        }
    }
}

uint64_t GetEventData(const GuestEventRecord* event) {
    ASSERT(event != nullptr);
    return static_cast<uint64_t>(event->data);
}

} // namespace Libraries::Kernel

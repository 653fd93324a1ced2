#pragma once
// Kernel event queues: the queue and event records, the process-wide handle map, adding,
// removing and triggering events, timers, small timers and the waits. The guest exports and the
// GPU side (GnmDriver end-of-pipe events, VideoOut flips and vblanks) both work through this
// interface: they look a queue up by handle and call the operations below.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Libraries::Kernel {

enum class KernelEventFilter : int16_t {
#define EVENT_FILTER(name, value, text, supported) name = value,
#include "core/libraries/kernel/equeue_filters.inc"
#undef EVENT_FILTER
};

// The filter's name for log lines; empty for a value without one.
std::string_view EventFilterName(int16_t filter);
// Whether events of this filter can be registered.
bool IsSupportedEventFilter(int16_t filter);

// Event flags and the user-trigger filter flag, kqueue values.
inline constexpr uint16_t EV_ADD = 0x0001;
inline constexpr uint16_t EV_DELETE = 0x0002;
inline constexpr uint16_t EV_ONESHOT = 0x0010;
inline constexpr uint16_t EV_CLEAR = 0x0020;
inline constexpr uint32_t NOTE_TRIGGER = 0x01000000;

// The game's 32-byte event record, used in change lists, result arrays and the accessors.
struct GuestEventRecord {
    uint64_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    int64_t data;
    uint64_t udata;
};
static_assert(sizeof(GuestEventRecord) == 32);

// A high-resolution timer period: whole seconds and a fraction counting 2^-64 s.
struct BinTime {
    int64_t seconds;
    uint64_t fraction;
};
static_assert(sizeof(BinTime) == 16);

// The game's timespec.
struct GuestTimespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};

BinTime BinTimeFromTimespec(const GuestTimespec& time);
// The period in ns; the fraction loses up to a nanosecond.
uint64_t BinTimeToNanoseconds(const BinTime& time);

// A registered event's steady-clock timer, created on its first scheduling; destroying it
// cancels its pending wait.
struct EventTimer;
struct EventTimerDeleter {
    void operator()(EventTimer* timer) const;
};

struct KernelEvent {
    GuestEventRecord record{};
    void* owner = nullptr;        // set by the adding library (VideoOut: its port); never read here
    uint64_t time_added = 0;      // steady clock, ns
    uint64_t timer_interval = 0;  // timers only, ns
    std::unique_ptr<EventTimer, EventTimerDeleter> timer;
    bool is_triggered = false;
};

// A high-resolution timer short enough to be timed by the waiting thread itself.
struct SmallTimer {
    GuestEventRecord record{};
    uint64_t time_added = 0;      // ns
    uint64_t timer_interval = 0;  // ns
};

// WaitForEvents and WaitForSmallTimer answer this instead of a count when the queue was deleted
// before or during the wait.
inline constexpr int32_t kEventQueueClosed = -1;

class KernelEventQueue;
using TimerExpiryCallback = void (*)(int64_t handle, const GuestEventRecord& record);

class KernelEventQueue {
public:
    KernelEventQueue(int32_t handle, std::string_view name);
    ~KernelEventQueue();
    KernelEventQueue(const KernelEventQueue&) = delete;
    KernelEventQueue& operator=(const KernelEventQueue&) = delete;

    int64_t Handle() const { return handle; }
    const std::string& Name() const { return name; }

    // Registers the event, or for a registered (ident, filter) takes over only its period and
    // udata. False only when the queue is closed or an HrTimer carries no period record.
    bool AddEvent(KernelEvent event);
    // Removes the first event with the pair, destroying its timer; false when there is none.
    bool RemoveEvent(uint64_t ident, int16_t filter);
    // Marks every event with the pair triggered and updates its data; wakes one waiter even
    // when nothing matched. True when at least one matched.
    bool TriggerEvent(uint64_t ident, int16_t filter, uint64_t value);
    // Every User event with the ident becomes triggered with `udata`; wakes one waiter.
    // False when none matched.
    bool TriggerUserEvent(uint64_t ident, uint64_t udata);
    bool HasEvent(uint64_t ident, int16_t filter);

    // Waits for triggered events and copies at most `count` records out. No timeout waits until
    // something is triggered; a timeout of 0 polls. Returns the number written (0 when the
    // timeout passed), or kEventQueueClosed when the queue was deleted.
    int32_t WaitForEvents(GuestEventRecord* events, int32_t count,
                          std::optional<uint64_t> timeout_us);
    // Copies triggered events out in registration order; the caller holds Mutex().
    int32_t GetTriggeredEvents(GuestEventRecord* events, int32_t count);

    // Stores a small timer under the ident (replacing one with the same ident); its period
    // comes from the bintime that the record's data word points to.
    bool AddSmallTimer(const KernelEvent& event);
    enum class SmallTimerRemoval { NoSmallTimers, Removed, NotFound };
    // While the queue holds any small timer, a delete of a high-resolution timer looks only
    // among them.
    SmallTimerRemoval RemoveSmallTimer(uint64_t ident);

    // Deletion: marks the queue closed, ends every event and small timer and wakes every
    // waiter, which then answers kEventQueueClosed. Holders keep the object alive. Then runs the
    // close callbacks, without the queue's lock.
    void Close();
    bool IsClosed();
    // A callback that runs once when the queue is closed, so that another module can drop what
    // it keeps for the queue; a second one under the same key is not kept. False, with nothing
    // kept, when the queue is closed already.
    bool OnClose(const void* key, std::function<void()> callback);

    std::mutex& Mutex() { return mutex; }

private:
    friend bool ScheduleEvent(KernelEventQueue& queue, uint64_t ident, int16_t filter,
                              TimerExpiryCallback callback);
    friend int32_t WaitForSmallTimer(KernelEventQueue& queue, GuestEventRecord* events,
                                     int32_t count, uint64_t timeout_us);
    friend void TimerEventCallback(int64_t handle, const GuestEventRecord& record);
    friend void HrTimerEventCallback(int64_t handle, const GuestEventRecord& record);

    KernelEvent* FindLocked(uint64_t ident, int16_t filter);
    // Sets every event with the pair triggered and adds 1 to its data; true when one matched.
    bool CountExpiryLocked(uint64_t ident, int16_t filter);

    int64_t handle;
    std::string name;
    std::mutex mutex;
    std::vector<KernelEvent> events;  // registration order
    std::condition_variable wake;
    std::unordered_map<uint64_t, SmallTimer> small_timers;
    // Small-timer waiters sleep here: apart from the queue's other waiters, whose one-waiter
    // wakes they must not take.
    std::condition_variable small_timer_wake;
    std::vector<std::pair<const void*, std::function<void()>>> close_callbacks;
    bool closed = false;
};

// Host interface of the handle map. Queues are shared: a waiter or a GPU thread that found one
// keeps it alive after its deletion.
std::shared_ptr<KernelEventQueue> FindEventQueue(int32_t handle);
// Takes the next handle (from 262144 on, never reused) and enters a new queue under it.
std::shared_ptr<KernelEventQueue> CreateEventQueue(std::string_view name);
// Same, named "kqueue%i" with its handle.
std::shared_ptr<KernelEventQueue> CreatePosixEventQueue();
// Erases the handle and closes its queue; false for an unknown handle.
bool DeleteEventQueueHandle(int32_t handle);

// Arms or re-arms the timer of a Timer or HrTimer event on the kernel-service thread's timer
// context; false when the event is not registered. Any other filter is a failed assertion.
bool ScheduleEvent(KernelEventQueue& queue, uint64_t ident, int16_t filter,
                   TimerExpiryCallback callback);
void TimerEventCallback(int64_t handle, const GuestEventRecord& record);
void HrTimerEventCallback(int64_t handle, const GuestEventRecord& record);

// Sleeps until a small timer is due (a timeout of 0: no end). Returns the number written, or
// kEventQueueClosed when the queue was deleted meanwhile.
int32_t WaitForSmallTimer(KernelEventQueue& queue, GuestEventRecord* events, int32_t count,
                          uint64_t timeout_us);

// The data word of a delivered record; for a graphics-core event also its event type.
uint64_t GetEventData(const GuestEventRecord* event);

// The steady clock in ns, as the timers and `time_added` use it.
uint64_t SteadyNanoseconds();

} // namespace Libraries::Kernel

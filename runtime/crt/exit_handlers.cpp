/*
 * Keeps the guest's exit handlers in one mutex-guarded list and runs them newest first. Both
 * registration calls append a record that differs only in its argument, module handle and flag.
 * Records are never removed by a run, only marked as not live, so each runs once even when
 * run_exit_handlers is called again.
 */
#include "runtime/crt/exit_handlers.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct ExitHandler {
    uint64_t function;
    uint64_t argument;
    uint64_t module_handle;
    uint32_t with_argument;
    uint32_t live;
};

// Guest handlers take their argument in rdi; atexit handlers ignore it.
using GuestExitHandlerFunction = void (*)(uint64_t argument);

constexpr size_t kFirstCapacity = 64;

struct ExitHandlerTable {
    std::mutex mutex;
    std::vector<ExitHandler> records;
    std::atomic<size_t> atexit_calls{0};
    std::atomic<size_t> cxa_atexit_calls{0};
};

// Leaked on purpose: handlers may run while other threads still register.
ExitHandlerTable& table() {
    static ExitHandlerTable* instance = new ExitHandlerTable;
    return *instance;
}

int register_handler(const ExitHandler& record) {
    ExitHandlerTable& t = table();
    std::lock_guard lock(t.mutex);
    if (t.records.size() == t.records.capacity()) {
        const size_t capacity = t.records.capacity() == 0 ? kFirstCapacity : t.records.capacity() * 2;
        // Requested capacity goes 64, 128, 256 and so on; once the next doubling would pass the
        // limit, a full list refuses new handlers.
        if (capacity > kMaxExitHandlers) {
            return -1;
        }
        try {
            // Reserving first confines an allocation failure to this block, so the guest gets -1
            // instead of an exception.
            t.records.reserve(capacity);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    t.records.push_back(record);
    return 0;
}

} // namespace

int native_atexit(uint64_t function) {
    if (function == 0) {
        return -1;
    }
    // Counts calls, not successes: a registration refused below is included, a null function is
    // not.
    table().atexit_calls.fetch_add(1, std::memory_order_relaxed);
    return register_handler({function, 0, 0, 0, 1});
}

int native_cxa_atexit(uint64_t function, uint64_t argument, uint64_t module_handle) {
    if (function == 0) {
        return -1;
    }
    table().cxa_atexit_calls.fetch_add(1, std::memory_order_relaxed);
    return register_handler({function, argument, module_handle, 1, 1});
}

void run_exit_handlers() {
    ExitHandlerTable& t = table();
    std::unique_lock lock(t.mutex);
    for (;;) {
        // Always search from the end again: a handler may have appended newer ones.
        ExitHandler* next = nullptr;
        for (size_t i = t.records.size(); i-- > 0;) {
            if (t.records[i].live != 0) {
                next = &t.records[i];
                break;
            }
        }
        if (next == nullptr) {
            return;
        }
        // Cleared before the call, so a handler that itself starts a run is not entered again.
        next->live = 0;
        const auto function = reinterpret_cast<GuestExitHandlerFunction>(next->function);
        const uint64_t argument = next->with_argument != 0 ? next->argument : 0;
        // The handler may register others, which takes this same mutex. That may also move the
        // records, so function and argument are copied out and `next` is not used afterwards.
        lock.unlock();
        function(argument);
        lock.lock();
    }
}

size_t exit_handler_count() {
    ExitHandlerTable& t = table();
    std::lock_guard lock(t.mutex);
    // Includes handlers that have already run, since their records stay in the list.
    return t.records.size();
}

size_t atexit_call_count() {
    return table().atexit_calls.load(std::memory_order_relaxed);
}

size_t cxa_atexit_call_count() {
    return table().cxa_atexit_calls.load(std::memory_order_relaxed);
}

void exit_handlers_reset_for_testing() {
    ExitHandlerTable& t = table();
    std::lock_guard lock(t.mutex);
    t.records = {};
    t.atexit_calls = 0;
    t.cxa_atexit_calls = 0;
}

/*
 * Gathers the process's counters into one printout through a table of function pointers, one slot
 * per source, so modules hand in printers and are not called by name. Two more slots stand outside
 * the table: the finalizer, which ends the printout, and the rewrite printer, which
 * runtime_finalizer calls. Slots are stored with release and loaded with acquire, so a printer's
 * earlier set-up is visible to the thread that runs it.
 */
#include "runtime/crt/runtime_statistics.h"

#include <atomic>
#include <cstdio>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/crt/exit_handlers.h"
#include "runtime/crt/memory_natives.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/static_guards.h"
#include "runtime/startup/runtime_state.h"

namespace {

// Count follows the last source, so its value is the number of slots.
constexpr size_t kSourceCount = static_cast<size_t>(RuntimeStatisticsSource::Count);

// Printers may be read from any thread that stops the process, so they are atomic.
std::atomic<StatisticsPrinter> g_printers[kSourceCount];
std::atomic<StatisticsPrinter> g_finalizer{nullptr};
std::atomic<StatisticsPrinter> g_rewrite_printer{nullptr};

} // namespace

void set_statistics_printer(RuntimeStatisticsSource source, StatisticsPrinter printer) {
    const size_t index = static_cast<size_t>(source);
    // Refuses Count itself and any value cast from outside the enumeration, which would index past
    // the table.
    if (index < kSourceCount) {
        g_printers[index].store(printer, std::memory_order_release);
    }
}

void print_runtime_statistics() {
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
                init_env_call_count(), atexit_call_count(), cxa_atexit_call_count(),
                exit_handler_count());
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", guards_acquired_count(),
                guards_released_count());
    for (const auto& slot : g_printers) {
        // The slot is loaded once into a local, so the pointer tested is the pointer called even
        // if another thread clears the slot in between. Empty slots print nothing.
        if (const StatisticsPrinter printer = slot.load(std::memory_order_acquire)) {
            printer();
        }
    }
    std::printf("Runtime: memory operations=%zu\n", memory_operation_count());
    if (const StatisticsPrinter finalizer = g_finalizer.load(std::memory_order_acquire)) {
        finalizer();
    }
}

void set_finalizer_callback(StatisticsPrinter callback) {
    g_finalizer.store(callback, std::memory_order_release);
}

void set_rewrite_statistics_printer(StatisticsPrinter printer) {
    g_rewrite_printer.store(printer, std::memory_order_release);
}

void runtime_finalizer() {
    if (const StatisticsPrinter rewrite = g_rewrite_printer.load(std::memory_order_acquire)) {
        rewrite();
    }
    if (runtime_gpu_started()) {
        std::printf("GPU: copy waits yielded %llu times\n",
                    static_cast<unsigned long long>(duskrend_gpu_copy_wait_yields()));
    }
}

/*
 * Keeps a priority-sorted array of fault callbacks and walks it when a fault is offered.
 * Registration shifts entries in place without a lock, so it has to be finished before faults are
 * offered and must not run on two threads at once. The count is stored with release order and
 * loaded by the walk with acquire order, so a reader sees the entries below the count it read.
 */
#include "runtime/fault/gpu_fault_registry.h"

#include <atomic>
#include <cstdio>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/crt/process_natives.h"

namespace {

// A fixed array: it is read from the fault handler, where nothing may allocate or lock.
constexpr int kMaxHandlers = kGpuFaultHandlerLimit;

struct Entry {
    GpuFaultHandler handler;
    int priority;
};

Entry g_entries[kMaxHandlers];
std::atomic<int> g_count{0};

} // namespace

void duskrend_gpu_register_fault_handler(GpuFaultHandler handler, int priority) {
    int count = g_count.load(std::memory_order_relaxed);
    if (count >= kMaxHandlers) {
        // A handler left out would let its faults end the process unexplained later.
        std::fprintf(stderr,
                     "STOP: the GPU fault-handler registry (duskrend_gpu_fault_handlers) holds at "
                     "most %d handlers\n",
                     kMaxHandlers);
        exit_process_at_once(kGpuFaultRegistryFullExitCode);
    }
    // Insertion from the end: entries of greater priority move up one slot, and equal priorities
    // keep their registration order. With priorities 0 and 2 held, adding 1 moves the 2 to slot 2
    // and fills slot 1.
    int at = count;
    while (at > 0 && g_entries[at - 1].priority > priority) {
        g_entries[at] = g_entries[at - 1];
        --at;
    }
    g_entries[at] = {handler, priority};
    g_count.store(count + 1, std::memory_order_release);
}

namespace {

void register_once(GpuFaultHandler handler, int priority) {
    const int count = g_count.load(std::memory_order_relaxed);
    // The handler alone is compared, so one already present under another priority stays as it is.
    for (int i = 0; i < count; ++i) {
        if (g_entries[i].handler == handler) {
            return;
        }
    }
    duskrend_gpu_register_fault_handler(handler, priority);
}

} // namespace

void duskrend_gpu_register_page_fault_handler() {
    register_once(duskrend_gpu_page_fault, 0);
}

void duskrend_gpu_register_srt_walker_fault_handler() {
    register_once(duskrend_gpu_srt_walker_fault, 1);
}

int duskrend_gpu_handle_fault(const Platform::ExceptionRecord* record,
                              Platform::ThreadContext* context, uint64_t fault_address) {
    const int count = g_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        if (g_entries[i].handler(record, context, fault_address)) {
            return 1;
        }
    }
    return 0;
}

void duskrend_gpu_clear_fault_handlers_for_test() {
    // Only the count is reset; old entries stay beyond it until later registrations overwrite
    // them.
    g_count.store(0, std::memory_order_release);
}

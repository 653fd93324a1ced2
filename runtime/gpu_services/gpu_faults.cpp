/*
 * Keeps one process-wide handler list, sorted on insertion, so that offering a fault is a plain
 * front-to-back walk.
 */
#include "runtime/gpu_services/gpu_faults.h"

#include <algorithm>

void GpuFaultRegistry::Register(GpuFaultHandler handler, int32_t priority) {
    // Lands behind equal priorities: with 10, 20, 20 stored, a new 10 goes to index 1.
    const auto at = std::upper_bound(
        entries_.begin(), entries_.end(), priority,
        [](int32_t p, const GpuFaultHandlerEntry& entry) { return p < entry.priority; });
    entries_.insert(at, {handler, priority});
}

GpuFaultRegistry& duskrend_gpu_fault_handlers() {
    static auto* registry = new GpuFaultRegistry;
    return *registry;
}

int duskrend_gpu_handle_fault(void* exception_record, uint64_t fault_address) {
    for (const GpuFaultHandlerEntry& entry : duskrend_gpu_fault_handlers().entries()) {
        if (entry.handler(exception_record, fault_address)) {
            return 1;
        }
    }
    return 0;
}

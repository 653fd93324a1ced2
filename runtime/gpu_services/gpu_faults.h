#pragma once
// Access violations the GPU side may own (write-tracked pages, resource-table walks) are
// offered to its handlers in ascending priority order until one takes the fault.
#include <cstdint>
#include <vector>

// True when the handler dealt with the fault.
using GpuFaultHandler = bool (*)(void* exception_record, uint64_t fault_address);

struct GpuFaultHandlerEntry {
    GpuFaultHandler handler;
    int32_t priority;
};

class GpuFaultRegistry {
public:
    // Equal priorities keep their registration order.
    void Register(GpuFaultHandler handler, int32_t priority);
    const std::vector<GpuFaultHandlerEntry>& entries() const { return entries_; }
    void Clear() { entries_.clear(); }

private:
    std::vector<GpuFaultHandlerEntry> entries_;
};

// Filled during the GPU side's start-up, before any fault can be offered; read-only after.
GpuFaultRegistry& duskrend_gpu_fault_handlers();
// 1 at the first handler that handles the fault, 0 when none does.
int duskrend_gpu_handle_fault(void* exception_record, uint64_t fault_address);

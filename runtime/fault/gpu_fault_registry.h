#pragma once
// The GPU side's fault handlers (its page manager's write tracking at priority 0, the generated
// resource-table walker at priority 1), offered every access violation once the GPU side runs.
// The page manager's is reached through the GPU bridge and declines while no page manager
// receives faults.
#include <cstdint>

#include "platform/exceptions.h"

// True when the handler took the fault; it runs in the fault handler (async-signal-safe code).
// Edits of the context take effect when it takes the fault (the walker handler resumes past a
// load it emulates).
using GpuFaultHandler = bool (*)(const Platform::ExceptionRecord* record,
                                 Platform::ThreadContext* context, uint64_t fault_address);

// The registry (duskrend_gpu_fault_handlers) is a fixed array read by the fault handler; a
// handler beyond it stops the process with a STOP line naming the limit.
inline constexpr int kGpuFaultHandlerLimit = 8;
inline constexpr int kGpuFaultRegistryFullExitCode = 23;

// Adds a handler (during the GPU start, before any fault can be offered).
void duskrend_gpu_register_fault_handler(GpuFaultHandler handler, int priority);
// Puts the GPU bridge's page-protection callback in at priority 0 as the GPU side starts; a
// second call adds nothing.
void duskrend_gpu_register_page_fault_handler();
// Puts the GPU bridge's SRT walker fault callback in at priority 1 as the GPU side starts; a
// second call adds nothing. Registered before any walker can run, so that the registry is never
// changed while faults are offered.
void duskrend_gpu_register_srt_walker_fault_handler();
// Offers the fault to the handlers in ascending priority; 1 at the first that takes it, else 0.
int duskrend_gpu_handle_fault(const Platform::ExceptionRecord* record,
                              Platform::ThreadContext* context, uint64_t fault_address);
// Empties the registry (tests only).
void duskrend_gpu_clear_fault_handlers_for_test();

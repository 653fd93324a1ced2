#pragma once
// The host side of guest threads: the segment base through which guest code finds its
// thread block, host threads with a chosen stack size, and the per-thread facts that the
// thread records and statistics report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// Points the calling thread's gs base at `block`. False when the host refused.
bool SetGuestSegmentBase(void* block);
// The calling thread's gs base (null when never set).
void* GuestSegmentBase();

// Lowest address and size of the calling thread's stack; false when unknown.
bool CurrentThreadStack(uint64_t* low, uint64_t* size);
// The system-wide id of the calling thread.
uint64_t CurrentThreadSystemId();

using HostThreadId = uint64_t;
using HostThreadBody = void* (*)(void* argument);

// Starts `body(argument)` on a new host thread with a stack of `stack_size` bytes; 0 or the
// host error number. The id is written before the thread can run.
int CreateHostThread(uint64_t stack_size, HostThreadBody body, void* argument, HostThreadId* id);
// Waits for the thread's end; 0 or the host error number.
int JoinHostThread(HostThreadId id);
int DetachHostThread(HostThreadId id);
HostThreadId CurrentHostThread();
void YieldHostThread();

// One thread of this process as a snapshot sees it.
struct ThreadCpuSample {
    uint64_t system_id = 0;
    double cpu_ms = 0.0;
    std::string name; // empty when the thread has none
};
// At most `limit` threads of this process with their CPU time.
std::vector<ThreadCpuSample> SnapshotProcessThreads(size_t limit);
// Hardware threads this process may run on; 0 when unknown.
long ProcessHardwareThreads();

} // namespace Platform

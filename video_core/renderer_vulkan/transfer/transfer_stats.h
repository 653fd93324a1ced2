#pragma once
// What the frame statistics read of the transfer layer: the guest-memory copies the copy pool's
// threads run, and the time the staging pool spends making staging memory.
#include <atomic>
#include <cstdint>

namespace DuskRendCopy {

// Pool work (a queued job, or one thread's share of a parallel loop) is measured on the thread
// that runs it while DUSKREND_FRAME_STATS is on: its wall time, its CPU time, kernel time and
// page faults from the thread's own resource use, and the guest bytes its copies counted.
struct GuestCopyCounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> thread_ns{0};
    std::atomic<uint64_t> cpu_ns{0};
    std::atomic<uint64_t> kernel_us{0};
    std::atomic<uint64_t> page_faults{0};
};
GuestCopyCounters& GetGuestCopyCounters();

// A copy of guest memory on this thread: counted when it runs inside measured pool work.
void CountGuestBytes(uint64_t bytes);

} // namespace DuskRendCopy

namespace Vulkan {

// Nanoseconds the staging pool spent making staging buffers; requests served from existing
// buffers take no clock read and add nothing.
std::atomic<uint64_t>& StagingNanoseconds();

} // namespace Vulkan

#pragma once
// Process-wide counts of the draws and dispatches the rasterizer recorded, on whichever thread
// records them (the command processor's, or the draw-record thread's with the draw pipe); the
// frame statistics read them.
#include <atomic>
#include <cstdint>

namespace Vulkan {

struct RecordedWork {
    std::atomic<uint64_t> draws{0};
    std::atomic<uint64_t> dispatches{0};
};

inline RecordedWork& GetRecordedWork() {
    static RecordedWork work;
    return work;
}

// Adds to a count that one thread writes and others only read (the recorded counts: recording is
// never concurrent, one record state and one scheduler): a load and a store lose nothing, where a
// locked add would drain the store buffer on every draw.
inline void AddOwnCount(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

} // namespace Vulkan

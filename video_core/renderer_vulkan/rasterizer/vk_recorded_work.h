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

} // namespace Vulkan

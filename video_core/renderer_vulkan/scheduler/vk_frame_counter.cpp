/*
 * A single relaxed atomic holds the count: each advance gets its own value, but no other memory is
 * ordered by it.
 */
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"

#include <atomic>

namespace Vulkan {

namespace {

std::atomic<uint64_t> process_frame_counter{0};

} // namespace

uint64_t CurrentFrameCounter() {
    return process_frame_counter.load(std::memory_order_relaxed);
}

uint64_t AdvanceFrameCounter() {
    return process_frame_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace Vulkan

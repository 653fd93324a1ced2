/*
 * Holds the mask in one relaxed atomic: a reader gets a whole value, but no ordering with other
 * memory.
 */
#include "video_core/renderer_vulkan/runtime_core_seam.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_mask{0};
} // namespace

uint64_t gpu_disabled_optimizations_mask() {
    return g_mask.load(std::memory_order_relaxed);
}

void set_gpu_disabled_optimizations_mask(uint64_t mask) {
    g_mask.store(mask, std::memory_order_relaxed);
}

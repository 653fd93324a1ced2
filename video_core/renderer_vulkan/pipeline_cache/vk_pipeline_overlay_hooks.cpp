/*
 * Forwards progress and compile counts to the installed setters and drops them while there are
 * none. Each report loads its pointer once and calls that copy, so a replacement in between cannot
 * make it null after the test.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_overlay_hooks.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace Vulkan {

namespace {

// One atomic per hook: a report on another thread sees either the old or the new setter.
std::atomic<void (*)(uint32_t, uint32_t)> prefetch_hook{nullptr};
std::atomic<void (*)(uint32_t, uint32_t)> warm_up_hook{nullptr};
std::atomic<void (*)(uint32_t, uint32_t, uint32_t)> compiles_hook{nullptr};

// Clamps where a plain cast would wrap: 0x100000000 gives 4294967295, not 0.
uint32_t Saturated(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

} // namespace

// The three stores are separate, so a concurrent report may still call an old setter, which must
// stay callable.
void InstallPipelineOverlayHooks(const PipelineOverlayHooks& hooks) {
    prefetch_hook.store(hooks.set_prefetch_progress, std::memory_order_release);
    warm_up_hook.store(hooks.set_warm_up_progress, std::memory_order_release);
    compiles_hook.store(hooks.note_shader_compiles, std::memory_order_release);
}

void ReportPrefetchProgress(uint32_t read, uint32_t total) {
    if (const auto hook = prefetch_hook.load(std::memory_order_acquire)) {
        hook(read, total);
    }
}

void ReportWarmUpProgress(uint32_t done, uint32_t total) {
    if (const auto hook = warm_up_hook.load(std::memory_order_acquire)) {
        hook(done, total);
    }
}

void ReportShaderCompiles(uint64_t pending, uint64_t queued_growth, uint64_t waits_growth) {
    if (const auto hook = compiles_hook.load(std::memory_order_acquire)) {
        hook(Saturated(pending), Saturated(queued_growth), Saturated(waits_growth));
    }
}

} // namespace Vulkan

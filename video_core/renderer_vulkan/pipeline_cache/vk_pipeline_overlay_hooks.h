#pragma once
// What the pipeline cache shows on the overlay: shader-cache prefetch and warm-up progress and the
// shader-compile notice. The overlay sits above the pipeline cache, so the presenter installs the
// overlay's setters here; with none installed (headless, tests) the reports go nowhere.
// Thread-safe: the prefetch thread, the warm-up workers and the GPU thread all report.
#include <cstdint>

namespace Vulkan {

struct PipelineOverlayHooks {
    void (*set_prefetch_progress)(uint32_t read, uint32_t total) = nullptr;
    void (*set_warm_up_progress)(uint32_t done, uint32_t total) = nullptr;
    // Compilations still pending, newly queued and newly waited for since the last notice.
    void (*note_shader_compiles)(uint32_t left, uint32_t queued, uint32_t waited) = nullptr;
};

// Replaces the installed hooks; an empty set disconnects.
void InstallPipelineOverlayHooks(const PipelineOverlayHooks& hooks);

void ReportPrefetchProgress(uint32_t read, uint32_t total);
void ReportWarmUpProgress(uint32_t done, uint32_t total);
void ReportShaderCompiles(uint64_t pending, uint64_t queued_growth, uint64_t waits_growth);

} // namespace Vulkan

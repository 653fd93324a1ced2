// The GPU side of a start without a window: the device, the game's scheduler with its recorder
// thread, the transfer runtime and the rasterizer, which attaches to the command processor. Built
// into the program itself (not a library), so that its factory is installed before the GPU
// starts in every program that links the rasterizer this way.
#include "common/env.h"
#include "core/libraries/gnmdriver/gnmdriver_gpu_side.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

// Members go in reverse: the rasterizer first, the instance last.
class HeadlessGpu final : public Libraries::GnmDriver::PresenterOwner {
public:
    explicit HeadlessGpu(AmdGpu::Liverpool& liverpool)
        : instance(EnvInt("DUSKREND_GPU_ID", -1), EnvFlag("DUSKREND_VK_VALIDATION", false)),
          scheduler(instance, true), runtime(instance, scheduler),
          rasterizer(instance, scheduler, runtime, &liverpool) {
        // The windowed start's choice (on-demand reads with pipeline binaries, else a warm-up);
        // there is no loading screen to show.
        Vulkan::StartPipelineCache(instance, rasterizer.GetPipelineCache(), [] {});
    }

private:
    Vulkan::Instance instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Vulkan::Rasterizer rasterizer;
};

std::unique_ptr<Libraries::GnmDriver::PresenterOwner> CreateHeadlessGpu(
    AmdGpu::Liverpool& liverpool) {
    return std::make_unique<HeadlessGpu>(liverpool);
}

const bool installed = [] {
    Libraries::GnmDriver::SetHeadlessGpuFactory(CreateHeadlessGpu);
    return true;
}();

} // namespace

#include "core/libraries/gnmdriver/pending_presenter.h"

#include <atomic>

#include "common/env.h"
#include "common/gpu_log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Libraries::GnmDriver {

namespace {

// The GPU side of a start without a window: the device, the game's scheduler with its recorder
// thread, the transfer runtime and the rasterizer, which attaches to the command processor.
// Members go in reverse: the rasterizer first, the instance last.
class HeadlessGpu final : public PresenterOwner {
public:
    explicit HeadlessGpu(AmdGpu::Liverpool& liverpool)
        : instance(EnvInt("DUSKREND_GPU_ID", -1), EnvFlag("DUSKREND_VK_VALIDATION", false)),
          scheduler(instance, true), runtime(instance, scheduler),
          rasterizer(instance, scheduler, runtime, &liverpool) {}

private:
    Vulkan::Instance instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Vulkan::Rasterizer rasterizer;
};

} // namespace

std::unique_ptr<PresenterOwner> CreatePresenter(AmdGpu::Liverpool& liverpool) {
    if (EnvFlag("DUSKREND_GPU_HEADLESS", false)) {
        LOG_INFO("Lib.GnmDriver", "Headless start: device, scheduler, runtime and rasterizer "
                                  "without a window");
        return std::make_unique<HeadlessGpu>(liverpool);
    }
    static std::atomic_flag reported;
    if (!reported.test_and_set()) {
        LOG_ERROR("Lib.GnmDriver", "Presenter is not built yet: the command processor runs "
                                   "without a rasterizer (reported once)");
    }
    return nullptr;
}

} // namespace Libraries::GnmDriver

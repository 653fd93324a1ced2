#include "core/libraries/gnmdriver/pending_presenter.h"

#include <atomic>

#include "common/env.h"
#include "common/gpu_log.h"

namespace Libraries::GnmDriver {

namespace {

std::atomic<HeadlessGpuFactory> headless_factory{nullptr};

} // namespace

void SetHeadlessGpuFactory(HeadlessGpuFactory factory) {
    headless_factory.store(factory);
}

std::unique_ptr<PresenterOwner> CreatePresenter(AmdGpu::Liverpool& liverpool) {
    if (EnvFlag("DUSKREND_GPU_HEADLESS", false)) {
        if (const HeadlessGpuFactory factory = headless_factory.load()) {
            LOG_INFO("Lib.GnmDriver", "Headless start: device, scheduler, runtime and rasterizer "
                                      "without a window");
            return factory(liverpool);
        }
        LOG_ERROR("Lib.GnmDriver", "Headless start: this program has no headless GPU side; the "
                                   "command processor runs without a rasterizer");
        return nullptr;
    }
    // Until the presenter owns the rasterizer, the program's GPU side draws on a device of its
    // own; the presenter shows display buffers from guest memory (linear ones written back).
    if (const HeadlessGpuFactory factory = headless_factory.load()) {
        LOG_INFO("Lib.GnmDriver", "Windowed start: the rasterizer draws on a device of its own "
                                  "beside the presenter's");
        return factory(liverpool);
    }
    static std::atomic_flag reported;
    if (!reported.test_and_set()) {
        LOG_ERROR("Lib.GnmDriver", "Presenter is not built yet: the command processor runs "
                                   "without a rasterizer (reported once)");
    }
    return nullptr;
}

} // namespace Libraries::GnmDriver

/*
 * Turns the start mode into a GPU side. Two atomic slots hold factory pointers that the setters
 * fill; CreatePresenter reads the environment on each call, picks one slot and hands the command
 * processor to the factory it finds there. An empty slot ends in a logged error and a null owner,
 * so the caller has to accept null, and a setter affects later calls only.
 */
#include "core/libraries/gnmdriver/gnmdriver_gpu_side.h"

#include <atomic>

#include "common/env.h"
#include "common/gpu_log.h"

namespace Libraries::GnmDriver {

namespace {

std::atomic<GpuSideFactory> headless_factory{nullptr};
std::atomic<GpuSideFactory> windowed_factory{nullptr};

} // namespace

void SetHeadlessGpuFactory(GpuSideFactory factory) {
    headless_factory.store(factory);
}

void SetWindowedGpuFactory(GpuSideFactory factory) {
    windowed_factory.store(factory);
}

std::unique_ptr<PresenterOwner> CreatePresenter(AmdGpu::Liverpool& liverpool) {
    if (EnvFlag("DUSKREND_GPU_HEADLESS", false)) {
        // Loaded once, so the null test and the call use the same pointer.
        if (const GpuSideFactory factory = headless_factory.load()) {
            LOG_INFO("Lib.GnmDriver", "Headless start: device, scheduler, runtime and rasterizer "
                                      "without a window");
            return factory(liverpool);
        }
        // A headless start does not fall back to the windowed factory, even if one is installed.
        LOG_ERROR("Lib.GnmDriver", "Headless start: this program has no headless GPU side; the "
                                   "command processor runs without a rasterizer");
        return nullptr;
    }
    if (const GpuSideFactory factory = windowed_factory.load()) {
        LOG_INFO("Lib.GnmDriver", "Windowed start: the presenter and its rasterizer");
        return factory(liverpool);
    }
    LOG_ERROR("Lib.GnmDriver", "Windowed start: this program has no windowed GPU side; the "
                               "command processor runs without a rasterizer");
    return nullptr;
}

} // namespace Libraries::GnmDriver

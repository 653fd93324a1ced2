// The presenter's rasterizer: built on 64-byte aligned storage, the display buffers' images
// found in its texture cache, and its pipeline cache started at the end of construction.
#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/env.h"
#include "core/libraries/videoout/buffer.h"
#include "gpu/shim/overlay/overlay.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Allocation and both frees have to name this same alignment: storage from the aligned operator
// new may only go back through the matching aligned operator delete.
constexpr std::align_val_t kRasterizerAlignment{64};

// Lets RunShaderCacheStart drive a PipelineCache through the ShaderCacheSteps interface alone. It
// keeps only a reference, so the cache must outlive it; StartPipelineCache holds it on the stack
// for a single call.
class PipelineCacheSteps final : public ShaderCacheSteps {
public:
    explicit PipelineCacheSteps(PipelineCache& cache_) : cache(cache_) {}
    void StartupDiskCache() override { cache.StartupDiskCache(); }
    bool StartBackgroundWarmUp() override { return cache.StartBackgroundWarmUp(); }
    void WarmUp(const std::function<void(uint32_t, uint32_t)>& progress) override {
        cache.WarmUp(progress);
    }

private:
    PipelineCache& cache;
};

} // namespace

OwnedRasterizer MakeAlignedRasterizer(const Instance& instance, Scheduler& scheduler,
                                      Runtime& runtime, AmdGpu::Liverpool* liverpool,
                                      Rasterizer::Options options) {
    void* storage = ::operator new(sizeof(Rasterizer), kRasterizerAlignment);
    // Until the constructor returns there is no object to destroy and no owner, so a throw has to
    // give the raw storage back here before it travels on.
    try {
        return OwnedRasterizer(new (storage) Rasterizer(instance, scheduler, runtime, liverpool,
                                                        std::move(options)));
    } catch (...) {
        ::operator delete(storage, kRasterizerAlignment);
        throw;
    }
}

// Undoes MakeAlignedRasterizer in reverse: the destructor is called by hand because the object was
// placed into its storage, and only then is the storage freed. The pointer must not be null.
void RasterizerDeleter::operator()(Rasterizer* rasterizer) const {
    rasterizer->~Rasterizer();
    ::operator delete(rasterizer, kRasterizerAlignment);
}

Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool_)
    : Presenter(window_, liverpool_,
                [](const Instance& i, Scheduler& s, Runtime& r, AmdGpu::Liverpool* l) {
                    return MakeAlignedRasterizer(i, s, r, l, {});
                }) {}

// DiskCache and a background warm-up that starts both return without touching the loading screen.
// A warm-up that cannot start in the background falls through to the foreground one, as does any
// other start value.
void RunShaderCacheStart(ShaderCacheStart start, ShaderCacheSteps& steps,
                         const std::function<void()>& present_loading) {
    if (start == ShaderCacheStart::DiskCache) {
        steps.StartupDiskCache();
        return;
    }
    if (start == ShaderCacheStart::WarmUp && steps.StartBackgroundWarmUp()) {
        return;
    }
    // The first loading frame is shown here because the callback below draws nothing for its first
    // 250 ms.
    Overlay::SetLoadingScreen(true, 0, 0);
    present_loading();
    auto last_progress = std::chrono::steady_clock::now();
    steps.WarmUp([&](uint32_t done, uint32_t total) {
        const auto now = std::chrono::steady_clock::now();
        // Limits redraws to one per 250 ms. With reports at 100, 260 and 400 ms only the one at
        // 260 draws, and the next can come from 510 on.
        if (now - last_progress < std::chrono::milliseconds(250)) {
            return;
        }
        last_progress = now;
        Overlay::SetLoadingScreen(true, done, total);
        present_loading();
    });
    Overlay::SetLoadingScreen(false, 0, 0);
}

VideoCore::Image& Presenter::FindDisplayImage(
    const Libraries::VideoOut::BufferAttributeGroup& attribute, uint64_t address, uint32_t* id) {
    const auto& a = attribute.attrib;
    const VideoCore::DisplayBufferAttributes display{
        .pixel_format = a.pixel_format,
        .tiling_mode = a.tiling_mode,
        .width = a.width,
        .height = a.height,
    };
    VideoCore::ImageRequest request{
        .info = VideoCore::ImageInfo(display, address),
        .view = {},
        .kind = VideoCore::ImageBindKind::VideoOut,
    };
    const VideoCore::ImageId found = texture_cache.FindImage(request);
    // The index is optional: a caller that needs only the image passes null.
    if (id != nullptr) {
        *id = found.index;
    }
    return texture_cache.ImageAt(found);
}

ShaderCacheStart StartPipelineCache(const Instance& instance, PipelineCache& cache,
                                    const std::function<void()>& present_loading) {
    // Read from the environment once per process, while the getenv values below are read again on
    // each call.
    static const bool pipeline_cache_flag = EnvFlag("DUSKREND_PIPELINE_CACHE", true);
    const ShaderCacheStart start = DecideShaderCacheStart(
        std::getenv("DUSKREND_PIPELINE_BINARIES"), pipeline_cache_flag,
        std::getenv("DUSKREND_PIPELINE_BINARY_ISOLATED"),
        std::getenv("DUSKREND_PIPELINE_CAPTURE_ONLY"), std::getenv("DUSKREND_BACKGROUND_WARMUP"),
        instance.GetPipelineBinaryKey().keySize != 0);
    PipelineCacheSteps steps(cache);
    RunShaderCacheStart(start, steps, present_loading);
    return start;
}

// Needs the rasterizer to be built already, since its pipeline cache is the one started. The
// chosen start is not kept.
void Presenter::StartShaderCache() {
    StartPipelineCache(instance, rasterizer->GetPipelineCache(), [this] { PresentLoadingFrame(); });
}

} // namespace Vulkan

#pragma once
// The owner of the GPU side: instance, schedulers, swapchain, transfer runtime, rasterizer, the
// two host passes and the pool of presentable frames; turns the game's display buffers into
// pictures in the game window.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/rcas_pass.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_frame.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/presenter/window/vk_swapchain.h"

namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
}
namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}
namespace VideoCore {
class Image;
class TextureCache;
}

namespace Vulkan {

// Frames of the pool, fixed whatever the swapchain's image count (which is 0 while its creation
// is postponed): a flip always finds a frame, and frame pointers stay valid.
inline constexpr uint32_t kFramePoolSize = 3;

// How construction starts the shader cache.
enum class ShaderCacheStart : uint8_t {
    DiskCache,       // the disk shader cache with pipeline binaries, no warm-up
    WarmUp,          // the background warm-up, else the foreground one
    ForegroundWarmUp,
};
// The decision from the environment values (null: unset) and the device's pipeline-binary
// support; pipeline_cache_flag is DUSKREND_PIPELINE_CACHE as read once.
ShaderCacheStart DecideShaderCacheStart(const char* pipeline_binaries, bool pipeline_cache_flag,
                                        const char* binary_isolated, const char* capture_only,
                                        const char* background_warmup, bool binaries_supported);

// The largest size of aspect inside extent (the extent itself when it is empty).
vk::Extent2D FitTargetSize(vk::Extent2D extent, float aspect, vk::Extent2D current);
// The centred rectangle of a frame's aspect inside the swapchain image.
vk::Rect2D BlitRectangle(uint32_t frame_width, uint32_t frame_height, uint32_t target_width,
                         uint32_t target_height);
// The view format of a display buffer's pixel format; stops on any other code.
vk::Format GetFrameViewFormat(uint32_t pixel_format);

class Rasterizer;
// Destroys a rasterizer made on 64-byte aligned storage.
struct RasterizerDeleter {
    void operator()(Rasterizer* rasterizer) const;
};
using OwnedRasterizer = std::unique_ptr<Rasterizer, RasterizerDeleter>;
// How the presenter builds its rasterizer; tests give one with their own page manager.
using RasterizerMaker = std::function<OwnedRasterizer(const Instance&, Scheduler&, Runtime&,
                                                      AmdGpu::Liverpool*)>;

// The steps of the shader cache's start, as construction takes them.
class ShaderCacheSteps {
public:
    virtual ~ShaderCacheSteps() = default;
    virtual void StartupDiskCache() = 0;
    virtual bool StartBackgroundWarmUp() = 0;
    virtual void WarmUp(const std::function<void(uint32_t done, uint32_t total)>& progress) = 0;
};
// Runs the decided start: the disk cache, the background warm-up, or the foreground warm-up
// with the loading screen, shown through present_loading at most four times a second.
void RunShaderCacheStart(ShaderCacheStart start, ShaderCacheSteps& steps,
                         const std::function<void()>& present_loading);
class PipelineCache;
// Decides the start from the environment and the device, and runs it on `cache`: the same
// choice with a window and without one (whose present_loading shows nothing).
ShaderCacheStart StartPipelineCache(const Instance& instance, PipelineCache& cache,
                                    const std::function<void()>& present_loading);

class Presenter {
public:
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool,
              const RasterizerMaker& make_rasterizer);
    ~Presenter();
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                        uint64_t address);
    Frame* PrepareBlankFrame(bool on_present_thread);
    Frame* PrepareLastFrame();
    // A prepared frame that will never be shown goes back to the pool.
    void Discard(Frame* frame);
    void Present(Frame* frame, bool reusing, bool game_picture);

    // The display buffer's image in the texture cache, found or made (a rendered target at that
    // address is found as it is on the GPU).
    VideoCore::Image& FindDisplayImage(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                                       uint64_t address, uint32_t* id = nullptr);

    // A free frame; with `block` false, null when none is free.
    Frame* GetRenderFrame(bool block = true);
    void RecreateFrame(Frame* frame, uint32_t width, uint32_t height);
    void PresentLoadingFrame();

    // What tests and the VideoOut driver read.
    const Instance& GetInstance() const { return instance; }
    Swapchain& GetSwapchain() { return swapchain; }
    Scheduler& GetRenderScheduler() { return render_scheduler; }
    Scheduler& GetPresentScheduler() { return present_scheduler; }
    Rasterizer& GetRasterizer() { return *rasterizer; }
    std::vector<Frame>& FramePool() { return frame_pool; }
    size_t FreeFrameCount();
    Frame* LastPresented();
    uint32_t TargetWidth() const { return TargetSize().width; }
    uint32_t TargetHeight() const { return TargetSize().height; }
    // The frames' size: fitted to the window by the present thread, read where frames are
    // prepared. One word, so that a frame never takes a new width with an old height.
    vk::Extent2D TargetSize() const {
        const uint64_t packed = target_size.load(std::memory_order_relaxed);
        return {static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32)};
    }
    void SetTargetSize(vk::Extent2D size) {
        target_size.store(uint64_t{size.width} | uint64_t{size.height} << 32,
                          std::memory_order_relaxed);
    }

    // The game picture's aspect, set where its frame is prepared, read by the present thread.
    std::atomic<float> target_aspect{16.0f / 9.0f};

private:
    std::atomic<uint64_t> target_size{1920 | uint64_t{1080} << 32};

    void WaitFrameFence(const Frame& frame);
    void HandBack(Frame* frame, bool reusing);
    void ReturnToPool(Frame* frame, bool shown);
    bool RefreshSwapchain();
    void StartShaderCache();

public:
    Frontend::WindowSDL& window;
    Instance instance;
    HostPasses::PostProcessingPass::Settings pp_settings{};
    HostPasses::PostProcessingPass pp_pass{};
    HostPasses::RcasPass rcas_pass;
    AmdGpu::Liverpool* liverpool;
    Scheduler render_scheduler;
    uint64_t last_prepared_tick = 0;
    Scheduler present_scheduler;
    Scheduler reuse_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    OwnedRasterizer rasterizer;
    VideoCore::TextureCache& texture_cache;

private:
    // The passes' format: frames keep it when a lost surface comes back in another one.
    vk::Format frame_format = vk::Format::eUndefined;
    std::vector<Frame> frame_pool;
    std::deque<Frame*> free_frames;
    Frame* last_presented = nullptr;
    std::mutex free_frames_mutex;
    std::condition_variable free_frames_cv;
};

} // namespace Vulkan

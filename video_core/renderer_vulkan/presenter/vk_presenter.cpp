/*
 * Brings the presenter up and down, and holds the small decisions it needs about the shader cache
 * start, picture geometry and view formats. The constructor takes the swapchain's surface format
 * for the frames, host passes and overlay, shows loading frames around a handshake with the
 * window, and starts the shader cache last. The destructor finishes the schedulers before it
 * releases what their work may use. The free-frame list and the last presented frame are read
 * under one mutex.
 */
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"

#include <chrono>

#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/env.h"
#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_overlay_hooks.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace {

bool IsTrue(const char* value) {
    // Only the first character counts and case matters: "1", "true" and "yes" pass, while "True",
    // "on" and null do not.
    return value && (value[0] == '1' || value[0] == 't' || value[0] == 'y');
}

int32_t GpuIdSetting() {
    static const int32_t value = EnvInt("DUSKREND_GPU_ID", -1);
    return value;
}

bool ValidationSetting() {
    static const bool value = EnvFlag("DUSKREND_VK_VALIDATION", false);
    return value;
}

// Sleeps until a pump pass gives one of the window's handshake answers, at most a second.
void WaitForWindow(Frontend::WindowSDL& window, const std::atomic<bool>& answer) {
    // The outcome of the wait is not used, so construction goes on after a second even without an
    // answer.
    window.WaitForPass([&answer] { return answer.load(std::memory_order_acquire); },
                       std::chrono::seconds(1));
}

} // namespace

ShaderCacheStart DecideShaderCacheStart(const char* pipeline_binaries, bool pipeline_cache_flag,
                                        const char* binary_isolated, const char* capture_only,
                                        const char* background_warmup, bool binaries_supported) {
    // The variable can only turn the cache off. Unset or "1" leaves pipeline_cache_flag to decide,
    // while "0" gives false whatever the flag says.
    const bool allowed =
        (pipeline_binaries && !IsTrue(pipeline_binaries)) ? false : pipeline_cache_flag;
    // Only a leading '0' selects the foreground; unset or "no" keeps the plain warm-up.
    const bool foreground = background_warmup && background_warmup[0] == '0';
    const ShaderCacheStart warm_up =
        foreground ? ShaderCacheStart::ForegroundWarmUp : ShaderCacheStart::WarmUp;
    // Tested before the disk cache, so these two switches together win even where binaries are
    // supported and allowed.
    if (IsTrue(binary_isolated) && IsTrue(capture_only)) {
        return warm_up;
    }
    if (binaries_supported && allowed) {
        return ShaderCacheStart::DiskCache;
    }
    return warm_up;
}

vk::Extent2D FitTargetSize(vk::Extent2D extent, float aspect, vk::Extent2D current) {
    // A zero side would divide by zero or give an empty target, so the current size stays.
    if (extent.width == 0 || extent.height == 0) {
        return current;
    }
    vk::Extent2D target = extent;
    // Shrinks the side that is too long. At an aspect of 16/9, 2560x1080 is too wide and becomes
    // 1920x1080, while 1280x1024 is too tall and becomes 1280x720.
    if (static_cast<float>(extent.width) / static_cast<float>(extent.height) > aspect) {
        target.width = static_cast<uint32_t>(aspect * static_cast<float>(extent.height));
    } else {
        target.height = static_cast<uint32_t>(static_cast<float>(extent.width) / aspect);
    }
    return target;
}

// Fits the frame into the target with its aspect kept and centres it. A 1920x1080 frame in a
// 1280x1024 target gives 1280x720 at offset (0, 152). The heights are divisors and must not be
// zero.
vk::Rect2D BlitRectangle(uint32_t frame_width, uint32_t frame_height, uint32_t target_width,
                         uint32_t target_height) {
    const float r = static_cast<float>(frame_width) / static_cast<float>(frame_height);
    const float big_r = static_cast<float>(target_width) / static_cast<float>(target_height);
    uint32_t w = target_width;
    uint32_t h = target_height;
    if (r > big_r) {
        h = static_cast<uint32_t>(static_cast<float>(target_width) / r);
    } else {
        w = static_cast<uint32_t>(static_cast<float>(target_height) * r);
    }
    // The halves round down, so an odd remainder leaves the extra pixel at the right or bottom.
    return vk::Rect2D{.offset = {static_cast<int32_t>((target_width - w) / 2),
                                 static_cast<int32_t>((target_height - h) / 2)},
                      .extent = {w, h}};
}

// The sRGB views make sampling return linear values, while the 10-bit codes share a format that is
// read without decoding. Any other code ends in the unreachable branch.
vk::Format GetFrameViewFormat(uint32_t pixel_format) {
    switch (pixel_format) {
    case 0x80000000:
        return vk::Format::eB8G8R8A8Srgb;
    case 0x80002200:
        return vk::Format::eR8G8B8A8Srgb;
    case 0x88000000:
    case 0x88060000:
    case 0x88740000:
        return vk::Format::eA2R10G10B10UnormPack32;
    default:
        UNREACHABLE_MSG("Unknown format={}", pixel_format);
    }
}

// Members initialise in the order the class declares them, so instance must be declared before the
// schedulers, swapchain and runtime, and render_scheduler and runtime before rasterizer.
Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool_,
                     const RasterizerMaker& make_rasterizer)
    : window(window_),
      instance(window_.GetNativeInfo(), GpuIdSetting(), ValidationSetting(), false),
      liverpool(liverpool_), render_scheduler(instance, true), present_scheduler(instance, false),
      reuse_scheduler(instance, false), swapchain(instance, window_),
      runtime(instance, render_scheduler),
      rasterizer(make_rasterizer(instance, render_scheduler, runtime, liverpool)),
      texture_cache(rasterizer->GetTextureCache()) {
    frame_format = swapchain.GetSurfaceFormat().format;
    frame_pool.resize(kFramePoolSize);
    const vk::Device device = instance.GetDevice();
    for (size_t i = 0; i < frame_pool.size(); ++i) {
        Frame& frame = frame_pool[i];
        frame.id = static_cast<uint8_t>(i);
        // Created signaled so that a wait on a frame that was never presented returns at once
        // instead of hanging.
        auto [result, fence] = device.createFence({.flags = vk::FenceCreateFlagBits::eSignaled});
        Check(result, "create present done fence");
        frame.present_done = fence;
        // The list points into frame_pool, so the pool must not be resized from here on.
        free_frames.push_back(&frame);
    }
    pp_pass.Create(device, static_cast<uint32_t>(frame_format));
    rcas_pass.Create(device, instance.GetAllocator(), static_cast<uint32_t>(frame_format));
    Overlay::Init(instance, frame_format, static_cast<uint32_t>(frame_pool.size()));
    // The pipeline cache below reports its shader-cache progress and compile notices here.
    InstallPipelineOverlayHooks({.set_prefetch_progress = Overlay::SetPrefetchProgress,
                                 .set_warm_up_progress = Overlay::SetWarmUpProgress,
                                 .note_shader_compiles = Overlay::NoteShaderCompiles});

    window.RequestShow();
    WaitForWindow(window, window.shown);
    PresentLoadingFrame();
    PresentLoadingFrame();
    // Set only after two loading frames were presented, so the window learns of a picture once
    // there is one.
    window.picture_ready.store(true, std::memory_order_release);
    WaitForWindow(window, window.visible);
    PresentLoadingFrame();
    PresentLoadingFrame();
    StartShaderCache();
}

Presenter::~Presenter() {
    // Cleared first, so the pipeline cache cannot report into the overlay while it is being shut
    // down.
    InstallPipelineOverlayHooks({});
    render_scheduler.Finish();
    present_scheduler.Finish();
    reuse_scheduler.Finish();
    // Before the command buffers end: the caches submit their last work on the render scheduler.
    rasterizer.reset();
    for (Scheduler* scheduler : {&render_scheduler, &present_scheduler, &reuse_scheduler}) {
        Check(scheduler->CommandBuffer().end());
    }
    // The overlay's GPU objects live on this device.
    Overlay::Shutdown();
    const vk::Device device = instance.GetDevice();
    // The frames hold raw handles, so they are released by hand while the device and allocator
    // still exist.
    for (Frame& frame : frame_pool) {
        device.destroyImageView(frame.image_view);
        vmaDestroyImage(instance.GetAllocator(), frame.image, frame.allocation);
        device.destroyFence(frame.present_done);
    }
    // Emptied before the pool, whose elements it points to.
    free_frames.clear();
    frame_pool.clear();
}

size_t Presenter::FreeFrameCount() {
    std::scoped_lock lock{free_frames_mutex};
    // The count may be out of date as soon as the lock is released.
    return free_frames.size();
}

Frame* Presenter::LastPresented() {
    std::scoped_lock lock{free_frames_mutex};
    // The lock covers only the read of the pointer, not later use of the frame.
    return last_presented;
}

} // namespace Vulkan

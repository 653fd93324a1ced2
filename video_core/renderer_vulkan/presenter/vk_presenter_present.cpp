// Showing a prepared frame in the game window.
#include <algorithm>
#include <cstdlib>

#include "common/assert.h"
#include "common/env.h"
#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window.h"
#include "runtime/gpu_services/gpu_services.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_readback.h"

namespace Vulkan {

namespace {

// Copies a prepared frame, scaled and centred, into a swapchain image, draws the overlay on top,
// submits and presents, then gives the frame back to the pool. The frame arrives in GENERAL and is
// returned to it, so that it can be shown again. Frames go back while the GPU may still be reading
// them; the fence signalled by the submission is what GetRenderFrame and PrepareLastFrame wait on.
// The free list and the last presented frame are changed under one mutex.
constexpr vk::ImageSubresourceRange kColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                VK_REMAINING_ARRAY_LAYERS};

bool MarkersOn() {
    static const bool value = EnvFlag("DUSKREND_VK_MARKERS", false);
    return value;
}

const char* ScreenshotTriggerPath() {
    static const char* value = std::getenv("DUSKREND_SCREENSHOT_TRIGGER");
    return value;
}

vk::ImageMemoryBarrier ImageBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                    vk::AccessFlags src, vk::AccessFlags dst) {
    return vk::ImageMemoryBarrier{
        .srcAccessMask = src,
        .dstAccessMask = dst,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = kColorRange,
    };
}

} // namespace

// A reused frame was put in the free list when it was first presented; pushing it again would let
// two callers take the same frame.
void Presenter::HandBack(Frame* frame, bool reusing) {
    if (reusing) {
        return;
    }
    ReturnToPool(frame, true);
}

// Unlike HandBack, this leaves last_presented alone, so a repeat still shows the earlier picture.
void Presenter::Discard(Frame* frame) {
    ReturnToPool(frame, false);
}

// Present's early returns also come here with shown set, so last_presented is the last new frame
// given to Present, even if the window was minimised. One frame serves one waiter, hence
// notify_one.
void Presenter::ReturnToPool(Frame* frame, bool shown) {
    {
        std::scoped_lock lock{free_frames_mutex};
        if (shown) {
            last_presented = frame;
        }
        free_frames.push_back(frame);
    }
    free_frames_cv.notify_one();
}

// Shows one prepared frame. Each return goes through HandBack, since a frame kept back would be
// missing from the pool.
void Presenter::Present(Frame* frame, bool reusing, bool game_picture) {
    if (window.IsMinimized()) {
        HandBack(frame, reusing);
        return;
    }
    if (!RefreshSwapchain()) {
        LOG_WARNING("Render.Vulkan", "Skipping frame!");
        HandBack(frame, reusing);
        return;
    }
    const vk::Device device = instance.GetDevice();
    // The fence is reset only now that an image is acquired and a submission will follow. Reset
    // before the early returns above, it would stay unsignalled and WaitFrameFence would block on
    // it.
    const vk::Result reset = device.resetFences(frame->present_done);
    ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
               vk::to_string(reset));

    const vk::Image image = swapchain.GetImage();
    present_scheduler.WaitRecorderIdle();
    const vk::CommandBuffer cmd = present_scheduler.CommandBuffer();
    const bool markers = MarkersOn();
    if (markers) {
        cmd.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{.pLabelName = "Present"});
    }

    // This sets the size for frames taken later; the current one keeps its own and is scaled by
    // the blit.
    SetTargetSize(FitTargetSize(swapchain.GetExtent(),
                                target_aspect.load(std::memory_order_relaxed), TargetSize()));

    const std::array to_transfer{
        ImageBarrier(image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal, {},
                     vk::AccessFlagBits::eTransferWrite),
        ImageBarrier(frame->image, vk::ImageLayout::eGeneral,
                     vk::ImageLayout::eTransferSrcOptimal,
                     vk::AccessFlagBits::eColorAttachmentWrite, vk::AccessFlagBits::eTransferRead),
    };
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                        vk::PipelineStageFlagBits::eTransfer, vk::DependencyFlagBits::eByRegion,
                        nullptr, nullptr, to_transfer);
    // The blit may not cover the whole image, so the rest is made black first. A 1920x1080 frame
    // in a 1920x1200 window leaves 60 rows above and 60 below.
    cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.f, 0.f, 0.f, 1.f}}, kColorRange);
    // The clear and the blit write the same image, and without this barrier their order would not
    // be guaranteed.
    const vk::MemoryBarrier clear_done{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                       .dstAccessMask = vk::AccessFlagBits::eTransferWrite};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eTransfer,
                        vk::DependencyFlagBits::eByRegion, clear_done, nullptr, nullptr);

    const vk::Extent2D extent = swapchain.GetExtent();
    const vk::Rect2D rect = BlitRectangle(frame->width, frame->height, extent.width, extent.height);
    // Blit offsets are two opposite corners, not a corner and a size: an offset of (0, 60) with
    // extent 1920x1080 gives (0, 60) and (1920, 1140).
    const vk::ImageBlit blit{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                 vk::Offset3D{static_cast<int32_t>(frame->width),
                                              static_cast<int32_t>(frame->height), 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array{
            vk::Offset3D{rect.offset.x, rect.offset.y, 0},
            vk::Offset3D{rect.offset.x + static_cast<int32_t>(rect.extent.width),
                         rect.offset.y + static_cast<int32_t>(rect.extent.height), 1}},
    };
    cmd.blitImage(frame->image, vk::ImageLayout::eTransferSrcOptimal, image,
                  vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);

    // The file trigger only raises the shared count, so it takes the same path as other requests.
    // Any nonzero count makes one capture here. The copies belong between the two barrier groups,
    // while the frame is a transfer source.
    if (TakeScreenshotTrigger(ScreenshotTriggerPath())) {
        duskrend_gpu_raise_flag_count();
    }
    if (duskrend_gpu_take_flag_count() != 0) {
        CaptureScreenshot(instance, present_scheduler, cmd, *frame);
    }
    if (game_picture && !reusing && Overlay::IsSplashShown()) {
        SampleForSplash(instance, present_scheduler, cmd, *frame);
    }

    // Asked once and kept, so that the layout chosen below and the decision to draw cannot
    // disagree. Without an overlay the image goes straight to the present layout.
    const bool overlay = Overlay::HasContent();
    const std::array from_transfer{
        ImageBarrier(image, vk::ImageLayout::eTransferDstOptimal,
                     overlay ? vk::ImageLayout::eColorAttachmentOptimal
                             : vk::ImageLayout::ePresentSrcKHR,
                     vk::AccessFlagBits::eTransferWrite,
                     overlay ? vk::AccessFlagBits::eColorAttachmentRead |
                                   vk::AccessFlagBits::eColorAttachmentWrite
                             : vk::AccessFlags{}),
        ImageBarrier(frame->image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral,
                     vk::AccessFlagBits::eTransferRead, vk::AccessFlagBits::eColorAttachmentWrite),
    };
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                        vk::PipelineStageFlagBits::eAllCommands, vk::DependencyFlagBits::eByRegion,
                        nullptr, nullptr, from_transfer);
    if (overlay) {
        Overlay::Draw(cmd, swapchain.GetImageView(), extent,
                      {present_scheduler.CurrentTick(),
                       present_scheduler.GetMasterSemaphore()->KnownGpuTick()});
        const vk::ImageMemoryBarrier to_present =
            ImageBarrier(image, vk::ImageLayout::eColorAttachmentOptimal,
                         vk::ImageLayout::ePresentSrcKHR,
                         vk::AccessFlagBits::eColorAttachmentWrite, {});
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                            vk::PipelineStageFlagBits::eBottomOfPipe,
                            vk::DependencyFlagBits::eByRegion, nullptr, nullptr, to_present);
    }
    if (markers) {
        cmd.endDebugUtilsLabelEXT();
    }

    // The GPU waits for both the acquired image and the frame's content. The fence covers this
    // whole submission, so once it signals, the blit and any capture copies have finished reading
    // the frame.
    SubmitInfo info{};
    info.AddWait(swapchain.GetImageAcquiredSemaphore());
    info.AddWait(frame->ready_semaphore, frame->ready_tick);
    info.AddSignal(swapchain.GetPresentReadySemaphore());
    info.fence = frame->present_done;
    present_scheduler.Flush(info);
    {
        std::scoped_lock lock{Scheduler::submit_mutex};
        if (!swapchain.Present() && !window.IsMinimized()) {
            swapchain.Recreate(static_cast<uint32_t>(window.GetWidth()),
                               static_cast<uint32_t>(window.GetHeight()));
        }
    }
    HandBack(frame, reusing);
}

} // namespace Vulkan

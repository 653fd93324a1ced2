// Taking frames from the pool, filling them from display buffers, blank and repeated frames,
// and the loading-screen picture of construction.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "core/libraries/videoout/buffer.h"
#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window.h"
#include "runtime/settings/settings_store.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_readback.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Fills the pool's frames with a picture and submits the work that draws it. A frame is popped
// from the free list, waited for until the GPU has finished with it, remade if its size or HDR
// state is out of date, then drawn on one scheduler: render for game pictures, reuse for repeats,
// render or present for blanks. Preparing stores that scheduler's timeline semaphore and tick in
// the frame for Present to wait on, and leaves the image in GENERAL. The loading picture bypasses
// the pool and draws straight into a swapchain image.
constexpr vk::ImageSubresourceRange kColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                VK_REMAINING_ARRAY_LAYERS};

// The barrier covers the first mip and all array layers of a colour image and leaves queue
// ownership alone. With eUndefined as the old layout the former pixels may be lost, so it fits
// just where the whole picture is about to be written again.
void ImageBarrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from,
                  vk::ImageLayout to, vk::PipelineStageFlags2 src_stage,
                  vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                  vk::AccessFlags2 dst_access) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = kColorRange,
    };
    cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

// The scheduler's command buffer for recording here and now: what its recorder thread still
// holds goes first.
vk::CommandBuffer DirectCommandBuffer(Scheduler& scheduler) {
    scheduler.WaitRecorderIdle();
    return scheduler.CommandBuffer();
}

// The frame-dump trigger, used only by the flip-submitting thread.
struct DumpState {
    bool trigger_read = false;
    // Null while the variable is unset, which keeps dumping off.
    const char* trigger = nullptr;
    // Frames still to be dumped for the last trigger; the trigger is looked at again once this is
    // back to 0.
    int32_t frames_to_dump = 0;
    // Shared by the "display" and "output" dumps of one frame, so that the two can be matched.
    int32_t dump_index = 0;
};
DumpState g_dump;

} // namespace

// Blocks until the last present that used the frame has finished on the GPU. A frame that has not
// been presented yet passes at once, because its fence starts signalled. A lost device is reported
// and asserted on instead of being waited for again; other failures go round the loop.
void Presenter::WaitFrameFence(const Frame& frame) {
    const vk::Device device = instance.GetDevice();
    for (;;) {
        const vk::Result result = device.waitForFences(frame.present_done, VK_TRUE, UINT64_MAX);
        if (result == vk::Result::eSuccess) {
            return;
        }
        if (result == vk::Result::eErrorDeviceLost) {
            instance.ReportDeviceFault();
            ASSERT_MSG(false, "Device lost during waiting for a frame");
        }
    }
}

// Pops a frame under the lock, then does the GPU waits without it, so that another thread can hand
// frames back meanwhile. The caller owns the frame until it goes back through Present or Discard;
// one that is dropped shrinks the pool for good.
Frame* Presenter::GetRenderFrame(bool block) {
    Frame* frame = nullptr;
    {
        std::unique_lock lock{free_frames_mutex};
        if (!block && free_frames.empty()) {
            return nullptr;
        }
        // The predicate covers spurious wake-ups, and passes at once when a frame is already free.
        free_frames_cv.wait(lock, [this] { return !free_frames.empty(); });
        LOG_DEBUG("Render.Vulkan", "Got render frame, remaining {}", free_frames.size() - 1);
        // Frames return at the back and leave from the front, so the one that has been free
        // longest is reused first.
        frame = free_frames.front();
        free_frames.pop_front();
    }
    WaitFrameFence(*frame);
    // A frame handed back unshown (hidden window, no swapchain image) signalled no fence after
    // its preparation: wait for that too before its image is drawn into or remade.
    if (frame->ready_semaphore) {
        // The semaphore is a timeline: the wait ends once its counter reaches ready_tick or more.
        // It belongs to whichever scheduler prepared the frame last, so no particular scheduler
        // can be assumed here.
        const vk::SemaphoreWaitInfo wait{.semaphoreCount = 1,
                                         .pSemaphores = &frame->ready_semaphore,
                                         .pValues = &frame->ready_tick};
        const vk::Result result = instance.GetDevice().waitSemaphores(wait, UINT64_MAX);
        if (result == vk::Result::eErrorDeviceLost) {
            instance.ReportDeviceFault();
            ASSERT_MSG(false, "Device lost during waiting for a frame");
        }
    }
    const vk::Extent2D target = TargetSize();
    // A new frame has width 0 and so gets its first image here. Later, a frame made at 1920x1080
    // is remade when the target has become 1280x720. Both waits above must come first, since
    // remaking destroys the old image.
    if (frame->width != target.width || frame->height != target.height ||
        frame->is_hdr != swapchain.GetHDR()) {
        RecreateFrame(frame, target.width, target.height);
    }
    return frame;
}

// Replaces the frame's image and view, and records the size, HDR state and format they were made
// for, which GetRenderFrame compares on the next use. The GPU must have finished with the old
// image before the call. The new one has undefined contents and layout.
void Presenter::RecreateFrame(Frame* frame, uint32_t width, uint32_t height) {
    const vk::Device device = instance.GetDevice();
    // The view goes before the image it refers to. Both handles are null on a frame's first use,
    // and the two steps are then skipped.
    if (frame->image_view) {
        device.destroyImageView(frame->image_view);
        frame->image_view = vk::ImageView{};
    }
    if (frame->image) {
        vmaDestroyImage(instance.GetAllocator(), frame->image, frame->allocation);
        frame->image = vk::Image{};
        frame->allocation = nullptr;
    }
    // The usages match what is done with a frame: it is drawn into as a colour attachment and is
    // the transfer source of the blit to the window and of the dumps. The mutable flag also allows
    // views in another compatible format.
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = static_cast<VkFormat>(frame_format),
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    // Within-budget makes the allocation fail when it would exceed the memory heap's budget, and a
    // failure here ends in the critical log and UNREACHABLE below.
    const VmaAllocationCreateInfo alloc{
        .flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
    };
    VkImage image = VK_NULL_HANDLE;
    const VkResult result =
        vmaCreateImage(instance.GetAllocator(), &info, &alloc, &image, &frame->allocation, nullptr);
    if (result != VK_SUCCESS) {
        LOG_CRITICAL("Render.Vulkan", "Failed allocating texture with error {}",
                     vk::to_string(static_cast<vk::Result>(result)));
        UNREACHABLE();
    }
    frame->image = image;
    SetObjectName(device, frame->image, "Frame image #{}", frame->id);
    auto [view_result, view] = device.createImageView({
        .image = frame->image,
        .viewType = vk::ImageViewType::e2D,
        .format = frame_format,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    Check(view_result, "create frame image view");
    frame->image_view = view;
    frame->width = width;
    frame->height = height;
    frame->is_hdr = swapchain.GetHDR();
    frame->format = static_cast<uint32_t>(frame_format);
}

// Turns the display buffer at this address into a prepared frame: finds its texture-cache image,
// draws it through the post-processing pass, with sharpening if that is set, and submits. It can
// block twice, for a free frame and, after submitting, for the GPU to finish the previously
// prepared one.
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                               uint64_t address) {
    if (!g_dump.trigger_read) {
        g_dump.trigger_read = true;
        g_dump.trigger = std::getenv("DUSKREND_FRAME_DUMP_TRIGGER");
    }
    // The trigger is polled just when no dump is running. If it yields 3, this call and the next
    // two are dumped with three successive indexes, and the fourth call reads the trigger again.
    if (g_dump.trigger && g_dump.frames_to_dump == 0) {
        g_dump.frames_to_dump = ReadDumpTrigger(g_dump.trigger);
    }
    const bool dumped = g_dump.frames_to_dump > 0;
    if (dumped) {
        --g_dump.frames_to_dump;
        std::printf("Frame dump %d: display buffer %#llx\n", g_dump.dump_index,
                    static_cast<unsigned long long>(address));
        std::fflush(stdout);
    }

    uint32_t image_id = 0;
    FindDisplayImage(attribute, address, &image_id);
    texture_cache.PrepareImage(VideoCore::ImageId{image_id});
    VideoCore::Image& image = texture_cache.ImageAt(VideoCore::ImageId{image_id});

    Frame* frame = GetRenderFrame();
    // A layout transition may not be recorded inside a rendering instance, so one left open by the
    // game's drawing is closed first.
    render_scheduler.EndRendering();
    const vk::CommandBuffer cmd = DirectCommandBuffer(render_scheduler);
    // The frame's previous picture is not needed, so its old layout is given as undefined whatever
    // it was.
    ImageBarrier(cmd, frame->image, vk::ImageLayout::eUndefined,
                 vk::ImageLayout::eColorAttachmentOptimal,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentRead,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite);
    texture_cache.TouchImage(VideoCore::ImageId{image_id});

    // The game's image is copied before the passes touch it, which makes this dump the input and
    // the later one the result of the same frame.
    if (dumped) {
        runtime.TransitionImage(&image, vk::ImageLayout::eTransferSrcOptimal,
                                static_cast<uint64_t>(vk::PipelineStageFlagBits2::eTransfer),
                                static_cast<uint64_t>(vk::AccessFlagBits2::eTransferRead));
        runtime.FlushBarriers();
        // The runtime records through the scheduler; the barrier must precede the copy.
        DumpRaw(instance, render_scheduler, DirectCommandBuffer(render_scheduler), image.Handle(),
                vk::ImageLayout::eTransferSrcOptimal, image.info.width, image.info.height,
                "display", g_dump.dump_index);
    }

    VideoCore::ImageViewInfo view_info;
    view_info.type = AmdGpu::ImageType::Color2D;
    view_info.format = GetFrameViewFormat(attribute.attrib.pixel_format);
    view_info.range = {};
    // Alpha is read as one whatever the game stored there, so the passes see an opaque picture.
    view_info.mapping = vk::ComponentMapping{
        vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
        vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne};
    const vk::ImageView game_view = image.FindView(view_info, false).Handle();

    runtime.TransitionImage(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                            static_cast<uint64_t>(vk::PipelineStageFlagBits2::eFragmentShader),
                            static_cast<uint64_t>(vk::AccessFlagBits2::eShaderRead));
    runtime.FlushBarriers();
    // The buffer is fetched again because the runtime has recorded a barrier since; waiting for
    // the recorder puts that barrier ahead of the pass that samples the image.
    const vk::CommandBuffer pass_cmd = DirectCommandBuffer(render_scheduler);

    // A 1920x1080 buffer gives about 1.78. The present thread fits the target size to this value,
    // so a changed aspect affects the size of frames taken later, while this one keeps the size it
    // already has.
    const float aspect =
        static_cast<float>(image.info.width) / static_cast<float>(image.info.height);
    target_aspect.store(aspect, std::memory_order_relaxed);
    pp_settings.srgb_input =
        attribute.attrib.pixel_format == Libraries::VideoOut::kPixelFormatA2R10G10B10Srgb ? 1 : 0;
    // The setting is read for each frame, so a change applies from the next one. With sharpening,
    // post-processing draws into the sharpening pass's own input frame and that pass writes the
    // pooled frame; without it, post-processing writes the pooled frame directly.
    if (GetSettingsStore().sharpening.load(std::memory_order_relaxed)) {
        const Frame& input = rcas_pass.Input(pass_cmd, render_scheduler, *frame);
        pp_pass.Render(pass_cmd, game_view, input, pp_settings);
        rcas_pass.Render(pass_cmd, *frame, 0.8409f);
    } else {
        pp_pass.Render(pass_cmd, game_view, *frame, pp_settings);
    }

    if (dumped) {
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        pass_cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        // Copied in the transfer layout, then back to GENERAL where every frame leaves from.
        ImageBarrier(pass_cmd, frame->image, vk::ImageLayout::eGeneral,
                     vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eTransfer,
                     vk::AccessFlagBits2::eTransferRead);
        DumpRaw(instance, render_scheduler, pass_cmd, frame->image,
                vk::ImageLayout::eTransferSrcOptimal, frame->width, frame->height, "output",
                g_dump.dump_index);
        ImageBarrier(pass_cmd, frame->image, vk::ImageLayout::eTransferSrcOptimal,
                     vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eTransfer,
                     vk::AccessFlagBits2::eTransferRead,
                     vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                     vk::AccessFlagBits2::eColorAttachmentWrite);
        ++g_dump.dump_index;
    }

    // The tick is read before Flush, while it still names the submission being built. Present
    // makes the GPU wait for this pair before it copies the picture.
    frame->ready_semaphore = render_scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = render_scheduler.CurrentTick();
    SubmitInfo info{};
    render_scheduler.Flush(info);
    // Waiting for the previous frame after submitting this one keeps the CPU at most one prepared
    // frame ahead of the GPU. If the last frame had tick 9 and this one has 12, the call returns
    // once 9 is reached and stores 12 for the next call. Zero means that nothing has been prepared
    // yet.
    if (last_prepared_tick != 0) {
        render_scheduler.WaitTick(last_prepared_tick);
    }
    last_prepared_tick = frame->ready_tick;
    return frame;
}

// Clears a frame to zero in all channels and submits it. It can return null only on the present
// thread; elsewhere it blocks until a frame is free.
Frame* Presenter::PrepareBlankFrame(bool on_present_thread) {
    // On the present thread the frames come back only through presents queued behind this
    // one: with none free, the blank picture is left out rather than waited for.
    Frame* frame = GetRenderFrame(!on_present_thread);
    if (frame == nullptr) {
        return nullptr;
    }
    // Each thread records on its own scheduler, so a blank made while presenting does not touch
    // the command buffer that the game's drawing goes into.
    Scheduler& scheduler = on_present_thread ? present_scheduler : render_scheduler;
    scheduler.EndRendering();
    const vk::CommandBuffer cmd = DirectCommandBuffer(scheduler);
    ImageBarrier(cmd, frame->image, vk::ImageLayout::eUndefined,
                 vk::ImageLayout::eColorAttachmentOptimal,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentRead,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite);
    // The clear is the load operation itself, so the rendering below needs no draw call; storing
    // is what keeps the cleared pixels.
    const vk::RenderingAttachmentInfo attachment{
        .imageView = frame->image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.f, 0.f, 0.f, 0.f}}},
    };
    cmd.beginRendering({
        .renderArea = {{0, 0}, {frame->width, frame->height}},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    cmd.endRendering();
    // Present takes the frame over in GENERAL, so the image must be left in that layout.
    ImageBarrier(cmd, frame->image, vk::ImageLayout::eColorAttachmentOptimal,
                 vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite,
                 vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
    frame->ready_semaphore = scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return frame;
}

// Prepares the last presented frame for another showing without redrawing it; null when nothing
// has been presented. The frame is not popped from the free list, where HandBack put it, so it has
// to be presented with reusing set, or it would be listed twice.
Frame* Presenter::PrepareLastFrame() {
    Frame* frame = LastPresented();
    if (!frame) {
        return nullptr;
    }
    WaitFrameFence(*frame);
    reuse_scheduler.EndRendering();
    const vk::CommandBuffer cmd = DirectCommandBuffer(reuse_scheduler);
    // The same layout on both sides keeps the pixels; the barrier just orders the earlier accesses
    // before the next ones. The submission gives the frame a fresh semaphore and tick to be waited
    // on.
    ImageBarrier(cmd, frame->image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentRead,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite);
    frame->ready_semaphore = reuse_scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = reuse_scheduler.CurrentTick();
    SubmitInfo info{};
    reuse_scheduler.Flush(info);
    return frame;
}

// Brings the swapchain in line with the window and acquires an image, with one more attempt if the
// first fails. False means there is no image to draw into, and callers then skip the picture.
bool Presenter::RefreshSwapchain() {
    swapchain.UpdateVsync();
    // A negative size would become a huge unsigned number (-1 turns into 4294967295), hence the
    // clamp to 0.
    const uint32_t width = static_cast<uint32_t>(std::max(window.GetWidth(), 0));
    const uint32_t height = static_cast<uint32_t>(std::max(window.GetHeight(), 0));
    if (width != swapchain.GetWidth() || height != swapchain.GetHeight()) {
        swapchain.Recreate(width, height);
    }
    if (swapchain.AcquireNextImage()) {
        return true;
    }
    // A failed acquire is answered by recreating at the current size even when the size has not
    // changed, except for a minimised window.
    if (!window.IsMinimized()) {
        swapchain.Recreate(width, height);
    }
    return swapchain.AcquireNextImage();
}

// Clears a swapchain image to black, draws the overlay over it and presents it, blocking until the
// GPU is done. It uses no pooled frame, so it does not depend on any having been prepared.
void Presenter::PresentLoadingFrame() {
    if (window.IsMinimized()) {
        return;
    }
    if (!RefreshSwapchain()) {
        return;
    }
    const vk::CommandBuffer cmd = DirectCommandBuffer(present_scheduler);
    const vk::Image image = swapchain.GetImage();
    const auto all = vk::PipelineStageFlagBits2::eAllCommands;
    ImageBarrier(cmd, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                 all, {}, all, vk::AccessFlagBits2::eTransferWrite);
    cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array{0.f, 0.f, 0.f, 1.f}}, kColorRange);
    ImageBarrier(cmd, image, vk::ImageLayout::eTransferDstOptimal,
                 vk::ImageLayout::eColorAttachmentOptimal, all, vk::AccessFlagBits2::eTransferWrite,
                 all, vk::AccessFlagBits2::eColorAttachmentWrite);
    Overlay::Draw(cmd, swapchain.GetImageView(), swapchain.GetExtent(),
                  {present_scheduler.CurrentTick(),
                   present_scheduler.GetMasterSemaphore()->KnownGpuTick()});
    ImageBarrier(cmd, image, vk::ImageLayout::eColorAttachmentOptimal,
                 vk::ImageLayout::ePresentSrcKHR, all, vk::AccessFlagBits2::eColorAttachmentWrite,
                 all, {});
    SubmitInfo info{};
    // Drawing waits for the acquired image, and the signal is what holds presentation back until
    // drawing has finished.
    info.AddWait(swapchain.GetImageAcquiredSemaphore());
    info.AddSignal(swapchain.GetPresentReadySemaphore());
    present_scheduler.Flush(info);
    {
        // Vulkan requires access to a queue to be externally synchronised, and presenting uses a
        // queue just as submitting does.
        std::scoped_lock lock{Scheduler::submit_mutex};
        if (!swapchain.Present() && !window.IsMinimized()) {
            swapchain.Recreate(static_cast<uint32_t>(window.GetWidth()),
                               static_cast<uint32_t>(window.GetHeight()));
        }
    }
    // Draining the scheduler here means that no loading picture is still in flight when the caller
    // goes on.
    present_scheduler.Finish();
}

} // namespace Vulkan

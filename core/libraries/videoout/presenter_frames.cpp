/*
 * Adapts the Vulkan presenter to the frame interface that the VideoOut driver calls. A frame made
 * by one of the prepare calls is later handed back through Present or Discard, and the presenter
 * does the work in each case. Around that, this layer creates display images early, offers each
 * flipped buffer for a PNG capture and keeps the HDR and gamma settings in the presenter's
 * post-processing state.
 */
#include "core/libraries/videoout/presenter_frames.h"

#include "core/libraries/videoout/frame_stats_compiler_line.h"
#include "core/libraries/videoout/presented_frame_png.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Libraries::VideoOut {

PresenterFrames::PresenterFrames(Vulkan::Presenter& presenter_) : presenter(presenter_) {
    SetCompilerStatsPrinter(
        [&cache = presenter.GetRasterizer().GetPipelineCache()] { cache.PrintCompilerStats(); });
}

PresenterFrames::~PresenterFrames() {
    // The printer installed by the constructor holds a reference to the pipeline cache, so it is
    // replaced by an empty one before that reference can outlive this object.
    SetCompilerStatsPrinter({});
}

void PresenterFrames::RegisterDisplayBuffer(const BufferAttributeGroup& group, uint64_t address) {
    // Made now, so that the first flip of the buffer finds its image.
    uint32_t id = 0;
    presenter.FindDisplayImage(group, address, &id);
    presenter.texture_cache.TouchImage(id);
}

Vulkan::Frame* PresenterFrames::PrepareFrame(const BufferAttributeGroup& group, uint64_t address) {
    WritePresentedFramePng(group.attrib, address);
    return presenter.PrepareFrame(group, address);
}

Vulkan::Frame* PresenterFrames::PrepareBlankFrame(bool on_present_thread) {
    return presenter.PrepareBlankFrame(on_present_thread);
}

Vulkan::Frame* PresenterFrames::PrepareLastFrame() {
    return presenter.PrepareLastFrame();
}

void PresenterFrames::Present(Vulkan::Frame* frame, bool reusing, bool game_picture) {
    presenter.Present(frame, reusing, game_picture);
}

void PresenterFrames::Discard(Vulkan::Frame* frame) {
    presenter.Discard(frame);
}

void PresenterFrames::SetHdr(bool hdr) {
    // Swapchain and post-processing switch together. Without HDR support neither is touched, so
    // the request has no effect.
    if (presenter.GetSwapchain().HasHDRSupport()) {
        presenter.GetSwapchain().SetHDR(hdr);
        presenter.pp_settings.hdr = hdr ? 1 : 0;
    }
}

bool PresenterFrames::HdrSupported() {
    return presenter.GetSwapchain().HasHDRSupport();
}

void PresenterFrames::SetGamma(float gamma) {
    presenter.pp_settings.gamma = gamma;
}

} // namespace Libraries::VideoOut

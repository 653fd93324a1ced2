// The rasterizer's draw-state operations: the dynamic state of a draw, the square-pass choice,
// the profiler's pass labels and the guest's coloured debug markers.
#include <algorithm>
#include <optional>
#include <string>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state_commit.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pass_label.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Compared before the cache is asked, so an empty attachment slot is never looked up as an image.
constexpr uint32_t kNoImage = 0xFFFFFFFF;
// In the nine-entry image id arrays below, slots 0 to 7 hold the colour targets and slot 8 the
// depth target.
constexpr uint32_t kDepthSlot = 8;

// A bound image's format; none for an id that is no longer live.
std::optional<vk::Format> ImageFormat(VideoCore::TextureCache& cache, uint32_t id) {
    // Held across both the liveness test and the read, so the image found live is the one whose
    // format is returned.
    VideoCore::TextureCache::CacheLock lock(cache);
    const VideoCore::ImageId image{id};
    if (!cache.IsLive(image)) {
        return std::nullopt;
    }
    return cache.ImageAt(image).info.pixel_format;
}

} // namespace

// Both read the recorded draw's registers: on the draw-record thread the command processor's
// live file already holds the state of later draws.
void Rasterizer::UpdateDynamicState(const GraphicsPipeline& pipeline, bool indexed) {
    const DynamicStateCaps caps = ReadDynamicStateCaps(instance);
    DynamicState& state = scheduler.GetDynamicState();
    DrawDynamicStateMemo& memo = draw_record->dynamic_state_memo;
    // The result is ignored on purpose: a skipped write can still face dirty bits from elsewhere,
    // so the test below decides about the commit.
    memo.Write(DrawRegs(), caps, pipeline.GetKey().write_masks, feedback_loop, indexed, state);
    // Nothing dirty, or only what the last commit had to leave: the commit would record nothing.
    if (state.DirtyBits() == 0 || memo.CommitIdle(state, caps)) {
        return;
    }
    state.CommitWith(caps.depth_bounds, caps.color_write_mask, caps.feedback_loop,
                     [this](auto&& command) { scheduler.Record(std::move(command)); });
    // Has to follow the commit, because it stores the dirty bits the commit left; CommitIdle
    // compares against them on the next draw.
    memo.NoteCommit(state, caps);
}

// Gives a null handle when the draw needs no squaring pass or cannot have one; ChooseSquarePass
// makes the choice from the recorded registers.
vk::Pipeline Rasterizer::SquarePass(const GraphicsPipeline& pipeline) const {
    return ChooseSquarePass(DrawRegs(), pipeline.SquaringPipeline(), SquarePassEnabled());
}

std::string Rasterizer::DescribePass(const RenderState& state,
                                     const std::array<uint32_t, 9>& image_ids,
                                     const Shader::Info& vs, const Shader::Info* ps) {
    VideoCore::TextureCache& cache = GetTextureCache();
    // Yields no format both for an empty slot and for an image that has died, so the text cannot
    // tell the two apart.
    const auto format_of = [&](uint32_t id) -> std::optional<vk::Format> {
        if (id == kNoImage) {
            return std::nullopt;
        }
        cache.TouchImage(id);
        return ImageFormat(cache, id);
    };
    std::array<std::optional<vk::Format>, 8> colors{};
    const uint32_t count = std::min<uint32_t>(state.num_color_attachments, 8);
    for (uint32_t i = 0; i < count; ++i) {
        colors[i] = format_of(image_ids[i]);
    }
    return DescribePassText(state.width, state.height, std::span(colors.data(), count),
                            format_of(image_ids[kDepthSlot]), vs.pgm_hash,
                            ps ? ps->pgm_hash : 0);
}

// Gathers the target ids into one array for the overload below. Without a profiler it returns
// before doing so.
void Rasterizer::WritePassTimestamp(const RenderState& state, const RenderingTargets& targets,
                                    const Shader::Info& vs, const Shader::Info* ps) {
    GpuProfiler* profiler = GpuProfiler::Get();
    if (profiler == nullptr) {
        return;
    }
    std::array<uint32_t, 9> image_ids{};
    for (size_t k = 0; k < 8; ++k) {
        image_ids[k] = targets.color[k].image_id;
    }
    image_ids[kDepthSlot] = targets.depth.image_id;
    WritePassTimestamp(*profiler, state, image_ids, vs, ps);
}

void Rasterizer::WritePassTimestamp(GpuProfiler& profiler, const RenderState& state,
                                    const std::array<uint32_t, 9>& image_ids,
                                    const Shader::Info& vs, const Shader::Info* ps) {
    // A draw that continues the open pass with an equal state gets no new label; only a draw about
    // to begin another pass goes on.
    if (scheduler.IsRendering() && scheduler.GetRenderState() == state) {
        return;
    }
    VideoCore::TextureCache& cache = GetTextureCache();
    const auto format_of = [&](uint32_t id) -> uint64_t {
        if (id == kNoImage) {
            return 0;
        }
        return static_cast<uint64_t>(ImageFormat(cache, id).value_or(vk::Format::eUndefined));
    };
    PassKey key;
    // Width in the low half, height in the high half: 1920x1080 becomes 0x0000043800000780.
    key.extent = uint64_t{state.width} | (uint64_t{state.height} << 32);
    key.vs_hash = vs.pgm_hash;
    key.ps_hash = ps ? ps->pgm_hash : 0;
    key.depth_format = format_of(image_ids[kDepthSlot]);
    for (uint32_t i = 0; i < std::min<uint32_t>(state.num_color_attachments, 8); ++i) {
        // The added one keeps a bound image of undefined format (0 + 1 = 1) apart from an empty
        // slot (0).
        key.color_formats[i] = image_ids[i] == kNoImage ? 0 : format_of(image_ids[i]) + 1;
    }
    // The description is handed over as a callable that captures by reference, so it must run
    // before this call returns.
    WritePassLabel(profiler, PassLabelKey(key),
                   [&] { return DescribePass(state, image_ids, vs, ps); });
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view label, uint32_t color, bool) {
    // The label lands after every draw queued so far.
    Note("drain ScopedMarkerInsertColor");
    // The label goes straight into the command buffer, so the queued draws have to be recorded
    // first. The wait comes before the switch is tested and so happens with markers off too.
    WaitDrawPipe(261, "ScopedMarkerInsertColor");
    if (!switches.markers) {
        return;
    }
    InsertMarkerLabel(scheduler.DirectCommandBuffer(), label, color);
}

} // namespace Vulkan

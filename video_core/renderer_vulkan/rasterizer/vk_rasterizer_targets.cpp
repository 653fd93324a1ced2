/*
 * Starts a rendering pass for a draw. BeginRenderingFull walks the colour slots and then the depth
 * slot, makes each image current, picks its view and layout, uses up any pending fast clear, and
 * shrinks the render area to what the attachments share. It reaches the texture cache and the
 * runtime only through RenderTargetOps, which CacheTargetOps implements by forwarding to them and
 * to optional callbacks. MakeRenderTargetKey and MakeRenderKeyInputs describe the same targets for
 * the memo that decides whether an earlier state still holds. They share the presence tests and
 * DepthAttachmentLayout with the pass begin, so a change there must suit both sides.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_targets.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/env.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

namespace TargetRegs {
constexpr uint32_t DB_RENDER_CONTROL = 0xA000;
constexpr uint32_t DB_HTILE_DATA_BASE = 0xA005;
constexpr uint32_t DB_STENCIL_CLEAR = 0xA00A;
constexpr uint32_t DB_DEPTH_CLEAR = 0xA00B;
constexpr uint32_t DB_Z_INFO = 0xA010;
constexpr uint32_t DB_STENCIL_INFO = 0xA011;
constexpr uint32_t DB_Z_READ_BASE = 0xA012;
constexpr uint32_t DB_STENCIL_READ_BASE = 0xA013;
constexpr uint32_t SPI_PS_INPUT_ADDR = 0xA1B4;
constexpr uint32_t DB_DEPTH_CONTROL = 0xA200;
} // namespace TargetRegs

constexpr uint64_t kColorOutputStage = 0x400;
constexpr uint64_t kColorAttachmentAccess = 0x180;
constexpr uint64_t kFragmentTestsStage = 0x300;
constexpr uint64_t kDepthAttachmentAccess = 0x600;

// Needs both a nonzero read base and a nonzero value in the low two bits of DB_Z_INFO; either one
// alone counts as no depth.
bool DepthPresent(const AmdGpu::Liverpool::Regs& regs) {
    return regs[TargetRegs::DB_Z_READ_BASE] != 0 && (regs[TargetRegs::DB_Z_INFO] & 3) != 0;
}

bool StencilPresent(const AmdGpu::Liverpool::Regs& regs) {
    return regs[TargetRegs::DB_STENCIL_READ_BASE] != 0 &&
           (regs[TargetRegs::DB_STENCIL_INFO] & 1) != 0;
}

// Highest set bit plus one, not the number of set bits: mask 0b101 has 29 leading zeros and gives
// 3, so the unset slot 1 is walked as a gap and slot 2 keeps its index.
uint32_t ColorCount(uint32_t mask) {
    return mask == 0 ? 0 : 32 - static_cast<uint32_t>(std::countl_zero(mask));
}

// 0 means the colour and depth sample counts agree or there is no colour to compare. Colours that
// differ among themselves give 1 with mixed_amd and otherwise 3; mixed_nv matters only when the
// colours agree and depth alone differs. Colours {4, 4} with depth 8 and only mixed_nv set give 2.
uint8_t SampleVerdict(const PassRecord& pass, bool has_depth, const TargetDeviceFacts& device) {
    if (pass.color_samples.empty()) {
        return 0;
    }
    const uint8_t first = pass.color_samples.front();
    const bool all_equal = std::all_of(pass.color_samples.begin(), pass.color_samples.end(),
                                       [&](uint8_t s) { return s == first; });
    if (!all_equal) {
        return device.mixed_amd ? 1 : 3;
    }
    if (!has_depth || pass.depth_samples == first) {
        return 0;
    }
    return device.mixed_amd ? 1 : (device.mixed_nv ? 2 : 3);
}

// One log for the whole process, built on the first call; its own mutex orders callers from
// different threads.
TargetSizeLog& ProcessTargetSizes() {
    static TargetSizeLog log;
    return log;
}

} // namespace

// Copies the fields into 13 words of 32 bits and hashes those 52 bytes, so padding inside
// ImageViewInfo cannot make equal views hash differently. A view field that should tell two
// targets apart has to be among these words.
uint64_t PackViewDescription(const VideoCore::ImageViewInfo& view) {
    std::array<uint32_t, 13> words{static_cast<uint32_t>(view.type),
                                   static_cast<uint32_t>(view.format),
                                   view.range.base_level,
                                   view.range.base_layer,
                                   view.range.level_count,
                                   view.range.layer_count,
                                   static_cast<uint32_t>(view.mapping.r),
                                   static_cast<uint32_t>(view.mapping.g),
                                   static_cast<uint32_t>(view.mapping.b),
                                   static_cast<uint32_t>(view.mapping.a),
                                   view.min_lod,
                                   view.writable ? 1u : 0u,
                                   0};
    return XXH3_64bits(words.data(), sizeof(words));
}

// Writes the mutable memo through a const slot, so two threads must not call this for the same
// slot at once.
uint64_t PackedSlotView(const RenderTargetBinding& slot) {
    RenderTargetBinding::PackedView& memo = slot.packed_view;
    // The valid flag matters for a fresh slot: its memo holds a default view, which would match a
    // default request and return the unset packed value 0.
    if (!memo.valid || !(memo.view == slot.request.view)) {
        memo.view = slot.request.view;
        memo.packed = PackViewDescription(slot.request.view);
        memo.valid = true;
    }
    return memo.packed;
}

// False only for a draw that samples the depth image without writing it; one that does both still
// gets true. The key stores this result in its depth entry, so a change of layout also changes the
// key.
bool DepthAttachmentLayout(const RenderTargetBinding& depth) {
    return depth.written || !depth.sampled;
}

// Entries 0 to 7 are the colour slots and entry 8 is the depth slot. Slots without an image, and
// colour slots past the mask's highest bit, keep the defaults filled in first.
void MakeRenderTargetKey(RenderTargetKey& key, const RenderingTargets& targets,
                         const TargetPipelineFacts& pipeline, uint64_t registration_generation,
                         const AmdGpu::Liverpool::Regs& regs) {
    // Every field is written: the caller's key may hold the last draw's.
    static const uint64_t default_view = PackViewDescription(VideoCore::ImageViewInfo{});
    key.image_ids.fill(kNoImageId);
    key.view_descriptions.fill(default_view);
    key.written.fill(0);
    key.sample_counts.fill(0);
    // For a slot without an image the view is left at the default, so whatever an earlier draw
    // left in its request cannot make two otherwise equal keys differ.
    const auto copy_slot = [&](size_t k, const RenderTargetBinding& slot, bool written) {
        key.image_ids[k] = slot.image_id;
        if (slot.image_id != kNoImageId) {
            key.view_descriptions[k] = PackedSlotView(slot);
            key.written[k] = written ? 1 : 0;
        }
    };
    const uint32_t count = ColorCount(pipeline.color_mask);
    // The second bound protects the eight-entry arrays should the mask have a bit above 7.
    for (uint32_t k = 0; k < count && k < 8; ++k) {
        copy_slot(k, targets.color[k], targets.color[k].written);
        key.sample_counts[k] = pipeline.sample_counts[k];
    }
    // The depth slot's entry is what chooses its layout.
    copy_slot(8, targets.depth, DepthAttachmentLayout(targets.depth));
    key.color_mask = pipeline.color_mask;
    key.pipeline_flags = pipeline.flags;
    key.registration_generation = registration_generation;
    // The whole register is compared, though the pass begin tests only its low three bits; a
    // change in another bit also gives a different key.
    key.db_depth_control = regs[TargetRegs::DB_DEPTH_CONTROL];
    key.depth_present = DepthPresent(regs) ? 1 : 0;
    key.stencil_present = StencilPresent(regs) ? 1 : 0;
}

// Takes the addresses of the register file and the targets along with their serial and version, so
// a kept key can be checked without packing the views again. The depth slot's two flags are passed
// on their own because they can differ between draws while targets.version stays the same.
RenderKeyInputs MakeRenderKeyInputs(const RenderingTargets& targets,
                                    const TargetPipelineFacts& pipeline,
                                    uint64_t registration_generation,
                                    const AmdGpu::Liverpool::Regs& regs) {
    return RenderKeyInputs{.file = &regs,
                           .serial = regs.serial.value,
                           .targets = &targets,
                           .targets_version = targets.version,
                           .generation = registration_generation,
                           .color_mask = pipeline.color_mask,
                           .pipeline_flags = pipeline.flags,
                           .depth_written = targets.depth.written,
                           .depth_sampled = targets.depth.sampled,
                           .sample_counts = pipeline.sample_counts};
}

// May replace image ids in targets, which is why it takes them by mutable reference. When ok comes
// back false the state is only partly filled and must not be used for a pass.
RenderingBeginResult BeginRenderingFull(RenderState& state, RenderingTargets& targets,
                                        const TargetPipelineFacts& pipeline,
                                        const TargetDeviceFacts& device,
                                        const AmdGpu::Liverpool::Regs& regs,
                                        RenderTargetOps& ops) {
    // Raised before any slot is touched, so keys kept from the old images stop matching even if
    // the function returns early.
    ++targets.version;
    RenderingBeginResult result;
    // Every byte, used or not, takes part in the byte-for-byte comparison.
    std::memset(static_cast<void*>(&state), 0, sizeof(state));
    // Width and height start at the device limits and only shrink. For layers, 0xFFFF marks that
    // no attachment has set a bound yet.
    uint32_t width = device.max_width;
    uint32_t height = device.max_height;
    uint32_t layers = 0xFFFF;
    const uint32_t color_count = std::min<uint32_t>(ColorCount(pipeline.color_mask), 8);
    state.num_color_attachments = static_cast<uint16_t>(color_count);

    for (uint32_t k = 0; k < color_count; ++k) {
        RenderTargetBinding& slot = targets.color[k];
        // An empty slot keeps its zeroed attachment and is still counted in num_color_attachments,
        // so later slots keep their index.
        if (slot.image_id == kNoImageId) {
            continue;
        }
        ops.Touch(slot.image_id);
        // The image was marked for replacement after the slot was filled, so the same request is
        // looked up again. The memo entry for slot k still names the old image and is reset, and
        // the new one joins the draw's bound images; if that list is full, the draw is dropped.
        if (*ops.Image(slot.image_id).bind_state & VideoCore::NeedsRebind) {
            slot.image_id = ops.FindImage(slot.request);
            ops.ResetTargetMemo(k);
            if (!ops.AppendBoundImage(slot.image_id)) {
                ReportBindingOverflow("bound images", BindingCapacity::kBoundImages);
                result.ok = false;
                return result;
            }
        }
        const uint32_t id = slot.image_id;
        ops.PrepareImage(id);
        // The sample count is settled before the view is looked up: a Vulkan view belongs to one
        // image, whose sample count is fixed at creation, so a view found earlier could be of the
        // wrong backing.
        ops.SetBackingSamples(id, pipeline.sample_counts[k]);
        const vk::ImageView view = ops.FindRenderTarget(id, slot.request);
        const VideoCore::SubresourceRange& range = slot.request.view.range;
        const AmdGpu::ColorBuffer& block = regs.color_buffer(k);
        // The register holds the address divided by 256. Widening before the shift keeps the top
        // bits: 0x01000000 becomes 0x100000000, which needs 33 bits. The mask has 32 bits, so
        // layer 33 uses bit 1.
        const bool cleared =
            ops.ConsumeFastClear(uint64_t{block.cmask} << 8, range.base_layer % 32);
        const TargetImageState image = ops.Image(id);
        // Bound is set by the texture binder when the draw also samples this image, so the draw's
        // textures have to be bound before its targets are.
        if (*image.bind_state & VideoCore::Bound) {
            ASSERT_MSG(!(*image.bind_state & VideoCore::ForceGeneral),
                       "Having image both as storage and render target is unsupported");
            // Barriers queued so far may include the texture bind's own for this image. Flushing
            // them first keeps two transitions of the same image out of one batch, where Vulkan
            // gives them no order.
            ops.FlushBarriers();
            const vk::ImageLayout layout = device.feedback_loop
                                               ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                               : vk::ImageLayout::eGeneral;
            // With nullopt the transition covers the whole image, because the levels and layers
            // being sampled may lie outside the target's own range.
            result.barrier_pending |= ops.Transition(id, layout, kColorOutputStage,
                                                     kColorAttachmentAccess, std::nullopt);
            result.feedback_loop = true;
        } else {
            // Only the levels and layers the target view shows change layout. The result is ORed
            // in, so a slot that needs no barrier does not hide one queued for an earlier slot.
            result.barrier_pending |=
                ops.Transition(id, vk::ImageLayout::eColorAttachmentOptimal, kColorOutputStage,
                               kColorAttachmentAccess, range);
        }
        // Size of the bound mip level, at least 1: 1280 at level 2 gives 320, and 5 at level 3
        // gives 0, raised to 1. The minimum over all attachments keeps the render area inside each
        // of them.
        width = std::min(width, std::max(image.info->width >> range.base_level, 1u));
        height = std::min(height, std::max(image.info->height >> range.base_level, 1u));
        layers = std::min(layers, range.layer_count);
        RenderState::ColorAttachment& attachment = state.color_attachments[k];
        attachment.image_view = view;
        // Read after the transition, so the state carries the layout the image will have in the
        // pass.
        attachment.image_layout = ops.CurrentLayout(id);
        // Without a clear the value stays zero from the memset, so a leftover colour cannot make
        // two equal states compare as different.
        if (cleared) {
            attachment.clear_value.color = LiverpoolToVK::ColorBufferClearValue(block);
        }
        attachment.clear = cleared ? 1 : 0;
        *image.usage |= VideoCore::RenderTargetUsage;
    }

    RenderTargetBinding& depth = targets.depth;
    const bool has_depth_target = depth.image_id != kNoImageId;
    vk::ImageLayout depth_layout{};
    uint8_t depth_clear_source = 0;
    uint32_t depth_width = 0;
    uint32_t depth_height = 0;
    const uint32_t render_control = regs[TargetRegs::DB_RENDER_CONTROL];
    const uint32_t depth_control = regs[TargetRegs::DB_DEPTH_CONTROL];
    if (has_depth_target) {
        // A refused description finds the (colour) null image, which no depth view can show.
        if (!ops.Image(depth.image_id).info->IsDepth()) {
            LOG_WARNING("Render.Vulkan", "Draw dropped: its depth target at {:#x} is refused",
                        depth.request.info.guest_address);
            result.ok = false;
            return result;
        }
        const vk::ImageView view = ops.FindDepthTarget(depth.image_id, depth.request);
        ops.Touch(depth.image_id);
        const TargetImageState image = ops.Image(depth.image_id);
        const VideoCore::SubresourceRange& range = depth.request.view.range;
        // Needs bit 0 of the render control and both bits 1 and 2 of the depth control: 0x6
        // passes, 0x2 does not.
        const bool register_clear = (render_control & 1) != 0 && (depth_control & 6) == 6;
        // Evaluated by itself rather than inside the || below: short-circuiting on a register
        // clear would leave the pending bit set, and a later pass would clear the depth again.
        const bool htile_clear =
            ops.ConsumeFastClear(uint64_t{regs[TargetRegs::DB_HTILE_DATA_BASE]} << 8,
                                 range.base_layer % 32);
        const bool depth_cleared = register_clear || htile_clear;
        // For the capture record: 0 is no clear, 1 the registers, 2 the pending fast clear, which
        // wins when both apply.
        depth_clear_source = !depth_cleared ? 0 : (htile_clear ? 2 : 1);
        const bool stencil_cleared = (render_control & 2) != 0;
        // Unlike a colour slot, a depth image marked for rebinding is not looked up again here;
        // the caller must have resolved it already.
        ASSERT(range.level_count == 1 && !(*image.bind_state & VideoCore::NeedsRebind));
        depth_layout = DepthTargetLayout(image.info->HasStencil(), (depth_control & 1) != 0,
                                         DepthAttachmentLayout(depth));
        result.barrier_pending |= ops.Transition(depth.image_id, depth_layout,
                                                 kFragmentTestsStage, kDepthAttachmentAccess,
                                                 range);
        depth_width = image.info->width;
        depth_height = image.info->height;
        width = std::min(width, depth_width);
        height = std::min(height, depth_height);
        layers = std::min(layers, range.layer_count);
        state.depth_image_view = view;
        state.depth_image_layout = ops.CurrentLayout(depth.image_id);
        // The view and layout are set for any depth image, but the registers decide separately
        // which of its depth and stencil parts the pass uses.
        if (DepthPresent(regs)) {
            state.has_depth = true;
            state.depth_clear = depth_cleared;
            if (depth_cleared) {
                // The register holds the bits of a float: 0x3F800000 is 1.0. A numeric cast would
                // give 1065353216.0 instead.
                state.depth_clear_value =
                    std::bit_cast<float>(regs[TargetRegs::DB_DEPTH_CLEAR]);
            }
        }
        if (StencilPresent(regs)) {
            state.has_stencil = true;
            state.stencil_clear = stencil_cleared;
            if (stencil_cleared) {
                state.stencil_clear_value = regs[TargetRegs::DB_STENCIL_CLEAR];
            }
        }
        *image.usage |= VideoCore::DepthTargetUsage;
    }
    // No attachment set a layer count, and a pass needs at least one layer. Its width and height
    // are then still the device limits.
    if (layers == 0xFFFF) {
        layers = 1;
    }
    // Clamped before narrowing: 65536 cast straight to 16 bits would become 0.
    state.width = static_cast<uint16_t>(std::min<uint32_t>(width, 0xFFFF));
    state.height = static_cast<uint16_t>(std::min<uint32_t>(height, 0xFFFF));
    state.layers = static_cast<uint16_t>(layers);

    // Only records what was decided above; nothing in this block changes the state the pass begins
    // with.
    if (ops.CaptureActive()) {
        PassRecord pass;
        for (uint32_t k = 0; k < color_count; ++k) {
            const RenderTargetBinding& slot = targets.color[k];
            if (slot.image_id == kNoImageId) {
                continue;
            }
            // The two-bit field is a power of two: 2 gives 1 << 2, or 4 samples. This is the count
            // in the guest's registers, which may differ from the pipeline's.
            const uint32_t log2 = (regs.color_buffer(k).attrib >> 15) & 3;
            pass.color_samples.push_back(
                static_cast<uint8_t>(device.guest_msaa_off ? 1 : 1u << log2));
            // Empty slots are skipped, so positions here are not slot numbers: with slots 0 and 2
            // bound, slot 2's image is entry 1.
            result.capture_ids.push_back(slot.image_id);
        }
        if (has_depth_target) {
            const uint32_t log2 = (regs[TargetRegs::DB_Z_INFO] >> 2) & 3;
            pass.depth_samples = static_cast<uint8_t>(device.guest_msaa_off ? 1 : 1u << log2);
            const bool stencil_enabled = (depth_control & 1) != 0;
            pass.stencil_test = stencil_enabled ? 1 : 0;
            pass.stencil_write =
                depth_layout == vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal ? 1 : 0;
            pass.stencil_clear = (render_control & 2) != 0 ? 1 : 0;
            pass.depth_layout = LayoutName(depth_layout);
        }
        pass.pipeline_samples = static_cast<uint8_t>(pipeline.samples);
        // Must follow the loops above, since it compares the colour and depth sample counts they
        // stored in the record.
        pass.sample_verdict = SampleVerdict(pass, has_depth_target, device);
        pass.per_sample_shading = (regs[TargetRegs::SPI_PS_INPUT_ADDR] & 0x11) != 0 ? 1 : 0;
        pass.depth_clear_source = depth_clear_source;
        pass.feedback_loop = result.feedback_loop ? 1 : 0;
        pass.render_width = state.width;
        pass.render_height = state.height;
        pass.depth_width = depth_width;
        pass.depth_height = depth_height;
        // The description is built before the record is moved into the result on the next line.
        ops.BeginCapturePass(targets, color_count, DescribePassState(pass));
        result.pass = std::move(pass);
    }

    // Read once, on the first pass that gets this far; changing the variable later has no effect.
    // Being set is enough, even to an empty value.
    static const bool target_sizes = std::getenv("DUSKREND_TARGET_SIZES") != nullptr;
    if (target_sizes) {
        if (const auto line = ProcessTargetSizes().Note(state.width, state.height, color_count,
                                                        has_depth_target)) {
            std::fputs(line->c_str(), stdout);
        }
    }
    return result;
}

// Tests and clears the bit under one lock, so a pending clear goes to a single pass. With mask
// 0b1100, layer 3 tests 0b1000, returns true and leaves 0b0100; asking again for layer 3 returns
// false.
bool Rasterizer::ConsumeFastClear(uint64_t address, uint32_t layer) {
    std::scoped_lock lock{metadata_mutex};
    const auto it = fast_clear.find(address);
    const uint32_t bit = 1u << (layer % 32);
    if (it == fast_clear.end() || !(it->second.mask & bit)) {
        return false;
    }
    // The entry stays in the map even when its mask reaches zero, which later calls treat the same
    // as a missing entry.
    it.value().mask &= ~bit;
    return true;
}

// Keeps references to the cache and the runtime, so both must outlive this object. Any hook may be
// left unset; the methods below choose what that means.
CacheTargetOps::CacheTargetOps(VideoCore::TextureCache& cache_, Runtime& runtime_, Hooks hooks_)
    : cache(cache_), runtime(runtime_), hooks(std::move(hooks_)) {}

// The pointers lead into the cache's own image, so writing through them changes it directly. After
// a slot's id is replaced, the state has to be fetched again for the new id.
TargetImageState CacheTargetOps::Image(uint32_t id) {
    VideoCore::Image& image = cache.GetImage(id);
    return {&image.bind_state, &image.usage, &image.info};
}

void CacheTargetOps::Touch(uint32_t id) {
    cache.TouchImage(id);
}

uint32_t CacheTargetOps::FindImage(VideoCore::ImageRequest& request) {
    return cache.FindImage(request).index;
}

void CacheTargetOps::PrepareImage(uint32_t id) {
    cache.PrepareImage(VideoCore::ImageId{id});
}

void CacheTargetOps::SetBackingSamples(uint32_t id, uint32_t samples) {
    runtime.SetBackingSamples(&cache.GetImage(id), samples, true);
}

vk::ImageView CacheTargetOps::FindRenderTarget(uint32_t id, VideoCore::ImageRequest& request) {
    return cache.FindRenderTarget(VideoCore::ImageId{id}, request).Handle();
}

vk::ImageView CacheTargetOps::FindDepthTarget(uint32_t id, VideoCore::ImageRequest& request) {
    return cache.FindDepthTarget(VideoCore::ImageId{id}, request).Handle();
}

bool CacheTargetOps::ConsumeFastClear(uint64_t address, uint32_t layer) {
    // Without a hook no clear is pending, and the pass keeps the target's contents.
    return hooks.consume_fast_clear && hooks.consume_fast_clear(address, layer);
}

void CacheTargetOps::FlushBarriers() {
    runtime.FlushBarriers();
}

bool CacheTargetOps::Transition(uint32_t id, vk::ImageLayout layout, uint64_t stage,
                                uint64_t access,
                                std::optional<VideoCore::SubresourceRange> range) {
    // The pass begin collects the returned flag in barrier_pending.
    return TransitionCachedImage(runtime, cache, id, layout, stage, access, range);
}

vk::ImageLayout CacheTargetOps::CurrentLayout(uint32_t id) {
    return CachedImageLayout(cache, id);
}

bool CacheTargetOps::AppendBoundImage(uint32_t id) {
    // An unset hook counts as success here, the reverse of the fast-clear case: false would drop
    // each draw whose colour target had to be looked up again.
    return !hooks.append_bound_image || hooks.append_bound_image(id);
}

void CacheTargetOps::ResetTargetMemo(uint32_t slot) {
    if (hooks.reset_target_memo) {
        hooks.reset_target_memo(slot);
    }
}

bool CacheTargetOps::CaptureActive() {
    // False without a hook, so the pass begin skips building the record altogether.
    return hooks.capture_active && hooks.capture_active();
}

void CacheTargetOps::BeginCapturePass(const RenderingTargets& targets, uint32_t color_count,
                                      std::string text) {
    if (hooks.begin_capture_pass) {
        hooks.begin_capture_pass(targets, color_count, std::move(text));
    }
}

std::string LayoutName(vk::ImageLayout layout) {
    switch (layout) {
    case vk::ImageLayout::eDepthStencilAttachmentOptimal:
        return "DepthStencilAttachmentOptimal";
    case vk::ImageLayout::eDepthStencilReadOnlyOptimal:
        return "DepthStencilReadOnlyOptimal";
    case vk::ImageLayout::eShaderReadOnlyOptimal:
        return "ShaderReadOnlyOptimal";
    case vk::ImageLayout::eTransferSrcOptimal:
        return "TransferSrcOptimal";
    case vk::ImageLayout::eTransferDstOptimal:
        return "TransferDstOptimal";
    case vk::ImageLayout::ePreinitialized:
        return "Preinitialized";
    case vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal:
        return "DepthReadOnlyStencilAttachmentOptimal";
    case vk::ImageLayout::eDepthAttachmentStencilReadOnlyOptimal:
        return "DepthAttachmentStencilReadOnlyOptimal";
    case vk::ImageLayout::eRenderingLocalRead:
        return "RenderingLocalRead";
    case vk::ImageLayout::eDepthAttachmentOptimal:
        return "DepthAttachmentOptimal";
    case vk::ImageLayout::eDepthReadOnlyOptimal:
        return "DepthReadOnlyOptimal";
    default:
        // Layouts not listed above, the general one among them, end up here: eGeneral has the
        // value 1 and gives "invalid ( 1 )".
        return fmt::format("invalid ( {:x} )", static_cast<uint32_t>(layout));
    }
}

std::optional<std::string> TargetSizeLog::Note(uint32_t width, uint32_t height,
                                               uint32_t color_count, bool depth) {
    std::scoped_lock lock{mutex};
    // emplace looks up and inserts in one step under the lock, so of two threads bringing the same
    // new sizes only one gets a line. The set keeps one entry per distinct combination.
    if (!seen.emplace(width, height, color_count, depth).second) {
        return std::nullopt;
    }
    // For 1920, 1080, 2 and true this gives "Targets: pass 1920x1080, 2 colour attachment(s),
    // depth". The line break is part of the text because fputs adds none.
    return fmt::format("Targets: pass {}x{}, {} colour attachment(s){}\n", width, height,
                       color_count, depth ? ", depth" : "");
}

} // namespace Vulkan

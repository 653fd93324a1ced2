/*
 * Works out which colour slots a draw writes and finds the image of each, then that of the depth
 * target, filling both the targets record and the draw's image list. LookupRenderTargets first
 * asks the memo whether the whole lookup repeats; if so, it only marks and appends the remembered
 * ids. Otherwise LookupAll plans the slots and takes each bound one through the per-slot memo. The
 * result is kept as the next repeat only if the cache generation stayed the same throughout.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_lookup.h"

#include <algorithm>
#include <bit>

#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace Vulkan {

namespace {

// Stored in a binding to say that the slot has no image; the binding's request is then left as it
// was.
constexpr uint32_t kLookupNoImage = 0xFFFFFFFF;
constexpr uint32_t kLookupDbDepthView = 0xA002;
constexpr uint32_t kLookupDbHtileDataBase = 0xA005;
constexpr uint32_t kLookupDbDepthControl = 0xA200;

} // namespace

ColorSlotPlan PlanColorSlots(const AmdGpu::Liverpool::Regs& regs, uint32_t pipeline_mask) {
    ColorSlotPlan plan;
    // A pipeline mask of 0b101 has width 3, so slots 0 to 2 are considered and slot 1 ends up
    // unbound. A mask of 0 considers none. The width is at most 8, so the shift below stays in
    // range.
    const uint32_t count = static_cast<uint32_t>(std::bit_width(pipeline_mask & 0xFF));
    plan.considered = (1u << count) - 1;
    const bool mode_on = ((regs[AmdGpu::Reg::CB_COLOR_CONTROL] >> 4) & 7) != 0;
    const uint32_t target_mask = regs[AmdGpu::Reg::CB_TARGET_MASK];
    for (uint32_t i = 0; i < count; ++i) {
        // Each slot owns four bits of the target mask; slot 2 reads bits 8 to 11. With the mode at
        // 0 nothing is bound, but the slots stay considered, so LookupAll still clears their
        // images.
        if (mode_on && ((target_mask >> (4 * i)) & 0xF) != 0 && ColorTargetBound(regs, i) &&
            ((pipeline_mask >> i) & 1) != 0) {
            plan.bound |= 1u << i;
        }
    }
    return plan;
}

namespace {

bool LookupAll(const AmdGpu::Liverpool::Regs& regs, uint32_t pipeline_mask,
               RenderingTargets& targets, RenderTargetMemo& memo, TargetMemoOps& ops,
               DrawImageList& images, bool bypass) {
    // Raised before any binding changes, so a render-state key made from the older version no
    // longer counts as held. The repeat path leaves it alone because it changes no binding.
    ++targets.version;
    const ColorSlotPlan plan = PlanColorSlots(regs, pipeline_mask);
    for (uint32_t i = 0; i < 8; ++i) {
        RenderTargetBinding& binding = targets.color[i];
        if (((plan.considered >> i) & 1) == 0) {
            continue;
        }
        if (((plan.bound >> i) & 1) == 0) {
            binding.image_id = kLookupNoImage;
            continue;
        }
        const uint32_t hint = regs.color_hints[i];
        // Runs only when the memos miss or are bypassed, and always inside the Lookup call, so
        // capturing `regs` by reference is sound.
        const auto build = [&regs, i, hint](VideoCore::ImageRequest& request) {
            const AmdGpu::ColorBuffer& buffer = regs.color_buffer(i);
            request.info = VideoCore::ImageInfo(buffer, hint);
            request.view = VideoCore::ImageViewInfo(buffer);
            request.kind = VideoCore::ImageBindKind::RenderTarget;
        };
        // A last-key hit does not write `binding.request`, which must therefore still hold what an
        // earlier lookup of this slot put there.
        binding.image_id =
            memo.Lookup(i, ColorTargetMemoKey(regs, i), binding.request, build, ops, bypass);
        if (!images.Append(binding.image_id)) {
            return false;
        }
    }
    RenderTargetBinding& depth = targets.depth;
    if (!GetDepthStencilUsage(regs).attachment_used) {
        depth.image_id = kLookupNoImage;
        return true;
    }
    const auto build = [&regs](VideoCore::ImageRequest& request) {
        const uint32_t z = AmdGpu::Reg::DB_Z_INFO;
        const AmdGpu::DepthBuffer buffer{regs[z],     regs[z + 1], regs[z + 2], regs[z + 3],
                                         regs[z + 4], regs[z + 5], regs[z + 6], regs[z + 7]};
        const uint32_t view = regs[kLookupDbDepthView];
        const uint32_t slices = ((view >> 13) & 0x7FF) + 1;
        const uint64_t htile = uint64_t{regs[kLookupDbHtileDataBase]} << 8;
        request.info = VideoCore::ImageInfo(buffer, slices, htile, regs.depth_hint, false);
        request.view = VideoCore::ImageViewInfo(buffer, view, regs[kLookupDbDepthControl]);
        // Whether the draw writes depth is the pass's layout and the dynamic state's to say, not
        // the view's: one view (and so one pass) whether writes are on or off.
        request.view.writable = true;
        request.kind = VideoCore::ImageBindKind::DepthTarget;
    };
    // Depth takes memo slot 8, after the eight colour slots. Its request uses the read bases.
    depth.image_id = memo.Lookup(8, DepthTargetMemoKey(regs), depth.request, build, ops, bypass);
    return images.Append(depth.image_id);
}

} // namespace

bool LookupRenderTargets(const AmdGpu::Liverpool::Regs& regs, uint32_t pipeline_mask,
                         RenderingTargets& targets, RenderTargetMemo& memo, TargetMemoOps& ops,
                         DrawImageList& images, bool bypass) {
    // Read before any search, so that the comparison at the end notices a change made by any of
    // them.
    const uint64_t generation = ops.Generation();
    if (!bypass) {
        if (const auto* repeat = memo.FindRepeat(regs, pipeline_mask, &targets, generation)) {
            // What each slot's last-key hit would do; the bindings still hold the ids.
            memo.CountRepeat(repeat->count);
            for (uint32_t i = 0; i < repeat->count; ++i) {
                ops.MarkUsed(repeat->ids[i]);
                if (!images.Append(repeat->ids[i])) {
                    return false;
                }
            }
            return true;
        }
    }
    // The bindings are about to be rewritten. If this lookup failed halfway with the old repeat
    // kept, a later draw matching that repeat would trust bindings that no longer hold its ids.
    memo.ForgetRepeat();
    const size_t first = images.Ids().size();
    if (!LookupAll(regs, pipeline_mask, targets, memo, ops, images, bypass)) {
        return false;
    }
    // A search that replaced images may not hold for the next draw.
    const size_t count = images.Ids().size() - first;
    // The list may already hold other ids, so only those added since `first` are kept: growing
    // from 2 to 5 gives 3. The limit of 9 keeps the copy inside `ids`.
    if (!bypass && ops.Generation() == generation && count <= RenderTargetMemo::Slots) {
        RenderTargetMemo::Repeat whole{.file = &regs,
                                       .serial = regs.serial.value,
                                       .pipeline_mask = pipeline_mask,
                                       .targets = &targets,
                                       .generation = generation,
                                       .color_hints = regs.color_hints,
                                       .depth_hint = regs.depth_hint};
        std::copy_n(images.Ids().begin() + first, count, whole.ids.begin());
        whole.count = static_cast<uint32_t>(count);
        memo.NoteRepeat(whole);
    }
    return true;
}

} // namespace Vulkan

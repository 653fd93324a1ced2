#pragma once
// The render-target lookup of a draw: which colour slots the registers and the pipeline bind,
// and each bound slot's image found through the render-target memos.
#include <cstdint>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_memo.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_targets.h"

namespace Vulkan {

struct ColorSlotPlan {
    uint32_t considered = 0; // slots 0 .. the pipeline mask's highest bit; others keep theirs
    uint32_t bound = 0;
};
// Bound: MODE not 0, the slot's CB_TARGET_MASK nibble not 0, BASE and FORMAT not 0, and the
// pipeline writes the slot.
ColorSlotPlan PlanColorSlots(const AmdGpu::Liverpool::Regs& regs, uint32_t pipeline_mask);

// Finds the image of every bound slot (colour, then depth when the draw uses it) and appends
// it to `images`; unbound considered slots get no image. False when the image list is full:
// the draw is dropped.
bool LookupRenderTargets(const AmdGpu::Liverpool::Regs& regs, uint32_t pipeline_mask,
                         RenderingTargets& targets, RenderTargetMemo& memo, TargetMemoOps& ops,
                         DrawImageList& images, bool bypass);

} // namespace Vulkan

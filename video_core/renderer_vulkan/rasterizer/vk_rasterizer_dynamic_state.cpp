/*
 * Decodes a draw's guest registers into Vulkan dynamic state. WriteDrawDynamicState runs the
 * viewport, depth-stencil and primitive decoders and sets the remaining values itself, all into
 * one DynamicState that is committed elsewhere. DrawDynamicStateMemo stands in front of it: Write
 * skips the decoding when the registers, the other inputs and the state's change count are as it
 * left them. CommitIdle does the same for the commit and relies on NoteCommit having been called
 * right after the last one. DynamicStateCaps carries the device's limits and features to the
 * decoders and is part of both comparisons. ChooseSquarePass stands apart and only picks a
 * companion pipeline for a draw.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic_state.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace Vulkan {

namespace DynamicRegs {
// These are indices into the register file, used with regs[] as they stand. A register newly read
// by the decoders must also be covered by the memo's comparison, or a change to it would go
// unnoticed.
constexpr uint32_t DB_RENDER_CONTROL = 0xA000;
constexpr uint32_t DB_DEPTH_BOUNDS_MIN = 0xA008;
constexpr uint32_t DB_DEPTH_BOUNDS_MAX = 0xA009;
constexpr uint32_t PA_SC_SCREEN_SCISSOR_TL = 0xA00C;
constexpr uint32_t PA_SC_SCREEN_SCISSOR_BR = 0xA00D;
constexpr uint32_t DB_Z_INFO = 0xA010;
constexpr uint32_t DB_Z_READ_BASE = 0xA012;
constexpr uint32_t PA_SC_WINDOW_OFFSET = 0xA080;
constexpr uint32_t PA_SC_WINDOW_SCISSOR_TL = 0xA081;
constexpr uint32_t PA_SC_WINDOW_SCISSOR_BR = 0xA082;
constexpr uint32_t PA_SC_GENERIC_SCISSOR_TL = 0xA090;
constexpr uint32_t PA_SC_GENERIC_SCISSOR_BR = 0xA091;
constexpr uint32_t PA_SC_VPORT_SCISSOR_0_TL = 0xA094; // TL, BR per viewport
constexpr uint32_t VGT_MULTI_PRIM_IB_RESET_INDX = 0xA103;
constexpr uint32_t CB_BLEND_RED = 0xA105; // red, green, blue, alpha
constexpr uint32_t DB_STENCIL_CONTROL = 0xA10B;
constexpr uint32_t DB_STENCILREFMASK = 0xA10C;
constexpr uint32_t DB_STENCILREFMASK_BF = 0xA10D;
// XSCALE, XOFFSET, YSCALE, YOFFSET, ZSCALE, ZOFFSET per viewport.
constexpr uint32_t PA_CL_VPORT_XSCALE = 0xA10F;
constexpr uint32_t DB_DEPTH_CONTROL = 0xA200;
constexpr uint32_t PA_CL_CLIP_CNTL = 0xA204;
constexpr uint32_t PA_SU_SC_MODE_CNTL = 0xA205;
constexpr uint32_t PA_CL_VTE_CNTL = 0xA206;
constexpr uint32_t PA_SU_LINE_CNTL = 0xA282;
constexpr uint32_t PA_SC_MODE_CNTL_0 = 0xA292;
constexpr uint32_t VGT_MULTI_PRIM_IB_RESET_EN = 0xA2A5;
constexpr uint32_t PA_SU_POLY_OFFSET_CLAMP = 0xA2DF;
constexpr uint32_t PA_SU_POLY_OFFSET_FRONT_SCALE = 0xA2E0;
constexpr uint32_t PA_SU_POLY_OFFSET_FRONT_OFFSET = 0xA2E1;
constexpr uint32_t PA_SU_POLY_OFFSET_BACK_SCALE = 0xA2E2;
constexpr uint32_t PA_SU_POLY_OFFSET_BACK_OFFSET = 0xA2E3;
constexpr uint32_t VGT_PRIMITIVE_TYPE = 0xC242;

// These three restart only where the device offers patch-list restart; the rectangle list also
// gets the full-size viewport.
constexpr uint32_t kPrimPatch = 9;
constexpr uint32_t kPrimRectList = 17;
constexpr uint32_t kPrimQuadList = 19;

// Point, line and triangle lists, with or without adjacency.
constexpr bool IsListPrimitive(uint32_t prim) {
    return prim == 1 || prim == 2 || prim == 4 || prim == 10 || prim == 12;
}
// The types the culling table names; a guest value outside them is never culled here (its
// pipeline is refused) rather than stopping the process.
constexpr bool IsKnownPrimitive(uint32_t prim) {
    return prim <= 6 || (prim >= 9 && prim <= 13) || (prim >= 17 && prim <= 21);
}

// Bits count from 0 at the low end.
constexpr bool RegBit(uint32_t value, uint32_t bit) {
    return ((value >> bit) & 1) != 0;
}
// The count must stay below 32, since the shift would otherwise be undefined. For example, first 8
// and count 3 take 5 out of 0x00000500.
constexpr uint32_t RegField(uint32_t value, uint32_t first, uint32_t count) {
    return (value >> first) & ((1u << count) - 1);
}
// Reinterprets the bits and converts nothing: 0x3F800000 reads as 1.0. The guest can store NaN or
// infinity this way, which ClampViewport has to catch for viewports.
inline float RegFloat(const AmdGpu::Liverpool::Regs& regs, uint32_t reg) {
    return std::bit_cast<float>(regs[reg]);
}

// A corner register as (x, y): two signed 16-bit halves.
struct Corner {
    int32_t x;
    int32_t y;
};
// The casts to int16_t extend the sign: 0x0010FFF0 gives x = -16 and y = 16.
constexpr Corner SignedCorner(uint32_t value) {
    return {static_cast<int16_t>(value & 0xFFFF), static_cast<int16_t>(value >> 16)};
}
// The window, generic and per-viewport scissor registers have bit 15 of each half cleared.
constexpr Corner MaskedCorner(uint32_t value) {
    // Clearing the top bits keeps both halves within 0 to 32767. It also drops bit 31 of the
    // window scissor's top-left register, a flag that would otherwise make y negative.
    return SignedCorner(value & 0x7FFF7FFF);
}
constexpr Corner Add(Corner a, Corner b) {
    return {a.x + b.x, a.y + b.y};
}
constexpr Corner Max(Corner a, Corner b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y)};
}
constexpr Corner Min(Corner a, Corner b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y)};
}
} // namespace DynamicRegs

DynamicStateCaps ReadDynamicStateCaps(const Instance& instance) {
    const DeviceFeatureRecords& features = instance.GetFeatures();
    const DeviceCapabilities& caps = instance.GetCapabilities();
    const auto& limits = instance.GetLimits();
    DynamicStateCaps out;
    out.unrestricted_depth_range = caps.depth_range_unrestricted;
    out.max_viewport_width = limits.maxViewportDimensions[0];
    out.max_viewport_height = limits.maxViewportDimensions[1];
    out.viewport_bounds_min = limits.viewportBoundsRange[0];
    out.viewport_bounds_max = limits.viewportBoundsRange[1];
    out.depth_bounds = features.core.depthBounds == VK_TRUE;
    // The extension alone is not enough; the device must also report this one feature of it.
    out.color_write_mask = caps.extended_dynamic_state3 &&
                           features.extended_dynamic_state3.extendedDynamicState3ColorWriteMask;
    out.feedback_loop = caps.attachment_feedback_loop;
    const auto& restart = features.primitive_topology_list_restart;
    // Restart for lists and for patch lists are separate features, so a device may have the first
    // without the second.
    out.list_restart = caps.primitive_topology_list_restart && restart.primitiveTopologyListRestart;
    out.patch_list_restart =
        caps.primitive_topology_list_restart && restart.primitiveTopologyPatchListRestart;
    return out;
}

// Forces guest values into what Vulkan accepts: finite numbers, a width above zero, a size within
// the device's maximum and both corners inside the viewport bounds. The height may stay negative,
// which flips the image.
vk::Viewport ClampViewport(vk::Viewport viewport, const DynamicStateCaps& caps) {
    const auto finite_or = [](float value, float otherwise) {
        return std::isfinite(value) ? value : otherwise;
    };
    const float low = caps.viewport_bounds_min;
    const float high = caps.viewport_bounds_max;
    float x = finite_or(viewport.x, 0.0f);
    float width = finite_or(viewport.width, 1.0f);
    // Vulkan takes no negative width, so the same area is described from its other edge: x = 100
    // with width -50 becomes x = 50 with width 50.
    if (width < 0.0f) {
        x += width;
        width = -width;
    }
    // The lower limit is the smallest normal float, as zero is not allowed. The upper one includes
    // the span of the bounds, so that `high - width` below cannot fall under `low`, which
    // std::clamp requires.
    width = std::clamp(width, std::numeric_limits<float>::min(),
                       std::min(static_cast<float>(caps.max_viewport_width), high - low));
    float height = finite_or(viewport.height, 1.0f);
    const float max_height = std::min(static_cast<float>(caps.max_viewport_height), high - low);
    height = std::clamp(height, -max_height, max_height);
    // Both corners inside the bounds: the lower one at least `low`, the higher at most `high`.
    const float y = finite_or(viewport.y, 0.0f);
    // x is tested a second time because adding a negative width to it can overflow to infinity
    // even when both were finite.
    viewport.x = std::clamp(finite_or(x, 0.0f), low, high - width);
    // A negative height reaches upwards from y, so it raises the lower limit instead of reducing
    // the upper one. With y = 1080 and height -1080 the area spans 0 to 1080, and y needs to be at
    // least `low` + 1080.
    viewport.y = std::clamp(y, low + std::max(0.0f, -height), high - std::max(0.0f, height));
    viewport.width = width;
    viewport.height = height;
    viewport.minDepth = finite_or(viewport.minDepth, 0.0f);
    viewport.maxDepth = finite_or(viewport.maxDepth, 1.0f);
    // Without the unrestricted range Vulkan demands depths within 0 to 1.
    if (!caps.unrestricted_depth_range) {
        viewport.minDepth = std::clamp(viewport.minDepth, 0.0f, 1.0f);
        viewport.maxDepth = std::clamp(viewport.maxDepth, 0.0f, 1.0f);
    }
    return viewport;
}

// Vulkan forbids negative offsets, so edges left of or above the origin move to 0: left -10 and
// right 100 give x = 0 and width 100. Crossed edges, such as left 200 and right 100, give an
// extent of 0 and so an empty scissor, not a huge unsigned one.
vk::Rect2D ScissorRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    const int32_t x = std::max(left, 0);
    const int32_t y = std::max(top, 0);
    const int32_t width = std::max(std::max(right, 0) - x, 0);
    const int32_t height = std::max(std::max(bottom, 0) - y, 0);
    return vk::Rect2D{.offset = {x, y},
                      .extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}};
}

void UpdateViewportScissorState(const AmdGpu::Liverpool::Regs& regs, const DynamicStateCaps& caps,
                                DynamicState& state) {
    using namespace DynamicRegs;
    const uint32_t su_mode = regs[PA_SU_SC_MODE_CNTL];
    if (RegBit(su_mode, 16) && regs[PA_SC_WINDOW_OFFSET] != 0) {
        LOG_ERROR("Render.Vulkan",
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
    // Bit 31 of the window scissor's top-left register turns the window offset off, here for the
    // window and generic scissors alike.
    const Corner offset = RegBit(regs[PA_SC_WINDOW_SCISSOR_TL], 31)
                              ? Corner{0, 0}
                              : SignedCorner(regs[PA_SC_WINDOW_OFFSET]);
    // The largest top-left and the smallest bottom-right corner form the intersection of the three
    // scissors. The screen scissor takes no offset. With screen x 0 to 1920, window 100 to 2000,
    // generic 0 to 16384 and offset -50, the result is 50 to 1920. An empty intersection leaves
    // the corners crossed, which ScissorRect handles.
    const Corner global_tl =
        Max(SignedCorner(regs[PA_SC_SCREEN_SCISSOR_TL]),
            Max(Add(MaskedCorner(regs[PA_SC_WINDOW_SCISSOR_TL]), offset),
                Add(MaskedCorner(regs[PA_SC_GENERIC_SCISSOR_TL]), offset)));
    const Corner global_br =
        Min(SignedCorner(regs[PA_SC_SCREEN_SCISSOR_BR]),
            Min(Add(MaskedCorner(regs[PA_SC_WINDOW_SCISSOR_BR]), offset),
                Add(MaskedCorner(regs[PA_SC_GENERIC_SCISSOR_BR]), offset)));

    const uint32_t vte = regs[PA_CL_VTE_CNTL];
    const uint32_t clip = regs[PA_CL_CLIP_CNTL];
    // In either case the x and y scales and offsets are left unused and the viewport starts at the
    // origin with the largest size, up to 16384.
    const bool full_size = RegBit(clip, 16) || regs[VGT_PRIMITIVE_TYPE] == kPrimRectList;
    const bool vport_scissor = RegBit(regs[PA_SC_MODE_CNTL_0], 1);

    boost::container::static_vector<vk::Viewport, 16> viewports;
    boost::container::static_vector<vk::Rect2D, 16> scissors;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t base = PA_CL_VPORT_XSCALE + i * 6;
        // An x scale of zero marks an unused viewport. It is skipped before either list grows, so
        // the viewport and scissor lists keep the same length and their entries stay paired.
        if (RegFloat(regs, base) == 0.0f) {
            continue;
        }
        // A scale or offset whose PA_CL_VTE_CNTL bit is clear is replaced by its neutral value, 1
        // or 0, whatever the register holds.
        const auto field = [&](uint32_t index, uint32_t enable_bit, float otherwise) {
            return RegBit(vte, enable_bit) ? RegFloat(regs, base + index) : otherwise;
        };
        const float z_scale = field(4, 4, 1.0f);
        const float z_offset = field(5, 5, 0.0f);
        vk::Viewport viewport{};
        // Bit 19 selects a clip space whose near plane is at z = 0; otherwise it is at z = -1.
        // Scale 0.5 and offset 0.5 give depths 0 to 1 with the bit clear, as do scale 1 and offset
        // 0 with it set.
        viewport.minDepth = RegBit(clip, 19) ? z_offset : z_offset - z_scale;
        viewport.maxDepth = z_offset + z_scale;
        if (!caps.unrestricted_depth_range) {
            viewport.minDepth = std::max(0.0f, viewport.minDepth);
            viewport.maxDepth = std::min(1.0f, viewport.maxDepth);
        }
        if (full_size) {
            viewport.width = static_cast<float>(std::min(caps.max_viewport_width, 16384u));
            viewport.height = static_cast<float>(std::min(caps.max_viewport_height, 16384u));
        } else {
            const float x_scale = field(0, 0, 1.0f);
            const float x_offset = field(1, 1, 0.0f);
            const float y_scale = field(2, 2, 1.0f);
            const float y_offset = field(3, 3, 0.0f);
            // The registers hold the centre and half the size. Offset 960 and scale 960 give x = 0
            // and width 1920; for y, offset 540 and scale -540 give y = 1080 and height -1080.
            viewport.x = x_offset - x_scale;
            viewport.y = y_offset - y_scale;
            viewport.width = 2.0f * x_scale;
            // Negative: flipped the Vulkan way.
            viewport.height = 2.0f * y_scale;
        }
        viewports.push_back(ClampViewport(viewport, caps));

        Corner tl = global_tl;
        Corner br = global_br;
        if (vport_scissor) {
            const uint32_t reg = PA_SC_VPORT_SCISSOR_0_TL + i * 2;
            // The per-viewport scissor is taken without the window offset and can only narrow the
            // global one.
            tl = Max(MaskedCorner(regs[reg]), global_tl);
            br = Min(MaskedCorner(regs[reg + 1]), global_br);
        }
        scissors.push_back(ScissorRect(tl.x, tl.y, br.x, br.y));
    }
    // Vulkan needs at least one viewport and scissor. This viewport covers -1 to 0 on both axes,
    // outside the one-pixel scissor at the origin.
    if (viewports.empty()) {
        viewports.push_back(vk::Viewport{
            .x = -1.0f, .y = -1.0f, .width = 1.0f, .height = 1.0f, .minDepth = 0.0f,
            .maxDepth = 1.0f});
        scissors.push_back(vk::Rect2D{.offset = {0, 0}, .extent = {1, 1}});
    }
    state.SetViewports(std::span<const vk::Viewport>(viewports.data(), viewports.size()));
    state.SetScissors(std::span<const vk::Rect2D>(scissors.data(), scissors.size()));
}

void UpdateDepthStencilState(const AmdGpu::Liverpool::Regs& regs, DynamicState& state) {
    using namespace DynamicRegs;
    using LiverpoolToVK::CompareOp;
    using LiverpoolToVK::StencilOp;
    const DepthStencilUsage usage = GetDepthStencilUsage(regs);
    const uint32_t depth_control = regs[DB_DEPTH_CONTROL];
    const uint32_t render_control = regs[DB_RENDER_CONTROL];

    state.SetDepthTestEnable(usage.depth_test);
    // Bit 0 of DB_RENDER_CONTROL suppresses depth writes even when the usage reports them.
    state.SetDepthWriteEnable(usage.depth_write && !RegBit(render_control, 0));
    // With the test off the compare operation is not used, so the old value may stay and causes no
    // needless change.
    if (usage.depth_test) {
        state.SetDepthCompareOp(CompareOp(RegField(depth_control, 4, 3)));
    }
    state.SetDepthBoundsTestEnable(usage.depth_bounds_test);
    if (usage.depth_bounds_test) {
        state.SetDepthBounds(RegFloat(regs, DB_DEPTH_BOUNDS_MIN),
                             RegFloat(regs, DB_DEPTH_BOUNDS_MAX));
    }
    const uint32_t su_mode = regs[PA_SU_SC_MODE_CNTL];
    // Any of bits 11 to 13 turns the bias on.
    const bool bias = RegField(su_mode, 11, 3) != 0;
    state.SetDepthBiasEnable(bias);
    if (bias) {
        // Vulkan has one bias for both faces. The front values win when bit 11 is set; otherwise
        // the back values serve, for instance when only bit 12 is set.
        const bool front = RegBit(su_mode, 11);
        // The slope scale is in sixteenths, so a register value of 16.0 becomes 1.0. The constant
        // offset and the clamp pass unscaled.
        state.SetDepthBias(
            RegFloat(regs, front ? PA_SU_POLY_OFFSET_FRONT_OFFSET : PA_SU_POLY_OFFSET_BACK_OFFSET),
            RegFloat(regs, PA_SU_POLY_OFFSET_CLAMP),
            RegFloat(regs, front ? PA_SU_POLY_OFFSET_FRONT_SCALE : PA_SU_POLY_OFFSET_BACK_SCALE) *
                0.0625f);
    }
    state.SetStencilTestEnable(usage.stencil_test);
    if (!usage.stencil_test) {
        return;
    }

    const uint32_t ops = regs[DB_STENCIL_CONTROL];
    const bool backface = RegBit(depth_control, 7);
    struct Face {
        uint32_t fail, pass, depth_fail, func, refmask;
        // Operation 4 replaces the stencil value with OpVal, the top byte of the reference
        // register.
        bool Replaces() const { return fail == 4 || pass == 4 || depth_fail == 4; }
        uint32_t TestVal() const { return RegField(refmask, 0, 8); }
        uint32_t OpVal() const { return RegField(refmask, 24, 8); }
        bool WarnsOnReplace() const {
            // Functions 0 and 7 never and always pass whatever the reference is, so only 1 to 6
            // can be affected by comparing with the wrong value.
            return Replaces() && func >= 1 && func <= 6 && OpVal() != TestVal();
        }
    };
    const Face front{RegField(ops, 0, 4), RegField(ops, 4, 4), RegField(ops, 8, 4),
                     RegField(depth_control, 8, 3), regs[DB_STENCILREFMASK]};
    // When bit 7 is clear the back face repeats the front face's operations, function and
    // reference register, so both sides act alike.
    const Face back = backface ? Face{RegField(ops, 12, 4), RegField(ops, 16, 4),
                                      RegField(ops, 20, 4), RegField(depth_control, 20, 3),
                                      regs[DB_STENCILREFMASK_BF]}
                               : Face{front.fail, front.pass, front.depth_fail, front.func,
                                      regs[DB_STENCILREFMASK]};
    const auto face_ops = [&](const Face& f) {
        return StencilFaceOps{StencilOp(f.fail), StencilOp(f.pass), StencilOp(f.depth_fail),
                              CompareOp(f.func)};
    };
    state.SetStencilOps(face_ops(front), face_ops(back));
    // Vulkan uses one reference for both comparing and replacing. With refmask 0x05FFFF01 the test
    // value is 1 and the replacement 5; a face that replaces gets 5 for both uses, any other face
    // gets 1.
    const auto reference = [](const Face& f) { return f.Replaces() ? f.OpVal() : f.TestVal(); };
    state.SetStencilReferences(reference(front), reference(back));
    const bool stencil_clear = RegBit(render_control, 1);
    const auto write_mask = [&](const Face& f) {
        // Bit 1 of DB_RENDER_CONTROL turns off stencil writes by zeroing the mask, while the
        // operations stay as set.
        return stencil_clear ? 0u : RegField(f.refmask, 16, 8);
    };
    state.SetStencilWriteMasks(write_mask(front), write_mask(back));
    state.SetStencilCompareMasks(RegField(front.refmask, 8, 8), RegField(back.refmask, 8, 8));
    if (front.WarnsOnReplace() || (backface && back.WarnsOnReplace())) {
        LOG_WARNING("Render.Vulkan", "Stencil test requires test_val while ReplaceOp requires "
                                     "op_val; the stencil test will use op_val");
    }
}

void UpdatePrimitiveState(const AmdGpu::Liverpool::Regs& regs, const DynamicStateCaps& caps,
                          bool indexed, DynamicState& state) {
    using namespace DynamicRegs;
    const uint32_t prim = regs[VGT_PRIMITIVE_TYPE];
    bool restart = false;
    if (RegBit(regs[VGT_MULTI_PRIM_IB_RESET_EN], 0)) {
        // Two device features decide here. Without list restart a triangle list (4) gets none,
        // while a triangle strip (6) still does. Patches, rectangle lists and quad lists are not
        // caught by IsListPrimitive and depend on patch-list restart alone.
        const bool list_refused = !caps.list_restart && IsListPrimitive(prim);
        restart = !list_refused &&
                  (caps.patch_list_restart ||
                   (prim != kPrimPatch && prim != kPrimRectList && prim != kPrimQuadList));
    }
    // Vulkan fixes the restart index by the index type, 0xFFFF for 16 bits and 0xFFFFFFFF for 32,
    // so another guest index cannot be expressed. A draw without indices never compares one and is
    // let through.
    if (restart && indexed) {
        const uint32_t index = regs[VGT_MULTI_PRIM_IB_RESET_INDX];
        ASSERT_MSG(index == 0xFFFF || index == 0xFFFFFFFF,
                   "Primitive restart index other than -1 is not supported yet");
    }
    state.SetPrimitiveRestartEnable(restart);
    const uint32_t clip = regs[PA_CL_CLIP_CNTL];
    state.SetRasterizerDiscardEnable(RegBit(clip, 22));
    const uint32_t su_mode = regs[PA_SU_SC_MODE_CNTL];
    state.SetCullMode(IsKnownPrimitive(prim) && LiverpoolToVK::IsPrimitiveCulled(prim)
                          ? LiverpoolToVK::CullMode(RegField(su_mode, 0, 2))
                          : vk::CullModeFlags{});
    state.SetFrontFace(LiverpoolToVK::FrontFace(RegField(su_mode, 2, 1)));
}

// The write masks, the feedback-loop flag and `indexed` do not come from registers, so the memo
// compares them separately. Any further input added here needs the same treatment.
void WriteDrawDynamicState(const AmdGpu::Liverpool::Regs& regs, const DynamicStateCaps& caps,
                           const std::array<uint32_t, 8>& color_write_masks,
                           bool feedback_loop_enabled, bool indexed, DynamicState& state) {
    using namespace DynamicRegs;
    UpdateViewportScissorState(regs, caps, state);
    UpdateDepthStencilState(regs, state);
    UpdatePrimitiveState(regs, caps, indexed, state);
    // All 32 bits, unsigned, in eighths of a pixel.
    state.SetLineWidth(static_cast<float>(regs[PA_SU_LINE_CNTL]) * 0.125f);
    state.SetBlendConstants({RegFloat(regs, CB_BLEND_RED), RegFloat(regs, CB_BLEND_RED + 1),
                             RegFloat(regs, CB_BLEND_RED + 2), RegFloat(regs, CB_BLEND_RED + 3)});
    std::array<vk::ColorComponentFlags, 8> masks;
    for (size_t i = 0; i < masks.size(); ++i) {
        masks[i] = vk::ColorComponentFlags(color_write_masks[i]);
    }
    state.SetColorWriteMasks(masks);
    state.SetFeedbackLoopEnabled(feedback_loop_enabled);
}

// The primitive type is kept on its own, outside the register runs, and is tested first because it
// costs a single comparison.
bool DrawDynamicStateMemo::Same(const AmdGpu::Liverpool::Regs& regs) const {
    if (regs[kPrimitiveType] != primitive_type) {
        return false;
    }
    return AmdGpu::SameRegisterRuns(kRuns, regs.reg_array.data(), words.data());
}

bool DrawDynamicStateMemo::Write(const AmdGpu::Liverpool::Regs& regs,
                                 const DynamicStateCaps& caps,
                                 const std::array<uint32_t, 8>& color_write_masks,
                                 bool feedback_loop_enabled, bool indexed, DynamicState& state) {
    // The change count catches writes made to the state by anyone else since the last decode. The
    // same register file with an unchanged serial passes without comparing words; another file or
    // serial can still match by content through Same.
    if (valid && written == &state && changes == state.Changes() &&
        feedback_loop == feedback_loop_enabled && indexed_draw == indexed && device == caps &&
        masks == color_write_masks &&
        ((file == &regs && serial == regs.serial.value) || Same(regs))) {
        // Noted on a match as well, so that the next draw with this file and serial takes the
        // short comparison again.
        file = &regs;
        serial = regs.serial.value;
        ++skips;
        return false;
    }
    WriteDrawDynamicState(regs, caps, color_write_masks, feedback_loop_enabled, indexed, state);
    valid = true;
    written = &state;
    // Read after the decoding, so the count includes the changes this write made; read earlier, it
    // would make the next identical draw miss.
    changes = state.Changes();
    feedback_loop = feedback_loop_enabled;
    indexed_draw = indexed;
    device = caps;
    masks = color_write_masks;
    primitive_type = regs[kPrimitiveType];
    AmdGpu::KeepRegisterRuns(kRuns, regs.reg_array.data(), words.data());
    file = &regs;
    serial = regs.serial.value;
    return true;
}

bool DrawDynamicStateMemo::CommitIdle(const DynamicState& state,
                                      const DynamicStateCaps& caps) const {
    // A commit may leave dirty bits behind, so a nonzero mask alone does not mean there is work.
    // If the last commit left 0x40 and the state still shows 0x40 with the same change count and
    // caps, another commit would find the same bits to leave.
    return committed == &state && committed_changes == state.Changes() &&
           committed_left == state.DirtyBits() && committed_caps == caps;
}

void DrawDynamicStateMemo::NoteCommit(const DynamicState& state, const DynamicStateCaps& caps) {
    committed = &state;
    committed_changes = state.Changes();
    committed_left = state.DirtyBits();
    committed_caps = caps;
}

// On unless the variable's value starts with '0'. It is read once, at the first call, so later
// changes to the environment have no effect.
bool SquarePassEnabled() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_SQUARE_PASS");
        return !(value && value[0] == '0');
    }();
    return on;
}

// Returns the companion pipeline only if one exists, the switch is on and the draw writes neither
// depth nor stencil; in every other case the handle is null.
vk::Pipeline ChooseSquarePass(const AmdGpu::Liverpool::Regs& regs, vk::Pipeline companion,
                              bool pass_on) {
    using namespace DynamicRegs;
    if (!companion || !pass_on) {
        return {};
    }
    const uint32_t depth_control = regs[DB_DEPTH_CONTROL];
    // Depth counts as bound only with a nonzero read address and a nonzero format field. Depth
    // test and write bits without such a buffer do not hinder the pass.
    const bool depth_bound = regs[DB_Z_READ_BASE] != 0 && RegField(regs[DB_Z_INFO], 0, 2) != 0;
    const bool writes_depth = RegBit(depth_control, 1) && RegBit(depth_control, 2) && depth_bound;
    // The enable bit alone counts as writing; the stencil operations and write masks are not
    // consulted.
    const bool writes_stencil = RegBit(depth_control, 0);
    if (!writes_depth && !writes_stencil) {
        return companion;
    }
    static std::atomic<bool> warned{false};
    // The exchange lets just one caller see false, so the warning appears once per process even
    // with several threads. Relaxed order is enough because the flag guards no other data.
    if (!warned.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan",
                    "Scaled MIN/MAX blend not squared: the draw writes depth or stencil");
    }
    return {};
}

} // namespace Vulkan

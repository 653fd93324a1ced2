#pragma once
// A draw's Vulkan dynamic state derived from the GPU registers and written into the scheduler's
// dynamic-state record (only changed items become dirty), and the choice of the square-pass
// companion pipeline.
#include <array>
#include <cstdint>

#include <vulkan/vulkan.hpp>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/register_runs.h"

namespace Vulkan {

class DynamicState;
class Instance;

// What the device offers that the derivation reads.
struct DynamicStateCaps {
    bool unrestricted_depth_range = false;
    uint32_t max_viewport_width = 16384;
    uint32_t max_viewport_height = 16384;
    // viewportBoundsRange: where every viewport corner must lie.
    float viewport_bounds_min = -32768.0f;
    float viewport_bounds_max = 32767.0f;
    bool depth_bounds = false;
    // VK_EXT_extended_dynamic_state3 with its colour-write-mask feature.
    bool color_write_mask = false;
    bool feedback_loop = false;
    // VK_EXT_primitive_topology_list_restart with each of its two features.
    bool list_restart = false;
    bool patch_list_restart = false;
    bool operator==(const DynamicStateCaps&) const = default;
};
DynamicStateCaps ReadDynamicStateCaps(const Instance& instance);

// A viewport Vulkan accepts: a width above 0 and heights within the device's dimensions, every
// corner inside its bounds range, finite depths (within 0-1 without unrestricted depth). A
// negative width becomes positive, as Vulkan cannot mirror x.
vk::Viewport ClampViewport(vk::Viewport viewport, const DynamicStateCaps& caps);

// A scissor rectangle from combined top-left and bottom-right corners: a negative top-left is
// clamped to 0 (the extent already counts from there), a top-left beyond its bottom-right is
// empty. Vulkan refuses negative offsets and extents.
vk::Rect2D ScissorRect(int32_t left, int32_t top, int32_t right, int32_t bottom);

void UpdateViewportScissorState(const AmdGpu::Liverpool::Regs& regs, const DynamicStateCaps& caps,
                                DynamicState& state);
void UpdateDepthStencilState(const AmdGpu::Liverpool::Regs& regs, DynamicState& state);
// Stops the process for an indexed draw with restart on and a restart index other than -1.
void UpdatePrimitiveState(const AmdGpu::Liverpool::Regs& regs, const DynamicStateCaps& caps,
                          bool indexed, DynamicState& state);
// Everything the draw's registers and pipeline set, without the commit.
void WriteDrawDynamicState(const AmdGpu::Liverpool::Regs& regs, const DynamicStateCaps& caps,
                           const std::array<uint32_t, 8>& color_write_masks,
                           bool feedback_loop_enabled, bool indexed, DynamicState& state);

// The last draw's dynamic state, for draws that repeat it. While the registers the derivation
// reads, its other inputs and the record's values (no setter has changed one since) are those of
// the last write, writing again would change nothing: the draw skips decoding the registers.
class DrawDynamicStateMemo {
public:
    // A run of registers WriteDrawDynamicState reads.
    using Run = AmdGpu::RegisterRun;
    static constexpr std::array<Run, 8> kRuns{{
        {0xA000, 0x14}, // DB_RENDER_CONTROL .. DB_STENCIL_READ_BASE (bounds, screen scissor)
        {0xA080, 0x34}, // window offset and scissor, generic scissor, 16 viewport scissors
        {0xA103, 0x6C}, // reset index, blend constants, stencil, 16 viewports
        {0xA200, 7},    // DB_DEPTH_CONTROL .. PA_CL_VTE_CNTL
        {0xA282, 1},    // PA_SU_LINE_CNTL
        {0xA292, 1},    // PA_SC_MODE_CNTL_0
        {0xA2A5, 1},    // VGT_MULTI_PRIM_IB_RESET_EN
        {0xA2DF, 5},    // PA_SU_POLY_OFFSET_CLAMP .. _BACK_OFFSET
    }};
    static constexpr uint32_t kPrimitiveType = 0xC242;
    static constexpr uint32_t kWords = AmdGpu::RegisterRunWords(kRuns);

    // WriteDrawDynamicState, unless it would change nothing; true when it wrote.
    bool Write(const AmdGpu::Liverpool::Regs& regs, const DynamicStateCaps& caps,
               const std::array<uint32_t, 8>& color_write_masks, bool feedback_loop_enabled,
               bool indexed, DynamicState& state);
    void Invalidate() { valid = false; }
    uint64_t Skips() const { return skips; }

    // Whether committing `state` would record nothing: no setter changed a value since the
    // commit noted last, which left exactly these dirty flags (each waiting for an enable that
    // is still off or a capability the device lacks), with the same capabilities.
    bool CommitIdle(const DynamicState& state, const DynamicStateCaps& caps) const;
    void NoteCommit(const DynamicState& state, const DynamicStateCaps& caps);

private:
    bool Same(const AmdGpu::Liverpool::Regs& regs) const;

    const DynamicState* committed = nullptr;
    uint64_t committed_changes = 0;
    uint32_t committed_left = 0;
    DynamicStateCaps committed_caps{};

    bool valid = false;
    bool feedback_loop = false;
    bool indexed_draw = false;
    const DynamicState* written = nullptr;
    uint64_t changes = 0;
    uint64_t skips = 0;
    DynamicStateCaps device{};
    std::array<uint32_t, 8> masks{};
    uint32_t primitive_type = 0;
    std::array<uint32_t, kWords> words{};
    // The file and its serial the kept words were last found equal in: unchanged, the
    // registers need no comparison.
    const AmdGpu::Liverpool::Regs* file = nullptr;
    uint64_t serial = 0;
};

// DUSKREND_SQUARE_PASS, read once: on unless it starts with '0'.
bool SquarePassEnabled();
// The companion when the pass is on and the draw writes neither depth nor stencil; else null,
// and the first such draw with a companion says why once per process.
vk::Pipeline ChooseSquarePass(const AmdGpu::Liverpool::Regs& regs, vk::Pipeline companion,
                              bool pass_on);

} // namespace Vulkan

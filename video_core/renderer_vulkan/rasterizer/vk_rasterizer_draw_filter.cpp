/*
 * Turns raw register values into the decisions a draw needs before it is recorded. Classification
 * looks at the colour mode first, then the primitive type and the depth-block override, and reads
 * registers without changing them. The recency list is the part that remembers across frames: each
 * look at a draw's targets updates their records, and frame numbers passed to it are expected not
 * to go backwards. Separate helpers then derive the draw's counts, cut oversized draws to a
 * budget, choose how indirect commands are issued, and gather bound images and frame-lag counts.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"

#include <algorithm>

#include "common/gpu_log.h"
#include "video_core/amdgpu/pm4.h"

namespace Vulkan {

namespace {

constexpr uint32_t kFilterDbDepthView = 0xA002;
constexpr uint32_t kFilterDbRenderOverride = 0xA003;
constexpr uint32_t kFilterDbStencilInfo = 0xA011;
constexpr uint32_t kFilterDbZReadBase = 0xA012;
constexpr uint32_t kFilterDbStencilReadBase = 0xA013;
constexpr uint32_t kFilterDbZWriteBase = 0xA014;
constexpr uint32_t kFilterDbStencilWriteBase = 0xA015;
constexpr uint32_t kFilterVgtPrimitiveType = 0xC242;
// Registers from one colour target's block to the next: word 4 of target 2 is at CB_COLOR0_BASE +
// 34.
constexpr uint32_t kFilterColorBlock = 15;

uint32_t ColorBlockReg(const AmdGpu::Liverpool::Regs& regs, uint32_t n, uint32_t word) {
    return regs[AmdGpu::Reg::CB_COLOR0_BASE + kFilterColorBlock * n + word];
}

uint32_t ColorMode(const AmdGpu::Liverpool::Regs& regs) {
    return (regs[AmdGpu::Reg::CB_COLOR_CONTROL] >> 4) & 7;
}

} // namespace

// The shift leaves the low 8 bits zero, so the view bits can be ORed in without disturbing the
// base. Base 0x1000 with view 0x40 gives 0x100040 when bit 7 of word 4 is set, and 0x100000
// otherwise.
uint64_t ColorTargetAddress(const AmdGpu::Liverpool::Regs& regs, uint32_t n) {
    uint64_t address = uint64_t{ColorBlockReg(regs, n, 0)} << 8;
    if ((ColorBlockReg(regs, n, 4) >> 7) & 1) {
        address |= ColorBlockReg(regs, n, 3) & 0xFF;
    }
    return address;
}

bool ColorTargetBound(const AmdGpu::Liverpool::Regs& regs, uint32_t n) {
    return ColorBlockReg(regs, n, 0) != 0 && ((ColorBlockReg(regs, n, 4) >> 2) & 0x1F) != 0;
}

// Bits 27 and 29 together ask for the depth copy, bits 28 and 30 for the stencil copy; one aspect
// is enough for true. An aspect also needs a format and two non-zero bases that differ, since
// equal bases would copy a surface onto itself.
bool DepthStencilCopyNeeded(const AmdGpu::Liverpool::Regs& regs) {
    const uint32_t override_bits = regs[kFilterDbRenderOverride];
    const auto bit = [&](uint32_t b) { return ((override_bits >> b) & 1) != 0; };
    const uint32_t z_read = regs[kFilterDbZReadBase];
    const uint32_t z_write = regs[kFilterDbZWriteBase];
    const bool depth = bit(27) && bit(29) && z_read != 0 &&
                       (regs[AmdGpu::Reg::DB_Z_INFO] & 3) != 0 && z_write != 0 &&
                       z_read != z_write;
    const uint32_t s_read = regs[kFilterDbStencilReadBase];
    const uint32_t s_write = regs[kFilterDbStencilWriteBase];
    const bool stencil = bit(28) && bit(30) && s_read != 0 &&
                         (regs[kFilterDbStencilInfo] & 1) != 0 && s_write != 0 &&
                         s_read != s_write;
    return depth || stencil;
}

// The order decides overlaps: a draw in mode 3 with primitive type 0 is still a Resolve, because
// the mode is tested first. The depth-stencil copy is considered in mode 0 only, so the same
// override bits in mode 1 leave an ordinary draw.
DrawPass ClassifyDraw(const AmdGpu::Liverpool::Regs& regs) {
    switch (ColorMode(regs)) {
    case 5:
        return DrawPass::FmaskDecompress;
    case 3:
        return DrawPass::Resolve;
    case 2:
        return DrawPass::EliminateFastClear;
    default:
        break;
    }
    if (regs[kFilterVgtPrimitiveType] == 0) {
        return DrawPass::PrimitiveNone;
    }
    if (ColorMode(regs) == 0 && DepthStencilCopyNeeded(regs)) {
        return DrawPass::DepthStencilCopy;
    }
    return DrawPass::Draw;
}

const char* DrawPassName(DrawPass pass) {
    switch (pass) {
    case DrawPass::Draw:
        return "draw";
    case DrawPass::FmaskDecompress:
        return "FmaskDecompress";
    case DrawPass::Resolve:
        return "Resolve";
    case DrawPass::EliminateFastClear:
        return "EliminateFastClear";
    case DrawPass::PrimitiveNone:
        return "PrimitiveTypeNone";
    case DrawPass::DepthStencilCopy:
        return "DepthStencilCopy";
    }
    return "?";
}

// Slices share bits modulo 32, so slice 33 uses bit 1. Only the first slice's bit decides the
// answer; the others are cleared whatever they held. Mask 0b1110 with slices 1 to 2 becomes
// 0b1000.
bool ConsumeFastClearSlices(uint32_t& mask, uint32_t slice_start, uint32_t slice_max) {
    if (((mask >> (slice_start % 32)) & 1) == 0) {
        return false;
    }
    for (uint32_t s = slice_start; s <= slice_max; ++s) {
        mask &= ~(1u << (s % 32));
    }
    return true;
}

bool TargetRecency::Note(uint64_t address, uint32_t hint, uint64_t frame) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) {
        return r.address == address && r.hint == hint;
    });
    if (it == records.end()) {
        records.push_back({address, hint, frame, frame});
        return true;
    }
    // A target first noted in frame 10 answers true throughout frame 10. Seen again in frame 14,
    // the gap is 4 and it is not new; next seen in frame 19, the gap is 5 and it counts as new
    // again.
    if (frame - it->last_seen < 5) {
        it->last_seen = frame;
        return it->first_seen == frame;
    }
    it->first_seen = frame;
    it->last_seen = frame;
    return true;
}

bool TargetRecency::NewThisFrame(const AmdGpu::Liverpool::Regs& regs, uint64_t frame) {
    // A second look in the same frame at the same targets finds every record already noted.
    // The hints are plain fields a writer may set without bumping the serial: compared too.
    if (last_file == &regs && last_serial == regs.serial.value && last_frame == frame &&
        last_hints == regs.color_hints && last_depth_hint == regs.depth_hint) {
        return last_result;
    }
    last_file = &regs;
    last_serial = regs.serial.value;
    last_hints = regs.color_hints;
    last_depth_hint = regs.depth_hint;
    last_frame = frame;
    last_result = NewThisFrameOf(regs, frame);
    return last_result;
}

bool TargetRecency::NewThisFrameOf(const AmdGpu::Liverpool::Regs& regs, uint64_t frame) {
    bool result = false;
    bool any_color = false;
    for (uint32_t n = 0; n < AmdGpu::Liverpool::NumColorTargets; ++n) {
        if (!ColorTargetBound(regs, n)) {
            continue;
        }
        any_color = true;
        // Note stands left of the || so that it runs for every bound target. The other way round,
        // one new target would stop the rest from being noted, and they would later look new after
        // a false gap.
        result = Note(ColorTargetAddress(regs, n), regs.color_hints[n], frame) || result;
    }
    const uint32_t z_read = regs[kFilterDbZReadBase];
    // The depth target decides only for draws with no colour target bound.
    if (!any_color && z_read != 0 && (regs[AmdGpu::Reg::DB_Z_INFO] & 3) != 0) {
        result = Note(uint64_t{z_read} << 8, regs.depth_hint, frame) || result;
    }
    // Pruning runs at most once a frame and cannot change an answer: a record idle for over 600
    // frames would be reported as new anyway.
    if (records.size() > 64 && frame != last_prune) {
        last_prune = frame;
        std::erase_if(records, [&](const Record& r) { return frame - r.last_seen > 600; });
    }
    return result;
}

// The register's vertex offset wins, and the user-data slot is read only when that register is 0.
// The instance offset comes from user data alone. A slot past the end of the span reads as 0.
DrawCounts DrawCountsOf(const AmdGpu::Liverpool::Regs& regs, std::span<const uint32_t> vs_user_data,
                        uint8_t vertex_slot, uint8_t instance_slot) {
    DrawCounts counts;
    counts.count = regs[AmdGpu::Reg::VGT_NUM_INDICES];
    counts.instances = std::max(regs[AmdGpu::Reg::VGT_NUM_INSTANCES], 1u);
    counts.vertex_offset = static_cast<int32_t>(regs[AmdGpu::Reg::VGT_INDX_OFFSET]);
    const auto user = [&](uint8_t slot) -> uint32_t {
        return slot < vs_user_data.size() ? vs_user_data[slot] : 0;
    };
    if (counts.vertex_offset == 0 && vertex_slot != 0xFF) {
        counts.vertex_offset = static_cast<int32_t>(user(vertex_slot));
    }
    if (instance_slot != 0xFF) {
        counts.instance_offset = user(instance_slot);
    }
    return counts;
}

// Three vertices times 10,000,000 instances exceed the budget of 16,777,216. If the instances do
// not differ, 256 are kept; if they do and no record count is known, the last step leaves
// 5,592,405.
DrawCounts BoundDrawSize(DrawCounts counts, bool indexed, const DrawSizeSources& sources) {
    const auto size = [&] { return uint64_t{counts.count} * counts.instances; };
    if (size() <= kDrawSizeBudget) {
        return counts;
    }
    // An indexed draw is exempt because its count is of indices, which may repeat vertices and
    // exceed the records.
    if (!indexed && sources.vertex_records != 0) {
        counts.count = static_cast<uint32_t>(std::min<uint64_t>(counts.count,
                                                                sources.vertex_records));
    }
    if (sources.instance_records != 0) {
        counts.instances = static_cast<uint32_t>(
            std::max<uint64_t>(std::min<uint64_t>(counts.instances, sources.instance_records), 1));
    } else if (!sources.reads_instance) {
        counts.instances = std::min(counts.instances, kIdenticalInstances);
    }
    if (size() > kDrawSizeBudget) {
        // A count above the budget makes the quotient 0, which is raised to one instance before
        // the count itself is cut. The product therefore ends within the budget.
        counts.instances = static_cast<uint32_t>(
            std::max<uint64_t>(kDrawSizeBudget / std::max(counts.count, 1u), 1));
        counts.count = static_cast<uint32_t>(std::min<uint64_t>(counts.count, kDrawSizeBudget));
    }
    return counts;
}

// An indexed command is five 32-bit words, a plain one four. Stride 16 thus suits a plain draw but
// not an indexed one, and stride 0 suits neither.
IndirectStridePlan PlanIndirectStride(bool indexed, uint32_t stride, bool has_count_buffer) {
    const uint32_t command_size = indexed ? 20 : 16;
    if (stride % 4 == 0 && stride >= command_size) {
        return IndirectStridePlan::WithStride;
    }
    if (has_count_buffer) {
        LOG_ERROR("Render.Vulkan",
                  "Indirect draw with a count buffer and stride {} (command size {}) dropped",
                  stride, command_size);
        return IndirectStridePlan::Drop;
    }
    return IndirectStridePlan::SingleDraws;
}

// A refused id leaves the list as it was. Duplicates are not merged, so each takes a place.
bool DrawImageList::Append(uint32_t id) {
    if (size == Capacity) {
        LOG_ERROR("Render.Vulkan", "Draw binds more than {} images: dropped", Capacity);
        return false;
    }
    ids[size++] = id;
    return true;
}

// OnFrame has already looked back over at most 15 frames, so lag stays below the bucket count and
// this frame's slot can be overwritten.
std::optional<std::string> FrameLagHistogram::Count(uint64_t frame, uint64_t current_tick,
                                                    uint32_t lag) {
    ++counts[lag];
    ticks[frame % 16] = current_tick;
    if (frame == 0 || frame % 600 != 0) {
        return std::nullopt;
    }
    std::string text = "GPU lag at frame start (frames not finished: count):";
    for (uint32_t b = 0; b < Buckets; ++b) {
        if (counts[b] != 0) {
            text += " " + std::to_string(b) + ":" + std::to_string(counts[b]);
        }
    }
    text += "\n";
    // Only the counts restart; the ticks stay, so the next frame can still look back.
    counts.fill(0);
    return text;
}

} // namespace Vulkan

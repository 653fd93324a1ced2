// What the draw entry decides from the registers: special passes, target addresses, the
// recency list, the recorded counts and offsets, the indirect stride and the per-draw limits.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/pm4.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "tests/support/pm4_writer.h"

namespace {

using Regs = AmdGpu::Liverpool::Regs;
using Vulkan::DrawPass;

// These are absolute indices into the register file. The packets built further down carry the same
// registers less a base, 0xA000 for context registers and 0xC000 for uconfig ones, so 0xC242
// travels as 0x242.
constexpr uint32_t kFilterTestOverride = 0xA003;
constexpr uint32_t kFilterTestStencilInfo = 0xA011;
constexpr uint32_t kFilterTestZRead = 0xA012;
constexpr uint32_t kFilterTestStencilRead = 0xA013;
constexpr uint32_t kFilterTestZWrite = 0xA014;
constexpr uint32_t kFilterTestStencilWrite = 0xA015;
constexpr uint32_t kFilterTestPrimType = 0xC242;
// Bits of the depth override register. The copy cases set a dirty bit together with its valid bit,
// because the dirty bit alone must leave the draw an ordinary one.
constexpr uint32_t kZDirty = 1u << 27, kSDirty = 1u << 28, kZValid = 1u << 29,
                   kSValid = 1u << 30;

// The mode field starts at bit 4, so mode 2 is stored as 0x20. Registers not set here or by the
// test are expected to read as unbound, which several cases depend on.
std::unique_ptr<Regs> FilterTestRegs(uint32_t mode, uint32_t prim) {
    auto regs = std::make_unique<Regs>();
    (*regs)[AmdGpu::Reg::CB_COLOR_CONTROL] = mode << 4;
    (*regs)[kFilterTestPrimType] = prim;
    return regs;
}

// Depth info is set to 1 even for rows whose bases are 0, so those rows differ by their bases and
// override bits and not by a missing depth format.
void DepthBases(Regs& regs, uint32_t override_bits, uint32_t read, uint32_t write) {
    regs[kFilterTestOverride] = override_bits;
    regs[AmdGpu::Reg::DB_Z_INFO] = 1;
    regs[kFilterTestZRead] = read;
    regs[kFilterTestZWrite] = write;
}

TEST(DrawFilter, SpecialPassesFromColourControlAndDepthOverride) {
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t prim;
        uint32_t override_bits;
        uint32_t z_read, z_write;
        bool stencil;
        DrawPass pass;
    };
    // The "depth copy" row meets the whole set of conditions: mode 0, dirty and valid bits both
    // set, and a nonzero write base that differs from the read base (0x10 to 0x20). The four rows
    // after it break one condition each and must fall back to Draw. The row with mode 2 and
    // primitive 0 fixes the order of the checks, since it would satisfy both.
    const Case cases[] = {
        {"normal", 1, 4, 0, 0, 0, false, DrawPass::Draw},
        {"MODE 4 decompress draws", 4, 4, 0, 0, 0, false, DrawPass::Draw},
        {"MODE 6 draws", 6, 4, 0, 0, 0, false, DrawPass::Draw},
        {"eliminate fast clear", 2, 4, 0, 0, 0, false, DrawPass::EliminateFastClear},
        {"resolve", 3, 4, 0, 0, 0, false, DrawPass::Resolve},
        {"FMask decompress", 5, 4, 0, 0, 0, false, DrawPass::FmaskDecompress},
        {"MODE before primitive none", 2, 0, 0, 0, 0, false, DrawPass::EliminateFastClear},
        {"primitive none", 1, 0, 0, 0, 0, false, DrawPass::PrimitiveNone},
        {"depth copy", 0, 4, kZDirty | kZValid, 0x10, 0x20, false, DrawPass::DepthStencilCopy},
        {"FORCE_Z_DIRTY without VALID", 0, 4, kZDirty, 0x10, 0x20, false, DrawPass::Draw},
        {"equal depth bases", 0, 4, kZDirty | kZValid, 0x10, 0x10, false, DrawPass::Draw},
        {"no write base", 0, 4, kZDirty | kZValid, 0x10, 0, false, DrawPass::Draw},
        {"copy asked outside MODE 0", 1, 4, kZDirty | kZValid, 0x10, 0x20, false,
         DrawPass::Draw},
        {"stencil copy", 0, 4, kSDirty | kSValid, 0, 0, true, DrawPass::DepthStencilCopy},
        {"stencil without VALID", 0, 4, kSDirty, 0, 0, true, DrawPass::Draw},
    };
    for (const Case& c : cases) {
        auto regs = FilterTestRegs(c.mode, c.prim);
        DepthBases(*regs, c.override_bits, c.z_read, c.z_write);
        // The stencil rows leave both depth bases at 0, so a copy found there can come from the
        // stencil bases alone, 0x30 read and 0x40 written.
        if (c.stencil) {
            (*regs)[kFilterTestStencilInfo] = 1;
            (*regs)[kFilterTestStencilRead] = 0x30;
            (*regs)[kFilterTestStencilWrite] = 0x40;
        }
        EXPECT_EQ(Vulkan::ClassifyDraw(*regs), c.pass) << c.name;
    }
}

TEST(DrawFilter, ColourTargetAddressAndBinding) {
    auto regs = FilterTestRegs(1, 4);
    // Within the block, the register at +3 supplies a low address byte for one tiling mode, and
    // the one at +4 holds the format from bit 2 upwards and the LINEAR_GENERAL flag in 0x80.
    const uint32_t block = AmdGpu::Reg::CB_COLOR0_BASE;
    (*regs)[block] = 0x1234;
    (*regs)[block + 3] = 0x2A7;
    (*regs)[block + 4] = 10 << 2;
    // The base counts units of 256 bytes: 0x1234 << 8 is 0x123400. The 0x2A7 at +3 has no effect
    // without the LINEAR_GENERAL flag.
    EXPECT_EQ(Vulkan::ColorTargetAddress(*regs, 0), 0x123400u);
    EXPECT_TRUE(Vulkan::ColorTargetBound(*regs, 0));
    (*regs)[block + 4] |= 0x80; // LINEAR_GENERAL
    // With the flag set, the low byte of the register at +3 fills the low byte of the address:
    // 0x2A7 gives 0xA7, so 0x123400 becomes 0x1234A7.
    EXPECT_EQ(Vulkan::ColorTargetAddress(*regs, 0), 0x1234A7u);
    (*regs)[block + 4] = 0x80; // no FORMAT
    EXPECT_FALSE(Vulkan::ColorTargetBound(*regs, 0));
    // Slot 1 was not written at all, so it also has no format and counts as unbound.
    EXPECT_FALSE(Vulkan::ColorTargetBound(*regs, 1));
}

// The pending bit of the first slice alone decides the answer. If it is set, the bits of the
// inclusive range start to max are removed from the mask, which is changed in place; if not, the
// mask stays as it was.
TEST(DrawFilter, FastClearSlicesConsumed) {
    struct Case {
        const char* name;
        uint32_t mask, start, max;
        bool clear;
        uint32_t after;
    };
    // For slices 1 to 3, 0b11110 loses bits 1, 2 and 3 and leaves 0b10000. In the next row bits 2
    // and 3 are pending, but bit 1 is not, so nothing is consumed. An inverted range still reports
    // the bit of its first slice yet clears no bits. Slice numbers wrap at 32, so 33 tests and
    // clears bit 1.
    const Case cases[] = {
        {"slices 1-3", 0b11110, 1, 3, true, 0b10000},
        {"first slice not pending", 0b11100, 1, 3, false, 0b11100},
        {"SLICE_START above SLICE_MAX, pending", 0b10, 1, 0, true, 0b10},
        {"SLICE_START above SLICE_MAX, not pending", 0b01, 1, 0, false, 0b01},
        {"slice 33 is bit 1", 0b110, 33, 33, true, 0b100},
    };
    for (const Case& c : cases) {
        uint32_t mask = c.mask;
        EXPECT_EQ(Vulkan::ConsumeFastClearSlices(mask, c.start, c.max), c.clear) << c.name;
        EXPECT_EQ(mask, c.after) << c.name;
    }
}

TEST(DrawFilter, RecencyOverFramesTenTwelveSeventeen) {
    auto regs = FilterTestRegs(1, 4);
    (*regs)[AmdGpu::Reg::CB_COLOR0_BASE] = 0x1000;
    (*regs)[AmdGpu::Reg::CB_COLOR0_BASE + 4] = 10 << 2;
    // The list keeps state between calls, so the order of the frame numbers below matters: a gap
    // of 2 frames keeps a target known, while a gap of 5 makes it new again.
    Vulkan::TargetRecency recency;
    EXPECT_TRUE(recency.NewThisFrame(*regs, 10));
    EXPECT_TRUE(recency.NewThisFrame(*regs, 10)); // still first seen this frame
    EXPECT_FALSE(recency.NewThisFrame(*regs, 12));
    EXPECT_TRUE(recency.NewThisFrame(*regs, 17)); // after a gap of 5
    EXPECT_FALSE(recency.NewThisFrame(*regs, 18));
    regs->color_hints[0] = 3; // another hint is another target
    EXPECT_TRUE(recency.NewThisFrame(*regs, 18));
    // Two records, not three: the target's return at frame 17 reused its old record, and just the
    // changed hint added one.
    EXPECT_EQ(recency.Size(), 2u);
}

// The recency list and the classification answer again from an unchanged serial: a state packet
// that writes what they read must be seen, user data and the draw's own registers need not be.
TEST(DrawFilter, RecencyAndClassificationSeeEveryPacketThatMayChangeThem) {
    using enum AmdGpu::PM4ItOpcode;
    constexpr auto packet = &TestSupport::Pm4Writer::One;
    struct Case {
        const char* name;
        std::vector<uint32_t> packet;
        bool new_target; // NewThisFrame answers true again
        DrawPass pass;
    };
    // A context register packet takes its offset relative to 0xA000, so the base is subtracted
    // from the absolute index.
    constexpr uint32_t kBase = AmdGpu::Reg::CB_COLOR0_BASE - 0xA000;
    const Case cases[] = {
        {"another colour target", packet(IT_SET_CONTEXT_REG, {kBase, 0x2000}), true,
         DrawPass::Draw},
        {"resolve mode", packet(IT_SET_CONTEXT_REG, {0x202, 3u << 4}), false, DrawPass::Resolve},
        {"no primitive", packet(IT_SET_UCONFIG_REG, {0x242, 0}), false, DrawPass::PrimitiveNone},
        {"user data only", packet(IT_SET_SH_REG, {0x4C, 0x2000, 1}), false, DrawPass::Draw},
        {"the draw's own registers", packet(IT_DRAW_INDEX_AUTO, {3, 2}), false, DrawPass::Draw},
    };
    // Each row gets fresh registers and fresh memos, so an answer kept from one packet can't hide
    // a missed change in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto regs = FilterTestRegs(1, 4);
        (*regs)[AmdGpu::Reg::CB_COLOR0_BASE] = 0x1000;
        (*regs)[AmdGpu::Reg::CB_COLOR0_BASE + 4] = 10 << 2;
        Vulkan::TargetRecency recency;
        Vulkan::DrawPassMemo passes;
        // These first calls fill both memos. Without them the calls after the packet would compute
        // from scratch and prove nothing about noticing a change.
        ASSERT_TRUE(recency.NewThisFrame(*regs, 10));
        ASSERT_EQ(passes.Classify(*regs), DrawPass::Draw);
        // Seen again in a later frame: no longer new, the answer kept for this frame.
        ASSERT_FALSE(recency.NewThisFrame(*regs, 11));
        uint64_t hash = 0;
        // The packet goes through the register file's own packet path rather than a direct write,
        // since that path has to make the change visible to the memos. The hash is only a scratch
        // output here.
        regs->ApplyStatePacket(c.packet.data(), hash, nullptr);
        // The frame number is still 11, so a true answer can come only from the changed registers
        // and not from the passage of frames.
        EXPECT_EQ(recency.NewThisFrame(*regs, 11), c.new_target);
        EXPECT_EQ(passes.Classify(*regs), c.pass);
        // The memo must agree with the classification computed directly from the registers.
        EXPECT_EQ(passes.Classify(*regs), Vulkan::ClassifyDraw(*regs));
    }
    // A hint set directly on the file is a new target too.
    auto regs = FilterTestRegs(1, 4);
    (*regs)[AmdGpu::Reg::CB_COLOR0_BASE] = 0x1000;
    (*regs)[AmdGpu::Reg::CB_COLOR0_BASE + 4] = 10 << 2;
    Vulkan::TargetRecency recency;
    ASSERT_TRUE(recency.NewThisFrame(*regs, 10));
    ASSERT_FALSE(recency.NewThisFrame(*regs, 11));
    // No packet is applied here, so the kept answer must also be checked against the hints
    // themselves.
    regs->color_hints[0] = 5;
    EXPECT_TRUE(recency.NewThisFrame(*regs, 11));
}

// With no colour format set, the depth target alone identifies the draw, and it follows the same
// new-then-known rule as a colour target.
TEST(DrawFilter, RecencyOfDepthOnlyDrawsAndPruning) {
    auto regs = FilterTestRegs(0, 4);
    (*regs)[AmdGpu::Reg::DB_Z_INFO] = 1;
    (*regs)[kFilterTestZRead] = 0x40;
    Vulkan::TargetRecency recency;
    EXPECT_TRUE(recency.NewThisFrame(*regs, 1));
    EXPECT_FALSE(recency.NewThisFrame(*regs, 2));

    // 70 colour targets seen at frame 3, then one more at frame 700 prunes every old record.
    (*regs)[AmdGpu::Reg::CB_COLOR0_BASE + 4] = 10 << 2;
    // Each pass gives a different base, so each adds a record of its own.
    for (uint32_t i = 0; i < 70; ++i) {
        (*regs)[AmdGpu::Reg::CB_COLOR0_BASE] = 0x1000 + i;
        recency.NewThisFrame(*regs, 3);
    }
    // The 70 colour records plus the depth record last seen at frame 2; recent records survive
    // however many there are.
    EXPECT_EQ(recency.Size(), 71u);
    (*regs)[AmdGpu::Reg::CB_COLOR0_BASE] = 0x9000;
    EXPECT_TRUE(recency.NewThisFrame(*regs, 700));
    EXPECT_EQ(recency.Size(), 1u);
}

// A slot of 0xFF means the shader has no such offset. Otherwise the slot indexes the user data,
// and an index past its end must read as 0 instead of out of bounds.
TEST(DrawRecording, CountsAndOffsets) {
    struct Case {
        const char* name;
        uint32_t instances, indx_offset;
        uint8_t vertex_slot, instance_slot;
        uint32_t want_instances;
        int32_t want_vertex_offset;
        uint32_t want_instance_offset;
    };
    const Case cases[] = {
        {"NUM_INSTANCES 0 is one instance", 0, 0, 0xFF, 0xFF, 1, 0, 0},
        {"NUM_INSTANCES 5", 5, 0, 0xFF, 0xFF, 5, 0, 0},
        {"INDX_OFFSET 0, slot 3 holds 100", 1, 0, 3, 0xFF, 1, 100, 0},
        {"INDX_OFFSET 7 wins over the slot", 1, 7, 3, 0xFF, 1, 7, 0},
        {"INDX_OFFSET 7 without a slot", 1, 7, 0xFF, 0xFF, 1, 7, 0},
        {"instance slot 4", 1, 0, 0xFF, 4, 1, 0, 55},
        {"slot past the user data reads 0", 1, 0, 40, 0xFF, 1, 0, 0},
    };
    // Slot 3 holds 100 and slot 4 holds 55. Slot 40 lies far beyond these five values.
    const std::vector<uint32_t> user_data{0, 0, 0, 100, 55};
    for (const Case& c : cases) {
        auto regs = FilterTestRegs(1, 4);
        (*regs)[AmdGpu::Reg::VGT_NUM_INDICES] = 36;
        (*regs)[AmdGpu::Reg::VGT_NUM_INSTANCES] = c.instances;
        (*regs)[AmdGpu::Reg::VGT_INDX_OFFSET] = c.indx_offset;
        const Vulkan::DrawCounts counts =
            Vulkan::DrawCountsOf(*regs, user_data, c.vertex_slot, c.instance_slot);
        EXPECT_EQ(counts.count, 36u) << c.name;
        EXPECT_EQ(counts.instances, c.want_instances) << c.name;
        EXPECT_EQ(counts.vertex_offset, c.want_vertex_offset) << c.name;
        EXPECT_EQ(counts.instance_offset, c.want_instance_offset) << c.name;
    }
    // The draw takes the smaller of its own count and the indices available, so 36 is cut to 12
    // but not raised to 100.
    EXPECT_EQ(Vulkan::ClampIndexCount(36, 12), 12u);
    EXPECT_EQ(Vulkan::ClampIndexCount(36, 100), 36u);
}

// A draw past 2^24 vertex invocations is bounded by the records of its buffers, then cut to
// the budget; smaller draws and the dimensions no buffer bounds keep their counts.
TEST(DrawRecording, HugeDrawsBoundedByTheirBuffers) {
    // The product of two such counts needs 64 bits. In 32 bits it would wrap to 1 and the largest
    // draw would look like the smallest.
    constexpr uint32_t k4G = 0xFFFFFFFF;
    constexpr uint64_t kBudget = Vulkan::kDrawSizeBudget;
    struct Case {
        const char* name;
        uint32_t count, instances;
        bool indexed;
        Vulkan::DrawSizeSources sources;
        uint32_t want_count, want_instances;
    };
    // 4096 times 4096 is exactly 2^24 and is kept. Index values may repeat, so vertex records
    // don't bound an indexed count. Instances that can't differ are cut to 256. Where 3 vertices
    // are drawn, the instances get a third of the budget, rounded down so that the product stays
    // within it. With both counts unbounded, the vertices use up the budget and leave one
    // instance. Zero vertices make no work, so the instance count is untouched and nothing is
    // divided by zero.
    const Case cases[] = {
        {"within the budget", 4096, 4096, false, {3, 2, false}, 4096, 4096},
        {"vertices by a 3-record buffer", k4G, 1, false, {3, 0, true}, 3, 1},
        {"indexed: the index range bounds", k4G, 1, true, {3, 0, true}, kBudget, 1},
        {"identical instances", 3, k4G, false, {3, 0, false}, 3, 256},
        {"instances by records times step", 3, k4G, false, {3, 1000, true}, 3, 1000},
        {"instances that differ, no buffer", 3, k4G, false, {3, 0, true}, 3, kBudget / 3},
        {"both, no buffers", k4G, k4G, false, {0, 0, true}, kBudget, 1},
        {"no vertices", 0, k4G, false, {0, 0, true}, 0, k4G},
    };
    for (const Case& c : cases) {
        Vulkan::DrawCounts counts;
        counts.count = c.count;
        counts.instances = c.instances;
        const Vulkan::DrawCounts bounded = Vulkan::BoundDrawSize(counts, c.indexed, c.sources);
        EXPECT_EQ(bounded.count, c.want_count) << c.name;
        EXPECT_EQ(bounded.instances, c.want_instances) << c.name;
    }
}

// A usable stride is a multiple of 4 and at least the size of the Vulkan command: 20 bytes
// indexed, 16 plain. Other strides are split into single draws, except with a count buffer: the
// number of draws is then known only to the GPU, so the draw is dropped.
TEST(DrawRecording, IndirectStridePlans) {
    using P = Vulkan::IndirectStridePlan;
    struct Case {
        bool indexed;
        uint32_t stride;
        bool count_buffer;
        P plan;
    };
    const Case cases[] = {
        {true, 20, false, P::WithStride},  {false, 16, false, P::WithStride},
        {true, 32, true, P::WithStride},   {false, 20, true, P::WithStride},
        {true, 16, false, P::SingleDraws}, {false, 12, false, P::SingleDraws},
        {false, 18, false, P::SingleDraws}, {true, 16, true, P::Drop},
        {false, 18, true, P::Drop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::PlanIndirectStride(c.indexed, c.stride, c.count_buffer), c.plan)
            << (c.indexed ? "indexed" : "plain") << " stride " << c.stride;
    }
}

TEST(DrawRecording, ImageListStopsAtSixtyFour) {
    Vulkan::DrawImageList list;
    for (uint32_t i = 0; i < Vulkan::DrawImageList::Capacity; ++i) {
        ASSERT_TRUE(list.Append(i));
    }
    // A refused append must leave the list as it was, so the size stays 64 and the last id 63.
    // Clearing makes room again.
    EXPECT_FALSE(list.Append(64));
    EXPECT_EQ(list.Ids().size(), 64u);
    EXPECT_EQ(list.Ids().back(), 63u);
    list.Clear();
    EXPECT_TRUE(list.Append(7));
}

TEST(DrawRecording, OneFrameStartPerNewDisplayBuffer) {
    Vulkan::DisplayTargetWatch watch;
    struct Step {
        uint64_t address;
        bool display;
        bool starts;
    };
    // The last step returns to 0x1000, which was seen before, and still starts a frame: what
    // counts is a change from the latest display buffer, not a first sighting. The address 0x5000
    // is new but not a display buffer, so it starts nothing.
    const Step steps[] = {
        {0x1000, true, true},   {0x1000, true, false}, {0x5000, false, false},
        {0x2000, true, true},   {0x2000, true, false}, {0x1000, true, true},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(watch.IsFrameStart(s.address, s.display), s.starts) << std::hex << s.address;
    }
}

TEST(DrawRecording, LagHistogramPrintedAtFrameSixHundred) {
    Vulkan::FrameLagHistogram lag;
    uint32_t refreshes = 0;
    std::optional<std::string> text;
    for (uint64_t f = 1; f <= 600; ++f) {
        // Frame f starts at tick 100 + f; the GPU has finished up to the start of frame f - 3.
        const uint64_t known = f >= 3 ? 97 + f : 0;
        // At frame 10 the known tick is 107, the start of frame 7, so frames 8 and 9 are
        // unfinished and the lag is 2. The callback captures loop locals by reference and is valid
        // only during this call.
        text = lag.OnFrame(f, 100 + f, [&](bool refresh) {
            refreshes += refresh ? 1 : 0;
            return known;
        });
        if (f < 600) {
            ASSERT_FALSE(text) << f;
        }
    }
    ASSERT_TRUE(text);
    // Frame 1 sees no earlier frame, frame 2 one unfinished; every later frame two.
    EXPECT_EQ(*text, "GPU lag at frame start (frames not finished: count): 0:1 1:1 2:598\n");
    // At least one query must have asked for a fresh value; otherwise the lag would rest on cached
    // progress alone.
    EXPECT_GT(refreshes, 0u);
    EXPECT_EQ(lag.Counts()[2], 0u); // a new histogram starts
}

} // namespace

// The graphics key from register fixtures, with a double in place of the program lookup.
#include <cstring>

#include <gtest/gtest.h>

#include "tests/pipeline_cache/key_fixture.h"

namespace PipelineCacheTest {
namespace {

using namespace Vulkan::PipelineRegs;
using Vulkan::PipelineDeviceFacts;
using Shader::HwStage;

// Baseline for the tests below: those that need another device copy it and change a single fact,
// so a different result comes from that fact alone.
constexpr PipelineDeviceFacts kPlainDevice{.tessellation_shaders = true, .geometry_shaders = true};

// Drives the real key build from a register file, with the stage double answering the program
// lookups. The context lives as long as the fixture, so a second Refresh in a test starts from the
// key the first one left.
class GraphicsKey : public ::testing::Test, public RegsFixture {
protected:
    GraphicsKey() { context.programs = &stages; }
    bool Refresh(const PipelineDeviceFacts& device = kPlainDevice) {
        return Vulkan::RefreshGraphicsKey(device, context);
    }
    // Refers to the context's own key, which the next Refresh overwrites. Copy the key before
    // refreshing again if two of them are to be compared.
    const Vulkan::GraphicsPipelineKey& key() const { return context.key; }
    StageDouble stages;
};

// Blending is switched on for target 0 and both targets are written by the shader, so the zeros
// can only come from the colour mode in CB_COLOR_CONTROL.
TEST_F(GraphicsKey, ColourModeOffLeavesEveryTargetFieldZero) {
    ColorTarget(0);
    ColorTarget(1);
    (*regs)[CB_BLEND0_CONTROL] = 1u << 30;
    (*regs)[CB_COLOR_CONTROL] = 0;
    stages.fragment_targets = 0x3;
    ASSERT_TRUE(Refresh());
    for (uint32_t n = 0; n < 8; ++n) {
        EXPECT_EQ(key().color_targets[n].format, 0u);
        EXPECT_EQ(key().color_targets[n].swizzle, 0u);
        EXPECT_EQ(key().blend_controls[n], 0u);
        EXPECT_EQ(key().write_masks[n], 0u);
        EXPECT_EQ(key().color_samples[n], 0u);
    }
    // The attachment count does not depend on the colour mode: it still covers both targets
    // although their fields are zero.
    EXPECT_EQ(key().color_attachment_count, 2u);
}

// The first row meets all the conditions and each later row breaks exactly one, so a failing row
// names the condition that is no longer honoured.
TEST_F(GraphicsKey, TargetsThatDoNotCountOrAreNotWrittenStayZero) {
    struct Case {
        const char* what;
        uint32_t base, format, mask;
        // Bit n stands for target n. The last row's 0x2 names target 1 only, which leaves target 0
        // unwritten.
        uint8_t written;
        bool filled;
    };
    const Case cases[] = {
        {"counting and written", 0x100, 10, 0xF, 0x1, true},
        {"zero base", 0, 10, 0xF, 0x1, false},
        {"format 0", 0x100, 0, 0xF, 0x1, false},
        {"empty target-mask nibble", 0x100, 10, 0, 0x1, false},
        {"not written by the shader", 0x100, 10, 0xF, 0x2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ColorTarget(0, c.format, 0, 0, c.mask);
        // Set after ColorTarget so that the row's base is the one the key build sees.
        regs->color_buffer(0).base = c.base;
        stages.fragment_targets = c.written;
        (*regs)[CB_BLEND0_CONTROL] = 1u << 30;
        ASSERT_TRUE(Refresh());
        const bool any = key().color_targets[0].format != 0 || key().color_targets[0].swizzle != 0;
        EXPECT_EQ(any, c.filled);
        // The blend register is enabled in every row, so a zero here means the target was left
        // out, not that blending was off.
        EXPECT_EQ(key().blend_controls[0] != 0, c.filled);
        EXPECT_EQ(key().write_masks[0] != 0, c.filled);
        EXPECT_EQ(key().color_samples[0] != 0, c.filled);
    }
}

// The format word holds the data format in bits 0-5, the number format in 6-9, the conversion in
// 10-12 and the shader's export format in 13-16. For format 4, number 0 that is 4 | 4 << 6 | 6 <<
// 10 | 9 << 13 = 0x13904.
TEST_F(GraphicsKey, ColourTargetWordPacksRemappedFormatsAndExportFormat) {
    struct Case {
        uint32_t format, number;
        uint32_t data_out, number_out, conversion;
    };
    const Case cases[] = {
        {10, 0, 10, 0, 0},  // 8_8_8_8 unorm
        {4, 0, 4, 4, 6},    // 32 unorm read as uint, divided by 2^32
        {7, 7, 6, 7, 0},    // 11_11_10 float read as 10_11_11
        {8, 2, 9, 4, 1},    // 10_10_10_2 uscaled read as 2_10_10_10 uint
        {18, 3, 17, 5, 2},  // 5_5_5_1 sscaled read as 1_5_5_5 sint
        {1, 7, 1, 4, 0},    // 8 float read as uint
        {10, 6, 10, 9, 0},  // number type 6 is sRGB
    };
    stages.fragment_targets = 0x1;
    (*regs)[SPI_SHADER_COL_FORMAT] = 0x9;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " number " << c.number);
        ColorTarget(0, c.format, c.number);
        ASSERT_TRUE(Refresh());
        const uint32_t word = key().color_targets[0].format;
        EXPECT_EQ(word & 0x3F, c.data_out);
        EXPECT_EQ((word >> 6) & 0xF, c.number_out);
        EXPECT_EQ((word >> 10) & 7, c.conversion);
        // The 9 is the low nibble of SPI_SHADER_COL_FORMAT, which belongs to target 0. It must
        // come through unchanged whatever the format was remapped to.
        EXPECT_EQ((word >> 13) & 0xF, 9u);
        // Bits above the export format must stay zero, since keys are compared and hashed by their
        // bytes.
        EXPECT_EQ(word >> 17, 0u);
    }
}

TEST_F(GraphicsKey, WriteMaskFollowsTheTargetSwizzle) {
    // 8_8_8_8 with the alternate swap reads B, G, R, A.
    ColorTarget(0, 10, 0, 1, 0b0001);
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(key().color_targets[0].swizzle, 0x07040506u);
    // The swizzle's lowest byte is 6, the third channel when counting from 4. Guest mask bit 0
    // therefore moves to bit 2, giving 4.
    EXPECT_EQ(key().write_masks[0], 4u);
    ColorTarget(0, 10, 0, 0, 0b1010);
    ASSERT_TRUE(Refresh());
    // Without a swap each mask bit keeps its place.
    EXPECT_EQ(key().write_masks[0], 0b1010u);
}

// Guest sample counts are given as log2, so 2 means 4 samples, while the expected values are plain
// counts. Where the counts disagree and the device cannot mix them, one count is forced on all
// attachments.
TEST_F(GraphicsKey, SampleCountsAreReconciledWithTheDepthTarget) {
    struct Case {
        const char* what;
        int depth_log2; // -1: no depth attachment
        uint32_t colour_log2[2];
        PipelineDeviceFacts device;
        // rest_out is the count expected in targets 2 to 7, which no row sets up. It is nonzero
        // exactly in the rows where a count is forced, because forcing fills all eight entries,
        // and 0 where the targets keep their own counts.
        uint8_t colour_out[2], rest_out, max_out;
    };
    PipelineDeviceFacts nv = kPlainDevice;
    nv.nv_framebuffer_mixed_samples = true;
    PipelineDeviceFacts amd = kPlainDevice;
    amd.amd_mixed_attachment_samples = true;
    PipelineDeviceFacts no_msaa = kPlainDevice;
    no_msaa.guest_msaa_off = true;
    const Case cases[] = {
        {"depth 4, colour 1, no mixed samples", 2, {0, 0}, kPlainDevice, {4, 4}, 4, 4},
        {"depth 4, colour 1, NV mixed samples", 2, {0, 0}, nv, {1, 1}, 0, 4},
        {"depth 4, colour 4", 2, {2, 2}, kPlainDevice, {4, 4}, 0, 4},
        {"no depth, colour 2 and 4", -1, {1, 2}, kPlainDevice, {1, 1}, 1, 1},
        {"no depth, colour 2 and 4, AMD mixed", -1, {1, 2}, amd, {2, 4}, 0, 4},
        {"no depth, colour 2 and 2", -1, {1, 1}, kPlainDevice, {2, 2}, 0, 2},
        {"depth 2, colour 2 and 4", 1, {1, 2}, kPlainDevice, {2, 2}, 2, 2},
        {"multisampling off", 2, {1, 2}, no_msaa, {1, 1}, 0, 1},
    };
    stages.fragment_targets = 0x3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (*regs)[DB_Z_INFO] = 0;
        (*regs)[DB_Z_READ_BASE] = 0;
        // Registers persist from row to row, so the depth words are cleared above and written
        // again only if the row has a depth target; otherwise -1 would inherit the previous row's
        // depth.
        if (c.depth_log2 >= 0) {
            Depth(static_cast<uint32_t>(c.depth_log2));
        }
        for (uint32_t n = 0; n < 2; ++n) {
            ColorTarget(n);
            Samples(n, c.colour_log2[n]);
        }
        ASSERT_TRUE(Refresh(c.device));
        EXPECT_EQ(key().color_samples[0], c.colour_out[0]);
        EXPECT_EQ(key().color_samples[1], c.colour_out[1]);
        for (uint32_t n = 2; n < 8; ++n) {
            EXPECT_EQ(key().color_samples[n], c.rest_out) << "target " << n;
        }
        EXPECT_EQ(key().max_samples, c.max_out);
    }
}

// Two passes over the same fields: the second flips or clears the deciding bits, which also shows
// that the key does not keep values from the first.
TEST_F(GraphicsKey, DepthAndRasterWords) {
    Depth(0);
    (*regs)[DB_STENCIL_INFO] = 1;
    (*regs)[DB_STENCIL_READ_BASE] = 0x300;
    (*regs)[DB_RENDER_OVERRIDE] = 0;
    (*regs)[PA_CL_CLIP_CNTL] = 1u << 19;
    (*regs)[PA_SU_SC_MODE_CNTL] = (1u << 3) | (1u << 5) | (1u << 19);
    (*regs)[VGT_PRIMITIVE_TYPE] = 0x24; // only bits 0-4 count
    (*regs)[CB_COLOR_CONTROL] = 0xCCu << 16;
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(key().depth_format(), 3u);
    EXPECT_EQ(key().stencil_format(), 1u);
    EXPECT_TRUE(key().depth_clamp_enable());
    // 0x24 & 0x1F = 4; bit 5 is dropped.
    EXPECT_EQ(key().primitive_type(), 4u);
    EXPECT_EQ(key().polygon_mode(), 1u);
    EXPECT_TRUE(key().clip_space());
    EXPECT_TRUE(key().provoking_vertex_last());
    EXPECT_TRUE(key().depth_clip_enable());
    // The logic op comes from bits 16-23 and is read even though the rest of CB_COLOR_CONTROL is
    // zero.
    EXPECT_EQ(key().logic_op, 0xCCu);

    (*regs)[DB_RENDER_OVERRIDE] = 1u << 16;
    (*regs)[PA_CL_CLIP_CNTL] = 1u << 27;
    (*regs)[PA_SU_SC_MODE_CNTL] = 1u << 5; // polygon mode only counts with bits 3-4
    (*regs)[DB_STENCIL_READ_BASE] = 0;
    ASSERT_TRUE(Refresh());
    // DB_STENCIL_INFO still holds format 1; the zero read base alone removes the stencil.
    EXPECT_EQ(key().stencil_format(), 0u);
    EXPECT_FALSE(key().depth_clamp_enable());
    EXPECT_FALSE(key().depth_clip_enable());
    // The mode bits still say 1, but with bits 3-4 clear they are ignored and the key gets 2.
    EXPECT_EQ(key().polygon_mode(), 2u);
}

TEST_F(GraphicsKey, StageRowsAndTheirRefusals) {
    PipelineDeviceFacts no_tess = kPlainDevice;
    no_tess.tessellation_shaders = false;
    PipelineDeviceFacts no_geometry = kPlainDevice;
    no_geometry.geometry_shaders = false;
    struct Case {
        const char* what;
        uint32_t stages_en;
        PipelineDeviceFacts device;
        bool result;
        // Slots are logical stages, not hardware ones: 0 pixel, 1 hull, 2 export, 3 vertex, 4
        // geometry. No row fills slot 5.
        std::array<bool, 6> slot_set; // stage hash present per logical slot
    };
    // Refused rows still have slot 0 because the fragment stage is looked up before the
    // combination is judged. Their other slots must be zero even after a row that filled them, so
    // old hashes have to be cleared.
    const Case cases[] = {
        {"vertex and fragment", 0x00, kPlainDevice, true, {1, 0, 0, 1, 0, 0}},
        {"tessellation", 0x45, kPlainDevice, true, {1, 1, 1, 1, 0, 0}},
        {"tessellation, device without", 0x45, no_tess, false, {1, 0, 0, 0, 0, 0}},
        {"tessellation with geometry", 0xAD, kPlainDevice, true, {1, 1, 1, 1, 1, 0}},
        {"geometry", 0xB0, kPlainDevice, true, {1, 0, 0, 1, 1, 0}},
        {"geometry, device without", 0xB0, no_geometry, false, {1, 0, 0, 0, 0, 0}},
        {"unknown combination", 0x02, kPlainDevice, false, {1, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (*regs)[VGT_SHADER_STAGES_EN] = c.stages_en;
        EXPECT_EQ(Refresh(c.device), c.result);
        for (uint32_t slot = 0; slot < 6; ++slot) {
            EXPECT_EQ(key().stage_hashes[slot] != 0, c.slot_set[slot]) << "slot " << slot;
        }
    }
    // On-chip geometry and stream-out are refused.
    (*regs)[VGT_SHADER_STAGES_EN] = 0xB0;
    (*regs)[VGT_GS_MODE] = 1u << 21;
    // The same stage word passed in the table above, so the refusal comes from the VGT_GS_MODE bit
    // alone.
    EXPECT_FALSE(Refresh());
    (*regs)[VGT_GS_MODE] = 0;
    (*regs)[VGT_STRMOUT_CONFIG] = 1;
    EXPECT_FALSE(Refresh());
}

TEST_F(GraphicsKey, TessellationRefusalOnAPlainDeviceIsSilent) {
    PipelineDeviceFacts no_tess = kPlainDevice;
    no_tess.tessellation_shaders = false;
    (*regs)[VGT_SHADER_STAGES_EN] = 0x45;
    Refresh(no_tess); // the stand-ins' one-time notices
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Only this repeated refusal is captured, on both output streams.
    EXPECT_FALSE(Refresh(no_tess));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out + err, "");
}

TEST_F(GraphicsKey, VertexStageWithoutProgramStillGivesAKey) {
    (*regs)[kStageRegs[1].pgm_lo] = 0;
    ASSERT_TRUE(Refresh());
    // Hardware stage 1 lands in logical slot 3. A zero program address means no stage and is
    // accepted, unlike a program that is there but unavailable.
    EXPECT_EQ(key().stage_hashes[3], 0u);
    EXPECT_NE(key().stage_hashes[0], 0u);
    // An unavailable vertex program refuses the key.
    (*regs)[kStageRegs[1].pgm_lo] = 0x2000;
    // Indexed by hardware stage, like kStageRegs.
    stages.available[1] = false;
    EXPECT_FALSE(Refresh());
    EXPECT_TRUE(context.stage_unavailable);
}

TEST_F(GraphicsKey, UnavailableFragmentStageStopsBeforeTheOtherStages) {
    stages.available[0] = false;
    EXPECT_FALSE(Refresh());
    // One recorded call shows that the build returned at the first failure and made no further
    // lookups.
    ASSERT_EQ(stages.calls.size(), 1u);
    EXPECT_EQ(stages.calls[0].hw, HwStage::Pixel);
}

TEST_F(GraphicsKey, BindingsAdvanceFragmentStageFirst) {
    (*regs)[VGT_SHADER_STAGES_EN] = 0xAD;
    ASSERT_TRUE(Refresh());
    const HwStage order[] = {HwStage::Pixel, HwStage::Hull, HwStage::Export, HwStage::Local,
                             HwStage::Geometry};
    const uint32_t slots[] = {0, 1, 2, 3, 4};
    ASSERT_EQ(stages.calls.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(stages.calls[i].hw, order[i]);
        EXPECT_EQ(stages.calls[i].slot, slots[i]);
        // The binding counter is shared by all stages and the double moves it by 2 per lookup, so
        // the stages enter with 0, 2, 4, 6 and 8. Another lookup order would give a stage
        // different binding numbers.
        EXPECT_EQ(stages.calls[i].unified_on_entry, 2 * i);
    }
}

TEST_F(GraphicsKey, EqualRegistersGiveByteEqualKeys) {
    ColorTarget(0);
    ColorTarget(1, 4, 0, 0, 0x3);
    Depth(2);
    stages.fragment_targets = 0x3;
    ASSERT_TRUE(Refresh());
    Vulkan::GraphicsPipelineKey first = key();
    // A dirty context gets the same bytes.
    std::memset(static_cast<void*>(&context.key), 0xA5, sizeof(context.key));
    ASSERT_TRUE(Refresh());
    // Compares raw bytes, so any padding or field the build leaves unwritten would still hold 0xA5
    // and fail here.
    EXPECT_EQ(std::memcmp(&first, &key(), sizeof(first)), 0);
    EXPECT_EQ(first.Hash(), key().Hash());
    EXPECT_EQ(key().zero[0], 0u);
    EXPECT_EQ(key().zero[1], 0u);
    (*regs)[CB_SHADER_MASK] = 1;
    ASSERT_TRUE(Refresh());
    // One changed register that feeds the key must be enough to tell two keys apart.
    EXPECT_FALSE(first == key());
}

TEST_F(GraphicsKey, PrepareRefusesTessellationAndMissingPrograms) {
    Vulkan::ProgramLookupState lookup;
    context.lookup_state = &lookup;
    EXPECT_TRUE(Vulkan::PrepareGraphicsKey(kPlainDevice, context));
    stages.worker_misses = true;
    EXPECT_FALSE(Vulkan::PrepareGraphicsKey(kPlainDevice, context));
    stages.worker_misses = false;
    // The flag belongs to one key: the next one starts without it.
    EXPECT_TRUE(Vulkan::PrepareGraphicsKey(kPlainDevice, context));
    (*regs)[VGT_SHADER_STAGES_EN] = 0x45;
    // Cleared so that the check below sees the last call only: tessellation is refused before a
    // single program is looked up, the fragment stage included.
    stages.calls.clear();
    EXPECT_FALSE(Vulkan::PrepareGraphicsKey(kPlainDevice, context));
    EXPECT_TRUE(stages.calls.empty());
}

// Programs at addresses no guest mapping holds: the binary-information search reads nothing
// and the stage is unavailable.
TEST(GraphicsKeyUnmapped, StagesAreUnavailable) {
    struct UnmappedSource final : Vulkan::ProgramSource {
        // Runs the real search instead of a canned answer, so the test covers how it treats an
        // unmapped address.
        std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
            return Vulkan::SearchBinaryInfo(address);
        }
        Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext&, Shader::HwStage,
                                             uint32_t, const Shader::ShaderParams&,
                                             Shader::Backend::Bindings&) override {
            ADD_FAILURE() << "a stage without binary information was looked up";
            return {};
        }
    } source;
    RegsFixture f;
    f.context.programs = &source;
    EXPECT_FALSE(Vulkan::RefreshGraphicsKey(kPlainDevice, f.context));
    EXPECT_TRUE(f.context.stage_unavailable);
}

// The result depends on the pair, not on the number format alone: Unorm gives 6 only with 32-bit
// components, and SnormNz gives 4 with 8-bit and 5 with 16-bit components.
TEST(MapNumberConversion, Table) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    struct Case {
        NumberFormat n;
        DataFormat d;
        uint32_t out;
    };
    const Case cases[] = {
        {NumberFormat::Unorm, DataFormat::Format8_8_8_8, 0},
        {NumberFormat::Unorm, DataFormat::Format32, 6},
        {NumberFormat::Unorm, DataFormat::Format32_32, 6},
        {NumberFormat::Unorm, DataFormat::Format32_32_32, 6},
        {NumberFormat::Unorm, DataFormat::Format32_32_32_32, 6},
        {NumberFormat::Uscaled, DataFormat::Format16, 1},
        {NumberFormat::Sscaled, DataFormat::Format16, 2},
        {NumberFormat::SnormNz, DataFormat::Format8, 4},
        {NumberFormat::SnormNz, DataFormat::Format8_8, 4},
        {NumberFormat::SnormNz, DataFormat::Format8_8_8_8, 4},
        {NumberFormat::SnormNz, DataFormat::Format16, 5},
        {NumberFormat::SnormNz, DataFormat::Format16_16, 5},
        {NumberFormat::SnormNz, DataFormat::Format16_16_16_16, 5},
        {NumberFormat::Srgb, DataFormat::FormatBc6, 7},
        {NumberFormat::Srgb, DataFormat::Format8_8_8_8, 0},
        {NumberFormat::Ubnorm, DataFormat::Format8, 3},
        {NumberFormat::Float, DataFormat::Format32, 0},
        {NumberFormat::Uint, DataFormat::Format32, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AmdGpu::MapNumberConversion(c.n, c.d), c.out)
            << static_cast<int>(c.n) << "/" << static_cast<int>(c.d);
    }
}

TEST(MapNumberConversionDeathTest, SnormNzOutsideItsFormatsStops) {
    // This style runs the test again in a fresh process instead of continuing from a bare fork,
    // which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A pair without a mapping ends the process with code 23 instead of returning a value, and the
    // message must name the data format by its number, 4 for Format32.
    EXPECT_EXIT(AmdGpu::MapNumberConversion(AmdGpu::NumberFormat::SnormNz,
                                            AmdGpu::DataFormat::Format32),
                ::testing::ExitedWithCode(23), "data_fmt = 4");
}

} // namespace
} // namespace PipelineCacheTest

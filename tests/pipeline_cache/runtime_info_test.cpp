// Per-stage runtime information from register fixtures.
#include <gtest/gtest.h>

#include "tests/pipeline_cache/key_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"

namespace PipelineCacheTest {
namespace {

using namespace Vulkan::PipelineRegs;
using Shader::HwStage;
using Shader::SwStage;
using Vulkan::PipelineDeviceFacts;

// Tests write raw values into the fixture's registers, build the information for one stage and
// compare the decoded fields.
class RuntimeInfo : public ::testing::Test, public RegsFixture {
protected:
    // The result refers to a slot in the context, chosen by the software stage, not to a fresh
    // object. Building the same software stage again overwrites what an earlier reference shows,
    // so finish the checks on one result before the next build.
    Shader::RuntimeInfo& Build(HwStage hw, SwStage sw, const PipelineDeviceFacts& device = {}) {
        return Vulkan::BuildRuntimeInfo(device, context, hw, sw);
    }
};

// The packed word reorders the register fields: FP32 denorm 3 lands at bit 0, FP32 round 2 at bit
// 4, the VGPR field plus one (5 becomes 6) at bit 10, the 13 user SGPRs at bit 16 and the
// component count 2 at bit 21. The fields holding 1 land at bits 2, 6 and 23.
TEST_F(RuntimeInfo, CommonWordPerStage) {
    // RSRC1: VGPRs 5, FP32 round 2 (12-13), FP64 round 1 (14-15), FP32 denorm 3 (16-17),
    // FP64 denorm 1 (18-19), DX10 clamp (21), VGPR components 2 (24-25).
    const uint32_t rsrc1 = 5 | 2u << 12 | 1u << 14 | 3u << 16 | 1u << 18 | 1u << 21 | 2u << 24;
    const uint32_t rsrc2 = 13u << 1; // 13 user SGPRs
    const uint32_t graphics = 3 | 1u << 2 | 2u << 4 | 1u << 6 | 6u << 10 | 13u << 16 | 2u << 21 |
                              1u << 23;
    const struct {
        HwStage hw;
        SwStage sw;
    } stages[] = {{HwStage::Pixel, SwStage::Fragment},           {HwStage::Vertex, SwStage::Vertex},
                  {HwStage::Geometry, SwStage::Geometry},        {HwStage::Export, SwStage::Vertex},
                  {HwStage::Hull, SwStage::TessellationControl}, {HwStage::Local, SwStage::Vertex}};
    for (const auto& s : stages) {
        SCOPED_TRACE(static_cast<int>(s.hw));
        // Cleared for each stage, so a value left by the previous one cannot satisfy the check;
        // the second resource word is the register right after the first.
        regs->reg_array.fill(0);
        const uint32_t reg = kStageRegs[static_cast<uint32_t>(s.hw)].rsrc1;
        (*regs)[reg] = rsrc1;
        (*regs)[reg + 1] = rsrc2;
        const Shader::RuntimeInfo& info = Build(s.hw, s.sw);
        EXPECT_EQ(info.program_resources.raw, graphics);
        EXPECT_EQ(info.hw_stage, s.hw);
        EXPECT_EQ(info.sw_stage, s.sw);
        // Pins the slot rule: the software stage, not the hardware stage, picks the entry.
        EXPECT_EQ(&info, &context.runtime_infos[static_cast<uint32_t>(s.sw)]);
    }
    // VGPR field 63 wraps to 0 on graphics stages; compute takes the field as is and no
    // component count.
    regs->reg_array.fill(0);
    (*regs)[kStageRegs[1].rsrc1] = 63;
    // 63 plus one is 64, which does not fit the six bits from 10 to 15, and nothing may spill into
    // the user SGPR count at bit 16.
    EXPECT_EQ(Build(HwStage::Vertex, SwStage::Vertex).program_resources.raw, 0u);
    // Bits 7 and 9 without bit 8 enable the first and third group id. The 3 at bit 15 counts units
    // of 512 bytes, giving 1536. The third size, 0x10001, comes out as 1 because its upper half is
    // dropped.
    Vulkan::ComputeQueueState compute{rsrc1, rsrc2 | 1u << 7 | 1u << 9 | 3u << 15, {64, 2, 0x10001}};
    const Shader::RuntimeInfo& cs =
        Vulkan::BuildRuntimeInfo({}, context, HwStage::Compute, SwStage::Compute, &compute);
    EXPECT_EQ(cs.program_resources.raw, 3 | 1u << 2 | 2u << 4 | 1u << 6 | 5u << 10 | 13u << 16 |
                                            1u << 23);
    EXPECT_EQ(cs.cs_info.workgroup_size, (std::array<uint32_t, 3>{64, 2, 1}));
    EXPECT_EQ(cs.cs_info.tgid_enable, (std::array<uint8_t, 3>{1, 0, 1}));
    EXPECT_EQ(cs.cs_info.shared_memory_size, 3u * 512);
}

// The register holds the logarithm of the sample count, so 3 means 8 samples. That count is used
// only if the coverage bit is set in both input registers and the device facts leave guest
// multisampling on; otherwise the result is 1.
TEST_F(RuntimeInfo, FragmentSampleCount) {
    struct Case {
        const char* what;
        uint32_t ena, addr;
        bool msaa_off;
        uint8_t samples;
    };
    const uint32_t coverage = 1u << 14;
    const Case cases[] = {
        {"coverage in both", coverage, coverage, false, 8},
        {"coverage in ENA only", coverage, 0, false, 1},
        {"coverage in ADDR only", 0, coverage, false, 1},
        {"multisampling off", coverage, coverage, true, 1},
    };
    (*regs)[PA_SC_AA_CONFIG] = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (*regs)[SPI_PS_INPUT_ENA] = c.ena;
        (*regs)[SPI_PS_INPUT_ADDR] = c.addr;
        PipelineDeviceFacts device;
        device.guest_msaa_off = c.msaa_off;
        EXPECT_EQ(Build(HwStage::Pixel, SwStage::Fragment, device).fs_info.num_samples, c.samples);
    }
}

TEST_F(RuntimeInfo, FragmentExportsInputsAndBlend) {
    (*regs)[DB_SHADER_CONTROL] = 1 | 1u << 2 | 1u << 7; // depth, stencil (bit 2), coverage
    (*regs)[SPI_BARYC_CNTL] = 1u << 24;
    (*regs)[SPI_PS_IN_CONTROL] = 63; // more than the record holds
    (*regs)[SPI_PS_INPUT_CNTL_0 + 1] = 7 | 1u << 5 | 2u << 8 | 1u << 10;
    (*regs)[SPI_SHADER_Z_FORMAT] = 4;
    // Blend enabled, colour source factor 15 (dual-source source-one colour).
    (*regs)[CB_BLEND0_CONTROL] = 1u << 30 | 15;
    const Shader::PixelRuntimeInfo& fs = Build(HwStage::Pixel, SwStage::Fragment).fs_info;
    // Register bits 0, 2 and 7 are packed into result bits 0, 1 and 3, leaving result bit 2 clear.
    EXPECT_EQ(fs.export_control, 0b1011);
    EXPECT_EQ(fs.integer_front_face, 1);
    // The count of 63 is clamped to the 32 inputs the record can hold.
    EXPECT_EQ(fs.num_inputs, 32u);
    // Input 1 is decoded from the second control register: parameter 7 in the low bits, the
    // default flag at bit 5, the default value 2 at bit 8 and flat shading at bit 10.
    EXPECT_EQ(fs.inputs[1].param_index, 7);
    EXPECT_EQ(fs.inputs[1].is_default, 1);
    EXPECT_EQ(fs.inputs[1].default_value, 2);
    EXPECT_EQ(fs.inputs[1].is_flat, 1);
    EXPECT_EQ(fs.depth_export_format, 4u);
    EXPECT_EQ(fs.dual_source_blend, 1);
    (*regs)[CB_BLEND0_CONTROL] = 15; // not enabled
    // The same factor without the enable bit 30 must not count as dual-source.
    EXPECT_EQ(Build(HwStage::Pixel, SwStage::Fragment).fs_info.dual_source_blend, 0);
    // Separate alpha with a dual-source alpha target factor.
    (*regs)[CB_BLEND0_CONTROL] = 1u << 30 | 1u << 29 | 16u << 24;
    // The colour factors are zero here, so the flag can come only from the alpha factor 16 at bit
    // 24, which applies because bit 29 separates alpha.
    EXPECT_EQ(Build(HwStage::Pixel, SwStage::Fragment).fs_info.dual_source_blend, 1);
}

TEST_F(RuntimeInfo, ClipDistanceWorkaround) {
    struct Case {
        bool planes, distances, geometry, local;
        bool flag_on_nvidia;
    };
    // The rows fit one rule: on NVIDIA the flag is set for distances without a local stage, or for
    // planes without a geometry stage. So planes with only a local stage set it, planes with only
    // a geometry stage do not, and all four together do not.
    const Case cases[] = {
        {false, false, false, false, false}, {false, false, true, true, false},
        {false, true, false, true, false},   {false, true, true, false, true},
        {false, true, false, false, true},   {true, false, true, false, false},
        {true, false, false, true, true},    {true, true, true, true, false},
        {true, true, true, false, true},     {true, true, false, true, true},
        {true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.planes << c.distances << c.geometry << c.local);
        (*regs)[PA_CL_CLIP_CNTL] = c.planes ? 0x3 : 0;
        (*regs)[PA_CL_VS_OUT_CNTL] = c.distances ? 0x10 : 0;
        (*regs)[VGT_SHADER_STAGES_EN] = (c.geometry ? 1u << 5 : 0) | (c.local ? 1u : 0);
        // Each row runs for both vendors; off NVIDIA the flag must stay clear whatever the
        // registers hold.
        for (const bool nvidia : {false, true}) {
            PipelineDeviceFacts device;
            device.nvidia = nvidia;
            EXPECT_EQ(Build(HwStage::Pixel, SwStage::Fragment, device).fs_info.emulate_clip_distances,
                      nvidia && c.flag_on_nvidia)
                << "nvidia " << nvidia;
        }
    }
}

// The return value is the number of slots filled, and enabled groups take slots without gaps, so
// the second distance group on its own lands in slot 0. Clip distance n has code 15 + n and cull
// distance n has code 7 + n: clip 4 is 19 and cull 5 is 12. The map is reused between calls, so
// the expected zeros also show that old entries are overwritten.
TEST_F(RuntimeInfo, ExportSlotGroups) {
    using K = Shader::VertexOutputKind;
    const auto k = [](uint32_t code) { return static_cast<K>(code); };
    Shader::VertexOutputMap map;
    // Only the second distance group: clip 4, cull 5, nothing for 6, clip 7 over cull 7.
    EXPECT_EQ(Vulkan::ExportSlotMap(1u << 23 | 1u << 4 | 1u << 13 | 1u << 7 | 1u << 15, map), 1u);
    EXPECT_EQ(map[0], (std::array<K, 4>{k(19), k(12), k(0), k(22)}));
    // The miscellaneous group: point size, cut flag (no edge flag), render-target index,
    // viewport index; then the first distance group.
    EXPECT_EQ(Vulkan::ExportSlotMap(1u << 21 | 1u << 22 | 1u << 16 | 1u << 25 | 1u << 18 |
                                        1u << 19 | 1u << 0 | 1u << 9,
                                    map),
              2u);
    EXPECT_EQ(map[0], (std::array<K, 4>{k(1), k(4), k(5), k(6)}));
    EXPECT_EQ(map[1], (std::array<K, 4>{k(15), k(8), k(0), k(0)}));
    // Edge flag and kill flag win over the cut flag and the render-target index.
    EXPECT_EQ(Vulkan::ExportSlotMap(1u << 21 | 1u << 17 | 1u << 25 | 1u << 20 | 1u << 18, map), 1u);
    EXPECT_EQ(map[0], (std::array<K, 4>{k(0), k(2), k(3), k(0)}));
    // All eight clip bits are set but no group is enabled, so no slot is used.
    EXPECT_EQ(Vulkan::ExportSlotMap(0xFF, map), 0u);
}

TEST_F(RuntimeInfo, VertexHardwareAndSoftwareParts) {
    (*regs)[PA_CL_VS_OUT_CNTL] = 1u << 23 | 1u << 4;
    (*regs)[PA_CL_CLIP_CNTL] = 0x3F | 1u << 16;
    (*regs)[VGT_INSTANCE_STEP_RATE_0] = 3;
    (*regs)[VGT_INSTANCE_STEP_RATE_1] = 5;
    (*regs)[VGT_PRIMITIVE_TYPE] = 0x13;
    // Only the low part of each word is the register offset: 0x10004 gives 4 and 0x20007 gives 7.
    context.indirect_params = {0x10004, 0x20007};
    // This reference and the two later ones, `again` and `plain`, name the same vertex slot, so
    // each block of checks has to come before the next build.
    const Shader::RuntimeInfo& info = Build(HwStage::Vertex, SwStage::Vertex);
    EXPECT_EQ(info.hw_vs_info.num_extra_positions, 1u);
    EXPECT_EQ(info.hw_vs_info.clip_plane_enables, 0x3Fu);
    EXPECT_EQ(info.hw_vs_info.depth_minus_w_to_w, 1);
    EXPECT_EQ(info.hw_vs_info.disable_clipping, 1);
    EXPECT_EQ(info.vs_info.step_rate_0, 3u);
    EXPECT_EQ(info.vs_info.step_rate_1, 5u);
    EXPECT_EQ(info.vs_info.base_vertex_reg_offset, 4);
    EXPECT_EQ(info.vs_info.base_instance_reg_offset, 7);
    EXPECT_EQ(info.vs_info.tess_emulated_primitive, 1);

    (*regs)[PA_CL_CLIP_CNTL] = 1u << 19;
    (*regs)[VGT_PRIMITIVE_TYPE] = 0x11;
    PipelineDeviceFacts clip_control;
    clip_control.depth_clip_control = true;
    // Bit 16 is clear now, so disabled clipping can come only from the primitive type.
    const Shader::RuntimeInfo& again = Build(HwStage::Vertex, SwStage::Vertex, clip_control);
    EXPECT_EQ(again.hw_vs_info.depth_minus_w_to_w, 0);
    EXPECT_EQ(again.hw_vs_info.disable_clipping, 1); // rectangle list
    EXPECT_EQ(again.vs_info.tess_emulated_primitive, 1);
    (*regs)[VGT_PRIMITIVE_TYPE] = 4;
    // With default device facts and a plain triangle list, bit 19 alone must turn the depth
    // conversion off, and clipping stays enabled.
    const Shader::RuntimeInfo& plain = Build(HwStage::Vertex, SwStage::Vertex);
    EXPECT_EQ(plain.hw_vs_info.depth_minus_w_to_w, 0); // DX clip space
    EXPECT_EQ(plain.hw_vs_info.disable_clipping, 0);
    EXPECT_EQ(plain.vs_info.tess_emulated_primitive, 0);
    EXPECT_EQ(plain.hw_vs_info.point_half_size, 0);

    // A point list takes the width half of PA_SU_POINT_SIZE, at least 1; other stages none.
    constexpr uint32_t kPaSuPointSize = 0xA280;
    (*regs)[VGT_PRIMITIVE_TYPE] = 1;
    (*regs)[kPaSuPointSize] = 0x30u << 16 | 0x10;
    // The upper 16 bits, 0x30, are used and the lower 0x10 is ignored; with the upper half zero,
    // the next check expects the minimum of 1.
    EXPECT_EQ(Build(HwStage::Vertex, SwStage::Vertex).hw_vs_info.point_half_size, 0x30);
    (*regs)[kPaSuPointSize] = 0x10;
    EXPECT_EQ(Build(HwStage::Vertex, SwStage::Vertex).hw_vs_info.point_half_size, 1);
    // The primitive type is still a point list, so the zero comes from the software stage alone.
    EXPECT_EQ(Build(HwStage::Vertex, SwStage::TessellationEval).hw_vs_info.point_half_size, 0);
}

TEST_F(RuntimeInfo, GeometryPart) {
    struct Case {
        uint32_t instance_cnt, num_instances;
    };
    // Bit 0 enables instancing and the count starts at bit 2: 0x0D gives 3, 0x0C has the count but
    // not the enable and gives 1, and 0x01 enables a count of zero, which is raised to 1.
    for (const Case c : {Case{0x0C, 1}, Case{0x0D, 3}, Case{0x01, 1}, Case{0x00, 1}}) {
        (*regs)[VGT_GS_INSTANCE_CNT] = c.instance_cnt;
        EXPECT_EQ(Build(HwStage::Geometry, SwStage::Geometry).gs_info.num_instances,
                  c.num_instances)
            << c.instance_cnt;
    }
    (*regs)[VGT_GS_MAX_VERT_OUT] = 0xFFFF;
    (*regs)[VGT_ESGS_RING_ITEMSIZE] = 12;
    (*regs)[VGT_GS_VERT_ITEMSIZE] = 20;
    (*regs)[VGT_GS_MODE] = 0xB;
    (*regs)[VGT_PRIMITIVE_TYPE] = 5;
    (*regs)[VGT_GS_OUT_PRIM_TYPE] = 2 | 3u << 6; // bit 27 clear: one type for all streams
    (*regs)[kStageRegs[1].pgm_lo] = 0x12345678;
    (*regs)[kStageRegs[1].pgm_lo + 1] = 0xFF;
    const Shader::GeometryRuntimeInfo& gs = Build(HwStage::Geometry, SwStage::Geometry).gs_info;
    // The vertex limit keeps 11 bits of 0xFFFF. Below, the mode 0xB comes out as 3 because its bit
    // 3 is dropped.
    EXPECT_EQ(gs.max_output_vertices, 0x7FFu);
    EXPECT_EQ(gs.ring_item_size_in, 12u);
    EXPECT_EQ(gs.ring_item_size_out, 20u);
    EXPECT_EQ(gs.mode, 3u);
    EXPECT_EQ(gs.input_primitive, 5u);
    EXPECT_EQ(gs.output_primitives, (std::array<uint32_t, 4>{2, 2, 2, 2}));
    // The address comes from the vertex stage's program registers, which hold it shifted right by
    // 8: high word 0xFF and low word 0x12345678 join and move up by eight bits.
    EXPECT_EQ(gs.copy_shader_address, 0xFF1234567800u);
    EXPECT_EQ(gs.copy_shader_words, 0u); // not mapped: no binary information
    // Tessellation with geometry takes the input primitive from the tessellator topology.
    (*regs)[VGT_SHADER_STAGES_EN] = 0xAD;
    (*regs)[VGT_TF_PARAM] = 1u << 5;
    // The primitive register still holds 5 but is now ignored: topology 1 at bit 5 gives primitive
    // type 2, and topology 3 gives 4.
    EXPECT_EQ(Build(HwStage::Geometry, SwStage::Geometry).gs_info.input_primitive, 2u);
    (*regs)[VGT_TF_PARAM] = 3u << 5;
    EXPECT_EQ(Build(HwStage::Geometry, SwStage::Geometry).gs_info.input_primitive, 4u);
}

// Each stream has a six-bit field, so stream 2 reads 3 from bit 12. Without bit 27 the field of
// stream 0 answers for every stream.
TEST(PrimitiveType, PerStreamOnlyWithBit27) {
    const uint32_t value = 1 | 2u << 6 | 3u << 12 | 4u << 18;
    for (uint32_t stream = 0; stream < 4; ++stream) {
        EXPECT_EQ(Vulkan::GetPrimitiveType(value, stream), 1u);
        EXPECT_EQ(Vulkan::GetPrimitiveType(value | 1u << 27, stream), stream + 1);
    }
}

// The columns follow the numeric order of the hardware stages. Pixel and vertex are on in every
// row, while export (0x08 or 0x10) and local (0x01 or 0x02) have two-bit fields in which either
// bit enables the stage.
TEST(StageEnabled, Table) {
    struct Case {
        uint32_t value;
        std::array<bool, 6> enabled; // fs vs gs es hs ls
    };
    const Case cases[] = {
        {0x00, {1, 1, 0, 0, 0, 0}}, {0x20, {1, 1, 1, 0, 0, 0}}, {0x08, {1, 1, 0, 1, 0, 0}},
        {0x10, {1, 1, 0, 1, 0, 0}}, {0x04, {1, 1, 0, 0, 1, 0}}, {0x01, {1, 1, 0, 0, 0, 1}},
        {0x02, {1, 1, 0, 0, 0, 1}}, {0xAD, {1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        for (uint32_t stage = 0; stage < 6; ++stage) {
            EXPECT_EQ(Vulkan::IsStageEnabled(c.value, static_cast<HwStage>(stage)),
                      c.enabled[stage])
                << std::hex << c.value << " stage " << stage;
        }
    }
}

// Each case uses a value just outside the handled range: stream 4 where 0 to 3 exist, the compute
// stage, which has no enable field, and tessellator topology 4. The threadsafe style runs the test
// binary again for each death check instead of continuing in a bare fork.
TEST(RuntimeInfoDeathTest, UnreachableRegisterValuesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Vulkan::GetPrimitiveType(1u << 27, 4), ::testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(Vulkan::IsStageEnabled(0, HwStage::Compute), ::testing::ExitedWithCode(23),
                "Unreachable code!");
    // The fixture is built inside the statement, so its registers are set up only in the child
    // process that is expected to exit.
    EXPECT_EXIT(
        {
            RegsFixture f;
            (*f.regs)[VGT_SHADER_STAGES_EN] = 0xAD;
            (*f.regs)[VGT_TF_PARAM] = 4u << 5;
            Vulkan::BuildRuntimeInfo({}, f.context, HwStage::Geometry, SwStage::Geometry);
        },
        ::testing::ExitedWithCode(23), "Unreachable code!");
}

// One parameter register serves both stages: type 2 in the low bits is quads, partitioning 3 at
// bit 2 is fractional even and topology 2 at bit 5 is clockwise triangles. The control point
// counts, 3 in and 4 out, sit at bits 8 and 14 of the other register.
TEST_F(RuntimeInfo, TessellationParts) {
    (*regs)[VGT_LS_HS_CONFIG] = 3u << 8 | 4u << 14;
    (*regs)[VGT_TF_PARAM] = 2 | 3u << 2 | 2u << 5;
    (*regs)[kStageRegs[4].rsrc1 + 1] = 1u << 7;
    const Shader::RuntimeInfo& tcs = Build(HwStage::Hull, SwStage::TessellationControl);
    EXPECT_EQ(tcs.tcs_info.num_input_cp, 3u);
    EXPECT_EQ(tcs.tcs_info.num_output_cp, 4u);
    EXPECT_EQ(tcs.tcs_info.tess_type, Shader::TessType::Quads);
    EXPECT_EQ(tcs.tcs_info.offchip_lds, 1);
    // Evaluation has its own software stage and so its own slot; this build leaves `tcs` as it
    // was.
    const Shader::RuntimeInfo& tes = Build(HwStage::Vertex, SwStage::TessellationEval);
    EXPECT_EQ(tes.tes_info.tess_type, Shader::TessType::Quads);
    EXPECT_EQ(tes.tes_info.tess_topology, Shader::TessTopology::TriangleCw);
    EXPECT_EQ(tes.tes_info.tess_partitioning, Shader::TessPartitioning::FractionalEven);
    (*regs)[VGT_ESGS_RING_ITEMSIZE] = 9;
    // The same software stage on the export hardware stage also fills the ring item size.
    EXPECT_EQ(Build(HwStage::Export, SwStage::TessellationEval).es_info.ring_item_size, 9u);
}

} // namespace
} // namespace PipelineCacheTest

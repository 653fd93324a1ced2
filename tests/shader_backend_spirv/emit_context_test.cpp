// The emit context's types, constants and IR values, and the stage interface as the
// disassembly shows it: locations, built-ins and interpolation decorations per stage.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "tests/shader_backend_spirv/fetch_snapshot_double.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace Shader;
using namespace EmitContextTest;
using Backend::SPIRV::NumberClass;
using IR::Attribute;
using SpirvBuilder::Id;

// The search resumes one character past the start of the previous hit, so overlapping matches are
// counted too: "aa" occurs twice in "aaa". A match may sit anywhere inside a line, so a short
// fragment such as "BuiltIn BaryCoordKHR" is enough.
size_t Count(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

TEST(EmitContextTypes, FloatWidthsFollowTheShadersUse) {
    // This fixture sets no feature flag, so the 16-bit and 64-bit float ids must stay null. The
    // 32-bit and bool types are expected regardless of flags.
    StageFixture plain(HwStage::Compute, SwStage::Compute);
    {
        EmitContext ctx(plain.profile, plain.runtime_info, plain.info, plain.binding, plain.extras);
        // The index is the component count: 1 is the scalar and 2 to 4 are vectors, as the
        // f16vec3_id and f64vec4_id names below show. Index 0 is therefore not checked.
        for (uint32_t n = 1; n <= 4; ++n) {
            EXPECT_FALSE(ctx.F16[n]) << n;
            EXPECT_FALSE(ctx.F64[n]) << n;
            EXPECT_TRUE(ctx.F32[n] && ctx.U32[n] && ctx.S32[n] && ctx.U1[n]) << n;
        }
        EXPECT_FALSE(ctx.frexp_result_f64);
        EXPECT_FALSE(ctx.physical_pointer_u32);
        // The null ids show that nothing was stored in the context. The text shows in addition
        // that no such type was declared in the module under its name.
        const std::string text = DisassembleNamed(EmitWithBody(ctx));
        EXPECT_TRUE(LacksLines(text, {"frexp_result_f64", "f16_id", "f64_id"}));
        EXPECT_TRUE(HasLines(text, {"OpMemoryModel Logical GLSL450"}));
    }
    StageFixture wide(HwStage::Compute, SwStage::Compute);
    wide.info.uses_fp16 = true;
    wide.info.uses_fp64 = true;
    // DMA is what brings in the physical pointer type and moves the memory model from Logical to
    // PhysicalStorageBuffer64. The two buffers added below have to accompany the flag.
    wide.info.uses_dma = true;
    // Device addresses come with the page table and the fault bitmap their helper reads.
    for (const auto& [kind, type] : {std::pair{BufferKind::DmaPageTable, IR::Type::U64},
                                     std::pair{BufferKind::DmaFaultBuffer, IR::Type::U32}}) {
        BufferBinding buffer;
        buffer.sharp_dwords = BufferSharp(4, 4);
        buffer.buffer_kind = kind;
        buffer.used_types = type;
        // The fault bitmap is the written one of the pair and is accessed as 32-bit words. The
        // page table stays read-only with 64-bit entries.
        buffer.is_written = kind == BufferKind::DmaFaultBuffer;
        wide.info.buffers.push_back(buffer);
    }
    // The context is built after the flags and buffers are in place, because the ids tested right
    // below come from its construction.
    EmitContext ctx(wide.profile, wide.runtime_info, wide.info, wide.binding, wide.extras);
    for (uint32_t n = 1; n <= 4; ++n) {
        EXPECT_TRUE(ctx.F16[n] && ctx.F64[n]) << n;
    }
    EXPECT_TRUE(ctx.frexp_result_f64 && ctx.physical_pointer_u32);
    const std::string text = DisassembleNamed(EmitWithBody(ctx));
    EXPECT_TRUE(HasLines(text, {"OpName %f16vec3_id \"f16vec3_id\"", "OpName %f64vec4_id",
                                "OpName %frexp_result_f64", "%f64_id = OpTypeFloat 64",
                                "OpMemoryModel PhysicalStorageBuffer64 GLSL450",
                                "OpString \"0x1234abcd5678ef00\""}));
}

TEST(EmitContextTypes, ConstantsHoldTheirValues) {
    StageFixture stage(HwStage::Compute, SwStage::Compute);
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.binding, stage.extras);
    // The builder hands back the existing id when the same type and value are requested again.
    // Comparing ids therefore checks both the value and the type of the stored constant, without
    // reading the disassembly.
    EXPECT_EQ(ctx.OpConstant(ctx.U32[1], 1u), ctx.u32_one);
    EXPECT_EQ(ctx.OpConstant(ctx.U64, uint64_t{0}), ctx.u64_zero);
    // The literal is two pi rounded to a float. A stored constant that differed in the last bit
    // would get another id and fail here.
    EXPECT_EQ(ctx.OpConstant(ctx.F32[1], 6.2831855f), ctx.f32_two_pi);
    EXPECT_EQ(ctx.OpConstant(ctx.U8, 1u), ctx.u8_one);
    // Equal values of different types must not share an id, since a SPIR-V constant carries its
    // type.
    EXPECT_NE(ctx.u8_one, ctx.u32_one);
}

TEST(EmitContextDef, ImmediatesBecomeConstantsAndInstructionsTheirDefinition) {
    StageFixture stage(HwStage::Compute, SwStage::Compute);
    // Without this flag there is no F64[1] type, and the 2.5 immediate below is a double that
    // needs it.
    stage.info.uses_fp64 = true;
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.binding, stage.extras);
    EXPECT_EQ(ctx.Def(IR::Value{true}), ctx.true_value);
    EXPECT_EQ(ctx.Def(IR::Value{false}), ctx.false_value);
    // An empty value gives the null id and does not stop, unlike the unsupported immediate types
    // in the death test below.
    EXPECT_EQ(ctx.Def(IR::Value{}), Id{});
    // Two requests for 7 must give one id, and a 1 must resolve to the constant the context
    // already holds. Immediates thus share constants with the rest of the module.
    const Id seven = ctx.Def(IR::Value{7u});
    EXPECT_EQ(ctx.Def(IR::Value{7u}), seven);
    EXPECT_EQ(ctx.Def(IR::Value{1u}), ctx.u32_one);
    EXPECT_EQ(ctx.Def(IR::Value{uint64_t{1}}), ctx.u64_one);
    EXPECT_EQ(ctx.Def(IR::Value{1.0f}), ctx.f32_one);
    EXPECT_EQ(ctx.Def(IR::Value{2.5}), ctx.OpConstant(ctx.F64[1], 2.5));
    // A string has no constant to compare against, so the check is just that some id comes back.
    EXPECT_TRUE(ctx.Def(IR::Value{"x = %u"}));

    IR::Inst inst(IR::Opcode::IAdd32);
    EXPECT_EQ(ctx.Def(IR::Value{&inst}), Id{}); // not emitted yet
    // The value holds a pointer to the instruction, so a definition set afterwards is seen by the
    // next Def call. The 42 is an arbitrary id that no builder call produced.
    inst.SetDefinition(42);
    EXPECT_EQ(ctx.Def(IR::Value{&inst}), Id{42});
}

using EmitContextDefDeathTest = testing::Test;

TEST_F(EmitContextDefDeathTest, OtherImmediateTypesStop) {
    StageFixture stage(HwStage::Compute, SwStage::Compute);
    EmitContext ctx(stage.profile, stage.runtime_info, stage.info, stage.binding, stage.extras);
    // EXPECT_EXIT runs its statement in a child process, so the same context can serve both
    // checks. The exit code and the message must both match, which keeps an unrelated crash from
    // passing.
    EXPECT_EXIT(ctx.Def(IR::Value{uint16_t{3}}), testing::ExitedWithCode(23), "Immediate type U16");
    EXPECT_EXIT(ctx.Def(IR::Value{Attribute::Param0}), testing::ExitedWithCode(23),
                "Immediate type Attribute");
}

// --- Stage interface ---

void Inputs(StageFixture& s, uint32_t count) {
    // Gives the first count inputs a parameter index equal to their slot and the same plain
    // interpolation entry. It overwrites those fields, so tests call it first and then change
    // single slots.
    s.runtime_info.fs_info.num_inputs = count;
    for (uint32_t i = 0; i < count; ++i) {
        s.runtime_info.fs_info.inputs[i].param_index = static_cast<uint8_t>(i);
        s.info.interpolation[i] = {1, 0};
    }
}

TEST(EmitContextInterface, FragmentInputsTakeTheirInterpolationAndLocations) {
    StageFixture s(HwStage::Pixel, SwStage::Fragment);
    Inputs(s, 4);
    s.runtime_info.fs_info.inputs[2].is_default = 1; // default, not flat: no variable
    // The variable name follows the input slot while the location follows param_index. Slot 3 is
    // therefore still fs_in_attr3, but its location comes from the 9.
    s.runtime_info.fs_info.inputs[3].param_index = 9;
    // The first number of an entry selects the interpolation and the second the sampling position.
    // The expected text below has {4, 0} as Flat, {2, 5} as NoPerspective with Centroid, and {1,
    // 6} as Sample without Flat.
    s.info.interpolation[0] = {4, 0};
    s.info.interpolation[1] = {2, 5};
    s.info.interpolation[3] = {1, 6};
    // The clip input takes location 0 and pushes the parameters up by one. Slots 0 and 1 land on
    // locations 1 and 2, and slot 3 with param_index 9 lands on 10.
    s.runtime_info.fs_info.emulate_clip_distances = 1; // the clip input follows the four
    s.Load(Attribute::FragCoord);
    s.Load(Attribute::SampleIndex);
    s.Store(Attribute::Depth);
    s.Store(Attribute::RenderTarget0);
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    EXPECT_FALSE(ctx.input_params[2].id[0]);
    // The clip record sits at index 4, after the four input slots, even though slot 2 got no
    // variable. Its index follows the number of inputs and not the number of declared variables.
    EXPECT_TRUE(ctx.input_params[4].id[0]); // the clip input's record
    EXPECT_FALSE(ctx.input_params[4].is_array);
    const std::string text = DisassembleNamed(EmitWithBody(ctx));
    // SampleIndex is an integer input, and Vulkan requires Flat on integer fragment inputs, hence
    // the second decoration on sample_index.
    EXPECT_TRUE(HasLines(text, {
                                   "OpDecorate %fs_in_attr0 Location 1",
                                   "OpDecorate %fs_in_attr0 Flat",
                                   "OpDecorate %fs_in_attr1 Location 2",
                                   "OpDecorate %fs_in_attr1 NoPerspective",
                                   "OpDecorate %fs_in_attr1 Centroid",
                                   "OpDecorate %fs_in_attr3 Location 10",
                                   "OpDecorate %fs_in_attr3 Sample",
                                   "OpDecorate %cldist_attr0 Location 0",
                                   "OpDecorate %frag_coord BuiltIn FragCoord",
                                   "OpDecorate %sample_index BuiltIn SampleId",
                                   "OpDecorate %sample_index Flat",
                                   "OpDecorate %frag_depth BuiltIn FragDepth",
                                   "OpDecorate %frag_color0 Location 0",
                               }));
    EXPECT_TRUE(LacksLines(text, {"fs_in_attr2", "OpDecorate %fs_in_attr3 Flat",
                                  "OpDecorate %cldist_attr0 Flat"}));
}

TEST(EmitContextInterface, KhrBarycentricsDeclareTheSampleIndexAndTwoNoPerspectiveInputs) {
    StageFixture s(HwStage::Pixel, SwStage::Fragment);
    s.profile.supports_fragment_barycentric = true;
    // Four attributes are loaded but three barycentric variables are expected. The two smooth ones
    // share a single built-in, while the two no-perspective ones get a variable each.
    for (auto a : {Attribute::BaryCoordSmooth, Attribute::BaryCoordSmoothSample,
                   Attribute::BaryCoordNoPersp, Attribute::BaryCoordNoPerspSample}) {
        s.Load(a);
    }
    Inputs(s, 1);
    // Interpolation value 3 asks for the raw per-vertex values, so the input becomes an array with
    // one element per vertex and carries the _p suffix.
    s.info.interpolation[0] = {3, 0};
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    // The test never loads SampleIndex. The variable must exist anyway, because the sample
    // barycentrics bring it in.
    EXPECT_TRUE(ctx.sample_index && ctx.bary_coord_khr);
    EXPECT_FALSE(ctx.bary_coord_smooth);
    EXPECT_NE(ctx.bary_coord_linear, ctx.bary_coord_linear_sample);
    EXPECT_TRUE(ctx.input_params[0].is_array);
    const std::string text = DisassembleNamed(EmitWithBody(ctx));
    EXPECT_EQ(Count(text, "BuiltIn BaryCoordNoPerspKHR"), 2u) << text;
    EXPECT_EQ(Count(text, "BuiltIn BaryCoordKHR"), 1u) << text;
    // The pointer type is matched up to the array length, so the line pins the vec4 array but not
    // its size.
    EXPECT_TRUE(HasLines(text, {"OpDecorate %sample_index BuiltIn SampleId",
                                "OpDecorate %fs_in_attr0_p PerVertexKHR",
                                "%fs_in_attr0_p = OpVariable %_ptr_Input__arr_f32vec4_id_"}));
}

TEST(EmitContextInterface, AmdBarycentricsAndExplicitInterpolation) {
    StageFixture s(HwStage::Pixel, SwStage::Fragment);
    s.profile.supports_explicit_vertex_parameter = true;
    s.profile.supports_fragment_barycentric = true; // AMD wins for the built-ins
    for (auto a : {Attribute::BaryCoordSmooth, Attribute::BaryCoordPullModel,
                   Attribute::BaryCoordNoPerspSample}) {
        s.Load(a);
    }
    Inputs(s, 1);
    s.info.interpolation[0] = {3, 0};
    // The callback runs while the function body is open. DefineAmdPerVertexAttribs emits
    // InterpolateAtVertexAMD instructions, which are valid only inside a function, so it cannot be
    // called on a context without one.
    const std::string text = DisassembleNamed(BuildModule(s, [](EmitContext& ctx) {
        ctx.DefineAmdPerVertexAttribs();
        EXPECT_TRUE(ctx.input_params[0].is_loaded);
        // Each vertex's value has its own id. Equal ids here would mean that two vertices read the
        // same data.
        EXPECT_NE(ctx.input_params[0].id[1], ctx.input_params[0].id[2]);
    }));
    EXPECT_TRUE(HasLines(text, {"BuiltIn BaryCoordSmoothAMD", "BuiltIn BaryCoordPullModelAMD",
                                "BuiltIn BaryCoordNoPerspSampleAMD",
                                "OpDecorate %fs_in_attr0_p ExplicitInterpAMD",
                                "InterpolateAtVertexAMD"}));
    EXPECT_TRUE(LacksLines(text, {"BaryCoordKHR", "FragCoord"}));
}

TEST(EmitContextInterface, FragmentOutputsByColourBufferAndDualSource) {
    StageFixture s(HwStage::Pixel, SwStage::Fragment);
    s.Store(Attribute::RenderTarget0);
    s.Store(Attribute::RenderTarget1);
    // The number format field starts at bit 6 of this word, so 4 is stored as 256 and 5 as 320.
    // The remaining bits stay zero.
    s.runtime_info.fs_info.color_buffers[0].record_lo = 4u << 6; // Uint
    s.runtime_info.fs_info.color_buffers[1].record_lo = 5u << 6; // Sint
    // With dual source blending both outputs share location 0 and are told apart by Index 0 and 1.
    // Their component types still come from two separate colour buffers, so one is unsigned and
    // the other signed.
    s.runtime_info.fs_info.dual_source_blend = 1;
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    EXPECT_EQ(ctx.frag_outputs[0].component_type, ctx.U32[1]);
    EXPECT_EQ(ctx.frag_outputs[1].component_type, ctx.S32[1]);
    EXPECT_TRUE(ctx.frag_outputs[0].is_integer);
    const std::string text = DisassembleNamed(EmitWithBody(ctx));
    EXPECT_TRUE(HasLines(text, {"OpDecorate %frag_color0 Location 0",
                                "OpDecorate %frag_color0 Index 0",
                                "OpDecorate %frag_color1 Location 0",
                                "OpDecorate %frag_color1 Index 1",
                                "%frag_color0 = OpVariable %_ptr_Output_u32vec4_id Output",
                                "%frag_color1 = OpVariable %_ptr_Output_i32vec4_id Output"}));
}

// Backs the user data of both fetch shader tests. The first test fills dwords 0 to 7 with two
// buffer descriptors, and the second assigns it without writing to it.
std::array<uint32_t, 16> g_user_data;

std::optional<ParsedFetchShader> TwoAttributes(const Info&) {
    ParsedFetchShader fetch;
    // The first number is the semantic, which becomes the location: 0 and 3. The fifth is the
    // dword where the descriptor starts in the user data, 0 and 4, matching the copies made by the
    // test. The last one marks the second attribute as per instance.
    fetch.attributes = {{0, 4, 4, kFetchSharpInUserData, 0, 0},
                        {3, 8, 4, kFetchSharpInUserData, 4, 1}};
    return fetch;
}

// The formats are kept as raw numbers and cast at the call, so the table can list hardware values
// directly.
struct VertexClassCase {
    uint32_t number_format;
    uint32_t data_format;
    NumberClass expected;
};

TEST(EmitContextInterface, VertexAttributesTakeTheirClassFromTheBufferFormat) {
    // The number format alone does not decide the class: 7 gives Uint with data format 1 but Float
    // with 14, and 0 gives Uint with 4 but Float with 10. The normalised formats become Float when
    // they are not read raw.
    const VertexClassCase cases[] = {
        {7, 1, NumberClass::Uint},   // Float with data format 1 reads raw bits
        {7, 14, NumberClass::Float}, {0, 4, NumberClass::Uint},   // Unorm 32: raw
        {0, 10, NumberClass::Float}, {1, 10, NumberClass::Float}, // Snorm
        {2, 10, NumberClass::Uint},  {4, 10, NumberClass::Uint},   {3, 10, NumberClass::Sint},
        {5, 10, NumberClass::Sint},  {6, 10, NumberClass::Sint},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Backend::SPIRV::VertexNumberClass(
                      static_cast<AmdGpu::NumberFormat>(c.number_format),
                      static_cast<AmdGpu::DataFormat>(c.data_format)),
                  c.expected)
            << c.number_format << " " << c.data_format;
    }

    StageFixture s(HwStage::Vertex, SwStage::Vertex);
    // These two descriptors repeat rows of the table: (7, 1) must give an unsigned input and (5,
    // 10) a signed one. The rest of the test follows that class through to the declared variable
    // types.
    const auto first = BufferSharp(7, 1);
    const auto second = BufferSharp(5, 10);
    std::copy(first.begin(), first.end(), g_user_data.begin());
    std::copy(second.begin(), second.end(), g_user_data.begin() + 4);
    s.info.user_data = g_user_data;
    s.info.has_fetch_shader = true;
    Shader::Test::SnapshotFetchShader fetch;
    // The fetch shader has to be installed before the context is built, since the vertex inputs
    // are declared during construction. Once the context exists the double can be reset, and the
    // checks below run without it.
    fetch.Use(s.info, TwoAttributes(s.info));
    s.Store(Attribute::Position0);
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    fetch.Reset();
    EXPECT_EQ(ctx.input_params[0].component_type, ctx.U32[1]);
    // Records are indexed by semantic, so the second attribute is found at 3 and not at 1.
    EXPECT_EQ(ctx.input_params[3].component_type, ctx.S32[1]);
    const std::string text = DisassembleNamed(EmitWithBody(ctx));
    // Neither vertex_index nor instance_index is loaded by the test, yet both are expected in the
    // module. The per-instance attribute also has its own name prefix.
    EXPECT_TRUE(HasLines(text, {"OpDecorate %vs_in_attr0 Location 0",
                                "OpDecorate %vs_instance_attr3 Location 3",
                                "%vs_in_attr0 = OpVariable %_ptr_Input_u32vec4_id Input",
                                "OpDecorate %vertex_index BuiltIn VertexIndex",
                                "OpDecorate %instance_index BuiltIn InstanceIndex",
                                "OpDecorate %output_position BuiltIn Position"}));
}

TEST(EmitContextInterface, ClipEmulationShiftsParametersAndKeepsTheirRecords) {
    StageFixture s(HwStage::Vertex, SwStage::Vertex);
    // Clip emulation needs both this flag and the hardware vertex stage. The next test sets the
    // flag on the export stage and gets the ordinary built-in.
    s.profile.is_nvidia = true;
    s.Store(Attribute::ClipDistance);
    // Param0 is left out on purpose, so the number of parameters, two, differs from the highest
    // index plus one, three. Using the count as the next free slot would overwrite Param2.
    s.Store(Attribute::Param1);
    s.Store(Attribute::Param2);
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    // Two parameters were defined: the clip record must not take Param2's slot.
    const Id param2 = ctx.output_params[2].id[0];
    EXPECT_TRUE(param2);
    EXPECT_NE(param2, ctx.clip_distances);
    EXPECT_EQ(ctx.output_params[3].id[0], ctx.clip_distances);
    const std::string text = DisassembleNamed(EmitWithBody(ctx));
    // The emulated clip output occupies location 0, so Param1 moves to location 2 and Param2 to 3.
    // This is the same shift by one that the fragment test expects on the input side.
    EXPECT_TRUE(HasLines(text, {"OpDecorate %out_attr1 Location 2",
                                "OpDecorate %out_attr2 Location 3",
                                "OpDecorate %cldist_attr0 Location 0"}));
    EXPECT_TRUE(LacksLines(text, {"BuiltIn ClipDistance"}));
}

TEST(EmitContextInterface, ClipDistancesAreZeroInitialisedBuiltIns) {
    StageFixture s(HwStage::Export, SwStage::Vertex);
    s.profile.is_nvidia = true; // not on the vs stage: no emulation
    s.Store(Attribute::ClipDistance);
    s.Store(Attribute::CullDistance);
    s.Store(Attribute::PointSize);
    const std::string text = DisassembleNamed(BuildModule(s));
    // The last entry is the initialiser: an array of eight floats with every element zero.
    // Distances the shader does not write then hold zero instead of an undefined value.
    EXPECT_TRUE(HasLines(text, {"OpDecorate %clip_distances BuiltIn ClipDistance",
                                "OpDecorate %cull_distances BuiltIn CullDistance",
                                "OpDecorate %output_point_size BuiltIn PointSize",
                                "= OpConstantComposite %_arr_f32_id_u32_id_8 %f32_id_0 %f32_id_0 "
                                "%f32_id_0 %f32_id_0 %f32_id_0 %f32_id_0 %f32_id_0 %f32_id_0"}));
}

TEST(EmitContextInterface, TessellationArraysAndPatches) {
    StageFixture control(HwStage::Hull, SwStage::TessellationControl);
    // Strides are in bytes and a vector takes 16, so 36 rounds up to three vectors. The expected
    // input type is three vectors for each of 32 control points, and the output type is one vector
    // for each of four.
    control.runtime_info.tcs_info.input_cp_stride = 36; // three vectors
    control.runtime_info.tcs_info.output_cp_stride = 16;
    control.runtime_info.tcs_info.num_output_cp = 4;
    // Bits 0 and 3 select patch_out0 and patch_out3. Patch locations start after the per-vertex
    // output vectors, of which there is one here, giving 0 + 1 = 1 and 3 + 1 = 4.
    control.info.patch_mask = 0b1001;
    // The outer factors alone are flagged, so TessLevelInner must not be declared.
    control.info.stores_outer_tess_factors = true;
    std::string text = DisassembleNamed(BuildModule(control));
    EXPECT_TRUE(HasLines(text, {"OpDecorate %in_attrs Location 0",
                                "OpDecorate %out_attrs Location 0",
                                "OpDecorate %patch_out0 Location 1",
                                "OpDecorate %patch_out3 Location 4",
                                "OpDecorate %patch_out3 Patch",
                                "OpDecorate %output_tess_level_outer BuiltIn TessLevelOuter",
                                "OpDecorate %output_tess_level_outer Patch",
                                "%_arr__arr_f32vec4_id_u32_id_3_u32_id_32",
                                "%_arr__arr_f32vec4_id_u32_id_1_u32_id_4",
                                "BuiltIn InvocationId", "BuiltIn PatchVertices"}));
    EXPECT_TRUE(LacksLines(text, {"TessLevelInner"}));

    // No strides: no arrays, and the patches start at location 0.
    StageFixture eval(HwStage::Vertex, SwStage::TessellationEval);
    eval.info.patch_mask = 0b10;
    // The evaluation stage runs as a hardware vertex stage here, so its parameter is an ordinary
    // output at its own index and not part of an output array.
    eval.Store(Attribute::Param3);
    text = DisassembleNamed(BuildModule(eval));
    EXPECT_TRUE(HasLines(text, {"OpDecorate %patch_in1 Location 1", "OpDecorate %patch_in1 Patch",
                                "OpDecorate %out_attr3 Location 3", "BuiltIn TessCoord"}));
    EXPECT_TRUE(LacksLines(text, {"in_attrs", "out_attrs"}));
}

TEST(EmitContextInterface, PassThroughHullOutputsItsInputControlPoints) {
    // RuntimeInfo takes the software stage first, the reverse of StageFixture's argument order.
    RuntimeInfo runtime(SwStage::TessellationControl, HwStage::Hull);
    runtime.tcs_info.num_input_cp = 3;
    runtime.tcs_info.num_output_cp = 1;
    EXPECT_EQ(Backend::SPIRV::HullOutputVertices(runtime), 3u);
    // The first result is the input count, 3, with output_base left at its default. Once it is set
    // to 4, the hull shader's own output count, 1, applies.
    runtime.tcs_info.output_base = 4;
    EXPECT_EQ(Backend::SPIRV::HullOutputVertices(runtime), 1u);
}

TEST(EmitContextInterface, LocalStageWritesOnlyItsOutputArray) {
    // The pipeline cache gives the stride in the runtime record; the extras' value wins.
    struct Case {
        uint32_t extras_stride;
        uint32_t runtime_stride;
        const char* array;
    };
    // Strides are rounded up to 16-byte vectors: 20 gives 2, 36 gives 3 and 16 gives 1. In the
    // second row a zero in the extras falls back to the runtime stride. In the third both are set
    // and the smaller extras value must win.
    const Case cases[] = {
        {20, 0, "%out_attrs = OpVariable %_ptr_Output__arr_f32vec4_id_u32_id_2"},
        {0, 36, "%out_attrs = OpVariable %_ptr_Output__arr_f32vec4_id_u32_id_3"},
        {16, 36, "%out_attrs = OpVariable %_ptr_Output__arr_f32vec4_id_u32_id_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.array);
        StageFixture s(HwStage::Local, SwStage::Vertex);
        s.extras.ls_stride = c.extras_stride;
        s.runtime_info.hs_info.tess_constants_word0 = c.runtime_stride;
        s.Store(Attribute::Param0);
        EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
        // Storing Param0 creates no output variable of its own on the local stage. The write goes
        // into the out_attrs array, so this record stays empty.
        EXPECT_FALSE(ctx.output_params[0].id[0]);
        const std::string text = DisassembleNamed(EmitWithBody(ctx));
        EXPECT_TRUE(HasLines(text, {"OpDecorate %out_attrs Location 0", c.array}));
    }
}

TEST(EmitContextInterfaceDeathTest, LocalStageWritePastTheHullInputStops) {
    StageFixture s(HwStage::Local, SwStage::Vertex);
    s.info.pgm_hash = 0x77;
    // A 32-byte stride holds two vectors, Param0 at bytes 0 to 15 and Param1 at 16 to 31. Param2
    // would begin at byte 32, just past the end.
    s.runtime_info.hs_info.tess_constants_word0 = 32;
    s.Store(Attribute::Param2);
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    // Building the context succeeds even with the store recorded. The bound is checked when the
    // write is emitted, so that call alone is placed in the death assertion.
    EXPECT_DEATH(Backend::SPIRV::EmitSetAttribute(ctx, Attribute::Param2, ctx.f32_zero, 0),
                 "Local shader 0x77 writes Param2 past the hull stage's 32-byte input control "
                 "points");
}

TEST(EmitContextInterface, GeometryPerVertexBlockAndAttributes) {
    StageFixture s(HwStage::Geometry, SwStage::Geometry);
    s.runtime_info.gs_info.input_primitive = 12; // six vertices
    // Inputs and outputs are sized from different fields. With these values the inputs stop at
    // gs_in_attr1, while the copy shader's attribute count of 3 carries the outputs up to
    // out_attr2.
    s.runtime_info.gs_info.ring_item_size_in = 12;
    s.runtime_info.gs_info.max_output_vertices = 4;
    s.runtime_info.gs_info.num_instances = 1;
    s.info.copy_shader.attribute_count = 3;
    const std::string text = DisassembleNamed(BuildModule(s));
    // The six vertices of the primitive show up as the length of the gl_in array, whose elements
    // are the per-vertex block.
    EXPECT_TRUE(HasLines(text, {"OpDecorate %gl_PerVertex Block",
                                "OpMemberDecorate %gl_PerVertex 0 BuiltIn Position",
                                "OpMemberDecorate %gl_PerVertex 2 BuiltIn ClipDistance",
                                "%gl_in = OpVariable %_ptr_Input__arr_gl_PerVertex_u32_id_6 Input",
                                "OpDecorate %gs_in_attr1 Location 1",
                                "OpDecorate %out_attr2 Location 2"}));
    EXPECT_TRUE(LacksLines(text, {"gs_in_attr2"}));
}

TEST(EmitContextInterface, ComputeBuiltinsAndTheWorkgroupIndex) {
    StageFixture s(HwStage::Compute, SwStage::Compute);
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    s.Load(Attribute::WorkgroupIndex);
    EXPECT_TRUE(s.info.uses_workgroup_index());
    // The index is computed with an OpIAdd, so DefineWorkgroupIndex must run inside the open
    // function body. Its inputs are the WorkgroupId and NumWorkgroups built-ins, which the
    // recorded load is enough to declare.
    const std::string text = DisassembleNamed(BuildModule(s, [](EmitContext& ctx) {
        ctx.DefineWorkgroupIndex();
        EXPECT_TRUE(ctx.workgroup_index);
    }));
    EXPECT_TRUE(HasLines(text, {"BuiltIn WorkgroupId", "BuiltIn NumWorkgroups",
                                "%workgroup_index = OpIAdd %u32_id"}));
    EXPECT_TRUE(LacksLines(text, {"LocalInvocation"}));
}

// --- Fatal combinations ---

using EmitContextInterfaceDeathTest = testing::Test;

TEST_F(EmitContextInterfaceDeathTest, InvalidCombinationsStopWithTheirMessage) {
    StageFixture dual(HwStage::Pixel, SwStage::Fragment);
    dual.runtime_info.fs_info.dual_source_blend = 1;
    // Dual source blending has room for two outputs at one location, so a third render target is
    // the smallest case that must stop.
    for (auto a : {Attribute::RenderTarget0, Attribute::RenderTarget1, Attribute::RenderTarget2}) {
        dual.Store(a);
    }
    EXPECT_EXIT(BuildModule(dual), testing::ExitedWithCode(23),
                "Dual source blending enabled, there must be at most two MRT exports");

    StageFixture gs(HwStage::Geometry, SwStage::Geometry);
    // Each combination below stops in its own child process, so the following checks still run in
    // this one.
    gs.runtime_info.gs_info.input_primitive = 19; // quad list
    EXPECT_EXIT(BuildModule(gs), testing::ExitedWithCode(23), "Unreachable code!");

    // The cast makes a stage value outside the handled ones. The message must include the number,
    // so that a bad stage can be identified from the log.
    StageFixture stage(HwStage::Compute, static_cast<SwStage>(9));
    EXPECT_EXIT(BuildModule(stage), testing::ExitedWithCode(23), "Unreachable code!\nStage 9");

    StageFixture shared(HwStage::Vertex, SwStage::Vertex);
    // Shared memory types belong to compute, so setting one on a vertex stage must trip an
    // assertion.
    shared.info.shared_types = IR::Type::U32;
    EXPECT_EXIT(BuildModule(shared), testing::ExitedWithCode(23), "Assertion Failed!");
}

std::optional<ParsedFetchShader> SemanticPastTheLast(const Info&) {
    ParsedFetchShader fetch;
    // Semantics run from 0 to 31, so 32 is the first value out of range. The other fields match
    // the first attribute of TwoAttributes, leaving the semantic as the one difference.
    fetch.attributes = {{32, 4, 4, kFetchSharpInUserData, 0, 0}};
    return fetch;
}

TEST_F(EmitContextInterfaceDeathTest, FetchSemanticAbove31Stops) {
    StageFixture s(HwStage::Vertex, SwStage::Vertex);
    s.info.user_data = g_user_data;
    s.info.has_fetch_shader = true;
    Shader::Test::SnapshotFetchShader fetch;
    fetch.Use(s.info, SemanticPastTheLast(s.info));
    EXPECT_EXIT(BuildModule(s), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace

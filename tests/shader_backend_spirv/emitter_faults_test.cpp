// The emitters' clear stops and single-shader warnings: user-data slots beyond the push block,
// barycentric reads on a device without either extension, patch ids outside the generic range,
// unpatched or out-of-range buffer handles, and the one warning per shader for a constant read
// that has no place in the flat buffer. Also the module-level shape of a few emitters.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/basic_block.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "tests/support/gpu_log_capture.h"

namespace EmitContextTest {
namespace {

using namespace Shader;
namespace SPIRV = Shader::Backend::SPIRV;

// The name spirv-dis gives the U32 constant of the value ("" when there is none).
std::string U32Constant(const std::string& text, uint32_t value) {
    // The trailing newline makes the whole value match: a search for 3 must not stop at the
    // constant 30.
    const std::string tail = " = OpConstant %u32_id " + std::to_string(value) + "\n";
    const size_t at = text.find(tail);
    if (at == std::string::npos) {
        return {};
    }
    // The last percent sign before the match opens the result id, so the cut runs from there to
    // the blank before the equals sign.
    const size_t start = text.rfind('%', at);
    return text.substr(start, at - start);
}

// Builds the barrier line from the ids that the disassembly itself gives the three constants. A
// constant that the module lacks yields an empty name, and the line then has a gap that a
// disassembled barrier doesn't have.
std::string Barrier(const std::string& text, uint32_t execution, uint32_t memory,
                    uint32_t semantics) {
    return "OpControlBarrier " + U32Constant(text, execution) + " " + U32Constant(text, memory) +
           " " + U32Constant(text, semantics) + "\n";
}

// Holds a fixture and the context made from it in two steps, so that a test can fill in the stage
// record first and call Make afterwards. The context is declared after the fixture and is
// therefore destroyed before it.
struct FaultContext {
    FaultContext(HwStage hw, SwStage sw) : stage{hw, sw} {}
    EmitContext& Make() {
        ctx.emplace(stage.profile, stage.runtime_info, stage.info, stage.binding, stage.extras);
        // The tests call emitters directly, without a program around them, so a void function and
        // its first block are opened here to give the instructions a place.
        ctx->OpFunction(ctx->void_id, spv::FunctionControlMaskNone,
                        ctx->OpTypeFunction(ctx->void_id));
        ctx->current_block_label = ctx->AddLabel(ctx->ReserveId());
        return *ctx;
    }
    StageFixture stage;
    std::optional<EmitContext> ctx;
};

TEST(EmitterFaultsDeathTest, UserDataBeyondThePushBlockNamesStageAndCounts) {
    FaultContext f{HwStage::Pixel, SwStage::Fragment};
    // The four lowest registers are in use without a gap, so register n takes slot 14 + n:
    // register 1 lands in slot 15 and register 3 in slot 17.
    f.stage.info.ud_mask = 0b1111;
    f.stage.binding.user_data = 14; // earlier stages took 14 of the 16 slots
    EmitContext& ctx = f.Make();
    SPIRV::EmitGetUserData(ctx, IR::ScalarReg{1}); // slot 15: the last one
    // A death test runs its statement in a child process, so the parent's context is left as it
    // was.
    EXPECT_DEATH(SPIRV::EmitGetUserData(ctx, IR::ScalarReg{3}),
                 "fs stage: user-data register 3 needs slot 17 \\(14 taken by earlier stages\\), "
                 "but the push block holds 16");
}

TEST(EmitterFaultsDeathTest, BarycentricsWithoutEitherExtensionNameTheAttribute) {
    FaultContext f{HwStage::Pixel, SwStage::Fragment};
    f.stage.Load(IR::Attribute::BaryCoordSmooth);
    f.stage.Load(IR::Attribute::BaryCoordNoPersp);
    f.stage.Load(IR::Attribute::BaryCoordPullModel);
    EmitContext& ctx = f.Make();
    for (const auto attr : {IR::Attribute::BaryCoordSmooth, IR::Attribute::BaryCoordNoPersp,
                            IR::Attribute::BaryCoordPullModel}) {
        EXPECT_DEATH(SPIRV::EmitGetAttribute(ctx, attr, 0, 0),
                     "Read attribute " + IR::NameOf(attr) +
                         ": the device has neither AMD nor KHR fragment shader barycentrics");
    }
    // This attribute was not loaded into the record, unlike the three above; the check stops at
    // the name and leaves the reason open.
    EXPECT_DEATH(SPIRV::EmitGetAttribute(ctx, IR::Attribute::BaryCoordNoPerspCentroid, 0, 0),
                 "Read attribute BaryCoordNoPerspCentroid");
}

TEST(EmitterFaultsDeathTest, PatchIdsOutsideTheGenericRangeStop) {
    FaultContext f{HwStage::Hull, SwStage::TessellationControl};
    EmitContext& ctx = f.Make();
    // The bracket after the 0 asks for a non-digit, so that a longer number starting with 0
    // doesn't pass for patch 0.
    EXPECT_DEATH(SPIRV::EmitGetPatch(ctx, IR::Patch::TessellationLodLeft),
                 "Unreachable code!\n.*Patch 0[^0-9]");
    // The message gives the number of the patch, not of the component, and the two lie 6 apart:
    // component 120 is patch 126, and component 200 below is patch 206.
    EXPECT_DEATH(SPIRV::EmitGetPatch(ctx, IR::PatchComponent(120)), "Patch 126");
    EXPECT_DEATH(SPIRV::EmitSetPatch(ctx, IR::PatchComponent(200), ctx.f32_one), "Patch 206");
}

TEST(EmitterFaultsDeathTest, BufferHandlesMustBePatchedImmediatesInsideTheList) {
    FaultContext f{HwStage::Compute, SwStage::Compute};
    BufferBinding binding;
    binding.used_types = IR::Type::U32;
    f.stage.info.buffers.push_back(binding);
    EmitContext& ctx = f.Make();
    IR::ObjectPool<IR::Inst> pool;
    IR::Block block{pool};
    // An instruction in place of an immediate makes the handle unresolved. It is given an id, as
    // an emitted value would have, so that the operand itself is defined.
    IR::Inst* const producer = &*block.AppendNewInst(IR::Opcode::UndefU32);
    producer->SetDefinition(ctx.u32_zero.value);
    // The valid access comes first and must pass: handle 0 is immediate, lies in the list and has
    // a U32 view. Each stop below breaks one of these three conditions.
    SPIRV::EmitLoadBufferU32(ctx, nullptr, IR::Value{0u}, ctx.u32_zero);
    EXPECT_DEATH(SPIRV::EmitLoadBufferU32(ctx, nullptr, IR::Value{producer}, ctx.u32_zero),
                 "Buffer access through a handle that resource patching left unresolved");
    EXPECT_DEATH(SPIRV::EmitLoadBufferU32(ctx, nullptr, IR::Value{1u}, ctx.u32_zero),
                 "Buffer handle 1 outside the shader's 1 buffers");
    EXPECT_DEATH(SPIRV::EmitLoadBufferF32(ctx, nullptr, IR::Value{0u}, ctx.u32_zero),
                 "Buffer 0 has no view of the element type");
}

// Warnings are below the default threshold: the filter is set for the test.
TEST(EmitterFaults, AnUnplacedConstantReadWarnsOncePerShader) {
    const TestSupport::ScopedGpuLogFilter log_filter{"warning"};
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    BufferBinding flat;
    flat.buffer_kind = BufferKind::FlatUserData;
    flat.used_types = IR::Type::U32;
    s.info.buffers.push_back(flat);
    s.info.has_readconst = true;
    IR::ObjectPool<IR::Inst> pool;
    IR::Block block{pool};
    // The two reads have the same operands and differ in their flags alone: 12 is the flat buffer
    // dword of the placed one, while the other keeps the flags it was created with.
    IR::Inst* const placed =
        &*block.AppendNewInst(IR::Opcode::ReadConst, {IR::Value{0u}, IR::Value{0u}});
    placed->SetFlags(12);
    IR::Inst* const unplaced =
        &*block.AppendNewInst(IR::Opcode::ReadConst, {IR::Value{0u}, IR::Value{0u}});
    testing::internal::CaptureStderr();
    std::string text;
    // The same record is emitted twice, each time with a fresh context. A warning given once per
    // process would count 1 and one given per read would count 4, so a count of 2 proves once per
    // shader.
    for (int shader = 0; shader < 2; ++shader) {
        EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
        const auto words = EmitWithBody(ctx, [&](EmitContext& c) {
            SPIRV::EmitReadConst(c, placed, c.u32_zero, c.u32_zero);
            SPIRV::EmitReadConst(c, unplaced, c.u32_zero, c.u32_zero);
            SPIRV::EmitReadConst(c, unplaced, c.u32_zero, c.u32_zero);
        });
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
        if (shader == 0) {
            text = DisassembleNamed(words);
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    size_t warnings = 0;
    const std::string warning = "Shader 0x1234abcd5678ef00: a constant read has no place";
    // Starting one character past the last hit moves the search on; starting at the hit itself
    // would find it again without end.
    for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << log;                      // once for each of the two shaders
    EXPECT_FALSE(U32Constant(text, 12).empty()) << text; // the placed read's dword
}

TEST(EmitterShapes, LaneOperationsAndBarriersPerStage) {
    StageFixture compute{HwStage::Compute, SwStage::Compute};
    compute.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    compute.info.uses_lane_id = true;
    compute.info.uses_group_ops = true;
    const std::string text = DisassembleNamed(BuildModule(compute, [](EmitContext& c) {
        SPIRV::EmitBarrier(c);
        SPIRV::EmitWriteLane(c, c.u32_one, c.u32_zero, c.u32_one);
        SPIRV::EmitBallot(c, c.true_value);
        SPIRV::EmitGroupAny(c, c.true_value);
    }));
    // In SPIR-V, scope 2 is Workgroup and 0x108 joins AcquireRelease (0x8) with WorkgroupMemory
    // (0x100). The ballot takes scope 3, Subgroup, and the lane write shows up as a select.
    EXPECT_TRUE(HasLines(text, {Barrier(text, 2, 2, 0x108), "OpSelect %u32_id",
                                "OpGroupNonUniformBallot %u32vec4_id " + U32Constant(text, 3),
                                "OpCapability GroupNonUniformVote"}))
        << text;

    StageFixture hull{HwStage::Hull, SwStage::TessellationControl};
    hull.runtime_info.tcs_info.num_input_cp = 3;
    hull.runtime_info.tcs_info.num_output_cp = 3;
    const std::string hull_text =
        DisassembleNamed(BuildModule(hull, [](EmitContext& c) { SPIRV::EmitBarrier(c); }));
    // The hull barrier holds back execution across the workgroup but orders no memory: scope 4 is
    // Invocation and the semantics are 0.
    EXPECT_TRUE(HasLines(hull_text, {Barrier(hull_text, 2, 4, 0)})) << hull_text;

    // Outside compute and hull shaders the wave's barrier is the subgroup's.
    StageFixture pixel{HwStage::Pixel, SwStage::Fragment};
    const auto pixel_words = BuildModule(pixel, [](EmitContext& c) { SPIRV::EmitBarrier(c); });
    EXPECT_TRUE(SpirvTestTools::SpirvValid(pixel_words, "vulkan1.3"));
    const std::string pixel_text = DisassembleNamed(pixel_words);
    EXPECT_TRUE(HasLines(pixel_text, {Barrier(pixel_text, 3, 3, 0x108)})) << pixel_text;
}

} // namespace
} // namespace EmitContextTest

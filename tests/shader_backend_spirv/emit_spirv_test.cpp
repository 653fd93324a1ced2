// Module emission of hand-built structured IR programs: control flow, phis (including a phi
// whose predecessor opened blocks of its own), entry-point modes, capabilities, float controls
// and the special emitters.
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "tests/shader_backend_spirv/program_builder.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace EmitContextTest {
namespace {

using namespace Shader;
using Shader::Backend::SPIRV::EmitSPIRV;
using IR::Opcode;

// The program must have been built on the same fixture's info. Emission also advances s.binding,
// as the user data test relies on, so a second call with the same fixture would start from the
// moved counters.
std::vector<uint32_t> Emit(StageFixture& s, ProgramBuilder& p) {
    return EmitSPIRV(s.profile, s.runtime_info, p.program, s.binding, s.extras);
}

// if, a second if standing for the else branch, a loop whose header carries a phi, a break out
// of the loop body, a conditional discard in the middle of a block that a phi reads from.
void BuildBranchyProgram(ProgramBuilder& p) {
    IR::Block* const b0 = p.Block();
    ProgramBuilder::Append(b0, Opcode::Prologue);
    const IR::U1 c{IR::Value{ProgramBuilder::Append(b0, Opcode::UndefU1)}};
    IR::Inst* const x = ProgramBuilder::Append(b0, Opcode::UndefU32);
    // Later creates a block without giving it a position, so that it can be named as a branch
    // target; Place puts it into the program. Creation order is therefore free, while the order of
    // the Place calls has to follow the nesting.
    IR::Block* const b2 = p.Later();
    IR::Block* const b1 = p.Later();
    p.If(c, b1, b2);
    p.Place(b1);
    IR::Inst* const y = ProgramBuilder::Append(b1, Opcode::UndefU32);
    // Splits b1 when emitted: the discard becomes a selection of its own, and what follows lands
    // in that selection's merge block.
    b1->AppendNewInst(Opcode::DiscardCond, {IR::Value{c}});
    // Its value is unused. It is there so that the discard sits in the middle of b1 and is not its
    // last instruction.
    IR::Inst* const after_discard = ProgramBuilder::Append(b1, Opcode::UndefF32);
    (void)after_discard;
    p.EndIf(b2);
    p.Place(b2);
    // The edge from b1 must name the label in which b1 ends after the discard, not the label it
    // began with, or the phi would list a block that is no predecessor.
    IR::Inst* const phi_p =
        ProgramBuilder::Phi(b2, IR::Type::U32, {{b0, IR::Value{x}}, {b1, IR::Value{y}}});
    const IR::U1 d{IR::Value{ProgramBuilder::Append(b2, Opcode::UndefU1)}};
    IR::Block* const b3 = p.Later();
    IR::Block* const b4 = p.Later();
    p.If(d, b3, b4);
    p.Place(b3);
    IR::Inst* const z = ProgramBuilder::Append(b3, Opcode::UndefU32);
    p.EndIf(b4);
    p.Place(b4);
    // Takes another phi as an operand, and is itself the value with which the loop phi below
    // starts.
    IR::Inst* const phi_q =
        ProgramBuilder::Phi(b4, IR::Type::U32, {{b2, IR::Value{phi_p}}, {b3, IR::Value{z}}});

    // Reached from b4 and, through the back edge, from cont. It is left empty for now because its
    // phi needs a value from cont, which does not exist yet.
    IR::Block* const header = p.Block();
    IR::Block* const body = p.Later();
    IR::Block* const skip = p.Later();
    IR::Block* const cont = p.Later();
    IR::Block* const merge = p.Later();
    p.Loop(body, cont, merge);
    p.Place(body);
    const IR::U1 e{IR::Value{ProgramBuilder::Append(body, Opcode::UndefU1)}};
    // Leaves the loop for merge or goes on at skip, depending on e. This gives merge a second
    // predecessor besides the loop's end, so its phi needs an edge for body.
    p.Break(e, merge, skip);
    p.Place(skip);
    p.Place(cont);
    IR::Inst* const j = ProgramBuilder::Append(cont, Opcode::UndefU32);
    const IR::U1 f{IR::Value{ProgramBuilder::Append(cont, Opcode::UndefU1)}};
    // The back edge: depending on f, control returns to header or leaves to merge.
    p.Repeat(f, header, merge);
    p.Place(merge);
    // Added last, since j is defined in cont, after the header. In the emitted module this operand
    // is a forward reference, the case where a phi names an id whose instruction has not been
    // written yet.
    IR::Inst* const phi_i = ProgramBuilder::Phi(header, IR::Type::U32,
                                                {{b4, IR::Value{phi_q}}, {cont, IR::Value{j}}});
    // Gives phi_i a user inside the loop body. The instruction stands for its operand's value, so
    // emission has to look up the phi's id here.
    skip->AppendNewInst(Opcode::GetPcLo, {IR::Value{phi_i}});
    // One edge per way out of the loop: a break from body carries the current phi_i, and leaving
    // at the end of cont carries the j just computed.
    ProgramBuilder::Phi(merge, IR::Type::U32, {{body, IR::Value{phi_i}}, {cont, IR::Value{j}}});
    ProgramBuilder::Append(merge, Opcode::Epilogue);
    p.Return();
}

TEST(EmitSpirv, StructuredProgramsPassValidation) {
    const struct {
        const char* name;
        HwStage hw;
        SwStage sw;
    } stages[] = {
        {"fragment", HwStage::Pixel, SwStage::Fragment},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        StageFixture s{stage.hw, stage.sw};
        ProgramBuilder p{s.info};
        BuildBranchyProgram(p);
        const auto words = Emit(s, p);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << DisassembleNamed(words);
        const std::string text = DisassembleNamed(words);
        // A valid module could still have lost a construct, so the text is also searched for the
        // demote with its capability, the loop merge and a 32-bit integer phi.
        EXPECT_TRUE(HasLines(text, {"OpDemoteToHelperInvocation", "OpLoopMerge", "OpPhi %u32_id",
                                    "OpCapability DemoteToHelperInvocation"}));
    }
}

// Without a loop: the phi after the discard block is the only thing that needs the end label.
TEST(EmitSpirv, PhiAfterConditionalDiscardNamesTheMergeLabel) {
    StageFixture s{HwStage::Pixel, SwStage::Fragment};
    ProgramBuilder p{s.info};
    IR::Block* const b0 = p.Block();
    const IR::U1 c{IR::Value{ProgramBuilder::Append(b0, Opcode::UndefU1)}};
    IR::Inst* const x = ProgramBuilder::Append(b0, Opcode::UndefF32);
    // Placed after x and before the branch, so b0 too is split and the selection is opened from
    // the block in which b0 ends.
    b0->AppendNewInst(Opcode::DiscardCond, {IR::Value{c}});
    IR::Block* const b1 = p.Later();
    IR::Block* const b2 = p.Later();
    p.If(c, b1, b2);
    p.Place(b1);
    IR::Inst* const y = ProgramBuilder::Append(b1, Opcode::UndefF32);
    b1->AppendNewInst(Opcode::DiscardCond, {IR::Value{c}});
    p.EndIf(b2);
    p.Place(b2);
    IR::Inst* const phi =
        ProgramBuilder::Phi(b2, IR::Type::F32, {{b0, IR::Value{x}}, {b1, IR::Value{y}}});
    p.Return();
    const auto words = Emit(s, p);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << DisassembleNamed(words);
    // Both predecessors opened blocks of their own: the phi names the merge labels they ended
    // in, not their first labels.
    const std::string text = SpirvTestTools::Disassemble(words);
    // Definition holds the result id only after emission, hence the lookup after Emit. The plain
    // disassembly is used because it prints numeric ids, which can be compared with these; the
    // named one would replace some of them.
    const std::string phi_id = "%" + std::to_string(phi->Definition());
    const size_t at = text.find(phi_id + " = OpPhi ");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the phi's own line, from its id up to the line break, and splits it at white space.
    std::istringstream line{text.substr(at, text.find('\n', at) - at)};
    std::vector<std::string> tokens{std::istream_iterator<std::string>{line}, {}};
    // The tokens are the result id, "=", OpPhi, the type, and then two pairs of value and label.
    // So 4 and 6 are the values, 5 and 7 the labels.
    ASSERT_EQ(tokens.size(), 8u) << text;
    EXPECT_EQ(tokens[4], "%" + std::to_string(x->Definition()));
    // The Definition of a block is its first label. Together with the validator, which demands
    // real predecessors, the inequality leaves the label that ends the split block.
    EXPECT_NE(tokens[5], "%" + std::to_string(b0->Definition()));
    EXPECT_EQ(tokens[6], "%" + std::to_string(y->Definition()));
    EXPECT_NE(tokens[7], "%" + std::to_string(b1->Definition()));
}

// The counter grows by the number of set bits in the mask, not by the highest one: 0b1011 has
// three bits, so 5 becomes 8, and 0xFFFF has sixteen, so 5 becomes 21.
TEST(EmitSpirv, UserDataCounterGrowsByRegistersRead) {
    const struct {
        uint32_t ud_mask;
        uint32_t expected;
    } cases[] = {{0, 5}, {0b1011, 8}, {0xFFFF, 21}};
    for (const auto& c : cases) {
        StageFixture s{HwStage::Compute, SwStage::Compute};
        s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
        s.info.ud_mask = c.ud_mask;
        // A start other than zero shows that emission adds to the counter and does not overwrite
        // it.
        s.binding.user_data = 5;
        ProgramBuilder p{s.info};
        p.Block();
        p.Return();
        // The returned words are dropped; what counts is the change to s.binding. The program has
        // no instructions, so the growth can come only from the mask.
        Emit(s, p);
        EXPECT_EQ(s.binding.user_data, c.expected) << c.ud_mask;
    }
}

// Only TriangleCcw gives the counterclockwise order. Line and point topologies still expect
// VertexOrderCw, and Pow2 partitioning shares SpacingEqual with Integer.
TEST(EmitSpirv, TessellationEvaluationModes) {
    const struct {
        TessType type;
        TessPartitioning partitioning;
        TessTopology topology;
        std::vector<std::string> modes;
    } cases[] = {
        {TessType::Triangles, TessPartitioning::Integer, TessTopology::TriangleCcw,
         {"Triangles", "SpacingEqual", "VertexOrderCcw"}},
        {TessType::Quads, TessPartitioning::Pow2, TessTopology::TriangleCw,
         {"Quads", "SpacingEqual", "VertexOrderCw"}},
        {TessType::Isolines, TessPartitioning::FractionalOdd, TessTopology::Line,
         {"Isolines", "SpacingFractionalOdd", "VertexOrderCw"}},
        {TessType::Triangles, TessPartitioning::FractionalEven, TessTopology::Point,
         {"Triangles", "SpacingFractionalEven", "VertexOrderCw"}},
    };
    for (const auto& c : cases) {
        StageFixture s{HwStage::Vertex, SwStage::TessellationEval};
        s.runtime_info.tes_info.tess_type = c.type;
        s.runtime_info.tes_info.tess_partitioning = c.partitioning;
        s.runtime_info.tes_info.tess_topology = c.topology;
        ProgramBuilder p{s.info};
        p.Block();
        p.Return();
        const auto words = Emit(s, p);
        const std::string text = DisassembleNamed(words);
        for (const std::string& mode : c.modes) {
            EXPECT_TRUE(HasLines(text, {"OpExecutionMode %main " + mode + "\n"}));
        }
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    }
}

// The first two rows have the same register value and differ only in flush32, so they show that
// the device's ability decides, not the mode bits alone.
TEST(EmitSpirv, FloatControlsFollowTheProfile) {
    const struct {
        // From the lowest bits up, each field takes two bits, at 0, 2, 4 and 6. The last row sets
        // all four fields to 3, which makes 0xFF.
        uint32_t resources; // denorm32, denorm16_64, round32, round16_64: two bits each
        bool flush32;
        bool rtz32;
        bool fp16;
        std::vector<std::string> present;
        // A name without a width rules the mode out for every float size. The first row has to add
        // the 16, because there the same mode is expected for 32.
        std::vector<std::string> absent;
    } cases[] = {
        // Flush 32 when allowed; no 16/64 handling without such floats.
        {0x00, true, false, false, {"DenormFlushToZero 32"}, {"DenormFlushToZero 16"}},
        // Not allowed: nothing declared.
        {0x00, false, false, false, {}, {"DenormFlushToZero"}},
        // Preserve for 32 is unknown and sets nothing; round to zero when allowed.
        {0x03 | (0x03 << 2) | (3 << 4) | (3 << 6), false, true, false,
         {"RoundingModeRTZ 32"}, {"DenormPreserve", "DenormFlushToZero"}},
    };
    for (const auto& c : cases) {
        StageFixture s{HwStage::Compute, SwStage::Compute};
        s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
        s.runtime_info.program_resources.raw = c.resources;
        s.profile.support_fp32_denorm_flush = c.flush32;
        s.profile.support_fp32_round_to_zero = c.rtz32;
        s.info.uses_fp16 = c.fp16;
        ProgramBuilder p{s.info};
        p.Block();
        p.Return();
        const auto words = Emit(s, p);
        const std::string text = DisassembleNamed(words);
        for (const std::string& line : c.present) {
            EXPECT_TRUE(HasLines(text, {line}));
        }
        for (const std::string& line : c.absent) {
            EXPECT_TRUE(LacksLines(text, {line}));
        }
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    }
}

// Depth remap first, then the clip-space conversion around half the largest viewport (at most
// 8192 per axis).
TEST(EmitSpirv, VertexEpilogueFixesThePosition) {
    // Half of each axis is taken as an integer and capped: 32768 / 2 is 16384 and becomes 8192,
    // 16384 / 2 meets the cap exactly, and 8191 / 2 is 4095, not 4095.5.
    const struct {
        uint32_t width, height;
        const char* half_width;
        const char* half_height;
    } cases[] = {
        {16384, 16384, "8192", "8192"},
        {32768, 16384, "8192", "8192"},
        {8191, 4096, "4095", "2048"},
    };
    for (const auto& c : cases) {
        StageFixture s{HwStage::Vertex, SwStage::Vertex};
        s.Store(IR::Attribute::Position0);
        // Turns on the depth remap from -w..w to 0..w, which is half the sum of z and w; hence the
        // 0.5 looked for below. For z = -w it gives 0, for z = w it gives w.
        s.runtime_info.hw_vs_info.depth_minus_w_to_w = 1;
        // Turns on the second step, the conversion whose constants are the two halves of the
        // viewport size.
        s.runtime_info.hw_vs_info.disable_clipping = 1;
        s.profile.max_viewport_width = c.width;
        s.profile.max_viewport_height = c.height;
        ProgramBuilder p{s.info};
        ProgramBuilder::Append(p.Block(), Opcode::Epilogue);
        p.Return();
        const auto words = Emit(s, p);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << DisassembleNamed(words);
        const std::string text = DisassembleNamed(words);
        // The line break ends each pattern, so 4095 is not satisfied by 4095.5, nor 8192 by a
        // longer number.
        EXPECT_TRUE(HasLines(text, {std::string{"OpConstant %f32_id "} + c.half_width + "\n",
                                    std::string{"OpConstant %f32_id "} + c.half_height + "\n",
                                    "OpConstant %f32_id 0.5\n"}));
        // The remapped position is stored before the conversion loads it again.
        const size_t insert = text.find("OpCompositeInsert");
        const size_t construct = text.find("OpCompositeConstruct");
        // Both positions have to be checked before they are compared: a missing
        // OpCompositeConstruct gives npos, the largest value, and the comparison below would then
        // pass.
        ASSERT_NE(insert, std::string::npos);
        ASSERT_NE(construct, std::string::npos);
        EXPECT_LT(insert, construct);
    }
}

// The same single-instruction program as in the vertex test, but for compute. Neither of the two
// vector instructions that mark the position fix may appear.
TEST(EmitSpirv, EpilogueOutsideTheVertexStageEmitsNothing) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    ProgramBuilder p{s.info};
    ProgramBuilder::Append(p.Block(), Opcode::Epilogue);
    p.Return();
    const std::string text = DisassembleNamed(Emit(s, p));
    EXPECT_TRUE(LacksLines(text, {"OpCompositeInsert", "OpCompositeConstruct"}));
}

TEST(EmitSpirv, MemtimeWithoutClockIsTheConstantOne) {
    for (const bool clock : {false, true}) {
        StageFixture s{HwStage::Compute, SwStage::Compute};
        s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
        s.profile.supports_subgroup_clock = clock;
        s.info.uses_memtime = true;
        ProgramBuilder p{s.info};
        // Kept so that its result id can be read after emission. With the clock that id belongs to
        // a read instruction, without it to a constant.
        IR::Inst* const t = ProgramBuilder::Append(p.Block(), Opcode::Memtime);
        p.Return();
        const auto words = Emit(s, p);
        const std::string text = SpirvTestTools::Disassemble(words);
        const std::string id = "%" + std::to_string(t->Definition());
        if (clock) {
            EXPECT_TRUE(HasLines(text, {id + " = OpReadClockKHR", "OpCapability ShaderClockKHR"}));
        } else {
            // The space after OpConstant keeps OpConstantComposite and similar names from
            // matching.
            const size_t at = text.find(id + " = OpConstant ");
            ASSERT_NE(at, std::string::npos) << text;
            const std::string line = text.substr(at, text.find('\n', at) - at);
            // Compares the whole last token, including the space before it, so 11 or 21 would not
            // pass as 1. The constant's type is left open.
            EXPECT_EQ(line.substr(line.rfind(' ')), " 1") << line;
            EXPECT_TRUE(LacksLines(text, {"OpReadClockKHR", "ShaderClockKHR"}));
        }
    }
}

// With a limit of 200 the declared 64 vertices are too many even at four components each, as 64 *
// 4 is 256. The count then falls back to the number of EmitVertex instructions, but at least 1,
// unless a loop makes that number meaningless.
TEST(EmitSpirv, GeometryOutputVerticesRespectTheComponentLimit) {
    const struct {
        uint32_t limit;
        uint32_t emit_vertices;
        bool loop;
        uint32_t expected;
    } cases[] = {
        {0, 0, false, 64},    // no limit
        {100000, 2, false, 64}, // within the limit
        {200, 0, false, 1},   // over, no EmitVertex: 1
        {200, 3, false, 3},   // over: the emitted count
        {200, 3, true, 64},   // over, but loops leave the count unknown
    };
    for (const auto& c : cases) {
        StageFixture s{HwStage::Geometry, SwStage::Geometry};
        s.runtime_info.gs_info.input_primitive = 4;
        s.runtime_info.gs_info.output_primitives[0] = 2;
        s.runtime_info.gs_info.max_output_vertices = 64;
        s.runtime_info.gs_info.num_instances = 1;
        s.profile.max_geometry_total_output_components = c.limit;
        ProgramBuilder p{s.info};
        IR::Block* const b0 = p.Block();
        for (uint32_t i = 0; i < c.emit_vertices; ++i) {
            ProgramBuilder::Append(b0, Opcode::EmitVertex);
        }
        // Makes b0, which already holds the EmitVertex instructions, the loop header, so they run
        // once per iteration. Three instructions may then emit more than three vertices, and the
        // declared 64 has to stay.
        if (c.loop) {
            IR::Block* const body = p.Later();
            IR::Block* const merge = p.Later();
            // The same block serves as loop body and continue target, the smallest loop the
            // builder can express here.
            p.Loop(body, body, merge);
            p.Place(body);
            const IR::U1 f{IR::Value{ProgramBuilder::Append(body, Opcode::UndefU1)}};
            p.Repeat(f, b0, merge);
            p.Place(merge);
        }
        p.Return();
        const std::string text = DisassembleNamed(Emit(s, p));
        // The line break matters for the small numbers: without it, an expected 1 would also be
        // found in 16, or 3 in 32.
        EXPECT_TRUE(HasLines(text, {"OpExecutionMode %main OutputVertices " +
                                    std::to_string(c.expected) + "\n"}))
            << c.limit << " " << c.emit_vertices << " " << c.loop;
    }
}

using EmitSpirvDeathTest = testing::Test;

// Google Test runs suites whose names end in DeathTest before the others, which is the reason for
// the separate suite name.
TEST(EmitSpirvDeathTest, InvalidStageValuesStop) {
    const struct {
        SwStage sw;
        HwStage hw;
        void (*setup)(RuntimeInfo&);
        const char* message;
    } cases[] = {
        {SwStage::Geometry, HwStage::Geometry,
         [](RuntimeInfo& r) {
             // The input primitive is a valid one, so that emission stops at the output primitive
             // and not earlier.
             r.gs_info.input_primitive = 4;
             r.gs_info.output_primitives[0] = 3;
         },
         "Unknown output primitive type 3"},
        {SwStage::TessellationEval, HwStage::Vertex,
         [](RuntimeInfo& r) { r.tes_info.tess_type = static_cast<TessType>(3); },
         "Tessellation primitive 3"},
        {SwStage::TessellationEval, HwStage::Vertex,
         [](RuntimeInfo& r) { r.tes_info.tess_partitioning = static_cast<TessPartitioning>(7); },
         "Tessellation spacing 7"},
    };
    for (const auto& c : cases) {
        StageFixture s{c.hw, c.sw};
        c.setup(s.runtime_info);
        ProgramBuilder p{s.info};
        p.Block();
        p.Return();
        // The emission runs in a child process that must end with the message on its error output,
        // so the parent goes on to the next row. The message is matched as a regular expression.
        EXPECT_DEATH(Emit(s, p), c.message);
    }
}

TEST(EmitSpirvDeathTest, AliasOfAValueWithoutDefinitionStops) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    ProgramBuilder p{s.info};
    IR::Block* const b0 = p.Block();
    IR::Block* const later = p.Later();
    // Sits in a block that is created but not placed, so emission doesn't reach it and it has no
    // id when b0 refers to it.
    IR::Inst* const undefined = ProgramBuilder::Append(later, Opcode::UndefU32);
    // Takes over the id of its operand and does not create a new value, so it needs the operand to
    // be defined already.
    b0->AppendNewInst(Opcode::GetPcLo, {IR::Value{undefined}});
    p.Return();
    EXPECT_DEATH(Emit(s, p), "Forward identity declaration");
}

// Only the rounding steps are kept from contraction: add, subtract, multiply, divide and fma.
TEST(EmitSpirv, RoundingStepsAreDecoratedNoContractionAndNothingElse) {
    using namespace Shader::Backend::SPIRV;
    StageFixture s{HwStage::Compute, SwStage::Compute};
    // Needed for the 64-bit operand below: F64 is declared only for shaders that use such floats.
    s.info.uses_fp64 = true;
    // Calls the emitters directly on a context, without an IR program, so that each result can be
    // named and found again in the text.
    const auto words = BuildModule(s, [](EmitContext& ctx) {
        // An undefined value serves as an operand that is not a constant, so the arithmetic stays
        // in the module as instructions.
        const Id x = ctx.OpUndef(ctx.F32[1]);
        const Id d = ctx.OpUndef(ctx.F64[1]);
        ctx.OpName(EmitFPAdd32(ctx, x, x), "exact_add");
        ctx.OpName(EmitFPFma32(ctx, x, x, x), "exact_fma");
        ctx.OpName(EmitFPAbs32(ctx, x), "plain_abs");
        ctx.OpName(EmitFPMax32(ctx, x, x), "plain_max");
        ctx.OpName(EmitFPRecip32(ctx, x), "recip32");
        ctx.OpName(EmitFPRecip64(ctx, d), "recip64");
    });
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << DisassembleNamed(words);
    const std::string text = DisassembleNamed(words);
    EXPECT_TRUE(HasLines(text, {"OpDecorate %exact_add NoContraction",
                                "OpDecorate %exact_fma NoContraction"}));
    EXPECT_TRUE(LacksLines(text, {"OpDecorate %plain_abs NoContraction",
                                  "OpDecorate %plain_max NoContraction"}));
    // Counts every occurrence in the module. Since the add and the fma are already known to be
    // decorated, a total of two means nothing else is, the two reciprocals included, though they
    // are emitted as divisions.
    size_t decorations = 0;
    for (size_t at = text.find("NoContraction"); at != std::string::npos;
         at = text.find("NoContraction", at + 1)) {
        ++decorations;
    }
    EXPECT_EQ(decorations, 2u) << text;
    // The 64-bit reciprocal divides a 64-bit 1.0 (two literal words), the 32-bit one a 32-bit 1.0.
    EXPECT_NE(text.find("%recip64 = OpFDiv %f64_id %f64_id_1"), std::string::npos) << text;
    EXPECT_NE(text.find("%recip32 = OpFDiv %f32_id %f32_id_1"), std::string::npos) << text;
}

} // namespace
} // namespace EmitContextTest

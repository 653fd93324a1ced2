// Clip-distance injection in fragment shaders and user clip planes in vertex shaders, over
// emitter-built programs, read back as instruction listings.
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/clip_distance_passes.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/support/gpu_log_capture.h"

namespace Shader::Test {
namespace {

using IR::Attribute;

// Turns one operand into listing text: a reference becomes the number its instruction already has,
// an immediate is printed by type. A reference to an instruction not numbered yet, or an immediate
// of another type, prints "?", so an operand used before its definition shows up in a comparison.
std::string Operand(const IR::Value& arg, const std::map<const IR::Inst*, size_t>& numbers) {
    if (!arg.IsImmediate()) {
        const auto it = numbers.find(arg.InstPtr());
        return it == numbers.end() ? "?" : fmt::format("%{}", it->second);
    }
    switch (arg.Type()) {
    case IR::Type::Attribute:
        return IR::NameOf(arg.Attribute());
    case IR::Type::U1:
        return arg.U1() ? "true" : "false";
    case IR::Type::U32:
        return fmt::format("{}", arg.U32());
    case IR::Type::F32:
        return fmt::format("{}f", arg.F32());
    default:
        return "?";
    }
}

// "%n = Opcode(operands)" per instruction of every block, in program order.
std::vector<std::string> Listing(const IR::Program& program) {
    // One numbering runs across all blocks, so a line's index in the result equals the
    // instruction's number, and tests can pick lines by number.
    std::map<const IR::Inst*, size_t> numbers;
    std::vector<std::string> lines;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            std::string text = fmt::format("%{} = {}(", numbers.size(), inst.GetOpcode());
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                text += (i ? ", " : "") + Operand(inst.Arg(i), numbers);
            }
            // The right side of an assignment is evaluated before the left, so size() is read
            // before the map inserts the new key. The stored number is thus the one just printed;
            // entering the instruction earlier would shift it by one.
            numbers[&inst] = numbers.size();
            lines.push_back(text + ")");
        }
    }
    return lines;
}

RuntimeInfo PixelRuntime(uint32_t num_inputs, bool emulate) {
    RuntimeInfo runtime{SwStage::Fragment, HwStage::Pixel};
    // The input count also selects the parameter that carries the clip distances: inputs occupy 0
    // to n - 1, so the distances are read from parameter n.
    runtime.fs_info.num_inputs = num_inputs;
    runtime.fs_info.emulate_clip_distances = emulate ? 1 : 0;
    return runtime;
}

// Prologue, a frag-coord read, a colour export, epilogue.
void FragmentBody(BuiltProgram& p, HwStage hw, SwStage sw) {
    // The stages are set from the arguments, so the same four instructions can pose as any stage
    // and show that a pass decides by stage and not by content.
    p.info.hw_stage = hw;
    p.info.sw_stage = sw;
    IR::IREmitter ir = p.At(0);
    ir.Prologue();
    const IR::F32 x = ir.GetAttribute(Attribute::FragCoord, 0);
    ir.SetAttribute(Attribute::RenderTarget0, x, 0);
    ir.Epilogue();
    p.Finish();
}

TEST(InjectClipDistanceAttributes, DiscardsAfterTheInstructionFollowingThePrologue) {
    struct Case {
        const char* name;
        HwStage hw;
        SwStage sw;
        RuntimeInfo runtime;
        std::vector<std::string> listing;
    };
    // Both the input as built and the expected result for the cases in which the pass must do
    // nothing.
    const std::vector<std::string> untouched = {
        "%0 = Prologue()",
        "%1 = GetAttribute(FragCoord, 0, 0)",
        "%2 = SetAttribute(RenderTarget0, %1, 0)",
        "%3 = Epilogue()",
    };
    RuntimeInfo vertex{SwStage::Vertex, HwStage::Vertex};
    vertex.fs_info.emulate_clip_distances = 1; // bytes of another stage's record: not read
    // Each of the four components adds a read, a comparison with zero and a conditional discard,
    // 12 instructions in all, placed after the instruction that follows the prologue. The four
    // original instructions keep their order, which makes 16.
    const Case cases[] = {
        {"fragment shader with three inputs reads the fourth parameter",
         HwStage::Pixel,
         SwStage::Fragment,
         PixelRuntime(3, true),
         {
             "%0 = Prologue()",
             "%1 = GetAttribute(FragCoord, 0, 0)",
             "%2 = GetAttribute(Param3, 0, 0)",
             "%3 = FPOrdLessThan32(%2, 0f)",
             "%4 = DiscardCond(%3)",
             "%5 = GetAttribute(Param3, 1, 0)",
             "%6 = FPOrdLessThan32(%5, 0f)",
             "%7 = DiscardCond(%6)",
             "%8 = GetAttribute(Param3, 2, 0)",
             "%9 = FPOrdLessThan32(%8, 0f)",
             "%10 = DiscardCond(%9)",
             "%11 = GetAttribute(Param3, 3, 0)",
             "%12 = FPOrdLessThan32(%11, 0f)",
             "%13 = DiscardCond(%12)",
             "%14 = SetAttribute(RenderTarget0, %1, 0)",
             "%15 = Epilogue()",
         }},
        {"fragment shader without inputs reads parameter 0", HwStage::Pixel, SwStage::Fragment,
         PixelRuntime(0, true), {}},
        {"fragment shader without the flag", HwStage::Pixel, SwStage::Fragment,
         PixelRuntime(3, false), untouched},
        {"vertex shader", HwStage::Vertex, SwStage::Vertex, vertex, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltProgram p(1, {});
        FragmentBody(p, c.hw, c.sw);
        // Copied before the pass runs, so the byte comparison at the end has an unchanged
        // reference.
        const RuntimeInfo before = c.runtime;
        Optimization::InjectClipDistanceAttributes(p.program, c.runtime);
        const std::vector<std::string> listing = Listing(p.program);
        // An empty listing marks the case checked by samples: the total, and the first and last
        // parameter reads, which sit at 2 and 2 + 3 * 3 = 11.
        if (c.listing.empty()) {
            ASSERT_EQ(listing.size(), 16u);
            EXPECT_EQ(listing[2], "%2 = GetAttribute(Param0, 0, 0)");
            EXPECT_EQ(listing[11], "%11 = GetAttribute(Param0, 3, 0)");
        } else {
            EXPECT_EQ(listing, c.listing);
        }
        // The record stays as the lookup built it (its copy is the permutation's key).
        EXPECT_EQ(std::memcmp(&before, &c.runtime, sizeof(RuntimeInfo)), 0);
    }
}

TEST(InjectClipDistanceAttributesDeathTest, StopsWithoutRoomForTheTestsOrTheParameter) {
    struct Case {
        const char* name;
        bool prologue;
        bool follower;
        uint32_t num_inputs;
        const char* stop;
    };
    // The tests go in after the instruction behind the prologue, so both instructions have to
    // exist. With 32 inputs the clip parameter would be Param0 + 32, one past Param31, and the
    // attribute arithmetic stops.
    const Case cases[] = {
        {"no prologue", false, true, 1, "Assertion Failed!"},
        {"nothing after the prologue", true, false, 1, "Assertion Failed!"},
        {"32 inputs: the clip parameter would be the 33rd", true, true, 32,
         "Overflow on register arithmetic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                BuiltProgram p(1, {});
                p.info.hw_stage = HwStage::Pixel;
                p.info.sw_stage = SwStage::Fragment;
                IR::IREmitter ir = p.At(0);
                if (c.prologue) {
                    ir.Prologue();
                }
                if (c.follower) {
                    // Serves merely as some instruction after the prologue; without it the pass
                    // has no place to insert after.
                    ir.Epilogue();
                }
                Optimization::InjectClipDistanceAttributes(p.program,
                                                           PixelRuntime(c.num_inputs, true));
            },
            c.stop);
    }
}

struct VertexCase {
    const char* name;
    uint32_t mask;
    std::vector<VertexOutputKind> extra; // components of the extra output vectors, in order
    uint32_t position_components;        // x, y, z, w written in that order, this many
    std::vector<std::string> added;      // listing lines after the position writes
};

RuntimeInfo VertexRuntime(const VertexCase& c) {
    RuntimeInfo runtime{SwStage::Vertex, HwStage::Vertex};
    runtime.hw_vs_info.clip_plane_enables = c.mask;
    // Rounds up to whole vectors of four components: six entries give (6 + 3) / 4 = 2, none give
    // 0.
    runtime.hw_vs_info.num_extra_positions = static_cast<uint32_t>((c.extra.size() + 3) / 4);
    for (size_t i = 0; i < c.extra.size(); ++i) {
        // Entry 5 lands in outputs[1][1], the second component of the second extra vector.
        runtime.hw_vs_info.outputs[i / 4][i % 4] = c.extra[i];
    }
    return runtime;
}

// Position from four leaves %0-%3, written in order as %4-%7 (as many as asked), then a
// parameter write the distances are placed before.
void VertexBody(BuiltProgram& p, uint32_t components) {
    p.info.hw_stage = HwStage::Vertex;
    p.info.sw_stage = SwStage::Vertex;
    // Appears in the warning the test looks for, printed there as 0xc11f.
    p.info.pgm_hash = 0xC11F;
    IR::IREmitter ir = p.At(0);
    std::array<IR::F32, 4> values;
    for (uint32_t c = 0; c < 4; ++c) {
        // Every component reads a different parameter, so each operand in the listing tells which
        // position component it came from.
        values[c] = ir.GetAttribute(Attribute::Param0 + static_cast<int>(c), 0);
    }
    for (uint32_t c = 0; c < components; ++c) {
        ir.SetAttribute(Attribute::Position0, values[c], c);
    }
    // Marks the end of the position writes. Distances inserted at the right place push this line
    // down and leave those before it alone.
    ir.SetAttribute(Attribute::Param0, values[0], 0);
    p.Finish();
}

// Expected lines for one plane: the dot product of the position with the plane's four
// coefficients, begun by a multiplication and continued by three fused multiply-adds. That makes
// ten instructions, so a plane starting at %8 ends at %17 and the next begins at %18. The position
// is fixed as %0-%3, which holds for programs from VertexBody.
std::vector<std::string> PlaneDistance(size_t first, uint32_t plane) {
    const auto n = [&](size_t k) { return first + k; };
    return {
        fmt::format("%{} = LoadBufferF32x4(0, {})", n(0), 4 * plane),
        fmt::format("%{} = CompositeExtractF32x4(%{}, 0)", n(1), n(0)),
        fmt::format("%{} = FPMul32(%0, %{})", n(2), n(1)),
        fmt::format("%{} = CompositeExtractF32x4(%{}, 1)", n(3), n(0)),
        fmt::format("%{} = FPFma32(%1, %{}, %{})", n(4), n(3), n(2)),
        fmt::format("%{} = CompositeExtractF32x4(%{}, 2)", n(5), n(0)),
        fmt::format("%{} = FPFma32(%2, %{}, %{})", n(6), n(5), n(4)),
        fmt::format("%{} = CompositeExtractF32x4(%{}, 3)", n(7), n(0)),
        fmt::format("%{} = FPFma32(%3, %{}, %{})", n(8), n(7), n(6)),
        fmt::format("%{} = SetAttribute(ClipDistance, %{}, {})", n(9), n(8), plane),
    };
}

// Takes the first list by value, so appending leaves the caller's list as it was.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LowerUserClipPlanes, EnabledPlanesBecomeClipDistancesOfTheFinalPosition) {
    const TestSupport::ScopedGpuLogFilter log_filter{"warning"};
    using K = VertexOutputKind;
    // The cull kinds cover 7-14 and the clip kinds 15-22. cull(7) = 14 and clip(0) = 15 are
    // neighbours, so a range check that is off by one would mistake the last cull distance for a
    // clip distance.
    const auto clip = [](uint8_t k) { return static_cast<K>(15 + k); };
    const auto cull = [](uint8_t k) { return static_cast<K>(7 + k); };
    // A distance needs an enabled plane among bits 0-5, all four position components written, and
    // no clip distance exported by the shader itself. Each case with an empty list breaks one of
    // these conditions. Plane n reads the elements starting at 4 * n, so plane 5 starts at 20.
    const VertexCase cases[] = {
        {"mask 0b000101: distances 0 and 2 from elements 0-3 and 8-11", 0b000101, {}, 4,
         Concat(PlaneDistance(8, 0), PlaneDistance(18, 2))},
        {"cull distances in the extra outputs do not count", 0b100000,
         {cull(0), cull(1), cull(2), cull(3), K::PointSize, cull(7)}, 4, PlaneDistance(8, 5)},
        {"the shader exports its own clip distance", 0b000001,
         {K::PointSize, K::None, K::None, K::None, cull(0), clip(7)}, 4, {}},
        {"only x, y and z of the position", 0b000001, {}, 3, {}},
        {"no plane enabled", 0, {}, 4, {}},
        {"bits above the six planes are not planes", 0b11000000, {}, 4, {}},
    };
    for (const VertexCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltProgram p(1, {});
        VertexBody(p, c.position_components);
        // Taken before the pass, since the expected result is this listing with lines inserted.
        const std::vector<std::string> before = Listing(p.program);
        testing::internal::CaptureStderr();
        Optimization::LowerUserClipPlanes(p.program, VertexRuntime(c));
        const std::string log = testing::internal::GetCapturedStderr();
        // The binding comes with every vertex shader.
        ASSERT_EQ(p.info.buffers.size(), 1u);
        const BufferBinding& binding = p.info.buffers[0];
        EXPECT_EQ(binding.buffer_kind, BufferKind::UserClipPlanes);
        EXPECT_EQ(binding.used_types, IR::Type::F32);
        EXPECT_EQ(binding.is_written, 0);
        EXPECT_EQ(binding.is_formatted, 0);
        EXPECT_EQ(binding.location_mask, 0);
        EXPECT_EQ(binding.address_pattern, 0);

        // Leaves out the final parameter write, whose number depends on how much is inserted. With
        // two planes, 8 lines stay, 20 are added and the write returns as %28.
        std::vector<std::string> want(before.begin(), before.end() - 1);
        want = Concat(want, c.added);
        // The parameter write moves down by the added instructions.
        want.push_back(fmt::format("%{} = SetAttribute(Param0, %0, 0)", want.size()));
        EXPECT_EQ(Listing(p.program), want);
        // True for the one case whose extra outputs end in a clip distance. The warning must
        // appear there and be absent elsewhere: skipping for lack of a plane or a position
        // component is silent.
        const bool own = c.extra.size() == 6 && c.extra[5] == clip(7);
        EXPECT_EQ(log.find("Skipping user clip plane lowering: shader 0xc11f exports its own "
                           "clip distances") != std::string::npos,
                  own)
            << log;
    }
}

TEST(LowerUserClipPlanes, PlacesTheDistancesAfterTheLastPositionWrite) {
    // Position written in block 0, then x again in block 1: block 1's write is the last, and
    // its x replaces the first.
    BuiltProgram p(2, {{0, 1}});
    // The stage is set by hand because this program has two blocks and is not built through
    // VertexBody.
    p.info.hw_stage = HwStage::Vertex;
    p.info.sw_stage = SwStage::Vertex;
    IR::IREmitter entry = p.At(0);
    std::array<IR::F32, 4> values;
    for (uint32_t c = 0; c < 4; ++c) {
        values[c] = entry.GetAttribute(Attribute::Param0 + static_cast<int>(c), 0);
        // Reads and writes alternate here, so the values are %0, %2, %4 and %6, and block 0 holds
        // eight instructions.
        entry.SetAttribute(Attribute::Position0, values[c], c);
    }
    IR::IREmitter next = p.At(1);
    // A parameter that block 0 does not read; as the ninth instruction it is %8, which then has to
    // appear as x in the distance.
    const IR::F32 late = next.GetAttribute(Attribute::Param5, 0);
    next.SetAttribute(Attribute::Position0, late, 0);
    next.Epilogue();
    p.Finish();
    // VertexRuntime reads only the mask and the extra outputs of the case, so the remaining fields
    // are placeholders.
    Optimization::LowerUserClipPlanes(p.program, VertexRuntime({"", 0b10, {}, 4, {}}));
    const std::vector<std::string> listing = Listing(p.program);
    // Eight instructions in block 0, the late read and write, ten for the one plane and the
    // epilogue: 8 + 2 + 10 + 1 = 21.
    ASSERT_EQ(listing.size(), 21u);
    EXPECT_EQ(listing[10], "%10 = LoadBufferF32x4(0, 4)");
    // x is the late value %8, while y in the next check is still %2 from block 0. Plane 1 begins
    // at element 4, as the load shows.
    EXPECT_EQ(listing[12], "%12 = FPMul32(%8, %11)");
    EXPECT_EQ(listing[14], "%14 = FPFma32(%2, %13, %12)");
    EXPECT_EQ(listing[19], "%19 = SetAttribute(ClipDistance, %18, 1)");
    EXPECT_EQ(listing[20], "%20 = Epilogue()");
    // Nothing may be inserted in the first block, even though it already writes a complete
    // position.
    EXPECT_EQ(p.blocks[0]->NumInstructions(), 8u);
}

TEST(LowerUserClipPlanes, OtherStagesGetNoBinding) {
    // The Export and Local rows run a vertex shader in software terms, so they show that the
    // hardware stage decides.
    for (const auto& [hw, sw] : {std::pair{HwStage::Pixel, SwStage::Fragment},
                                 std::pair{HwStage::Export, SwStage::Vertex},
                                 std::pair{HwStage::Local, SwStage::Vertex},
                                 std::pair{HwStage::Compute, SwStage::Compute}}) {
        BuiltProgram p(1, {});
        FragmentBody(p, hw, sw);
        RuntimeInfo runtime{sw, hw};
        // All six plane bits are set, so the absence of a binding has to come from the stage check
        // and not from an empty mask.
        runtime.hw_vs_info.clip_plane_enables = 0x3F; // another stage's bytes
        Optimization::LowerUserClipPlanes(p.program, runtime);
        EXPECT_TRUE(p.info.buffers.empty()) << NameOf(hw);
        EXPECT_EQ(Listing(p.program).size(), 4u);
    }
}

} // namespace
} // namespace Shader::Test

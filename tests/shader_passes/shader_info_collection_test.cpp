// The last two passes: the information record's flag table, the buffers constant reads add
// with direct memory access off and on, and the interpolated-integer fix with its line.
#include <bit>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/support/fresh_process.h"

namespace Shader::Test {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::Value;

// Builds one-block programs, runs a late pass over each and checks what it leaves in the Info
// record or in the instructions. A test adds its instructions, calls Finish and then the pass, in
// that order. The flag table gives each row a program of its own, and the constant-read tests look
// at the buffer bindings the pass adds. The direct-memory switch comes from the environment and
// holds for the life of the process, so the test that sets it runs in another one. The integer-fix
// test looks at the rewritten operands and at standard output.
TEST(ShaderInfoCollection, EachOpcodeSetsItsFlags) {
    // Immediates serve as operands, so the row's opcode is the one instruction the test adds and
    // no operand's own instruction can set a flag.
    const Value u32{0u};
    const Value u64{uint64_t{0}};
    const Value f32{0.0f};
    const Value u1{false};
    struct Row {
        Opcode op;
        std::vector<Value> args;
        std::function<bool(const Info&)> check;
        const char* what;
    };
    // Masks are compared as whole values, so a stray bit fails too. Attribute masks have one bit
    // per component: component 2 of Param3 gives 1 << 2 = 4, component 3 of RenderTarget1 gives 1
    // << 3 = 8. The patch mask has one bit per four components, so PatchComponent(9) lands in bit
    // 9 / 4 = 2, while reading a tessellation factor leaves it 0.
    const std::vector<Row> rows = {
        {Opcode::Discard, {}, [](const Info& i) { return i.has_discard; }, "has_discard"},
        {Opcode::DiscardCond, {u1}, [](const Info& i) { return i.has_discard; }, "has_discard"},
        {Opcode::LoadSharedU16,
         {u32},
         [](const Info& i) { return i.shared_types == IR::Type::U16; },
         "U16"},
        {Opcode::WriteSharedU32,
         {u32, u32},
         [](const Info& i) { return i.shared_types == IR::Type::U32; },
         "U32"},
        {Opcode::SharedAtomicCmpSwap32,
         {u32, u32, u32},
         [](const Info& i) { return i.shared_types == IR::Type::U32; },
         "U32"},
        {Opcode::LoadSharedU64,
         {u32},
         [](const Info& i) {
             return i.shared_types == IR::Type::U64 && !i.uses_shared_int64_atomics;
         },
         "U64"},
        {Opcode::SharedAtomicXor64,
         {u32, u64},
         [](const Info& i) {
             return i.shared_types == IR::Type::U64 && i.uses_shared_int64_atomics;
         },
         "64-bit atomics"},
        {Opcode::GetUserData,
         {Value{IR::ScalarReg{5}}},
         [](const Info& i) { return i.ud_mask == 1u << 5; },
         "ud_mask"},
        {Opcode::GetAttribute,
         {Value{Attribute::Param3}, Value{2u}, u32},
         [](const Info& i) { return i.loads[35] == 4; },
         "loads"},
        {Opcode::GetAttributeU32,
         {Value{Attribute::WorkgroupId}, Value{1u}},
         [](const Info& i) { return i.loads[74] == 2 && i.uses_workgroup_index() == false; },
         "loads"},
        {Opcode::SetAttribute,
         {Value{Attribute::RenderTarget1}, f32, Value{3u}},
         [](const Info& i) { return i.stores[1] == 8; },
         "stores"},
        {Opcode::GetPatch,
         {Value{IR::Patch::TessellationLodLeft}},
         [](const Info& i) { return i.patch_mask == 0; },
         "factor read leaves the mask"},
        {Opcode::GetPatch,
         {Value{IR::PatchComponent(9)}},
         [](const Info& i) { return i.patch_mask == 1u << 2; },
         "patch_mask"},
        {Opcode::SetPatch,
         {Value{IR::Patch::TessellationLodBottom}, f32},
         [](const Info& i) { return i.stores_outer_tess_factors && !i.stores_inner_tess_factors; },
         "outer"},
        {Opcode::SetPatch,
         {Value{IR::Patch::TessellationLodInteriorV}, f32},
         [](const Info& i) { return i.stores_inner_tess_factors && !i.stores_outer_tess_factors; },
         "inner"},
        {Opcode::SetPatch,
         {Value{IR::PatchComponent(0)}, f32},
         [](const Info& i) { return i.patch_mask == 1; },
         "patch_mask"},
        {Opcode::BufferAtomicUMax64,
         {u32, u32, u64},
         [](const Info& i) { return i.uses_buffer_int64_atomics; },
         "buffer int64 atomics"},
        {Opcode::BufferAtomicFMin32,
         {u32, u32, f32},
         [](const Info& i) { return i.uses_buffer_float_minmax; },
         "buffer float minmax"},
        {Opcode::ConvertF16F32, {f32}, [](const Info& i) { return i.uses_fp16; }, "fp16"},
        {Opcode::UnpackDouble2x32, {Value{0.0}}, [](const Info& i) { return i.uses_fp64; }, "fp64"},
        {Opcode::PackUfloat10_11_11,
         {u32},
         [](const Info& i) { return i.uses_pack_10_11_11 && !i.uses_unpack_10_11_11; },
         "pack"},
        {Opcode::UnpackUfloat10_11_11,
         {u32},
         [](const Info& i) { return i.uses_unpack_10_11_11 && !i.uses_pack_10_11_11; },
         "unpack"},
        {Opcode::BitwiseXor32, {u32, u32}, [](const Info& i) { return i.uses_bitwise_xor; }, "xor"},
        {Opcode::ImageGatherDref,
         {u32, u32, u32, f32},
         [](const Info& i) { return i.uses_image_gather; },
         "gather"},
        {Opcode::ImageQueryLod,
         {u32, u32},
         [](const Info& i) { return i.uses_image_query; },
         "query"},
        {Opcode::ImageWrite,
         {u32, u32, u32, u32, u32},
         [](const Info& i) { return i.uses_image_write; },
         "image write"},
        {Opcode::ImageAtomicFMax32,
         {u32, u32, f32},
         [](const Info& i) { return i.uses_image_float_minmax; },
         "image float minmax"},
        {Opcode::LaneId,
         {},
         [](const Info& i) { return i.uses_lane_id && !i.uses_group_ops; },
         "lane id"},
        {Opcode::QuadBroadcast,
         {u32, u32},
         [](const Info& i) { return i.uses_quad_broadcast; },
         "quad"},
        {Opcode::ShuffleXor, {u32, u32}, [](const Info& i) { return i.uses_shuffle; }, "shuffle"},
        {Opcode::ReadLane,
         {u32, u32},
         [](const Info& i) { return i.uses_group_ops && !i.uses_lane_id; },
         "group ops"},
        {Opcode::WriteLane,
         {u32, u32, u32},
         [](const Info& i) { return i.uses_group_ops && i.uses_lane_id; },
         "group ops and lane id"},
        {Opcode::Ballot,
         {u1},
         [](const Info& i) { return i.uses_group_ops && i.uses_lane_id; },
         "group ops and lane id"},
        {Opcode::DataAppend,
         {u32, u1},
         [](const Info& i) { return i.uses_group_ops && i.uses_lane_id; },
         "group ops and lane id"},
        {Opcode::Memtime, {}, [](const Info& i) { return i.uses_memtime; }, "memtime"},
        {Opcode::IAdd32,
         {u32, u32},
         [](const Info& i) {
             // The control row: an opcode with nothing to record must leave these fields empty.
             return !i.uses_bitwise_xor && i.ud_mask == 0 && i.buffers.size() == 0;
         },
         "nothing"},
    };
    for (const Row& row : rows) {
        // Info belongs to the program, so without a new one per row the flags of one row would
        // still be set in the next.
        BuiltProgram p(1, {});
        p.blocks[0]->PrependNewInst(p.blocks[0]->end(), row.op,
                                    std::span<const Value>{row.args.data(), row.args.size()}, 0);
        p.Finish();
        Optimization::CollectShaderInfoPass(p.program);
        EXPECT_TRUE(row.check(p.info)) << IR::NameOf(row.op) << ": " << row.what;
    }
}

// With the switch unset, an unplaced constant read still gets the flat buffer but no direct
// memory access; a placed one the same.
TEST(ShaderInfoCollection, DirectMemoryAccessOffKeepsOnlyTheFlatBuffer) {
    // Has an effect only if nothing in this process has asked for the switch before; the answer is
    // kept from then on.
    unsetenv("DUSKREND_DIRECT_MEMORY_ACCESS");
    // 0 marks a read without a slot in the flat buffer, 12 one that has been given a slot.
    for (const uint64_t flags : {uint64_t{0}, uint64_t{12}}) {
        BuiltProgram p(1, {});
        IR::IREmitter ir = p.At(0);
        const IR::Value base = ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u));
        // The flags are set by hand in place of the flattening pass, which is not run here. Two
        // reads are made to show that they share one binding.
        ir.ReadConst(base, ir.Imm32(3u)).InstPtr()->SetFlags(flags);
        ir.ReadConst(base, ir.Imm32(4u)).InstPtr()->SetFlags(flags);
        p.Finish();
        Optimization::CollectShaderInfoPass(p.program);
        ASSERT_EQ(p.info.buffers.size(), 1u);
        EXPECT_EQ(p.info.buffers[0].buffer_kind, BufferKind::FlatUserData);
        EXPECT_EQ(p.info.buffers[0].used_types, IR::Type::U32);
        EXPECT_EQ(p.info.buffers[0].is_written, 0);
        EXPECT_TRUE(p.info.has_readconst);
        EXPECT_FALSE(p.info.uses_dma);
        EXPECT_EQ(p.info.readconst_kinds, 0u);
    }
}

// The switch is read once per process: the test runs in a fresh one.
TEST(ShaderInfoCollection, DirectMemoryAccessOnAddsThePageTableAndFaultBuffer) {
    TestSupport::RunInFreshProcess([] {
        // Set before the pass runs, as the first read of the switch decides for the whole process;
        // the last argument overwrites an inherited value.
        setenv("DUSKREND_DIRECT_MEMORY_ACCESS", "1", 1);
        BuiltProgram p(1, {});
        p.info.buffers.push_back(BufferBinding{}); // the shader's own guest buffer
        p.info.pgm_hash = 0xABCDEF;
        IR::IREmitter ir = p.At(0);
        // The flags stay unset, so this is a read the flat buffer has no slot for, the kind that
        // needs direct memory access.
        ir.ReadConst(ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u)), ir.Imm32(3u));
        p.Finish();
        Optimization::CollectShaderInfoPass(p.program);
        // One guest buffer plus three added ones. They go behind it in a fixed order, so the guest
        // buffer keeps index 0.
        ASSERT_EQ(p.info.buffers.size(), 4u);
        EXPECT_EQ(p.info.buffers[1].buffer_kind, BufferKind::FlatUserData);
        EXPECT_EQ(p.info.buffers[2].buffer_kind, BufferKind::DmaPageTable);
        EXPECT_EQ(p.info.buffers[2].used_types, IR::Type::U64);
        EXPECT_EQ(p.info.buffers[2].is_written, 1);
        EXPECT_EQ(p.info.buffers[3].buffer_kind, BufferKind::DmaFaultBuffer);
        EXPECT_EQ(p.info.buffers[3].used_types, IR::Type::U32);
        EXPECT_EQ(p.info.buffers[3].is_written, 1);
        EXPECT_TRUE(p.info.uses_dma);
        EXPECT_EQ(p.info.readconst_kinds, 3u);
    });
}

TEST(InterpolatedIntegerFix, TruncationsOfInterpolatedParametersAreNudged) {
    BuiltProgram p(1, {});
    p.info.sw_stage = SwStage::Fragment;
    p.info.hw_stage = HwStage::Pixel;
    p.info.pgm_hash = 0x1234;
    IR::IREmitter ir = p.At(0);
    // One parameter feeds a conversion, a floor and an addition, so the fix has to change the
    // operand of the two truncations and not the parameter itself.
    const IR::F32 param = ir.GetAttribute(Attribute::Param2, 0);
    const IR::F32 coord = ir.GetAttribute(Attribute::FragCoord, 0);
    const IR::U32 fixed{ir.ConvertFToU(32, param)};
    const IR::U32 untouched{ir.ConvertFToU(32, coord)};
    const IR::F32 floored{ir.FPFloor(param)};
    const IR::F32 added{ir.FPAdd(param, coord)};
    p.Finish();
    testing::internal::CaptureStdout();
    // Counts the conversion and the floor of the parameter; FragCoord is no interpolated parameter
    // and the addition no truncation.
    EXPECT_EQ(Optimization::InterpolatedIntegerFixPass(p.program), 2u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Shader: interpolated integer fix, 2 truncations in 0000000000001234\n");

    // Tells whether the value's first operand is now the parameter times the nudge factor.
    // Immediates are turned away first, as they have no instruction to ask for an opcode.
    const auto nudged = [&](const IR::Value& value) {
        const IR::Value arg = value.InstPtr()->Arg(0);
        if (arg.IsImmediate() || arg.InstPtr()->GetOpcode() != Opcode::FPMul32) {
            return false;
        }
        const IR::Inst* mul = arg.InstPtr();
        // The bits 0x3F800080 are 1 + 128 / 2^23 = 1 + 2^-16, about 1.0000153. A parameter meant
        // to be 3 that was interpolated to 2.99999 becomes about 3.00004 and truncates to 3
        // instead of 2. Comparing bits rather than floats pins the exact factor.
        return mul->Arg(0) == IR::Value{param} && mul->Arg(1).IsImmediate() &&
               std::bit_cast<uint32_t>(mul->Arg(1).F32()) == 0x3F800080u;
    };
    EXPECT_TRUE(nudged(fixed));
    EXPECT_TRUE(nudged(floored));
    EXPECT_FALSE(nudged(untouched));
    // The addition still takes the parameter itself, so its result is unchanged.
    EXPECT_EQ(added.InstPtr()->Arg(0), IR::Value{param});

    // A program without such a truncation prints nothing.
    BuiltProgram q(1, {});
    IR::IREmitter qir = q.At(0);
    qir.ConvertFToU(32, qir.GetAttribute(Attribute::FragCoord, 1));
    q.Finish();
    testing::internal::CaptureStdout();
    // A count of 0 and empty output belong together: the line is printed only when something was
    // changed.
    EXPECT_EQ(Optimization::InterpolatedIntegerFixPass(q.program), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
} // namespace Shader::Test

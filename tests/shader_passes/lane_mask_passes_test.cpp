// The lane-mask passes as IR before and after: inverse ballot elimination over emitter-built
// masks and over a translated compare and select, and the lowering of masked bit counts, float
// class tests and packed ancillary fields. Leaves are undefined values with names.
#include <map>
#include <string>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/shader_passes/pass_fixture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

// Builds small IR programs by hand, runs one recompiler pass on each and compares the text of what
// a sink instruction reads afterwards. Leaves are registered by instruction address, operations
// are appended in call order, and a sink keeps the result in use. Eliminate or Lower then finishes
// the program and runs the pass, so the whole program has to be built before that call. Describe
// walks back from the sink's first operand and prints the expression found there. One test starts
// from machine code instead and searches the translated program for its select.
struct MaskBench {
    explicit MaskBench(size_t count = 1,
                       std::initializer_list<std::pair<size_t, size_t>> edges = {})
        : p(count, edges) {}

    // The name belongs to the instruction's address, so it still prints after a pass has rewritten
    // the instructions that read it. The opcode gets no operands, which suits the undefined-value
    // opcodes used here: a leaf made with UndefU1 and named "a" prints as "a" and not as
    // "UndefU1()".
    Value Leaf(const char* name, Opcode op, size_t block = 0) {
        const Value value = Op(op, {}, block);
        names[value.InstPtr()] = name;
        return value;
    }
    // Each call appends at the end of the block, so nested calls put operands ahead of the
    // instruction that reads them. With blocks other than 0 the caller picks the block, and a
    // value has to be built before it can be passed on.
    Value Op(Opcode op, std::initializer_list<Value> args, size_t block = 0) {
        return Value{&*p.blocks[block]->AppendNewInst(op, args)};
    }
    // A select that reads `flag`, so the flag's final form can be read off its first operand.
    IR::Inst* Sink(const Value& flag, size_t block = 0) {
        // A U1 flag needs a reader that takes a U1. The constants 1 and 0 only fill the two arms;
        // the tests look at operand 0.
        return &*p.blocks[block]->AppendNewInst(
            Opcode::SelectU32, {flag, Value{uint32_t{1}}, Value{uint32_t{0}}});
    }
    void Eliminate() {
        p.Finish();
        Optimization::InverseBallotEliminationPass(p.program);
    }
    void Lower() {
        p.Finish();
        Optimization::LowerHardwareIntrinsics(p.program);
    }
    // Recursion ends at an immediate, a named instruction or a phi. U64 immediates print in hex
    // and U32 ones in decimal, so a mask of 1 reads "0x1" while a 32-bit 0xFF reads "255";
    // expected strings have to follow that.
    std::string Describe(const Value& value) const {
        if (value.IsImmediate()) {
            switch (value.Type()) {
            case IR::Type::U1:
                return value.U1() ? "true" : "false";
            case IR::Type::U32:
                return fmt::format("{}", value.U32());
            case IR::Type::U64:
                return fmt::format("{:#x}", value.U64());
            case IR::Type::Attribute:
                return IR::NameOf(value.Attribute());
            default:
                return "?";
            }
        }
        const IR::Inst* const inst = value.InstPtr();
        // Names are looked up before opcodes, so a named leaf hides its own opcode.
        if (const auto it = names.find(inst); it != names.end()) {
            return it->second;
        }
        // Stopping at a phi is what lets a loop be printed: in the loop test the phi reads an AND
        // that reads the same phi, and following operands would not end.
        if (inst->GetOpcode() == Opcode::Phi) {
            return "Phi";
        }
        std::string text = fmt::format("{}(", inst->GetOpcode());
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            text += (i ? ", " : "") + Describe(inst->Arg(i));
        }
        return text + ")";
    }

    BuiltProgram p;
    std::map<const IR::Inst*, std::string> names;
};

// Each row builds a flag as an inverse ballot of some 64-bit mask and gives the text it should
// have after the pass. Where the mask is made of ballots, the 64-bit operation turns into the same
// operation on the flags; where its origin is something else, the inverse ballot stays.
TEST(InverseBallotElimination, MasksOfFlagsBecomePerLaneLogic) {
    const struct {
        const char* name;
        // Builds the flag read back from a mask out of leaves a, b, c (U1) and q (U64).
        Value (*build)(MaskBench&, const Value& a, const Value& b, const Value& c, const Value& q);
        const char* after;
    } cases[] = {
        {"ballot pair", [](MaskBench& m, const Value& a, const Value&, const Value&, const Value&) {
             return m.Op(Opcode::InverseBallot, {m.Op(Opcode::Ballot, {a})});
         }, "a"},
        {"all ones", [](MaskBench& m, const Value&, const Value&, const Value&, const Value&) {
             return m.Op(Opcode::InverseBallot, {Value{~uint64_t{0}}});
         }, "true"},
        {"zero", [](MaskBench& m, const Value&, const Value&, const Value&, const Value&) {
             return m.Op(Opcode::InverseBallot, {Value{uint64_t{0}}});
         }, "false"},
        // Any other immediate is a legal lane mask: left for the backend's inverse ballot.
        {"immediate 1", [](MaskBench& m, const Value&, const Value&, const Value&, const Value&) {
             return m.Op(Opcode::InverseBallot, {Value{uint64_t{1}}});
         }, "InverseBallot(0x1)"},
        {"and with not", [](MaskBench& m, const Value& a, const Value& b, const Value&,
                            const Value&) {
             // The rewrite has to go through two levels here: the AND of the masks becomes a
             // LogicalAnd, and its second operand, the NOT of a ballot, becomes LogicalNot(b).
             const Value not_b = m.Op(Opcode::BitwiseNot64, {m.Op(Opcode::Ballot, {b})});
             const Value mask = m.Op(Opcode::BitwiseAnd64, {m.Op(Opcode::Ballot, {a}), not_b});
             return m.Op(Opcode::InverseBallot, {mask});
         }, "LogicalAnd(a, LogicalNot(b))"},
        {"or and xor", [](MaskBench& m, const Value& a, const Value& b, const Value& c,
                          const Value&) {
             const Value x = m.Op(Opcode::BitwiseXor64,
                                  {m.Op(Opcode::Ballot, {b}), m.Op(Opcode::Ballot, {c})});
             const Value mask = m.Op(Opcode::BitwiseOr64, {m.Op(Opcode::Ballot, {a}), x});
             return m.Op(Opcode::InverseBallot, {mask});
         }, "LogicalOr(a, LogicalXor(b, c))"},
        {"select", [](MaskBench& m, const Value& a, const Value& b, const Value& c,
                      const Value&) {
             // The condition c is already a U1 that picks between whole masks, so it is kept as it
             // is, and just the two arms are replaced by the flags behind them.
             const Value mask = m.Op(Opcode::SelectU64, {c, m.Op(Opcode::Ballot, {a}),
                                                         m.Op(Opcode::Ballot, {b})});
             return m.Op(Opcode::InverseBallot, {mask});
         }, "SelectU1(c, a, b)"},
        {"undefined mask", [](MaskBench& m, const Value&, const Value&, const Value&,
                              const Value&) {
             return m.Op(Opcode::InverseBallot, {m.Op(Opcode::UndefU64, {})});
         }, "UndefU1()"},
        // The VCC round trip of the translation: unpacked halves packed again.
        {"unpack, extract, construct, pack", [](MaskBench& m, const Value& a, const Value&,
                                                const Value&, const Value&) {
             // Element 0 is the low half and element 1 the high half. They go back into the pack
             // in the same order, so the packed value equals the original Ballot(a) and the flag
             // is a again.
             const Value u = m.Op(Opcode::UnpackUint2x32, {m.Op(Opcode::Ballot, {a})});
             const Value lo = m.Op(Opcode::CompositeExtractU32x2, {u, Value{uint32_t{0}}});
             const Value hi = m.Op(Opcode::CompositeExtractU32x2, {u, Value{uint32_t{1}}});
             const Value v = m.Op(Opcode::CompositeConstructU32x2, {lo, hi});
             return m.Op(Opcode::InverseBallot, {m.Op(Opcode::PackUint2x32, {v})});
         }, "a"},
        {"swapped halves stay", [](MaskBench& m, const Value&, const Value&, const Value&,
                                   const Value& q) {
             // The same chain as above with the halves exchanged. Bit 0 of the packed mask is now
             // bit 32 of q, so folding the chain to q would give lanes the wrong bit; the expected
             // text keeps every step.
             const Value u = m.Op(Opcode::UnpackUint2x32, {q});
             const Value hi = m.Op(Opcode::CompositeExtractU32x2, {u, Value{uint32_t{1}}});
             const Value lo = m.Op(Opcode::CompositeExtractU32x2, {u, Value{uint32_t{0}}});
             const Value v = m.Op(Opcode::CompositeConstructU32x2, {hi, lo});
             return m.Op(Opcode::InverseBallot, {m.Op(Opcode::PackUint2x32, {v})});
         }, "InverseBallot(PackUint2x32(CompositeConstructU32x2(CompositeExtractU32x2("
            "UnpackUint2x32(q), 1), CompositeExtractU32x2(UnpackUint2x32(q), 0))))"},
        // A mask of another origin (a loaded register pair) keeps its inverse ballot.
        {"register pair", [](MaskBench& m, const Value&, const Value&, const Value&,
                             const Value&) {
             // The two halves are unrelated 32-bit values, so there is no 64-bit source to fold
             // back to and no flag to recover.
             const Value lo = m.Leaf("lo", Opcode::UndefU32);
             const Value hi = m.Leaf("hi", Opcode::UndefU32);
             const Value v = m.Op(Opcode::CompositeConstructU32x2, {lo, hi});
             return m.Op(Opcode::InverseBallot, {m.Op(Opcode::PackUint2x32, {v})});
         }, "InverseBallot(PackUint2x32(CompositeConstructU32x2(lo, hi)))"},
    };
    // A new bench per row keeps the instructions and names of one row out of the next. All four
    // leaves are made even when a row ignores some of them.
    for (const auto& c : cases) {
        MaskBench m;
        const Value a = m.Leaf("a", Opcode::UndefU1);
        const Value b = m.Leaf("b", Opcode::UndefU1);
        const Value cond = m.Leaf("c", Opcode::UndefU1);
        const Value q = m.Leaf("q", Opcode::UndefU64);
        // q is a named leaf: an undefined mask of its own is tested by its own row.
        IR::Inst* const sink = m.Sink(c.build(m, a, b, cond, q));
        m.Eliminate();
        // The sink was made before the pass ran and its operand is replaced in place, so reading
        // operand 0 now shows the rewritten flag.
        EXPECT_EQ(m.Describe(sink->Arg(0)), c.after) << c.name;
    }
}

TEST(InverseBallotElimination, IdenticalBallotsMergeAndShareOneSelect) {
    MaskBench m;
    const Value a = m.Leaf("a", Opcode::UndefU1);
    const Value b = m.Leaf("b", Opcode::UndefU1);
    const Value c = m.Leaf("c", Opcode::UndefU1);
    // Two separate instructions with the same operand. One feeds the select and the other is read
    // back directly, so merging them must keep both uses correct.
    const Value first = m.Op(Opcode::Ballot, {a});
    const Value second = m.Op(Opcode::Ballot, {a});
    const Value select = m.Op(Opcode::SelectU64, {c, first, m.Op(Opcode::Ballot, {b})});
    IR::Inst* const x = m.Sink(m.Op(Opcode::InverseBallot, {select}));
    IR::Inst* const y = m.Sink(m.Op(Opcode::InverseBallot, {select}));
    IR::Inst* const z = m.Sink(m.Op(Opcode::InverseBallot, {second}));
    m.Eliminate();
    // Three ballots were built. The two of a become one and the one of b stays, which leaves two.
    EXPECT_EQ(CountOpcode(m.p.program, Opcode::Ballot), 2u);
    EXPECT_EQ(m.Describe(z->Arg(0)), "a");
    EXPECT_EQ(m.Describe(x->Arg(0)), "SelectU1(c, a, b)");
    // Compares the values themselves and not their text: two inverse ballots of one mask have to
    // end at the same SelectU1, not at two equal copies. The count below confirms it.
    EXPECT_EQ(x->Arg(0), y->Arg(0));
    EXPECT_EQ(CountOpcode(m.p.program, Opcode::SelectU1), 1u);
    EXPECT_EQ(CountOpcode(m.p.program, Opcode::InverseBallot), 0u);
}

// m = phi(Ballot(c0) from the entry, m & Ballot(c1) from the latch): the flag of m is a U1 phi
// whose latch operand is that same phi AND c1.
TEST(InverseBallotElimination, LoopMaskBecomesAFlagPhi) {
    // Block 0 is the entry, block 1 is a loop that branches back to itself, and block 2 is the
    // exit.
    MaskBench m(3, {{0, 1}, {1, 1}, {1, 2}});
    const Value c0 = m.Leaf("c0", Opcode::UndefU1, 0);
    const Value entry_mask = m.Op(Opcode::Ballot, {c0}, 0);
    IR::Block* const loop = m.p.blocks[1];
    // The phi is created without operands because its latch operand is computed from the phi
    // itself. Its type travels in the instruction flags, as there are no operands yet to tell it
    // is a U64.
    IR::Inst* const phi = &*loop->PrependNewInst(loop->begin(), Opcode::Phi, {},
                                                 static_cast<uint64_t>(IR::Type::U64));
    const Value c1 = m.Leaf("c1", Opcode::UndefU1, 1);
    const Value latch_mask =
        m.Op(Opcode::BitwiseAnd64, {Value{phi}, m.Op(Opcode::Ballot, {c1}, 1)}, 1);
    phi->AddPhiOperand(m.p.blocks[0], entry_mask);
    phi->AddPhiOperand(loop, latch_mask);
    IR::Inst* const sink = m.Sink(m.Op(Opcode::InverseBallot, {Value{phi}}, 1), 1);
    m.Eliminate();
    const Value flag = sink->Arg(0);
    // These are fatal checks because the lines after them dereference the instruction and index
    // its two operands.
    ASSERT_FALSE(flag.IsImmediate());
    IR::Inst* const flag_phi = flag.InstPtr();
    ASSERT_EQ(flag_phi->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(flag_phi->Type(), IR::Type::U1);
    EXPECT_EQ(flag_phi->GetParent(), loop);
    ASSERT_EQ(flag_phi->NumArgs(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string operand = m.Describe(flag_phi->Arg(i));
        // The order of the new phi's operands is left open; the incoming block decides which text
        // is expected.
        if (flag_phi->PhiBlock(i) == m.p.blocks[0]) {
            EXPECT_EQ(operand, "c0");
        } else {
            EXPECT_EQ(operand, "LogicalAnd(Phi, c1)");
            // The text says just "Phi", which would also fit the old U64 phi. This check ties the
            // AND to the new flag phi and so closes the loop.
            EXPECT_EQ(flag_phi->Arg(i).InstPtr()->Arg(0), flag);
        }
    }
    EXPECT_EQ(CountOpcode(m.p.program, Opcode::InverseBallot), 0u);
}

// v_cmp_eq_u32 vcc, v1, v2 then v_cndmask_b32 v0, v1, v2, vcc: the select's condition is the
// compare itself once the VCC round trip is folded.
TEST(InverseBallotElimination, CompareIntoVccThenSelectNeedsNoBallot) {
    const uint32_t code[] = {0x7D840501, 0x00000501, 0xBF810000};
    RegisterProgram rp{code};
    // The elimination follows operands from one value to the next, so the register reads and
    // writes of the translated code have to become SSA values before it can connect the select to
    // the compare.
    Optimization::SsaRewritePass(rp.program);
    Optimization::ConstantPropagationPass(rp.program.post_order_blocks);
    Optimization::InverseBallotEliminationPass(rp.program);
    const IR::Inst* select = nullptr;
    for (const IR::Block* block : rp.program.blocks) {
        for (const IR::Inst& inst : *block) {
            // Either select type is accepted, since the test is about the condition and not about
            // how the two data operands are typed.
            if (inst.GetOpcode() == Opcode::SelectF32 || inst.GetOpcode() == Opcode::SelectU32) {
                select = &inst;
            }
            if (inst.GetOpcode() == Opcode::InverseBallot) {
                ADD_FAILURE() << "an inverse ballot is left";
            }
        }
    }
    ASSERT_NE(select, nullptr);
    ASSERT_FALSE(select->Arg(0).IsImmediate());
    EXPECT_EQ(select->Arg(0).InstPtr()->GetOpcode(), Opcode::IEqual32);
    // Folding takes away the readers of the ballot but the instruction itself may still be there,
    // so dead code is removed before the ballots are counted.
    Optimization::RemoveUnusedCodePass(rp.program);
    EXPECT_EQ(CountOpcode(rp.program, Opcode::Ballot), 0u);
}

TEST(HardwareIntrinsicLowering, MaskedBitCountCountsTheLanesBelow) {
    // The third operand picks the half of the lane mask: false reads component 0 of
    // SubgroupLtMask, true component 1. For lane 2 the low component is 0b011, so x = 0b1011 gives
    // 0b0011, a count of 2, and the result is y + 2.
    for (const bool high : {false, true}) {
        MaskBench m;
        const Value x = m.Leaf("x", Opcode::UndefU32);
        const Value y = m.Leaf("y", Opcode::UndefU32);
        // The count is a U32 and the sink takes a U1, so a compare with 0 stands between them and
        // shows up in the expected text.
        IR::Inst* const sink = m.Sink(m.Op(Opcode::IEqual32,
                                           {m.Op(Opcode::MaskedBitCount32, {x, y, Value{high}}),
                                            Value{uint32_t{0}}}));
        m.Lower();
        EXPECT_EQ(m.Describe(sink->Arg(0)),
                  fmt::format("IEqual32(IAdd32(BitCount32(BitwiseAnd32(x, GetAttributeU32("
                              "SubgroupLtMask, {}))), y), 0)",
                              high ? 1 : 0));
        EXPECT_EQ(CountOpcode(m.p.program, Opcode::MaskedBitCount32), 0u);
    }
}

// The rows cover a whole field and a part of it for each of two indices. A whole field, such as 4
// bits at 8, becomes the bare attribute. A part is extracted again with its offset counted from
// the field's start: 2 bits at 9 become offset 9 - 8 = 1, count 2.
TEST(HardwareIntrinsicLowering, PackedAncillaryFieldsBecomeTheirAttributes) {
    const struct {
        uint32_t offset, count;
        const char* after;
    } cases[] = {
        {8, 4, "GetAttributeU32(SampleIndex, 0)"},
        {9, 2, "BitFieldUExtract(GetAttributeU32(SampleIndex, 0), 1, 2)"},
        {16, 11, "GetAttributeU32(RenderTargetIndex, 0)"},
        {16, 3, "BitFieldUExtract(GetAttributeU32(RenderTargetIndex, 0), 0, 3)"},
    };
    for (const auto& c : cases) {
        MaskBench m;
        const Value packed = m.Op(Opcode::GetAttributeU32,
                                  {Value{IR::Attribute::PackedAncillary}, Value{uint32_t{0}}});
        const Value field = m.Op(Opcode::BitFieldUExtract,
                                 {packed, Value{c.offset}, Value{c.count}});
        IR::Inst* const sink = m.Sink(m.Op(Opcode::IEqual32, {field, Value{uint32_t{0}}}));
        m.Lower();
        EXPECT_EQ(m.Describe(sink->Arg(0)), fmt::format("IEqual32({}, 0)", c.after))
            << c.offset << ", " << c.count;
    }
}

// One packed word with three readers: two field extracts that turn into attributes, and a plain
// AND that matches neither field.
TEST(HardwareIntrinsicLowering, NoUseOfThePackedAncillaryWordIsLeft) {
    MaskBench m;
    const Value packed = m.Op(Opcode::GetAttributeU32,
                              {Value{IR::Attribute::PackedAncillary}, Value{uint32_t{0}}});
    const Value sample = m.Op(Opcode::BitFieldUExtract,
                              {packed, Value{uint32_t{8}}, Value{uint32_t{4}}});
    const Value target = m.Op(Opcode::BitFieldUExtract,
                              {packed, Value{uint32_t{16}}, Value{uint32_t{11}}});
    const Value masked = m.Op(Opcode::BitwiseAnd32, {packed, Value{uint32_t{0xFF}}});
    IR::Inst* const s1 = m.Sink(m.Op(Opcode::IEqual32, {sample, target}));
    IR::Inst* const s2 = m.Sink(m.Op(Opcode::IEqual32, {masked, Value{uint32_t{1}}}));
    m.Lower();
    EXPECT_EQ(m.Describe(s1->Arg(0)), "IEqual32(GetAttributeU32(SampleIndex, 0), "
                                      "GetAttributeU32(RenderTargetIndex, 0))");
    // The reader that is no field extract gets 0 in place of the packed word. The AND with 255 is
    // not folded by this pass, so it still appears in the text.
    EXPECT_EQ(m.Describe(s2->Arg(0)), "IEqual32(BitwiseAnd32(0, 255), 1)");
    EXPECT_FALSE(packed.InstPtr()->HasUses());
}

// The sample index takes bits 8 to 11 and the render target index bits 16 to 26. The three fields
// miss them in different ways: bits 4 to 7 lie below both, bits 12 and 13 lie between them, and
// bits 20 to 27 start inside the second but run one bit past its end.
TEST(HardwareIntrinsicLoweringDeathTest, AncillaryFieldsOutsideBothIndicesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& [offset, count] : {std::pair{4u, 4u}, {12u, 2u}, {20u, 8u}}) {
        MaskBench m;
        const Value packed = m.Op(Opcode::GetAttributeU32,
                                  {Value{IR::Attribute::PackedAncillary}, Value{uint32_t{0}}});
        m.Sink(m.Op(Opcode::IEqual32,
                    {m.Op(Opcode::BitFieldUExtract, {packed, Value{offset}, Value{count}}),
                     Value{uint32_t{0}}}));
        // The pass runs in a child process, which has to exit with code 23 and print the message
        // with this offset and count to stderr.
        EXPECT_EXIT(m.Lower(), ::testing::ExitedWithCode(23),
                    fmt::format("Unhandled bitfield extract from ancillary VGPR offset={}, "
                                "bits={}",
                                offset, count));
    }
}

} // namespace
} // namespace Shader::Test

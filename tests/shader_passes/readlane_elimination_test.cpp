// Read-lane elimination as IR before and after: lane reads of write chains and of phi webs,
// the new lane phis and their clean-up, and the webs the pass refuses (a computed lane, another
// lane read, a vector from any other instruction), where the read stays.
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"
#include "tests/shader_passes/ir_table.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

Value Lane(uint32_t lane) {
    return Value{lane};
}

TEST(ReadLaneElimination, ReadsOfWriteChainsInOneBlock) {
    const struct {
        const char* name;
        // The vector read at lane `lane`, built from leaves x, y (values) and v (a vector).
        Value (*vector)(IrTable&, const Value& x, const Value& y, const Value& v);
        uint32_t lane;
        const char* after;
    } cases[] = {
        {"first write", [](IrTable& t, const Value& x, const Value& y, const Value&) {
             const Value w3 = t.Op(Opcode::WriteLane,
                                   {t.Leaf("undef", Opcode::UndefU32), x, Lane(3)});
             return t.Op(Opcode::WriteLane, {w3, y, Lane(5)});
         }, 3, "x"},
        {"last write", [](IrTable& t, const Value& x, const Value& y, const Value&) {
             const Value w3 = t.Op(Opcode::WriteLane,
                                   {t.Leaf("undef", Opcode::UndefU32), x, Lane(3)});
             return t.Op(Opcode::WriteLane, {w3, y, Lane(5)});
         }, 5, "y"},
        {"the later write of one lane", [](IrTable& t, const Value& x, const Value& y,
                                           const Value& v) {
             return t.Op(Opcode::WriteLane, {t.Op(Opcode::WriteLane, {v, x, Lane(3)}), y, Lane(3)});
         }, 3, "y"},
        {"a lane never written", [](IrTable& t, const Value& x, const Value&, const Value&) {
             return t.Op(Opcode::WriteLane, {t.Leaf("undef", Opcode::UndefU32), x, Lane(3)});
         }, 7, "ReadLane(WriteLane(undef, x, 3), 7)"},
        {"a vector ALU result", [](IrTable& t, const Value& x, const Value&, const Value& v) {
             return t.Op(Opcode::IAdd32, {v, x});
         }, 2, "ReadLane(IAdd32(v, x), 2)"},
        // Every lane of an immediate vector holds the immediate.
        {"over an immediate", [](IrTable& t, const Value& x, const Value&, const Value&) {
             return t.Op(Opcode::WriteLane, {Value{uint32_t{7}}, x, Lane(3)});
         }, 5, "7"},
        // A write at a computed lane may hit the lane read: the search ends there.
        {"a computed lane in the chain", [](IrTable& t, const Value& x, const Value& y,
                                            const Value& v) {
             return t.Op(Opcode::WriteLane, {t.Op(Opcode::WriteLane, {v, x, Lane(3)}), y, v});
         }, 3, "ReadLane(WriteLane(WriteLane(v, x, 3), y, v), 3)"},
    };
    for (const auto& c : cases) {
        IrTable t;
        const Value x = t.Leaf("x", Opcode::UndefU32);
        const Value y = t.Leaf("y", Opcode::UndefU32);
        const Value v = t.Leaf("v", Opcode::UndefU32);
        IR::Inst* const sink = t.Sink(t.Op(Opcode::ReadLane, {c.vector(t, x, y, v), Lane(c.lane)}));
        t.p.Finish();
        Optimization::ReadLaneEliminationPass(t.p.program);
        EXPECT_EQ(t.Describe(sink->Arg(1)), c.after) << c.name;
    }
}

TEST(ReadLaneElimination, AReadAtAComputedLaneStays) {
    IrTable t;
    const Value x = t.Leaf("x", Opcode::UndefU32);
    const Value lane = t.Leaf("lane", Opcode::UndefU32);
    const Value w = t.Op(Opcode::WriteLane, {t.Leaf("undef", Opcode::UndefU32), x, Lane(3)});
    IR::Inst* const sink = t.Sink(t.Op(Opcode::ReadLane, {w, lane}));
    t.p.Finish();
    Optimization::ReadLaneEliminationPass(t.p.program);
    EXPECT_EQ(t.Describe(sink->Arg(1)), "ReadLane(WriteLane(undef, x, 3), lane)");
}

// WriteLane(undef, a, 3) in the entry block.
Value EntryWritesLane3(IrTable& t) {
    return t.Op(Opcode::WriteLane,
                {t.Leaf("undef", Opcode::UndefU32), t.Leaf("a", Opcode::UndefU32), Lane(3)});
}

// A loop: block 0 enters header 1, which loops to itself and leaves to block 2. The vector phi
// P in the header takes `entry` from block 0 and `body(P)` from the back edge; lane 3 is read
// in block 2.
TEST(ReadLaneElimination, ReadsThroughLoopPhis) {
    const struct {
        const char* name;
        Value (*entry)(IrTable&);
        Value (*body)(IrTable&, const Value& phi);
        const char* after;
        size_t header_phis;
    } cases[] = {
        {"a loop writing lane 3",
         EntryWritesLane3,
         [](IrTable& t, const Value& phi) {
             return t.Op(Opcode::WriteLane, {phi, t.Leaf("b", Opcode::UndefU32, 1), Lane(3)}, 1);
         },
         "Phi.U32(a, b)", 2},
        {"an undefined vector on the back edge",
         EntryWritesLane3,
         [](IrTable& t, const Value&) { return t.Leaf("undef1", Opcode::UndefU32, 1); },
         "Phi.U32(a, undef1)", 2},
        // The back edge writes another lane: the new phi of only a and itself is replaced by a
        // and leaves the header.
        {"a loop writing another lane",
         EntryWritesLane3,
         [](IrTable& t, const Value& phi) {
             return t.Op(Opcode::WriteLane, {phi, t.Leaf("b", Opcode::UndefU32, 1), Lane(5)}, 1);
         },
         "a", 1},
        // Refused webs: the read stays on the vector phi.
        {"a web reaching a vector ALU result",
         [](IrTable& t) {
             return t.Op(Opcode::IAdd32, {t.Leaf("a", Opcode::UndefU32), Value{uint32_t{1}}});
         },
         [](IrTable& t, const Value& phi) {
             return t.Op(Opcode::WriteLane, {phi, t.Leaf("b", Opcode::UndefU32, 1), Lane(3)}, 1);
         },
         "ReadLane(P, 3)", 1},
        {"a web with another lane read",
         [](IrTable& t) {
             const Value a = t.Leaf("a", Opcode::UndefU32);
             return t.Op(Opcode::ReadLane, {t.Op(Opcode::IAdd32, {a, a}), Lane(3)});
         },
         [](IrTable& t, const Value& phi) {
             return t.Op(Opcode::WriteLane, {phi, t.Leaf("b", Opcode::UndefU32, 1), Lane(3)}, 1);
         },
         "ReadLane(P, 3)", 1},
        {"a web with a computed-lane write",
         EntryWritesLane3,
         [](IrTable& t, const Value& phi) {
             const Value lane = t.Leaf("lane", Opcode::UndefU32, 1);
             return t.Op(Opcode::WriteLane, {phi, t.Leaf("b", Opcode::UndefU32, 1), lane}, 1);
         },
         "ReadLane(P, 3)", 1},
    };
    for (const auto& c : cases) {
        IrTable t(3, {{0, 1}, {1, 1}, {1, 2}});
        const Value entry = c.entry(t);
        IR::Inst* const phi = t.Phi("P", IR::Type::U32, 1);
        const Value back = c.body(t, Value{phi});
        t.Incoming(phi, {{0, entry}, {1, back}});
        IR::Inst* const sink = t.Sink(t.Op(Opcode::ReadLane, {Value{phi}, Lane(3)}, 2), 2);
        t.p.Finish();
        Optimization::ReadLaneEliminationPass(t.p.program);
        EXPECT_EQ(t.Describe(sink->Arg(1)), c.after) << c.name;
        EXPECT_EQ(t.CountPhis(1), c.header_phis) << c.name;
        const Value read = sink->Arg(1);
        if (!read.IsImmediate() && read.InstPtr()->GetOpcode() == Opcode::Phi &&
            read.InstPtr() != phi) {
            // The new phi sits before the vector phi, with its incoming blocks.
            EXPECT_EQ(&*t.p.blocks[1]->begin(), read.InstPtr()) << c.name;
            EXPECT_EQ(read.InstPtr()->PhiBlock(0), t.p.blocks[0]) << c.name;
            EXPECT_EQ(read.InstPtr()->PhiBlock(1), t.p.blocks[1]) << c.name;
        }
    }
}

// Two joins in a row: the lane phis of both are made, the inner one is removed when the
// outer one carries the same value, and a phi user of the read is cleaned up too.
TEST(ReadLaneElimination, TrivialLanePhisChainAway) {
    // 0 -> 1 (loop on itself) -> 2 (loop back to 1 and exit to 3).
    IrTable t(4, {{0, 1}, {1, 1}, {1, 2}, {2, 1}, {2, 3}});
    const Value a = t.Leaf("a", Opcode::UndefU32);
    const Value w = t.Op(Opcode::WriteLane, {t.Leaf("undef", Opcode::UndefU32), a, Lane(2)});
    IR::Inst* const p = t.Phi("P", IR::Type::U32, 1);
    IR::Inst* const q = t.Phi("Q", IR::Type::U32, 1);
    const Value read = t.Op(Opcode::ReadLane, {Value{p}, Lane(2)}, 1);
    // Q carries the read around the loop: once the read is a, Q is Phi(a, Q, Q) and goes.
    t.Incoming(p, {{0, w}, {1, Value{p}}, {2, Value{p}}});
    t.Incoming(q, {{0, a}, {1, read}, {2, Value{q}}});
    IR::Inst* const sink = t.Sink(Value{q}, 3);
    t.p.Finish();
    Optimization::ReadLaneEliminationPass(t.p.program);
    EXPECT_EQ(t.Describe(sink->Arg(1)), "a");
    EXPECT_EQ(t.CountPhis(1), 1u) << "only the vector phi is left";
    EXPECT_EQ(t.p.blocks[1]->NumInstructions(), 2u) << "P and the read, now Void";
}

// A phi cycle with no value from outside (not valid SSA: Q feeds the entry's write) leaves a
// lane phi whose only operand is itself.
TEST(ReadLaneEliminationDeathTest, APhiOfOnlyItselfStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IrTable t(2, {{0, 1}, {1, 1}});
    IR::Inst* const p = t.Phi("P", IR::Type::U32, 1);
    IR::Inst* const q = t.Phi("Q", IR::Type::U32, 1);
    const Value w = t.Op(Opcode::WriteLane, {t.Leaf("undef", Opcode::UndefU32), Value{q}, Lane(3)});
    const Value read = t.Op(Opcode::ReadLane, {Value{p}, Lane(3)}, 1);
    t.Incoming(p, {{0, w}, {1, Value{p}}});
    t.Incoming(q, {{0, read}, {1, Value{q}}});
    t.Sink(Value{q}, 1);
    t.p.Finish();
    EXPECT_EXIT(Optimization::ReadLaneEliminationPass(t.p.program), ::testing::ExitedWithCode(23),
                "ReadLaneEliminationPass: a phi of only itself");
}

} // namespace
} // namespace Shader::Test

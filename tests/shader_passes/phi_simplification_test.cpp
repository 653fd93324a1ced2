// Phi simplification as IR before and after: operations shared by every incoming value move out
// of the phis (once, repeatedly, and on into the phis that read them), components that compute
// the same thing merge, and the forms that must stay as they are stay.
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"
#include "tests/shader_passes/ir_table.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Type;
using IR::Value;

// A join: blocks 0 and 1 both lead to block 2, where the phi P reads `left` from block 0 and
// `right` from block 1 and a sink reads P.
TEST(PhiSimplification, SharedOperationsOfAJoin) {
    const struct {
        const char* name;
        Type phi_type;
        // Incoming values from leaves f, g (F32), u, w (U32), v, x (U32x2) and p, q (U64).
        std::pair<Value, Value> (*incoming)(IrTable&);
        const char* phi_after;
        const char* sink_after;
    } cases[] = {
        {"bit casts", Type::U32, [](IrTable& t) {
             return std::pair{t.Op(Opcode::BitCastU32F32, {t.Named("f")}, 0),
                              t.Op(Opcode::BitCastU32F32, {t.Named("g")}, 1)};
         }, "Phi.F32(f, g)", "BitCastU32F32(Phi)"},
        {"casts of casts", Type::F32, [](IrTable& t) {
             const Value cu = t.Op(Opcode::BitCastU32F32, {t.Named("f")}, 0);
             const Value cg = t.Op(Opcode::BitCastU32F32, {t.Named("g")}, 1);
             return std::pair{t.Op(Opcode::BitCastF32U32, {cu}, 0),
                              t.Op(Opcode::BitCastF32U32, {cg}, 1)};
         }, "Phi.F32(f, g)", "BitCastF32U32(BitCastU32F32(Phi))"},
        {"register halves, same element", Type::U32, [](IrTable& t) {
             return std::pair{
                 t.Op(Opcode::CompositeExtractU32x2, {t.Named("v"), Value{uint32_t{1}}}, 0),
                 t.Op(Opcode::CompositeExtractU32x2, {t.Named("x"), Value{uint32_t{1}}}, 1)};
         }, "Phi.U32x2(v, x)", "CompositeExtractU32x2(Phi, 1)"},
        // A 64-bit phi could be left undefined where the backend has no undefined value for it.
        {"halves of 64-bit values", Type::U32, [](IrTable& t) {
             const Value p = t.Op(Opcode::UnpackUint2x32, {t.Named("p")}, 0);
             const Value q = t.Op(Opcode::UnpackUint2x32, {t.Named("q")}, 1);
             return std::pair{t.Op(Opcode::CompositeExtractU32x2, {p, Value{uint32_t{1}}}, 0),
                              t.Op(Opcode::CompositeExtractU32x2, {q, Value{uint32_t{1}}}, 1)};
         }, "Phi.U32x2(UnpackUint2x32(p), UnpackUint2x32(q))", "CompositeExtractU32x2(Phi, 1)"},
        {"register halves, different elements", Type::U32, [](IrTable& t) {
             return std::pair{
                 t.Op(Opcode::CompositeExtractU32x2, {t.Named("v"), Value{uint32_t{0}}}, 0),
                 t.Op(Opcode::CompositeExtractU32x2, {t.Named("x"), Value{uint32_t{1}}}, 1)};
         }, "Phi.U32(CompositeExtractU32x2(v, 0), CompositeExtractU32x2(x, 1))", "Phi"},
        {"an immediate", Type::U32, [](IrTable& t) {
             return std::pair{t.Op(Opcode::BitCastU32F32, {t.Named("f")}, 0),
                              Value{uint32_t{5}}};
         }, "Phi.U32(BitCastU32F32(f), 5)", "Phi"},
        {"different operations", Type::U32, [](IrTable& t) {
             return std::pair{t.Op(Opcode::BitCastU32F32, {t.Named("f")}, 0),
                              t.Op(Opcode::BitwiseNot32, {t.Named("u")}, 1)};
         }, "Phi.U32(BitCastU32F32(f), BitwiseNot32(u))", "Phi"},
        {"two-operand operations", Type::U32, [](IrTable& t) {
             return std::pair{t.Op(Opcode::IAdd32, {t.Named("u"), Value{uint32_t{1}}}, 0),
                              t.Op(Opcode::IAdd32, {t.Named("w"), Value{uint32_t{1}}}, 1)};
         }, "Phi.U32(IAdd32(u, 1), IAdd32(w, 1))", "Phi"},
        // Loads read memory where they stand: after the join a store may have come between.
        {"shared-memory loads", Type::U32, [](IrTable& t) {
             return std::pair{t.Op(Opcode::LoadSharedU32, {t.Named("u")}, 0),
                              t.Op(Opcode::LoadSharedU32, {t.Named("w")}, 1)};
         }, "Phi.U32(LoadSharedU32(u), LoadSharedU32(w))", "Phi"},
        // A register name is no value a phi can carry.
        {"user-data reads", Type::U32, [](IrTable& t) {
             return std::pair{t.Op(Opcode::GetUserData, {Value{IR::ScalarReg{0}}}, 0),
                              t.Op(Opcode::GetUserData, {Value{IR::ScalarReg{1}}}, 1)};
         }, "Phi.U32(GetUserData(?), GetUserData(?))", "Phi"},
    };
    for (const auto& c : cases) {
        IrTable t(3, {{0, 2}, {1, 2}});
        t.Leaf("f", Opcode::UndefF32);
        t.Leaf("g", Opcode::UndefF32);
        t.Leaf("u", Opcode::UndefU32);
        t.Leaf("w", Opcode::UndefU32);
        t.Leaf("v", Opcode::UndefU32x2);
        t.Leaf("x", Opcode::UndefU32x2);
        t.Leaf("p", Opcode::UndefU64);
        t.Leaf("q", Opcode::UndefU64);
        const auto [left, right] = c.incoming(t);
        IR::Inst* const phi = t.Phi("P", c.phi_type, 2);
        t.Incoming(phi, {{0, left}, {1, right}});
        phi->SetRegTag(IR::RegTag::Scalar(IR::ScalarReg{4}));
        IR::Inst* const sink = t.Sink(Value{phi}, 2);
        t.p.Finish();
        Optimization::PhiSimplificationPass(t.p.program);
        EXPECT_EQ(t.Describe(Value{phi}), c.phi_after) << c.name;
        t.names.erase(phi);
        EXPECT_EQ(t.Describe(sink->Arg(1), false), c.sink_after) << c.name;
        if (sink->Arg(1).InstPtr() != phi) {
            // The moved operation is placed in the join, after its phis.
            EXPECT_EQ(sink->Arg(1).InstPtr()->GetParent(), t.p.blocks[2]) << c.name;
            EXPECT_NE(std::next(t.p.blocks[2]->begin())->GetOpcode(), Opcode::Phi) << c.name;
            EXPECT_TRUE(phi->GetRegTag().IsNone()) << c.name;
        }
    }
}

// A loop whose header phi carries a float through its register as bits: P (U32) takes the bits
// of `a` on entry and the bits of the body's sum on the back edge; the body reads P as a float.
// The cast moves out, P becomes a float phi, and a cast of the phi's bits read back as a float
// is the phi itself once constant folding runs.
TEST(PhiSimplification, ALoopCarryingAFloatAsBits) {
    IrTable t(3, {{0, 1}, {1, 1}, {1, 2}});
    const Value a = t.Leaf("a", Opcode::UndefF32);
    const Value entry = t.Op(Opcode::BitCastU32F32, {a});
    IR::Inst* const phi = t.Phi("P", Type::U32, 1);
    const Value as_float = t.Op(Opcode::BitCastF32U32, {Value{phi}}, 1);
    const Value sum = t.Op(Opcode::FPAdd32, {as_float, Value{1.0f}}, 1);
    t.names[sum.InstPtr()] = "sum";
    const Value back = t.Op(Opcode::BitCastU32F32, {sum}, 1);
    t.Incoming(phi, {{0, entry}, {1, back}});
    IR::Inst* const sink = t.Sink(Value{phi}, 2);
    t.p.Finish();
    Optimization::PhiSimplificationPass(t.p.program);
    EXPECT_EQ(t.Describe(Value{phi}), "Phi.F32(a, sum)");
    EXPECT_EQ(t.Describe(as_float), "BitCastF32U32(BitCastU32F32(P))");
    EXPECT_EQ(t.Describe(sink->Arg(1)), "BitCastU32F32(P)");
    EXPECT_EQ(as_float.InstPtr()->Arg(0), sink->Arg(1)) << "one cast per phi";
}

// A join phi reading a loop phi that gets hoisted: the join's component is examined again and
// hoisted too.
TEST(PhiSimplification, HoistingMovesOnIntoPhiUsers) {
    IrTable t(4, {{0, 1}, {1, 1}, {1, 3}, {0, 2}, {2, 3}});
    const Value f = t.Leaf("f", Opcode::UndefF32);
    const Value g = t.Leaf("g", Opcode::UndefF32);
    const Value h = t.Leaf("h", Opcode::UndefF32, 2);
    IR::Inst* const loop = t.Phi("L", Type::U32, 1);
    t.Incoming(loop, {{0, t.Op(Opcode::BitCastU32F32, {f})},
                      {1, t.Op(Opcode::BitCastU32F32, {g}, 1)}});
    IR::Inst* const join = t.Phi("J", Type::U32, 3);
    t.Incoming(join, {{1, Value{loop}}, {2, t.Op(Opcode::BitCastU32F32, {h}, 2)}});
    IR::Inst* const sink = t.Sink(Value{join}, 3);
    t.p.Finish();
    Optimization::PhiSimplificationPass(t.p.program);
    EXPECT_EQ(t.Describe(Value{loop}), "Phi.F32(f, g)");
    EXPECT_EQ(t.Describe(Value{join}), "Phi.F32(L, h)");
    EXPECT_EQ(t.Describe(sink->Arg(1)), "BitCastU32F32(J)");
}

// Operations that must stay in the phis of a loop: one applied to the loop's own phi (moving it
// out would apply it once instead of once per iteration) and a component with no value from
// outside (phis of a loop nothing enters), which is left alone rather than stopping.
TEST(PhiSimplification, LoopFormsThatStay) {
    {
        IrTable t(3, {{0, 1}, {1, 1}, {1, 2}});
        const Value a = t.Leaf("a", Opcode::UndefF32);
        IR::Inst* const phi = t.Phi("P", Type::F32, 1);
        t.Incoming(phi, {{0, t.Op(Opcode::FPNeg32, {a})},
                         {1, t.Op(Opcode::FPNeg32, {Value{phi}}, 1)}});
        t.Sink(Value{phi}, 2);
        t.p.Finish();
        Optimization::PhiSimplificationPass(t.p.program);
        EXPECT_EQ(t.Describe(Value{phi}), "Phi.F32(FPNeg32(a), FPNeg32(P))");
    }
    {
        IrTable t(3, {{0, 2}, {1, 2}, {2, 1}});
        IR::Inst* const p = t.Phi("P", Type::U32, 1);
        IR::Inst* const q = t.Phi("Q", Type::U32, 2);
        t.Incoming(p, {{2, Value{q}}});
        t.Incoming(q, {{0, Value{p}}, {1, Value{p}}});
        t.p.Finish();
        Optimization::PhiSimplificationPass(t.p.program);
        EXPECT_EQ(t.Describe(Value{q}), "Phi.U32(P, P)");
    }
}

// Two groups of loop-header phis that swap two registers each iteration and start from the same
// values: the second group's uses move to the first, and the duplicate casts this leaves in a
// user's block become one.
TEST(PhiSimplification, EquivalentLoopGroupsMerge) {
    IrTable t(3, {{0, 1}, {1, 1}, {1, 2}});
    const Value a = t.Leaf("a", Opcode::UndefU32);
    const Value b = t.Leaf("b", Opcode::UndefU32);
    IR::Inst* const p1 = t.Phi("P1", Type::U32, 1);
    IR::Inst* const p2 = t.Phi("P2", Type::U32, 1);
    IR::Inst* const r1 = t.Phi("R1", Type::U32, 1);
    IR::Inst* const r2 = t.Phi("R2", Type::U32, 1);
    t.Incoming(p1, {{0, a}, {1, Value{p2}}});
    t.Incoming(p2, {{0, b}, {1, Value{p1}}});
    t.Incoming(r1, {{0, a}, {1, Value{r2}}});
    t.Incoming(r2, {{0, b}, {1, Value{r1}}});
    const Value cast_p = t.Op(Opcode::BitCastF32U32, {Value{p1}}, 2);
    const Value cast_r = t.Op(Opcode::BitCastF32U32, {Value{r1}}, 2);
    IR::Inst* const sink_p = t.Sink(cast_p, 2);
    IR::Inst* const sink_r = t.Sink(cast_r, 2);
    IR::Inst* const sink_r2 = t.Sink(Value{r2}, 2);
    // A group with another start value stays apart.
    IR::Inst* const s1 = t.Phi("S1", Type::U32, 1);
    IR::Inst* const s2 = t.Phi("S2", Type::U32, 1);
    t.Incoming(s1, {{0, b}, {1, Value{s2}}});
    t.Incoming(s2, {{0, a}, {1, Value{s1}}});
    IR::Inst* const sink_s = t.Sink(Value{s1}, 2);
    t.p.Finish();
    Optimization::PhiSimplificationPass(t.p.program);
    EXPECT_EQ(sink_r2->Arg(1), Value{p2});
    EXPECT_EQ(sink_p->Arg(1), cast_p);
    EXPECT_EQ(sink_r->Arg(1), cast_p) << "the second cast, now of P1, is replaced by the first";
    EXPECT_EQ(sink_s->Arg(1), Value{s1});
    for (const IR::Use& use : r1->Uses()) {
        EXPECT_EQ(use.user, r2) << "R1 is left to its own group";
    }
    EXPECT_EQ(t.Describe(Value{r1}), "Phi.U32(a, R2)") << "the merged group keeps its operands";
    // Each phi's definition field names its component; the swapped pairs share one each.
    EXPECT_EQ(p1->Definition(), p2->Definition());
    EXPECT_NE(p1->Definition(), r1->Definition());
}

// Phis whose operands differ only by an outside value share a key but do not merge.
TEST(PhiSimplification, GroupsThatDifferDoNotMerge) {
    IrTable t(3, {{0, 1}, {1, 1}, {1, 2}});
    const Value a = t.Leaf("a", Opcode::UndefU32);
    const Value c = t.Leaf("c", Opcode::UndefU32);
    const Value body = t.Leaf("body", Opcode::UndefU32, 1);
    IR::Inst* const p = t.Phi("P", Type::U32, 1);
    IR::Inst* const q = t.Phi("Q", Type::U32, 1);
    t.Incoming(p, {{0, a}, {1, body}});
    t.Incoming(q, {{0, c}, {1, body}});
    IR::Inst* const sink_p = t.Sink(Value{p}, 2);
    IR::Inst* const sink_q = t.Sink(Value{q}, 2);
    t.p.Finish();
    Optimization::PhiSimplificationPass(t.p.program);
    EXPECT_EQ(sink_p->Arg(1), Value{p});
    EXPECT_EQ(sink_q->Arg(1), Value{q});
}

} // namespace
} // namespace Shader::Test

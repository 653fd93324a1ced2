/*
 * Each IR instruction evaluates to a 64-bit pattern kept in a map under the instruction's address,
 * and later instructions find their operands by looking up the instructions that produced them.
 * Registers live in a LaneState owned by the caller, who can seed it before a run and inspect it
 * afterwards. Run evaluates a single block in order, while RunFlowGraph and RunStructured pick
 * successive blocks and pass each through Enter, which settles the phis before the rest of the
 * block. Registers, values and recorded stores carry over from one call to the next, so comparing
 * two forms of a program takes a fresh state and evaluator for each. An unsupported opcode or
 * immediate type is recorded as a test failure and evaluates to 0.
 */
#pragma once
// A test-only evaluator of scalar IR on one lane (lane 0 of the wave): register reads and writes
// go to the state below, every other supported opcode is computed. An extract whose field
// passes bit 31 fails the test, since SPIR-V leaves it undefined. Whole programs run either by
// the flow graph they were translated from or by their structured list; phis take the operand
// of the block control came from, and shared-memory stores are recorded as the effects.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Test {

// Registers hold raw bits, so a float in a VGPR is its bit pattern. The zero defaults match the 0
// that Eval gives undefined values, so a read of an unwritten register agrees with an undefined
// value standing in for it.
struct LaneState {
    std::array<uint32_t, 104> sgpr{};
    std::array<uint32_t, 256> vgpr{};
    bool scc = false;
    // The lane starts active. Eval does not consult this flag when it writes a register, so
    // masking takes effect only where the IR itself reads EXEC.
    bool exec = true;
    uint32_t vcc_lo = 0, vcc_hi = 0, m0 = 0;
    // Read by GetUserData alone. It is not copied into sgpr, so a test that expects user data in
    // scalar registers has to place it there or run IR that does.
    std::array<uint32_t, 32> user_data{};
};

class IrEvaluator {
public:
    // Keeps a reference, not a copy: the state must outlive the evaluator, and writes show up in
    // the caller's object.
    explicit IrEvaluator(LaneState& state_) : state{state_} {}

    // Float to half, rounding to nearest even; NaN stays NaN.
    static uint32_t ToHalf(float value) {
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        // Moves the sign from bit 31 to bit 15, its place in a half, so the magnitude can be
        // handled alone below.
        const uint32_t sign = (bits >> 16) & 0x8000u;
        const float a = std::fabs(value);
        if (std::isnan(value)) {
            // A NaN keeps its sign but loses its payload: the result is one fixed quiet pattern.
            return sign | 0x7E00u;
        }
        // 65520 lies midway between 65504, the largest finite half, and 65536. The tie rounds to
        // even, which is infinity, while anything smaller still rounds to 65504 or below.
        if (a >= 65520.0f) {
            return sign | 0x7C00u;
        }
        if (a < 6.103515625e-05f) { // subnormal half: units of 2^-24
            // A value just under the limit can round up to 1024 units. That gives 0x400, which is
            // already the encoding of the smallest normal half, so no carry needs handling here.
            return sign | static_cast<uint32_t>(std::nearbyint(a * 16777216.0f));
        }
        int exp = 0;
        const float mant = std::frexp(a, &exp); // a = mant * 2^exp, mant in [0.5, 1)
        // The implicit leading 1 is removed and the rest scaled to ten bits. For 1.5, frexp gives
        // 0.75 and exponent 1, so m is 512, e is 15 and the result is 0x3E00.
        uint32_t m = static_cast<uint32_t>(std::nearbyint((mant * 2.0f - 1.0f) * 1024.0f));
        uint32_t e = static_cast<uint32_t>(exp - 1 + 15);
        // Rounding can fill the mantissa completely, and the carry then belongs in the exponent.
        // 2047.9 gives m = 1024 and e = 25, which becomes m = 0 and e = 26, the half 0x6800 for
        // 2048. The range check above keeps e from reaching 31 this way.
        if (m == 1024) {
            m = 0;
            ++e;
        }
        return sign | (e << 10) | m;
    }
    // Exact for every non-NaN input, since a float can represent each half value; a NaN comes back
    // without its sign or payload.
    static float FromHalf(uint32_t half) {
        const float sign = (half & 0x8000u) ? -1.0f : 1.0f;
        const uint32_t e = (half >> 10) & 0x1F;
        const uint32_t m = half & 0x3FF;
        // Covers zero and the subnormals, which have no implicit leading 1. Multiplying by the
        // sign keeps negative zero negative.
        if (e == 0) {
            return sign * std::ldexp(static_cast<float>(m), -24);
        }
        if (e == 31) {
            return m ? std::numeric_limits<float>::quiet_NaN()
                     : sign * std::numeric_limits<float>::infinity();
        }
        // 1024 restores the implicit bit, and 25 is the bias of 15 plus the ten mantissa bits. For
        // 0x3E00, e is 15 and m is 512, so 1536 * 2^-10 gives 1.5.
        return sign * std::ldexp(static_cast<float>(m + 1024), static_cast<int>(e) - 25);
    }


    // Meant for a block without phis: Eval has no case for Phi, so one here would fail the test.
    // Operands defined in other blocks must have been evaluated by an earlier call.
    void Run(const IR::Block& block) {
        for (const IR::Inst& inst : block) {
            values[&inst] = Eval(inst);
        }
    }

    // (offset, value) of every shared-memory store, in order.
    std::vector<std::pair<uint32_t, uint32_t>> stores;

    // Follows the flow blocks' branches from the entry; false when the step budget ran out.
    bool RunFlowGraph(const IR::Block& entry, size_t budget) {
        const IR::Block* block = &entry;
        // Null until a block has run, so a phi in the entry block matches no operand and is
        // reported by Enter.
        const IR::Block* from = nullptr;
        // The budget counts blocks entered and stops a program whose loop does not end. An exit
        // block reached on the last step still returns true, because the check comes after Enter.
        for (size_t step = 0; step < budget; ++step) {
            Enter(*block, from);
            // Each block reached must carry a link to its flow block, which is dereferenced
            // unchecked.
            const FlowBlock& flow = *block->CfgBlock();
            if (flow.end_class == EndClass::Exit) {
                return true;
            }
            // The constant conditions True and False pick a successor without touching Cond(), so
            // it is read only for a real condition. Then it must be an instruction that has
            // already been evaluated, not an immediate.
            bool taken = flow.cond == IR::Condition::True;
            if (flow.cond != IR::Condition::True && flow.cond != IR::Condition::False) {
                taken = values.at(block->Cond().InstPtr()) != 0;
            }
            // Recorded before block moves on, because the phis of the successor select their
            // operand by this pointer.
            from = block;
            block = taken ? flow.branch_true->ir : flow.branch_false->ir;
        }
        return false;
    }

    // Runs the structured list; false when the step budget ran out.
    bool RunStructured(const IR::AbstractSyntaxList& list, size_t budget) {
        using Type = IR::AbstractSyntaxNode::Type;
        // Changes only at Block nodes, so after If, EndIf or Repeat nodes it still names the last
        // block that ran, which is what the phis of the next block need.
        const IR::Block* from = nullptr;
        // An immediate condition has no instruction behind it and so no entry in values, hence the
        // separate path.
        const auto cond = [&](const IR::U1& value) {
            return value.IsImmediate() ? value.U1() : values.at(value.InstPtr()) != 0;
        };
        // The node index of a block's Block node, and of the node closing each If and Loop.
        std::map<const IR::Block*, size_t> block_node;
        // Repeat and Break name their targets as blocks, while the walk needs list positions. Each
        // block is expected once in the list, as a later duplicate would replace the earlier
        // index.
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].type == Type::Block) {
                block_node[list[i].data.block] = i;
            }
        }
        // Finds the node that closes the If at open_index by counting nesting of both kinds. For
        // If, Loop, Repeat, EndIf the depth goes 1, 2, 1, 0 and the index of the EndIf is
        // returned. The scan must start on an opening node, or the unsigned depth would wrap at
        // the first closing one. Without a match it returns the list size, which ends the walk.
        const auto closing = [&](size_t open_index) {
            size_t depth = 0;
            for (size_t i = open_index; i < list.size(); ++i) {
                const Type t = list[i].type;
                depth += t == Type::If || t == Type::Loop ? 1 : 0;
                if (t == Type::EndIf || t == Type::Repeat) {
                    if (--depth == 0) {
                        return i;
                    }
                }
            }
            ADD_FAILURE() << "an If or Loop is never closed";
            return list.size();
        };
        size_t pc = 0;
        // Steps count nodes here rather than blocks, so the same program needs a larger budget
        // than in RunFlowGraph.
        for (size_t step = 0; step < budget && pc < list.size(); ++step) {
            const IR::AbstractSyntaxNode& node = list[pc];
            switch (node.type) {
            case Type::Block:
                Enter(*node.data.block, from);
                from = node.data.block;
                ++pc;
                break;
            case Type::If:
                // A false condition lands on the EndIf itself, which the next step passes over.
                pc = cond(node.data.if_node.cond) ? pc + 1 : closing(pc);
                break;
            // Neither node does anything when reached in order; going round a loop is decided at
            // Repeat.
            case Type::Loop:
            case Type::EndIf:
                ++pc;
                break;
            case Type::Repeat:
                // A true condition repeats the loop. The jump goes to the header's Block node,
                // behind the Loop marker, and from still names the last block of the body, so the
                // header phis take their back-edge operand.
                pc = cond(node.data.repeat.cond) ? block_node.at(node.data.repeat.loop_header)
                                                 : pc + 1;
                break;
            case Type::Break:
                // A true condition leaves the loop by jumping straight to the merge block, past
                // the Repeat and any EndIf nodes between.
                pc = cond(node.data.break_node.cond) ? block_node.at(node.data.break_node.merge)
                                                     : pc + 1;
                break;
            case Type::Return:
                return true;
            case Type::Unreachable:
                ADD_FAILURE() << "reached an Unreachable node";
                // False is kept for an exhausted budget; the failure recorded above already marks
                // the test.
                return true;
            }
        }
        // Running off the end counts as finishing, even when the budget ran out on that same step.
        return pc >= list.size();
    }

private:
    // Phis read their operands together, as the edge from the block control came from.
    void Enter(const IR::Block& block, const IR::Block* from) {
        // All operands are read before any phi is written. Take two header phis that swap a = 1
        // and b = 2: writing a at once would make b read the new a, and both would end up 2.
        std::vector<std::pair<const IR::Inst*, uint64_t>> phi_values;
        for (const IR::Inst& inst : block) {
            if (inst.GetOpcode() != IR::Opcode::Phi) {
                continue;
            }
            bool found = false;
            for (const IR::PhiOperand& operand : inst.PhiOperands()) {
                // The first operand whose block is the predecessor wins; the match is by address.
                if (operand.block == from) {
                    phi_values.emplace_back(&inst, Value(operand.value));
                    found = true;
                    break;
                }
            }
            // The expectation does not stop the run. Such a phi keeps its value from an earlier
            // visit, or has none, in which case a later lookup throws.
            EXPECT_TRUE(found) << "a phi without an operand for the block control came from";
        }
        for (const auto& [phi, value] : phi_values) {
            values[phi] = value;
        }
        // Runs after the phis are stored, so the instructions see this visit's values. Results
        // overwrite those of the previous visit, leaving the latest loop iteration in the map.
        for (const IR::Inst& inst : block) {
            if (inst.GetOpcode() != IR::Opcode::Phi) {
                values[&inst] = Eval(inst);
            }
        }
    }

    // The at lookup throws for an instruction that has not been evaluated, so a use ahead of its
    // definition cannot pass as a silent 0.
    uint64_t Value(const IR::Value& v) const {
        return v.IsImmediate() ? Immediate(v) : values.at(v.InstPtr());
    }

    uint64_t Arg(const IR::Inst& inst, size_t i) const {
        const IR::Value v = inst.Arg(i);
        if (!v.IsImmediate()) {
            return values.at(v.InstPtr());
        }
        return Immediate(v);
    }

    // Encodes a constant the way Eval encodes results, floats as their bits and registers as their
    // index, so an opcode need not know whether its operand was an immediate.
    uint64_t Immediate(const IR::Value& v) const {
        switch (v.Type()) {
        case IR::Type::U1:
            return v.U1();
        case IR::Type::U32:
            return v.U32();
        case IR::Type::U64:
            return v.U64();
        case IR::Type::F32:
            return std::bit_cast<uint32_t>(v.F32());
        case IR::Type::F64:
            return std::bit_cast<uint64_t>(v.F64());
        case IR::Type::Attribute:
            return static_cast<uint32_t>(v.Attribute());
        case IR::Type::ScalarReg:
            return static_cast<uint32_t>(v.ScalarReg());
        case IR::Type::VectorReg:
            return static_cast<uint32_t>(v.VectorReg());
        default:
            ADD_FAILURE() << "immediate of an unsupported type";
            return 0;
        }
    }

    uint32_t Extract(uint32_t base, uint32_t offset, uint32_t count, bool is_signed) {
        // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFFF with count 1 would
        // otherwise add up to 0 and pass.
        EXPECT_LE(uint64_t{offset} + count, 32u) << "undefined bit-field extract";
        // An empty field is 0, and leaving here keeps the sign test below from shifting by count -
        // 1 with count 0.
        if (count == 0) {
            return 0;
        }
        // A full-width field takes its own path because shifting a 32-bit 1 by 32 is undefined in
        // C++.
        const uint32_t field =
            count >= 32 ? base >> offset : (base >> offset) & ((1u << count) - 1);
        // Copies the field's top bit into all bits above it. Base 0xF0 with offset 4 and count 4
        // gives the field 0xF, whose bit 3 is set, so the result is 0xFFFFFFFF, or -1. A 32-bit
        // field has nothing above it to fill.
        if (is_signed && count < 32 && ((field >> (count - 1)) & 1)) {
            return field | ~((1u << count) - 1);
        }
        return field;
    }

    // The upper 32 bits stay clear, which CompositeConstructF32x2 needs when it ORs its two
    // elements together.
    static uint64_t F(float value) {
        return std::bit_cast<uint32_t>(value);
    }
    static uint64_t D(double value) {
        return std::bit_cast<uint64_t>(value);
    }
    // The saturating float-to-integer conversion of the backend: NaN gives 0.
    static uint32_t ToInt(double x, bool is_signed) {
        // std::clamp hands a NaN through unchanged, and converting a NaN to an integer is
        // undefined, so it has to be caught first.
        if (std::isnan(x)) {
            return 0;
        }
        if (is_signed) {
            // Clamping before the cast keeps the cast defined, and a double holds both limits
            // exactly. 3e9 becomes 2147483647 and -1.5 becomes -1; the unsigned path below turns
            // -1.5 into 0.
            x = std::trunc(std::clamp(x, -2147483648.0, 2147483647.0));
            return static_cast<uint32_t>(static_cast<int32_t>(x));
        }
        return static_cast<uint32_t>(std::trunc(std::clamp(x, 0.0, 4294967295.0)));
    }
    // Returns the result as bits: booleans as 0 or 1, and 32-bit results with the upper half
    // clear. Cases such as IEqual32 and BitwiseOr32 work on all 64 bits and rely on that clear
    // half. Opcodes run only for their effect return 0, which is stored like any other result.
    uint64_t Eval(const IR::Inst& inst) {
        using IR::Opcode;
        // These read operand i in different guises: a gives all 64 bits, u and s the low 32
        // unsigned or signed, f and d the bits as a float or double, and lo and hi the two
        // elements of a packed float pair.
        const auto a = [&](size_t i) { return Arg(inst, i); };
        const auto u = [&](size_t i) { return static_cast<uint32_t>(Arg(inst, i)); };
        const auto s = [&](size_t i) { return static_cast<int32_t>(Arg(inst, i)); };
        const auto f = [&](size_t i) { return std::bit_cast<float>(u(i)); };
        const auto d = [&](size_t i) { return std::bit_cast<double>(a(i)); };
        const auto lo = [&](size_t i) { return std::bit_cast<float>(static_cast<uint32_t>(a(i))); };
        const auto hi = [&](size_t i) {
            return std::bit_cast<float>(static_cast<uint32_t>(a(i) >> 32));
        };
        switch (inst.GetOpcode()) {
        case Opcode::GetScalarRegister:
            // The at call throws on an index beyond the array instead of reading a neighbouring
            // field, here and for the vector registers and user data.
            return state.sgpr.at(u(0));
        case Opcode::SetScalarRegister:
            state.sgpr.at(u(0)) = u(1);
            return 0;
        case Opcode::GetVectorRegister:
            return state.vgpr.at(u(0));
        case Opcode::SetVectorRegister:
            state.vgpr.at(u(0)) = u(1);
            return 0;
        case Opcode::GetUserData:
            return state.user_data.at(u(0));
        case Opcode::GetScc:
            return state.scc;
        case Opcode::SetScc:
            state.scc = a(0) != 0;
            return 0;
        case Opcode::GetExec:
            return state.exec;
        case Opcode::SetExec:
            state.exec = a(0) != 0;
            return 0;
        case Opcode::GetVccLo:
            return state.vcc_lo;
        case Opcode::GetVccHi:
            return state.vcc_hi;
        case Opcode::SetVccLo:
            state.vcc_lo = u(0);
            return 0;
        case Opcode::SetVccHi:
            state.vcc_hi = u(0);
            return 0;
        case Opcode::GetM0:
            return state.m0;
        case Opcode::SetM0:
            state.m0 = u(0);
            return 0;
        // The first argument is ignored, so reads at equal offsets return the same word whatever
        // they read from.
        case Opcode::ReadConst: // memory word i holds 0xC0000000 + i
        case Opcode::ReadConstBuffer:
            return 0xC0000000u + u(1);
        // InverseBallot below reads back the same bit, so a condition sent through both comes out
        // unchanged.
        case Opcode::Ballot: // one lane: lane 0's bit
            return a(0) & 1;
        case Opcode::InverseBallot:
            return a(0) & 1;
        case Opcode::SelectU1:
        case Opcode::SelectU32:
        case Opcode::SelectU64:
            return a(0) ? a(1) : a(2);
        case Opcode::CompositeConstructU32x2:
        case Opcode::PackUint2x32:
            // A two-element vector is already held as one 64-bit value, so packing passes it
            // through and only constructing has two operands to merge.
            return inst.GetOpcode() == Opcode::PackUint2x32 ? a(0) : (a(0) | (a(1) << 32));
        case Opcode::UnpackUint2x32:
            return a(0);
        case Opcode::CompositeExtractU32x2:
            return u(1) == 0 ? static_cast<uint32_t>(a(0)) : static_cast<uint32_t>(a(0) >> 32);
        case Opcode::IAdd32:
            return u(0) + u(1);
        case Opcode::ISub32:
            return u(0) - u(1);
        case Opcode::IMul32:
            return u(0) * u(1);
        case Opcode::IAbs32:
            // Negating as unsigned avoids signed overflow: 0x80000000 maps to itself.
            return s(0) < 0 ? 0u - u(0) : u(0);
        case Opcode::ShiftLeftLogical32:
            // The expectation reports a too-large amount but lets the run go on, so the mask is
            // still needed to keep the C++ shift defined.
            EXPECT_LT(u(1), 32u);
            return u(0) << (u(1) & 31);
        case Opcode::ShiftRightLogical32:
            EXPECT_LT(u(1), 32u);
            return u(0) >> (u(1) & 31);
        case Opcode::ShiftRightArithmetic32:
            return static_cast<uint32_t>(s(0) >> (u(1) & 31));
        case Opcode::ShiftLeftLogical64:
            return a(0) << (u(1) & 63);
        case Opcode::ShiftRightLogical64:
            return a(0) >> (u(1) & 63);
        case Opcode::ShiftRightArithmetic64:
            return static_cast<uint64_t>(static_cast<int64_t>(a(0)) >> (u(1) & 63));
        case Opcode::BitwiseAnd32:
        case Opcode::BitwiseAnd64:
            return a(0) & a(1);
        case Opcode::BitwiseOr32:
        case Opcode::BitwiseOr64:
            return a(0) | a(1);
        case Opcode::BitwiseXor32:
        case Opcode::BitwiseXor64:
            return a(0) ^ a(1);
        case Opcode::BitwiseNot32:
            // The complement of the 64-bit value sets its upper half; the cast clears it again to
            // keep the 32-bit form.
            return static_cast<uint32_t>(~a(0));
        case Opcode::BitwiseNot64:
            return ~a(0);
        case Opcode::BitFieldUExtract:
            return Extract(u(0), u(1), u(2), false);
        case Opcode::BitFieldSExtract:
            return Extract(u(0), u(1), u(2), true);
        case Opcode::BitFieldInsert32: {
            // Arguments are base, insert, offset and count. Offset 8 and count 4 give the mask
            // 0xF00, so inserting 5 into 0xFFFF yields 0xF5FF. A count of 0 gives an empty mask
            // and returns the base.
            const uint32_t mask = (u(3) >= 32 ? ~0u : (1u << u(3)) - 1) << u(2);
            return (u(0) & ~mask) | ((u(1) << u(2)) & mask);
        }
        case Opcode::BitFieldInsert64: {
            const uint64_t mask = (u(3) >= 64 ? ~0ull : (1ull << u(3)) - 1) << u(2);
            return (a(0) & ~mask) | ((a(1) << u(2)) & mask);
        }
        case Opcode::BitReverse32: {
            uint32_t v = u(0), r = 0;
            // Bit 0 is taken first and pushed up by the 31 later shifts, so an input of 1 becomes
            // 0x80000000.
            for (int i = 0; i < 32; ++i) {
                r = (r << 1) | ((v >> i) & 1);
            }
            return r;
        }
        case Opcode::BitCount32:
            return std::popcount(u(0));
        case Opcode::BitCount64:
            return std::popcount(a(0));
        case Opcode::FindUMsb32:
            // Counts the position from bit 0: 0x10 has 27 leading zeros, giving 4. With no bit set
            // the result is all ones, as in the other find cases.
            return u(0) == 0 ? ~0u : 31u - std::countl_zero(u(0));
        case Opcode::FindUMsb64:
            // The result is a 32-bit index even for a 64-bit operand, so the empty case gives
            // 0xFFFFFFFF and not 64 ones.
            return a(0) == 0 ? ~0u : 63u - std::countl_zero(a(0));
        case Opcode::FindILsb32:
            return u(0) == 0 ? ~0u : std::countr_zero(u(0));
        case Opcode::BallotFindLsb:
            return a(0) == 0 ? ~0u : std::countr_zero(a(0));
        case Opcode::SMin32:
            return static_cast<uint32_t>(std::min(s(0), s(1)));
        case Opcode::UMin32:
            return std::min(u(0), u(1));
        case Opcode::SMax32:
            return static_cast<uint32_t>(std::max(s(0), s(1)));
        case Opcode::UMax32:
            return std::max(u(0), u(1));
        case Opcode::IEqual32:
        case Opcode::IEqual64:
            return a(0) == a(1);
        case Opcode::INotEqual32:
        case Opcode::INotEqual64:
            return a(0) != a(1);
        case Opcode::ULessThan32:
            return u(0) < u(1);
        case Opcode::ULessThanEqual32:
            return u(0) <= u(1);
        case Opcode::UGreaterThan32:
            return u(0) > u(1);
        case Opcode::UGreaterThanEqual32:
            return u(0) >= u(1);
        case Opcode::SLessThan32:
            return s(0) < s(1);
        case Opcode::SLessThanEqual32:
            return s(0) <= s(1);
        case Opcode::SGreaterThan32:
            return s(0) > s(1);
        case Opcode::SGreaterThanEqual32:
            return s(0) >= s(1);
        case Opcode::LogicalAnd:
            return a(0) && a(1);
        case Opcode::LogicalOr:
            return a(0) || a(1);
        case Opcode::LogicalNot:
            return !a(0);
        case Opcode::ConditionRef:
            return a(0);
        case Opcode::GetAttributeU32: // work-group ids and the like: fixed per attribute
            return 0x100u + u(0);
        case Opcode::UndefU1:
        case Opcode::UndefU32: // a register never written: the zeroed start state
            return 0;
        case Opcode::WriteSharedU32:
            // The store is only recorded. A loop appends an entry on each iteration, so comparing
            // two runs compares order and repetition too.
            stores.emplace_back(u(0), u(1));
            return 0;
        // These have no effect that a lone lane could observe.
        case Opcode::Prologue:
        case Opcode::Epilogue:
        case Opcode::Barrier:
        case Opcode::Void:
            return 0;
        // Floats: F32 values are their bits, F64 values theirs, two-element vectors are packed
        // into 64 bits with element 0 low.
        case Opcode::SelectF32:
            return a(0) ? a(1) : a(2);
        case Opcode::BitCastU32F32:
        case Opcode::BitCastF32U32:
        case Opcode::PackDouble2x32:
        case Opcode::UnpackDouble2x32:
            return a(0);
        case Opcode::CompositeConstructF32x2:
            return a(0) | (a(1) << 32);
        case Opcode::CompositeExtractF32x2:
            return u(1) == 0 ? static_cast<uint32_t>(a(0)) : static_cast<uint32_t>(a(0) >> 32);
        case Opcode::FPAbs32:
            return F(std::fabs(f(0)));
        case Opcode::FPAbs64:
            return D(std::fabs(d(0)));
        case Opcode::FPNeg32:
            // Flipping the sign bit works for zeros and NaNs as well, where subtracting from 0
            // would turn +0 into +0.
            return u(0) ^ 0x80000000u;
        case Opcode::FPNeg64:
            return a(0) ^ (uint64_t{1} << 63);
        case Opcode::FPAdd32:
            return F(f(0) + f(1));
        case Opcode::FPAdd64:
            return D(d(0) + d(1));
        case Opcode::FPSub32:
            return F(f(0) - f(1));
        case Opcode::FPMul32:
            return F(f(0) * f(1));
        case Opcode::FPMul64:
            return D(d(0) * d(1));
        case Opcode::FPDiv32:
            return F(f(0) / f(1));
        case Opcode::FPFma32:
            // std::fma rounds once; a separate multiply and add would round twice and could differ
            // in the last bit.
            return F(std::fma(f(0), f(1), f(2)));
        case Opcode::FPFma64:
            return D(std::fma(d(0), d(1), d(2)));
        case Opcode::FPMin32:
        case Opcode::FPMax32:
        case Opcode::FPMin64:
        case Opcode::FPMax64: {
            const bool is_min = inst.GetOpcode() == Opcode::FPMin32 ||
                                inst.GetOpcode() == Opcode::FPMin64;
            if (inst.GetOpcode() == Opcode::FPMin64 || inst.GetOpcode() == Opcode::FPMax64) {
                // fmin and fmax return the other operand when one is a NaN, unlike std::min and
                // std::max, whose answer would depend on operand order.
                return D(is_min ? std::fmin(d(0), d(1)) : std::fmax(d(0), d(1)));
            }
            return F(is_min ? std::fmin(f(0), f(1)) : std::fmax(f(0), f(1)));
        }
        case Opcode::FPMinTri32:
            return F(std::fmin(f(0), std::fmin(f(1), f(2))));
        case Opcode::FPMaxTri32:
            return F(std::fmax(f(0), std::fmax(f(1), f(2))));
        case Opcode::FPMedTri32: {
            // With a NaN among the operands the result is the smallest of the others, since fmin
            // skips NaNs.
            if (std::isnan(f(0)) || std::isnan(f(1)) || std::isnan(f(2))) {
                return F(std::fmin(f(0), std::fmin(f(1), f(2))));
            }
            // For 3, 1, 2 the inner minimum is 1, the maximum 3 limited by 2 is 2, and the larger
            // of 1 and 2 is the median 2.
            return F(std::fmax(std::fmin(f(0), f(1)), std::fmin(std::fmax(f(0), f(1)), f(2))));
        }
        case Opcode::FPRecip32:
            return F(1.0f / f(0));
        case Opcode::FPRecip64:
            return D(1.0 / d(0));
        case Opcode::FPRecipSqrt32:
            return F(1.0f / std::sqrt(f(0)));
        case Opcode::FPSqrt:
            return F(std::sqrt(f(0)));
        case Opcode::FPSin:
            return F(std::sin(f(0) * std::bit_cast<float>(0x40C90FDBu)));
        case Opcode::FPCos:
            return F(std::cos(f(0) * std::bit_cast<float>(0x40C90FDBu)));
        case Opcode::FPExp2:
            return F(std::exp2(f(0)));
        case Opcode::FPLog2:
            return F(std::log2(f(0)));
        case Opcode::FPPow:
            return F(std::pow(f(0), f(1)));
        case Opcode::FPLdexp:
            return F(std::ldexp(f(0), s(1)));
        case Opcode::FPSaturate32:
            // The NaN test comes first because std::clamp would return the NaN.
            return F(std::isnan(f(0)) ? 0.0f : std::clamp(f(0), 0.0f, 1.0f));
        case Opcode::FPClamp32:
            // The order settles a NaN input: fmax replaces it with the lower bound, which fmin
            // then keeps if it does not exceed the upper one.
            return F(std::fmin(std::fmax(f(0), f(1)), f(2)));
        case Opcode::FPRoundEven32:
            // Ties go to even under the default rounding mode, so 2.5 becomes 2.
            return F(std::nearbyint(f(0)));
        case Opcode::FPFloor32:
            return F(std::floor(f(0)));
        case Opcode::FPFloor64:
            return D(std::floor(d(0)));
        case Opcode::FPCeil32:
            return F(std::ceil(f(0)));
        case Opcode::FPTrunc32:
            return F(std::trunc(f(0)));
        case Opcode::FPFract32:
            // Flooring makes negative inputs wrap upward: -0.25 gives 0.75. A tiny negative input
            // can round to exactly 1.
            return F(f(0) - std::floor(f(0)));
        case Opcode::FPFract64:
            return D(d(0) - std::floor(d(0)));
        case Opcode::FPFrexpSig32: {
            int exp = 0;
            // The significand is in [0.5, 1) by magnitude, and the exponent case below matches it:
            // 8 splits into 0.5 and 4.
            return F(std::frexp(f(0), &exp));
        }
        case Opcode::FPFrexpExp32: {
            int exp = 0;
            std::frexp(f(0), &exp);
            return static_cast<uint32_t>(exp);
        }
        case Opcode::FPFrexpSig64: {
            int exp = 0;
            return D(std::frexp(d(0), &exp));
        }
        case Opcode::FPFrexpExp64: {
            int exp = 0;
            std::frexp(d(0), &exp);
            return static_cast<uint32_t>(exp);
        }
        // Integer rows of the vector ALU: 64-bit arithmetic and compares, high products,
        // three-way minimum, maximum and median.
        case Opcode::IAdd64:
            return a(0) + a(1);
        case Opcode::ISub64:
            return a(0) - a(1);
        case Opcode::IMul64:
            return a(0) * a(1);
        case Opcode::ConvertU64U32:
            return u(0);
        case Opcode::UMulHi:
            // One factor is widened first, otherwise the product would lose the high half that is
            // wanted.
            return static_cast<uint32_t>((uint64_t{u(0)} * u(1)) >> 32);
        case Opcode::SMulHi:
            return static_cast<uint32_t>(
                static_cast<uint64_t>(int64_t{s(0)} * int64_t{s(1)}) >> 32);
        case Opcode::SMinTri32:
            return static_cast<uint32_t>(std::min({s(0), s(1), s(2)}));
        case Opcode::UMinTri32:
            return std::min({u(0), u(1), u(2)});
        case Opcode::SMaxTri32:
            return static_cast<uint32_t>(std::max({s(0), s(1), s(2)}));
        case Opcode::UMaxTri32:
            return std::max({u(0), u(1), u(2)});
        case Opcode::SMedTri32:
            // For 5, 1, 3 the smaller of the first pair is 1, the larger limited by 3 is 3, and
            // the maximum of those is 3.
            return static_cast<uint32_t>(
                std::max(std::min(s(0), s(1)), std::min(std::max(s(0), s(1)), s(2))));
        case Opcode::UMedTri32:
            return std::max(std::min(u(0), u(1)), std::min(std::max(u(0), u(1)), u(2)));
        case Opcode::FindSMsb32: { // the highest bit that differs from the sign
            // Inverting a negative value turns its leading sign bits into zeros: -5 becomes 4,
            // giving bit 2. Both 0 and -1 have no differing bit and return all ones.
            const uint32_t v = s(0) < 0 ? ~u(0) : u(0);
            return v == 0 ? ~0u : 31u - std::countl_zero(v);
        }
        case Opcode::ULessThan64:
            return a(0) < a(1);
        case Opcode::UGreaterThan64:
            return a(0) > a(1);
        case Opcode::SLessThan64:
            return static_cast<int64_t>(a(0)) < static_cast<int64_t>(a(1));
        case Opcode::SLessThanEqual64:
            return static_cast<int64_t>(a(0)) <= static_cast<int64_t>(a(1));
        case Opcode::SGreaterThan64:
            return static_cast<int64_t>(a(0)) > static_cast<int64_t>(a(1));
        case Opcode::SGreaterThanEqual64:
            return static_cast<int64_t>(a(0)) >= static_cast<int64_t>(a(1));
        case Opcode::LogicalXor:
            return (a(0) != 0) != (a(1) != 0);
        // Float compares: ordered ones are false with a NaN, unordered ones true.
        case Opcode::FPOrdNotEqual32:
            // C++ != is true when an operand is a NaN, so the ordered form must rule NaNs out
            // itself; the other ordered compares are false already.
            return f(0) != f(1) && !std::isnan(f(0)) && !std::isnan(f(1));
        case Opcode::FPOrdLessThanEqual32:
            return f(0) <= f(1);
        case Opcode::FPUnordEqual32:
            // Each unordered compare negates an ordered test of the opposite. A NaN makes that
            // inner test false and so the result true.
            return !(f(0) < f(1) || f(0) > f(1));
        case Opcode::FPUnordNotEqual32:
            return !(f(0) == f(1));
        case Opcode::FPUnordLessThan32:
            return !(f(0) >= f(1));
        case Opcode::FPUnordLessThanEqual32:
            return !(f(0) > f(1));
        case Opcode::FPUnordGreaterThan32:
            return !(f(0) <= f(1));
        case Opcode::FPUnordGreaterThanEqual32:
            return !(f(0) < f(1));
        case Opcode::FPOrdLessThan64:
            return d(0) < d(1);
        case Opcode::FPUnordLessThan64:
            return !(d(0) >= d(1));
        case Opcode::FPIsNan64:
            return std::isnan(d(0));
        case Opcode::FPIsInf64:
            return std::isinf(d(0));
        case Opcode::UnpackUint2x16: // two halves, element 0 low
        case Opcode::UnpackSint2x16: {
            const bool sign = inst.GetOpcode() == Opcode::UnpackSint2x16;
            const auto half = [&](uint32_t h) -> uint64_t {
                // The sign extension stops at 32 bits, so a negative low element does not spill
                // into the high one: 0x0001FFFF unpacks to 0xFFFFFFFF and 1.
                return sign ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h)))
                            : h & 0xFFFFu;
            };
            return half(u(0) & 0xFFFF) | (half(u(0) >> 16) << 32);
        }
        case Opcode::SClamp32:
            // std::clamp requires the lower bound not to exceed the upper one.
            return static_cast<uint32_t>(std::clamp(s(0), s(1), s(2)));
        case Opcode::UClamp32:
            return std::clamp(u(0), u(1), u(2));
        // The mask in the first operand adds nothing, so the running count in the second comes
        // back as it is.
        case Opcode::MaskedBitCount32: // lane 0: no lane below it
            return u(1);
        case Opcode::FPCmpClass32: { // class bits: sNaN, qNaN, -inf, -normal ... +inf
            const bool negative = std::signbit(f(0));
            uint32_t cls = 0;
            // Picks the bit number of the value's class; for other than NaNs, the negative and
            // positive numbers of a class add up to 11. The second operand is a mask of accepted
            // classes: -0.0 is class 5, so a mask of 0x60 returns 1.
            switch (std::fpclassify(f(0))) {
            case FP_NAN:
                // The top mantissa bit tells a quiet NaN from a signalling one.
                cls = (u(0) & 0x00400000u) ? 1 : 0;
                break;
            case FP_INFINITE:
                cls = negative ? 2 : 9;
                break;
            case FP_NORMAL:
                cls = negative ? 3 : 8;
                break;
            case FP_SUBNORMAL:
                cls = negative ? 4 : 7;
                break;
            default:
                cls = negative ? 5 : 6;
                break;
            }
            return (u(1) >> cls) & 1;
        }
        case Opcode::FPIsNan32:
            return std::isnan(f(0));
        case Opcode::FPIsInf32:
            return std::isinf(f(0));
        case Opcode::FPOrdEqual32:
            return f(0) == f(1);
        case Opcode::FPOrdLessThan32:
            return f(0) < f(1);
        case Opcode::FPOrdGreaterThan32:
            return f(0) > f(1);
        case Opcode::FPOrdGreaterThanEqual32:
            return f(0) >= f(1);
        case Opcode::ConvertS32F32:
            return ToInt(f(0), true);
        case Opcode::ConvertU32F32:
            return ToInt(f(0), false);
        case Opcode::ConvertS32F64:
            return ToInt(d(0), true);
        case Opcode::ConvertF32S32:
            return F(static_cast<float>(s(0)));
        case Opcode::ConvertF32U32:
            return F(static_cast<float>(u(0)));
        case Opcode::ConvertF64S32:
            return D(static_cast<double>(s(0)));
        case Opcode::ConvertF64U32:
            return D(static_cast<double>(u(0)));
        case Opcode::ConvertF32F64:
            return F(static_cast<float>(d(0)));
        case Opcode::ConvertF64F32:
            return D(static_cast<double>(f(0)));
        case Opcode::ConvertF16F32:
            return ToHalf(f(0));
        case Opcode::ConvertF32F16:
            return F(FromHalf(u(0) & 0xFFFF));
        // A 16-bit value, float or integer, is kept as its bits in the low half, so these casts
        // only trim to that width.
        case Opcode::BitCastU16F16:
        case Opcode::BitCastF16U16:
        case Opcode::ConvertU32U16:
        case Opcode::ConvertU16U32:
            return u(0) & 0xFFFFu;
        case Opcode::PackHalf2x16:
            // Element 0 fills the low half: 1.0 and -2.0 pack to 0xC0003C00.
            return ToHalf(lo(0)) | (ToHalf(hi(0)) << 16);
        case Opcode::UnpackHalf2x16:
            return F(FromHalf(u(0) & 0xFFFF)) | (F(FromHalf(u(0) >> 16)) << 32);
        case Opcode::PackUnorm2x16: {
            const auto unorm = [](float x) {
                // Ties round to even: 0.5 scales to 32767.5 and becomes 32768.
                return static_cast<uint32_t>(std::nearbyint(std::clamp(x, 0.0f, 1.0f) * 65535.0f));
            };
            return unorm(lo(0)) | (unorm(hi(0)) << 16);
        }
        case Opcode::PackSnorm2x16: {
            const auto snorm = [](float x) {
                // The scale is symmetric, so -1 becomes -32767, or 0x8001. The mask below drops
                // the sign bits that would otherwise run into the other element.
                const float v = std::nearbyint(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
                return static_cast<uint32_t>(static_cast<int32_t>(v)) & 0xFFFFu;
            };
            return snorm(lo(0)) | (snorm(hi(0)) << 16);
        }
        case Opcode::PackUint2x16:
        case Opcode::PackSint2x16:
            // Each element is cut to its low 16 bits without saturating, which is why the signed
            // and unsigned forms can share this.
            return (a(0) & 0xFFFFu) | (((a(0) >> 32) & 0xFFFFu) << 16);
        default:
            // A new opcode needs a case above; until then the 0 returned here lets the run
            // continue after the failure.
            ADD_FAILURE() << "the evaluator does not run " << IR::NameOf(inst.GetOpcode());
            return 0;
        }
    }

    LaneState& state;
    // Keyed by address, so the instructions must stay in place while the evaluator is in use.
    // Entries are not cleared between runs.
    std::map<const IR::Inst*, uint64_t> values;
};

} // namespace Shader::Test

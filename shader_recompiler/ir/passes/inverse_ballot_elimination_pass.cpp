// Lane masks that only carry per-lane flags from one instruction to another: the inverse
// ballot of such a mask becomes the per-lane logic it stands for, so no cross-lane mask is
// left where none is needed.
#include <unordered_map>
#include <utility>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

bool IsNumberedOpcode(Opcode op) {
    return op == Opcode::BitCastU32F32 || op == Opcode::BitCastF32U32 ||
           op == Opcode::UnpackUint2x32 || op == Opcode::Ballot;
}

struct PairHash {
    size_t operator()(const std::pair<Opcode, const IR::Inst*>& key) const {
        return std::hash<const IR::Inst*>{}(key.second) ^ static_cast<size_t>(key.first);
    }
};

bool SameArgs(const IR::Inst& a, const IR::Inst& b) {
    if (a.NumArgs() != b.NumArgs()) {
        return false;
    }
    for (size_t i = 0; i < a.NumArgs(); ++i) {
        if (a.Arg(i) != b.Arg(i)) {
            return false;
        }
    }
    return true;
}

// Identical bit casts, unpacks and ballots of one block become one. Each takes one operand:
// candidates of an instruction operand are found by hashing, immediates by a short scan.
void NumberLocalValues(IR::Block& block) {
    std::unordered_map<std::pair<Opcode, const IR::Inst*>, IR::Inst*, PairHash> by_operand;
    boost::container::small_vector<IR::Inst*, 8> immediate_candidates;
    for (IR::Inst& inst : block) {
        if (inst.GetOpcode() == Opcode::Phi || !IsNumberedOpcode(inst.GetOpcode())) {
            continue;
        }
        const IR::Value arg = inst.Arg(0);
        if (!arg.IsImmediate()) {
            const auto [it, inserted] =
                by_operand.try_emplace({inst.GetOpcode(), arg.InstPtr()}, &inst);
            if (!inserted) {
                inst.ReplaceUsesWith(IR::Value{it->second});
            }
            continue;
        }
        bool replaced = false;
        for (IR::Inst* const candidate : immediate_candidates) {
            if (candidate->GetOpcode() == inst.GetOpcode() && SameArgs(*candidate, inst)) {
                inst.ReplaceUsesWith(IR::Value{candidate});
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            immediate_candidates.push_back(&inst);
        }
    }
}

// The extract opcode that matches a construct of the same width, or Void.
Opcode ExtractFor(Opcode construct) {
    switch (construct) {
    case Opcode::CompositeConstructU32x2:
        return Opcode::CompositeExtractU32x2;
    case Opcode::CompositeConstructU32x3:
        return Opcode::CompositeExtractU32x3;
    case Opcode::CompositeConstructU32x4:
        return Opcode::CompositeExtractU32x4;
    default:
        return Opcode::Void;
    }
}

// The vector a construct rebuilds element by element, or an empty value.
IR::Value RebuiltVector(const IR::Inst& construct, Opcode extract) {
    IR::Value vector;
    for (size_t k = 0; k < construct.NumArgs(); ++k) {
        const IR::Value arg = construct.Arg(k);
        if (arg.IsImmediate()) {
            return {};
        }
        const IR::Inst* const element = arg.InstPtr();
        if (element->GetOpcode() != extract || !element->Arg(1).IsImmediate() ||
            element->Arg(1).U32() != k) {
            return {};
        }
        const IR::Value source = element->Arg(0);
        if (k == 0) {
            vector = source;
        } else if (source != vector) {
            return {};
        }
    }
    return vector;
}

class Eliminator {
public:
    void FoldBlock(IR::Block& block) {
        for (IR::Inst& inst : block) {
            const Opcode op = inst.GetOpcode();
            if (const Opcode extract = ExtractFor(op); extract != Opcode::Void) {
                if (const IR::Value vector = RebuiltVector(inst, extract); !vector.IsEmpty()) {
                    inst.ReplaceUsesWith(vector);
                }
            } else if (op == Opcode::PackUint2x32) {
                const IR::Value arg = inst.Arg(0);
                if (!arg.IsImmediate() &&
                    arg.InstPtr()->GetOpcode() == Opcode::UnpackUint2x32) {
                    inst.ReplaceUsesWith(arg.InstPtr()->Arg(0));
                }
            } else if (op == Opcode::InverseBallot) {
                worklist.push_back(&inst);
            }
        }
    }

    void Drain() {
        while (!worklist.empty()) {
            IR::Inst* const e = worklist.back();
            worklist.pop_back();
            if (e->GetOpcode() != Opcode::InverseBallot) {
                continue; // replaced meanwhile
            }
            Resolve(*e);
        }
    }

private:
    void Resolve(IR::Inst& e) {
        const IR::Value a = e.Arg(0);
        if (a.IsImmediate()) {
            // Other lane masks stay for the backend's inverse ballot.
            if (a.U64() == ~uint64_t{0} || a.U64() == 0) {
                e.ReplaceUsesWith(IR::Value{a.U64() != 0});
            }
            return;
        }
        IR::Inst* const g = a.InstPtr();
        switch (g->GetOpcode()) {
        case Opcode::Ballot:
            e.ReplaceUsesWith(g->Arg(0));
            return;
        case Opcode::UndefU64: {
            IR::Block* const block = g->GetParent();
            const auto it = block->PrependNewInst(IR::Block::InstructionList::s_iterator_to(*g),
                                                  Opcode::UndefU1);
            e.ReplaceUsesWith(IR::Value{&*it});
            return;
        }
        case Opcode::SelectU64:
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitwiseNot64:
        case Opcode::Phi:
            break;
        default:
            return; // a mask of another origin keeps its inverse ballot
        }
        auto found = lane_values.find(g);
        if (found == lane_values.end()) {
            found = lane_values.emplace(g, LaneValue(*g)).first;
        }
        const IR::Value q = found->second;
        // Every inverse ballot of g reads the same per-lane value.
        std::vector<IR::Inst*> readers;
        for (const IR::Use& use : g->Uses()) {
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                readers.push_back(use.user);
            }
        }
        for (IR::Inst* const reader : readers) {
            if (reader->GetOpcode() == Opcode::InverseBallot && reader->Arg(0) == IR::Value{g}) {
                reader->ReplaceUsesWith(q);
            }
        }
    }

    IR::U1 Inverse(IR::IREmitter& ir, const IR::Value& mask) {
        const IR::U1 lane = ir.InverseBallot(IR::U64{mask});
        worklist.push_back(lane.InstPtr());
        return lane;
    }

    // The per-lane equivalent of a mask instruction, inserted before it (phis at the head of
    // their block, their operands' inverse ballots at the end of the predecessors).
    IR::Value LaneValue(IR::Inst& g) {
        if (g.GetOpcode() == Opcode::Phi) {
            IR::Block* const block = g.GetParent();
            const auto it = block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                                  static_cast<uint64_t>(IR::Type::U1));
            IR::Inst* const phi = &*it;
            // Entered before the operands, so a loop back into g ends at this phi.
            lane_values.emplace(&g, IR::Value{phi});
            const std::vector<IR::PhiOperand> operands(g.PhiOperands().begin(),
                                                       g.PhiOperands().end());
            for (const IR::PhiOperand& operand : operands) {
                IR::IREmitter ir{*operand.block};
                phi->AddPhiOperand(operand.block, Inverse(ir, operand.value));
            }
            return IR::Value{phi};
        }
        IR::IREmitter ir{g};
        switch (g.GetOpcode()) {
        case Opcode::SelectU64: {
            const IR::U1 t = Inverse(ir, g.Arg(1));
            const IR::U1 f = Inverse(ir, g.Arg(2));
            return ir.Select(IR::U1{g.Arg(0)}, t, f);
        }
        case Opcode::BitwiseAnd64: {
            const IR::U1 x = Inverse(ir, g.Arg(0));
            return ir.LogicalAnd(x, Inverse(ir, g.Arg(1)));
        }
        case Opcode::BitwiseOr64: {
            const IR::U1 x = Inverse(ir, g.Arg(0));
            return ir.LogicalOr(x, Inverse(ir, g.Arg(1)));
        }
        case Opcode::BitwiseXor64: {
            const IR::U1 x = Inverse(ir, g.Arg(0));
            return ir.LogicalXor(x, Inverse(ir, g.Arg(1)));
        }
        default: // BitwiseNot64
            return ir.LogicalNot(Inverse(ir, g.Arg(0)));
        }
    }

    std::vector<IR::Inst*> worklist;
    std::unordered_map<const IR::Inst*, IR::Value> lane_values;
};

} // namespace

void InverseBallotEliminationPass(IR::Program& program) {
    Eliminator eliminator;
    for (IR::Block* const block : program.blocks) {
        NumberLocalValues(*block);
        eliminator.FoldBlock(*block);
    }
    eliminator.Drain();
}

} // namespace Shader::Optimization

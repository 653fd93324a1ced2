// A lane read at a constant lane of a vector built by lane writes is the scalar written there:
// GCN code spills scalars into lanes of a vector register and reads them back, and the read
// back value is known without any cross-lane operation.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// The lane phis made for one read, by the vector phi they mirror; kept in creation order so that
// the trivial-phi clean-up, and so the program, is the same on every run.
struct LanePhiMap {
    std::unordered_map<IR::Inst*, IR::Value> by_vector_phi;
    std::vector<IR::Inst*> created;
};

bool WriteLaneHits(const IR::Inst& inst, uint32_t lane) {
    const IR::Value written_lane = inst.Arg(2);
    return written_lane.IsImmediate() && written_lane.U32() == lane;
}

// Whether every value behind the phi can answer for the lane: phis, undefined values and lane
// writes at immediate lanes only. A write at a computed lane may hit the lane at run time, and
// another lane read has no answer of its own: both leave the read in place.
bool LaneWebResolves(IR::Inst* phi, uint32_t lane) {
    boost::container::small_vector<const IR::Inst*, 16> visited;
    std::deque<IR::Inst*> queue{phi};
    const auto enqueue = [&](const IR::Value& value) {
        if (!value.IsImmediate()) {
            queue.push_back(value.InstPtr());
        }
    };
    while (!queue.empty()) {
        IR::Inst* inst = queue.front();
        queue.pop_front();
        if (std::find(visited.begin(), visited.end(), inst) != visited.end()) {
            continue;
        }
        visited.push_back(inst);
        switch (inst->GetOpcode()) {
        case Opcode::Phi:
            for (const IR::PhiOperand& operand : inst->PhiOperands()) {
                enqueue(operand.value);
            }
            break;
        case Opcode::UndefU32:
            break;
        case Opcode::WriteLane:
            if (!inst->Arg(2).IsImmediate()) {
                return false;
            }
            if (inst->Arg(2).U32() != lane) {
                enqueue(inst->Arg(0));
            }
            break;
        default:
            return false;
        }
    }
    return true;
}

// The value lane `lane` of the vector `inst` produces holds; new U32 phis mirror the vector's
// phis, recorded in `lane_phis` so that loops end.
IR::Value GetRealValue(LanePhiMap& lane_phis, IR::Inst* inst, uint32_t lane) {
    while (inst->GetOpcode() == Opcode::WriteLane) {
        if (WriteLaneHits(*inst, lane)) {
            return inst->Arg(1);
        }
        const IR::Value before = inst->Arg(0);
        if (before.IsImmediate()) {
            return before;
        }
        inst = before.InstPtr();
    }
    if (inst->GetOpcode() == Opcode::UndefU32) {
        return IR::Value{inst};
    }
    if (inst->GetOpcode() != Opcode::Phi) {
        UNREACHABLE_MSG("GetRealValue: no lane value for {}", inst->GetOpcode());
    }
    if (const auto it = lane_phis.by_vector_phi.find(inst); it != lane_phis.by_vector_phi.end()) {
        return it->second;
    }
    IR::Block* const block = inst->GetParent();
    IR::Inst* const phi =
        &*block->PrependNewInst(IR::Block::InstructionList::s_iterator_to(*inst), Opcode::Phi, {},
                                static_cast<uint64_t>(IR::Type::U32));
    lane_phis.by_vector_phi.emplace(inst, IR::Value{phi});
    lane_phis.created.push_back(phi);
    boost::container::small_vector<IR::Value, 4> answers;
    for (const IR::PhiOperand& operand : inst->PhiOperands()) {
        answers.push_back(operand.value.IsImmediate()
                              ? operand.value
                              : GetRealValue(lane_phis, operand.value.InstPtr(), lane));
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        phi->AddPhiOperand(inst->PhiBlock(i), answers[i]);
    }
    return IR::Value{phi};
}

// The value a read of `lane` from `vector` gives, or an empty value when it is not known.
IR::Value ReadLaneAnswer(LanePhiMap& lane_phis, std::vector<IR::Inst*>& phi_worklist,
                    IR::Inst* vector, uint32_t lane) {
    IR::Inst* inst = vector;
    while (inst->GetOpcode() == Opcode::WriteLane) {
        if (!inst->Arg(2).IsImmediate()) {
            return {};
        }
        if (inst->Arg(2).U32() == lane) {
            return inst->Arg(1);
        }
        const IR::Value before = inst->Arg(0);
        if (before.IsImmediate()) {
            return before; // every lane of an immediate vector holds it
        }
        inst = before.InstPtr();
    }
    if (inst->GetOpcode() != Opcode::Phi || !LaneWebResolves(inst, lane)) {
        return {};
    }
    const IR::Value value = GetRealValue(lane_phis, inst, lane);
    phi_worklist.insert(phi_worklist.end(), lane_phis.created.begin(), lane_phis.created.end());
    lane_phis.by_vector_phi.clear();
    lane_phis.created.clear();
    return value;
}

// Phis whose incoming values are all one value (or the phi itself) become that value.
void RemoveTrivialLanePhis(std::vector<IR::Inst*>& phi_worklist) {
    while (!phi_worklist.empty()) {
        IR::Inst* const phi = phi_worklist.back();
        phi_worklist.pop_back();
        if (phi->GetOpcode() != Opcode::Phi) {
            continue;
        }
        const IR::Value self{phi};
        IR::Value candidate;
        bool trivial = true;
        for (const IR::PhiOperand& operand : phi->PhiOperands()) {
            if (operand.value == candidate || operand.value == self) {
                continue;
            }
            if (!candidate.IsEmpty()) {
                trivial = false;
                break;
            }
            candidate = operand.value;
        }
        if (!trivial) {
            continue;
        }
        ASSERT_MSG(!candidate.IsEmpty(), "ReadLaneEliminationPass: a phi of only itself");
        for (const IR::Use& use : phi->Uses()) {
            if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                phi_worklist.push_back(use.user);
            }
        }
        IR::Block* const block = phi->GetParent();
        phi->ReplaceUsesWith(candidate);
        block->Instructions().erase(IR::Block::InstructionList::s_iterator_to(*phi));
        block->SetNumInstructions(block->NumInstructions() - 1);
    }
}

} // namespace

void ReadLaneEliminationPass(IR::Program& program) {
    LanePhiMap lane_phis;
    std::vector<IR::Inst*> phi_worklist;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::ReadLane) {
                continue;
            }
            const IR::Value vector = inst.Arg(0);
            const IR::Value lane = inst.Arg(1);
            if (!lane.IsImmediate() || vector.IsImmediate()) {
                continue;
            }
            const IR::Value value =
                ReadLaneAnswer(lane_phis, phi_worklist, vector.InstPtr(), lane.U32());
            if (value.IsEmpty()) {
                continue;
            }
            for (const IR::Use& use : inst.Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi) {
                    phi_worklist.push_back(use.user);
                }
            }
            inst.ReplaceUsesWith(value);
        }
    }
    RemoveTrivialLanePhis(phi_worklist);
}

} // namespace Shader::Optimization

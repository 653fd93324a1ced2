// SSA construction in the manner of Braun et al.: values are looked up per block on demand;
// phi operands are filled in once every block was visited, and trivial phis go at the end.
#include <unordered_map>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/assert.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {
namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::RegTag;
using IR::RegTagKind;
using IR::Value;

using BlockValues = std::unordered_map<const Block*, Value>;

// Maps a variable and a block to the latest value known there. An empty Value means nothing is
// recorded yet, which is what sends ReadVariable on to the predecessors.
class SsaDefTable {
public:
    // For register kinds the result refers to scratch: it holds only until the next call, and
    // assigning through it would not reach the block. Goto and virtual kinds give the map entry
    // itself, created empty on a miss.
    Value& Def(Block* block, const RegTag& var) {
        const uint32_t kind = static_cast<uint32_t>(var.kind);
        if (kind < IR::kNumRegSlots) {
            // The kind's number is the first slot of its range, and the register number counts on
            // from there. The sum needs its own check because a valid kind can still run past the
            // table.
            const uint32_t slot = kind + var.RegNumber();
            if (slot >= IR::kNumRegSlots) {
                UNREACHABLE();
            }
            // The block table is the home of register values; reads and writes go through it.
            return BlockSlot(block, slot);
        }
        switch (var.kind) {
        case RegTagKind::Goto:
            return goto_vars[var.RegNumber()][block];
        case RegTagKind::Virtual:
            return virtual_regs[var.payload][block];
        default:
            UNREACHABLE();
        }
    }

    void SetDef(const RegTag& var, Block* block, const Value& value) {
        const uint32_t kind = static_cast<uint32_t>(var.kind);
        if (kind < IR::kNumRegSlots) {
            const uint32_t slot = kind + var.RegNumber();
            if (slot >= IR::kNumRegSlots) {
                UNREACHABLE();
            }
            block->SetRegDefinition(slot, value);
            return;
        }
        // Register kinds have returned above, so Def yields a real map entry here and the
        // assignment lasts.
        Def(block, var) = value;
    }

    Value ReadVariable(const RegTag& var, Block* block);

    // Phis created by ReadVariable. SsaRewritePass fills in their operands while the list may
    // still grow, then RemoveTrivialPhis uses it up as its work stack.
    std::vector<Inst*> phis;

private:
    // Register slots live in the block; a copy is returned through this scratch slot so that
    // Def has one signature for every kind.
    Value& BlockSlot(Block* block, uint32_t slot) {
        scratch = block->RegDefinition(slot);
        return scratch;
    }

    Value scratch;
    std::unordered_map<uint32_t, BlockValues> goto_vars;
    std::unordered_map<uint64_t, BlockValues> virtual_regs;
};

// Must agree with UndefOpcode, since an undefined value can take the place of a phi that was given
// this type.
IR::Type TypeOf(const RegTag& var) {
    switch (var.kind) {
    case RegTagKind::Scalar:
    case RegTagKind::Vector:
    case RegTagKind::VccLo:
    case RegTagKind::VccHi:
    case RegTagKind::M0:
        return IR::Type::U32;
    case RegTagKind::Scc:
    case RegTagKind::Exec:
    case RegTagKind::Goto:
        return IR::Type::U1;
    case RegTagKind::Virtual:
        return var.AsVirtual().type;
    default:
        UNREACHABLE();
    }
}

Opcode UndefOpcode(const RegTag& var) {
    switch (var.kind) {
    case RegTagKind::Scalar:
    case RegTagKind::Vector:
    case RegTagKind::VccLo:
    case RegTagKind::VccHi:
    case RegTagKind::M0:
        return Opcode::UndefU32;
    case RegTagKind::Scc:
    case RegTagKind::Exec:
    case RegTagKind::Goto:
        return Opcode::UndefU1;
    case RegTagKind::Virtual:
        switch (const IR::Type type = var.AsVirtual().type) {
        case IR::Type::U1:
            return Opcode::UndefU1;
        case IR::Type::U32:
            return Opcode::UndefU32;
        case IR::Type::U64:
            return Opcode::UndefU64;
        case IR::Type::F32:
            return Opcode::UndefF32;
        case IR::Type::U32x2:
            return Opcode::UndefU32x2;
        case IR::Type::U32x3:
            return Opcode::UndefU32x3;
        case IR::Type::U32x4:
            return Opcode::UndefU32x4;
        // TypeOf passes on whatever type a virtual register has, but an undefined value exists
        // here only for the listed ones, so a new virtual type needs a case.
        default:
            UNREACHABLE_MSG("Unknown virtual reg type {}", type);
        }
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<uint32_t>(var.kind));
    }
}

Value SsaDefTable::ReadVariable(const RegTag& var, Block* block) {
    boost::container::small_vector<Block*, 16> visited;
    Block* current = block;
    Value result;
    // Single-predecessor blocks can form a cycle that no entry reaches (or that holds an entry
    // with predecessors). Brent's check finds one in O(1) space: a block seen again at a
    // checkpoint means no definition comes from outside, so the value is undefined.
    Block* checkpoint = nullptr;
    size_t steps = 0;
    size_t next_checkpoint = 1;
    for (;;) {
        const Value& def = Def(current, var);
        if (!def.IsEmpty()) {
            // Copied at once, because the reference may point to scratch, which the next lookup
            // overwrites.
            result = def;
            break;
        }
        const auto preds = current->ImmPredecessors();
        // With a block that is its own sole predecessor, the first round makes it the checkpoint
        // and the second stops here, still without a definition.
        if (preds.size() == 1 && preds.front() != checkpoint) {
            visited.push_back(current);
            if (++steps == next_checkpoint) {
                checkpoint = current;
                next_checkpoint *= 2;
            }
            current = preds.front();
            continue;
        }
        // Reached with no predecessor or with a closed cycle. Neither can hold a phi from this
        // function, so the front of the block is free for the undefined value.
        if (preds.size() <= 1) {
            const auto it = current->PrependNewInst(current->begin(), UndefOpcode(var));
            result = Value{&*it};
        } else {
            // The phi has no operands yet, so its type is passed along explicitly.
            const auto it = current->PrependNewInst(current->begin(), Opcode::Phi, {},
                                                    static_cast<uint64_t>(TypeOf(var)));
            // The tag is how later steps know which variable to look up for the operands, and
            // which undefined value to use if none remain.
            it->SetRegTag(var);
            phis.push_back(&*it);
            result = Value{&*it};
        }
        // Recorded before any operand is looked up, so that a lookup coming round a loop finds
        // this phi and ends.
        SetDef(var, current, result);
        break;
    }
    // Every block walked through gets the answer too. If C has sole predecessor B, B has A, and A
    // holds the value, a read in C stores it in C and B. A block listed twice by a cycle just gets
    // the same value again.
    for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
        SetDef(var, *it, result);
    }
    return result;
}

// The variable an access instruction names, and for writes the written value.
bool AccessOf(const Inst& inst, RegTag& var, bool& is_write, Value& written) {
    is_write = false;
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        var = RegTag::Scalar(inst.Arg(0).ScalarReg());
        return true;
    case Opcode::GetVectorRegister:
        var = RegTag::Vector(inst.Arg(0).VectorReg());
        return true;
    case Opcode::GetVirtualRegister:
        var = RegTag::Virtual(inst.Arg(0).VirtualReg());
        return true;
    case Opcode::GetGotoVariable:
        var = RegTag::Goto(inst.Arg(0).U32());
        return true;
    case Opcode::GetScc:
        var = RegTag::Flag(RegTagKind::Scc);
        return true;
    case Opcode::GetExec:
        var = RegTag::Flag(RegTagKind::Exec);
        return true;
    case Opcode::GetVccLo:
        var = RegTag::Flag(RegTagKind::VccLo);
        return true;
    case Opcode::GetVccHi:
        var = RegTag::Flag(RegTagKind::VccHi);
        return true;
    case Opcode::GetM0:
        var = RegTag::Flag(RegTagKind::M0);
        return true;
    default:
        break;
    }
    // Reads have returned by now. For an instruction that is no access the function returns false
    // with is_write left true, so callers must test the result first.
    is_write = true;
    switch (inst.GetOpcode()) {
    case Opcode::SetScalarRegister:
        var = RegTag::Scalar(inst.Arg(0).ScalarReg());
        written = inst.Arg(1);
        return true;
    case Opcode::SetVectorRegister:
        var = RegTag::Vector(inst.Arg(0).VectorReg());
        written = inst.Arg(1);
        return true;
    case Opcode::SetVirtualRegister:
        var = RegTag::Virtual(inst.Arg(0).VirtualReg());
        written = inst.Arg(1);
        return true;
    case Opcode::SetGotoVariable:
        var = RegTag::Goto(inst.Arg(0).U32());
        written = inst.Arg(1);
        return true;
    case Opcode::SetScc:
        var = RegTag::Flag(RegTagKind::Scc);
        break;
    case Opcode::SetExec:
        var = RegTag::Flag(RegTagKind::Exec);
        break;
    case Opcode::SetVccLo:
        var = RegTag::Flag(RegTagKind::VccLo);
        break;
    case Opcode::SetVccHi:
        var = RegTag::Flag(RegTagKind::VccHi);
        break;
    case Opcode::SetM0:
        var = RegTag::Flag(RegTagKind::M0);
        break;
    default:
        return false;
    }
    // Flag writes name their variable by opcode alone, so the value is argument 0 and not 1.
    written = inst.Arg(0);
    return true;
}

void RemoveTrivialPhis(SsaDefTable& table) {
    std::vector<Inst*>& stack = table.phis;
    while (!stack.empty()) {
        Inst* const phi = stack.back();
        stack.pop_back();
        // A phi can be pushed several times, so an entry may come up after it has stopped being a
        // phi.
        if (phi->GetOpcode() != Opcode::Phi) {
            continue;
        }
        const Value self{phi};
        Value same;
        bool merges = false;
        for (const IR::PhiOperand& operand : phi->PhiOperands()) {
            const Value& value = operand.value;
            // Repeats and references to itself add nothing: phi(a, self, a) leaves same = a and is
            // replaced by a, while phi(a, b) merges and stays.
            if (value == same || value == self) {
                continue;
            }
            if (!same.IsEmpty()) {
                merges = true;
                break;
            }
            same = value;
        }
        if (merges) {
            continue;
        }
        Block* const block = phi->GetParent();
        // No operand but the phi itself, so no value ever comes in. The undefined value goes
        // behind the leading phis to keep them together at the front of the block.
        if (same.IsEmpty()) {
            auto pos = block->begin();
            while (pos != block->end() && pos->GetOpcode() == Opcode::Phi) {
                ++pos;
            }
            same = Value{&*block->PrependNewInst(pos, UndefOpcode(phi->GetRegTag()))};
        }
        // Phis that use this one may become trivial: once p is replaced by a, q(p, a) reads q(a,
        // a). They are gathered before the replacement, which takes the uses away from this phi.
        for (const IR::Use& use : phi->Uses()) {
            if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                stack.push_back(use.user);
            }
        }
        phi->ReplaceUsesWith(same);
        block->Instructions().erase(block->Instructions().iterator_to(*phi));
        // Erasing from the list directly bypasses the block's instruction count, so it is adjusted
        // by hand.
        block->SetNumInstructions(block->NumInstructions() - 1);
    }
}

} // namespace

void SsaRewritePass(IR::Program& program) {
    SsaDefTable table;
    const IR::BlockList& post_order = program.post_order_blocks;
    // In reverse post-order a block's sole predecessor comes before it, the entry aside, so the
    // writes there are already recorded when ReadVariable walks up.
    for (auto block_it = post_order.rbegin(); block_it != post_order.rend(); ++block_it) {
        Block* const block = *block_it;
        for (Inst& inst : block->Instructions()) {
            RegTag var;
            bool is_write = false;
            Value written;
            if (!AccessOf(inst, var, is_write, written)) {
                continue;
            }
            if (is_write) {
                table.SetDef(var, block, written);
            } else {
                // Later users now hold the real value. A write further down that stores this read
                // therefore records that value, not the read instruction.
                inst.ReplaceUsesWith(table.ReadVariable(var, block));
            }
        }
    }
    // Looking up an operand can create more phis, so the loop goes by index and checks the size
    // each time. It waits for all blocks because a loop's back edge brings values from a block
    // visited after the header.
    for (size_t index = 0; index < table.phis.size(); ++index) {
        Inst* const phi = table.phis[index];
        Block* const block = phi->GetParent();
        const RegTag var = phi->GetRegTag();
        for (Block* const pred : block->ImmPredecessors()) {
            phi->AddPhiOperand(pred, table.ReadVariable(var, pred));
        }
    }
    // Must come last: the table may still name a phi that gets erased here, so no lookup may
    // follow.
    RemoveTrivialPhis(table);
}

} // namespace Shader::Optimization

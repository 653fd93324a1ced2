/*
 * Walks a program's blocks and gathers each broken rule as a line of text, leaving it to the
 * caller to report them. CheckSsaInvariants first recomputes the immediate dominators, since
 * Dominates climbs those links. It then lists the reachable blocks followed by the unreachable
 * ones and visits their instructions in order. The opcode predicates catch leftover register
 * accesses, and one shared check tests the definitions behind both phi operands and plain
 * arguments. A fault does not stop the walk, so one call can return several.
 */
#pragma once
// What a program must satisfy once it is in SSA form: no register, flag, goto or
// virtual-register reads (nor writes, when asked), phis with one operand per predecessor in
// predecessor order that merge two distinct values, and every use dominated by its definition.
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <fmt/format.h>
#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Test {

// Opcodes not listed fall to false, so a new register-reading opcode must be added here or
// leftovers of it will pass unnoticed.
inline bool IsRegisterRead(IR::Opcode op) {
    using IR::Opcode;
    switch (op) {
    case Opcode::GetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::GetScc:
    case Opcode::GetExec:
    case Opcode::GetVcc:
    case Opcode::GetVccLo:
    case Opcode::GetVccHi:
    case Opcode::GetM0:
        return true;
    default:
        return false;
    }
}

// Mirrors IsRegisterRead opcode for opcode; extend both lists together.
inline bool IsRegisterWrite(IR::Opcode op) {
    using IR::Opcode;
    switch (op) {
    case Opcode::SetScalarRegister:
    case Opcode::SetVectorRegister:
    case Opcode::SetVirtualRegister:
    case Opcode::SetGotoVariable:
    case Opcode::SetScc:
    case Opcode::SetExec:
    case Opcode::SetVcc:
    case Opcode::SetVccLo:
    case Opcode::SetVccHi:
    case Opcode::SetM0:
        return true;
    default:
        return false;
    }
}

// A block dominates itself, because the comparison comes before the first step up. The climb ends
// at a null link or at a block that is its own immediate dominator, so either way of marking the
// root works.
inline bool Dominates(const IR::Block* dominator, const IR::Block* block) {
    for (const IR::Block* current = block;; current = current->ImmDominator()) {
        if (current == dominator) {
            return true;
        }
        if (current == nullptr || current->ImmDominator() == current) {
            return false;
        }
    }
}

// The broken rules, one line each; empty when the program is sound.
inline std::vector<std::string> CheckSsaInvariants(IR::Program& program, bool writes_allowed) {
    std::vector<std::string> faults;
    IR::ComputeImmediateDominators(program.post_order_blocks);
    const std::set<const IR::Block*> in_program(program.post_order_blocks.begin(),
                                                program.post_order_blocks.end());
    // Counts from the start of the parent block, so two positions compare meaningfully only when
    // both instructions share a block.
    const auto position = [](const IR::Inst& inst) {
        size_t index = 0;
        for (const IR::Inst& other : inst.GetParent()->Instructions()) {
            if (&other == &inst) {
                return index;
            }
            ++index;
        }
        return index;
    };
    // A null user skips the order test inside the block. Phi operands need that: a loop phi may
    // take a value computed further down its own block.
    const auto check_def = [&](const IR::Value& value, const IR::Block* use_block,
                               const IR::Inst* user, const std::string& where) {
        if (value.IsImmediate()) {
            return;
        }
        const IR::Inst* def = value.InstPtr();
        // HasParent is tested before GetParent is used. A definition in an unreachable block also
        // counts as removed, even when its user sits in the same block.
        if (def->GetOpcode() == IR::Opcode::Void || !def->HasParent() ||
            !in_program.contains(def->GetParent())) {
            faults.push_back(where + ": uses a removed instruction");
            return;
        }
        if (!Dominates(def->GetParent(), use_block)) {
            faults.push_back(where + ": definition does not dominate the use");
        } else if (user != nullptr && def->GetParent() == use_block &&
                   position(*def) >= position(*user)) {
            faults.push_back(where + ": used before its definition in the block");
        }
    };
    // Every block of the block list is checked, not only those the post order reaches: a block
    // that the passes never walked is where raw register reads would hide.
    std::vector<std::pair<IR::Block*, std::string>> checked;
    for (size_t i = 0; i < program.post_order_blocks.size(); ++i) {
        checked.emplace_back(program.post_order_blocks[i], fmt::format("post-order block {}", i));
    }
    size_t unreachable = 0;
    for (size_t i = 0; i < program.blocks.size(); ++i) {
        IR::Block* const block = program.blocks[i];
        if (!in_program.contains(block)) {
            faults.push_back(fmt::format("block list entry {} is not reachable from the entry", i));
            // Numbered apart from the block list: entry 5 may be "unreachable block 0".
            checked.emplace_back(block, fmt::format("unreachable block {}", unreachable++));
        }
    }
    for (const auto& [block, block_name] : checked) {
        size_t inst_index = 0;
        bool past_phis = false;
        for (IR::Inst& inst : block->Instructions()) {
            const std::string where = fmt::format("{} instruction {} ({})", block_name,
                                                  inst_index, inst.GetOpcode());
            const IR::Opcode op = inst.GetOpcode();
            if (IsRegisterRead(op)) {
                faults.push_back(where + ": register read left");
            }
            if (!writes_allowed && IsRegisterWrite(op)) {
                faults.push_back(where + ": register write left");
            }
            if (op == IR::Opcode::Phi) {
                if (past_phis) {
                    faults.push_back(where + ": phi after a non-phi instruction");
                }
                const auto preds = block->ImmPredecessors();
                const auto operands = inst.PhiOperands();
                if (operands.size() != preds.size()) {
                    faults.push_back(where + ": operand count differs from predecessor count");
                }
                std::set<const IR::Inst*> distinct_insts;
                std::set<uint64_t> distinct_imms;
                for (size_t i = 0; i < operands.size(); ++i) {
                    // The bound keeps the comparison inside preds when the counts differ, which
                    // was already reported above.
                    if (i < preds.size() && operands[i].block != preds[i]) {
                        faults.push_back(where + ": operands out of predecessor order");
                    }
                    const IR::Value& value = operands[i].value;
                    // A phi's own result adds no new value, so phi(x, itself) counts as one and is
                    // reported below.
                    if (!value.IsImmediate() && value.InstPtr() == &inst) {
                        continue;
                    }
                    if (value.IsImmediate()) {
                        distinct_imms.insert(value.RawPayload());
                    } else {
                        distinct_insts.insert(value.InstPtr());
                    }
                    // An operand is used at the end of its predecessor, so the definition must
                    // dominate that block, not the merge. In a diamond, a value from the left side
                    // does not dominate the merge but is valid here.
                    check_def(value, operands[i].block, nullptr,
                              where + fmt::format(" operand {}", i));
                }
                if (distinct_insts.size() + distinct_imms.size() < 2) {
                    faults.push_back(where + ": phi merges fewer than two distinct values");
                }
            } else {
                // Void instructions do not end the leading run of phis.
                past_phis = op != IR::Opcode::Void || past_phis;
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    check_def(inst.Arg(i), block, &inst, where + fmt::format(" argument {}", i));
                }
            }
            ++inst_index;
        }
    }
    return faults;
}

} // namespace Shader::Test

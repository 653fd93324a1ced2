/*
 * Assigns numbers to IR values so that instructions computing the same thing from the same
 * operands share one. GetValueNumber answers from its cache and hands unseen instructions to
 * ComputeInstValueNumber, which calls back for each operand. Both draw from one counter, so a new
 * number never repeats an earlier one.
 */
#include "shader_recompiler/ir/srt_gvn_table.h"

#include "common/assert.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::IR {

bool IsSrtOffsetArithmetic(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

bool SrtGvnTable::IsArgHashInst(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    const bool numbered = IsSrtOffsetArithmetic(op) || op == Opcode::ReadConst ||
                          op == Opcode::ReadConstBuffer || op == Opcode::GetUserData ||
                          op == Opcode::CompositeConstructU32x2;
    if (numbered) {
        // Numbering by operands merges instructions; one with an effect must stay apart.
        ASSERT(!inst.MayHaveSideEffects());
    }
    return numbered;
}

size_t SrtGvnTable::KeyHash::operator()(const Key& key) const {
    size_t hash = key.size();
    for (const uint32_t word : key) {
        // Mixing depends on word order, so swapped operands normally hash apart; equality of the
        // whole key still decides a match.
        hash ^= word + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    }
    return hash;
}

uint32_t SrtGvnTable::GetValueNumber(const Value& value) {
    if (const auto it = value_numbers.find(value); it != value_numbers.end()) {
        return it->second;
    }
    if (!value.IsImmediate()) {
        return ComputeInstValueNumber(value.InstPtr());
    }
    const uint32_t number = next_number++;
    value_numbers.emplace(value, number);
    return number;
}

uint32_t SrtGvnTable::ComputeInstValueNumber(Inst* inst) {
    // The instruction must not have a number yet; GetValueNumber ensures this by looking it up
    // first.
    ASSERT(!value_numbers.contains(Value{inst}));
    uint32_t number;
    if (IsArgHashInst(*inst)) {
        Key key;
        // The key is opcode, flags, then operand numbers in order. An IAdd32 with flags 0 on
        // values numbered 3 and 5 gives {IAdd32, 0, 3, 5}; with the operands swapped it gets a
        // different number.
        key.push_back(static_cast<uint32_t>(inst->GetOpcode()));
        key.push_back(static_cast<uint32_t>(inst->Flags()));
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            key.push_back(GetValueNumber(inst->Arg(i)));
        }
        if (const auto it = expression_numbers.find(key); it != expression_numbers.end()) {
            number = it->second;
        } else {
            number = next_number++;
            expression_numbers.emplace(key, number);
        }
    } else {
        // Operands are not followed here, so the recursion ends at such an instruction, for
        // example at a phi that closes a loop.
        number = next_number++;
    }
    value_numbers.emplace(Value{inst}, number);
    return number;
}

} // namespace Shader::IR

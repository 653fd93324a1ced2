/*
 * Packs, compares and hashes operands by their type tag, reading just the payload bytes that tag
 * uses. Equality and hash pick the same width for each tag they share, so equal values hash alike
 * in a hash table. Numeric constants compare by bit pattern, and instruction references by
 * pointer, not by what the instruction computes.
 */
#include "shader_recompiler/ir/value.h"
#include <cstring>
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::IR {

Value::Value(IR::VirtualReg reg) : type{IR::Type::VirtualReg} {
    // The index fills the low 32 bits and the type flag the high 32: index 5 with type U32 (0x200)
    // packs to 0x0000020000000005.
    imm_u64 = reg.index | (static_cast<uint64_t>(static_cast<uint32_t>(reg.type)) << 32);
}

IR::VirtualReg Value::VirtualReg() const {
    IR::VirtualReg reg;
    reg.index = static_cast<uint32_t>(imm_u64);
    reg.type = static_cast<IR::Type>(imm_u64 >> 32);
    return reg;
}

bool Value::IsPhi() const {
    // The null test must come first, since a reference may hold no instruction.
    return type == IR::Type::Opaque && inst != nullptr && inst->GetOpcode() == Opcode::Phi;
}

IR::Type Value::Type() const {
    if (type == IR::Type::Opaque) {
        // A reference without an instruction has no type of its own.
        return inst != nullptr ? inst->Type() : IR::Type::Void;
    }
    return type;
}

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case IR::Type::Void:
        return true;
    case IR::Type::Opaque:
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        return imm_u64 == other.imm_u64;
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        // Floats compare as bits: 0.0f and -0.0f differ, and a NaN equals a NaN with the same
        // bits.
        return imm_u32 == other.imm_u32;
    case IR::Type::U1:
    case IR::Type::U8:
        return imm_u8 == other.imm_u8;
    case IR::Type::U16:
    case IR::Type::F16:
        return imm_u16 == other.imm_u16;
    case IR::Type::StringLiteral:
        return std::strcmp(string_literal, other.string_literal) == 0;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid type {}", type);
}

size_t Value::Hash() const {
    constexpr uint64_t kGolden = 0x9E3779B9;
    const uint64_t t = static_cast<uint32_t>(type);
    // The tag is mixed in so that equal payloads of different types, such as U32 1 and U8 1, tend
    // to hash apart; Void has tag 0 and hashes to kGolden itself.
    const uint64_t seed = t ^ ((t << 12) + (t >> 4) + kGolden);
    uint64_t v = 0;
    switch (type) {
    case IR::Type::Void:
        return seed;
    case IR::Type::Opaque:
        return reinterpret_cast<size_t>(inst);
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        v = imm_u32;
        break;
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        v = imm_u64;
        break;
    case IR::Type::U1:
    case IR::Type::U8:
        v = imm_u8;
        break;
    case IR::Type::U16:
    case IR::Type::F16:
        v = imm_u16;
        break;
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
    return v ^ ((v << 12) + (v >> 4) + kGolden + seed);
}

} // namespace Shader::IR

#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include "common/assert.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/patch.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Inst;
class Block;

// One operand: a type tag and an 8-byte payload. Opaque refers to an
// instruction (its result); every other non-empty tag is an immediate.
class Value {
public:
    constexpr Value() = default;
    explicit Value(Inst* value) : type{IR::Type::Opaque} {
        inst = value;
    }
    explicit Value(IR::ScalarReg reg) : type{IR::Type::ScalarReg} {
        sreg = reg;
    }
    explicit Value(IR::VectorReg reg) : type{IR::Type::VectorReg} {
        vreg = reg;
    }
    explicit Value(IR::VirtualReg reg);
    explicit Value(IR::Attribute value) : type{IR::Type::Attribute} {
        attribute = value;
    }
    explicit Value(IR::Patch value) : type{IR::Type::Patch} {
        patch = value;
    }
    explicit Value(bool value) : type{IR::Type::U1} {
        imm_u1 = value;
    }
    explicit Value(uint8_t value) : type{IR::Type::U8} {
        imm_u8 = value;
    }
    explicit Value(uint16_t value) : type{IR::Type::U16} {
        imm_u16 = value;
    }
    explicit Value(uint32_t value) : type{IR::Type::U32} {
        imm_u32 = value;
    }
    explicit Value(uint64_t value) : type{IR::Type::U64} {
        imm_u64 = value;
    }
    explicit Value(float value) : type{IR::Type::F32} {
        imm_f32 = value;
    }
    explicit Value(double value) : type{IR::Type::F64} {
        imm_f64 = value;
    }
    explicit Value(const char* value) : type{IR::Type::StringLiteral} {
        string_literal = value;
    }

    // A 16-bit float given by its bit pattern.
    static Value F16Bits(uint16_t bits) {
        Value value;
        value.type = IR::Type::F16;
        value.imm_u16 = bits;
        return value;
    }

    bool IsEmpty() const {
        return type == IR::Type::Void;
    }
    // An empty value counts as immediate too.
    bool IsImmediate() const {
        return type != IR::Type::Opaque;
    }
    bool IsPhi() const;
    // The referenced instruction's result type, or the tag.
    IR::Type Type() const;
    IR::Type Tag() const {
        return type;
    }

    // Payload readers; they do not check the tag.
    Inst* InstPtr() const {
        return inst;
    }
    IR::ScalarReg ScalarReg() const {
        return sreg;
    }
    IR::VectorReg VectorReg() const {
        return vreg;
    }
    IR::VirtualReg VirtualReg() const;
    IR::Attribute Attribute() const {
        return attribute;
    }
    IR::Patch Patch() const {
        return patch;
    }
    bool U1() const {
        return imm_u1;
    }
    uint8_t U8() const {
        return imm_u8;
    }
    uint16_t U16() const {
        return imm_u16;
    }
    uint16_t F16Bits() const {
        return imm_u16;
    }
    uint32_t U32() const {
        return imm_u32;
    }
    float F32() const {
        return imm_f32;
    }
    uint64_t U64() const {
        return imm_u64;
    }
    double F64() const {
        return imm_f64;
    }
    const char* StringLiteral() const {
        return string_literal;
    }
    uint64_t RawPayload() const {
        return imm_u64;
    }

    // Stops the process for VirtualReg, Patch and vector tags.
    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const {
        return !operator==(other);
    }
    // Stops the process for VirtualReg, Patch, StringLiteral and vector tags.
    size_t Hash() const;

private:
    IR::Type type{IR::Type::Void};
    union {
        uint64_t imm_u64{};
        Inst* inst;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        uint8_t imm_u8;
        uint16_t imm_u16;
        uint32_t imm_u32;
        float imm_f32;
        double imm_f64;
        const char* string_literal;
    };
};
static_assert(sizeof(Value) == 16);

// A value restricted to a set of types, checked once when it is built.
template <Type type_>
class TypedValue : public Value {
public:
    TypedValue() = default;

    // A narrower view converts without a check; any other goes through the
    // checked constructor below.
    template <IR::Type other_type>
        requires((other_type & type_) == other_type)
    TypedValue(const TypedValue<other_type>& value) : Value(value) {}

    explicit(false) TypedValue(const Value& value) : Value(value) {
        ASSERT_MSG((value.Type() & type_) != IR::Type::Void, "Incompatible types {} and {}", type_,
                   value.Type());
    }

    explicit TypedValue(Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<IR::Type::U1>;
using U8 = TypedValue<IR::Type::U8>;
using U16 = TypedValue<IR::Type::U16>;
using U32 = TypedValue<IR::Type::U32>;
using U64 = TypedValue<IR::Type::U64>;
using F16 = TypedValue<IR::Type::F16>;
using F32 = TypedValue<IR::Type::F32>;
using F64 = TypedValue<IR::Type::F64>;
using U32F32 = TypedValue<IR::Type::U32 | IR::Type::F32>;
using U32U64 = TypedValue<IR::Type::U32 | IR::Type::U64>;
using F32F64 = TypedValue<IR::Type::F32 | IR::Type::F64>;

} // namespace Shader::IR

template <>
struct std::hash<Shader::IR::Value> {
    size_t operator()(const Shader::IR::Value& value) const {
        return value.Hash();
    }
};

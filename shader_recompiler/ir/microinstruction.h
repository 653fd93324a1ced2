#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list_hook.hpp>
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;

struct Use {
    Inst* user{};
    uint32_t operand{};

    friend constexpr bool operator==(const Use&, const Use&) = default;
};

struct PhiOperand {
    Block* block{};
    Value value;
};

// One IR instruction and SSA value. Instructions live in pool memory and never
// move, so values may keep their address for the whole compilation.
class Inst : public boost::intrusive::list_base_hook<> {
public:
    explicit Inst(Opcode op, uint64_t flags = 0);
    // Copies opcode and flags and re-records every argument's use; the copy
    // has no parent, no uses and no tag. Copying a phi stops the process.
    explicit Inst(const Inst& base);
    ~Inst();

    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    Opcode GetOpcode() const {
        return op;
    }
    Block* GetParent() const;
    void SetParent(Block* block) {
        parent = block;
    }
    bool HasParent() const {
        return parent != nullptr;
    }

    size_t NumArgs() const;
    Value Arg(size_t index) const;
    void SetArg(size_t index, Value value);
    std::span<const Value> Args() const;

    void AddPhiOperand(Block* predecessor, const Value& value);
    Block* PhiBlock(size_t index) const;
    std::span<const PhiOperand> PhiOperands() const;

    IR::Type Type() const;
    bool AreAllArgsImmediates() const;
    bool MayHaveSideEffects() const;

    size_t UseCount() const {
        return uses.size();
    }
    bool HasUses() const {
        return !uses.empty();
    }
    std::span<const Use> Uses() const {
        return {uses.data(), uses.size()};
    }

    uint64_t Flags() const {
        return flags;
    }
    template <typename T>
    T Flags() const {
        static_assert(sizeof(T) <= sizeof(flags));
        T value;
        std::memcpy(&value, &flags, sizeof(T));
        return value;
    }
    void SetFlags(uint64_t value) {
        flags = value;
    }

    RegTag GetRegTag() const {
        return reg_tag;
    }
    void SetRegTag(const RegTag& tag) {
        reg_tag = tag;
    }
    uint32_t Definition() const {
        return definition;
    }
    void SetDefinition(uint32_t id) {
        definition = id;
    }
    uint32_t PhiGroup() const {
        return phi_group;
    }
    void SetPhiGroup(uint32_t group) {
        phi_group = group;
    }

    // Changes the operation in place; leaving Phi drops the operand list
    // (and the uses it held). Turning into a Phi stops the process.
    void ReplaceOpcode(Opcode opcode);
    // Drops the uses this instruction holds and empties its arguments.
    void ClearArgs();
    // ClearArgs, frees a phi's operand storage, and becomes Void in place.
    void Invalidate();
    // Points every use of this result at value, then invalidates itself.
    void ReplaceUsesWith(const Value& value);

private:
    using PhiOperandList = boost::container::small_vector<PhiOperand, 2>;

    void AddUse(Inst* user, uint32_t operand);
    void RemoveUse(Inst* user, uint32_t operand);
    bool IsPhi() const {
        return op == Opcode::Phi;
    }
    // Switches the shared argument storage between the two layouts.
    void DestroyPhiStorage();

    uint32_t phi_group{};
    Opcode op;
    uint32_t definition{};
    uint64_t flags{};
    Block* parent{};
    RegTag reg_tag{};
    union {
        std::array<Value, kMaxOpcodeArgs> args;
        PhiOperandList phi_args;
    };
    boost::container::small_vector<Use, 2> uses;
};

} // namespace Shader::IR

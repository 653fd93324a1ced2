#pragma once
// IR built by hand for the clean-up pass tables: named leaves, instructions appended to blocks,
// phis with their incoming blocks, and a text form of any value to compare with the expected
// one ("FPAdd32(a, 1)", "Phi.F32(a, b)").
#include <bit>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <fmt/format.h>
#include "tests/shader_passes/pass_fixture.h"

namespace Shader::Test {

inline IR::Value Vgpr(uint32_t index) {
    return IR::Value{IR::VectorReg{index}};
}

struct IrTable {
    explicit IrTable(size_t count = 1, std::initializer_list<std::pair<size_t, size_t>> edges = {})
        : p(count, edges) {}

    IR::Value Leaf(const char* name, IR::Opcode op, size_t block = 0) {
        const IR::Value value = Op(op, {}, block);
        names[value.InstPtr()] = name;
        return value;
    }
    // The value a name was given to.
    IR::Value Named(const std::string& name) const {
        for (const auto& [inst, text] : names) {
            if (text == name) {
                return IR::Value{const_cast<IR::Inst*>(inst)};
            }
        }
        ADD_FAILURE() << "no value named " << name;
        return {};
    }
    IR::Value Op(IR::Opcode op, std::initializer_list<IR::Value> args, size_t block = 0) {
        return IR::Value{&*p.blocks[block]->AppendNewInst(op, args)};
    }
    // A phi at the head of `block` (after its other phis); operands are added with Incoming.
    IR::Inst* Phi(const char* name, IR::Type type, size_t block) {
        IR::Block& b = *p.blocks[block];
        auto pos = b.begin();
        while (pos != b.end() && pos->GetOpcode() == IR::Opcode::Phi) {
            ++pos;
        }
        IR::Inst* const phi =
            &*b.PrependNewInst(pos, IR::Opcode::Phi, {}, static_cast<uint64_t>(type));
        names[phi] = name;
        return phi;
    }
    void Incoming(IR::Inst* phi, std::initializer_list<std::pair<size_t, IR::Value>> operands) {
        for (const auto& [block, value] : operands) {
            phi->AddPhiOperand(p.blocks[block], value);
        }
    }
    // An instruction that only reads `value`, so its final form can be read off operand 0.
    IR::Inst* Sink(const IR::Value& value, size_t block = 0) {
        return &*p.blocks[block]->AppendNewInst(IR::Opcode::SetVectorRegister,
                                                {Vgpr(0), value});
    }

    // Named values print their name, phis inside another value print "Phi" unless named, and
    // the value itself, when a phi, prints its type and operands.
    std::string Describe(const IR::Value& value, bool top = true) const {
        if (value.IsImmediate()) {
            switch (value.Type()) {
            case IR::Type::U1:
                return value.U1() ? "true" : "false";
            case IR::Type::U32:
                return fmt::format("{}", value.U32());
            case IR::Type::F32:
                return fmt::format("{}f", value.F32());
            case IR::Type::F64:
                return fmt::format("{}d", value.F64());
            default:
                return "?";
            }
        }
        const IR::Inst* const inst = value.InstPtr();
        const bool phi = inst->GetOpcode() == IR::Opcode::Phi;
        if (const auto it = names.find(inst); it != names.end() && !(phi && top)) {
            return it->second;
        }
        if (phi && !top) {
            return "Phi";
        }
        std::string text =
            phi ? fmt::format("Phi.{}(", inst->Type()) : fmt::format("{}(", inst->GetOpcode());
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            text += (i ? ", " : "") + Describe(inst->Arg(i), false);
        }
        return text + ")";
    }

    size_t CountPhis(size_t block) const {
        size_t count = 0;
        for (const IR::Inst& inst : *p.blocks[block]) {
            count += inst.GetOpcode() == IR::Opcode::Phi ? 1 : 0;
        }
        return count;
    }

    BuiltProgram p;
    std::map<const IR::Inst*, std::string> names;
};

} // namespace Shader::Test

// Variables, loads, stores and access chains.
#include "spirv_builder/module.h"

namespace SpirvBuilder {

// Emits variables and the instructions that reach memory through pointers. Variable takes the
// target stream as a parameter, so one encoding serves locals in code_ and globals in
// global_variables_. The returned pointer id feeds OpAccessChain, OpLoad and OpStore. SPIR-V wants
// local variables at the start of a function's first block, so callers must add them before other
// code.
Id Module::Variable(SectionStream& s, Id result_type, u32 storage_class,
                    std::optional<Id> initializer) {
    s.Reserve(5);
    s.Begin(spv::OpVariable);
    s.ResultType(result_type);
    const Id id = s.Result();
    s.Word(storage_class);
    if (initializer) {
        s.IdOperand(*initializer);
    }
    s.End();
    return id;
}

Id Module::AddLocalVariable(Id result_type, u32 storage_class, std::optional<Id> initializer) {
    return Variable(code_, result_type, storage_class, initializer);
}

Id Module::AddGlobalVariable(Id result_type, u32 storage_class, std::optional<Id> initializer) {
    return Variable(global_variables_, result_type, storage_class, initializer);
}

Id Module::OpArrayLength(Id result_type, Id structure, u32 member) {
    code_.Reserve(5);
    code_.Begin(spv::OpArrayLength);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperand(structure);
    // The member is a literal index into the struct, not the id of a constant.
    code_.WordLiteralOperand(member, "member index");
    code_.End();
    return id;
}

Id Module::OpImageTexelPointer(Id result_type, Id image, Id coordinate, Id sample) {
    return CodeOperation(spv::OpImageTexelPointer, result_type, {image, coordinate, sample});
}

namespace {
u32 OperandWord(const Operand& operand) {
    return std::visit(
        [](auto value) -> u32 {
            // The branch must be chosen at compile time: Id has no implicit conversion to u32, and
            // u32 has no value member.
            if constexpr (std::is_same_v<decltype(value), Id>) {
                return value.value;
            } else {
                return value;
            }
        },
        operand);
}
} // namespace

// The mask comes first in memory_operands, followed by its parameters. The Aligned mask 2 with
// alignment 16 adds two words, for six in all; an empty list leaves the mask out.
Id Module::OpLoad(Id result_type, Id pointer, List<Operand> memory_operands) {
    code_.Reserve(4 + memory_operands.size());
    code_.Begin(spv::OpLoad);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperand(pointer);
    for (const Operand& operand : memory_operands) {
        code_.Word(OperandWord(operand));
    }
    code_.End();
    return id;
}

void Module::OpStore(Id pointer, Id object, List<Operand> memory_operands) {
    code_.Reserve(3 + memory_operands.size());
    code_.Begin(spv::OpStore);
    code_.IdOperand(pointer);
    code_.IdOperand(object);
    for (const Operand& operand : memory_operands) {
        code_.Word(OperandWord(operand));
    }
    code_.End();
}

// Indexes are ids here, unlike the literals of OpCompositeExtract, so they can be computed at run
// time; those that select a struct member must be constants.
Id Module::OpAccessChain(Id result_type, Id base, List<Id> indexes) {
    code_.Reserve(4 + indexes.size());
    code_.Begin(spv::OpAccessChain);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperand(base);
    code_.IdOperands(indexes);
    code_.End();
    return id;
}

} // namespace SpirvBuilder

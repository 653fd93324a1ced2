// Undefined values, vertex emission, clock, barriers, subgroup and atomic instructions.
#include "spirv_builder/module.h"

namespace SpirvBuilder {

// Emits synchronization, subgroup and atomic instructions into code_. List macros generate most
// members: those with a result call CodeOperation and return its id, the others call
// NoResultOperation. Both accept ids only, so group instructions, which also carry a plain
// operation word, share a separate template.
void Module::NoResultOperation(u32 opcode, std::initializer_list<Id> operands) {
    code_.Reserve(1 + operands.size());
    code_.Begin(opcode);
    code_.IdOperands(operands);
    code_.End();
}

#define SPIRV_BUILDER_DEFINE_N(name, n)                                                            \
    Id Module::Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n) {                                 \
        return CodeOperation(spv::Op##name, result_type, {SPIRV_BUILDER_ARGS_##n});                \
    }
// Each list entry gives a name and an operand count suffix, which selects the matching parameter
// and argument macros.
SPIRV_BUILDER_MISC_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
SPIRV_BUILDER_SUBGROUP_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
SPIRV_BUILDER_ATOMIC_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
#undef SPIRV_BUILDER_DEFINE_N

#define SPIRV_BUILDER_DEFINE_NO_RESULT(name, n)                                                    \
    void Module::Op##name(SPIRV_BUILDER_PLAIN_PARAMS_##n) {                                        \
        NoResultOperation(spv::Op##name, {SPIRV_BUILDER_ARGS_##n});                                \
    }
SPIRV_BUILDER_NO_RESULT_OPERATIONS(SPIRV_BUILDER_DEFINE_NO_RESULT)
#undef SPIRV_BUILDER_DEFINE_NO_RESULT

namespace {
// As a free function it cannot reach the module's stream, so callers pass code_ in.
template <u32 Opcode>
Id GroupOperation(SectionStream& code, Id result_type, Id scope, u32 operation, Id value) {
    code.Reserve(6);
    code.Begin(Opcode);
    code.ResultType(result_type);
    const Id id = code.Result();
    code.IdOperand(scope);
    // The group operation is a literal word; the scope before it is an id.
    code.Word(operation);
    code.IdOperand(value);
    code.End();
    return id;
}
} // namespace

Id Module::OpGroupNonUniformBallotBitCount(Id result_type, Id scope, u32 operation, Id value) {
    return GroupOperation<spv::OpGroupNonUniformBallotBitCount>(code_, result_type, scope,
                                                                operation, value);
}

Id Module::OpGroupNonUniformIAdd(Id result_type, Id scope, u32 operation, Id value) {
    return GroupOperation<spv::OpGroupNonUniformIAdd>(code_, result_type, scope, operation, value);
}

} // namespace SpirvBuilder

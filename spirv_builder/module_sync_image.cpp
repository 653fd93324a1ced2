// Undefined values, vertex emission, clock, barriers, subgroup, atomic and image instructions.
#include "spirv_builder/module.h"

namespace SpirvBuilder {

// Writes undefined values, barriers, subgroup, atomic and image instructions to code_ through
// three shared encoders. NoResultOperation and CodeOperation take fixed ids, while ImageOperation
// adds an optional mask and a caller-sized tail. Macros expand the operation lists into members
// that forward to them, and group instructions use a template because they mix ids with a plain
// word. Ids passed in must come from earlier calls or be defined later in the same module.
void Module::NoResultOperation(u32 opcode, std::initializer_list<Id> operands) {
    code_.Reserve(1 + operands.size());
    code_.Begin(opcode);
    code_.IdOperands(operands);
    code_.End();
}

Id Module::ImageOperation(u32 opcode, Id result_type, std::initializer_list<Id> leading,
                          std::optional<u32> image_operands, List<Id> operands) {
    // The four fixed words are opcode, type, result and mask. Two leading ids, a mask and one
    // operand fill all seven reserved words; without mask and operand, five of six are used.
    code_.Reserve(4 + leading.size() + operands.size());
    code_.Begin(opcode);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperands(leading);
    if (image_operands) {
        code_.Word(*image_operands); // written whatever its value, 0 included
    }
    code_.IdOperands(operands);
    code_.End();
    return id;
}

// The argument macro is expanded inside braces, so the ids form a temporary list that lives until
// CodeOperation returns.
#define SPIRV_BUILDER_DEFINE_N(name, n)                                                            \
    Id Module::Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n) {                                 \
        return CodeOperation(spv::Op##name, result_type, {SPIRV_BUILDER_ARGS_##n});                \
    }
SPIRV_BUILDER_MISC_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
SPIRV_BUILDER_SUBGROUP_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
SPIRV_BUILDER_ATOMIC_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
SPIRV_BUILDER_IMAGE_QUERY_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
#undef SPIRV_BUILDER_DEFINE_N

#define SPIRV_BUILDER_DEFINE_NO_RESULT(name, n)                                                    \
    void Module::Op##name(SPIRV_BUILDER_PLAIN_PARAMS_##n) {                                        \
        NoResultOperation(spv::Op##name, {SPIRV_BUILDER_ARGS_##n});                                \
    }
SPIRV_BUILDER_NO_RESULT_OPERATIONS(SPIRV_BUILDER_DEFINE_NO_RESULT)
#undef SPIRV_BUILDER_DEFINE_NO_RESULT

namespace {
// The opcode is a template argument, so each instruction gets its own instance and the call
// carries only operands.
template <u32 Opcode>
Id GroupOperation(SectionStream& code, Id result_type, Id scope, u32 operation, Id value) {
    // The size is fixed: opcode, type, result, scope, operation and value.
    code.Reserve(6);
    code.Begin(Opcode);
    code.ResultType(result_type);
    const Id id = code.Result();
    code.IdOperand(scope);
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

// Wrapping the mask in an optional lets one body serve both a plain and an optional mask
// parameter. A plain mask always counts as present, even when it is 0.
#define SPIRV_BUILDER_DEFINE_IMAGE(name, n, mask)                                                  \
    Id Module::Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n,                                   \
                        SPIRV_BUILDER_MASK_##mask image_operands, List<Id> operands) {             \
        return ImageOperation(spv::Op##name, result_type, {SPIRV_BUILDER_ARGS_##n},                \
                              std::optional<u32>{image_operands}, operands);                       \
    }
SPIRV_BUILDER_IMAGE_OPERATIONS(SPIRV_BUILDER_DEFINE_IMAGE)
#undef SPIRV_BUILDER_DEFINE_IMAGE

void Module::OpImageWrite(Id image, Id coordinate, Id texel, std::optional<u32> image_operands,
                          List<Id> operands) {
    // There is no result type or id, so the five fixed words are the opcode, three ids and the
    // mask.
    code_.Reserve(5 + operands.size());
    code_.Begin(spv::OpImageWrite);
    code_.IdOperand(image);
    code_.IdOperand(coordinate);
    code_.IdOperand(texel);
    // Without a mask the operands must be empty, since the reader would take the first id for the
    // mask.
    if (image_operands) {
        code_.Word(*image_operands);
    }
    code_.IdOperands(operands);
    code_.End();
}

} // namespace SpirvBuilder

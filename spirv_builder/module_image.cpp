// Image instructions: sampling, fetches, reads and writes, queries, sparse variants.
#include "spirv_builder/module.h"

namespace SpirvBuilder {

// Encodes image instructions into code_ as result type, new id, leading ids, optional operand mask
// and the ids that belong to the mask. The list macros generate the members: queries go to
// CodeOperation, and the operations that take a mask go to ImageOperation. OpImageWrite is written
// by hand because it yields no result.
Id Module::ImageOperation(u32 opcode, Id result_type, std::initializer_list<Id> leading,
                          std::optional<u32> image_operands, List<Id> operands) {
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

// No comma stands before the parameter macro, so its expansion has to bring its own.
#define SPIRV_BUILDER_DEFINE_N(name, n)                                                            \
    Id Module::Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n) {                                 \
        return CodeOperation(spv::Op##name, result_type, {SPIRV_BUILDER_ARGS_##n});                \
    }
SPIRV_BUILDER_IMAGE_QUERY_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
#undef SPIRV_BUILDER_DEFINE_N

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
    // Five words cover the opcode, three ids and the mask; the mask's word stays unused when it is
    // absent.
    code_.Reserve(5 + operands.size());
    code_.Begin(spv::OpImageWrite);
    code_.IdOperand(image);
    code_.IdOperand(coordinate);
    code_.IdOperand(texel);
    // SPIR-V reads the ids after the mask by its set bits, lowest first, so operands must follow
    // that order and be empty without a mask.
    if (image_operands) {
        code_.Word(*image_operands);
    }
    code_.IdOperands(operands);
    code_.End();
}

} // namespace SpirvBuilder

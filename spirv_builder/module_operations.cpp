// Composites, logic, relations, arithmetic and conversions, all in the code stream.
#include "spirv_builder/module.h"

namespace SpirvBuilder {

// Encodes value computations into code_: each member writes a result type, a new id and its
// operands, and returns the id for use in later instructions. Fixed id operands go through
// CodeOperation, including the members generated from the unary and binary lists. Instructions
// with caller-sized lists or literal indexes write their words directly.
Id Module::OpVectorExtractDynamic(Id result_type, Id vector, Id index) {
    return CodeOperation(spv::OpVectorExtractDynamic, result_type, {vector, index});
}

Id Module::OpVectorInsertDynamic(Id result_type, Id vector, Id component, Id index) {
    return CodeOperation(spv::OpVectorInsertDynamic, result_type, {vector, component, index});
}

// Selectors count through both vectors in turn: with two four-component inputs, 0 to 3 pick from
// the first and 4 to 7 from the second, so 0, 1, 4, 5 joins their first halves. The number of
// selectors must equal the component count of the result type.
Id Module::OpVectorShuffle(Id result_type, Id vector_1, Id vector_2, List<Literal> components) {
    code_.Reserve(5 + components.size());
    code_.Begin(spv::OpVectorShuffle);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperand(vector_1);
    code_.IdOperand(vector_2);
    code_.WordLiteralOperands(components, "component selector");
    code_.End();
    return id;
}

Id Module::OpCompositeConstruct(Id result_type, List<Id> constituents) {
    code_.Reserve(3 + constituents.size());
    code_.Begin(spv::OpCompositeConstruct);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperands(constituents);
    code_.End();
    return id;
}

// Indexes walk inward from the outermost level: 1, 2 on a matrix takes column 1, then row 2.
Id Module::OpCompositeExtract(Id result_type, Id composite, List<Literal> indexes) {
    code_.Reserve(4 + indexes.size());
    code_.Begin(spv::OpCompositeExtract);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperand(composite);
    code_.WordLiteralOperands(indexes, "composite index");
    code_.End();
    return id;
}

// The new part comes before the composite it goes into. The result is a modified copy under a new
// id; the old composite id keeps its value.
Id Module::OpCompositeInsert(Id result_type, Id object, Id composite, List<Literal> indexes) {
    code_.Reserve(5 + indexes.size());
    code_.Begin(spv::OpCompositeInsert);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperand(object);
    code_.IdOperand(composite);
    code_.WordLiteralOperands(indexes, "composite index");
    code_.End();
    return id;
}

#define SPIRV_BUILDER_DEFINE_UNARY(name)                                                           \
    Id Module::Op##name(Id result_type, Id operand) {                                              \
        return CodeOperation(spv::Op##name, result_type, {operand});                               \
    }
#define SPIRV_BUILDER_DEFINE_BINARY(name)                                                          \
    Id Module::Op##name(Id result_type, Id operand_1, Id operand_2) {                              \
        return CodeOperation(spv::Op##name, result_type, {operand_1, operand_2});                  \
    }
// The list macros apply the definitions above to each name they hold, so a name must match its spv
// opcode once Op is put in front.
SPIRV_BUILDER_UNARY_OPERATIONS(SPIRV_BUILDER_DEFINE_UNARY)
SPIRV_BUILDER_BINARY_OPERATIONS(SPIRV_BUILDER_DEFINE_BINARY)
#undef SPIRV_BUILDER_DEFINE_UNARY
#undef SPIRV_BUILDER_DEFINE_BINARY

Id Module::OpSelect(Id result_type, Id condition, Id object_1, Id object_2) {
    // Both objects are already computed values, so this picks one and skips no work; object_1 is
    // taken when the condition is true.
    return CodeOperation(spv::OpSelect, result_type, {condition, object_1, object_2});
}

} // namespace SpirvBuilder

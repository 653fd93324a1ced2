// Bit instructions and the extended-instruction-set wrappers.
#include <spirv/unified1/AMD_gcn_shader.h>
#include <spirv/unified1/AMD_shader_explicit_vertex_parameter.h>
#include <spirv/unified1/AMD_shader_trinary_minmax.h>
#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/NonSemanticDebugPrintf.h>

#include <vector>

#include "spirv_builder/module.h"

namespace SpirvBuilder {

#define SPIRV_BUILDER_DEFINE_N(name, n)                                                            \
    Id Module::Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n) {                                 \
        return CodeOperation(spv::Op##name, result_type, {SPIRV_BUILDER_ARGS_##n});                \
    }
SPIRV_BUILDER_BIT_OPERATIONS(SPIRV_BUILDER_DEFINE_N)
#undef SPIRV_BUILDER_DEFINE_N

Id Module::OpExtInst(Id result_type, Id set, u32 instruction, List<Id> operands) {
    code_.Reserve(5 + operands.size());
    code_.Begin(spv::OpExtInst);
    code_.ResultType(result_type);
    const Id id = code_.Result();
    code_.IdOperand(set);
    code_.Word(instruction);
    code_.IdOperands(operands);
    code_.End();
    return id;
}

// The set is requested before the instruction takes its id, so on first use the import's
// id is the one just below the instruction's.
#define SPIRV_BUILDER_DEFINE_EXTENDED(name, n, getter, prefix)                                     \
    Id Module::Op##name(Id result_type SPIRV_BUILDER_PARAMS_##n) {                                 \
        const Id set = getter();                                                                   \
        return OpExtInst(result_type, set, prefix##name, {SPIRV_BUILDER_ARGS_##n});                \
    }
SPIRV_BUILDER_EXTENDED_OPERATIONS(SPIRV_BUILDER_DEFINE_EXTENDED)
#undef SPIRV_BUILDER_DEFINE_EXTENDED

Id Module::OpDebugPrintf(Id format, List<Id> arguments) {
    std::vector<Id> operands;
    operands.reserve(1 + arguments.size());
    operands.push_back(format);
    operands.insert(operands.end(), arguments.begin(), arguments.end());
    // Void first, then the import: in a fresh module the void type takes the lower id.
    const Id void_type = OpTypeVoid();
    const Id set = GetDebugPrintfImport();
    return OpExtInst(void_type, set, NonSemanticDebugPrintfDebugPrintf, operands);
}

} // namespace SpirvBuilder

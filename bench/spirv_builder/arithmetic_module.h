/*
 * Emits a SPIR-V module through one builder and returns its assembled words. The types and a
 * storage buffer holding a single u32 come first, then a one-block function, then the entry point.
 * Ids returned by earlier calls are operands of later ones, which fixes the order of the calls.
 */
#pragma once
// The builder benchmark's direct module: a compute shader whose body is one long chain of
// integer additions, multiplications and subtractions on a loaded value, the result stored back.
#include <vector>

#include "spirv_builder/module.h"

namespace SpirvBench {

inline std::vector<SpirvBuilder::u32> BuildArithmeticModule(int count) {
    using namespace SpirvBuilder;
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id block = m.OpTypeStruct({u32_type});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    const Id buffer = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassStorageBuffer, block),
                                          spv::StorageClassStorageBuffer);
    m.OpDecorate(buffer, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(buffer, spv::DecorationBinding, {0u});
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    const Id zero = m.OpConstant(u32_type, 0u);
    const Id pointer =
        m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type), buffer, {zero});
    Id value = m.OpLoad(u32_type, pointer);
    const Id constants[3] = {m.OpConstant(u32_type, 3u), m.OpConstant(u32_type, 5u),
                             m.OpConstant(u32_type, 7u)};
    // Each step consumes the id of the step before, so none can be dropped. For a loaded 1 and a
    // count of 4: 1 + 3 = 4, 4 * 5 = 20, 20 - 7 = 13, 13 + 3 = 16. A count of zero or less stores
    // the loaded value back.
    for (int i = 0; i < count; ++i) {
        const Id operand = constants[i % 3];
        switch (i % 3) {
        case 0:
            value = m.OpIAdd(u32_type, value, operand);
            break;
        case 1:
            value = m.OpIMul(u32_type, value, operand);
            break;
        default:
            value = m.OpISub(u32_type, value, operand);
            break;
        }
    }
    m.OpStore(pointer, value);
    m.OpReturn();
    m.OpFunctionEnd();
    // Newer SPIR-V versions want the interface to list each global variable the entry point uses,
    // storage buffers included.
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {buffer});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    return m.Assemble();
}

} // namespace SpirvBench

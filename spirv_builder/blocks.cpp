/*
 * Wraps a type in a decorated one-member struct and declares storage-buffer variables over such
 * structs; the array form adds its stride, then goes through the single-member form.
 */
#include "spirv_builder/blocks.h"

namespace SpirvBuilder {

Id DeclareArrayBlock(Module& m, Id element, u32 stride) {
    const Id array = m.OpTypeRuntimeArray(element);
    // The stride is in bytes: 4 for tightly packed 32-bit elements.
    m.OpDecorate(array, spv::DecorationArrayStride, {stride});
    return DeclareWordBlock(m, array);
}

Id DeclareWordBlock(Module& m, Id word) {
    const Id block = m.OpTypeStruct({word});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    return block;
}

Id AddStorageBuffer(Module& m, Id block, u32 binding, const char* name) {
    // SPIR-V requires the pointer type and the variable to name the same storage class.
    const Id variable = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassStorageBuffer, block),
                                            spv::StorageClassStorageBuffer);
    m.OpDecorate(variable, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(variable, spv::DecorationBinding, {binding});
    m.OpName(variable, name);
    return variable;
}

} // namespace SpirvBuilder

/*
 * Emits a SPIR-V module of adjustable size as a vector of 32-bit words and folds such a vector
 * into one 64-bit hash. BuildLargeModule first declares shared types, two global variables and
 * constants, then emits functions that call earlier ones, then a compute entry point that calls
 * the last of them. Ids flow from one builder call into the next, so an added or reordered call
 * can change the words that follow. HashWords lets a caller hold the whole output against a single
 * number.
 */
#pragma once
// A large module that goes through most emitters of every section: many functions of
// arithmetic, control flow, phis, memory, composites, images, atomics, subgroup and extended
// instructions, with declarations that repeat (and deduplicate) throughout. Its words pin the
// builder's output: a change in speed work must not change one of them.
#include <cstdint>
#include <string>
#include <vector>

#include "spirv_builder/module.h"

namespace SpirvTestModules {

// functions must be at least 1, because main takes callees.back() after the loop.
inline std::vector<std::uint32_t> BuildLargeModule(int functions) {
    using namespace SpirvBuilder;
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    m.AddCapability(spv::CapabilityImageQuery);
    m.AddCapability(spv::CapabilityGroupNonUniformArithmetic);
    m.AddExtension("SPV_KHR_non_semantic_info");
    const Id void_type = m.OpTypeVoid();
    const Id bool_type = m.OpTypeBool();
    const Id u32_type = m.TypeUInt(32);
    const Id s32_type = m.TypeSInt(32);
    const Id f32_type = m.OpTypeFloat(32);
    const Id vec4 = m.OpTypeVector(f32_type, 4);
    const Id uvec2 = m.OpTypeVector(u32_type, 2);
    const Id image = m.OpTypeImage(f32_type, spv::Dim2D, 0, false, false, 1, spv::ImageFormatUnknown);
    const Id sampled = m.OpTypeSampledImage(image);
    const Id runtime = m.OpTypeRuntimeArray(u32_type);
    m.OpDecorate(runtime, spv::DecorationArrayStride, {4u});
    const Id block = m.OpTypeStruct({runtime});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    m.OpName(block, "Buffer");
    m.OpMemberName(block, 0, "words");
    const Id buffer_pointer = m.OpTypePointer(spv::StorageClassStorageBuffer, block);
    const Id word_pointer = m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type);
    const Id buffer = m.AddGlobalVariable(buffer_pointer, spv::StorageClassStorageBuffer);
    m.OpDecorate(buffer, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(buffer, spv::DecorationBinding, {0u});
    const Id texture_pointer = m.OpTypePointer(spv::StorageClassUniformConstant, sampled);
    const Id texture = m.AddGlobalVariable(texture_pointer, spv::StorageClassUniformConstant);
    m.OpDecorate(texture, spv::DecorationBinding, {1u});
    const Id file = m.OpString("large_module.glsl");
    const Id function_type = m.OpTypeFunction(u32_type, {u32_type});
    const Id scope = m.OpConstant(u32_type, u32{spv::ScopeSubgroup});
    const Id semantics = m.OpConstant(u32_type, 0u);

    // Ids that the next function calls in turn. The list restarts after f = 7, 15, 23 and so on,
    // which caps a function at eight calls: f = 15 calls functions 7 to 14.
    std::vector<Id> callees;
    for (int f = 0; f < functions; ++f) {
        const Id function = m.OpFunction(u32_type, spv::FunctionControlMaskNone, function_type);
        m.OpName(function, "function_" + std::to_string(f));
        const Id parameter = m.OpFunctionParameter(u32_type);
        // Kept because the loop's phi names this block as a parent.
        const Id entry = m.AddLabel(m.ReserveId());
        const Id local = m.AddLocalVariable(m.OpTypePointer(spv::StorageClassFunction, u32_type),
                                            spv::StorageClassFunction);
        m.OpLine(file, static_cast<u32>(f + 1), 1u);
        // Wraps after 97 functions, so f = 97 asks for the constant 0 again and f = 98 for 1.
        const Id constant = m.OpConstant(u32_type, static_cast<u32>(f % 97));
        const Id index = m.OpConstant(u32_type, 0u);
        // Selects member 0 of the block, then the word at the parameter's index.
        const Id pointer = m.OpAccessChain(word_pointer, buffer, {index, parameter});
        // The alignment value 4 has to follow the Aligned mask that announces it.
        Id value = m.OpLoad(u32_type, pointer, {Operand{u32{spv::MemoryAccessAlignedMask}}, Operand{4u}});
        for (int i = 0; i < 40; ++i) {
            // Forty steps run through the eight cases five times, each step taking the value of
            // the one before.
            switch (i % 8) {
            case 0: value = m.OpIAdd(u32_type, value, constant); break;
            case 1: value = m.OpIMul(u32_type, value, parameter); break;
            case 2: value = m.OpBitwiseXor(u32_type, value, constant); break;
            case 3: value = m.OpShiftLeftLogical(u32_type, value, index); break;
            // Goes to signed and back, which gives two instructions in one step.
            case 4: value = m.OpBitcast(u32_type, m.OpBitcast(s32_type, value)); break;
            case 5: value = m.OpUMax(u32_type, value, constant); break;
            case 6: value = m.OpBitFieldUExtract(u32_type, value, index, constant); break;
            default: value = m.OpGroupNonUniformIAdd(u32_type, scope, spv::GroupOperationReduce, value); break;
            }
        }
        const Id as_float = m.OpConvertUToF(f32_type, value);
        const Id vector = m.OpCompositeConstruct(vec4, {as_float, as_float, as_float, as_float});
        // Indices 0 to 3 pick from the first operand, so this reverses its components.
        const Id shuffled = m.OpVectorShuffle(vec4, vector, vector, {3u, 2u, 1u, 0u});
        const Id coordinate = m.OpCompositeConstruct(m.OpTypeVector(f32_type, 2),
                                                     {m.OpCompositeExtract(f32_type, shuffled, {0u}),
                                                      m.OpFMul(f32_type, as_float, as_float)});
        const Id texel = m.OpImageSampleExplicitLod(vec4, m.OpLoad(sampled, texture), coordinate,
                                                    spv::ImageOperandsLodMask, {as_float});
        // The size query takes a plain image, so OpImage strips the sampler from the loaded value.
        const Id size = m.OpImageQuerySizeLod(uvec2, m.OpImage(image, m.OpLoad(sampled, texture)),
                                              index);
        const Id sum = m.OpFAdd(f32_type, m.OpCompositeExtract(f32_type, texel, {1u}),
                                m.OpFClamp(f32_type, as_float, as_float, as_float));
        value = m.OpIAdd(u32_type, m.OpConvertFToU(u32_type, sum),
                         m.OpCompositeExtract(u32_type, size, {0u}));
        m.OpStore(local, value);
        const Id condition = m.OpULessThan(bool_type, value, constant);
        // Reserved ahead of their labels, since the branch, merge and phi instructions below name
        // blocks that are emitted later.
        const Id header = m.ReserveId();
        const Id body = m.ReserveId();
        const Id merge = m.ReserveId();
        const Id continue_target = m.ReserveId();
        m.OpBranch(header);
        m.AddLabel(header);
        // Names just the parent blocks for now: the value arriving from continue_target, next,
        // does not exist yet. PatchDeferredPhis supplies the values at the end of the function.
        const Id phi = m.OpPhiDeferred(u32_type, {entry, continue_target});
        // SPIR-V wants the merge instruction directly before the header's closing branch.
        m.OpLoopMerge(merge, continue_target, spv::LoopControlMaskNone);
        // The weights are 7 and 1 for f = 0, 3, 6 and so on, and 0 and 0 otherwise.
        m.OpBranchConditional(condition, body, merge, f % 3 == 0 ? 7u : 0u, f % 3 == 0 ? 1u : 0u);
        m.AddLabel(body);
        const Id atomic = m.OpAtomicIAdd(u32_type, pointer, scope, semantics, phi);
        const Id selection = m.ReserveId();
        const Id case_label = m.ReserveId();
        m.OpSelectionMerge(selection, spv::SelectionControlMaskNone);
        // Literals 1 and 2 share a label; other values take the default, straight to the merge
        // block.
        m.OpSwitch(atomic, selection, {1u, 2u}, {case_label, case_label});
        m.AddLabel(case_label);
        m.OpBranch(selection);
        m.AddLabel(selection);
        m.OpBranch(continue_target);
        m.AddLabel(continue_target);
        const Id next = m.OpISub(u32_type, phi, constant);
        m.OpBranch(header);
        m.AddLabel(merge);
        Id result = m.OpSelect(u32_type, condition, m.OpLoad(u32_type, local), next);
        for (const Id callee : callees) {
            result = m.OpFunctionCall(u32_type, callee, {result});
        }
        m.OpReturnValue(result);
        m.OpFunctionEnd();
        // Clearing comes before the push, so the list still holds this function and the next one
        // has something to call.
        if (f % 8 == 7) {
            callees.clear();
        }
        callees.push_back(function);
        // Has to run inside this iteration, while parameter and next are in scope. Pair 0 is the
        // entry edge and gets the parameter; the other pair is the back edge and gets next.
        m.PatchDeferredPhis([&](std::uint64_t pair, Id parent) {
            return std::pair{pair == 0 ? parameter : next, parent};
        });
    }
    const Id main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    m.OpFunctionCall(u32_type, callees.back(), {m.OpConstant(u32_type, 1u)});
    m.OpReturn();
    m.OpFunctionEnd();
    // From SPIR-V 1.4 on, the interface lists the global variables the entry point uses in all
    // storage classes, not just inputs and outputs.
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {buffer, texture});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {64u, 1u, 1u});
    return m.Assemble();
}

// FNV-1a over the words, low byte first.
inline std::uint64_t HashWords(const std::vector<std::uint32_t>& words) {
    // Also the result for an empty vector.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint32_t word : words) {
        for (int byte = 0; byte < 4; ++byte) {
            // Shifting picks the bytes by value, so the hash does not depend on the host's byte
            // order: 0x04030201 feeds 01, 02, 03, 04. The xor comes before the multiplication, as
            // FNV-1a requires, and the product wraps modulo 2^64.
            hash = (hash ^ ((word >> (8 * byte)) & 0xFF)) * 0x100000001b3ull;
        }
    }
    return hash;
}

} // namespace SpirvTestModules

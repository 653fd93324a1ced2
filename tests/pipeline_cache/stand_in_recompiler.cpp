/*
 * Serves one fixed compute module as the translation of each registered program, so that tests
 * decide when a translation succeeds and what it records. Translator wraps Translate, which counts
 * the call, throws for a failing or unregistered hash, and otherwise writes the registered
 * descriptor into the caller's Shader::Info and returns a copy of the module. SetBufferSharp needs
 * a record that Translate has already filled, as it writes to that record's first buffer.
 */
#include "tests/pipeline_cache/stand_in_recompiler.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "spirv_builder/module.h"

namespace PipelineCacheTest {

std::vector<uint32_t> BuildDoublingModule() {
    using namespace SpirvBuilder;
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const Id values = m.OpTypeRuntimeArray(u32_type);
    m.OpDecorate(values, spv::DecorationArrayStride, {4u});
    const Id block = m.OpTypeStruct({values});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    const Id buffer = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassStorageBuffer, block),
                                          spv::StorageClassStorageBuffer);
    m.OpDecorate(buffer, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(buffer, spv::DecorationBinding, {0u});
    const Id invocation = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, uvec3),
                                              spv::StorageClassInput);
    m.OpDecorate(invocation, spv::DecorationBuiltIn, {u32{spv::BuiltInGlobalInvocationId}});
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    const Id zero = m.OpConstant(u32_type, 0u);
    const Id index = m.OpLoad(
        u32_type,
        m.OpAccessChain(m.OpTypePointer(spv::StorageClassInput, u32_type), invocation, {zero}));
    // The chain takes struct member 0, then the array element numbered by the invocation's x: x =
    // 5 reaches word 5, at byte 20 with the stride of 4.
    const Id element = m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type),
                                       buffer, {zero, index});
    m.OpStore(element, m.OpIMul(u32_type, m.OpLoad(u32_type, element), m.OpConstant(u32_type, 2u)));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {buffer, invocation});
    // One word per invocation, four per group: a dispatch of 2 groups along x doubles words 0 to
    // 7.
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {4u, 1u, 1u});
    return m.Assemble();
}

std::array<uint32_t, 4> BufferSharp(uint64_t base, uint32_t stride, uint32_t records) {
    // Base bits above 47 and stride bits above 13 are masked off. Base 0x123456789A with stride 4
    // gives 0x3456789A and 0x00040012 as the first two words.
    return {static_cast<uint32_t>(base),
            static_cast<uint32_t>(base >> 32 & 0xFFFF) | (stride & 0x3FFF) << 16, records,
            4 | 4 << 3 | 4 << 6 | 4 << 9 | 4u << 15 /* 32-bit data */};
}

void StandInRecompiler::AddProgram(uint64_t hash, std::array<uint32_t, 4> buffer_sharp) {
    programs[hash] = buffer_sharp;
}

// Includes calls that threw; a hash never translated gives 0 and gains no map entry.
uint32_t StandInRecompiler::Calls(uint64_t hash) const {
    const auto it = calls.find(hash);
    return it == calls.end() ? 0 : it->second;
}

Vulkan::ModuleTranslator StandInRecompiler::Translator() {
    // The callable keeps a bare pointer to this object, which must outlive it and stay in place.
    return [this](std::span<const uint32_t>, Shader::Info& info, const Shader::RuntimeInfo&,
                  const Shader::Profile&, Shader::Backend::Bindings) { return Translate(info); };
}

std::vector<uint32_t> StandInRecompiler::Translate(Shader::Info& info) {
    const uint64_t hash = info.pgm_hash;
    // Counted before either throw, so failures advance it too. After FailFrom(hash, 2), call 1 can
    // succeed while call 2 and later ones throw.
    const uint32_t call = ++calls[hash];
    const auto failing = fail_from.find(hash);
    if (failing != fail_from.end() && call >= failing->second) {
        throw std::runtime_error(fmt::format("stand-in translation {} of {:#x} fails", call, hash));
    }
    const auto it = programs.find(hash);
    if (it == programs.end()) {
        throw std::runtime_error(fmt::format("stand-in has no program {:#x}", hash));
    }
    // Leaves exactly one buffer even when the Info is reused, at the index 0 that SetBufferSharp
    // writes.
    info.buffers.clear();
    Shader::BufferBinding& buffer = info.buffers.emplace_back();
    // Held whole, as resource patching records literal dwords: mask 0, locations 0 (an unknown
    // location would read as the null buffer).
    buffer.sharp_dwords = it->second;
    buffer.used_types = Shader::IR::Type::U32;
    buffer.is_written = 1;
    return module;
}

void SetBufferSharp(const Shader::Info& info, std::array<uint32_t, 4> sharp) {
    // Writing through the cast is defined only if the Info object itself was not declared const.
    const_cast<Shader::Info&>(info).buffers[0].sharp_dwords = sharp;
    // The guest's words change with its V#: the last four user-data words (read by no stand-in
    // program) take it too, so that a lookup sees words other than the last one's.
    if (info.user_data.size() == Shader::kMaxUserData) {
        uint32_t* words = const_cast<uint32_t*>(info.user_data.data());
        std::copy(sharp.begin(), sharp.end(), words + Shader::kMaxUserData - 4);
    }
}

} // namespace PipelineCacheTest

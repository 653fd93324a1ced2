#pragma once
// Resource patching, buffer half: each discovered buffer use gets a binding of Shader::Info
// (found by where its descriptor dwords come from), its handle becomes the binding index and its
// address an element address; global-data-share accesses become buffer operations on one
// shared binding. Image and sampler records are patched by the image half.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include "shader_recompiler/ir/passes/resource_discover_pass.h"

namespace Shader {
struct Info;
struct BufferBinding;
struct Profile;
} // namespace Shader

namespace Shader::IR {
class IREmitter;
} // namespace Shader::IR

namespace Shader::Optimization {

// A binding list of Shader::Info is full; thrown out of TranslateProgram.
class ResourceListFull : public std::length_error {
public:
    using std::length_error::length_error;
};

// A use of a resource that no Vulkan binding can give; thrown out of TranslateProgram.
class UnsupportedResourceUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void ResourcePatchingPass(Info& info, const DiscoveredUseList& uses, const Profile& profile);

// Where a descriptor dword is read at draw time; 0xFFFF (with a warning) when the source was not
// flattened.
uint16_t SharpLocationFromSource(const IR::Inst& inst);
// The index of the binding with the same identity (its usage ORed in), appended when none;
// throws ResourceListFull past 40 bindings.
uint32_t FindOrAddBufferBinding(Info& info, const BufferBinding& binding);
void PatchBufferArgs(IR::Inst& inst, const Info& info);
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const std::array<uint32_t, 4>& vsharp, uint32_t stride);
IR::U32 GetBufferAddressComponent(const IR::Inst& inst, uint32_t index);
void PatchGlobalDataShareAccess(IR::Inst& inst, Info& info);
// Image half, first walk: the image binding (and a sampling instruction's sampler binding) of
// one record, its mip level, or the FMask stand-in that replaces the instruction.
void PatchImageSharp(Info& info, const DiscoveredUse& use, const Profile& profile,
                     const DiscoveredUseList& uses);
// Image half, second walk: coordinates, level and sample of reads, writes, atomics and level
// queries; raw sampling becomes the final sampling, gather or fetch operation.
void PatchImageArgs(IR::Inst& inst, Info& info);
// Removes the lane-rank arithmetic around an append or consume counter's result.
void RemoveAppendBufferLaneOffset(IR::Inst& counter);
// The one user of `inst` with one of `opcodes`; none or two stop.
IR::Inst* FindUniqueUser(IR::Inst& inst, std::initializer_list<IR::Opcode> opcodes);

} // namespace Shader::Optimization

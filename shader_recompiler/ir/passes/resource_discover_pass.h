#pragma once
// Resource discovery: for every instruction that uses a buffer, image or sampler descriptor (or
// the global data share), the IR values that supply each descriptor dword, with the descriptor
// edits game code applies in scalar code recognised. Resource patching turns the records into
// bindings.
#include <array>
#include <cstdint>
#include <tuple>
#include <boost/container/small_vector.hpp>
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

struct DiscoveredUse {
    IR::Inst* inst = nullptr;
    std::array<IR::Value, 8> sharp_sources{};
    uint32_t sharp_source_count = 0;
    uint8_t address_pattern = 0;
    uint32_t pattern_value = 0;
    std::array<IR::Value, 8> sampler_sources{};
    uint32_t sampler_source_count = 0;
    uint8_t sampler_pattern = 0;
    IR::Value pattern_source{};
};

using DiscoveredUseList = boost::container::small_vector<DiscoveredUse, 32>;

// The flags bit of ReadConstBuffer that marks a read supplying a descriptor dword.
inline constexpr uint64_t kSharpSourceFlag = uint64_t{1} << 24;

DiscoveredUseList ResourceDiscoverPass(IR::Program& program);

// ReadConstBuffer and every buffer load, store and atomic.
bool IsBufferInstruction(const IR::Inst& inst);
// A shared-memory access marked for the global data share, or an append/consume counter.
bool UsesGlobalDataShare(const IR::Inst& inst);
// True for the image instructions discovery visits.
bool IsDiscoveredImageInstruction(const IR::Inst& inst);

void DiscoverBufferSharp(IR::Inst& inst, DiscoveredUseList& list);
void DiscoverImageSharp(IR::Inst& inst, DiscoveredUseList& list);
void MarkReadConstBufferSharpSources(const std::array<IR::Value, 8>& values, uint32_t count);
// The instruction itself when it can supply a descriptor dword; anything else stops.
IR::Inst* FindSharpSource(IR::Inst* inst);
// The matcher of the "no anisotropy for a single-mip image" sampler edit: (replacement,
// tested value, matched).
std::tuple<IR::Value, IR::Value, bool> CheckDisableAnisoLod0Pattern(const IR::Value& value);

} // namespace Shader::Optimization

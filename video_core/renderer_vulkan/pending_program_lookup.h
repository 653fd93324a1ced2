#pragma once
// Seam for the per-stage program lookup and the binary-information search, which are the next
// step of the pipeline cache: until they land every stage reports itself unavailable (saying so
// once in the GPU log), and tests put a double in their place.
#include <cstdint>
#include <optional>

#include <vulkan/vulkan.hpp>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/pending_fetch_shader.h"

namespace Vulkan {

struct GraphicsKeyContext;

// A null info: the stage has no usable program now.
struct StageLookupResult {
    const Shader::Info* info = nullptr;
    vk::ShaderModule module{};
    std::optional<Shader::ParsedFetchShader> fetch_shader;
    uint64_t stage_hash = 0;
};

// The program's binary information: code length in words and the program hash.
struct BinaryInfo {
    uint32_t length_words = 0;
    uint64_t hash = 0;
};

using ProgramLookup = StageLookupResult (*)(GraphicsKeyContext& context, Shader::HwStage hw,
                                            uint32_t slot, const Shader::ShaderParams& params,
                                            Shader::Backend::Bindings& bindings);
using BinaryInfoSearch = std::optional<BinaryInfo> (*)(uint64_t code_address);

// Null restores the built-in stand-in.
void SetPendingProgramLookup(ProgramLookup lookup);
void SetPendingBinaryInfoSearch(BinaryInfoSearch search);

StageLookupResult PendingGetProgram(GraphicsKeyContext& context, Shader::HwStage hw,
                                    uint32_t slot, const Shader::ShaderParams& params,
                                    Shader::Backend::Bindings& bindings);
std::optional<BinaryInfo> PendingSearchBinaryInfo(uint64_t code_address);

} // namespace Vulkan

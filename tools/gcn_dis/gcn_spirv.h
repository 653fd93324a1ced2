#pragma once
// gcn-dis --spirv: the whole recompile of a shader binary into a SPIR-V module, with the stage's
// records given field by field on the command line.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/stage.h"
#include "shader_recompiler/stage_extras.h"
#include "tools/gcn_dis/gcn_ir_listing.h"

namespace Shader::Disassembler {

// A blob of bytes placed at a guest address before the recompile.
struct GuestBlob {
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
};

struct SpirvSettings {
    HwStage stage = HwStage::Compute;
    std::array<uint32_t, 16> user_data{};
    std::vector<GuestBlob> memory;
    RuntimeInfo runtime_info;
    Profile profile;
    StageExtras extras; // what the pipeline cache adds from other stages (the LS stride)
};

// The records a stage starts from: a profile of a capable device and a runtime record whose
// fields make a valid module of the stage (a 64-thread workgroup, one geometry instance,
// triangle patches and so on).
SpirvSettings DefaultSettings(ToolStage stage);

// Sets a field of the runtime record ("cs_info.workgroup_size[0]") or of the profile
// ("supports_float64") from its text value. Returns an empty string, or the error.
std::string SetRuntimeField(RuntimeInfo& info, std::string_view name, std::string_view value);
std::string SetProfileField(Profile& profile, std::string_view name, std::string_view value);

// A decimal or 0x-prefixed hexadecimal number that fits 64 bits.
bool ParseNumber(std::string_view text, uint64_t* value);

// Places a geometry stage's copy shader (raw code words) as one more blob, on the first guest
// page after every other blob, and points the geometry record's copy-shader address and word
// count at it. Returns an empty string, or the error.
std::string PlaceCopyShader(SpirvSettings& settings, std::vector<uint8_t> code);

// Maps the blobs into this process at their addresses (below 2^40, not overlapping anything
// already mapped). Returns an empty string, or the error.
std::string MapGuestMemory(const std::vector<GuestBlob>& blobs);

// Translates, runs the passes and emits the module. A recompiler stop ends the process.
std::vector<uint32_t> RecompileToSpirv(std::span<const uint32_t> code,
                                       const SpirvSettings& settings);

} // namespace Shader::Disassembler

#pragma once
// Seam for the fetch-shader parser, which is not built yet: what a vertex stage's fetch shader
// loads, and the vertex-buffer descriptor of each attribute.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace Shader {

struct Info;

struct FetchAttribute {
    uint8_t semantic = 0;     // the vertex input location
    uint8_t dest_vgpr = 0;
    uint8_t num_elements = 0;
    uint8_t sgpr_base = 0;    // user-data register holding the V# table's address; 104: none
    uint8_t dword_offset = 0; // of the V# in that table (or in the user data)
    uint8_t instance_data = 0; // non-zero: per-instance data
};

inline constexpr uint8_t kFetchSharpInUserData = 104;

struct ParsedFetchShader {
    std::vector<FetchAttribute> attributes;
};

// Until the parser lands, a stage that calls a fetch shader is described by the source set
// here (tests set one); without a source such a stage stops and says the parser is missing.
using PendingFetchShaderSource = std::optional<ParsedFetchShader> (*)(const Info& info);
void SetPendingFetchShaderSource(PendingFetchShaderSource source);

// Nothing for a stage without a fetch shader.
std::optional<ParsedFetchShader> ParseFetchShader(const Info& info);

// The attribute's V#, read from the stage's user data or the table it points to.
std::array<uint32_t, 4> GetSharp(const FetchAttribute& attribute, const Info& info);

} // namespace Shader

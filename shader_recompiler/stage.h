#pragma once
// The hardware stage whose registers hold a program, and the logical stage it is compiled as.
#include <cstdint>
#include <string_view>

namespace Shader {

enum class HwStage : uint32_t {
    Pixel = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3, // vertex work feeding a geometry stage
    Hull = 4,
    Local = 5,  // vertex work feeding a hull stage
    Compute = 6,
};

enum class SwStage : uint32_t {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};

// "fs", "vs", "gs", "es", "hs", "ls", "cs": the names of dump files. Stops on another value.
std::string_view NameOf(HwStage stage);
std::string_view NameOf(SwStage stage);

} // namespace Shader

#pragma once
// What a geometry stage's copy shader encodes: which GS-to-VS ring offset holds which output
// attribute component, found by a light symbolic run over the copy shader's code.
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include "shader_recompiler/ir/attribute.h"

namespace Shader {

struct CopyShaderLayout {
    // Ring byte offset -> (export target, component).
    std::map<uint32_t, std::pair<IR::Attribute, uint32_t>> attribute_map;
    uint32_t attribute_count = 0;
    uint32_t attribute_spacing = 0;
    uint32_t dwords_per_vertex = 0;
};

// Stops (assertion) on a copy shader it cannot follow: a wrong first instruction, a shift or
// bit mask of operands other than small inline constants, a ring load into v64 or above, or one
// whose offset register holds no known value. Exported registers without a ring offset (v64 and
// above included) are left out of the map.
CopyShaderLayout ParseCopyShader(std::span<const uint32_t> code);

} // namespace Shader

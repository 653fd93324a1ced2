#pragma once
// What a geometry stage's copy shader encodes: which GS-to-VS ring offset holds which output
// attribute component. Its parser joins this header later.
#include <cstdint>
#include <map>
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

} // namespace Shader

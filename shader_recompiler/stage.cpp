/*
 * Maps each stage enumerator to a fixed string, short tags for hardware stages and whole words for
 * software ones, as views of string literals that stay valid for the whole run.
 */
#include "shader_recompiler/stage.h"

#include "common/assert.h"

namespace Shader {

std::string_view NameOf(HwStage stage) {
    switch (stage) {
    case HwStage::Pixel:
        return "fs";
    case HwStage::Vertex:
        return "vs";
    case HwStage::Geometry:
        return "gs";
    case HwStage::Export:
        return "es";
    case HwStage::Hull:
        return "hs";
    case HwStage::Local:
        return "ls";
    case HwStage::Compute:
        return "cs";
    }
    // With no default case above, compilers can warn about an enumerator left out; only a value
    // outside the listed ones, such as 7, gets here.
    UNREACHABLE_MSG("hardware stage {}", static_cast<uint32_t>(stage));
}

std::string_view NameOf(SwStage stage) {
    switch (stage) {
    case SwStage::Fragment:
        return "Fragment";
    case SwStage::TessellationControl:
        return "TessellationControl";
    case SwStage::TessellationEval:
        return "TessellationEval";
    case SwStage::Vertex:
        return "Vertex";
    case SwStage::Geometry:
        return "Geometry";
    case SwStage::Compute:
        return "Compute";
    }
    UNREACHABLE_MSG("software stage {}", static_cast<uint32_t>(stage));
}

} // namespace Shader

#pragma once
// What the SPIR-V backend reads beside the stored Profile and RuntimeInfo: values their fixed
// raw layouts have no room for. The pipeline cache fills one per compiled stage; the defaults
// are the choices it makes for every device.
#include <cstdint>

namespace Shader {

struct StageExtras {
    // Vertex work on the local stage: bytes per vertex it hands to the hull stage (the hull's
    // input control point stride, tessellation-constant dword 0). 0: no output array.
    uint32_t ls_stride = 0;
    // The framebuffer origin is the lower-left corner (never on Vulkan).
    bool lower_left_origin_mode = false;
    // Integer clamps are built from min and max instead of the clamp instructions.
    bool needs_manual_clamp = false;
    // The device has compute-shader derivatives in linear groups: compute stages may sample
    // with an implicit level of detail.
    bool compute_derivatives = false;
};

} // namespace Shader

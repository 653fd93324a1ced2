#pragma once
// The overlay renderer's shaders, assembled with our SPIR-V builder.
#include <cstdint>
#include <vector>

namespace Overlay::Shaders {

// Push constants of the vertex shader: clip = position * scale + translate.
struct PushConstants {
    float scale[2];
    float translate[2];
};

// Inputs: location 0 position (vec2), 1 texture coordinate (vec2), 2 colour (vec4, from
// R8G8B8A8_UNORM). Passes the colour to location 0 and the coordinate to location 1.
std::vector<uint32_t> DrawListVertex();
// The colour times the texture (combined image sampler at set 0, binding 0) at the coordinate.
// Dear ImGui's colours are sRGB values: for an sRGB target they are turned linear first, so
// that the target's own encoding gives them back and the overlay looks the same on both kinds.
std::vector<uint32_t> DrawListFragment(bool srgb_target);

} // namespace Overlay::Shaders

#pragma once
// The host passes' SPIR-V programs, compiled from GLSL when the tree is built.
#include <cstdint>
#include <span>

namespace Vulkan::HostPasses {

std::span<const uint32_t> FullscreenTriangleVert();  // "fs_tri.vert"
std::span<const uint32_t> PostProcessFrag();         // "post_process.frag"
std::span<const uint32_t> RcasFrag();                // "rcas.frag"

} // namespace Vulkan::HostPasses

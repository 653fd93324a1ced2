/*
 * Keeps the SPIR-V word arrays private to this file and hands them out as spans over static data,
 * so nothing is copied.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/host_shaders.h"

namespace {
#include "host_shaders/fs_tri_vert.h"
#include "host_shaders/post_process_frag.h"
#include "host_shaders/rcas_frag.h"
} // namespace

namespace Vulkan::HostPasses {

std::span<const uint32_t> FullscreenTriangleVert() { return fs_tri_vert; }
std::span<const uint32_t> PostProcessFrag() { return post_process_frag; }
std::span<const uint32_t> RcasFrag() { return rcas_frag; }

} // namespace Vulkan::HostPasses

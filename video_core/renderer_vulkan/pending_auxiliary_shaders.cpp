/*
 * Turns each request for an auxiliary tessellation shader into an exception whose message names
 * the kind, so callers never get SPIR-V words back.
 */
#include "video_core/renderer_vulkan/pending_auxiliary_shaders.h"

#include <fmt/format.h>

#include "common/gpu_log.h"

namespace Vulkan::PendingAuxiliaryShaders {

namespace {

[[noreturn]] void Refuse(std::string text) {
    // Logging comes first because the throw moves the text away.
    LOG_ERROR("Render.Vulkan", "{}", text);
    throw AuxiliaryShaderMissing(std::move(text));
}

} // namespace

std::vector<uint32_t> EmitAuxiliaryTessellationSPIRV(uint32_t kind,
                                                     const Shader::PixelRuntimeInfo&) {
    Refuse(fmt::format("auxiliary tessellation shader (kind {}) not built yet: rectangle and "
                       "quad lists cannot be drawn",
                       kind));
}

} // namespace Vulkan::PendingAuxiliaryShaders

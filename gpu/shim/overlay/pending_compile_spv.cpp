/*
 * Hands the SPIR-V words to the device as a shader module, converting their count to the byte size
 * Vulkan expects, and logs a refusal before returning an empty handle.
 */
#include "gpu/shim/overlay/pending_compile_spv.h"

#include <fmt/format.h>

#include "common/gpu_log.h"

namespace Overlay {

vk::ShaderModule PendingCompileSpv(std::span<const uint32_t> words, vk::Device device) {
    const auto [result, module] = device.createShaderModule(vk::ShaderModuleCreateInfo{
        .codeSize = words.size() * sizeof(uint32_t), .pCode = words.data()});
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Failed to compile SPIR-V shader: {}", vk::to_string(result));
        return {};
    }
    return module;
}

} // namespace Overlay

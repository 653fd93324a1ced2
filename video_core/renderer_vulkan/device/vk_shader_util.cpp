/*
 * Wraps SPIR-V words in a shader module, passing their size in bytes as Vulkan expects, so 4 words
 * give a codeSize of 16.
 */
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

#include "common/assert.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const uint32_t> code, vk::Device device) {
    const auto [result, module] = device.createShaderModule(vk::ShaderModuleCreateInfo{
        .codeSize = code.size_bytes(),
        .pCode = code.data(),
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

} // namespace Vulkan

/*
 * Builds the Vulkan objects of a full-screen pass and records one draw with them. The set layout
 * feeds the pipeline layout, and that layout, two shader modules and a colour format feed the
 * pipeline. A pass keeps the resulting handles and hands them to RecordPass in a DrawInfo for each
 * draw. What RecordPass pushes must therefore agree with what the layouts declared: one image
 * sampler at binding 0 and fragment push constants from offset 0. The one piece of state kept here
 * is the cached label switch.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/host_pass_common.h"

#include <array>

#include "common/assert.h"
#include "common/env.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan::HostPasses {

vk::UniqueDescriptorSetLayout CreatePushDescriptorLayout(vk::Device device,
                                                         std::string_view check_text) {
    // The binding number, type and stage have to match the descriptor write in RecordPass, which
    // fills exactly this slot.
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    // The push-descriptor flag lets RecordPass write the descriptor straight into the command
    // buffer, so no descriptor pool or set is needed. Without it pushDescriptorSetKHR could not be
    // used with this layout.
    auto [result, layout] = device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = 1,
        .pBindings = &binding,
    });
    Check(result, check_text);
    // The explicit move is required: a structured binding is not moved implicitly on return, and a
    // unique handle cannot be copied.
    return std::move(layout);
}

vk::UniquePipelineLayout CreatePassLayout(vk::Device device, vk::DescriptorSetLayout set_layout,
                                          uint32_t push_size, std::string_view check_text) {
    // Vulkan wants a non-zero size that is a multiple of 4. The post-processing pass gives 12
    // bytes and the sharpening pass 4, and each later pushes the same size.
    const vk::PushConstantRange range{
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
        .offset = 0,
        .size = push_size,
    };
    auto [result, layout] = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &range,
    });
    Check(result, check_text);
    return std::move(layout);
}

vk::UniquePipeline CreatePassPipeline(vk::Device device, vk::PipelineLayout layout,
                                      vk::ShaderModule vertex, vk::ShaderModule fragment,
                                      vk::Format format, std::string_view check_text) {
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex, .module = vertex, .pName = "main"},
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eFragment, .module = fragment, .pName = "main"},
    };
    // Dynamic rendering has no render pass object, so the attachment format reaches the pipeline
    // through this structure in the pNext chain. It must equal the format of the view RecordPass
    // renders to.
    const vk::PipelineRenderingCreateInfo rendering{
        .viewMask = 0,
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &format,
    };
    // No vertex buffer is described or bound, so the vertex program has to produce the three
    // positions by itself.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList,
        .primitiveRestartEnable = false,
    };
    const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
    // Back faces are culled and clockwise is front, so a vertex program that wound its triangle
    // the other way would draw nothing.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eBack,
        .frontFace = vk::FrontFace::eClockwise,
        .depthBiasEnable = false,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1,
    };
    const vk::PipelineColorBlendAttachmentState attachment{
        .blendEnable = false,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo blend{
        .attachmentCount = 1,
        .pAttachments = &attachment,
    };
    // Leaving the viewport and scissor dynamic lets one pipeline serve targets of any size. Only
    // their counts are fixed above, so both must be set in the command buffer before the draw.
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<uint32_t>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    auto [result, pipeline] = device.createGraphicsPipelineUnique(
        {}, vk::GraphicsPipelineCreateInfo{
                .pNext = &rendering,
                .stageCount = static_cast<uint32_t>(stages.size()),
                .pStages = stages.data(),
                .pVertexInputState = &vertex_input,
                .pInputAssemblyState = &input_assembly,
                .pViewportState = &viewport,
                .pRasterizationState = &rasterization,
                .pMultisampleState = &multisample,
                .pDepthStencilState = nullptr,
                .pColorBlendState = &blend,
                .pDynamicState = &dynamic,
                .layout = layout,
            });
    Check(result, check_text);
    return std::move(pipeline);
}

vk::UniqueSampler CreatePassSampler(vk::Device device, vk::Filter filter,
                                    std::string_view check_text) {
    // With minLod and maxLod both 0 only the base level is sampled. Clamping in U and V keeps taps
    // beyond an edge on the edge texels instead of wrapping to the opposite side.
    auto [result, made] = device.createSamplerUnique({
        .magFilter = filter,
        .minFilter = filter,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eRepeat,
        .mipLodBias = 0.0f,
        .anisotropyEnable = false,
        .compareEnable = false,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .borderColor = vk::BorderColor::eFloatTransparentBlack,
        .unnormalizedCoordinates = false,
    });
    Check(result, check_text);
    return std::move(made);
}

// Returns a raw handle that the caller owns. Both passes destroy their modules as soon as the
// pipeline is built.
vk::ShaderModule MakeModule(vk::Device device, std::span<const uint32_t> words) {
    const vk::ShaderModule module = CompileSPV(words, device);
    ASSERT(module);
    return module;
}

bool LabelsOn() {
    // The static is initialised on the first call, so changing the variable later in the run has
    // no effect.
    static const bool on = EnvFlag("DUSKREND_VK_MARKERS", false);
    return on;
}

// The target must already be in COLOR_ATTACHMENT_OPTIMAL and the source in info.source_layout,
// since no barrier is recorded before the draw. The call must come outside any other rendering
// scope.
void RecordPass(vk::CommandBuffer cmd, const DrawInfo& info, uint32_t width, uint32_t height,
                vk::Image target_image, vk::ImageView target_view) {
    const bool labels = LabelsOn();
    if (labels) {
        cmd.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{.pLabelName = info.label});
    }
    cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, info.pipeline);
    const vk::Viewport viewport{.x = 0.0f,
                                .y = 0.0f,
                                .width = static_cast<float>(width),
                                .height = static_cast<float>(height),
                                .minDepth = 0.0f,
                                .maxDepth = 1.0f};
    cmd.setViewport(0, viewport);
    const vk::Rect2D area{.offset = {0, 0}, .extent = {width, height}};
    cmd.setScissor(0, area);
    const vk::DescriptorImageInfo image_info{
        .sampler = info.sampler, .imageView = info.source, .imageLayout = info.source_layout};
    const vk::WriteDescriptorSet write{
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .pImageInfo = &image_info,
    };
    // The write names no destination set, because a push descriptor goes to set 0 of the given
    // layout. The descriptor and the push constants are copied while recording, so the locals and
    // info.push_data need not outlive this call.
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, info.layout, 0, write);
    cmd.pushConstants(info.layout, vk::ShaderStageFlagBits::eFragment, 0, info.push_size,
                      info.push_data);
    // The clear value counts only when info.load is eClear. With eDontCare the old pixels are
    // undefined, so the triangle has to cover the whole area.
    const vk::RenderingAttachmentInfo attachment{
        .imageView = target_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = info.load,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.f, 0.f, 0.f, 0.f}}},
    };
    cmd.beginRendering(vk::RenderingInfo{
        .renderArea = area,
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    cmd.draw(3, 1, 0, 0);
    cmd.endRendering();
    // Recorded after endRendering, this makes the colour writes visible to later fragment shader
    // reads and moves the image to GENERAL. Equal queue family indices mean that no ownership
    // transfer takes place.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eFragmentShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
        .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .newLayout = vk::ImageLayout::eGeneral,
        .srcQueueFamilyIndex = 0,
        .dstQueueFamilyIndex = 0,
        .image = target_image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.imageMemoryBarrierCount = 1,
                                            .pImageMemoryBarriers = &barrier});
    if (labels) {
        cmd.endDebugUtilsLabelEXT();
    }
}

} // namespace Vulkan::HostPasses

/*
 * Creates the post-processing pipeline once and records its draw, both through the shared
 * host-pass helpers. Create must run before Render, which only reads the handles stored by it.
 * Settings travels as push constants, and its size fixes both the range in the layout and the
 * bytes pushed per draw.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"

#include "video_core/renderer_vulkan/presenter/host_passes/host_pass_common.h"
#include "video_core/renderer_vulkan/presenter/host_passes/host_shaders.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan::HostPasses {

void PostProcessingPass::Create(vk::Device device, uint32_t color_format) {
    descriptor_set_layout = CreatePushDescriptorLayout(device, "create pp descriptor set layout");
    const vk::ShaderModule vertex = MakeModule(device, FullscreenTriangleVert());
    SetObjectName(device, vertex, "fs_tri.vert");
    const vk::ShaderModule fragment = MakeModule(device, PostProcessFrag());
    SetObjectName(device, fragment, "post_process.frag");
    pipeline_layout = CreatePassLayout(device, *descriptor_set_layout, sizeof(Settings),
                                       "create pp pipeline layout");
    pipeline = CreatePassPipeline(device, *pipeline_layout, vertex, fragment,
                                  static_cast<vk::Format>(color_format),
                                  "create post process pipeline");
    // A pipeline no longer needs its modules once it is created, and these raw handles would
    // otherwise leak.
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);
    // Linear filtering makes each tap blend neighbouring texels, which the scaling relies on.
    sampler = CreatePassSampler(device, vk::Filter::eLinear, "create pp sampler");
}

void PostProcessingPass::Render(vk::CommandBuffer cmd, vk::ImageView source, const Frame& target,
                                const Settings& settings) const {
    // Loading with eClear drops whatever the frame held before, so nothing of its earlier picture
    // can show through.
    RecordPass(cmd,
               {.pipeline = *pipeline,
                .layout = *pipeline_layout,
                .sampler = *sampler,
                .source = source,
                .source_layout = vk::ImageLayout::eShaderReadOnlyOptimal,
                .push_data = &settings,
                .push_size = sizeof(Settings),
                .load = vk::AttachmentLoadOp::eClear,
                .label = "Host/Post processing"},
               target.width, target.height, target.image, target.image_view);
}

} // namespace Vulkan::HostPasses

/*
 * Owns the sharpening pipeline and the intermediate image it reads. Create comes first; then, for
 * each frame, Input prepares the image, another pass draws into it, and Render samples it into the
 * target. Input rebuilds the image only when the target's size or format changes, and leaves the
 * old one to the scheduler to free. The Frame record itself lives as long as the pass, so the
 * reference from Input stays usable across rebuilds.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/rcas_pass.h"

#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/presenter/host_passes/host_pass_common.h"
#include "video_core/renderer_vulkan/presenter/host_passes/host_shaders.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan::HostPasses {

// The record starts without an image, which makes the first Input call create one.
RcasPass::RcasPass() : input(std::make_unique<Frame>()) {}

// The image is destroyed at once here, not deferred as in Input, so the GPU must be done with it
// and the device and allocator must still exist. If Input never ran, both handles are null and
// nothing is freed.
RcasPass::~RcasPass() {
    if (input->image_view) {
        device.destroyImageView(input->image_view);
    }
    if (input->image) {
        vmaDestroyImage(allocator, input->image, input_allocation);
    }
    input.reset();
    // The owned handles follow in reverse order of declaration.
}

void RcasPass::Create(vk::Device device_, VmaAllocator allocator_, uint32_t color_format) {
    // Both are kept because Input and the destructor create and free the image with them.
    device = device_;
    allocator = allocator_;
    descriptor_set_layout = CreatePushDescriptorLayout(device, "create rcas descriptor set layout");
    pipeline_layout = CreatePassLayout(device, *descriptor_set_layout, sizeof(float),
                                       "create rcas pipeline layout");
    const vk::ShaderModule vertex = MakeModule(device, FullscreenTriangleVert());
    const vk::ShaderModule fragment = MakeModule(device, RcasFrag());
    SetObjectName(device, fragment, "rcas.frag");
    pipeline = CreatePassPipeline(device, *pipeline_layout, vertex, fragment,
                                  static_cast<vk::Format>(color_format), "create rcas pipeline");
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);
    // Nearest filtering hands the program unblended texels; the input has the target's size, so no
    // scaling is needed.
    sampler = CreatePassSampler(device, vk::Filter::eNearest, "create rcas sampler");
}

const Frame& RcasPass::Input(vk::CommandBuffer cmd, Scheduler& scheduler, const Frame& target) {
    // For example, going from a 1920x1080 target to a 2560x1440 one replaces the image, while the
    // next call at 2560x1440 goes straight to the barrier.
    if (input->width != target.width || input->height != target.height ||
        input->format != target.format || !input->image) {
        if (input->image) {
            // Work already recorded may still read the old image.
            scheduler.DeferOperation([device = device, allocator = allocator, image = input->image,
                                      view = input->image_view, allocation = input_allocation] {
                device.destroyImageView(view);
                vmaDestroyImage(allocator, image, allocation);
            });
            *input = Frame{};
            input_allocation = nullptr;
        }
        // The image is drawn into by the post-processing pass and then sampled by this one, hence
        // the two usage flags.
        const VkImageCreateInfo image_info{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .imageType = VK_IMAGE_TYPE_2D,
            .format = static_cast<VkFormat>(target.format),
            .extent = {target.width, target.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        };
        const VmaAllocationCreateInfo alloc_info{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        VkImage raw = VK_NULL_HANDLE;
        const auto result = static_cast<vk::Result>(
            vmaCreateImage(allocator, &image_info, &alloc_info, &raw, &input_allocation, nullptr));
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating the RCAS input: {}",
                   vk::to_string(result));
        input->image = raw;
        SetObjectName(device, input->image, "RCAS input");
        auto [view_result, view] = device.createImageView({
            .image = input->image,
            .viewType = vk::ImageViewType::e2D,
            .format = static_cast<vk::Format>(target.format),
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        Check(view_result, "create rcas input view");
        input->image_view = view;
        // The size and format are stored only after the image and view exist; the next call
        // compares against them.
        input->width = target.width;
        input->height = target.height;
        input->format = target.format;
    }
    // The old contents are discarded; the post-processing pass clears the image anyway.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eFragmentShader,
        .srcAccessMask = vk::AccessFlagBits2::eNone,
        .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
        .oldLayout = vk::ImageLayout::eUndefined,
        .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .srcQueueFamilyIndex = 0,
        .dstQueueFamilyIndex = 0,
        .image = input->image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.imageMemoryBarrierCount = 1,
                                            .pImageMemoryBarriers = &barrier});
    return *input;
}

void RcasPass::Render(vk::CommandBuffer cmd, const Frame& target, float sharpness) const {
    // The source is declared as GENERAL because that is the layout RecordPass leaves the input in
    // after the post-processing draw. That draw therefore has to be recorded between Input and
    // this call. The target's old contents are not loaded, as the full-screen triangle overwrites
    // them.
    RecordPass(cmd,
               {.pipeline = *pipeline,
                .layout = *pipeline_layout,
                .sampler = *sampler,
                .source = input->image_view,
                .source_layout = vk::ImageLayout::eGeneral,
                .push_data = &sharpness,
                .push_size = sizeof(float),
                .load = vk::AttachmentLoadOp::eDontCare,
                .label = "Host/RCAS"},
               target.width, target.height, target.image, target.image_view);
}

} // namespace Vulkan::HostPasses

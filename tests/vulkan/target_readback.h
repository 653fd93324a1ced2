#pragma once
// Records the read-back of a drawn colour target: its colour-attachment writes made visible to a
// copy, the image moved to the copy layout and its first layer copied into `out` row by row.
#include <cstdint>
#include <vulkan/vulkan.hpp>

namespace VulkanTest {

inline void RecordColorTargetReadback(vk::CommandBuffer cmd, vk::Image image, vk::Buffer out,
                                      uint32_t width, uint32_t height) {
    const vk::ImageMemoryBarrier2 to_copy{
        .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
        .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .newLayout = vk::ImageLayout::eTransferSrcOptimal,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_copy});
    const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {width, height, 1}};
    cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, out, region);
}

} // namespace VulkanTest

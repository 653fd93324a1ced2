// Which mips of a GPU-written image the buffer cache copies into a buffer that aliases it, and
// where: each at its offset in the guest layout, mip 0 up while the mip ends inside the buffer.
#include <vector>

#include <gtest/gtest.h>

#include "tests/vulkan/runtime_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"

namespace VideoCore {
namespace {

// Gives ImageSyncCopies an image, an aspect mask and the room in the buffer, and checks the copy
// regions it returns, one per mip. Offsets, pitches and heights are compared with the image's own
// mip layout, so the table spells out only the extents, whose number is also the number of copies
// expected. The list is computed from the image info alone, without a device or a cache.
TEST(BufferCacheImageSync, RegionsFollowTheGuestLayoutWhileTheMipsFit) {
    using Aspect = vk::ImageAspectFlagBits;
    // Two layers and three mips, so a region has to cover more than one layer.
    const ImageInfo mipped = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                       AmdGpu::ImageType::Color2D, 64, 32, 1, 2, 3);
    const ImageInfo volume = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                       AmdGpu::ImageType::Color3D, 16, 16, 8, 1, 2);
    const ImageInfo narrow = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                       AmdGpu::ImageType::Color2D, 4, 2, 1, 1, 3);
    const ImageInfo depth = VulkanTest::MakeImageInfo(vk::Format::eD32SfloatS8Uint,
                                                      AmdGpu::ImageType::Color2D, 32, 32);
    // One past the mip's last byte, counted from the image's start and widened before the addition
    // so that the sum is made in 64 bits.
    const auto end_of = [](const ImageInfo& info, uint32_t mip) {
        return uint64_t{info.mips[mip].offset} + info.mips[mip].size;
    };
    struct Case {
        const char* name;
        const ImageInfo& info;
        vk::ImageAspectFlags aspect;
        // Bytes available from the image's start. With end_of(mipped, 1) mips 0 and 1 fit; one
        // byte less leaves mip 0 alone.
        uint64_t room;
        // Differs from the requested aspect only in the depth case, where the stencil bit must be
        // dropped.
        vk::ImageAspectFlags copied_aspect;
        // Each side halves per mip and stops at 1: 4x2 becomes 2x1, then 1x1. A volume's depth
        // halves as well, from 8 to 4. An empty list means no copy at all.
        std::vector<vk::Extent3D> extents;
    } const cases[] = {
        {"every mip of an array", mipped, Aspect::eColor, mipped.guest_size, Aspect::eColor,
         {{64, 32, 1}, {32, 16, 1}, {16, 8, 1}}},
        {"a mip one byte past the end stops the list", mipped, Aspect::eColor,
         end_of(mipped, 1) - 1, Aspect::eColor, {{64, 32, 1}}},
        {"a mip ending at the end is copied", mipped, Aspect::eColor, end_of(mipped, 1),
         Aspect::eColor, {{64, 32, 1}, {32, 16, 1}}},
        {"no room for mip 0", mipped, Aspect::eColor, end_of(mipped, 0) - 1, Aspect::eColor, {}},
        {"a volume's slices halve per mip", volume, Aspect::eColor, volume.guest_size,
         Aspect::eColor, {{16, 16, 8}, {8, 8, 4}}},
        {"extents stop at 1", narrow, Aspect::eColor, narrow.guest_size, Aspect::eColor,
         {{4, 2, 1}, {2, 1, 1}, {1, 1, 1}}},
        {"stencil is never copied", depth, Aspect::eDepth | Aspect::eStencil, depth.guest_size,
         Aspect::eDepth, {{32, 32, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageCopyList copies = ImageSyncCopies(c.info, c.aspect, c.room);
        // Must stop on a mismatch, because the loop indexes extents by the number of copies.
        ASSERT_EQ(copies.size(), c.extents.size());
        for (uint32_t m = 0; m < copies.size(); ++m) {
            const vk::BufferImageCopy& copy = copies[m];
            const MipLayout& mip = c.info.mips[m];
            EXPECT_EQ(copy.bufferOffset, mip.offset);
            // Row length and height describe the guest layout in the buffer, which is checked
            // apart from the visible extent below.
            EXPECT_EQ(copy.bufferRowLength, mip.pitch);
            EXPECT_EQ(copy.bufferImageHeight, mip.height);
            EXPECT_EQ(copy.imageSubresource.aspectMask, c.copied_aspect);
            // The list ends at the first mip that does not fit, so it has no gaps and a region's
            // index is its mip level.
            EXPECT_EQ(copy.imageSubresource.mipLevel, m);
            EXPECT_EQ(copy.imageSubresource.baseArrayLayer, 0u);
            // One region carries all layers of its mip, two for the array image.
            EXPECT_EQ(copy.imageSubresource.layerCount, c.info.layers);
            EXPECT_EQ(copy.imageOffset, vk::Offset3D{});
            EXPECT_EQ(copy.imageExtent, c.extents[m]);
        }
    }
}

} // namespace
} // namespace VideoCore

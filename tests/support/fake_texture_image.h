#pragma once
// What doubles of the texture cache hold for each image texture binding asks about: the fields
// it reads and writes through Vulkan::TextureImageState and the layout its transitions leave;
// and the T# of a plain texture such doubles hand out images for.
#include <cstdint>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/texture_cache/image_info.h"

namespace TestSupport {

struct FakeTextureImage {
    uint32_t bind_state = 0;
    uint32_t usage = 0;
    VideoCore::ImageInfo info;
    uint64_t tick = 0;
    uint32_t linked = Vulkan::kNoImageId;
    uint64_t linked_generation = 0;
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;

    Vulkan::TextureImageState State() {
        return {&bind_state, &usage, &info, &tick, &linked, &linked_generation};
    }
};

// A linear RGBA8 2D texture (data format 10, identity swizzle) of width x height texels at
// `address`, with mip levels base_level to last_level.
inline Vulkan::Tsharp PlainTexture(uint64_t address, uint32_t width, uint32_t height,
                                   uint32_t base_level = 0, uint32_t last_level = 0) {
    constexpr uint32_t kIdentitySelects = 4 | 5 << 3 | 6 << 6 | 7 << 9;
    return {static_cast<uint32_t>(address >> 8),
            static_cast<uint32_t>(address >> 40) | 10u << 20,
            (width - 1) | (height - 1) << 14,
            kIdentitySelects | base_level << 12 | last_level << 16 | 9u << 28,
            0,
            0,
            0,
            0};
}

} // namespace TestSupport

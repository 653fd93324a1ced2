#pragma once
// How a shader, a render pass or the presenter sees a cached image: which mips
// and layers, as which type, in which format, with which component mapping.
// The view description is the key an image keeps its views under.
#include <cstdint>
#include <string>

#include <vulkan/vulkan.hpp>

#include "video_core/amdgpu/resource.h"
#include "video_core/texture_cache/image_info.h"

namespace AmdGpu {
struct ColorBuffer;
struct DepthBuffer;
} // namespace AmdGpu

namespace Vulkan {
class Instance;
}

namespace VideoCore {

class Image;

struct SubresourceRange {
    uint32_t base_level = 0;
    uint32_t base_layer = 0;
    uint32_t level_count = 1;
    uint32_t layer_count = 1;

    bool operator==(const SubresourceRange&) const = default;
};

struct ImageViewInfo {
    ImageViewInfo() = default;
    ImageViewInfo(const AmdGpu::ImageResource& image, const TextureUse& use);
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& buffer);
    ImageViewInfo(const AmdGpu::DepthBuffer& buffer, uint32_t depth_view, uint32_t depth_control);

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range{};
    vk::ComponentMapping mapping{};
    uint32_t min_lod = 0; // 1/256 units
    bool writable = false;

    bool operator==(const ImageViewInfo&) const = default;
};

// Why building a view description from these words would end the process
// (a stop of the description, or a DST_SEL code without a swizzle), or empty.
std::string TextureViewStop(const AmdGpu::ImageResource& image, const TextureUse& use);

// The part of a guest-given range inside an image of these levels and layers, one of each at
// least: what a view of it sees and what its barriers cover.
SubresourceRange ClampRangeToImage(const SubresourceRange& range, uint32_t image_levels,
                                   uint32_t image_layers);
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

// What a view of an image is created with, before the host's format fallback.
struct ImageViewPlan {
    vk::Format format = vk::Format::eUndefined;
    vk::ImageAspectFlags aspect{};
    SubresourceRange range{}; // clamped into the image
    vk::ImageUsageFlags usage{};
    bool has_min_lod = false;
    float min_lod = 0.0f;
    bool type_mismatch = false;
};
ImageViewPlan PlanImageView(const ImageViewInfo& view, const ImageInfo& image,
                            vk::Format image_format, vk::ImageAspectFlags image_aspect,
                            vk::ImageUsageFlags image_usage, bool has_min_lod_extension);

class ImageView {
public:
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();
    ImageView(ImageView&&) noexcept = default;
    ImageView& operator=(ImageView&&) noexcept = default;
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    vk::ImageView Handle() const { return *handle; }

    ImageViewInfo info;
    vk::UniqueImageView handle;
};

} // namespace VideoCore

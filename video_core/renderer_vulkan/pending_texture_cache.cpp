#include "video_core/renderer_vulkan/pending_texture_cache.h"

#include <cstdlib>
#include <mutex>

#include "common/assert.h"

namespace VideoCore {
namespace {

constexpr uint64_t kWriteAccess = 0x11040; // SHADER_WRITE | TRANSFER_WRITE | MEMORY_WRITE

bool NeedsBarrier(const SubresourceState& state, vk::ImageLayout layout, uint64_t access) {
    return state.layout != layout || (state.access & kWriteAccess) || state.access != access;
}

vk::ImageMemoryBarrier2 MakeBarrier(const SubresourceState& from, const SubresourceState& to,
                                    vk::Image image, vk::ImageAspectFlags aspect,
                                    const SubresourceRange& range) {
    return vk::ImageMemoryBarrier2{
        .srcStageMask = vk::PipelineStageFlags2(from.stage),
        .srcAccessMask = vk::AccessFlags2(from.access),
        .dstStageMask = vk::PipelineStageFlags2(to.stage),
        .dstAccessMask = vk::AccessFlags2(to.access),
        .oldLayout = from.layout,
        .newLayout = to.layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {aspect, range.base_mip_level, range.mip_level_count,
                             range.base_array_layer, range.array_layer_count},
    };
}

vk::ImageAspectFlags AspectOf(const ImageInfo& info) {
    if (!info.IsDepth()) {
        return vk::ImageAspectFlagBits::eColor;
    }
    switch (info.format) {
    case vk::Format::eD16UnormS8Uint:
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eD32SfloatS8Uint:
        return vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    default:
        return vk::ImageAspectFlagBits::eDepth;
    }
}

} // namespace

UniqueImage::UniqueImage(VmaAllocator allocator_, const vk::ImageCreateInfo& info_)
    : info(info_), allocator(allocator_) {
    const VmaAllocationCreateInfo alloc_info{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
    VkImage raw = VK_NULL_HANDLE;
    const VkImageCreateInfo& create = info;
    const VkResult result = vmaCreateImage(allocator, &create, &alloc_info, &raw, &allocation, nullptr);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create image: {}", static_cast<int>(result));
    image = raw;
}

UniqueImage::~UniqueImage() {
    vmaDestroyImage(allocator, image, allocation);
}

Image::Image(VmaAllocator allocator_, const ImageInfo& info_, vk::ImageUsageFlags usage)
    : allocator(allocator_), info(info_), aspect_mask(AspectOf(info_)) {
    const bool is_3d = info.type == ImageType::Color3D;
    const bool is_1d = info.type == ImageType::Color1D || info.type == ImageType::Color1DArray;
    const vk::ImageCreateInfo create{
        .imageType = is_3d ? vk::ImageType::e3D : is_1d ? vk::ImageType::e1D : vk::ImageType::e2D,
        .format = info.format,
        .extent = {info.width, info.height, info.depth},
        .mipLevels = info.mips,
        .arrayLayers = info.layers,
        .samples = static_cast<vk::SampleCountFlagBits>(info.samples),
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    backing = &backings.emplace_back(allocator, create, info.samples);
}

void Image::GetBarriers(std::vector<vk::ImageMemoryBarrier2>& barriers, vk::ImageLayout layout,
                        uint64_t access, uint64_t stage, std::optional<SubresourceRange> range) {
    ImageBacking& b = *backing;
    const SubresourceState to{stage, access, layout};
    const uint32_t mips = info.mips;
    const uint32_t layers = info.layers;
    const bool whole = !range || (range->base_mip_level == 0 && range->base_array_layer == 0 &&
                                  range->mip_level_count >= mips &&
                                  range->array_layer_count >= layers);
    if (whole && b.subresources.empty()) {
        if (NeedsBarrier(b.state, layout, access)) {
            barriers.push_back(MakeBarrier(b.state, to, b.image.image, aspect_mask,
                                           {0, 0, mips, layers}));
        }
        b.state = to;
        return;
    }
    if (b.subresources.empty()) {
        b.subresources.assign(size_t{mips} * layers, b.state);
    }
    const SubresourceRange r = whole ? SubresourceRange{0, 0, mips, layers} : *range;
    for (uint32_t mip = r.base_mip_level; mip < r.base_mip_level + r.mip_level_count; ++mip) {
        for (uint32_t layer = r.base_array_layer; layer < r.base_array_layer + r.array_layer_count;
             ++layer) {
            const size_t index = size_t{mip} * layers + layer;
            ASSERT_MSG(index < b.subresources.size(), "GetBarriers: subresource {} out of range",
                       index);
            SubresourceState& state = b.subresources[index];
            if (NeedsBarrier(state, layout, access)) {
                barriers.push_back(
                    MakeBarrier(state, to, b.image.image, aspect_mask, {mip, layer, 1, 1}));
            }
            state = to;
        }
    }
    if (whole) {
        b.subresources.clear();
    }
    b.state = to;
}

void TextureCache::AnnounceOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        LOG_WARNING("Render.Vulkan",
                    "Texture cache not built yet: buffers see no image readbacks and no images");
    });
}

bool TextureCache::ResolveReadbacks(uint64_t, uint64_t, bool, ReadbackSource) {
    AnnounceOnce();
    return false;
}

uint32_t TextureCache::FindImageFromRange(uint64_t, uint32_t, bool) {
    AnnounceOnce();
    ++find_calls;
    return kNoImage;
}

void TextureCache::TouchImage(uint32_t image) {
    UNREACHABLE_MSG("Texture cache not built: image {} was never handed out", image);
}

Image& TextureCache::GetImage(uint32_t image) {
    UNREACHABLE_MSG("Texture cache not built: image {} was never handed out", image);
}

void TextureCache::TileImage(uint32_t image, std::span<const vk::BufferImageCopy>, Buffer*,
                             uint64_t) {
    UNREACHABLE_MSG("Texture cache not built: image {} was never handed out", image);
}

std::optional<TextureCache::MetadataType> TextureCache::FindMetadata(uint64_t) const {
    return std::nullopt;
}

} // namespace VideoCore

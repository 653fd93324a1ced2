#pragma once
// Stand-in for the texture cache's image types until the texture cache exists:
// only the fields and the barrier bookkeeping the device layer reads and
// writes. Backings are created through VMA on the given device.
#include <algorithm>
#include <atomic>
#include <span>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <vk_mem_alloc.h>
#include <vulkan/vulkan.hpp>

#include "video_core/amdgpu/tiling.h"

namespace VideoCore {

struct SubresourceRange {
    uint32_t base_mip_level = 0;
    uint32_t base_array_layer = 0;
    uint32_t mip_level_count = 1;
    uint32_t array_layer_count = 1;
};

enum class ImageType : uint32_t {
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

struct ImageInfo {
    static constexpr uint8_t kBlockCompressed = 1 << 3;
    static constexpr uint8_t kDepth = 1 << 4;
    uint8_t flags = 0;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    ImageType type = ImageType::Color2D;
    uint32_t mips = 1;
    uint32_t layers = 1;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
    uint32_t samples = 1;
    uint32_t guest_samples = 1;
    uint32_t pitch = 0;                 // row pitch of mip 0 in texels; 0: the width
    std::vector<uint32_t> mip_pitches;  // per mip; empty: the row pitch halved per mip
    AmdGpu::TileMode tile_mode{};
    uint64_t guest_address = 0;
    uint64_t guest_size = 0;
    bool IsDepth() const { return flags & kDepth; }
    bool IsBlockCompressed() const { return flags & kBlockCompressed; }
    uint32_t RowPitch() const { return pitch ? pitch : width; }
    uint32_t MipPitch(uint32_t mip) const {
        return mip < mip_pitches.size() ? mip_pitches[mip] : std::max(RowPitch() >> mip, 1u);
    }
};

// A Vulkan image and its memory, with the create info it came from.
class UniqueImage {
public:
    UniqueImage(VmaAllocator allocator_, const vk::ImageCreateInfo& info_);
    ~UniqueImage();
    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;

    vk::Image image;
    vk::ImageCreateInfo info;

private:
    VmaAllocator allocator;
    VmaAllocation allocation = nullptr;
};

struct SubresourceState {
    uint64_t stage;
    uint64_t access;
    vk::ImageLayout layout;
};

// One Vulkan image of an image per sample count.
struct ImageBacking {
    ImageBacking(VmaAllocator allocator, const vk::ImageCreateInfo& info, uint32_t samples_)
        : image(allocator, info), samples(samples_) {}
    UniqueImage image;
    SubresourceState state{VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, vk::ImageLayout::eUndefined};
    std::vector<SubresourceState> subresources; // mip-major; empty while all share one state
    uint32_t samples;
};

class Image {
public:
    static constexpr uint32_t kDirtyBits = 0x7;
    static constexpr uint32_t kGpuModified = 1 << 3;

    // Creates the backing of the description's own sample count.
    Image(VmaAllocator allocator, const ImageInfo& info, vk::ImageUsageFlags usage);

    // Appends the barriers that bring the current backing to (layout, access,
    // stage) over range (whole image when empty) and records that state.
    void GetBarriers(std::vector<vk::ImageMemoryBarrier2>& barriers, vk::ImageLayout layout,
                     uint64_t access, uint64_t stage, std::optional<SubresourceRange> range);

    vk::Image Handle() const { return backing->image.image; }

    VmaAllocator allocator;
    ImageInfo info;
    uint32_t flags = 0;
    vk::ImageAspectFlags aspect_mask;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1 | vk::SampleCountFlagBits::e4;
    std::deque<ImageBacking> backings;
    ImageBacking* backing = nullptr;
};

// Who forces an image readback.
enum class ReadbackSource : uint8_t { BufferObtain, BufferForImage, BufferUpload };

class Buffer;

// Stand-in for the texture cache's services to the buffer cache until the texture cache exists:
// there is no image, so no readback is ever pending and no range finds an image. It says so once
// on first use, and stops if anything asks for an image it could never have handed out.
class TextureCache {
public:
    static constexpr uint32_t kNoImage = 0xFFFFFFFF;
    enum class MetadataType : uint8_t { CMask = 0, FMask = 1, HTile = 2 };

    bool ResolveReadbacks(uint64_t addr, uint64_t size, bool wait, ReadbackSource source);
    uint32_t FindImageFromRange(uint64_t addr, uint32_t size, bool exact);
    void TouchImage(uint32_t image);
    Image& GetImage(uint32_t image);
    void TileImage(uint32_t image, std::span<const vk::BufferImageCopy> copies, Buffer* target,
                   uint64_t target_offset);
    // Metadata registered at exactly addr; none here.
    std::optional<MetadataType> FindMetadata(uint64_t addr) const;
    uint64_t Generation() const { return generation.load(std::memory_order_acquire); }

    // For tests: how often an image lookup reached the cache.
    uint64_t FindCalls() const { return find_calls; }

private:
    void AnnounceOnce();

    std::atomic<uint64_t> generation{0};
    uint64_t find_calls = 0;
};

} // namespace VideoCore

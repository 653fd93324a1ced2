#pragma once
// One cached guest image: its description, the Vulkan images (one backing per
// sample count, exactly one current) that hold its texels, their layout and
// access state for barriers, and the views made of them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "common/slot_vector.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

struct VmaAllocator_T;
using VmaAllocator = VmaAllocator_T*;
struct VmaAllocation_T;
using VmaAllocation = VmaAllocation_T*;

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

enum ImageFlagBits : uint32_t {
    NeedsHashCheck = 0x1,
    CpuModified = 0x2,
    GpuMemoryModified = 0x4,
    GpuModified = 0x8,
    Registered = 0x40,
    Visited = 0x80,
    Aliased = 0x100,
};
// A target image with either flag (a hash check pending, guest memory the GPU wrote) needs its
// render pass begun again.
constexpr uint32_t TargetRecheckFlags = NeedsHashCheck | GpuMemoryModified;

enum ImageBindState : uint32_t {
    Bound = 0x1,
    Target = 0x2,
    NeedsRebind = 0x4,
    ForceGeneral = 0x8,
};

enum ImageUsageBits : uint32_t {
    TextureUsage = 0x1,
    StorageUsage = 0x2,
    RenderTargetUsage = 0x4,
    DepthTargetUsage = 0x8,
    DisplayUsage = 0x10,
};

// While one lives on a thread, an image allocation there that runs out of memory calls
// free_memory(context) once and, when it answers true, tries again before it stops.
class ScopedAllocationRetry {
public:
    ScopedAllocationRetry(bool (*free_memory)(void* context), void* context);
    ~ScopedAllocationRetry();
    ScopedAllocationRetry(const ScopedAllocationRetry&) = delete;
    ScopedAllocationRetry& operator=(const ScopedAllocationRetry&) = delete;

    // The allocation's result after the retry, if one was made.
    static VkResult Retry(VkResult result, const std::function<VkResult()>& allocate);

private:
    bool (*free_memory)(void*);
    void* context;
    ScopedAllocationRetry* previous;
};
// For tests: the next `count` image allocations fail as if device memory ran out.
void FailImageAllocationsForTest(uint32_t count);

// Owns one Vulkan image and its memory.
class UniqueImage {
public:
    UniqueImage() = default;
    UniqueImage(vk::Device device, VmaAllocator allocator);
    ~UniqueImage();
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;
    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;

    // Stops when an image exists already or the allocation fails.
    void Create(const vk::ImageCreateInfo& info);
    void Destroy();

    vk::Device device;
    VmaAllocator allocator = nullptr;
    VmaAllocation allocation = nullptr;
    vk::Image image;
    vk::ImageCreateInfo create_info{.samples = vk::SampleCountFlagBits::e1};
    uint64_t allocation_size = 0;
};

struct SubresourceState {
    uint64_t stage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    uint64_t access = 0;
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    bool operator==(const SubresourceState&) const = default;
};

struct BackingImage {
    UniqueImage image;
    SubresourceState last_state{};
    // Empty while every subresource is in last_state; else mip-major, levels x
    // layers.
    std::vector<SubresourceState> subresource_states;
    boost::container::small_vector<ImageViewInfo, 4> view_infos;
    boost::container::small_vector<Common::SlotId, 4> view_ids;
    uint32_t last_view_index = 0;
    uint32_t num_samples = 1;
};

// An image field that holders of the cache's lock change and texture binding's memo reads without
// it (Image::flags, Image::last_touch_tick): every access is atomic, writes release what the
// writer did before and reads acquire it. Copied and moved as its value, so that images still
// move when their slots grow.
template <typename T>
class LockWritten {
public:
    constexpr LockWritten(T initial = T{}) : value(initial) {}
    LockWritten(const LockWritten& other) noexcept : value(other.Load()) {}
    LockWritten& operator=(const LockWritten& other) noexcept {
        value.store(other.Load(), std::memory_order_release);
        return *this;
    }
    LockWritten& operator=(T next) {
        value.store(next, std::memory_order_release);
        return *this;
    }
    operator T() const { return Load(); }
    T Load() const { return value.load(std::memory_order_acquire); }
    LockWritten& operator|=(T bits) {
        value.fetch_or(bits, std::memory_order_acq_rel);
        return *this;
    }
    LockWritten& operator&=(T bits) {
        value.fetch_and(bits, std::memory_order_acq_rel);
        return *this;
    }

private:
    std::atomic<T> value;
};

using ImageViewSlots = Common::SlotVector<ImageView>;
using BarrierList = std::vector<vk::ImageMemoryBarrier2>;

class Image {
public:
    static constexpr uint32_t kDirtyBits = NeedsHashCheck | CpuModified | GpuMemoryModified;
    static constexpr uint32_t kGpuModified = GpuModified;

    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime, ImageViewSlots& view_slots,
          const ImageInfo& info);
    ~Image();
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // A view of the current backing, made on first request. With ensure_samples
    // the backing of the description's sample kind is made current first.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_samples);

    // Appends the barriers that bring the current backing (or the range of it)
    // to (layout, access, stage) and records that state; true when the recorded
    // state changed, even where no barrier was needed.
    bool GetBarriers(BarrierList& barriers, vk::ImageLayout layout, uint64_t access, uint64_t stage,
                     std::optional<SubresourceRange> range);

    // Appends a backing made from create_info for num_samples; the caller makes
    // it current.
    BackingImage& AddBacking(const vk::ImageCreateInfo& create_info, uint32_t num_samples);

    bool HasBacking() const { return backing != nullptr; }
    vk::Image Handle() const { return backing ? backing->image.image : vk::Image{}; }
    const Vulkan::Instance& GetInstance() const { return *instance; }

    LockWritten<uint32_t> flags = 0;
    uint32_t bind_state = 0;
    uint32_t usage = 0;
    uint64_t watch_begin = 0;
    uint64_t watch_end = 0;
    uint64_t guest_begin = 0;
    uint64_t guest_end = 0;
    BackingImage* backing = nullptr;
    LockWritten<uint64_t> last_touch_tick = ~uint64_t{0};
    uint64_t last_gpu_tick = 0;
    uint32_t linked_image = 0xFFFFFFFF;
    uint64_t linked_generation = 0;
    uint64_t generation = 0;
    uint64_t modification_tick = 0;
    ImageInfo info;
    Vulkan::Runtime* runtime = nullptr;
    ImageViewSlots* view_slots = nullptr;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags vk_usage{};
    vk::FormatFeatureFlags2 format_features{};
    vk::ImageCreateFlags create_flags{};
    std::deque<BackingImage> backings;
    boost::container::static_vector<uint64_t, kMaxMips> mip_hashes;
    uint64_t lru_node = 0;
    uint64_t hash = 0;

private:
    const Vulkan::Instance* instance = nullptr;
};

vk::ImageType ConvertImageType(AmdGpu::ImageType type);

// The barrier bookkeeping of Image::GetBarriers over one backing of an image
// of levels x layers subresources.
bool AppendBarriers(BackingImage& backing, uint32_t levels, uint32_t layers,
                    vk::ImageAspectFlags aspect, BarrierList& barriers, vk::ImageLayout layout,
                    uint64_t access, uint64_t stage, std::optional<SubresourceRange> range);

// The extent to copy between two images at one guest address, if they alias.
std::optional<vk::Extent3D> GetAliasCopyExtent(const ImageInfo& a, const ImageInfo& b);

// Nanoseconds image constructors took while DUSKREND_FRAME_STATS is on.
std::atomic<uint64_t>& ImageCreateNanoseconds();

} // namespace VideoCore

/*
 * Creates the Vulkan images behind cached guest images and tracks their views and layouts. The
 * Image constructor turns an ImageInfo into usage, flags and a format, asks the device whether it
 * takes them, and makes a first backing whose memory a UniqueImage owns. After that, FindView and
 * GetBarriers work on the current backing, which keeps its own view list and subresource states.
 * An allocation that runs out of memory goes through the thread's ScopedAllocationRetry once
 * before it is fatal. Some images end up with no backing, and both methods assert on those.
 */
#include "video_core/texture_cache/image.h"

#include <chrono>
#include <cstdlib>

#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/format_compatibility.h"

namespace VideoCore {
namespace {

// SHADER_WRITE | TRANSFER_WRITE | MEMORY_WRITE: such an access needs a barrier
// even into the same state.
constexpr uint64_t kWriteAccess = 0x11040;

// The variable is read once, at the first call, so later changes to the environment have no
// effect. Any value that starts with 1 turns the statistics on.
bool FrameStatsOn() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_FRAME_STATS");
        return value && value[0] == '1';
    }();
    return on;
}

// Counts the images that passed the usability check; the constructor hands out the value after the
// increment, so the first one gets 1.
std::atomic<uint64_t> g_generation{0};

// True when no barrier is needed: same layout, same access, and that access writes nothing. Two
// writes in a row still need one, so that the second waits for the first.
bool Unchanged(const SubresourceState& state, vk::ImageLayout layout, uint64_t access) {
    return state.layout == layout && state.access == access && !(state.access & kWriteAccess);
}

// Storage usage has no counterpart here, so the format lookup is not asked for it; the constructor
// tests storage with a query of its own and can drop it.
vk::FormatFeatureFlags2 FeaturesOf(vk::ImageUsageFlags usage) {
    vk::FormatFeatureFlags2 features{};
    if (usage & vk::ImageUsageFlagBits::eSampled) {
        features |= vk::FormatFeatureFlagBits2::eSampledImage;
    }
    if (usage & vk::ImageUsageFlagBits::eTransferSrc) {
        features |= vk::FormatFeatureFlagBits2::eTransferSrc;
    }
    if (usage & vk::ImageUsageFlagBits::eTransferDst) {
        features |= vk::FormatFeatureFlagBits2::eTransferDst;
    }
    if (usage & vk::ImageUsageFlagBits::eColorAttachment) {
        features |= vk::FormatFeatureFlagBits2::eColorAttachment;
    }
    if (usage & vk::ImageUsageFlagBits::eDepthStencilAttachment) {
        features |= vk::FormatFeatureFlagBits2::eDepthStencilAttachment;
    }
    return features;
}

const char* TypeName(vk::ImageType type) {
    switch (type) {
    case vk::ImageType::e1D:
        return "1D";
    case vk::ImageType::e2D:
        return "2D";
    default:
        return "3D";
    }
}

} // namespace

// Grows only while the frame statistics are on. Callers get the counter itself, so they can reset
// it as well as read it.
std::atomic<uint64_t>& ImageCreateNanoseconds() {
    static std::atomic<uint64_t> total{0};
    return total;
}

UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_)
    : device(device_), allocator(allocator_) {
}

// A moved-from object has a null image, so the memory is freed by its last owner alone.
UniqueImage::~UniqueImage() {
    if (image) {
        vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
    }
}

UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device(other.device), allocator(other.allocator), allocation(other.allocation),
      image(other.image), create_info(other.create_info), allocation_size(other.allocation_size) {
    other.image = vk::Image{};
    other.allocation = nullptr;
}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        // The image held so far is freed before the new one is taken. Without the self-assignment
        // test, this would destroy the very image about to be kept.
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, vk::Image{});
        create_info = other.create_info;
        allocation_size = other.allocation_size;
    }
    return *this;
}

namespace {
// The innermost handler of this thread. Other threads' allocations do not see it.
thread_local ScopedAllocationRetry* t_allocation_retry = nullptr;
std::atomic<uint32_t> g_failing_allocations{0};

// Uses up one pending failure if there is one. A failed exchange reloads left, so the loop ends
// either at 0 or with one count taken, and concurrent callers cannot push the counter below zero.
// With 2 pending it stores 1 and returns true.
bool TakeInjectedFailure() {
    uint32_t left = g_failing_allocations.load(std::memory_order_relaxed);
    while (left != 0 && !g_failing_allocations.compare_exchange_weak(
                            left, left - 1, std::memory_order_relaxed)) {
    }
    return left != 0;
}
} // namespace

// Scopes nest: the newest handler is used and the destructor brings back the one before it. They
// therefore have to end in reverse order, on the thread that made them.
ScopedAllocationRetry::ScopedAllocationRetry(bool (*free_memory_)(void*), void* context_)
    : free_memory(free_memory_), context(context_), previous(t_allocation_retry) {
    t_allocation_retry = this;
}

ScopedAllocationRetry::~ScopedAllocationRetry() {
    t_allocation_retry = previous;
}

// Takes the result of a first attempt already made. Results other than the two out-of-memory
// errors, success included, come back untouched, as does any result when the thread has no
// handler.
VkResult ScopedAllocationRetry::Retry(VkResult result, const std::function<VkResult()>& allocate) {
    ScopedAllocationRetry* retry = t_allocation_retry;
    if ((result != VK_ERROR_OUT_OF_DEVICE_MEMORY && result != VK_ERROR_OUT_OF_HOST_MEMORY) ||
        retry == nullptr) {
        return result;
    }
    // One retry: the handler must not reach this path again.
    t_allocation_retry = nullptr;
    const bool freed = retry->free_memory(retry->context);
    t_allocation_retry = retry;
    // If the handler freed nothing, a second attempt would be pointless and the first error
    // stands. Otherwise the second result is final, even if it is another failure.
    return freed ? allocate() : result;
}

// Each attempt uses up one count. With a handler that frees memory, a count of 1 fails the first
// attempt and lets the retry through; a count of 2 fails both and trips the assertion in Create.
void FailImageAllocationsForTest(uint32_t count) {
    g_failing_allocations.store(count, std::memory_order_relaxed);
}

// The object must not own an image yet; call Destroy first to reuse it. The description is kept in
// create_info for later readers.
void UniqueImage::Create(const vk::ImageCreateInfo& info) {
    create_info = info;
    ASSERT(!image);
    // With the budget flag, VMA reports out of device memory when the allocation would go over the
    // heap's budget, so the retry handler gets its chance before the heap is really exhausted.
    const VmaAllocationCreateInfo alloc_info{
        .flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
    };
    VkImage raw = VK_NULL_HANDLE;
    VmaAllocationInfo result_info{};
    const VkImageCreateInfo& create = create_info;
    const auto allocate = [&] {
        if (TakeInjectedFailure()) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        return vmaCreateImage(allocator, &create, &alloc_info, &raw, &allocation, &result_info);
    };
    // Out of memory: whoever holds the memory may free some and the allocation runs once more.
    const VkResult result = ScopedAllocationRetry::Retry(allocate(), allocate);
    ASSERT_MSG(result == VK_SUCCESS, "Failed allocating image with error {}",
               vk::to_string(vk::Result(result)));
    image = raw;
    allocation_size = result_info.size;
}

// Can be called repeatedly: the handles are cleared, so a second call or the destructor finds
// nothing to free.
void UniqueImage::Destroy() {
    if (image) {
        vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
        image = vk::Image{};
        allocation = nullptr;
    }
}

// Array and multisampled types share the Vulkan type of their plain form; the layer and sample
// counts of the create info carry the difference. Any type not listed stops the process.
vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<uint32_t>(type));
    }
}

Image::Image(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_,
             ImageViewSlots& view_slots_, const ImageInfo& info_)
    : flags(kDirtyBits), guest_begin(info_.guest_address),
      guest_end(info_.guest_address + info_.guest_size), info(info_), runtime(&runtime_),
      view_slots(&view_slots_), instance(&instance_) {
    // The timer's destructor adds the elapsed time on every way out, so the early returns below
    // are counted too.
    const auto start = std::chrono::steady_clock::now();
    struct AddTime {
        std::chrono::steady_clock::time_point start;
        ~AddTime() {
            if (FrameStatsOn()) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                ImageCreateNanoseconds().fetch_add(static_cast<uint64_t>(ns),
                                                   std::memory_order_relaxed);
            }
        }
    } add_time{start};

    // A refused or empty description gets no Vulkan image: callers bind a null
    // one.
    if (!info.IsUsable()) {
        return;
    }
    generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    // One hash per mip, capped at kMaxMips, so an index from a longer mip chain has to be checked
    // against the vector's size.
    mip_hashes.assign(std::min(info.levels, kMaxMips), 0);

    const Vulkan::DeviceCapabilities& caps = instance->GetCapabilities();
    // Mutable format allows views in other formats. Extended usage allows usage bits that the
    // image's own format lacks, as long as a view's format supports them.
    create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.IsVolume()) {
        // Lets slices of the volume be viewed as 2D or 2D array images, for instance as render
        // targets. The flag below extends this to 2D views in descriptors, and is set only if the
        // device offers that for both storage and sampled images.
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        const auto& view_of_3d = instance->GetFeatures().image_2d_view_of_3d;
        if (caps.image_2d_view_of_3d && view_of_3d.image2DViewOf3D &&
            view_of_3d.sampler2DViewOf3D) {
            create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    using Usage = vk::ImageUsageFlagBits;
    // Block-compressed images get no attachment usage, since they cannot be rendered to. The texel
    // view flag allows an uncompressed view in which one texel stands for one whole block.
    if (info.IsBlockCompressed()) {
        vk_usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage;
        if (instance->IsBlockTexelViewSupported()) {
            create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
        }
    } else if (info.IsDepth()) {
        // Depth images are asked for neither storage nor colour attachment usage.
        vk_usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled |
                   Usage::eDepthStencilAttachment;
    } else {
        vk_usage = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage |
                   Usage::eColorAttachment;
        if (caps.attachment_feedback_loop) {
            vk_usage |= Usage::eAttachmentFeedbackLoopEXT;
        }
    }
    format_features = FeaturesOf(vk_usage);
    // Other images keep the aspect mask they were initialised with. Every barrier uses this mask,
    // so a depth image with stencil moves both aspects together.
    if (info.IsDepth() && !info.IsBlockCompressed()) {
        aspect_mask = vk::ImageAspectFlagBits::eDepth;
        if (info.HasStencil()) {
            aspect_mask |= vk::ImageAspectFlagBits::eStencil;
        }
    }
    const vk::Format format = instance->GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType image_type = ConvertImageType(info.type);

    const vk::PhysicalDevice physical = instance->GetPhysicalDevice();
    // Asks with exactly the format, type, tiling and flags that the create info uses below, so the
    // answer holds for that image.
    auto query = [&](vk::ImageUsageFlags usage_flags) {
        return physical.getImageFormatProperties(format, image_type, vk::ImageTiling::eOptimal,
                                                 usage_flags, create_flags);
    };
    auto [result, properties] = query(vk_usage);
    // Storage is the one usage given up. If the device takes the image without it, vk_usage
    // records that, and the create info leaves storage out.
    if (result == vk::Result::eErrorFormatNotSupported && (vk_usage & Usage::eStorage)) {
        const vk::ImageUsageFlags without = vk_usage & ~vk::ImageUsageFlags(Usage::eStorage);
        std::tie(result, properties) = query(without);
        if (result == vk::Result::eSuccess) {
            vk_usage = without;
            format_features = FeaturesOf(vk_usage);
        }
    }
    if (result == vk::Result::eSuccess) {
        supported_samples = properties.sampleCounts;
    } else if (result == vk::Result::eErrorFormatNotSupported) {
        LOG_ERROR("Render.Vulkan", "image format {} type {} is not supported (flags {}, usage {})",
                  vk::to_string(format), TypeName(image_type), vk::to_string(create_flags),
                  vk::to_string(vk_usage));
        // Creating what the device refuses is undefined: callers bind a null image.
        supported_samples = vk::SampleCountFlagBits::e1;
        return;
    } else {
        // The query failed for another reason than the format. Creation still goes ahead, limited
        // to one sample, and Create stops the process if that fails as well.
        supported_samples = vk::SampleCountFlagBits::e1;
    }

    const vk::ImageCreateInfo create_info{
        .flags = create_flags,
        .imageType = image_type,
        .format = format,
        .extent = {info.width, info.height, info.depth},
        .mipLevels = info.levels,
        .arrayLayers = info.layers,
        .samples = Vulkan::LiverpoolToVK::NumSamples(info.samples, supported_samples),
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk_usage,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    // The backing records the guest's sample count, while the create info holds what NumSamples
    // made of it for this device. The pointer refers to an element of backings, so it is valid as
    // long as that element stays in place.
    backing = &AddBacking(create_info, info.samples);
    Vulkan::SetObjectName(instance->GetDevice(), backing->image.image,
                          "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.width,
                          info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                          vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                          info.layers, info.levels, info.samples);
}

Image::~Image() = default;

BackingImage& Image::AddBacking(const vk::ImageCreateInfo& create_info, uint32_t num_samples) {
    BackingImage& added = backings.emplace_back();
    added.num_samples = num_samples;
    added.image = UniqueImage(instance->GetDevice(), instance->GetAllocator());
    added.image.Create(create_info);
    return added;
}

// Returns the view of the current backing that matches view_info and creates it on first request.
// view_infos and view_ids run in parallel: the description at an index belongs to the slot id at
// the same index.
ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_samples) {
    ASSERT_MSG(backing, "FindView on an image without a Vulkan image");
    // Only single-sampled against multisampled matters here: a backing of 4 samples for an image
    // of 8 is left alone. The current backing is read after this call, so a switch made by it is
    // seen.
    if (ensure_samples && (backing->num_samples > 1) != (info.samples > 1)) {
        runtime->SetBackingSamples(this, info.samples, true);
    }
    BackingImage& b = *backing;
    // Repeated requests for one view skip the scan. The bounds test also covers a backing that has
    // no views yet.
    if (b.last_view_index < b.view_infos.size() && b.view_infos[b.last_view_index] == view_info) {
        return (*view_slots)[b.view_ids[b.last_view_index]];
    }
    for (uint32_t i = 0; i < b.view_infos.size(); ++i) {
        if (b.view_infos[i] == view_info) {
            b.last_view_index = i;
            return (*view_slots)[b.view_ids[i]];
        }
    }
    // last_view_index stays as it was; the next request for this view finds it by the scan, which
    // then updates the index.
    const Common::SlotId id = view_slots->insert(*instance, view_info, *this);
    b.view_infos.push_back(view_info);
    b.view_ids.push_back(id);
    return (*view_slots)[id];
}

// Covers the current backing alone; another backing of the image keeps its own states.
bool Image::GetBarriers(BarrierList& barriers, vk::ImageLayout layout, uint64_t access,
                        uint64_t stage, std::optional<SubresourceRange> range) {
    ASSERT_MSG(backing, "GetBarriers on an image without a Vulkan image");
    return AppendBarriers(*backing, info.levels, info.layers, aspect_mask, barriers, layout,
                          access, stage, range);
}

// Appends the barriers that bring a range, or the whole image, to the given layout and access, and
// records the new state at once. The caller therefore has to record the appended barriers before
// the next use. The state is one entry for the whole image until a partial range splits it into
// one per subresource; the next call for the whole image folds it again.
bool AppendBarriers(BackingImage& b, uint32_t levels, uint32_t layers,
                    vk::ImageAspectFlags aspect_mask, BarrierList& barriers, vk::ImageLayout layout,
                    uint64_t access, uint64_t stage, std::optional<SubresourceRange> range) {
    const SubresourceState to{stage, access, layout};
    const auto barrier = [&](const SubresourceState& from, uint32_t base_level,
                             uint32_t level_count, uint32_t base_layer, uint32_t layer_count) {
        barriers.push_back(vk::ImageMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlags2(from.stage),
            .srcAccessMask = vk::AccessFlags2(from.access),
            .dstStageMask = vk::PipelineStageFlags2(stage),
            .dstAccessMask = vk::AccessFlags2(access),
            .oldLayout = from.layout,
            .newLayout = layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = b.image.image,
            .subresourceRange = {aspect_mask, base_level, level_count, base_layer, layer_count},
        });
    };
    // A range that spans all levels and layers counts as the whole image, so it can take the short
    // path and fold a split.
    const bool partial = range && (range->base_level != 0 || range->base_layer != 0 ||
                                   range->level_count != levels || range->layer_count != layers);
    // Uniform state and a whole-image request: a single barrier is enough, or none if the image is
    // only read again in the same way.
    if (!partial && b.subresource_states.empty()) {
        if (Unchanged(b.last_state, layout, access)) {
            return false;
        }
        barrier(b.last_state, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
        b.last_state = to;
        return true;
    }
    // Split subresources are folded or rewritten, and the whole image's stage may move, even
    // where no subresource needs a barrier.
    bool changed = !b.subresource_states.empty() || b.last_state != to;
    // The first partial request gives every subresource the state shared so far. For 3 levels and
    // 2 layers that makes 6 entries.
    if (b.subresource_states.empty()) {
        b.subresource_states.assign(size_t{levels} * layers, b.last_state);
    }
    const SubresourceRange r = partial ? *range : SubresourceRange{0, 0, levels, layers};
    // The sums are 64-bit so that a count such as VK_REMAINING_MIP_LEVELS cannot wrap round to a
    // small end; it runs into the assertion instead.
    for (uint64_t m = r.base_level; m < uint64_t{r.base_level} + r.level_count; ++m) {
        for (uint64_t l = r.base_layer; l < uint64_t{r.base_layer} + r.layer_count; ++l) {
            ASSERT_MSG(m < levels && l < layers, "GetBarriers: subresource {}:{} outside {}x{}", m,
                       l, levels, layers);
            // Entries are ordered by level, then layer: with 2 layers, level 1 layer 1 is entry 1
            // * 2 + 1 = 3.
            SubresourceState& state = b.subresource_states[m * layers + l];
            if (!Unchanged(state, layout, access)) {
                barrier(state, static_cast<uint32_t>(m), 1, static_cast<uint32_t>(l), 1);
                state = to;
                changed = true;
            }
        }
    }
    // Every subresource now has the requested layout and access, so one state describes the image
    // again.
    if (!partial) {
        b.subresource_states.clear();
    }
    // Set after partial requests too. While split entries exist, barriers take their source state
    // from those, not from here.
    b.last_state = to;
    return changed;
}

// Returns the area of a that can be copied into b when both describe the same guest memory, or
// nothing when their texels would not line up. Address, tiling, pitch, block size and sample count
// have to agree, and depth images are refused.
std::optional<vk::Extent3D> GetAliasCopyExtent(const ImageInfo& a, const ImageInfo& b) {
    const uint32_t same_bits = Pow2Padded | BlockCompressed;
    if (a.guest_address != b.guest_address || a.bits_per_block != b.bits_per_block ||
        a.samples != b.samples || a.IsDepth() || b.IsDepth() ||
        (a.flags & same_bits) != (b.flags & same_bits) || a.type != b.type || a.pitch != b.pitch ||
        a.tile_mode != b.tile_mode || a.array_mode != b.array_mode ||
        a.alt_tile_bank != b.alt_tile_bank || a.alt_tiling != b.alt_tiling) {
        return std::nullopt;
    }
    // Same format, and a covers b in every dimension: the copy fills b. A 256x256 a and a 128x64 b
    // give 128x64.
    if (a.pixel_format == b.pixel_format && a.levels == 1 && b.levels == 1 &&
        a.layers >= b.layers && a.width >= b.width && a.height >= b.height && a.depth >= b.depth) {
        return vk::Extent3D{b.width, b.height, b.depth};
    }
    // Formats may differ here if a's classes include b's, but the widths have to match and both
    // must be single 2D surfaces. The shorter height limits the copy: 64x32 into 64x64 gives
    // 64x32.
    if (!a.IsBlockCompressed() && a.levels == 1 && b.levels == 1 && a.layers == 1 &&
        b.layers == 1 && a.depth == 1 && b.depth == 1 && a.width == b.width &&
        IsVulkanFormatCompatible(a.pixel_format, b.pixel_format)) {
        return vk::Extent3D{a.width, std::min(a.height, b.height), 1};
    }
    return std::nullopt;
}

} // namespace VideoCore

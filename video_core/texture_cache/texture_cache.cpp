/*
 * Keeps the registry of images and samplers made from guest memory, with their use order, their
 * memory count and the address ranges watched for writes. InsertImage creates an image in a slot
 * and RegisterImage files it under each page it covers; TrackImage then watches its range, and the
 * ReleaseWatch methods give the range up, in part or whole. Image work runs under CacheLock, while
 * samplers and pending downloads have mutexes of their own. Epoch counters move when the registry,
 * the metadata or a stored sampler changes, so readers can tell that something they remembered may
 * be stale.
 */
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "runtime/memory/gpu_access.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image_diagnostics.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace VideoCore {

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kInitialSlots = 2048;
constexpr uint64_t kWatchPage = 4096;

// Rounds up to whole KiB: 1 byte counts as 1024 and 1025 as 2048. Registering and unregistering
// both use it, so the same amount is added and taken away.
uint64_t RoundedSize(const Image& image) {
    return (uint64_t{image.info.guest_size} + 1023) & ~uint64_t{1023};
}

} // namespace

// Returns the reason an image cannot be created, or null if it fits. The largest of the three
// extents is held against a single limit chosen by type, and types other than 1D and 3D use the 2D
// limit.
const char* ExtentPastLimits(const ImageInfo& info, const vk::PhysicalDeviceLimits& limits) {
    if (info.layers > limits.maxImageArrayLayers) {
        return "more layers than the device's images have";
    }
    uint32_t largest = limits.maxImageDimension2D;
    if (info.type == AmdGpu::ImageType::Color1D) {
        largest = limits.maxImageDimension1D;
    } else if (info.type == AmdGpu::ImageType::Color3D) {
        largest = limits.maxImageDimension3D;
    }
    if (std::max({info.width, info.height, info.depth}) > largest) {
        return "an extent past the device's image limit";
    }
    return nullptr;
}

const char* ReadbackSourceName(ReadbackSource source) {
    static constexpr const char* kNames[] = {
        "unknown",           "buffer-obtain", "buffer-for-image", "buffer-upload",
        "cpu-write",         "cpu-read",      "image-download",   "gpu-partial-write",
        "image-refresh",     "cache-cleanup", "image-free",
    };
    // The value is an index into the names, so their order has to follow the enum. A value past
    // the end reads as "unknown".
    const auto index = static_cast<size_t>(source);
    return index < std::size(kNames) ? kNames[index] : kNames[0];
}

// Gives the levels in bytes for collection, pressure and critical use. Without a known budget they
// are 0, 1.5 GiB and 3 GiB, and the last two are also the floors when there is one.
MemoryThresholds InitialMemoryThresholds(std::optional<uint64_t> total_budget) {
    if (!total_budget) {
        return {0, 0x60000000, 0xC0000000};
    }
    const auto d = static_cast<int64_t>(*total_budget);
    // The shares are taken of at most 8 GiB. A budget of 16 GiB gives m = 8 GiB, so collect is (16
    // - 8) / 2 = 4 GiB, pressure is min(15, 11.2) = 11.2 GiB and critical is min(15.5, 14.4) =
    // 14.4 GiB.
    const int64_t m = std::min<int64_t>(d, 8 * static_cast<int64_t>(kGiB));
    const int64_t pressure = std::min<int64_t>(d - static_cast<int64_t>(kGiB), d - (6 * m) / 10);
    const int64_t critical =
        std::min<int64_t>(d - static_cast<int64_t>(512 * kMiB), d - m / 5);
    return {static_cast<uint64_t>((d - m) / 2),
            std::max<uint64_t>(0x60000000, static_cast<uint64_t>(pressure)),
            std::max<uint64_t>(0xC0000000, static_cast<uint64_t>(critical))};
}

MemoryThresholds BudgetMemoryThresholds(uint64_t budget) {
    // These are 70, 85 and 95 percent. Dividing first keeps each product below the budget, so
    // nothing overflows; the lost remainder is small.
    return {7 * (budget / 10), 85 * (budget / 100), 95 * (budget / 100)};
}

// Reads a whole number of MiB and returns bytes, or 0 for anything it cannot use: null, an empty
// string, trailing characters or a value too large. "2048" gives 2 GiB and "2048M" gives 0.
uint64_t GcBudgetFromValue(const char* value) {
    // The first character must be a digit because strtoull would also accept leading spaces and a
    // sign.
    if (value == nullptr || *value < '0' || *value > '9') {
        return 0;
    }
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(value, &end, 10);
    // The shift bounds the product below, so it cannot wrap. A number too long for strtoull comes
    // back as the largest value and is refused here as well.
    if (*end != '\0' || mib > (std::numeric_limits<uint64_t>::max() >> 20)) {
        return 0;
    }
    return mib * kMiB;
}

SamplerLimits MakeSamplerLimits(uint32_t allowed) {
    // Three rising levels at 3/4, 7/8 and 15/16 of the allowed count: 1024 gives 768, 896 and 960.
    return {(3u * allowed) >> 2, (7u * allowed) >> 3, (15u * allowed) >> 4};
}

// The counters here are function-local statics, so all texture caches in the process share them.
std::atomic<uint64_t>& TextureCache::RegistrationCount() {
    static std::atomic<uint64_t> count{0};
    return count;
}
std::atomic<uint64_t>& TextureCache::UploadedBytes() {
    static std::atomic<uint64_t> bytes{0};
    return bytes;
}
std::atomic<uint64_t>& TextureCache::RefreshNanoseconds() {
    static std::atomic<uint64_t> ns{0};
    return ns;
}
std::atomic<uint64_t>& TextureCache::CollectNanoseconds() {
    static std::atomic<uint64_t> ns{0};
    return ns;
}

namespace {
// One counter per thread: CacheLockTakes reports only the calling thread's takes, so it needs no
// atomic.
thread_local uint64_t t_cache_lock_takes = 0;
} // namespace

uint64_t TextureCache::CacheLockTakes() {
    return t_cache_lock_takes;
}

// Takes the cache for one holder. The optional guard runs before the mutex is locked, so it is
// called even when the lock then has to wait.
TextureCache::CacheLock::CacheLock(TextureCache& cache_) : cache(cache_) {
    if (cache.lock_guard != nullptr) {
        cache.lock_guard(cache.lock_guard_context);
    }
    ++t_cache_lock_takes;
    cache.cache_mutex.lock();
    // Before anything the holder changes: a reader that still finds the old epoch saw none of it.
    cache.lock_epoch.fetch_add(1, std::memory_order_seq_cst);
    // Stored once the mutex is held, so the id names the real holder.
    cache.cache_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Images freed earlier are drained here, before the holder does its own work.
    cache.DrainFreedImages();
}

TextureCache::CacheLock::~CacheLock() {
    // Cleared while the mutex is still held; after the unlock this could wipe out the id of the
    // next holder.
    cache.cache_owner.store(std::thread::id{}, std::memory_order_relaxed);
    cache.cache_mutex.unlock();
}

// Builds a cache without a device. The registry containers work, but InsertImage, TileImage and
// DeferOperation assert, and watcher updates do nothing.
TextureCache::TextureCache() {
    InitCommon();
    InitReadbacks();
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& page_manager_)
    : TextureCache(instance_, scheduler_, runtime_, buffer_cache_.GetStreamBuffer(),
                   page_manager_) {
    // Set after the delegated constructor has finished, so InitCommon and InitReadbacks run before
    // these two are known.
    liverpool = liverpool_;
    buffer_cache = &buffer_cache_;
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, StreamBuffer& stream_buffer,
                           PageManager& page_manager_)
    : instance(&instance_), scheduler(&scheduler_), runtime(&runtime_),
      page_manager(&page_manager_),
      blit_helper(std::make_unique<BlitHelper>(instance_, scheduler_)),
      tile_manager(std::make_unique<TileManager>(instance_, scheduler_, runtime_, stream_buffer)) {
    InitCommon();
    // One driver reports a limit it does not honour; 1024 holds there.
    const uint32_t allowed = instance->GetDriverId() == static_cast<vk::DriverId>(28)
                                 ? 1024
                                 : instance->GetLimits().maxSamplerAllocationCount;
    sampler_limits = MakeSamplerLimits(allowed);
    std::optional<uint64_t> budget;
    if (instance->GetCapabilities().memory_budget) {
        budget = instance->GetDeviceMemoryBudget();
    }
    // Replaces the defaults from InitCommon. Where the device reports no memory budget, the result
    // is those same defaults.
    const MemoryThresholds thresholds = InitialMemoryThresholds(budget);
    collect_threshold = thresholds.collect;
    pressure_threshold = thresholds.pressure;
    critical_threshold = thresholds.critical;
    InitReadbacks();
    // The readback settings exist only after InitReadbacks, so this has to follow it.
    image_stats_on = readbacks->Settings().perf_diag;
    const char* verbose = std::getenv("DUSKREND_VERBOSE");
    // Only the first letter counts: "1", "true" and "yes" turn it on, "on" does not.
    if (verbose && (verbose[0] == '1' || verbose[0] == 't' || verbose[0] == 'y')) {
        std::fputs(ReadbackStartLine(readbacks->Settings()).c_str(), stdout);
        std::fflush(stdout);
    }
}

// Setup shared by the constructors with and without a device; it uses nothing that needs one.
void TextureCache::InitCommon() {
    image_slots.Grow(kInitialSlots);
    view_slots.Grow(kInitialSlots);
    sampler_map.max_load_factor(0.5f);
    download_images.max_load_factor(1.0f);
    alias_map.max_load_factor(0.5f);
    metadata.max_load_factor(0.5f);
    lookup_slots = std::make_unique<std::array<LookupSlot, 1024>>();
    const char* linear = std::getenv("DUSKREND_READBACK_LINEAR");
    readback_linear = linear && (linear[0] == '1' || linear[0] == 't' || linear[0] == 'y');
    last_pressure_report = std::chrono::steady_clock::now();
    diagnostics = std::make_unique<ImageDiagnostics>(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count()));
    // These levels stand for a cache without a device; the device constructor overwrites them.
    const MemoryThresholds thresholds = InitialMemoryThresholds(std::nullopt);
    collect_threshold = thresholds.collect;
    pressure_threshold = thresholds.pressure;
    critical_threshold = thresholds.critical;
}

TextureCache::~TextureCache() {
    // Pending readbacks reach guest memory before anything else goes.
    readbacks->FinishAll();
    // Deferred deletions still queued in the scheduler name slots of this cache.
    if (scheduler != nullptr) {
        // Finish comes first so the device is done with the resources, then the deferred
        // operations run while the slots they name still exist.
        scheduler->Finish();
        scheduler->PopPendingOperations();
    }
    ASSERT_MSG(!LockFreeReadsRunning(), "Texture cache destroyed beside lock-free reads");
    DrainFreedImages();
}

void TextureCache::TileImage(uint32_t image, std::span<const vk::BufferImageCopy> copies,
                             Buffer* target, uint64_t target_offset) {
    ASSERT_MSG(tile_manager != nullptr, "Texture cache without a device tiles image {}", image);
    // The tile manager gets a span it may write to, so the caller's read-only regions are copied.
    // Up to 14 of them fit without a heap allocation.
    boost::container::small_vector<vk::BufferImageCopy, 14> owned(copies.begin(), copies.end());
    tile_manager->TileImage(ImageAt(ImageId{image}), std::span(owned.data(), owned.size()), target,
                            target_offset);
}

// Matches the exact start address only; an address inside a metadata range is not found.
std::optional<TextureCache::MetadataType> TextureCache::FindMetadata(uint64_t addr) const {
    const auto it = metadata.find(addr);
    if (it == metadata.end()) {
        return std::nullopt;
    }
    return it->second.kind;
}

void TextureCache::InsertMetadata(uint64_t addr, Metadata entry) {
    // An entry already at this address is kept and the new one dropped. The epoch then stays put,
    // since nothing changed for readers.
    if (metadata.try_emplace(addr, entry).second) {
        metadata_epoch.fetch_add(1, std::memory_order_seq_cst);
    }
}

void TextureCache::EraseMetadata(uint64_t addr) {
    // Erasing an address that is not there leaves the epoch alone.
    if (metadata.erase(addr) != 0) {
        metadata_epoch.fetch_add(1, std::memory_order_seq_cst);
    }
}

// ---- Images.

ImageId TextureCache::InsertImage(const ImageInfo& info) {
    ASSERT_MSG(instance != nullptr, "Texture cache without a device cannot hold images");
    ASSERT_MSG(HoldsLock(), "Image creation without the texture cache lock");
    // Checked before a slot is taken, so a refusal leaves nothing to undo. An empty id tells the
    // caller that there is no image.
    if (const char* why = ExtentPastLimits(info, instance->GetLimits())) {
        LOG_ERROR("Render.Vulkan", "Image at {:#x} ({}x{}x{}, {} layers) not created: {}",
                  info.guest_address, info.width, info.height, info.depth, info.layers, why);
        return {};
    }
    // Out of memory: one aggressive collection, its finished deletions, then one more try.
    const ScopedAllocationRetry retry(
        [](void* cache) {
            static_cast<TextureCache*>(cache)->CollectForAllocation();
            return true;
        },
        this);
    const ImageId id = image_slots.insert(*instance, *runtime, view_slots, info);
    // RegisterImage refuses before it changes any shared state, so erasing the slot is all the
    // cleanup needed.
    if (!RegisterImage(id)) {
        image_slots.erase(id);
        return {};
    }
    return id;
}

void TextureCache::TouchImage(ImageId id) {
    CacheLock lock(*this);
    // The id may outlive its image; one whose slot is gone is ignored.
    if (image_slots.Contains(id)) {
        TouchImageLocked(image_slots[id]);
    }
}

void TextureCache::TouchImages(std::span<const uint32_t> images) {
    // One lock covers the whole batch instead of one per image.
    CacheLock lock(*this);
    for (const uint32_t image : images) {
        if (image_slots.Contains(ImageId{image})) {
            TouchImageLocked(image_slots[ImageId{image}]);
        }
    }
}

// Moves an image up in the use list at most once per tick, so repeated touches within a tick cost
// just a comparison. The caller holds the cache lock.
void TextureCache::TouchImageLocked(Image& image) {
    const uint64_t tick = cache_tick.load();
    // The null image has no place in the use list: it is never evicted.
    if (image.last_touch_tick == tick || !(image.flags & Registered)) {
        return;
    }
    image.last_touch_tick = tick;
    image_lru.Promote(image.lru_node, tick);
}

// ---- Registry.

ImageIds TextureCache::ImagesInRange(uint64_t addr, uint64_t size) {
    // ~addr is the distance to the highest address, so the sum cannot wrap. With addr 16 below
    // 2^64 and size 0x100, only 15 is added.
    const uint64_t end = addr + std::min(size, ~addr);
    // A page may hold images that do not meet the range, so each one is tested again. Ends are
    // exclusive: an image that stops exactly at addr is left out.
    return WalkPages(addr, size, [&](const Image& image) {
        return image.info.guest_address < end &&
               addr < image.info.guest_address + image.info.guest_size;
    });
}

std::optional<AliasEntry> TextureCache::AliasAt(uint64_t addr) const {
    const auto it = alias_map.find(addr);
    if (it == alias_map.end()) {
        return std::nullopt;
    }
    // Returned as a copy, so it stays valid when the map changes later, though it may then be out
    // of date.
    return it->second;
}

// Files an image in the use list, the alias map and the page table, and adds its size to the
// memory count. Its guest address and size must then stay as they are until UnregisterImage, which
// finds the pages from them.
bool TextureCache::RegisterImage(ImageId id) {
    Image& image = image_slots[id];
    const uint64_t begin = image.info.guest_address;
    const uint64_t size = image.info.guest_size;
    // The page table covers 2^40 bytes; a descriptor's base reaches 2^46.
    if (begin >= kAddressLimit || size > kAddressLimit - begin) {
        LOG_ERROR("Render.Vulkan",
                  "Image at {:#x} of {:#x} bytes lies past the texture cache's address space",
                  begin, size);
        return false;
    }
    RegistrationCount().fetch_add(1, std::memory_order_relaxed);
    ASSERT_MSG(!(image.flags & Registered), "Trying to register an already registered image");
    image.flags |= Registered;
    registry_epoch.fetch_add(1, std::memory_order_seq_cst);
    memory_in_use += RoundedSize(image);
    const uint64_t tick = cache_tick.load();
    image.lru_node = image_lru.Add(id, tick);
    image.last_touch_tick = tick;

    const uint64_t first_page = begin >> ImagePageTable::kPageBits;
    // Images that start at the same address are all listed under this first page, so it is the
    // only one searched. The new image is added to the pages further down and is not in the list
    // yet.
    if (ImageIds* entry = image_pages.Find(first_page); entry && !entry->empty()) {
        AliasEntry* alias = nullptr;
        uint32_t found = 0;
        bool existed = false;
        for (const ImageId other_id : *entry) {
            Image& other = image_slots[other_id];
            if (other_id == id || other.info.guest_address != begin) {
                continue;
            }
            // A copy possible in either direction is enough to make the two images aliases.
            if (!GetAliasCopyExtent(other.info, image.info) &&
                !GetAliasCopyExtent(image.info, other.info)) {
                continue;
            }
            if (alias == nullptr) {
                // Asked before operator[] creates the entry, because the count below differs for a
                // new one. The entry is made at the first match, so an address without aliases
                // gets none.
                existed = alias_map.contains(begin);
                alias = &alias_map[begin];
            }
            other.flags |= Aliased;
            ++found;
            // A slot can be reused by another image, so the stored generation has to match as well
            // as the id.
            const bool primary_gone = !alias->primary || !image_slots.Contains(alias->primary) ||
                                      image_slots[alias->primary].generation !=
                                          alias->primary_generation;
            // The primary ends up as the most recently modified of the older images. With ticks 5,
            // 9 and 7 and no primary yet, 5 is taken, 9 replaces it and 7 does not; on a tie the
            // earlier choice stays.
            if (primary_gone ||
                image_slots[alias->primary].modification_tick < other.modification_tick) {
                alias->primary = other_id;
                alias->primary_generation = other.generation;
            }
        }
        if (found != 0) {
            image.flags |= Aliased;
            // A new entry counts the matches plus this image, so two matches give 3. An existing
            // entry has counted the others already and grows by one.
            alias->count = existed ? alias->count + 1 : found + 1;
        }
    }

    // The last page is that of the final byte, so an image ending on a page boundary is not filed
    // under the next page. The size test in the loop keeps an empty image out of the table.
    const uint64_t last_page = (begin + size - 1) >> ImagePageTable::kPageBits;
    for (uint64_t page = first_page; size != 0 && page <= last_page; ++page) {
        image_pages.GetOrCreate(page).push_back(id);
    }
    return true;
}

// Undoes RegisterImage but leaves the slot itself to the caller. An alias entry may still name
// this image as primary; RegisterImage notices that by the missing slot or the changed generation.
void TextureCache::UnregisterImage(ImageId id) {
    Image& image = image_slots[id];
    ASSERT_MSG(image.flags & Registered, "Trying to unregister an already unregistered image");
    image.flags &= ~Registered;
    registry_epoch.fetch_add(1, std::memory_order_seq_cst);
    image_lru.Remove(image.lru_node);
    // Device usage replaces the count at each collection and may be below it.
    memory_in_use -= std::min(memory_in_use.load(), RoundedSize(image));
    const uint64_t begin = image.info.guest_address;
    const uint64_t size = image.info.guest_size;
    // An empty image was never filed under a page, and the end calculation below needs at least
    // one byte.
    if (size == 0) {
        return;
    }
    for (uint64_t page = begin >> ImagePageTable::kPageBits;
         page <= (begin + size - 1) >> ImagePageTable::kPageBits; ++page) {
        ImageIds* entry = image_pages.Find(page);
        if (entry == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << 12);
        }
        const auto it = std::find(entry->begin(), entry->end(), id);
        ASSERT_MSG(it != entry->end(), "Unregistering unregistered image in page=0x{:x}",
                   page << 12);
        entry->erase(it);
    }
}

template <bool add>
void TextureCache::UpdateWatchers(uint64_t address, uint64_t size) {
    // An empty range or a cache without a page manager makes this a no-op, so callers need not
    // test for either.
    if (size != 0 && page_manager != nullptr) {
        page_manager->UpdatePageWatchers<add, true>(address, size);
    }
}

// Brings the watch up to the image's full range. If part of it is watched already, only the
// missing head and tail are added, so the middle is not added twice while ReleaseWatch removes it
// once.
void TextureCache::TrackImage(ImageId id) {
    Image& image = image_slots[id];
    if (!(image.flags & Registered)) {
        return;
    }
    const uint64_t begin = image.info.guest_address;
    const uint64_t end = begin + image.info.guest_size;
    if (image.watch_begin == begin && image.watch_end == end) {
        return;
    }
    // A zero at either end means that nothing is watched.
    if (image.watch_begin == 0 || image.watch_end == 0) {
        image.watch_begin = begin;
        image.watch_end = end;
        UpdateWatchers<true>(begin, end - begin);
        return;
    }
    if (begin < image.watch_begin) {
        TrackImageHead(id);
    }
    if (image.watch_end < end) {
        TrackImageTail(id);
    }
}

// Extends an existing watch down to the image's start. With the image at 0x10800 and the watch
// from 0x11000, it adds 0x800 bytes.
void TextureCache::TrackImageHead(ImageId id) {
    Image& image = image_slots[id];
    const uint64_t begin = image.info.guest_address;
    if (!(image.flags & Registered) || image.watch_begin == begin) {
        return;
    }
    ASSERT_MSG(begin < image.watch_begin, "Watched range of image at {:#x} starts before it",
               begin);
    UpdateWatchers<true>(begin, image.watch_begin - begin);
    image.watch_begin = begin;
}

void TextureCache::TrackImageTail(ImageId id) {
    Image& image = image_slots[id];
    const uint64_t end = image.info.guest_address + image.info.guest_size;
    if (!(image.flags & Registered) || image.watch_end == end) {
        return;
    }
    // An image without a watch must go through TrackImage, since there is no end to extend from.
    ASSERT_MSG(image.watch_end != 0 && image.watch_end < end,
               "Watched range of image at {:#x} ends past it", image.info.guest_address);
    UpdateWatchers<true>(image.watch_end, end - image.watch_end);
    image.watch_end = end;
}

// Drops the whole remaining watch. The bounds are zeroed, so a second call does nothing.
void TextureCache::ReleaseWatch(ImageId id) {
    Image& image = image_slots[id];
    if (image.watch_begin == 0 || image.watch_end == 0) {
        return;
    }
    const uint64_t begin = image.watch_begin;
    const uint64_t end = image.watch_end;
    image.watch_begin = 0;
    image.watch_end = 0;
    if (begin != end) {
        UpdateWatchers<false>(begin, end - begin);
    }
}

// Gives up the watch on the image's first page only, so that writes there no longer fault for this
// image while the rest stays watched. It does nothing if the head has been released already.
void TextureCache::ReleaseWatchHead(ImageId id) {
    Image& image = image_slots[id];
    const uint64_t begin = image.info.guest_address;
    if (image.watch_begin == 0 || image.watch_end == 0 || begin < image.watch_begin) {
        return;
    }
    // The distance to the next page boundary: a start at 0x10800 gives 0x800 and moves the watch
    // to 0x11000, while an aligned start gives a full page.
    const uint64_t n = kWatchPage - (begin % kWatchPage);
    image.watch_begin = begin + n;
    if (image.watch_begin == image.watch_end) {
        // No watched page is left to report a write, so the image is marked to be compared by hash
        // instead. The hash is taken before UpdateWatchers lifts the last watch.
        image.hash = HashImage(image);
        image.flags |= NeedsHashCheck;
        image.watch_begin = 0;
        image.watch_end = 0;
    }
    UpdateWatchers<false>(begin, n);
}

// The counterpart for the image's last page.
void TextureCache::ReleaseWatchTail(ImageId id) {
    Image& image = image_slots[id];
    const uint64_t end = image.info.guest_address + image.info.guest_size;
    if (image.watch_begin == 0 || image.watch_end == 0 || image.watch_end < end) {
        return;
    }
    // Rounds the end down to its page: 0x12400 becomes 0x12000, and the 0x400 bytes above it are
    // released.
    const uint64_t e = end & ~(kWatchPage - 1);
    image.watch_end = e;
    if (image.watch_begin == e) {
        image.hash = HashImage(image);
        image.flags |= NeedsHashCheck;
        image.watch_begin = 0;
        image.watch_end = 0;
    }
    UpdateWatchers<false>(e, end % kWatchPage);
}

void TextureCache::MarkForHashCheck(ImageId id) {
    Image& image = image_slots[id];
    // Hashed while the watch is still in place; if it were released first, a write in between
    // would go unseen and end up in the reference hash.
    image.hash = HashImage(image);
    image.flags |= NeedsHashCheck;
    ReleaseWatch(id);
}

uint64_t TextureCache::HashGuestMemory(uint64_t address, uint64_t size) const {
    // Read through the host view in pieces: the watched pages stay protected.
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    // Each thread keeps its own buffer between calls, so concurrent hashing shares nothing and
    // allocates once per thread.
    thread_local std::vector<uint8_t> piece(64 * 1024);
    // 150 KiB is read as 64, 64 and 22 KiB. The streaming hash does not depend on where the pieces
    // are cut, and a size of zero reads nothing.
    for (uint64_t done = 0; done < size;) {
        const uint64_t n = std::min<uint64_t>(piece.size(), size - done);
        read_guest_memory_sparse(address + done, piece.data(), n);
        XXH3_64bits_update(&state, piece.data(), n);
        done += n;
    }
    return XXH3_64bits_digest(&state);
}

// ---- Samplers.

void TextureCache::AddSampler(uint64_t key, std::unique_ptr<Sampler> sampler) {
    std::scoped_lock lock(sampler_mutex);
    auto [it, inserted] = sampler_map.try_emplace(key);
    if (!inserted) {
        sampler_lru.Promote(it->second.lru_node, cache_tick);
        it.value().sampler = std::move(sampler);
        // The old sampler under this key is gone, so the epoch moves for readers that remember it.
        // A new key replaces nothing and leaves the epoch as it is.
        sampler_epoch.fetch_add(1, std::memory_order_release);
        return;
    }
    // try_emplace left an empty entry; this fills in the sampler and its place in the use list.
    it.value() = SamplerEntry{std::move(sampler), sampler_lru.Add(key, cache_tick)};
}

size_t TextureCache::SamplerCount() {
    std::scoped_lock lock(sampler_mutex);
    return sampler_map.size();
}

bool TextureCache::HasSampler(uint64_t key) {
    std::scoped_lock lock(sampler_mutex);
    return sampler_map.contains(key);
}

void TextureCache::TouchSampler(uint64_t key) {
    std::scoped_lock lock(sampler_mutex);
    // A key that has been evicted or was never added is ignored.
    if (const auto it = sampler_map.find(key); it != sampler_map.end()) {
        sampler_lru.Promote(it->second.lru_node, cache_tick);
    }
}

void TextureCache::TouchSamplers(std::span<const uint64_t> keys) {
    std::scoped_lock lock(sampler_mutex);
    for (const uint64_t key : keys) {
        if (const auto it = sampler_map.find(key); it != sampler_map.end()) {
            sampler_lru.Promote(it->second.lru_node, cache_tick);
        }
    }
}

void TextureCache::SetSamplerLimits(uint32_t allowed) {
    sampler_limits = MakeSamplerLimits(allowed);
}

bool TextureCache::DownloadPending(ImageId id) {
    std::scoped_lock lock(download_mutex);
    return download_images.contains(id.index);
}

void TextureCache::MarkForDownload(ImageId id) {
    // Pending downloads are kept by slot index under their own mutex, so this does not need the
    // cache lock. Marking an image twice leaves one entry.
    std::scoped_lock lock(download_mutex);
    download_images.insert(id.index);
}

// ---- Device-facing steps.

DeviceMemoryStatus TextureCache::QueryDeviceMemory() const {
    // The empty status means there are no device figures, and the caller goes on with the cache's
    // own count.
    if (instance == nullptr || !instance->GetCapabilities().memory_budget) {
        return {};
    }
    // The driver is asked at most every kDeviceMemoryQueryInterval; between its answers
    // collection goes on with the cache's own count, which registration keeps current.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t last = last_device_query_ns.load(std::memory_order_relaxed);
    // Zero means the driver has not been asked yet, so the first call always goes through.
    if (last != 0 && now - last < std::chrono::nanoseconds(kDeviceMemoryQueryInterval).count()) {
        return {};
    }
    last_device_query_ns.store(now, std::memory_order_relaxed);
    const Vulkan::Instance::MemoryFigures figures = instance->GetDeviceMemoryFigures();
    return {true,
            instance->GetProperties().deviceType == vk::PhysicalDeviceType::eIntegratedGpu,
            figures.usage, figures.budget};
}

void TextureCache::DeferOperation(Common::UniqueFunction<void> operation) {
    ASSERT_MSG(scheduler != nullptr, "Texture cache without a device defers a deletion");
    scheduler->DeferOperation(std::move(operation));
}

TextureCache::ImageMemory TextureCache::ImageMemoryUse() {
    ImageMemory use;
    image_slots.ForEach([&](ImageId, const Image& image) {
        ++use.images;
        // An image can have several backings, so this sums what was really allocated for each.
        // memory_in_use differs: registration adds the rounded guest size to it.
        for (const BackingImage& backing : image.backings) {
            use.bytes += backing.image.allocation_size;
        }
    });
    return use;
}

} // namespace VideoCore

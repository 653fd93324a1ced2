// The one way out of the cache: per-submission collection of images and
// samplers under memory or sampler pressure, release from the registry, and
// deletion deferred until the GPU is past the work that may use the image.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// The environment is read once, at the first call; later changes have no effect. CollectImages
// takes zero as no override.
uint64_t GcBudgetOverride() {
    static const uint64_t budget = GcBudgetFromValue(std::getenv("DUSKREND_GC_BUDGET_MB"));
    return budget;
}

// Also read only once. The first character decides: "1", "true" and "yes" turn timing on, while
// "on" leaves it off.
bool CollectTimed() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_FRAME_STATS");
        return value && (value[0] == '1' || value[0] == 't' || value[0] == 'y');
    }();
    return on;
}

// Stops at zero instead of wrapping: tick 100 less 16 is 84, but tick 5 less 16 is 0. A wrapped
// value would make the whole use list look old.
uint64_t TicksBack(uint64_t tick, uint64_t back) {
    return tick > back ? tick - back : 0;
}

} // namespace

void TextureCache::OnSubmit() {
    struct AdvanceTick {
        std::atomic<uint64_t>& tick;
        // Runs when OnSubmit ends, so the host writes and both collections still see the tick of
        // the submission that is closing.
        ~AdvanceTick() { tick.fetch_add(1); }
    } advance{cache_tick};
    // The queue's flag is read without the lock: a quiet submission below the trigger takes none.
    if (host_writes_pending.load(std::memory_order_acquire)) {
        CacheLock lock(*this);
        ProcessHostWrites();
    }
    CollectImages();
    CollectSamplers();
}

// Refreshes the memory figures, then runs the passes if usage has reached the collect threshold.
// The cache lock is taken only for the passes.
void TextureCache::CollectImages() {
    const auto start = std::chrono::steady_clock::now();
    const DeviceMemoryStatus memory = QueryDeviceMemory();
    // Without budget information, memory_in_use and the thresholds keep the values they already
    // have.
    if (memory.has_budget) {
        memory_in_use = memory.usage;
        if (GcBudgetOverride() != 0 || memory.integrated) {
            // An override wins over the reported budget. If the result is zero, the earlier
            // thresholds stay, since thresholds built from zero would keep collection running all
            // the time.
            const uint64_t budget = GcBudgetOverride() != 0 ? GcBudgetOverride() : memory.budget;
            if (budget != 0) {
                const MemoryThresholds thresholds = BudgetMemoryThresholds(budget);
                collect_threshold = thresholds.collect;
                pressure_threshold = thresholds.pressure;
                critical_threshold = thresholds.critical;
            }
        }
    }
    if (memory_in_use < collect_threshold) {
        return;
    }
    {
        CacheLock lock(*this);
        RunPasses(false);
    }
    if (CollectTimed()) {
        // The start was taken at the top, so the total includes the memory query and the wait for
        // the lock.
        CollectNanoseconds().fetch_add(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()),
            std::memory_order_relaxed);
    }
}

// Walks the use list up to an age limit, letting CleanUp decide on each image. A forced call skips
// the ordinary pass and goes straight to the aggressive one, whatever the usage. The caller must
// hold the cache lock.
void TextureCache::RunPasses(bool force_aggressive) {
    CollectPass pass;
    auto clean_up = [&](ImageId id) { CleanUp(id, pass); };
    if (!force_aggressive) {
        pass.pressured = memory_in_use >= pressure_threshold;
        pass.num_deletions = pass.pressured ? 20 : 10;
        // At tick 1000, a pressured pass looks at images last used up to tick 920 and may delete
        // 20; an ordinary one goes up to tick 984 and may delete 10.
        image_lru.ForEachUpTo(TicksBack(cache_tick, pass.pressured ? 80 : 16), clean_up);
    }
    if (force_aggressive || memory_in_use >= critical_threshold) {
        // Worked out afresh, because CleanUp may have cleared the flag or brought usage down
        // during the first pass.
        pass.pressured = memory_in_use >= pressure_threshold;
        pass.aggressive = true;
        pass.num_deletions = 40;
        image_lru.ForEachUpTo(TicksBack(cache_tick, 160), clean_up);
    }
    const auto now = std::chrono::steady_clock::now();
    // Printed at most once in five seconds, and only under pressure or after a write-back. The two
    // counters keep adding up between reports.
    if ((pass.pressured || written_back_since_report != 0) &&
        now - last_pressure_report >= std::chrono::seconds(5)) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu images "
                    "evicted, %llu written back since the last report\n",
                    static_cast<unsigned long long>(memory_in_use >> 20),
                    static_cast<unsigned long long>(pressure_threshold >> 20),
                    static_cast<unsigned long long>(critical_threshold >> 20),
                    static_cast<unsigned long long>(evicted_since_report),
                    static_cast<unsigned long long>(written_back_since_report));
        std::fflush(stdout);
        last_pressure_report = now;
        evicted_since_report = 0;
        written_back_since_report = 0;
    }
}

// Decides whether one old image may leave the cache, writes it back first if needed, and shrinks
// the pass's allowance as memory recovers.
void TextureCache::CleanUp(ImageId id, CollectPass& pass) {
    // The walk itself does not stop when the allowance is spent, so the remaining images fall
    // through here untouched.
    if (pass.num_deletions == 0) {
        return;
    }
    // Charged before the image is judged, so one that ends up staying still uses up a turn. An
    // allowance of 10 therefore means ten images looked at, not ten evicted.
    --pass.num_deletions;
    const Image& image = image_slots[id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::CacheCleanup);
    // Only an image the GPU has written and that has no dirty bit set needs a write-back; others
    // are released straight away.
    const bool download = (image.flags & GpuModified) && !(image.flags & Image::kDirtyBits);
    if (download) {
        // GPU content in a tiled layout is never written back here.
        if (image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned || !pass.pressured) {
            // Linear images are written back only under pressure, because DownloadImageMemory
            // waits for the GPU. Without pressure they stay.
            return;
        }
        if (!DownloadImageMemory(id)) {
            return;
        }
        ++written_back_since_report;
    }
    ++evicted_since_report;
    ReleaseImage(id);
    // Once usage is below critical, the rest of the allowance is cut: an aggressive 40 becomes 39
    // after the first release, then 39 >> 2 = 9. A pressured 20 becomes 19 >> 1 = 9 once usage is
    // also below the pressure mark. Clearing the flag makes each cut happen once per pass.
    if (memory_in_use < critical_threshold) {
        if (pass.aggressive) {
            pass.num_deletions >>= 2;
            pass.aggressive = false;
        } else if (pass.pressured && memory_in_use < pressure_threshold) {
            pass.num_deletions >>= 1;
            pass.pressured = false;
        }
    }
}

// Called with the lock held, when an allocation needs room. The order matters: the pass defers the
// deletions, the scheduler runs those the GPU has passed, and only then can the drain erase their
// slots.
void TextureCache::CollectForAllocation() {
    ASSERT_MSG(HoldsLock(), "Allocation collection without the texture cache lock");
    RunPasses(true);
    if (scheduler != nullptr) {
        // Deleted images free their memory once the GPU is past them.
        scheduler->PopPendingOperations();
    }
    DrainFreedImages();
}

// Works like RunPasses but is driven by the number of samplers instead of bytes, and does nothing
// below the pressure limit.
void TextureCache::CollectSamplers() {
    std::scoped_lock lock(sampler_mutex);
    sampler_count = sampler_map.size();
    if (sampler_count < sampler_limits.pressure) {
        return;
    }
    uint64_t num_deletions = 0;
    auto clean_up = [&](uint64_t key) {
        if (num_deletions == 0) {
            return;
        }
        --num_deletions;
        const auto it = sampler_map.find(key);
        ASSERT_MSG(it != sampler_map.end(), "Sampler {:#x} in the use list but not the map", key);
        // Copied out first, because erasing the map entry destroys the record that holds it.
        const uint64_t node = it->second.lru_node;
        sampler_map.erase(it);
        sampler_lru.Remove(node);
        // Bumped after the entry is gone, so a thread that reads the new value with acquire also
        // sees the removal.
        sampler_epoch.fetch_add(1, std::memory_order_release);
    };
    const bool high = sampler_count >= sampler_limits.high;
    num_deletions = high ? 20 : 10;
    sampler_lru.ForEachUpTo(TicksBack(cache_tick, high ? 80 : 16), clean_up);
    // Uses the count taken at the start, not the one left by the first walk, so a cache that
    // starts out critical gets both walks, the second with a fresh allowance of 40.
    if (sampler_count >= sampler_limits.critical) {
        num_deletions = 40;
        sampler_lru.ForEachUpTo(TicksBack(cache_tick, 160), clean_up);
    }
}

// Takes an image out for good. Pending readbacks are settled while the image is still registered;
// the watch and the registration then go before DeleteImage, which asserts that both are gone.
void TextureCache::ReleaseImage(ImageId id) {
    {
        const Image& image = image_slots[id];
        ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                         ReadbackSource::ImageFree);
    }
    ReleaseWatch(id);
    UnregisterImage(id);
    DeleteImage(id);
}

// Removes what other tables know about the image and defers the rest. The slot and its views stay
// valid until DrainFreedImages, because recorded GPU work may still use them.
void TextureCache::DeleteImage(ImageId id) {
    Image& image = image_slots[id];
    CancelReadbacks(image.info.guest_address, image.info.guest_size, true);
    ASSERT_MSG(image.watch_begin == 0 && image.watch_end == 0, "Image was not untracked");
    ASSERT_MSG(!(image.flags & Registered), "Image was not unregistered");
    const uint64_t address = image.info.guest_address;
    if (image.flags & Aliased) {
        if (const auto it = alias_map.find(address); it != alias_map.end()) {
            AliasEntry& entry = it.value();
            // The generation is compared as well as the id, so an entry that now refers to a newer
            // image in the same slot is left alone.
            if ((entry.pending == id && entry.pending_generation == image.generation) ||
                (entry.primary == id && entry.primary_generation == image.generation)) {
                // Forgets the pending and primary images but keeps the count, which the code below
                // still needs.
                entry = AliasEntry{.count = entry.count};
            }
            // A count of 3 drops to 2 and the entry stays. At 2, removing this image leaves a
            // single one with nothing to alias, so the entry goes and the flag is cleared on the
            // images left at this address.
            if (entry.count > 2) {
                --entry.count;
            } else {
                // Images that share the base address also share its page, so this one page is
                // enough to find them.
                if (const ImageIds* page = image_pages.Find(address >> ImagePageTable::kPageBits)) {
                    for (const ImageId other_id : *page) {
                        Image& other = image_slots[other_id];
                        if (other_id == id || other.info.guest_address != address) {
                            continue;
                        }
                        // Tried both ways round, since either image may be the one that can be
                        // copied into the other.
                        if (GetAliasCopyExtent(other.info, image.info) ||
                            GetAliasCopyExtent(image.info, other.info)) {
                            other.flags &= ~Aliased;
                        }
                    }
                }
                alias_map.erase(address);
            }
        }
    }
    // These addresses were stored by FindRenderTarget and FindDepthTarget; zero means that kind of
    // metadata was not registered for the image.
    for (const uint64_t meta : {image.info.cmask_address, image.info.fmask_address,
                                image.info.htile_address}) {
        if (meta != 0) {
            EraseMetadata(meta);
        }
    }
    {
        std::scoped_lock lock(download_mutex);
        download_images.erase(id.index);
    }
    // Runs once the GPU is past the current work. It only queues the id, captured by value, and
    // sets the flag; erasing is left to DrainFreedImages.
    DeferOperation([this, id] {
        std::scoped_lock lock(freed_mutex);
        freed_images.push_back(id);
        has_freed_images.store(true, std::memory_order_release);
    });
}

// Erases the slots of images whose deferred deletion has run. The atomic flag lets the common
// case, an empty list, return without taking the mutex.
void TextureCache::DrainFreedImages() {
    if (!has_freed_images.load(std::memory_order_acquire)) {
        return;
    }
    // A lock-free reader may be reading one of these: the next drain frees them.
    if (LockFreeReadsRunning()) {
        // Nothing is lost by returning here: the list and the flag stay as they are.
        postponed_drains.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::vector<ImageId> freed;
    {
        std::scoped_lock lock(freed_mutex);
        // The list is swapped out and the flag cleared under one lock, so an id pushed afterwards
        // sets the flag again and is found by the next drain. The slots are then freed without
        // holding freed_mutex.
        freed.swap(freed_images);
        has_freed_images.store(false, std::memory_order_release);
    }
    for (const ImageId id : freed) {
        FreeSlots(id);
    }
}

// The first kReaderSlots callers get slots 0, 1, 2 and so on; later ones all get kReaderSlots. The
// value is stored plus one, so slot 0 is kept as 1 and zero stays free to mean no slot.
uint32_t TextureCache::AssignReaderSlot() {
    static std::atomic<uint32_t> next_slot{0};
    const uint32_t slot = std::min(next_slot.fetch_add(1, std::memory_order_relaxed), kReaderSlots);
    reader_slot = slot + 1;
    return slot;
}

// Checks the shared counter first and then the per-slot ones. A single non-zero count is enough to
// postpone the drain.
bool TextureCache::LockFreeReadsRunning() const {
    if (lock_free_readers.load(std::memory_order_seq_cst) != 0) {
        return true;
    }
    return std::any_of(reader_counts.begin(), reader_counts.end(), [](const ReaderCount& reader) {
        return reader.count.load(std::memory_order_seq_cst) != 0;
    });
}

// The views go first, because their ids live in the backings and would be lost with the image. A
// BindingViewCache that still names one of them then fails the Contains check in FindTexture.
void TextureCache::FreeSlots(ImageId id) {
    Image& image = image_slots[id];
    for (BackingImage& backing : image.backings) {
        for (const Common::SlotId view : backing.view_ids) {
            view_slots.erase(view);
        }
        backing.view_ids.clear();
    }
    image_slots.erase(id);
}

} // namespace VideoCore

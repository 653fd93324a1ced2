#pragma once
// The texture cache's registry of guest images: slot vectors of images and
// views, the 1 MiB page table that finds them by guest address, the use list
// that orders them for eviction, their write watches, aliases, staleness
// (invalidation, host writes, reload, unmap, refresh) and their way out
// (collection, release, deferred deletion).
//
// Threads: every entry point that reads or changes the registry, the use
// lists or an image's fields takes cache_mutex (TouchImage included); the
// helpers named "Locked" or documented as internal expect it held. A deferred
// deletion runs on whichever thread pops the scheduler's operations, which may
// hold the scheduler's lock while the cache's lock is held elsewhere to queue
// one: it only hands its id over, and the next holder of the cache's lock
// frees the slot (taking the lock drains them). Nothing under the lock reads
// guest memory through the protected view (hashes read the host view), so a
// write fault on a watched page never re-enters the lock.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>
#include <vulkan/vulkan.hpp>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "common/unique_function.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_page_table.h"
#include "video_core/texture_cache/image_request.h"
#include "video_core/texture_cache/image_view.h"

namespace AmdGpu {
class Liverpool;
struct Sampler;
}
namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
struct StagingBufferRef;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class BufferCache;
class PageManager;
class Sampler;
class StreamBuffer;
class TileManager;
class BlitHelper;
class ImageReadbacks;
class ReadbackDevice;
class ImageDiagnostics;
struct ImageDownload;

// Who asks for an image readback, by value.
enum class ReadbackSource : uint8_t {
    Unknown = 0,
    BufferObtain = 1,
    BufferForImage = 2,
    BufferUpload = 3,
    CpuWrite = 4,
    CpuRead = 5,
    ImageDownload = 6,
    GpuPartialWrite = 7,
    ImageRefresh = 8,
    CacheCleanup = 9,
    ImageFree = 10,
};
const char* ReadbackSourceName(ReadbackSource source);

// Images at one guest address that can be copied into one another.
struct AliasEntry {
    uint64_t primary_generation = 0;
    uint64_t pending_generation = 0;
    ImageId primary{};
    ImageId pending{};
    uint32_t count = 0;
};

// How often the driver is asked for its memory figures.
inline constexpr std::chrono::milliseconds kDeviceMemoryQueryInterval{100};

// The device's memory as collection sees it; without a budget (or between driver queries) there
// are no new figures.
struct DeviceMemoryStatus {
    bool has_budget = false;
    bool integrated = false;
    uint64_t usage = 0;
    uint64_t budget = 0;
};

struct MemoryThresholds {
    uint64_t collect = 0;
    uint64_t pressure = 0;
    uint64_t critical = 0;
    bool operator==(const MemoryThresholds&) const = default;
};
// At construction: from the device's total budget, or fixed without one.
MemoryThresholds InitialMemoryThresholds(std::optional<uint64_t> total_budget);
// Per collection: 70 %, 85 % and 95 % of a non-zero budget.
MemoryThresholds BudgetMemoryThresholds(uint64_t budget);
// The DUSKREND_GC_BUDGET_MB text in bytes; 0 when unset or not a number.
uint64_t GcBudgetFromValue(const char* value);

struct SamplerLimits {
    uint64_t pressure = 0;
    uint64_t high = 0;
    uint64_t critical = 0;
};
SamplerLimits MakeSamplerLimits(uint32_t allowed);

// Bytes a download writes: the guest layout of mip 0 (its pitch and height) over every depth
// slice and layer, in 64 bits.
uint64_t ImageDownloadSize(const ImageInfo& info);

// Why the device cannot create an image of the description's extent or layer count, or null.
const char* ExtentPastLimits(const ImageInfo& info, const vk::PhysicalDeviceLimits& limits);

// DUSKREND_PARTIAL_HEIGHT_VIEWS: on unless its text starts with '0'.
bool PartialHeightViewsFromValue(const char* value);

// The lines logged before an overlap at one address that no rule resolves ends the process.
std::string OverlapReport(const ImageInfo& cached, uint64_t cached_last_gpu_tick,
                          const ImageInfo& requested, uint32_t merged_id, ImageBindKind kind,
                          uint64_t current_tick);

class TextureCache {
public:
    // Live images and the device memory allocated for them.
    struct ImageMemory {
        uint64_t images = 0;
        uint64_t bytes = 0;
    };
    ImageMemory ImageMemoryUse();
    static constexpr uint32_t kNoImage = 0xFFFFFFFF;
    static constexpr uint64_t kAddressLimit = ImagePageTable::kAddressLimit;
    enum class MetadataType : uint8_t { CMask = 0, FMask = 1, HTile = 2 };
    struct Metadata {
        MetadataType kind;
        uint32_t clear_value;
    };

    // A cache without a device: it holds no image and finds none (for buffer-cache programs
    // that run without the texture side).
    TextureCache();
    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                 BufferCache& buffer_cache, PageManager& page_manager);
    // Without a buffer cache: refreshes must be recorded by a subclass (tests).
    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, StreamBuffer& stream_buffer,
                 PageManager& page_manager);
    virtual ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // ---- Services to the buffer cache.
    bool ResolveReadbacks(uint64_t addr, uint64_t size, bool on_gpu_thread, ReadbackSource source);
    void CancelReadbacks(uint64_t addr, uint64_t size, bool exact);
    // For the rasterizer: whether a pending readback watches a page of the range, and a counter
    // of queued readbacks (both 0 without deferred readback or in stale mode).
    bool IsReadbackPending(uint64_t addr, uint64_t size);
    uint64_t ReadbackGeneration() const;
    // The image that starts at addr (kNoImage for none): the one candidate, or among several
    // the one of exactly `size` bytes. With require_gpu_written only images whose GPU-written
    // content guest memory lacks are candidates. Takes cache_mutex.
    uint32_t FindImageFromRange(uint64_t addr, uint64_t size, bool require_gpu_written);
    void TouchImage(uint32_t image) { TouchImage(ImageId{image}); }
    Image& GetImage(uint32_t image) { return ImageAt(ImageId{image}); }
    void TileImage(uint32_t image, std::span<const vk::BufferImageCopy> copies, Buffer* target,
                   uint64_t target_offset);
    std::optional<MetadataType> FindMetadata(uint64_t addr) const;
    // Moves on every insert or erase of metadata: FindMetadata's answer for any address is
    // unchanged while it holds. Read it before the search it stamps.
    uint64_t MetadataGeneration() const { return metadata_epoch.load(std::memory_order_seq_cst); }
    // Seq_cst: read inside lock-free reads, it orders against a drain (see LockFreeReads).
    uint64_t Generation() const { return registry_epoch.load(std::memory_order_seq_cst); }
    uint64_t FindCalls() const { return find_calls.load(std::memory_order_relaxed); }

    // ---- Locking.
    // How often the calling thread has taken the cache lock (any cache).
    static uint64_t CacheLockTakes();
    class CacheLock {
    public:
        explicit CacheLock(TextureCache& cache);
        ~CacheLock();
        CacheLock(const CacheLock&) = delete;
        CacheLock& operator=(const CacheLock&) = delete;

    private:
        TextureCache& cache;
    };
    // Run at the start of every take of the lock, before it is taken: the rasterizer waits
    // there for a texture-bind task the taking thread posted, so that a task that binds without
    // the lock never overlaps a holder on its own poster's side. Set while no thread takes it.
    using LockGuard = void (*)(void* context);
    void SetLockGuard(LockGuard guard, void* context) {
        lock_guard = guard;
        lock_guard_context = context;
    }
    LockGuard GetLockGuard() const { return lock_guard; }
    void* GetLockGuardContext() const { return lock_guard_context; }
    // Only the owner ever finds its own id there, so no ordering is needed.
    bool HoldsLock() const {
        return cache_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // Moves each time any thread takes the cache lock. Read under the lock, it stamps what the
    // holder saw: while it stays, no image has been registered, released, freed, flagged or
    // touched by anyone else.
    uint64_t LockEpoch() const { return lock_epoch.load(std::memory_order_seq_cst); }
    // Without the lock, for the thread that records draws: whether what a holder of the lock
    // touched and read at `epoch` in cache tick `tick` is still current (nobody has taken the
    // lock since, the tick has not moved and no freed image waits for the lock's next holder).
    bool TouchIsCurrent(uint64_t epoch, uint64_t tick) const;

    // Reads of images and views without the lock (memo hits) announce themselves for their
    // whole length: no image or view is destroyed while one runs, so a slot they read is never
    // freed under them nor handed to a new image. A drain that finds one running keeps its list
    // for the next holder of the lock; it never waits.
    // Why a reader never reads a freed slot: every freed image was unregistered (the generation
    // moved) and every drain runs after a take of the lock (the lock epoch moved) before it
    // reads the reader count; the announcement, the count's read and those moves are seq_cst.
    // A drain that reads the count before a reader announces precedes the announcement in the
    // single order of seq_cst operations, so the reader's later seq_cst read of the generation
    // or the lock epoch finds it moved past what its memo kept, and the reader reads no image
    // the memo named. A drain that reads after the announcement finds the reader counted (or
    // its end, whose release orders its reads before the frees). A slot is reused only after
    // a free, so an id a reader compares never names a new image during its read.
    // Each of the first kReaderSlots reading threads counts in a line of its own that only it
    // writes: its announcement is a seq_cst store and its end a release store, no locked add.
    // Later threads share one counter.
    void BeginLockFreeReads() {
        if (std::atomic<uint32_t>* own = OwnReaderCount()) {
            own->store(own->load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        } else {
            lock_free_readers.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    void EndLockFreeReads() {
        if (std::atomic<uint32_t>* own = OwnReaderCount()) {
            own->store(own->load(std::memory_order_relaxed) - 1, std::memory_order_release);
        } else {
            lock_free_readers.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    static constexpr uint32_t kReaderSlots = 8;
    // Whether any thread is inside lock-free reads now (seq_cst, as a drain reads it).
    bool LockFreeReadsRunning() const;
    class LockFreeReads {
    public:
        explicit LockFreeReads(TextureCache& cache_) : cache(cache_) {
            cache.BeginLockFreeReads();
        }
        ~LockFreeReads() { cache.EndLockFreeReads(); }
        LockFreeReads(const LockFreeReads&) = delete;
        LockFreeReads& operator=(const LockFreeReads&) = delete;

    private:
        TextureCache& cache;
    };
    // Drains that kept their list because lock-free reads were running.
    uint64_t PostponedDrains() const { return postponed_drains.load(std::memory_order_relaxed); }

    // ---- Images. Ids and references stay valid until the image's slot is freed.
    Image& ImageAt(ImageId id) { return image_slots[id]; }
    bool IsLive(ImageId id) const { return image_slots.Contains(id); }
    // Creates and registers an image; an invalid id (and one error line) when its extent passes
    // the device's image limits or its guest range leaves the registry's address space.
    ImageId InsertImage(const ImageInfo& info);
    void TouchImage(ImageId id);
    // The live ones of the images, under one lock.
    void TouchImages(std::span<const uint32_t> images);

    // ---- Lookup (each takes cache_mutex).
    // The cached image holding the request's guest memory, found, merged or created; never the
    // invalid id. A request at address 0 or with a refused description gets NullImage() (a
    // target NullTarget()), and so does a texture, storage image, colour or depth target whose
    // range is not wholly mapped: refused, with one error line per range until memory is mapped.
    ImageId FindImage(ImageRequest& request, bool exact_format = false);
    // A 1x1 image owned by the cache, never registered: what unusable requests are bound to.
    ImageId NullImage();
    // The same for refused colour and depth targets: the sample counts a pass switches its
    // targets to never reach the textures bound to NullImage() in the same draw.
    ImageId NullTarget();
    bool IsNullImage(ImageId id) const { return id == null_image || id == null_target; }
    // Makes the image's content current before the GPU reads it.
    void PrepareImage(ImageId id);
    // Whether the image needs no cache work before use in this tick: no host write is queued,
    // it is registered with no dirty state and no alias, and it was touched in this tick.
    bool IsImagePrepared(ImageId id) const;
    // The GPU is about to write the image: orders it among its aliases.
    void MarkWritten(ImageId id);

    // ---- Binding lookups (each takes cache_mutex). The view stays valid until its image's
    // slots are freed.
    ImageView& FindTexture(ImageId id, ImageRequest& request, BindingViewCache* cache,
                           bool prepare);
    ImageView& FindRenderTarget(ImageId id, ImageRequest& request);
    ImageView& FindDepthTarget(ImageId id, ImageRequest& request);
    // Takes sampler_mutex only.
    vk::Sampler GetSampler(const AmdGpu::Sampler& descriptor, uint64_t border_table_base,
                           bool compare_enable, float extra_lod_bias);
    static uint64_t SamplerKey(const AmdGpu::Sampler& descriptor, bool compare_enable,
                               float extra_lod_bias);
    // Whether GPU-written images are also queued for readback when linear; read once from
    // DUSKREND_READBACK_LINEAR at construction.
    void SetReadbackLinear(bool on) { readback_linear = on; }
    bool ReadbackLinear() const { return readback_linear; }
    // Page walks FindImage made (a lookup-slot hit makes none).
    uint64_t LookupWalks() const { return lookup_walks.load(std::memory_order_relaxed); }

    // ---- Lookup steps (cache_mutex held).
    struct OverlapResult {
        ImageId image{};
        int32_t mip = -1;
        int32_t layer = -1;
    };
    OverlapResult ResolveOverlap(const ImageInfo& info, ImageBindKind kind, ImageId cache_id,
                                 ImageId merged_id, bool allow_partial_view);
    ImageId ResolveDepthOverlap(const ImageInfo& info, ImageBindKind kind, ImageId cache_id);
    ImageId ReplaceImage(const ImageInfo& info, ImageId cache_id);
    void PrepareImageLocked(ImageId id);
    void MarkWrittenLocked(ImageId id);
    // The only writers of `metadata`; an insert over an existing address keeps the old entry.
    void InsertMetadata(uint64_t addr, Metadata entry);
    void EraseMetadata(uint64_t addr);
    void SyncAliases(ImageId id);
    bool ApplyPendingAliasWrite(AliasEntry& entry);
    void CopyAliasContent(ImageId source, ImageId target, const vk::Extent3D& extent);

    // ---- Registry (cache_mutex held).
    // False, with one error line, for an image whose range passes 2^40.
    bool RegisterImage(ImageId id);
    void UnregisterImage(ImageId id);
    void TrackImage(ImageId id);
    void TrackImageHead(ImageId id);
    void TrackImageTail(ImageId id);
    void ReleaseWatch(ImageId id);
    void ReleaseWatchHead(ImageId id);
    void ReleaseWatchTail(ImageId id);
    void MarkForHashCheck(ImageId id);
    void TouchImageLocked(Image& image);
    // Images whose guest range intersects [addr, addr + size), each once, in page order.
    ImageIds ImagesInRange(uint64_t addr, uint64_t size);
    const ImageIds* PageEntry(uint64_t page) { return image_pages.Find(page); }
    std::optional<AliasEntry> AliasAt(uint64_t addr) const;

    // ---- Invalidation and refresh.
    // Guest memory was mapped; any thread.
    void MapMemory(uint64_t address, uint64_t size);
    void InvalidateMemory(uint64_t address, uint64_t size);
    void InvalidateMemoryFromGPU(uint64_t address, uint64_t size);
    void QueueHostWrite(uint64_t address, uint64_t size);
    // cache_mutex held.
    void ProcessHostWrites();
    uint32_t ReloadFromGuest();
    void UnmapMemory(uint64_t address, uint64_t size);
    // cache_mutex held.
    void RefreshImage(ImageId id);

    // ---- Downloads (command-processor thread). Drains the download set: copies waited for at
    // once, or queued as deferred readbacks. Takes cache_mutex, then the readback lock, then
    // download_mutex.
    void ProcessDownloadImages();
    // Records one copy into a dedicated staging buffer; nothing unless the image is GPU-written.
    // cache_mutex held.
    std::optional<ImageDownload> RecordImageDownload(ImageId id);
    ImageReadbacks& Readbacks() { return *readbacks; }

    // ---- Diagnostics. A raw dump of mip 0, layer 0 and slice 0 into the dump folder.
    void DiagDumpImage(ImageId id, std::string_view label);
    // The image report every 5 s (DUSKREND_PERF_DIAG).
    void ReportImageStats();
    // cache_mutex held.
    void RecordPartialHeightView(const ImageInfo& requested, const ImageInfo& image,
                                 ImageBindKind kind);
    // Whether lookups fill the image report's tables; DUSKREND_PERF_DIAG at construction.
    void SetImageStats(bool on) { image_stats_on = on; }
    ImageDiagnostics& Diagnostics() { return *diagnostics; }
    // The raw dumps' process-wide file sequence number.
    static std::atomic<uint32_t>& DiagDumpSequence();

    // ---- Eviction and deletion.
    void OnSubmit();
    // cache_mutex held.
    void ReleaseImage(ImageId id);
    void DeleteImage(ImageId id);
    // The extra pass an allocation that ran out of memory gets before it is retried:
    // aggressive, then the deferred deletions whose GPU work is done. cache_mutex held.
    void CollectForAllocation();

    // ---- Samplers (the sampler lookup fills these).
    void AddSampler(uint64_t key, std::unique_ptr<Sampler> sampler);
    size_t SamplerCount();
    bool HasSampler(uint64_t key);
    void TouchSampler(uint64_t key);
    // Marks samplers used at the current tick under one lock (the ones no longer held are
    // passed over).
    void TouchSamplers(std::span<const uint64_t> keys);
    // Moves whenever a sampler is dropped or replaced: a handle taken while it stays holds.
    uint64_t SamplerEpoch() const { return sampler_epoch.load(std::memory_order_acquire); }
    void SetSamplerLimits(uint32_t allowed);

    // ---- State read by the statistics and tests.
    uint64_t MemoryInUse() const { return memory_in_use.load(); }
    uint64_t CacheTick() const { return cache_tick.load(); }
    MemoryThresholds Thresholds() const {
        return {collect_threshold, pressure_threshold, critical_threshold};
    }
    const SamplerLimits& GetSamplerLimits() const { return sampler_limits; }
    size_t ImageSlotCapacity() const { return image_slots.capacity(); }
    size_t LiveImageCount() const { return image_slots.size(); }
    uint64_t EvictedSinceReport() const { return evicted_since_report; }
    bool DownloadPending(ImageId id);
    void MarkForDownload(ImageId id);

    // Process-wide counters read by the frame statistics.
    static std::atomic<uint64_t>& RegistrationCount();
    static std::atomic<uint64_t>& UploadedBytes();
    static std::atomic<uint64_t>& RefreshNanoseconds();
    static std::atomic<uint64_t>& CollectNanoseconds();

protected:
    // The device-facing steps; tests replace them to record what the cache asks for.
    // Detiles the image's guest bytes and uploads the copies (offsets relative to them).
    virtual void UploadImageBytes(Image& image, std::span<vk::BufferImageCopy> copies);
    virtual DeviceMemoryStatus QueryDeviceMemory() const;
    virtual void DeferOperation(Common::UniqueFunction<void> operation);
    // Downloads a GPU-written image into guest memory now, waiting for it; false keeps the image
    // cached.
    virtual bool DownloadImageMemory(ImageId id);
    // Downloaded bytes into guest memory through the runtime's host view.
    virtual bool WriteDownloadedBytes(uint64_t address, std::span<const uint8_t> bytes);
    // XXH3 of guest bytes, read through the runtime's host view (never the watched one).
    virtual uint64_t HashGuestMemory(uint64_t address, uint64_t size) const;
    enum class ImageCopyKind : uint8_t {
        Whole,         // every mip both have
        Mip,           // all of src into dst's mip `mip` from layer `layer`
        ColorAndDepth, // between colour and depth images at one address
        Alias,         // mip 0 over `extent`
    };
    virtual void CopyImageContent(ImageCopyKind kind, Image& src, Image& dst, uint32_t mip,
                                  uint32_t layer, const vk::Extent3D& extent);
    // The scheduler's current tick: how long ago the GPU last used an image.
    virtual uint64_t GpuTick() const;
    // Writes the image's texels to guest memory in its guest layout, waiting for the GPU;
    // false (image kept) when that cannot be done. cache_mutex held.
    virtual bool WriteBackImage(ImageId id);
    // Through the host view: the guest's page protection does not stop them.
    virtual bool WriteGuestMemory(uint64_t address, std::span<const uint8_t> bytes);
    virtual void ReadGuestMemory(uint64_t address, std::span<uint8_t> bytes) const;
    // How many of size bytes from address lie in contiguously mapped guest memory.
    virtual uint64_t MappedBytes(uint64_t address, uint64_t size) const;

private:
    class DeviceBridge;
    void InitReadbacks();
    // Guest bytes under a download's padding, so that writing the layout back keeps them.
    void FillPadding(const ImageInfo& info, const Vulkan::StagingBufferRef& staging,
                     uint64_t size);
    // A created image's key, reason and the cached image it met, for the image report.
    void NoteImageCreate(const ImageRequest& request, const char* reason, const ImageIds& met);

    struct SamplerEntry {
        std::unique_ptr<Sampler> sampler;
        uint64_t lru_node;
    };
    struct CollectPass {
        uint64_t num_deletions = 0;
        bool pressured = false;
        bool aggressive = false;
    };

    void InitCommon();
    void CollectImages();
    void CollectSamplers();
    void RunPasses(bool force_aggressive);
    void CleanUp(ImageId id, CollectPass& pass);
    void FreeSlots(ImageId id);
    // Frees the slots of the deletions the scheduler has run, unless lock-free reads are
    // running. cache_mutex held.
    void DrainFreedImages();
    void ClearAliasEntry(const Image& image);
    struct LookupSlot {
        uint64_t epoch = ~uint64_t{0};
        uint64_t address = 0;
        uint32_t size = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t depth = 0;
        vk::Format format{};
        AmdGpu::ImageType type{};
        ImageBindKind kind{};
        bool exact = false;
        uint8_t partial = 0;
        uint32_t levels = 0;
        uint32_t layers = 0;
        ImageId image{};
        int32_t mip = -1;
        int32_t layer = -1;
    };
    bool SlotHits(const LookupSlot& slot, const ImageInfo& info, ImageBindKind kind, bool exact,
                  uint8_t partial) const;
    ImageId CreateImage(const ImageInfo& info);
    // False, with the request's description refused, for a texture, storage image or target
    // not wholly in mapped memory.
    bool RangeMapped(ImageRequest& request);
    // True the first time since the last mapping that this range is refused for this kind.
    bool FirstRefusal(uint64_t address, uint64_t size, ImageBindKind kind);
    // Releases an overlapped image unless its GPU-written content would be lost: such content
    // is written back first, and the image stays cached when that cannot be done.
    bool ReleaseOverlapped(ImageId id);
    // An image at the request's address that a new image from guest memory will cover:
    // released when safe to delete, else kept, with its GPU-written content written back so
    // that the new image is made from it.
    void SettleOverlapped(ImageId id, bool safe);
    bool SafeToDelete(const Image& image) const;
    bool AliasSlotValid(ImageId id, uint64_t generation) const;
    void QueueDownloadLocked(ImageId id);
    ImageId NullImageLocked(ImageId& slot);
    // Walks the pages of [addr, addr + size) and takes the images for which take(image) holds.
    template <typename Take>
    ImageIds WalkPages(uint64_t addr, uint64_t size, Take&& take);
    uint64_t HashImage(const Image& image) const {
        return HashGuestMemory(image.info.guest_address, image.info.guest_size);
    }
    template <bool add>
    void UpdateWatchers(uint64_t address, uint64_t size);

    const Vulkan::Instance* instance = nullptr;
    Vulkan::Scheduler* scheduler = nullptr;
    Vulkan::Runtime* runtime = nullptr;
    AmdGpu::Liverpool* liverpool = nullptr;
    BufferCache* buffer_cache = nullptr;
    PageManager* page_manager = nullptr;
    std::unique_ptr<BlitHelper> blit_helper;
    std::unique_ptr<TileManager> tile_manager;

    Common::SlotVector<Image> image_slots;
    Common::SlotVector<ImageView> view_slots;

    tsl::robin_map<uint64_t, SamplerEntry> sampler_map;
    std::unordered_set<uint32_t> download_images;

    // Changed under the lock, read once without it to decide whether to collect.
    std::atomic<uint64_t> memory_in_use{0};
    uint64_t evicted_since_report = 0;
    uint64_t written_back_since_report = 0;
    std::chrono::steady_clock::time_point last_pressure_report{};
    // Steady-clock nanoseconds of the last driver memory query (0: none yet).
    mutable std::atomic<int64_t> last_device_query_ns{0};
    uint64_t collect_threshold = 0;
    uint64_t pressure_threshold = 0;
    uint64_t critical_threshold = 0;
    uint64_t sampler_count = 0;
    SamplerLimits sampler_limits{};
    // Written by the submitting thread, read by every thread that touches.
    std::atomic<uint64_t> cache_tick{0};

    Common::LruCache<ImageId> image_lru;
    Common::LruCache<uint64_t> sampler_lru;

    ImagePageTable image_pages;

    std::mutex cache_mutex;
    LockGuard lock_guard = nullptr;
    void* lock_guard_context = nullptr;
    std::atomic<std::thread::id> cache_owner{};
    std::atomic<uint64_t> lock_epoch{0};

    std::mutex host_write_mutex;
    struct HostWrite {
        uint64_t address;
        uint64_t size;
    };
    std::vector<HostWrite> host_writes;
    std::atomic<bool> host_writes_pending{false};

    tsl::robin_map<uint64_t, AliasEntry> alias_map;
    std::atomic<uint64_t> write_counter{0};
    std::atomic<uint64_t> registry_epoch{0};
    std::atomic<uint64_t> metadata_epoch{0};
    // An image was refused for its range since the last mapping.
    std::atomic<bool> refused_unmapped{false};
    // The ranges refused since the last mapping, newest last: a binding refused in every draw
    // says so once. A leaf lock.
    struct RefusedRange {
        uint64_t address;
        uint64_t size;
        ImageBindKind kind;
        bool operator==(const RefusedRange&) const = default;
    };
    std::mutex refused_mutex;
    std::vector<RefusedRange> refused_ranges;
    std::mutex sampler_mutex;
    std::atomic<uint64_t> sampler_epoch{0};
    std::mutex download_mutex;
    // Changed only through InsertMetadata and EraseMetadata, which move metadata_epoch.
    tsl::robin_map<uint64_t, Metadata> metadata;
    // Deletions the scheduler has run, waiting for the cache's lock; a leaf lock.
    std::mutex freed_mutex;
    std::vector<ImageId> freed_images;
    std::atomic<bool> has_freed_images{false};
    static uint32_t AssignReaderSlot();
    // The thread's reader slot + 1, 0 before its first lock-free read.
    static inline thread_local uint32_t reader_slot = 0;
    // The calling thread's line, null past the first kReaderSlots threads (given out once each).
    std::atomic<uint32_t>* OwnReaderCount() {
        const uint32_t slot = reader_slot != 0 ? reader_slot - 1 : AssignReaderSlot();
        return slot < kReaderSlots ? &reader_counts[slot].count : nullptr;
    }
    // Own lines: memo hits change them on every draw, beside the lock holders' fields.
    struct alignas(64) ReaderCount {
        std::atomic<uint32_t> count{0};
    };
    std::array<ReaderCount, kReaderSlots> reader_counts{};
    // Readers of threads without a slot.
    alignas(64) std::atomic<uint32_t> lock_free_readers{0};
    std::atomic<uint64_t> postponed_drains{0};
    std::atomic<uint64_t> find_calls{0};
    std::atomic<uint64_t> lookup_walks{0};
    std::unique_ptr<std::array<LookupSlot, 1024>> lookup_slots;
    ImageId null_image{};
    ImageId null_target{};
    bool readback_linear = false;
    bool image_stats_on = false;
    std::unique_ptr<ReadbackDevice> readback_device;
    std::unique_ptr<ImageReadbacks> readbacks;
    std::unique_ptr<ImageDiagnostics> diagnostics;
};

// Used by the cache's files for every range query.
template <typename Take>
ImageIds TextureCache::WalkPages(uint64_t addr, uint64_t size, Take&& take) {
    ImageIds taken;
    if (size == 0) {
        return taken;
    }
    // Ranges past the end of the address space are cut there.
    const uint64_t last = std::min(addr + std::min(size, ~addr) - 1, kAddressLimit - 1);
    for (uint64_t page = addr >> ImagePageTable::kPageBits;
         page <= last >> ImagePageTable::kPageBits; ++page) {
        ImageIds* entry = image_pages.Find(page);
        if (entry == nullptr) {
            // Skip to the next chunk.
            page |= ImagePageTable::kEntries - 1;
            continue;
        }
        for (const ImageId id : *entry) {
            Image& image = image_slots[id];
            if (image.flags & Visited) {
                continue;
            }
            if (take(image)) {
                image.flags |= Visited;
                taken.push_back(id);
            }
        }
    }
    for (const ImageId id : taken) {
        image_slots[id].flags &= ~Visited;
    }
    return taken;
}

} // namespace VideoCore

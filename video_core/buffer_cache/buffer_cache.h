#pragma once
// Vulkan buffers that hold current copies of guest memory: small read-only ranges through the
// stream buffer, everything else at a fixed place in sparse arena buffers whose blocks are backed
// on first use, with CPU-modified pages copied in before the GPU uses them.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/icl/interval_set.hpp>
#include <vulkan/vulkan.hpp>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache_arenas.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/stream_reuse.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace AmdGpu {
class Liverpool;
}
namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
struct SubmitInfo;
} // namespace Vulkan
namespace Core {
class MemoryManager;
}

namespace VideoCore {

class BufferStats;
class FaultManager;
struct ImageInfo;
class PageManager;
class TextureCache;

using CopyList = boost::container::small_vector<vk::BufferCopy, 4>;

// How an upload's guest bytes reach its staging buffer.
enum class UploadMode : uint8_t {
    Deferred,     // one host copy per run, later, before the GPU needs it
    PoolJobs,     // copy-pool jobs of just over 1 MiB each
    Synchronous,  // now, on this thread
    ParallelNow,  // now, through the pool's parallel loop
};
// Where a pool job starts: a copy and a byte offset into it (runs longer than a job are cut).
struct JobStart {
    size_t copy;
    uint64_t offset;
    bool operator==(const JobStart&) const = default;
};
struct UploadPlan {
    UploadMode mode;
    // Pool jobs: where every job after the first starts.
    std::vector<JobStart> job_starts;
};
// Chosen from the copies (sizes only), their total and the switched-off fast paths.
UploadPlan PlanUpload(const CopyList& copies, uint64_t total, uint64_t disabled_mask);

using ImageCopyList = boost::container::small_vector<vk::BufferImageCopy, 16>;
// One region per mip of the image, from mip 0 up while the mip ends within `room` bytes of the
// image's start, each at its offset in the guest layout (stencil is never copied).
ImageCopyList ImageSyncCopies(const ImageInfo& info, vk::ImageAspectFlags aspect, uint64_t room);

class BufferCache {
public:
    struct ImageLookupEntry {
        uint64_t addr = 0;
        uint32_t size = 0;
        uint64_t generation = ~0ull;
        // Stamped only when no metadata started at addr: the texture cache's metadata
        // generation then, else ~0.
        uint64_t metadata_generation = ~0ull;
    };
    using Result = std::pair<Buffer*, uint64_t>;
    // The guest bytes of one GPU-written run of a page as they were just before a CPU write.
    struct PageSnapshot {
        uint64_t addr;
        std::vector<uint8_t> bytes;
    };

    static constexpr uint64_t kStreamBufferSize = 0x8000000;
    // The stream buffer laps early here while the GPU keeps up: its pages stay the ones written
    // before (a fresh page costs a fault), and few enough to stay in the copying core's cache and
    // TLB (over a 4 MiB lap a frame's small copies met cold lines and took a sixth of the command
    // processor). It makes its pages resident this much at a time.
    static constexpr uint64_t kStreamEarlyLap = 256ull << 10;
    static constexpr uint64_t kStreamPagesAhead = 256ull << 10;
    static constexpr uint64_t kGdsBufferSize = 0x10000;
    static constexpr uint32_t kMaxStreamRead = 16384;
    // Stream reads up to this size are copied at once on the calling thread when the scheduler
    // records directly, or when the reuse memo has read their bytes already: a copy job and its
    // hand-off cost more than the copy.
    static constexpr uint32_t kInlineStreamRead = 256;
    // How far past a small stream read guest memory is fetched into the cache.
    static constexpr uint64_t kStreamReadAhead = 256;
    // Ranges that leave the guest address space are answered with this zero-filled buffer.
    static constexpr uint64_t kFallbackBufferSize = 0x10000;
    static constexpr uint64_t kSmallUploadLimit = 0xFFFFF;
    // Runs longer than this are cut into pool jobs of this size.
    static constexpr uint64_t kUploadJobSize = 0x100000;
    static constexpr uint64_t kImageChunk = 0x100000;

    // Bits of the runtime's switched-off fast paths.
    static constexpr uint64_t kSmallCopiesOffRecorder = (1ull << 4) | (1ull << 19);
    static constexpr uint64_t kSynchronousUploads = 1ull << 8;
    static constexpr uint64_t kNoImageLookupCache = 1ull << 10;
    static constexpr uint64_t kSynchronousStreamCopies = 1ull << 14;
    static constexpr uint64_t kNoFaultWindow = 1ull << 16;
    static constexpr uint64_t kNoPartialWriteSnapshots = 1ull << 50;
    // A readback fetches at least this much from the boundary at or below the address.
    static constexpr uint64_t kReadbackWindow = 0x80000;

    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCache& texture_cache, PageManager& page_manager);
    // For tests: the arena geometry from an imposed driver limit and sparse alignment.
    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCache& texture_cache, PageManager& page_manager,
                std::optional<uint64_t> max_buffer_size);
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    Result ObtainBuffer(uint64_t addr, uint32_t size, bool is_written, bool sync_from_image = false,
                        StreamReuse::Use use = StreamReuse::Use::Data);
    // A draw's index range: read as ObtainBuffer reads it, its stream copy remembered apart
    // from other reads, so that a range every draw reads stays bound at one place.
    Result ObtainIndexBuffer(uint64_t addr, uint32_t size);
    Result ObtainBufferForImage(uint64_t addr, uint32_t size);
    // A range shaders faulted on: always resident in an arena, however small.
    Result ObtainFaultedRange(uint64_t addr, uint32_t size);
    // Runs the fault manager's pass over the fault buffer; once per submission.
    void ProcessFaultBuffer();
    FaultManager& GetFaultManager() { return *fault_manager; }
    bool IsRegionGpuModified(uint64_t addr, uint64_t size) const;
    bool IsRegionCpuModified(uint64_t addr, uint64_t size);
    void SynchronizeDeferredRanges();
    void ReloadFromGuest();

    Buffer* GetArena(uint64_t first_block, uint64_t last_block);
    void EnsureResident(Buffer* arena, uint64_t first_block, uint64_t last_block);
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& submission);
    bool HasPendingArenaBinds() const { return !pending_binds.empty(); }
    void PrintSparseBindHang();

    bool SynchronizeRange(Buffer* buffer, uint64_t addr, uint32_t size, bool is_written,
                          bool sync_from_image);
    Buffer* UploadCopies(Buffer* buffer, CopyList& copies, uint64_t total);
    void SmallGuestCopy(const DuskRendCopy::Item& item);
    static void CopyGuestItem(const DuskRendCopy::Item* item);
    // Items of CopyGuestItem, copied under one hold of the guest-memory lock.
    static void CopyGuestItems(const DuskRendCopy::Item* items, size_t count);
    bool SynchronizeMemoryFromImage(Buffer* buffer, uint64_t addr, uint32_t size);

    // The CPU wrote or is about to write the range: GPU data under it comes back first.
    void InvalidateMemory(uint64_t addr, uint64_t size, bool on_gpu_thread);
    // A write fault on the range: as InvalidateMemory, but never through a partial-write
    // snapshot. The faulting store lands only on a writable page, and a snapshot's page stays
    // watched, so the store would fault again and again.
    void InvalidateForWriteFault(uint64_t addr, uint64_t size, bool on_gpu_thread);
    // A GPU-side store is about to land in the range without a fault: its pages become
    // CPU-modified at once unless one holds GPU data. True when one does; the pages from the
    // first such one on are left for InvalidateForWriteFault or InvalidateBeforeStoreLater.
    bool MarkStoreUnlessGpuData(uint64_t addr, uint64_t size);
    // The same on a thread that must wait neither for the command processor nor for the GPU
    // (the recorder thread, the copy pool): the range stops counting as GPU-written, then a
    // partial-write snapshot keeps the rest of the page's GPU bytes, or else a readback the
    // command processor runs later.
    void InvalidateBeforeStoreLater(uint64_t addr, uint64_t size);
    // After a write fault at addr: the surrounding fault window becomes CPU-modified.
    void ApplyFaultWindow(uint64_t addr);
    // Copies the GPU's data of the range back into guest memory; with is_write the range also
    // becomes CPU-modified (a partial-write snapshot may replace the copy).
    void ReadMemory(uint64_t addr, uint64_t size, bool is_write, bool on_gpu_thread);
    // Copies the GPU-written bytes of GPU-modified pages of the range into guest memory, waiting
    // for the GPU.
    void DownloadMemory(Buffer* buffer, uint64_t addr, uint64_t size);
    // The staging copies of the GPU-written bytes of one run of GPU-modified pages: each starts
    // at `total` in the staging buffer, which advances by its size rounded up to 64 bytes.
    static void AppendDownloadCopies(const boost::icl::interval_set<uint64_t>& written,
                                     uint64_t run, uint64_t run_size, uint64_t buffer_cpu_addr,
                                     CopyList& copies, uint64_t& total);
    // Saves the GPU-written runs of the page instead of a readback, when the write misses them.
    bool TryPartialWriteSnapshot(uint64_t addr, uint64_t size);
    // Drops the snapshots of the range.
    void UnmapMemory(uint64_t addr, uint64_t size);
    // The fault window in bytes (DUSKREND_FAULT_WINDOW, read once).
    static uint64_t FaultWindowSize();
    // The window a DUSKREND_FAULT_WINDOW text gives (null: unset); 4096 switches it off.
    static uint64_t FaultWindowFromValue(const char* value);
    // Snapshots taken since the last call (read and reset by the frame statistics).
    static uint64_t TakePartialWriteCount();

    // The arenas: how many, the guest span they cover and the device memory bound behind them.
    struct ArenaMemory {
        uint64_t arenas = 0;
        uint64_t span_bytes = 0;
        uint64_t resident_bytes = 0;
    };
    ArenaMemory ArenaMemoryUse() const;
    StreamBuffer& GetStreamBuffer() { return stream_buffer; }
    Buffer& GetGdsBuffer() { return gds_buffer; }
    Buffer& GetPageTableBuffer() { return *page_table_buffer; }
    Buffer& GetFallbackBuffer() { return *fallback_buffer; }
    MemoryTracker& GetMemoryTracker() { return memory_tracker; }
    Vulkan::Runtime& GetRuntime() { return runtime; }
    // Whether the caller is the command processor's thread.
    bool OnCommandProcessorThread() const;
    const ArenaGeometry& Geometry() const { return geometry; }
    const ResidentRanges& Resident() const { return resident; }
    Buffer* ArenaSlot(uint32_t index) const { return arena_table[index]; }
    uint64_t UploadedBytes() const { return uploaded_bytes.load(std::memory_order_relaxed); }
    // Bytes uploaded by every buffer cache of the process, read by the frame statistics.
    static std::atomic<uint64_t>& ProcessUploadedBytes();
    // Stream reads copied on the calling thread (kInlineStreamRead).
    uint64_t InlineStreamCopies() const { return inline_stream_copies; }
    // Stream reads answered with an earlier copy of unchanged bytes (StreamReuse).
    uint64_t StreamReuses() const { return stream_reuses; }
    // Whether the memo compares with bytes of its own instead of the ring's copy: chosen by the
    // ring's memory, set by tests to take the other way on the same device.
    bool StreamReuseKeepsBytes() const { return stream_reuse.KeepsBytes(); }
    void SetStreamReuseKeepsBytes(bool keep) { stream_reuse.SetKeepsBytes(keep); }
    vk::Semaphore SparseTimeline() const { return sparse_timeline.Handle(); }
    bool IsGpuWritten(uint64_t addr, uint64_t size);
    // Pages that hold partial-write snapshots.
    uint64_t SnapshotPages() const { return snapshot_pages.load(std::memory_order_acquire); }

private:
    struct PendingArenaBinds {
        Buffer* arena;
        boost::container::small_vector<VkSparseMemoryBind, 32> binds;
    };

    void Invalidate(uint64_t addr, uint64_t size, bool on_gpu_thread, bool allow_snapshot);
    void ReadBack(uint64_t addr, uint64_t size, bool is_write, bool on_gpu_thread,
                  bool allow_snapshot);
    // The readback body; runs on the command-processor thread.
    void ReadMemoryBody(uint64_t addr, uint64_t size, bool is_write, bool allow_snapshot);
    // ObtainBuffer past the range check and the image readbacks; out of line so that the fast
    // path stays small.
    [[gnu::noinline]] Result ObtainResolved(uint64_t addr, uint32_t size, bool is_written,
                                            bool sync_from_image,
                                            StreamReuse::Use use = StreamReuse::Use::Data);
    Result ObtainFromArena(uint64_t addr, uint32_t size, bool is_written, bool sync_from_image);
    // The image-lookup memo's slot of a texel-buffer range.
    static size_t ImageLookupIndex(uint64_t addr, uint32_t size) {
        return ((addr >> 6) ^ (uint64_t{size} * 0xB1)) & 0xFF;
    }
    // True when synchronising the range from images would do nothing: no metadata at the
    // address, and the memo found no image over it in the texture cache's current generation.
    bool ImageSyncIsCurrent(uint64_t addr, uint32_t size) const;
    // A span the lookup's fast path knows about.
    struct KnownSpan {
        uint64_t begin = 0;
        uint64_t end = 0;
        bool Covers(uint64_t b, uint64_t e) const { return b >= begin && e <= end; }
    };

    // True when an arena request over resident blocks needs no upload, no marking and no new
    // GPU-written range: every page is clean (and GPU-modified inside the known written span
    // when written).
    bool IsUpToDate(uint64_t addr, uint32_t size, bool is_written, bool sync_from_image) const;
    // Appends the copies of the run [w, end) around the bytes that still equal their partial-write
    // snapshots, and consumes the snapshots of its pages.
    void AppendAroundSnapshots(CopyList& copies, uint64_t& total, uint64_t w, uint64_t end);
    // The resident range holding the request's blocks becomes the known resident span.
    void RememberResident(uint64_t first_block, uint64_t last_block);
    PendingArenaBinds& PendingFor(Buffer* arena);
    Buffer* CreateArena(uint64_t cpu_addr, uint64_t size);
    Result Refuse(uint64_t addr, uint64_t size, const char* entry);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    std::array<ImageLookupEntry, 256> image_lookup{};
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging_pool;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager& memory;
    TextureCache& texture_cache;
    MemoryTracker memory_tracker;
    StreamBuffer stream_buffer;
    Buffer gds_buffer;
    std::mutex gpu_written_mutex;
    boost::icl::interval_set<uint64_t> gpu_written;
    std::mutex snapshot_mutex;
    std::map<uint64_t, std::vector<PageSnapshot>> snapshots;
    // Read without the mutex to skip the map while it is empty.
    std::atomic<uint64_t> snapshot_pages{0};
    std::atomic<uint64_t> uploaded_bytes{0};
    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> page_table_buffer;
    std::unique_ptr<Buffer> fallback_buffer;
    std::array<Buffer*, 1024> arena_table{};
    ArenaGeometry geometry{};
    std::deque<Buffer> arena_buffers;
    std::vector<PendingArenaBinds> pending_binds;
    Vulkan::Semaphore sparse_timeline;
    ResidentRanges resident;
    uint32_t sparse_memory_type = 0;
    // DUSKREND_BUFFER_STATS and DUSKREND_PERF_DIAG, read once.
    BufferStats& stats;
    const bool stats_on;
    const bool perf_diag_on;
    // Only the thread working in the cache touches these. Resident blocks stay resident for
    // good; the written span is dropped whenever GPU-written ranges are removed.
    KnownSpan resident_blocks;
    KnownSpan written_bytes;
    uint64_t inline_stream_copies = 0;
    uint64_t stream_reuses = 0;
    StreamReuse stream_reuse;
};

} // namespace VideoCore

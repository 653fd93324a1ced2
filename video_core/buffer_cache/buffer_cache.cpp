/*
 * Serves guest memory ranges to the GPU as a pair of buffer and offset. Short reads of bytes the
 * GPU has not modified go through a ring, the stream buffer; longer reads, writes and reads that
 * may come from an image use large sparse arenas whose blocks get memory on first use. An arena
 * request finds or creates the arena, makes its blocks resident, uploads what the memory tracker
 * reports, then copies texels from an image if asked. Later steps rely on earlier ones. New sparse
 * binds gather in pending_binds until SubmitPendingArenaBinds issues them and makes the coming
 * submission wait for them.
 */
#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "runtime/gpu_services/memory_manager.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tile_manager.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/transfer_stats.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace VideoCore {
namespace {

// Granularity of the snapshot map: AppendAroundSnapshots rounds an address down to it to find the
// first entry, and the bytes of one snapshot run must fit a scratch array of this length.
constexpr uint64_t kPageSize = 4096;

// 0x201F3: transfer, uniform, storage, index, vertex, indirect and device address.
constexpr vk::BufferUsageFlags kArenaUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;

// The item's fields inside the copy pool's fixed record.
struct GuestCopy {
    BufferCache* cache;
    uint64_t guest_addr;
    // Must point into the host mapping of the buffer passed as holder: the flush offset is found
    // by subtracting the start of that mapping from this pointer.
    uint8_t* target;
};
// Packing and unpacking both copy sizeof(GuestCopy) bytes, so equal sizes mean the payload is
// neither overrun nor left partly unset.
static_assert(sizeof(GuestCopy) == sizeof(DuskRendCopy::Item::payload));

// Packs one guest-to-host copy into a plain record by memcpy. The holder, which owns the memory
// behind target, travels in the tail so that whoever runs the item can flush the written bytes.
// Only raw pointers are stored, so the cache, the target and the holder must all outlive the copy.
DuskRendCopy::Item MakeItem(BufferCache* cache, uint64_t guest_addr, uint8_t* target,
                            uint64_t size, Buffer* holder) {
    DuskRendCopy::Item item{};
    item.run = &BufferCache::CopyGuestItem;
    const GuestCopy copy{cache, guest_addr, target};
    std::memcpy(item.payload, &copy, sizeof(copy));
    item.size = size;
    std::memcpy(item.payload_tail, &holder, sizeof(holder));
    return item;
}

} // namespace

// Builds one copy region per mip level, with offsets counted from the image's first byte, and
// stops at the first level that would end past room. With a room of 0x1000, a level at offset
// 0xC00 of size 0x800 ends at 0x1400, so it and the levels after it are left out. The list is
// empty when level 0 does not fit; callers must check for that before tiling.
ImageCopyList ImageSyncCopies(const ImageInfo& info, vk::ImageAspectFlags aspect, uint64_t room) {
    ImageCopyList copies;
    // Vulkan lets a region of a buffer-image copy name a single aspect, so a depth-stencil image
    // is copied by its depth alone.
    aspect &= ~vk::ImageAspectFlagBits::eStencil;
    for (uint32_t m = 0; m < std::min(info.levels, kMaxMips); ++m) {
        const MipLayout& mip = info.mips[m];
        if (uint64_t{mip.offset} + mip.size > room) {
            break;
        }
        // A row never reaches past its pitch: such a region is no valid copy.
        copies.push_back({
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource = {aspect, m, 0, info.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::min(mip.pitch, std::max(info.width >> m, 1u)),
                            std::min(mip.height, std::max(info.height >> m, 1u)),
                            std::max(info.depth >> m, 1u)},
        });
    }
    return copies;
}

// Picks the way guest bytes reach staging memory; it copies nothing itself. Small totals are
// deferred as single items, larger ones become pool jobs. The kSynchronousUploads switch asks for
// the bytes to be in place before UploadCopies returns, and overrides both.
UploadPlan PlanUpload(const CopyList& copies, uint64_t total, uint64_t disabled_mask) {
    UploadPlan plan{};
    if (disabled_mask & BufferCache::kSynchronousUploads) {
        // ParallelNow hands out whole copies, so a single copy has nothing to share between
        // threads and stays on the caller, as does anything below 2 MiB.
        plan.mode = (total < 0x200000 || copies.size() == 1) ? UploadMode::Synchronous
                                                               : UploadMode::ParallelNow;
        return plan;
    }
    if (total <= BufferCache::kSmallUploadLimit) {
        plan.mode = UploadMode::Deferred;
        return plan;
    }
    plan.mode = UploadMode::PoolJobs;
    // Runs longer than a job are cut into job-sized pieces, so that one large run also spreads
    // over the copy threads.
    uint64_t sum = 0;
    // The sum is tested before the next piece is added, so a job passes the limit by at most one
    // piece. Were the limit 4 and the job size 2, one copy of 10 would be cut once, at offset 6,
    // where the sum has reached 6; the jobs then take 6 and 4. The first job's start is not
    // stored, so a plan without cuts means one job.
    for (size_t i = 0; i < copies.size(); ++i) {
        for (uint64_t offset = 0; offset < copies[i].size; offset += BufferCache::kUploadJobSize) {
            if (sum > BufferCache::kSmallUploadLimit) {
                plan.job_starts.push_back({i, offset});
                sum = 0;
            }
            sum += std::min(copies[i].size - offset, BufferCache::kUploadJobSize);
        }
    }
    return plan;
}

// Sets no size limit of its own, so the device's maxBufferSize decides the arena geometry.
BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCache& texture_cache_, PageManager& page_manager)
    : BufferCache(instance_, scheduler_, runtime_, liverpool_, texture_cache_, page_manager,
                  std::nullopt) {}

// The order of the body matters: the memory requirements yield the arena geometry, and only then
// can the fault manager and the page table be sized, since both have one entry per block. A given
// max_buffer_size replaces the device's limit and so changes the geometry.
BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCache& texture_cache_, PageManager& page_manager,
                         std::optional<uint64_t> max_buffer_size)
    : instance(instance_), scheduler(scheduler_), runtime(runtime_),
      staging_pool(runtime_.GetStagingPool()), liverpool(liverpool_),
      memory(Core::MemoryManager::Instance()), texture_cache(texture_cache_),
      memory_tracker(&page_manager),
      stream_buffer(instance_, scheduler_, MemoryUsage::Stream, kStreamBufferSize),
      gds_buffer(instance_, 0, kGdsBufferSize, MemoryUsage::Stream, "GDS Buffer"),
      sparse_timeline(instance_), stats(ProcessBufferStats()), stats_on(BufferStatsOn()),
      perf_diag_on(PerfDiagOn()) {
    stream_buffer.SetEarlyLap(kStreamEarlyLap);
    stream_buffer.SetPagesAhead(kStreamPagesAhead);
    // Ring memory that is not host-cached is slow to read back: the memo keeps its own bytes.
    stream_reuse.SetKeepsBytes(!stream_buffer.IsHostCached());
    const vk::Device device = instance.GetDevice();
    ASSERT_MSG(instance.GetFeatures().core.sparseResidencyAliased,
               "Buffer arenas need sparseResidencyAliased: a migration rebinds memory that the "
               "replaced arena still holds");
    const uint64_t limit =
        max_buffer_size.value_or(instance.GetVulkan13Properties().maxBufferSize);
    // The alignment is queried for the largest arena; it does not grow for smaller ones.
    const vk::BufferCreateInfo probe{
        .flags = vk::BufferCreateFlagBits::eSparseBinding |
                 vk::BufferCreateFlagBits::eSparseResidency,
        .size = limit >= (1ull << 33) ? (1ull << 32) : (limit >= (1ull << 32) ? 1ull << 31 : 1ull << 30),
        .usage = kArenaUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    // Asks for the requirements from the create info alone, without creating a buffer. The probed
    // size is a power of two below the limit or a fixed 1 GiB: a limit of 6 GiB lies between 4 and
    // 8 GiB and probes 2 GiB.
    const vk::MemoryRequirements requirements =
        device.getBufferMemoryRequirements(vk::DeviceBufferMemoryRequirements{.pCreateInfo = &probe})
            .memoryRequirements;
    geometry = ChooseArenaGeometry(limit, requirements.alignment);
    const auto& types = instance.GetMemoryProperties();
    std::optional<uint32_t> type;
    // Takes the first device-local type that the probe buffer accepts. EnsureResident allocates
    // all arena memory from this one type.
    for (uint32_t i = 0; i < types.memoryTypeCount; ++i) {
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (types.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal)) {
            type = i;
            break;
        }
    }
    sparse_memory_type = type.value(); // none: the cache cannot be built
    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this, geometry.block_bits,
                                                   geometry.TotalBlocks());
    // Undefined bits would make pages resident that no shader touched.
    runtime.FillBuffer(&fault_manager->GetFaultBuffer(), 0,
                       fault_manager->GetFaultBuffer().SizeBytes(), 0);
    // One 64-bit device address per guest block, indexed by block number: the entry of block 5
    // lies at byte 40. An entry stays zero until EnsureResident writes it, which is why the table
    // must start out as zeros.
    const uint64_t table_bytes = geometry.TotalBlocks() * 8;
    if (ZeroedHostPagesAlignment(instance) != 0) {
        // Zero until written, and only the pages of resident blocks take memory: no fill.
        page_table_buffer = std::make_unique<Buffer>(instance, table_bytes, ZeroedHostPages{},
                                                     "BDA Page Table Buffer");
    } else {
        page_table_buffer = std::make_unique<Buffer>(instance, 0, table_bytes,
                                                     MemoryUsage::DeviceLocal,
                                                     "BDA Page Table Buffer");
        runtime.FillBuffer(page_table_buffer.get(), 0, page_table_buffer->SizeBytes(), 0);
    }
    // Bound in place of ranges that Refuse turns away, and for empty ranges that lie in no arena.
    fallback_buffer = std::make_unique<Buffer>(instance, 0, kFallbackBufferSize,
                                               MemoryUsage::DeviceLocal, "Out-of-range Buffer");
    runtime.FillBuffer(fallback_buffer.get(), 0, kFallbackBufferSize, 0);
}

BufferCache::~BufferCache() {
    // Lavapipe's queue thread may still touch the sparse timeline and the bound memory after a
    // waited tick reads as reached: only an idle device lets them go.
    const vk::Result idle = instance.GetDevice().waitIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Waiting for the device before freeing the arenas: {}",
                  vk::to_string(idle));
    }
    // All gaps closed by one EnsureResident call share one allocation, so several resident ranges
    // can carry the same handle. Sorting brings equal handles together and unique drops the
    // repeats, so that each allocation is freed once.
    std::vector<VkDeviceMemory> allocations;
    for (const ResidentRange& range : resident.Ranges()) {
        allocations.push_back(range.memory);
    }
    std::sort(allocations.begin(), allocations.end());
    allocations.erase(std::unique(allocations.begin(), allocations.end()), allocations.end());
    // The buffers go before the memory that is bound to them.
    arena_buffers.clear();
    for (VkDeviceMemory memory_handle : allocations) {
        instance.GetDevice().freeMemory(memory_handle);
    }
}

// Gives the caller something it can still bind when a range fails IsGuestRange. The entry text
// names the refusing method in the log.
BufferCache::Result BufferCache::Refuse(uint64_t addr, uint64_t size, const char* entry) {
    LOG_ERROR("Render.Vulkan",
              "{}: guest range {:#x}+{:#x} leaves the 40-bit address space; bound to zeros", entry,
              addr, size);
    return {fallback_buffer.get(), 0};
}

// Tells whether the tracker leaves an obtain with nothing to upload or mark. It says nothing about
// residency, so callers check that the blocks are bound as well. A read that may come from an
// image always gets false, because the tracker does not know about texels; for a write the image
// flag has no effect, just as in SynchronizeRange.
[[gnu::always_inline]] inline bool BufferCache::IsUpToDate(uint64_t addr, uint32_t size, bool is_written,
                             bool sync_from_image) const {
    // The switches that keep the upload walk's own early-outs off keep this one off too.
    constexpr uint64_t kWalkAlways = kAlwaysSyncUploadWatches | kNoUploadEarlyOut;
    if ((sync_from_image && !is_written) || (gpu_disabled_optimizations_mask() & kWalkAlways)) {
        return false;
    }
    // A write must also lie inside the interval ObtainFromArena recorded last. Otherwise taking
    // the short way would leave the range out of gpu_written, and IsGpuWritten would miss it.
    if (is_written && !written_bytes.Covers(addr, addr + size)) {
        return false;
    }
    return memory_tracker.IsClean(addr, size, is_written);
}

// Main entry for buffer bindings. Readbacks are resolved ahead of everything else, so that both
// the short path here and ObtainResolved judge the range by the state after them. The short path
// serves only requests that would end in an arena; short reads go on to the stream ring.
BufferCache::Result BufferCache::ObtainBuffer(uint64_t addr, uint32_t size, bool is_written,
                                              bool sync_from_image, StreamReuse::Use use) {
    if (!IsGuestRange(addr, size)) [[unlikely]] {
        return Refuse(addr, size, "ObtainBuffer");
    }
    texture_cache.ResolveReadbacks(addr, size, true, ReadbackSource::BufferObtain);
    if (stats_on) [[unlikely]] {
        stats.OnObtain(addr, size);
    }
    // Reads that never take the stream path: texel-buffer reads and long ones.
    const bool arena_read = !is_written && (sync_from_image || size > kMaxStreamRead);
    // Statistics and diagnostics switch the short path off, since it returns without reporting to
    // either.
    if ((is_written || arena_read) && size != 0 && !stats_on && !perf_diag_on) {
        // Resident and up to date: no lock, no allocation, no search. A texel-buffer read also
        // needs the image memo's word that no image or metadata lies over the range.
        const uint64_t first = addr >> geometry.block_bits;
        // Subtracting 1 keeps a range that ends on a block border out of the next block. Were
        // block_bits 16, address 0x10000 with size 0x10000 would end at 0x1FFFF and touch block 1
        // alone. The size was tested above, so the subtraction cannot wrap.
        const uint64_t last = (addr + size - 1) >> geometry.block_bits;
        Buffer* arena = arena_table[first >> geometry.blocks_per_arena_bits];
        // The two ends may lie in different arena pages, and one buffer holds both only if the
        // table names the same arena for each. IsUpToDate gets false for the image flag because
        // the last condition asks about images separately.
        if (arena != nullptr && arena == arena_table[last >> geometry.blocks_per_arena_bits] &&
            resident_blocks.Covers(first, last + 1) && IsUpToDate(addr, size, is_written, false) &&
            (!sync_from_image || is_written || ImageSyncIsCurrent(addr, size))) {
            return {arena, addr - arena->CpuAddr()};
        }
    }
    return ObtainResolved(addr, size, is_written, sync_from_image, use);
}

BufferCache::Result BufferCache::ObtainIndexBuffer(uint64_t addr, uint32_t size) {
    return ObtainBuffer(addr, size, false, false, StreamReuse::Use::Indices);
}

// Handles what the short path left over. Reads up to kMaxStreamRead that the GPU has not modified
// are copied to the ring, which needs neither resident blocks nor a change to the tracker. Ranges
// the GPU has modified must not go there: their newest bytes are in the arena, not in guest
// memory.
BufferCache::Result BufferCache::ObtainResolved(uint64_t addr, uint32_t size, bool is_written,
                                                bool sync_from_image, StreamReuse::Use use) {
    // A read that may come from an image is never streamed from guest memory.
    if (!is_written && !sync_from_image && size <= kMaxStreamRead &&
        (size == 0 || !memory_tracker.IsGpuModified(addr, size))) {
        const uint64_t alignment = instance.GetLimits().minUniformBufferOffsetAlignment;
        if (stats_on) {
            stats.OnStream(addr, size);
        }
        if (size == 0) {
            // Nothing to copy; still a valid offset into the stream buffer.
            return {&stream_buffer, stream_buffer.Allocate(0, alignment, true).value_or(0)};
        }
        // A few bytes are copied at once: a copy job and its hand-off cost more than the copy.
        const bool inline_copy = size <= kInlineStreamRead &&
                                 !(scheduler.IsDeferred() && !scheduler.IsDirectMode());
        // With this switch set, the memo, the inline copy and the copy jobs are all passed over in
        // favour of the Map path further down.
        if (!(gpu_disabled_optimizations_mask() & kSynchronousStreamCopies)) {
            // A range copied before in this submission and lap is compared with that copy where
            // both lie: unchanged, it binds the copy again and copies nothing.
            const bool remembered = size <= StreamReuse::kMaxBytes;
            if (remembered) {
                if (const std::optional<StreamReuse::Candidate> earlier = stream_reuse.Find(
                        addr, size, scheduler.CurrentTick(), stream_buffer.Lap(), use)) {
                    // Without kept bytes the ring slot itself is the earlier copy. It can be
                    // compared only because the lookup was limited to the current tick and lap.
                    const uint8_t* copy =
                        earlier->kept != nullptr
                            ? earlier->kept
                            : stream_buffer.MappedData().data() + earlier->offset;
                    // The comparison is what makes reuse correct: the memo is keyed by address and
                    // does not learn here of guest writes. A mismatch simply leads to a new copy
                    // in a new slot.
                    if (memory.EqualsGuestMemory(addr, copy, size)) {
                        ++stream_reuses;
                        return {&stream_buffer, earlier->offset};
                    }
                }
            }
            if (const std::optional<uint64_t> offset = stream_buffer.Allocate(size, alignment, true)) {
                uint8_t* const target = stream_buffer.MappedData().data() + *offset;
                if (remembered || inline_copy) {
                    // A remembered range is copied now: the memo must describe the bytes the
                    // slot holds, which a later copy job could take after the guest rewrote them.
                    ++inline_stream_copies;
                    // The ranges read here are mostly records of a ring, one per draw at the
                    // next address: the next ones are fetched while this draw is recorded.
                    if (uint8_t* const kept = remembered ? stream_reuse.Keep(addr, use) : nullptr) {
                        // Guest memory is read once, into the kept bytes, and the slot is filled
                        // from those. Two separate reads could differ if the guest wrote in
                        // between, and the memo would then vouch for bytes the slot does not hold.
                        memory.CopySmallMemoryAhead(addr, kept, size, kStreamReadAhead);
                        std::memcpy(target, kept, size);
                    } else {
                        memory.CopySmallMemoryAhead(addr, target, size, kStreamReadAhead);
                    }
                    stream_buffer.Flush(*offset, size);
                    // The next small read lands right after this one in the ring.
                    const std::span<uint8_t> ring = stream_buffer.MappedData();
                    const uint64_t ahead_end =
                        std::min<uint64_t>(*offset + size + kStreamReadAhead, ring.size());
                    // Steps by 64 bytes, one cache line on common CPUs, and asks for the lines
                    // with intent to write. The end was clamped to the ring's size, so nothing
                    // past the mapping is named.
                    for (uint64_t line = *offset + size; line < ahead_end; line += 64) {
                        __builtin_prefetch(ring.data() + line, 1);
                    }
                } else {
                    // No flush is needed here: the item carries the stream buffer as its holder,
                    // and the code that runs the copy flushes afterwards.
                    SmallGuestCopy(MakeItem(this, addr, target, size, &stream_buffer));
                }
                // Recorded only for ranges copied inline above, so the slot already holds the
                // bytes when a later request compares against it.
                if (remembered) {
                    stream_reuse.Remember(addr, size, *offset, scheduler.CurrentTick(),
                                          stream_buffer.Lap(), use);
                }
                return {&stream_buffer, *offset};
            }
        }
        // Reached when the switch forbids the path above or when Allocate returned no offset. The
        // copy is made on the calling thread, complete before the offset is returned.
        const auto [mapped, offset] = stream_buffer.Map(size, alignment, true);
        memory.CopySparseMemory(addr, mapped, size);
        stream_buffer.Flush(offset, size);
        stream_buffer.Commit();
        return {&stream_buffer, offset};
    }
    // An empty read that may come from an image arrives here too, since the stream branch leaves
    // such reads out.
    if (size == 0) {
        // A written empty range touches nothing; any arena offset inside the space will do.
        Buffer* arena = arena_table[addr >> geometry.arena_bits == geometry.arena_count
                                        ? geometry.arena_count - 1
                                        : addr >> geometry.arena_bits];
        // An address at the very end of the guest space has no table page of its own, so the last
        // page was taken for it. The bound test then rejects an offset that would equal the
        // arena's size, and the zero buffer is returned instead.
        if (arena != nullptr && addr < arena->CpuAddr() + arena->SizeBytes()) {
            return {arena, addr - arena->CpuAddr()};
        }
        return {fallback_buffer.get(), 0};
    }
    return ObtainFromArena(addr, size, is_written, sync_from_image);
}

// Obtains a range as a plain read with the arena as the only possible destination. Unlike
// ObtainBuffer it refuses an empty range as well, since that has no block to make resident.
BufferCache::Result BufferCache::ObtainFaultedRange(uint64_t addr, uint32_t size) {
    if (!IsGuestRange(addr, size) || size == 0) [[unlikely]] {
        return Refuse(addr, size, "ObtainFaultedRange");
    }
    texture_cache.ResolveReadbacks(addr, size, true, ReadbackSource::BufferObtain);
    if (stats_on) {
        stats.OnObtain(addr, size);
    }
    // Never the stream path: the range must become resident, or it faults forever.
    return ObtainFromArena(addr, size, false, false);
}

// Residency comes before synchronisation because the upload is a copy into the arena, whose blocks
// need memory and a pending bind by then. The offset returned is the guest address minus the
// arena's start.
BufferCache::Result BufferCache::ObtainFromArena(uint64_t addr, uint32_t size, bool is_written,
                                                 bool sync_from_image) {
    const BlockSpan span = RequestBlocks(addr, size, geometry.block_bits);
    const uint64_t uploaded_before = UploadedBytes();
    Buffer* arena = GetArena(span.first, span.last);
    EnsureResident(arena, span.first, span.last);
    // Asked only after EnsureResident, because clean pages alone do not mean that the blocks have
    // memory.
    if (IsUpToDate(addr, size, is_written, sync_from_image) && !stats_on && !perf_diag_on) {
        return {arena, addr - arena->CpuAddr()};
    }
    if (sync_from_image && !is_written && !stats_on && !perf_diag_on &&
        IsUpToDate(addr, size, false, false) && ImageSyncIsCurrent(addr, size)) {
        // A texel-buffer read over clean pages that no image or metadata backs as of the
        // texture cache's generation: the synchronisation below would change nothing.
        return {arena, addr - arena->CpuAddr()};
    }
    SynchronizeRange(arena, addr, size, is_written, sync_from_image);
    if (stats_on) {
        stats.OnArena(addr, size, UploadedBytes() - uploaded_before);
    }
    if (is_written && perf_diag_on) {
        stats.RecordWriter(addr, size);
    }
    // The interval found again may be wider than the range just added. If the set merges [0x1800,
    // 0x3000) with an earlier [0x1000, 0x2000), written_bytes becomes [0x1000, 0x3000), and a
    // later write at 0x1400 can pass IsUpToDate without taking the mutex.
    if (is_written) {
        std::scoped_lock lock{gpu_written_mutex};
        gpu_written.add(boost::icl::interval<uint64_t>::right_open(addr, addr + size));
        const auto joined = gpu_written.find(addr);
        written_bytes = {joined->lower(), joined->upper()};
    }
    return {arena, addr - arena->CpuAddr()};
}

// Answers from the ranges recorded by write obtains, not from the tracker's current page state.
// IsRegionGpuModified is the one to ask about the latter.
bool BufferCache::IsGpuWritten(uint64_t addr, uint64_t size) {
    std::scoped_lock lock{gpu_written_mutex};
    return boost::icl::intersects(gpu_written,
                                  boost::icl::interval<uint64_t>::right_open(addr, addr + size));
}

bool BufferCache::IsRegionGpuModified(uint64_t addr, uint64_t size) const {
    if (size == 0) {
        return false;
    }
    if (!IsGuestRange(addr, size)) {
        // Nothing past the guest address space was ever handed to the GPU.
        if (addr >= kGuestAddressLimit) {
            return false;
        }
        // Cuts a range that runs over the end down to the part inside. In a 40-bit space, address
        // 0xFFFFFFF000 with size 0x2000 keeps 0x1000 bytes.
        size = kGuestAddressLimit - addr;
    }
    return memory_tracker.IsGpuModified(addr, size);
}

// Treats odd ranges like IsRegionGpuModified: an empty one, or one that starts past the guest
// space, counts as unmodified, and one that crosses the end is shortened.
bool BufferCache::IsRegionCpuModified(uint64_t addr, uint64_t size) {
    if (size == 0) {
        return false;
    }
    if (!IsGuestRange(addr, size)) {
        if (addr >= kGuestAddressLimit) {
            return false;
        }
        size = kGuestAddressLimit - addr;
    }
    return memory_tracker.IsCpuModified(addr, size);
}

// Brings resident ranges up to date without an obtain for each. It passes them as reads, so
// nothing is marked as GPU-modified, and images are not consulted.
void BufferCache::SynchronizeDeferredRanges() {
    for (const ResidentRange& range : resident.Ranges()) {
        Buffer* arena = arena_table[range.first >> geometry.blocks_per_arena_bits];
        // One call per range; a range longer than a request is walked in u32 pieces.
        uint64_t addr = range.first << geometry.block_bits;
        uint64_t rest = (range.end - range.first) << geometry.block_bits;
        while (rest != 0) {
            // SynchronizeRange takes a 32-bit size, so a piece is at most 2 GiB: a range of 5 GiB
            // is walked as 2, 2 and 1.
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(rest, 1ull << 31));
            Buffer* target = arena_table[addr >> geometry.arena_bits];
            SynchronizeRange(target ? target : arena, addr, piece, false, false);
            addr += piece;
            rest -= piece;
        }
    }
}

void BufferCache::ProcessFaultBuffer() {
    fault_manager->ProcessFaultBuffer();
}

// Copies nothing by itself. It only changes the tracker's marks, which take effect when a later
// synchronisation walks the upload ranges.
void BufferCache::ReloadFromGuest() {
    memory_tracker.MarkCpuModifiedExceptGpu();
}

Buffer* BufferCache::CreateArena(uint64_t cpu_addr, uint64_t size) {
    // A CPU driver backs a sparse buffer with a shared host mapping of its whole size and, when
    // the host refuses it, still reports success and later faults on its own threads. Try the
    // same mapping first so that a full address space stops here with its reason.
    void* probe = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_MSG(probe != MAP_FAILED,
               "Cannot reserve {} MiB of host address space for the buffer arena at {:#x}: {}",
               size >> 20, cpu_addr, std::strerror(errno));
    munmap(probe, size);
    // The pointer is stored in arena_table and in pending_binds, so the container must keep its
    // elements in place as it grows. A replaced arena also stays in it until the destructor.
    return &arena_buffers.emplace_back(instance, cpu_addr, size, MemoryUsage::Sparse);
}

// Returns the record that gathers an arena's binds for the next submission, adding an empty one if
// there is none. Finish with the reference before asking for another arena, as adding a record may
// move the others.
BufferCache::PendingArenaBinds& BufferCache::PendingFor(Buffer* arena) {
    for (PendingArenaBinds& record : pending_binds) {
        if (record.arena == arena) {
            return record;
        }
    }
    return pending_binds.emplace_back(PendingArenaBinds{arena, {}});
}

// Returns one buffer that covers all the requested blocks. If both end pages already name the same
// arena, it is returned as it is; if neither has one, a new arena is made. In the remaining cases,
// two different arenas or just one, a new buffer over both pages takes over the existing memory.
Buffer* BufferCache::GetArena(uint64_t first_block, uint64_t last_block) {
    const ArenaPages pages = RequestArenaPages(geometry, first_block, last_block);
    const uint32_t a = pages.first;
    const uint32_t b = pages.last;
    Buffer* s1 = arena_table[a];
    Buffer* s2 = arena_table[b];
    if (s1 != nullptr && s1 == s2) {
        return s1;
    }
    const uint64_t start = uint64_t{a} * geometry.arena_size;
    const uint64_t size = uint64_t{b - a + 1} * geometry.arena_size;
    if (s1 == nullptr && s2 == nullptr) {
        Buffer* arena = CreateArena(start, size);
        // Only the two end pages are entered, so a request may span two arena pages at most. With
        // pages 3 and 4 the buffer starts at 3 times the arena size and is two arenas long; with a
        // equal to b both lines write the same entry.
        arena_table[a] = arena;
        arena_table[b] = arena;
        return arena;
    }
    // The new buffer covers exactly these pages: never more than two arenas, which the arena
    // size was chosen to fit. Pages outside keep their buffer.
    LOG_WARNING("Render", "Migrating arena");
    Buffer* arena = CreateArena(start, size);
    // No bytes are copied in a migration: memory already resident under these pages is bound a
    // second time, at its place in the new buffer. Page-table entries written for the old arena
    // are not rewritten; they still lead to the same memory because the old buffer and its binds
    // are kept. This double binding is what the constructor's sparseResidencyAliased check is for.
    PendingArenaBinds& record = PendingFor(arena);
    const uint64_t g = start >> geometry.block_bits;
    const uint64_t h = (start + size) >> geometry.block_bits;
    for (const VkSparseMemoryBind& bind : resident.BindsWithin(g, h, geometry.block_bits)) {
        record.binds.push_back(bind);
    }
    arena_table[a] = arena;
    arena_table[b] = arena;
    return arena;
}

// Gives memory to those blocks of the span that have none yet. Each gap gets a sparse bind, an
// entry in the resident list and its device addresses in the page table; the three must stay in
// step. The bind itself is only queued here, and SubmitPendingArenaBinds has to issue it before
// the recorded work runs.
void BufferCache::EnsureResident(Buffer* arena, uint64_t first_block, uint64_t last_block) {
    if (resident_blocks.Covers(first_block, last_block + 1)) {
        return;
    }
    const std::vector<BlockGap> gaps = resident.Gaps(first_block, last_block + 1);
    // The memo holds a single range, so a miss does not prove that blocks lack memory. Finding no
    // gap only means the memo has to move to this range.
    if (gaps.empty()) {
        RememberResident(first_block, last_block);
        return;
    }
    // Two clock reads against a memory allocation, its binds and a page-table copy.
    const int64_t start_ns = SteadyClockNs();
    uint64_t blocks = 0;
    for (const BlockGap& gap : gaps) {
        blocks += gap.end - gap.first;
    }
    const vk::MemoryAllocateFlagsInfo flags{.flags = vk::MemoryAllocateFlagBits::eDeviceAddress};
    // One allocation serves all gaps, and the binds divide it between them. The device-address
    // flag is required because the arenas are created with shader device address usage.
    const auto [result, memory_handle] = instance.GetDevice().allocateMemory(vk::MemoryAllocateInfo{
        .pNext = &flags,
        .allocationSize = blocks << geometry.block_bits,
        .memoryTypeIndex = sparse_memory_type,
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(result));
    const VkDeviceMemory device_memory = static_cast<VkDeviceMemory>(memory_handle);
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(blocks * 8, MemoryUsage::HostUncached, 0, false);
    PendingArenaBinds& record = PendingFor(arena);
    const std::vector<VkSparseMemoryBind> binds =
        GapBinds(gaps, device_memory, arena->CpuAddr(), geometry.block_bits);
    CopyList copies;
    uint64_t written = 0;
    uint64_t* entries = reinterpret_cast<uint64_t*>(staging.mapped_data);
    for (size_t i = 0; i < gaps.size(); ++i) {
        const BlockGap& gap = gaps[i];
        const VkSparseMemoryBind& bind = binds[i];
        resident.Insert({gap.first, gap.end, device_memory, bind.memoryOffset >> geometry.block_bits});
        LOG_INFO("Render", "Making range start={}, end={} resident", gap.first, gap.end);
        record.binds.push_back(bind);
        const uint64_t count = gap.end - gap.first;
        for (uint64_t j = 0; j < count; ++j) {
            entries[written + j] =
                arena->BufferDeviceAddress() + bind.resourceOffset + (j << geometry.block_bits);
        }
        // Entries are packed tightly in staging and scattered by block number in the table. Gaps
        // [4, 6) and [9, 10) need three entries: 16 bytes from staging byte 0 go to table byte 32,
        // and 8 bytes from staging byte 16 go to table byte 72, with the staging offset added to
        // each source.
        copies.push_back({staging.offset + 8 * written, gap.first * 8, count * 8});
        written += count;
    }
    staging.buffer->Flush(staging.offset, blocks * 8);
    runtime.CopyBuffer(staging.buffer, page_table_buffer.get(),
                       std::span<const vk::BufferCopy>(copies.data(), copies.size()));
    RememberResident(first_block, last_block);
    ResidentNanoseconds().fetch_add(static_cast<uint64_t>(SteadyClockNs() - start_ns),
                                    std::memory_order_relaxed);
}

// Looks for the first range that ends past first_block and keeps it if it holds the whole span.
// With ranges [2, 5) and [5, 9), block 5 skips the first, whose end is exclusive, and finds the
// second. If the span is not inside one range the memo keeps its old value, which still describes
// resident blocks.
void BufferCache::RememberResident(uint64_t first_block, uint64_t last_block) {
    const std::vector<ResidentRange>& ranges = resident.Ranges();
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), first_block,
                                     [](uint64_t block, const ResidentRange& r) {
                                         return block < r.end;
                                     });
    if (it != ranges.end() && it->first <= first_block && last_block < it->end) {
        resident_blocks = {it->first, it->end};
    }
}

// Call it with the submission that will use the new blocks, before that is queued. All pending
// records go into one bindSparse call that signals the next tick of the sparse timeline, and the
// submission gets a wait on the same tick, so the GPU does not touch a block before its bind is
// done.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& submission) {
    if (pending_binds.empty()) {
        return;
    }
    std::vector<vk::SparseBufferMemoryBindInfo> infos;
    infos.reserve(pending_binds.size());
    for (const PendingArenaBinds& record : pending_binds) {
        // The info points straight into the record's bind list, so pending_binds must stay
        // unchanged until bindSparse has returned; it is cleared only after that. The cast relies
        // on vk::SparseMemoryBind having the layout of the C struct.
        infos.push_back({
            .buffer = record.arena->Handle(),
            .bindCount = static_cast<uint32_t>(record.binds.size()),
            .pBinds = reinterpret_cast<const vk::SparseMemoryBind*>(record.binds.data()),
        });
    }
    const uint64_t value = sparse_timeline.NextTick();
    submission.AddWait(sparse_timeline.Handle(), value);
    const vk::Semaphore signal = sparse_timeline.Handle();
    const vk::TimelineSemaphoreSubmitInfo timeline{
        .signalSemaphoreValueCount = 1,
        .pSignalSemaphoreValues = &value,
    };
    const vk::BindSparseInfo bind{
        .pNext = &timeline,
        .bufferBindCount = static_cast<uint32_t>(infos.size()),
        .pBufferBinds = infos.data(),
        .signalSemaphoreCount = 1,
        .pSignalSemaphores = &signal,
    };
    const vk::Result result = instance.GetSparseQueue().bindSparse(bind, vk::Fence{});
    if (result == vk::Result::eErrorDeviceLost) {
        instance.ReportDeviceFault();
        UNREACHABLE_MSG("Device lost during submit");
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "Sparse binding failed: {}", vk::to_string(result));
    pending_binds.clear();
}

// Diagnostic output for a stuck GPU. If the reached tick is below the last one handed out, a
// sparse bind has not signalled, and a submission that waits for it cannot start.
void BufferCache::PrintSparseBindHang() {
    sparse_timeline.Refresh();
    const uint64_t known = sparse_timeline.KnownGpuTick();
    const uint64_t bound = sparse_timeline.CurrentTick() - 1;
    std::printf("Hang: sparse binding timeline reached %llu of %llu bound%s\n",
                static_cast<unsigned long long>(known), static_cast<unsigned long long>(bound),
                known < bound ? " (a bind has not completed)" : "");
    std::fflush(stdout);
}

// Collects the stale ranges, copies them from guest memory to staging and records the copy into
// the buffer. Returns true only if SynchronizeMemoryFromImage wrote to the buffer; an upload of
// guest bytes alone still gives false.
bool BufferCache::SynchronizeRange(Buffer* buffer, uint64_t addr, uint32_t size, bool is_written,
                                   bool sync_from_image) {
    CopyList copies;
    uint64_t total = 0;
    if (size != 0) {
        memory_tracker.ForEachUploadRange(addr, size, is_written, [&](uint64_t w, uint64_t n) {
            // The counter spares the usual case the mutex: with no snapshots held, a range becomes
            // one copy as it stands. The source offset is the running total, so the copies lie in
            // staging without gaps.
            if (snapshot_pages.load(std::memory_order_acquire) == 0) {
                copies.push_back({total, w, n});
                total += n;
                return;
            }
            AppendAroundSnapshots(copies, total, w, w + n);
        });
    }
    Buffer* staging = UploadCopies(buffer, copies, total);
    if (size != 0 && is_written) {
        memory_tracker.MarkGpuModified(addr, size);
    }
    if (staging != nullptr) {
        runtime.CopyBuffer(staging, buffer,
                           std::span<const vk::BufferCopy>(copies.data(), copies.size()));
    }
    // Texels come after the upload so that they replace the guest bytes recorded for the same
    // range, not the other way round.
    if (sync_from_image && !is_written) {
        return SynchronizeMemoryFromImage(buffer, addr, size);
    }
    return false;
}

// Adds the upload range [w, end) but leaves out bytes that still equal their snapshot. Take a
// 16-byte run at 0x1000 whose bytes 4 to 7 the CPU changed, and the range [0x1000, 0x2000):
// [0x1000, 0x1004) and [0x1008, 0x1010) match and are skipped, leaving a copy of 4 bytes from
// 0x1004 and one of 0xFF0 bytes from 0x1010. The lambda advances total, so staging offsets stay
// packed.
void BufferCache::AppendAroundSnapshots(CopyList& copies, uint64_t& total, uint64_t w,
                                        uint64_t end) {
    const auto append = [&](uint64_t from, uint64_t to) {
        copies.push_back({total, from, to - from});
        total += to - from;
    };
    std::scoped_lock lock{snapshot_mutex};
    std::array<uint8_t, kPageSize> current;
    // Snapshots are keyed by page address, so w is rounded down; otherwise a range that starts in
    // mid-page would miss the snapshot of its own first page.
    auto entry = snapshots.lower_bound(w & ~(kPageSize - 1));
    while (entry != snapshots.end() && entry->first < end) {
        for (const PageSnapshot& run : entry->second) {
            const uint64_t length = run.bytes.size();
            memory.CopySparseMemory(run.addr, current.data(), length);
            // Each stretch the CPU left as it was keeps the GPU's bytes in the buffer.
            uint64_t i = 0;
            while (i < length) {
                if (current[i] != run.bytes[i]) {
                    ++i;
                    continue;
                }
                uint64_t j = i;
                while (j < length && current[j] == run.bytes[j]) {
                    ++j;
                }
                const uint64_t s = run.addr + i;
                const uint64_t t = run.addr + j;
                // Stretches entirely outside what is left of the range have no effect. One that
                // overlaps it first closes the copy before it, then moves w past its end; the min
                // keeps w from passing the end of the range.
                if (s < end && t > w) {
                    if (s > w) {
                        append(w, s);
                    }
                    w = std::min(t, end);
                }
                i = j;
            }
        }
        // A snapshot serves one upload and is then dropped. The counter must fall with each erased
        // entry, or SynchronizeRange would never return to its path without the lock.
        entry = snapshots.erase(entry);
        snapshot_pages.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (w < end) {
        append(w, end);
    }
}

// One total for the whole process, shared by all caches, beside the uploaded_bytes member that
// each cache keeps for itself.
std::atomic<uint64_t>& BufferCache::ProcessUploadedBytes() {
    static std::atomic<uint64_t> bytes{0};
    return bytes;
}

// Fills staging memory from the guest and returns the staging buffer, or null if there is nothing
// to copy. On entry each copy holds a guest address as its destination and an offset from the
// start of the request as its source; on return both are real buffer offsets. The caller still has
// to record the copy into the buffer.
Buffer* BufferCache::UploadCopies(Buffer* buffer, CopyList& copies, uint64_t total) {
    if (copies.empty()) {
        return nullptr;
    }
    // Done for all copies before any guest byte is read, while the destinations are still guest
    // addresses.
    for (const vk::BufferCopy& copy : copies) {
        texture_cache.ResolveReadbacks(copy.dstOffset, copy.size, true, ReadbackSource::BufferUpload);
    }
    uploaded_bytes.fetch_add(total, std::memory_order_relaxed);
    ProcessUploadedBytes().fetch_add(total, std::memory_order_relaxed);
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(total, MemoryUsage::HostUncached, 0, false);
    uint8_t* base = staging.mapped_data;
    const UploadPlan plan = PlanUpload(copies, total, gpu_disabled_optimizations_mask());
    switch (plan.mode) {
    case UploadMode::Deferred:
        for (const vk::BufferCopy& copy : copies) {
            SmallGuestCopy(MakeItem(this, copy.dstOffset, base + copy.srcOffset, copy.size,
                                    staging.buffer));
        }
        break;
    case UploadMode::PoolJobs: {
        struct Entry {
            uint64_t addr;
            uint8_t* target;
            uint64_t size;
        };
        Core::MemoryManager* mm = &memory;
        Buffer* holder = staging.buffer;
        const uint64_t staging_offset = staging.offset;
        std::vector<JobStart> ends = plan.job_starts;
        // Closes the list with a position behind the last copy, so that the loop makes the final
        // job like the others, and makes exactly one if the plan has no cuts.
        ends.push_back({copies.size(), 0});
        JobStart begin{0, 0};
        for (const JobStart& end : ends) {
            // Each job owns its list of addresses, because it may run after this method has
            // returned and after the copies have been rewritten to buffer offsets at the end.
            auto batch = std::make_shared<std::vector<Entry>>();
            // The copy in which the cut falls belongs to both jobs. With one copy of 10 cut at
            // offset 6, the first job takes bytes 0 to 6 and the second takes 6 to 10. A cut at
            // offset 0 gives the earlier job an empty part, which the size test drops.
            for (size_t i = begin.copy; i <= end.copy && i < copies.size(); ++i) {
                const uint64_t from = i == begin.copy ? begin.offset : 0;
                const uint64_t to = i == end.copy ? end.offset : copies[i].size;
                if (to > from) {
                    batch->push_back({copies[i].dstOffset + from,
                                      base + copies[i].srcOffset + from, to - from});
                }
            }
            begin = end;
            DuskRendCopy::Submit([mm, holder, staging_offset, total, batch] {
                for (const Entry& e : *batch) {
                    mm->CopySparseMemory(e.addr, e.target, e.size);
                    DuskRendCopy::CountGuestBytes(e.size);
                }
                // Each job flushes the whole request, so whichever finishes last leaves all the
                // bytes flushed, whatever the order of the jobs.
                holder->Flush(staging_offset, total);
            });
        }
        break;
    }
    case UploadMode::Synchronous:
        for (const vk::BufferCopy& copy : copies) {
            memory.CopySparseMemory(copy.dstOffset, base + copy.srcOffset, copy.size);
        }
        staging.buffer->Flush(staging.offset, total);
        break;
    case UploadMode::ParallelNow:
        // The body refers to locals and the flush follows directly, so this relies on ParallelFor
        // returning only once all copies are made.
        DuskRendCopy::ParallelFor(copies.size(), [&](uint64_t i) {
            memory.CopySparseMemory(copies[i].dstOffset, base + copies[i].srcOffset, copies[i].size);
            DuskRendCopy::CountGuestBytes(copies[i].size);
        });
        staging.buffer->Flush(staging.offset, total);
        break;
    }
    // Turns guest addresses into arena offsets: 0x12345000 in an arena that starts at 0x10000000
    // becomes 0x2345000. It has to come last, since the copying above reads the guest addresses
    // from these fields.
    for (vk::BufferCopy& copy : copies) {
        copy.srcOffset += staging.offset;
        copy.dstOffset -= buffer->CpuAddr();
    }
    return staging.buffer;
}

// Chooses who runs a short copy. With deferred recording it is recorded with the commands and
// later run in batches by CopyGuestItems; in direct mode, without deferral or with the switch set,
// it goes to the copy pool, which calls the item's own run function.
void BufferCache::SmallGuestCopy(const DuskRendCopy::Item& item) {
    if (scheduler.IsDeferred() && !scheduler.IsDirectMode() &&
        !(gpu_disabled_optimizations_mask() & kSmallCopiesOffRecorder)) {
        scheduler.RecordGuestCopy(item, &BufferCache::CopyGuestItems);
        return;
    }
    DuskRendCopy::Push(item);
}

// Runs a single item, the counterpart of MakeItem: it unpacks the record, copies the bytes and
// flushes exactly the part of the holder that was written.
void BufferCache::CopyGuestItem(const DuskRendCopy::Item* item) {
    GuestCopy copy;
    std::memcpy(&copy, item->payload, sizeof(copy));
    Buffer* holder;
    std::memcpy(&holder, item->payload_tail, sizeof(holder));
    copy.cache->memory.CopySparseMemory(copy.guest_addr, copy.target, item->size);
    DuskRendCopy::CountGuestBytes(item->size);
    holder->Flush(static_cast<uint64_t>(copy.target - holder->MappedData().data()), item->size);
}

// Runs recorded items as a batch, so that the memory manager gets many copies in one call. The
// array has a fixed capacity, and longer lists are cut: were it 128, a count of 300 would be done
// as 128, 128 and 44. Flushing waits for a second pass, when the bytes are in place, and coherent
// buffers need none.
void BufferCache::CopyGuestItems(const DuskRendCopy::Item* items, size_t count) {
    if (count == 0) {
        return;
    }
    std::array<Core::MemoryManager::SparseCopy, Vulkan::GuestCopyBatch::kCapacity> copies;
    GuestCopy copy;
    uint64_t bytes = 0;
    size_t done = 0;
    while (done < count) {
        const size_t n = std::min(count - done, copies.size());
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(&copy, items[done + i].payload, sizeof(copy));
            copies[i] = {copy.guest_addr, copy.target, items[done + i].size};
            bytes += items[done + i].size;
        }
        // Every cache reads through the process's one memory manager.
        copy.cache->memory.CopySparseMemoryAll(copies.data(), n);
        done += n;
    }
    DuskRendCopy::CountGuestBytes(bytes);
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(&copy, items[i].payload, sizeof(copy));
        Buffer* holder;
        std::memcpy(&holder, items[i].payload_tail, sizeof(holder));
        if (!holder->IsCoherent()) {
            holder->Flush(static_cast<uint64_t>(copy.target - holder->MappedData().data()),
                          items[i].size);
        }
    }
}

// Supplies the bytes for filling an image. Unless the GPU has modified the range, they go straight
// from guest memory to a staging buffer, with no arena, residency or tracker change. Modified or
// empty ranges go through ObtainBuffer.
BufferCache::Result BufferCache::ObtainBufferForImage(uint64_t addr, uint32_t size) {
    if (!IsGuestRange(addr, size)) [[unlikely]] {
        return Refuse(addr, size, "ObtainBufferForImage");
    }
    texture_cache.ResolveReadbacks(addr, size, true, ReadbackSource::BufferForImage);
    if (size == 0 || memory_tracker.IsGpuModified(addr, size)) {
        return ObtainBuffer(addr, size, false, false);
    }
    const Vulkan::StagingBufferRef staging = staging_pool.Request(
        size, MemoryUsage::HostUncached, instance.GetLimits().minStorageBufferOffsetAlignment,
        false);
    if (gpu_disabled_optimizations_mask() & kSynchronousUploads) {
        memory.CopySparseMemory(addr, staging.mapped_data, size);
        staging.buffer->Flush(staging.offset, size);
        return {staging.buffer, staging.offset};
    }
    // A short range is one item. Longer ones are cut into pieces of kImageChunk, the last taking
    // the remainder, so that several copy threads can share them. The bytes may therefore still be
    // on their way when the buffer is returned.
    if (size < kImageChunk) {
        SmallGuestCopy(MakeItem(this, addr, staging.mapped_data, size, staging.buffer));
        return {staging.buffer, staging.offset};
    }
    for (uint64_t offset = 0; offset < size; offset += kImageChunk) {
        const DuskRendCopy::Item item =
            MakeItem(this, addr + offset, staging.mapped_data + offset,
                     std::min<uint64_t>(kImageChunk, size - offset), staging.buffer);
        // The item is captured by value because the loop's copy is gone by the time the job runs.
        DuskRendCopy::Submit([item] { item.run(&item); });
    }
    return {staging.buffer, staging.offset};
}

// Tells whether an earlier search of exactly this range found neither image nor metadata and still
// holds. Different ranges can share a slot, so address and size are compared as well, and both
// generations must match: a change to images or to metadata alone is enough to require a new
// search.
bool BufferCache::ImageSyncIsCurrent(uint64_t addr, uint32_t size) const {
    if (size == 0 || (gpu_disabled_optimizations_mask() & kNoImageLookupCache)) {
        return false;
    }
    // The metadata stamp stands for a search that found nothing, so none is made here.
    const ImageLookupEntry& entry = image_lookup[ImageLookupIndex(addr, size)];
    return entry.addr == addr && entry.size == size &&
           entry.metadata_generation == texture_cache.MetadataGeneration() &&
           entry.generation == texture_cache.Generation();
}

// Writes what the texture cache holds for the range into the buffer, and returns true only if it
// recorded such a write. Metadata is looked at first, then the memo of fruitless searches, then
// the images themselves.
bool BufferCache::SynchronizeMemoryFromImage(Buffer* buffer, uint64_t addr, uint32_t size) {
    // Read before the search: an insert after it moves the generation past this stamp.
    const uint64_t metadata_generation = texture_cache.MetadataGeneration();
    const auto metadata = texture_cache.FindMetadata(addr);
    if (metadata) {
        if (*metadata == TextureCache::MetadataType::HTile) {
            runtime.FillBuffer(buffer, addr - buffer->CpuAddr(), size, 0xF);
            return true;
        }
        LOG_WARNING("Render.Vulkan", "Unhandled metadata type {}",
                    *metadata == TextureCache::MetadataType::CMask ? "CMask" : "FMask");
    }
    ImageLookupEntry& entry = image_lookup[ImageLookupIndex(addr, size)];
    const uint64_t generation = texture_cache.Generation();
    // With metadata present the stamp is set to the largest 64-bit value, which the generation
    // counter will not reach in practice. ImageSyncIsCurrent then fails for this range, and the
    // metadata is looked up each time.
    const uint64_t metadata_stamp = metadata ? ~0ull : metadata_generation;
    if (entry.addr == addr && entry.size == size && entry.generation == generation &&
        !(gpu_disabled_optimizations_mask() & kNoImageLookupCache)) {
        // The image half of the entry still holds here; only the metadata stamp is renewed, with
        // the result of the search just made.
        entry.metadata_generation = metadata_stamp;
        return false;
    }
    const uint32_t image_id = texture_cache.FindImageFromRange(addr, size, true);
    if (image_id == TextureCache::kNoImage) {
        // Only a search without a result is remembered. The generation was read before the search,
        // so an image added meanwhile makes the entry stale at once instead of being overlooked.
        entry = {addr, size, generation, metadata_stamp};
        return false;
    }
    texture_cache.TouchImage(image_id);
    // Held across the tiling: the image must not be released or replaced meanwhile.
    TextureCache::CacheLock lock(texture_cache);
    if (!texture_cache.IsLive(ImageId{image_id})) {
        // Released since the lookup: a release writes its texels back to guest memory.
        return false;
    }
    const Image& image = texture_cache.GetImage(image_id);
    // Mip offsets count from the image's first byte, so a range that starts elsewhere would
    // receive the wrong texels.
    ASSERT_MSG(addr == image.info.guest_address, "Texel buffer aliases image subresources {:x} : {:x}",
               addr, image.info.guest_address);
    if (!image.HasBacking()) {
        LOG_WARNING("Render.Vulkan", "Image at {:#x} has no texels to copy into a buffer", addr);
        return false;
    }
    const uint64_t offset = addr - buffer->CpuAddr();
    // The range takes in the whole image, so it can be tiled directly into the buffer. The room is
    // what remains of the buffer after the offset, and levels that would run past it are dropped.
    if (size >= image.info.guest_size) {
        const ImageCopyList copies =
            ImageSyncCopies(image.info, image.aspect_mask, buffer->SizeBytes() - offset);
        if (copies.empty()) {
            return false;
        }
        texture_cache.TileImage(image_id, std::span(copies.data(), copies.size()), buffer, offset);
        return true;
    }
    // A part of the image: tile it whole aside and copy the part, leaving the bytes after it.
    const ImageCopyList copies =
        ImageSyncCopies(image.info, image.aspect_mask, image.info.guest_size);
    if (copies.empty()) {
        return false;
    }
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        image.info.guest_size, MemoryUsage::DeviceLocal,
        instance.GetLimits().minStorageBufferOffsetAlignment);
    // The part's bytes outside the image's elements (row and mip padding) come
    // back as the buffer holds them.
    const vk::BufferCopy current{offset, staging.offset, size};
    runtime.CopyBuffer(buffer, staging.buffer, std::span(&current, 1));
    // The image is tiled over the copy of the buffer's bytes made just before, so the order of
    // these two matters: the other way round, the old bytes would wipe out the texels.
    texture_cache.TileImage(image_id, std::span(copies.data(), copies.size()), staging.buffer,
                            staging.offset);
    const vk::BufferCopy part{staging.offset, offset, size};
    runtime.CopyBuffer(staging.buffer, buffer, std::span(&part, 1));
    return true;
}

// The span counts all arena buffers, including those replaced by a migration, so one address range
// can count twice. Resident bytes come from the block list, where a migration adds nothing because
// it binds the same memory again.
BufferCache::ArenaMemory BufferCache::ArenaMemoryUse() const {
    ArenaMemory use{.arenas = arena_buffers.size()};
    for (const Buffer& arena : arena_buffers) {
        use.span_bytes += arena.SizeBytes();
    }
    for (const ResidentRange& range : resident.Ranges()) {
        use.resident_bytes += (range.end - range.first) << geometry.block_bits;
    }
    return use;
}

} // namespace VideoCore

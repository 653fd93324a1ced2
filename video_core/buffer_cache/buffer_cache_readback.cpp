// What the buffer cache does when the CPU writes, reads or unmaps guest memory that the GPU side
// holds: pages become CPU-modified, GPU data comes back first (or a partial-write snapshot keeps
// the GPU's bytes), and snapshots of unmapped pages are dropped.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>

#include "common/assert.h"
#include "common/env.h"
#include "runtime/gpu_services/memory_manager.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace VideoCore {
namespace {

// Masks such as addr & ~(kPage - 1) rely on this being a power of two; snapshots are keyed by the
// start of such a page.
constexpr uint64_t kPage = 4096;
// Each copy starts at a multiple of this in the staging memory, so a 100-byte piece takes up 128
// bytes there.
constexpr uint64_t kDownloadAlign = 64;

// Snapshots taken since the last TakePartialWriteCount. Relaxed order is enough, as no other data
// is published through it.
std::atomic<uint64_t> partial_writes{0};

using Interval = boost::icl::interval<uint64_t>;

} // namespace

// The value counts KiB and the result is in bytes. Null gives 256 KiB, more than 1024 is capped at
// 1 MiB, and the rest is rounded up to a power of two: 100 becomes 128, so 131072 bytes.
uint64_t BufferCache::FaultWindowFromValue(const char* value) {
    if (value == nullptr) {
        return 0x40000;
    }
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(value, &end, 10);
    // Text without a leading number counts as 0, and so does a value starting with a minus sign:
    // strtoull would turn "-1" into a huge number, which the cap would make 1 MiB.
    const uint64_t v = (end == value || value[0] == '-') ? 0 : kib;
    if (v > 1024) {
        return 0x100000;
    }
    // A window of one page is what ApplyFaultWindow treats as switched off, so 0 to 4 disable it
    // and 5 gives the smallest real window, 8 KiB.
    if (v < 5) {
        return kPage;
    }
    return std::bit_ceil(v) * 1024;
}

uint64_t BufferCache::FaultWindowSize() {
    // Read once on first use; later changes of the environment have no effect.
    static const uint64_t window = FaultWindowFromValue(std::getenv("DUSKREND_FAULT_WINDOW"));
    return window;
}

uint64_t BufferCache::TakePartialWriteCount() {
    // Reading and zeroing are one atomic step, so a snapshot counted at the same moment lands in
    // this result or the next one, not in neither.
    return partial_writes.exchange(0, std::memory_order_relaxed);
}

bool BufferCache::OnCommandProcessorThread() const {
    return liverpool != nullptr && liverpool->IsCommandProcessorThread();
}

void BufferCache::InvalidateMemory(uint64_t addr, uint64_t size, bool on_gpu_thread) {
    Invalidate(addr, size, on_gpu_thread, true);
}

// Differs from InvalidateMemory in that no snapshot is tried: if the tracker finds GPU data, it is
// downloaded before the pages become CPU-modified.
void BufferCache::InvalidateForWriteFault(uint64_t addr, uint64_t size, bool on_gpu_thread) {
    Invalidate(addr, size, on_gpu_thread, false);
}

void BufferCache::Invalidate(uint64_t addr, uint64_t size, bool on_gpu_thread,
                             bool allow_snapshot) {
    size = ClipToGuest(addr, size);
    if (size == 0) {
        return;
    }
    const bool readbacks = memory_tracker.Settings().readback_mode != 0;
    // A true result means GPU data is in the way. ReadBack then fetches it and its body marks the
    // pages CPU-modified afterwards; on false the work ends here, without involving the GPU
    // thread.
    if (memory_tracker.InvalidateOrFindGpuData(addr, size, readbacks)) {
        ReadBack(addr, size, true, on_gpu_thread, allow_snapshot);
    }
}

// The first half of Invalidate: the tracker's answer goes to the caller, who has to deal with GPU
// data when it is true. A range that is empty after clipping gives false.
bool BufferCache::MarkStoreUnlessGpuData(uint64_t addr, uint64_t size) {
    size = ClipToGuest(addr, size);
    if (size == 0) {
        return false;
    }
    const bool readbacks = memory_tracker.Settings().readback_mode != 0;
    return memory_tracker.InvalidateOrFindGpuData(addr, size, readbacks);
}

void BufferCache::InvalidateBeforeStoreLater(uint64_t addr, uint64_t size) {
    size = ClipToGuest(addr, size);
    if (size == 0) {
        return;
    }
    {
        // The store is newer than what the GPU wrote there: no readback may put the GPU's older
        // bytes over it, and the rest of the page can keep its GPU data through a snapshot.
        std::scoped_lock lock{gpu_written_mutex};
        gpu_written.subtract(Interval::right_open(addr, addr + size));
    }
    // This has to follow the subtraction, since a snapshot is refused when the stored range meets
    // GPU-written bytes. With GPU data in [0x1000, 0x1100) and a store of 0x10 bytes at 0x1010,
    // the snapshot saves [0x1000, 0x1010) and [0x1020, 0x1100).
    if (TryPartialWriteSnapshot(addr, size)) {
        return;
    }
    if (liverpool == nullptr) {
        ReadMemoryBody(addr, size, true, false);
        return;
    }
    // The range is captured by value because the command may run after this call has returned.
    // Snapshots are off in it, as the attempt above has just been declined.
    liverpool->SendCommand([this, addr, size] { ReadMemoryBody(addr, size, true, false); },
                           false);
}

void BufferCache::ApplyFaultWindow(uint64_t addr) {
    const uint64_t window = FaultWindowSize();
    if (window <= kPage || (gpu_disabled_optimizations_mask() & kNoFaultWindow) ||
        addr >= kGuestAddressLimit) {
        return;
    }
    // The start is rounded down to the window: 0x12345678 with a 0x40000 window gives 0x12340000.
    // Windows are powers of two that divide the guest limit, so an aligned window below the limit
    // does not cross it and needs no clipping.
    memory_tracker.MarkFaultWindow(addr - addr % window, window);
}

void BufferCache::ReadMemory(uint64_t addr, uint64_t size, bool is_write, bool on_gpu_thread) {
    ReadBack(addr, size, is_write, on_gpu_thread, true);
}

void BufferCache::ReadBack(uint64_t addr, uint64_t size, bool is_write, bool on_gpu_thread,
                           bool allow_snapshot) {
    size = ClipToGuest(addr, size);
    if (size == 0) {
        return;
    }
    if (on_gpu_thread || liverpool == nullptr) {
        // Without a command processor the caller's thread is the only GPU-side thread.
        ReadMemoryBody(addr, size, is_write, allow_snapshot);
        return;
    }
    liverpool->SendCommand(
        [this, addr, size, is_write, allow_snapshot] {
            ReadMemoryBody(addr, size, is_write, allow_snapshot);
        },
        true);
}

// Expects a range already clipped to the guest space, and runs on the GPU-side thread because a
// download records copies and waits for the scheduler. A read leaves the CPU-modified state alone.
void BufferCache::ReadMemoryBody(uint64_t addr, uint64_t size, bool is_write,
                                 bool allow_snapshot) {
    if (is_write && allow_snapshot && TryPartialWriteSnapshot(addr, size)) {
        return;
    }
    // Counted before the downloads, because they take their bytes out of gpu_written. Writes
    // settled by a snapshot have already returned and are not counted.
    if (is_write && perf_diag_on) {
        stats.CountWriteFault(IsGpuWritten(addr, size));
    }
    // One download per arena page: a range over several pages would otherwise be clipped to one
    // arena while all of it became CPU-modified, losing the GPU's data past the clip.
    for (const ArenaPiece& piece : SplitByArenaPage(geometry, addr, size)) {
        // A page without an arena never had bytes written through the cache.
        if (Buffer* arena = arena_table[piece.page]) {
            // The download may be wider than the request, so GPU data close by comes back within
            // the same wait. MarkCpuModified below still covers just the requested bytes.
            const GuestSpan span =
                ReadbackSpan(arena->CpuAddr(), arena->CpuAddr() + arena->SizeBytes(), piece.begin,
                             piece.end, kReadbackWindow);
            DownloadMemory(arena, span.begin, span.end - span.begin);
        }
    }
    if (is_write) {
        memory_tracker.MarkCpuModified(addr, size);
    }
}

// Appends one copy for each GPU-written piece inside the run. For a run [0x1000, 0x2000) with
// [0xF00, 0x1064) and [0x1800, 0x1900) written and total 0, it adds 100 bytes at staging offset 0,
// then 256 bytes at 128, and total ends at 384.
void BufferCache::AppendDownloadCopies(const boost::icl::interval_set<uint64_t>& written,
                                       uint64_t run, uint64_t run_size, uint64_t buffer_cpu_addr,
                                       CopyList& copies, uint64_t& total) {
    // lower_bound gives the first interval that does not lie wholly below the run, so one that
    // begins earlier and reaches into it is found too; hence the clipping at both ends.
    for (auto it = written.lower_bound(Interval::right_open(run, run + run_size));
         it != written.end() && it->lower() < run + run_size; ++it) {
        const uint64_t from = std::max(it->lower(), run);
        const uint64_t to = std::min(it->upper(), run + run_size);
        copies.push_back({from - buffer_cpu_addr, total, to - from});
        total += (to - from + kDownloadAlign - 1) & ~(kDownloadAlign - 1);
    }
}

void BufferCache::DownloadMemory(Buffer* buffer, uint64_t addr, uint64_t size) {
    if (size == 0) {
        return;
    }
    CopyList copies;
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // Just the bytes the GPU wrote are copied, not whole pages, so CPU data next to them in guest
    // memory is not overwritten. They leave gpu_written in the same locked step that collects
    // them.
    memory_tracker.ForEachDownloadRange(addr, size, [&](uint64_t run, uint64_t run_size) {
        std::scoped_lock lock{gpu_written_mutex};
        AppendDownloadCopies(gpu_written, run, run_size, buffer->CpuAddr(), copies, total);
        gpu_written.subtract(Interval::right_open(run, run + run_size));
        written_bytes = {};
        runs.emplace_back(run, run_size);
    });
    // Past this point copies has at least one entry, which copies[0] below relies on.
    if (total == 0) {
        return;
    }
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(total, MemoryUsage::HostCached, 0, false);
    for (vk::BufferCopy& copy : copies) {
        // The offsets were laid out from 0; the staging slice starts at staging.offset. The write
        // loop subtracts it again because mapped_data already points at the slice.
        copy.dstOffset += staging.offset;
    }
    runtime.CopyBuffer(buffer, staging.buffer,
                       std::span<const vk::BufferCopy>(copies.data(), copies.size()));
    const int64_t wait_start = perf_diag_on ? SteadyClockNs() : 0;
    // Blocks until the GPU has executed the copy; reading the staging memory earlier would give
    // stale bytes.
    scheduler.Finish();
    if (perf_diag_on) {
        stats.RecordReadback(copies[0].srcOffset + buffer->CpuAddr(), total,
                             static_cast<uint64_t>(SteadyClockNs() - wait_start));
    }
    // Host-cached memory need not be coherent, so the CPU's view is refreshed after the wait and
    // before the first read.
    staging.buffer->Invalidate(staging.offset, total);
    for (const vk::BufferCopy& copy : copies) {
        memory.WriteMemory(copy.srcOffset + buffer->CpuAddr(),
                           staging.mapped_data + (copy.dstOffset - staging.offset), copy.size);
    }
    // Guest memory now holds the GPU's bytes: the snapshots of these pages compare against
    // nothing any more.
    if (snapshot_pages.load(std::memory_order_acquire) != 0) {
        // The counter check in front spares this lock when no snapshot exists.
        std::scoped_lock lock{snapshot_mutex};
        for (const auto& [run, run_size] : runs) {
            auto entry = snapshots.lower_bound(run);
            while (entry != snapshots.end() && entry->first < run + run_size) {
                entry = snapshots.erase(entry);
                snapshot_pages.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
    }
    // Cleared last: earlier, another thread could find the pages free of GPU data while guest
    // memory still held the old bytes.
    memory_tracker.ClearGpuModified(addr, size);
}

// Lets a CPU store share a page with GPU data without a download. It needs readback mode 1, a
// range within one page, no GPU-written byte in that range, and some elsewhere in the page. On
// false nothing has changed and the caller takes the full path.
bool BufferCache::TryPartialWriteSnapshot(uint64_t addr, uint64_t size) {
    if ((gpu_disabled_optimizations_mask() & kNoPartialWriteSnapshots) ||
        memory_tracker.Settings().readback_mode != 1) {
        return false;
    }
    const uint64_t page = addr & ~(kPage - 1);
    // A store of 0x20 bytes at 0x1FF0 ends at 0x2010, past its page's end at 0x2000, and is
    // refused.
    if (addr + size > page + kPage) {
        return false;
    }
    std::vector<PageSnapshot> runs;
    {
        std::scoped_lock lock{gpu_written_mutex};
        if (size != 0 && boost::icl::intersects(gpu_written, Interval::right_open(addr, addr + size))) {
            return false;
        }
        const auto whole = Interval::right_open(page, page + kPage);
        for (auto it = gpu_written.lower_bound(whole);
             it != gpu_written.end() && it->lower() < page + kPage;
             ++it) {
            // An interval can extend past the page on both sides, so [0x800, 0x1100) saves just
            // [0x1000, 0x1100) for page 0x1000. The buffers are sized here and filled after the
            // lock is released.
            const uint64_t from = std::max(it->lower(), page);
            const uint64_t to = std::min(it->upper(), page + kPage);
            runs.push_back({from, std::vector<uint8_t>(to - from)});
        }
    }
    if (runs.empty()) {
        return false;
    }
    for (PageSnapshot& run : runs) {
        // Saves what guest memory holds now at the places the GPU wrote; no GPU wait is involved.
        memory.CopySparseMemory(run.addr, run.bytes.data(), run.bytes.size());
    }
    {
        std::scoped_lock lock{snapshot_mutex};
        // A page that already has a snapshot keeps its first one. Counting real insertions alone
        // keeps snapshot_pages equal to the size of the map.
        if (snapshots.try_emplace(page, std::move(runs)).second) {
            snapshot_pages.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    partial_writes.fetch_add(1, std::memory_order_relaxed);
    // The page stays watched: a later store into the saved bytes must fault and read back.
    memory_tracker.MarkCpuModifiedWatched(addr, size);
    return true;
}

void BufferCache::UnmapMemory(uint64_t addr, uint64_t size) {
    size = ClipToGuest(addr, size);
    if (size == 0 || snapshot_pages.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{snapshot_mutex};
    // Keys are page starts, so the address is rounded down: unmapping from 0x1800 also drops the
    // snapshot of page 0x1000.
    auto entry = snapshots.lower_bound(addr & ~(kPage - 1));
    while (entry != snapshots.end() && entry->first < addr + size) {
        entry = snapshots.erase(entry);
        snapshot_pages.fetch_sub(1, std::memory_order_acq_rel);
    }
}

} // namespace VideoCore

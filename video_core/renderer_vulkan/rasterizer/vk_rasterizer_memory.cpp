// The rasterizer's guest-memory operations and submission hooks: fills, copies and GDS reads of
// the command processor, the runtime's map, unmap and write notices, the page manager's faults.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using VideoCore::BufferCache;
using VideoCore::ReadbackSource;

constexpr uint64_t kGdsSize = BufferCache::kGdsBufferSize;
// Stops the build if the rasterizer's GDS size and the buffer cache's ever differ.
static_assert(kGdsSize == kGdsBytes);
// Guest bytes the CPU paths move per step.
constexpr uint64_t kCpuChunk = 64 * 1024;
// Limits the trigger file check to about four file system calls a second, however often the guest
// submits.
constexpr auto kReloadPeriod = std::chrono::milliseconds(250);

// A GDS range from a packet: never past the 64 KiB buffer.
bool CheckGdsRange(uint64_t offset, uint64_t size, const char* operation) {
    if (!Vulkan::GdsRangeFits(offset, size)) {
        LOG_ERROR("Render.Vulkan", "{}: GDS range {:#x}+{:#x} passes the {:#x}-byte GDS buffer; "
                                   "refused", operation, offset, size, kGdsSize);
        return false;
    }
    return true;
}

// Reads the environment once, on the first call; later changes go unnoticed. Unset and empty both
// give null, which turns the reload check off.
const char* ReloadTriggerPath() {
    static const char* const path = [] {
        const char* value = std::getenv("DUSKREND_RELOAD_TRIGGER");
        return value != nullptr && value[0] != '\0' ? value : nullptr;
    }();
    return path;
}

} // namespace

// ---- Submission hooks.

void Rasterizer::Flush() {
    // Comes before the emptiness test: draws still in the pipe have not reached the scheduler, so
    // the test could take the frame for empty and leave them unsubmitted.
    Drain("Flush");
    // A frame whose work went out with an earlier submission (a wait for its readback or its
    // end of pipe) closes without an empty one, which would only wake the driver's queue.
    if (scheduler.RecordedSinceSubmit() == 0 && runtime.PendingImageBarriers() == 0 &&
        !runtime.HasPendingGlobalBarrier() && !caches->buffer_cache.HasPendingArenaBinds()) {
        return;
    }
    SubmitInfo info{};
    scheduler.Flush(info);
}

// Unlike Flush it has no shortcut for an empty recording: the scheduler's Finish is called every
// time.
void Rasterizer::Finish() {
    Drain("Finish");
    scheduler.Finish();
}

void Rasterizer::OnSubmit() {
    Drain("OnSubmit");
    CheckReloadTrigger();
    // Reads and clears the flag in one step, so a use marked while the fault buffer is being
    // processed stays set for the next submission.
    if (fault_buffer_used.exchange(false, std::memory_order_relaxed)) {
        Note("buffer ProcessFaultBuffer");
        caches->buffer_cache.ProcessFaultBuffer();
    }
    Note("texture ProcessDownloadImages");
    caches->texture_cache.ProcessDownloadImages();
    Note("texture OnSubmit");
    caches->texture_cache.OnSubmit();
    Note("runtime TickStagingPool");
    runtime.TickStagingPool();
    // Submissions are counted only while statistics are on. With a period of 100, the text is
    // printed at the 100th, 200th and so on.
    if (const uint32_t period = MemoryStatsPeriod(); period != 0 && ++submits % period == 0) {
        const std::string text = MemoryPoolText(submits, MemoryPools());
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void Rasterizer::CheckReloadTrigger() {
    const char* path = ReloadTriggerPath();
    if (path == nullptr) {
        return;
    }
    // An installed clock replaces the steady clock, which lets the caller control the waiting
    // period.
    const auto now = clock ? clock() : std::chrono::steady_clock::now();
    if (now < next_reload_check) {
        return;
    }
    // Set before looking for the file, so a missing file also waits out the full period.
    next_reload_check = now + kReloadPeriod;
    std::error_code error;
    // Removing the file is both the test and the acknowledgement: one file gives one reload, and
    // it must be created again for another. The error_code overload reports failure by returning
    // false instead of throwing.
    if (!std::filesystem::remove(path, error)) {
        return; // missing: look again later
    }
    caches->buffer_cache.ReloadFromGuest();
    const uint32_t images = caches->texture_cache.ReloadFromGuest();
    std::printf("Reload: buffer pages and %u textures the GPU did not write reload from guest "
                "memory\n", images);
    std::fflush(stdout);
}

void Rasterizer::ProcessDownloadImages() {
    Drain("ProcessDownloadImages");
    caches->texture_cache.ProcessDownloadImages();
}

// ---- Fills, copies and GDS reads.

void Rasterizer::FillBuffer(uint64_t address, uint32_t size, uint32_t value, bool is_gds) {
    Drain("FillBuffer");
    ASSERT_MSG(address % 4 == 0 && size % 4 == 0,
               "FillBuffer address and size must be a multiple of 4 bytes");
    if (is_gds) {
        // For GDS the address is an offset into the GDS buffer, so the guest mapping checks below
        // do not apply.
        if (CheckGdsRange(address, size, "FillBuffer")) {
            runtime.FillBuffer(&caches->buffer_cache.GetGdsBuffer(), address, size, value);
        }
        return;
    }
    if (size == 0) {
        return;
    }
    // The first test catches a range that wraps past the top of the address space, as
    // 0xFFFFFFFFFFFFFFF0 + 0x20 does. The second refuses the whole fill when only its front part
    // is mapped.
    if (address + size < address || memory->ClampToMapped(address, size) < size) {
        LOG_ERROR("Render.Vulkan", "FillBuffer: {:#x}+{:#x} is not mapped guest memory; refused",
                  address, size);
        return;
    }
    bool metadata = false;
    {
        // Held for the lookup only and released before the pass is ended. The match is on the
        // exact start address: a fill that begins inside a metadata range is not seen as a clear.
        std::scoped_lock lock{metadata_mutex};
        if (const auto it = fast_clear.find(address); it != fast_clear.end()) {
            it.value().mask = ~0u; // a fill of CMASK or HTILE clears every layer
            metadata = true;
        }
    }
    // A metadata fill does not stop here; its bytes are still written below like those of any
    // other fill.
    if (metadata) {
        EndPassForPendingClear();
    }
    // Without newer GPU data in the range the CPU writes guest memory directly. The caches must
    // hear of the store before the first byte lands, hence BeforeGpuStore ahead of the loop.
    if (!caches->buffer_cache.IsRegionGpuModified(address, size)) {
        BeforeGpuStore(address, size);
        std::array<uint32_t, kCpuChunk / 4> words;
        words.fill(value);
        // The pattern block is filled once and reused. A fill of 150000 bytes goes out as 65536,
        // 65536 and 18928.
        for (uint64_t done = 0; done < size; done += kCpuChunk) {
            const uint64_t step = std::min<uint64_t>(kCpuChunk, size - done);
            memory->WriteMemory(address + done, words.data(), step);
        }
        return;
    }
    // The GPU holds newer bytes in this range, so the fill is recorded as GPU work and takes its
    // place after the writes that made them.
    const auto [buffer, offset] = caches->buffer_cache.ObtainBuffer(address, size, true, false);
    runtime.FillBuffer(buffer, offset, size, value);
}

// Copies between guest memory and GDS in any combination. Both ranges are checked before anything
// is touched, so a refused copy leaves no partial effect. After that either the CPU moves the
// bytes and returns, or a buffer copy is recorded at the end.
void Rasterizer::CopyBuffer(uint64_t target, uint64_t source, uint32_t size, bool target_is_gds,
                            bool source_is_gds) {
    Drain("CopyBuffer");
    if (size == 0) {
        return;
    }
    const auto guest_range_ok = [&](uint64_t address, const char* which) {
        if (address + size < address || memory->ClampToMapped(address, size) < size) {
            LOG_ERROR("Render.Vulkan", "CopyBuffer: {} {:#x}+{:#x} is not mapped guest memory; "
                                       "refused", which, address, size);
            return false;
        }
        return true;
    };
    if (target_is_gds ? !CheckGdsRange(target, size, "CopyBuffer")
                      : !guest_range_ok(target, "target")) {
        return;
    }
    if (source_is_gds ? !CheckGdsRange(source, size, "CopyBuffer")
                      : !guest_range_ok(source, "source")) {
        return;
    }
    BufferCache& buffers = caches->buffer_cache;
    VideoCore::TextureCache& textures = caches->texture_cache;
    // This and obtain_source are deferred as lambdas because the CPU path needs neither. GDS has
    // no textures made from it, so a GDS target has nothing to invalidate.
    const auto invalidate_target = [&] {
        if (!target_is_gds) {
            textures.InvalidateMemoryFromGPU(target, size);
        }
    };
    const auto obtain_source = [&]() -> BufferCache::Result {
        if (source_is_gds) {
            return {&buffers.GetGdsBuffer(), source};
        }
        return buffers.ObtainBuffer(source, size, false, true);
    };

    // The GPU does the copy if either side is GDS, if either range has GPU-modified bytes, or if a
    // cached image covers the source. Only when none of these holds is guest memory current on
    // both sides and the CPU path allowed.
    BufferCache::Result src;
    if (target_is_gds || buffers.IsRegionGpuModified(target, size)) {
        invalidate_target();
        src = obtain_source();
    } else if (source_is_gds) {
        invalidate_target();
        src = obtain_source();
    } else if (!buffers.IsRegionGpuModified(source, size) &&
               textures.FindImageFromRange(source, size, true) ==
                   VideoCore::TextureCache::kNoImage) {
        // Both ranges hold the guest's own bytes: move them with the CPU, overlap included.
        BeforeGpuStore(target, size);
        std::array<uint8_t, kCpuChunk> bytes;
        // When the target starts inside the source, the chunks go from the end. With source
        // 0x1000, target 0x3000 and size 0x18000, the chunk at +0x8000 moves first, then the one
        // at +0. Going forwards, the first chunk would overwrite source bytes from 0x11000 on
        // before the second had read them. Overlap within a chunk does no harm, as it is read
        // whole before it is written.
        const bool backwards = target > source && target < source + size;
        for (uint64_t done = 0; done < size; done += kCpuChunk) {
            const uint64_t step = std::min<uint64_t>(kCpuChunk, size - done);
            const uint64_t at = backwards ? size - done - step : done;
            memory->CopySparseMemory(source + at, bytes.data(), step);
            memory->WriteMemory(target + at, bytes.data(), step);
        }
        return;
    } else {
        invalidate_target();
        src = obtain_source();
    }
    const BufferCache::Result dst = target_is_gds ? BufferCache::Result{&buffers.GetGdsBuffer(),
                                                                        target}
                                                  : buffers.ObtainBuffer(target, size, true, true);
    const vk::BufferCopy region{src.second, dst.second, size};
    runtime.CopyBuffer(src.first, dst.first, std::span(&region, 1));
}

// Returns 0 for a refused range, which the caller cannot tell from a stored 0.
uint32_t Rasterizer::ReadDataFromGds(uint32_t offset) {
    Drain("ReadDataFromGds");
    if (!CheckGdsRange(offset, 4, "ReadDataFromGds")) {
        return 0;
    }
    VideoCore::Buffer& gds = caches->buffer_cache.GetGdsBuffer();
    // Mapped memory that is not host-coherent must be invalidated before the CPU reads it, or
    // stale cached bytes could be returned.
    gds.Invalidate(offset, 4);
    uint32_t value = 0;
    std::memcpy(&value, gds.MappedData().data() + offset, sizeof(value));
    return value;
}

// ---- Guest memory seen from the runtime and the page manager.

bool Rasterizer::IsMapped(uint64_t address, uint64_t size) const {
    // Rejects an empty range as well as one that wraps, since both make the sum no greater than
    // the address.
    if (address + size <= address) {
        return false;
    }
    MappedRangesLock::ReadGuard guard{mapped_lock};
    return mapped_ranges.Contains(address, size);
}

bool Rasterizer::InvalidateMemory(uint64_t address, uint64_t size, bool on_gpu_thread) {
    Drain("InvalidateMemory");
    return Invalidate(address, size, on_gpu_thread, false);
}

// Brings GPU texels back before telling either cache that the CPU changes the bytes; the other way
// round the readback could no longer be told from stale data. Returns false, with nothing touched,
// unless the whole range is mapped.
bool Rasterizer::Invalidate(uint64_t address, uint64_t size, bool on_gpu_thread,
                            bool write_fault) {
    if (!IsMapped(address, size)) {
        return false;
    }
    Note("texture ResolveReadbacks cpu-write");
    caches->texture_cache.ResolveReadbacks(address, size, on_gpu_thread,
                                           ReadbackSource::CpuWrite);
    if (write_fault) {
        // The store has not landed: a partial-write snapshot would keep the page watched and
        // the store would fault forever.
        Note("buffer InvalidateForWriteFault");
        caches->buffer_cache.InvalidateForWriteFault(address, size, on_gpu_thread);
    } else {
        Note("buffer InvalidateMemory");
        caches->buffer_cache.InvalidateMemory(address, size, on_gpu_thread);
    }
    Note("texture InvalidateMemory");
    caches->texture_cache.InvalidateMemory(address, size);
    return true;
}

// Prepares the caches for a store made on the GPU's behalf through guest memory. The
// command-processor thread settles textures and buffers at once, while other threads only mark the
// range or leave the work for later. Unmapped ranges need nothing.
void Rasterizer::BeforeGpuStore(uint64_t address, uint64_t size) {
    if (!IsMapped(address, size)) {
        return;
    }
    const bool gpu_thread = IsGpuThread();
    if (gpu_thread) {
        // The store goes through no watched page: an image made from these bytes hears of it
        // here, after the GPU's own texels under it came back (queued draws first). The recorder
        // thread and the copy pool may not wait for the texture cache's lock, so only the
        // command processor does.
        Drain("BeforeGpuStore");
        Note("texture ResolveReadbacks gpu-store");
        caches->texture_cache.ResolveReadbacks(address, size, true, ReadbackSource::CpuWrite);
        Note("texture InvalidateMemory");
        caches->texture_cache.InvalidateMemory(address, size);
    }
    BufferCache& buffers = caches->buffer_cache;
    // False ends the work here; true means GPU data in the range still has to be dealt with before
    // the store.
    if (!buffers.MarkStoreUnlessGpuData(address, size)) {
        return;
    }
    if (gpu_thread) {
        // The GPU's bytes come back before the store; no snapshot, as the store may fault.
        Note("buffer InvalidateForWriteFault");
        buffers.InvalidateForWriteFault(address, size, true);
        return;
    }
    Note("buffer InvalidateBeforeStoreLater");
    buffers.InvalidateBeforeStoreLater(address, size);
}

// False tells the caller that the fault does not belong to memory the rasterizer tracks. The fault
// window is applied only after the invalidation has succeeded.
bool Rasterizer::OnWriteFault(uint64_t address, bool on_gpu_thread) {
    Drain("OnWriteFault");
    if (!Invalidate(address, 8, on_gpu_thread, true)) {
        return false;
    }
    Note("buffer ApplyFaultWindow");
    caches->buffer_cache.ApplyFaultWindow(address);
    return true;
}

bool Rasterizer::ReadMemory(uint64_t address, uint64_t size, bool on_gpu_thread) {
    Drain("ReadMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    Note("texture ResolveReadbacks cpu-read");
    // The buffer cache is read as well if the texture side could not settle the range, or if
    // GPU-modified buffer bytes remain in it. Otherwise guest memory is already current.
    const bool resolved = caches->texture_cache.ResolveReadbacks(address, size, on_gpu_thread,
                                                                 ReadbackSource::CpuRead);
    if (!resolved || caches->buffer_cache.IsRegionGpuModified(address, size)) {
        Note("buffer ReadMemory");
        caches->buffer_cache.ReadMemory(address, size, false, on_gpu_thread);
    }
    return true;
}

// The range is recorded first, and the write guard is released before the texture cache is called,
// so its work does not hold up readers in IsMapped.
void Rasterizer::MapMemory(uint64_t address, uint64_t size) {
    {
        MappedRangesLock::WriteGuard guard{mapped_lock};
        mapped_ranges.Add(address, size);
    }
    caches->texture_cache.MapMemory(address, size);
}

void Rasterizer::NotifyPageManagerMap(uint64_t address, uint64_t size) {
    caches->page_manager->OnGpuMap(address, size);
}

// Mirrors MapMemory in reverse: the caches let go of the range while it still counts as mapped,
// and it leaves the list last.
void Rasterizer::UnmapMemory(uint64_t address, uint64_t size) {
    Drain("UnmapMemory");
    Note("buffer InvalidateMemory");
    caches->buffer_cache.InvalidateMemory(address, size, false);
    Note("buffer UnmapMemory");
    caches->buffer_cache.UnmapMemory(address, size);
    Note("texture UnmapMemory");
    caches->texture_cache.UnmapMemory(address, size);
    MappedRangesLock::WriteGuard guard{mapped_lock};
    mapped_ranges.Remove(address, size);
}

// The lambdas capture nothing and get the rasterizer as an argument. The list is positional, so
// its order has to match the fields of RasterizerHooks.
Core::RasterizerHooks Rasterizer::MemoryHooks() {
    return {
        // The runtime passes 0; a thread doing GPU work must not wait for itself.
        [](Rasterizer* r, uint64_t address, uint64_t size, int flag) {
            return r->InvalidateMemory(address, size, flag != 0 || r->IsGpuThread());
        },
        [](Rasterizer* r, uint64_t address, uint64_t size) { r->MapMemory(address, size); },
        [](Rasterizer* r, uint64_t address, uint64_t size) {
            r->NotifyPageManagerMap(address, size);
        },
        [](Rasterizer* r, uint64_t address, uint64_t size) { r->UnmapMemory(address, size); },
        [](Rasterizer* r, uint64_t address, uint64_t size) {
            // Only the texture cache's queue hears of a host write here; the draw pipe is not
            // drained for it.
            r->GetTextureCache().QueueHostWrite(address, size);
        },
    };
}

// ---- Fast-clear metadata.

void Rasterizer::RegisterMetadata(uint64_t address, uint32_t layers) {
    // Registering an address again replaces its entry and resets the mask to 0, so a clear noted
    // for the earlier registration is forgotten.
    std::scoped_lock lock{metadata_mutex};
    fast_clear.insert_or_assign(address, FastClear{layers, 0});
}

// An unknown address gives 0, the same as a registered one with no layer cleared. Reading does not
// reset the mask.
uint32_t Rasterizer::FastClearMask(uint64_t address) const {
    std::scoped_lock lock{metadata_mutex};
    const auto it = fast_clear.find(address);
    return it == fast_clear.end() ? 0 : it->second.mask;
}

} // namespace Vulkan

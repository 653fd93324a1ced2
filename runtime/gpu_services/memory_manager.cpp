/*
 * Carries guest-memory requests from the GPU side to the runtime's memory functions, and memory
 * notices back to the attached rasterizer. Attaching stores the rasterizer with its hook table and
 * registers three free callbacks, which reach both again through the singleton. Hooks are tested
 * for null before use, so a partly filled table is accepted. Large copies can be split over a copy
 * pool supplied separately, and protection changes are counted on their way through.
 */
#include "runtime/gpu_services/memory_manager.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "common/alignment.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/gpu_memory_notices.h"

namespace Core {

namespace {

constexpr uint64_t kHostPage = 0x1000;

// Kept apart from MemoryManager's plain pointer and atomic, so the hang report can load it from
// another thread.
std::atomic<Vulkan::Rasterizer*> g_hang_rasterizer{nullptr};
CopyPoolHooks g_copy_pool{};

bool frame_stats_on() {
    // The environment is read once, on the first call; later changes to the variable have no
    // effect. Unset, empty and "0" mean off.
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_FRAME_STATS");
        return value && *value && std::strcmp(value, "0") != 0;
    }();
    return on;
}

} // namespace

void ConnectGpuPageProtection() {
    // The lambda captures nothing and looks up the singleton on each call, so no rasterizer needs
    // to be attached yet.
    duskrend_gpu_set_guest_protection([](uint64_t address, uint64_t size, uint32_t flags) {
        MemoryManager::Instance().Protect(address, size, flags);
    });
}

void SetCopyPoolHooks(const CopyPoolHooks& hooks) {
    g_copy_pool = hooks;
}

ProtectCounters& protect_counters() {
    static auto* counters = new ProtectCounters;
    return *counters;
}

MemoryManager& MemoryManager::Instance() {
    static auto* instance = new MemoryManager;
    return *instance;
}

void MemoryManager::AttachRasterizer(Vulkan::Rasterizer* rasterizer,
                                     const RasterizerHooks& hooks) {
    // The hooks and the pointer must be in place before the registration below: it reports
    // existing mappings at once, and the callbacks read both through Instance().
    hooks_ = hooks;
    rasterizer_ = rasterizer;
    g_hang_rasterizer.exchange(rasterizer);
    register_gpu_memory_callbacks(on_guest_memory_mapped, on_guest_memory_unmapped,
                                  on_guest_memory_written);
}

void MemoryManager::InvalidateMemory(uint64_t address, uint64_t size) {
    if (rasterizer_ && hooks_.invalidate_memory) {
        hooks_.invalidate_memory(rasterizer_, address, size, 0);
    }
}

uint64_t MemoryManager::ClampToMapped(uint64_t address, uint64_t size) {
    return clamp_to_mapped(address, size);
}

void MemoryManager::CopySparseMemory(uint64_t address, uint8_t* buffer, uint64_t size) {
    // The pool's threads take the guest-memory lock shared: a caller holding it exclusively
    // would wait on them for ever.
    if (size < kParallelCopyThreshold || !g_copy_pool.enabled || !g_copy_pool.parallel_for ||
        guest_memory_held_exclusive() || !g_copy_pool.enabled()) {
        read_guest_memory_sparse(address, buffer, size);
        return;
    }
    // Rounds up so that a partial tail gets its own chunk: 0x210000 bytes give 5 chunks, the last
    // one covering 0x200000 to 0x210000, which is 0x10000 bytes.
    const uint64_t chunks = (size + kCopyChunk - 1) / kCopyChunk;
    // The job captures locals by reference, so parallel_for must not return before the last chunk
    // is done. Chunks write disjoint parts of the buffer and need no lock among themselves.
    g_copy_pool.parallel_for(chunks, [&](uint64_t i) {
        const uint64_t from = i * kCopyChunk;
        const uint64_t to = std::min(from + kCopyChunk, size);
        read_guest_memory_sparse(address + from, buffer + from, to - from);
    });
}

void MemoryManager::CopySmallMemoryAhead(uint64_t address, uint8_t* buffer, uint64_t size,
                                         uint64_t ahead) {
    read_guest_memory_sparse_ahead(address, buffer, size, ahead);
}

bool MemoryManager::EqualsGuestMemory(uint64_t address, const uint8_t* bytes, uint64_t size) {
    return guest_memory_equals(address, bytes, size);
}

void MemoryManager::CopySparseMemoryAll(const SparseCopy* copies, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // One large entry sends the whole list down the one-by-one path, small entries included;
        // CopySparseMemory then decides for each whether to split it.
        if (copies[i].size >= kParallelCopyThreshold) {
            // A large copy may run on the copy pool's threads: one at a time.
            for (size_t j = 0; j < count; ++j) {
                CopySparseMemory(copies[j].address, copies[j].buffer, copies[j].size);
            }
            return;
        }
    }
    // A fixed array on the stack avoids an allocation. Longer lists go in batches: 150 copies
    // become 64, 64 and 22. A count of 0 makes no call.
    GuestSparseRead reads[64];
    for (size_t at = 0; at < count; at += std::size(reads)) {
        const size_t n = std::min(count - at, std::size(reads));
        for (size_t i = 0; i < n; ++i) {
            reads[i] = {copies[at + i].address, copies[at + i].buffer, copies[at + i].size};
        }
        read_guest_memory_sparse_all(reads, n);
    }
}

bool MemoryManager::WriteMemory(uint64_t address, const void* data, uint64_t size) {
    // On failure the rasterizer is told nothing and the caller gets false.
    if (!write_guest_memory(address, data, size)) {
        return false;
    }
    // Small writes are labels and fences, never texture data.
    if (rasterizer_ && size > 8 && hooks_.queue_host_write) {
        hooks_.queue_host_write(rasterizer_, address, size);
    }
    return true;
}

void MemoryManager::Protect(uint64_t address, uint64_t size, uint32_t flags) {
    const bool allow_read = (flags & 1) != 0;
    const bool allow_write = (flags & 2) != 0;
    // Rounds up to whole host pages: a size of 0x1001 counts as 2, a size of 0 as none.
    const uint64_t pages = align_up(size, kHostPage) / kHostPage;
    ProtectCounters& counters = protect_counters();
    // Relaxed order is enough: these are independent statistics, and no other data is published
    // through them.
    counters.calls.fetch_add(1, std::memory_order_relaxed);
    counters.pages.fetch_add(pages, std::memory_order_relaxed);
    if (!allow_write) {
        counters.write_protect_calls.fetch_add(1, std::memory_order_relaxed);
        counters.write_protect_pages.fetch_add(pages, std::memory_order_relaxed);
    }
    // The clock is read only when frame statistics are on, so nanoseconds stays 0 otherwise while
    // the call and page counts still grow.
    if (!frame_stats_on()) {
        protect_guest_for_gpu(address, size, allow_read, allow_write);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    protect_guest_for_gpu(address, size, allow_read, allow_write);
    counters.nanoseconds.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()),
        std::memory_order_relaxed);
}

void MemoryManager::DetachForTest() {
    rasterizer_ = nullptr;
    hooks_ = {};
    // Undoes what attaching and SetCopyPoolHooks stored, so large copies run as one again until
    // new pool hooks are set.
    g_hang_rasterizer.exchange(nullptr);
    g_copy_pool = {};
    for (GpuNoticeKind kind : {GpuNoticeKind::Mapped, GpuNoticeKind::Unmapped,
                               GpuNoticeKind::Written}) {
        set_gpu_memory_callback(kind, nullptr);
    }
}

Vulkan::Rasterizer* hang_report_rasterizer() {
    return g_hang_rasterizer.load();
}

} // namespace Core

void on_guest_memory_mapped(uint64_t address, uint64_t size) {
    Core::MemoryManager& m = Core::MemoryManager::Instance();
    // The page manager hears of the range before map_memory runs for it.
    if (m.hooks().notify_page_manager_map) {
        m.hooks().notify_page_manager_map(m.rasterizer(), address, size);
    }
    if (m.hooks().map_memory) {
        m.hooks().map_memory(m.rasterizer(), address, size);
    }
}

void on_guest_memory_unmapped(uint64_t address, uint64_t size) {
    Core::MemoryManager& m = Core::MemoryManager::Instance();
    if (m.hooks().unmap_memory) {
        m.hooks().unmap_memory(m.rasterizer(), address, size);
    }
}

void on_guest_memory_written(uint64_t address, uint64_t size) {
    Core::MemoryManager& m = Core::MemoryManager::Instance();
    if (m.hooks().invalidate_memory) {
        // Same call as InvalidateMemory makes, with flag 0; the hook's bool result is not used.
        m.hooks().invalidate_memory(m.rasterizer(), address, size, 0);
    }
}

/*
 * Keeps a map of mapped address ranges and answers the page manager's faults from it. A write
 * fault in a mapped range is recorded in the attached MemoryTracker; one outside is refused with
 * false. The fault handlers reach the map through IsMapped, so mapped_mutex is already released
 * when they call the tracker. GPU-modified data cannot be read back here, so faults that need it
 * stop the program.
 */
#include "tests/video_core/tracking_page_manager_rasterizer.h"

#include <algorithm>
#include <iterator>

#include "common/assert.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace VideoCore {

namespace {
// Belongs to the thread and not to an object, so one SetGpuThread call counts for every instance
// on that thread.
thread_local bool gpu_work_thread = false;
}

void TrackingPageManagerRasterizer::SetGpuThread(bool on) {
    gpu_work_thread = on;
}

bool TrackingPageManagerRasterizer::IsGpuThread() const {
    return gpu_work_thread;
}

void TrackingPageManagerRasterizer::MapRange(uint64_t address, uint64_t size) {
    std::scoped_lock lock(mapped_mutex);
    uint64_t start = address, end = address + size;
    // Merge with every range it touches so the map stays disjoint.
    auto it = mapped.upper_bound(start);
    // upper_bound passes over a range that starts at or before start, so the previous one is
    // checked by hand. With >=, ranges that merely touch also join: [0, 10) and [10, 20) become
    // [0, 20).
    if (it != mapped.begin() && std::prev(it)->second >= start) {
        --it;
    }
    while (it != mapped.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = mapped.erase(it);
    }
    mapped.emplace(start, end);
}

void TrackingPageManagerRasterizer::UnmapRange(uint64_t address, uint64_t size) {
    std::scoped_lock lock(mapped_mutex);
    const uint64_t end = address + size;
    auto it = mapped.upper_bound(address);
    if (it != mapped.begin()) {
        --it;
    }
    while (it != mapped.end() && it->first < end) {
        const uint64_t s = it->first, e = it->second;
        if (e <= address) {
            ++it;
            continue;
        }
        // The parts outside the hole are put back: unmapping [4, 6) from [0, 10) leaves [0, 4) and
        // [6, 10).
        it = mapped.erase(it);
        if (s < address) {
            mapped.emplace(s, address);
        }
        if (e > end) {
            mapped.emplace(end, e);
        }
    }
}

bool TrackingPageManagerRasterizer::IsMapped(uint64_t address, uint64_t size) const {
    if (size == 0) {
        return false;
    }
    std::scoped_lock lock(mapped_mutex);
    auto it = mapped.upper_bound(address);
    if (it == mapped.begin()) {
        return false;
    }
    --it;
    // Looking at one range is enough because MapRange merges neighbors.
    return it->first <= address && address + size <= it->second;
}

bool TrackingPageManagerRasterizer::OnWriteFault(uint64_t address, bool /*gpu_thread*/) {
    if (!IsMapped(address, 8)) {
        return false;
    }
    if (tracker == nullptr) {
        return false;
    }
    // Writing back GPU data before the CPU write lands is the buffer cache's readback.
    ASSERT_MSG(!tracker->IsGpuModified(address, 8),
               "CPU write to GPU-modified memory at {:#x}: no buffer cache attached to read it back",
               address);
    tracker->MarkCpuModified(address, 8);
    if (fault_window > 4096 && !(gpu_disabled_optimizations_mask() & kDisableFaultWindow)) {
        // The window start is rounded down: with the default 256 KiB, a fault at 0x52000 marks
        // 0x40000 to 0x80000.
        tracker->MarkFaultWindow(address - address % fault_window, fault_window);
    }
    return true;
}

bool TrackingPageManagerRasterizer::ReadMemory(uint64_t address, uint64_t size,
                                           bool /*gpu_thread*/) {
    if (!IsMapped(address, size)) {
        return false;
    }
    if (tracker == nullptr) {
        return false;
    }
    // Read watches exist only on GPU-modified pages, whose data only the buffer cache has.
    UNREACHABLE_MSG("Read fault at {:#x} + {:#x}: no buffer cache attached to read it back",
                    address, size);
}

} // namespace VideoCore

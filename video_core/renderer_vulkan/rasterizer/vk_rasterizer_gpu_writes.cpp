/*
 * Keeps a list of address ranges, each with a sequence, and answers whether a range still awaits a
 * write. Note adds or widens records and stretches the outer bounds, IsPending tests those bounds
 * before it scans, and Prune drops finished records and recomputes the bounds.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_gpu_writes.h"

#include <algorithm>

namespace Vulkan {

void PendingGpuWrites::Note(uint64_t address, uint64_t size, uint64_t sequence) {
    if (size == 0) {
        return;
    }
    const uint64_t end = address + size;
    if (sequence == kUnsettled) {
        unsettled = true;
    }
    // Ranges that merely meet also match: a record ending at 0x100 takes in a note starting there.
    // Only this one record grows, so records may overlap afterwards.
    const auto touching = std::find_if(records.begin(), records.end(), [&](const Record& r) {
        return r.end >= address && end >= r.begin;
    });
    if (touching != records.end()) {
        touching->begin = std::min(touching->begin, address);
        touching->end = std::max(touching->end, end);
        touching->sequence = sequence;
    } else {
        records.push_back({address, end, sequence});
    }
    lowest_begin = std::min(lowest_begin, address);
    highest_end = std::max(highest_end, end);
}

bool PendingGpuWrites::IsPending(uint64_t address, uint64_t size, uint64_t executed) {
    if (records.empty() || address >= highest_end || address + size <= lowest_begin) {
        return false;
    }
    if (++calls % 64 == 0) {
        Prune(executed);
    }
    const uint64_t end = address + size;
    return std::any_of(records.begin(), records.end(), [&](const Record& r) {
        // Both ends are exclusive here, so a query starting exactly at a record's end does not
        // wait for it.
        return address < r.end && r.begin < end && r.sequence > executed;
    });
}

void PendingGpuWrites::Settle(uint64_t sequence) {
    if (!unsettled) {
        return;
    }
    for (Record& r : records) {
        if (r.sequence == kUnsettled) {
            r.sequence = sequence;
        }
    }
    unsettled = false;
}

void PendingGpuWrites::Prune(uint64_t executed) {
    std::erase_if(records, [&](const Record& r) { return r.sequence <= executed; });
    // Note only ever widens the bounds, so they restart from the empty state here.
    lowest_begin = UINT64_MAX;
    highest_end = 0;
    for (const Record& r : records) {
        lowest_begin = std::min(lowest_begin, r.begin);
        highest_end = std::max(highest_end, r.end);
    }
}

} // namespace Vulkan

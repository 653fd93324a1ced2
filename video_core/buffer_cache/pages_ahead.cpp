#include "video_core/buffer_cache/pages_ahead.h"

#include <algorithm>

#include "platform/host_info.h"
#include "platform/virtual_memory.h"

namespace VideoCore {

void PagesAhead::Reset(uint8_t* base_, uint64_t size_, uint64_t chunk_) {
    // Only a page-aligned mapping can be populated from its start.
    const uint64_t page = Platform::HostPageSize();
    const bool aligned = (reinterpret_cast<uintptr_t>(base_) % page) == 0;
    base = base_;
    size = size_;
    chunk = base_ != nullptr && aligned ? (chunk_ + page - 1) / page * page : 0;
    populated = 0;
    calls = 0;
}

void PagesAhead::Grow(uint64_t end) {
    // Two chunks past the head: the next call comes a chunk before the head needs it.
    const uint64_t target = std::min(size, (end + 2 * chunk) / chunk * chunk);
    if (target <= populated) {
        return;
    }
    // The reservation that moved the head is not written yet: its pages are taken too.
    if (!Platform::PrefaultWritable(reinterpret_cast<uint64_t>(base + populated),
                                    target - populated)) {
        chunk = 0; // the host will not: the head faults its pages as before
        return;
    }
    ++calls;
    populated = target;
}

} // namespace VideoCore

#include "video_core/buffer_cache/pages_ahead.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace VideoCore {
namespace {
constexpr uint64_t kHostPage = 4096;
}

void PagesAhead::Reset(uint8_t* base_, uint64_t size_, uint64_t chunk_) {
    // Only a page-aligned mapping can be populated from its start.
    const bool aligned = (reinterpret_cast<uintptr_t>(base_) % kHostPage) == 0;
    base = base_;
    size = size_;
    chunk = base_ != nullptr && aligned ? (chunk_ + kHostPage - 1) / kHostPage * kHostPage : 0;
    populated = 0;
    calls = 0;
}

void PagesAhead::Grow(uint64_t end) {
    // Two chunks past the head: the next call comes a chunk before the head needs it.
    const uint64_t target = std::min(size, (end + 2 * chunk) / chunk * chunk);
    if (target <= populated) {
        return;
    }
    // Pages the head already passed need nothing.
    const uint64_t from = std::max(populated, end / kHostPage * kHostPage);
    if (from < target && madvise(base + from, target - from, MADV_POPULATE_WRITE) != 0) {
        // EINVAL (no such advice, or a mapping that takes none), EFAULT, ENOMEM: leave the
        // faults to the head; EINTR: try again next time.
        if (errno != EINTR && errno != EAGAIN) {
            chunk = 0;
        }
        return;
    }
    ++calls;
    populated = target;
}

} // namespace VideoCore

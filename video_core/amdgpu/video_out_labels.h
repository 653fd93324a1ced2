#pragma once
// VideoOut's flip-state block of one port: the 16 buffer labels (one per display buffer, in
// guest-visible memory), and the lock and condition under which VideoOut clears a label when a
// flip releases its buffer. VideoOut's port holds it; the command processor waits on it.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace AmdGpu {

struct VideoOutLabels {
    static constexpr size_t NumLabels = 16;
    std::array<uint64_t, NumLabels> labels{};
    std::mutex mutex;
    // Waits with the command processor's stop token, so that the exit never hangs on a flip.
    std::condition_variable_any condition;
};

} // namespace AmdGpu

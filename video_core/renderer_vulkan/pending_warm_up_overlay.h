#pragma once
// Seam for the overlay's shader-cache progress setters as the pipeline cache reaches them: the
// overlay is not linked into the pipeline cache yet, so the calls are recorded (and said once in
// the GPU log) instead of shown. Thread-safe: the prefetch thread and the GPU thread both report.
#include <cstdint>
#include <vector>

namespace Vulkan::PendingWarmUpOverlay {

enum class Setter : uint8_t { Prefetch, WarmUp };

struct Call {
    Setter setter;
    uint32_t done;
    uint32_t total;
    bool operator==(const Call&) const = default;
};

void SetPrefetchProgress(uint32_t read, uint32_t total);
void SetWarmUpProgress(uint32_t done, uint32_t total);
// The calls recorded since the last take, oldest first (at most the newest 65,536).
std::vector<Call> TakeCalls();

} // namespace Vulkan::PendingWarmUpOverlay

/*
 * Keeps shader-cache progress reports in a bounded queue until TakeCalls empties it. Both setters
 * go through Record, which tags the entry with its setter, so the two kinds share one queue in the
 * order they took the lock.
 */
#include "video_core/renderer_vulkan/pending_warm_up_overlay.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "common/gpu_log.h"

namespace Vulkan::PendingWarmUpOverlay {

namespace {

constexpr size_t kMaxRecordedCalls = 65536;

std::mutex calls_mutex;
std::deque<Call> recorded_calls;
std::atomic<bool> said_overlay{false};

void Record(Setter setter, uint32_t done, uint32_t total) {
    if (!said_overlay.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan",
                    "pipeline cache: the overlay is not connected yet; shader-cache progress is "
                    "recorded, not shown");
    }
    std::scoped_lock lock{calls_mutex};
    // Bounds the memory when nobody takes the calls: at 65,536 entries the oldest is dropped
    // before the new one is added.
    if (recorded_calls.size() == kMaxRecordedCalls) {
        recorded_calls.pop_front();
    }
    recorded_calls.push_back({setter, done, total});
}

} // namespace

void SetPrefetchProgress(uint32_t read, uint32_t total) {
    Record(Setter::Prefetch, read, total);
}

void SetWarmUpProgress(uint32_t done, uint32_t total) {
    Record(Setter::WarmUp, done, total);
}

std::vector<Call> TakeCalls() {
    // One lock spans the copy and the clear, so a call recorded meanwhile is not lost.
    std::scoped_lock lock{calls_mutex};
    std::vector<Call> out(recorded_calls.begin(), recorded_calls.end());
    recorded_calls.clear();
    return out;
}

} // namespace Vulkan::PendingWarmUpOverlay

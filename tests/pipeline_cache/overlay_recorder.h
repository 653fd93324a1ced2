#pragma once
// The overlay as the pipeline cache's tests see it: setters that record what the pipeline cache
// reports through its overlay hooks (progress and compile notices apart), installed by Start and
// taken out by TakeCalls.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_overlay_hooks.h"

namespace PipelineCacheTest::OverlayRecorder {

enum class Setter : uint8_t { Prefetch, WarmUp, Compiles };

struct Call {
    Setter setter;
    uint32_t done;
    uint32_t total;
    uint32_t waited = 0;
    bool operator==(const Call&) const = default;
};

inline std::mutex calls_mutex;
inline std::vector<Call> recorded_calls;
inline std::vector<Call> recorded_notices;

inline void Record(Call call) {
    std::scoped_lock lock{calls_mutex};
    (call.setter == Setter::Compiles ? recorded_notices : recorded_calls).push_back(call);
}

// Installs the recording setters and forgets earlier calls.
inline void Start() {
    {
        std::scoped_lock lock{calls_mutex};
        recorded_calls.clear();
        recorded_notices.clear();
    }
    Vulkan::InstallPipelineOverlayHooks({
        .set_prefetch_progress = [](uint32_t read,
                                    uint32_t total) { Record({Setter::Prefetch, read, total}); },
        .set_warm_up_progress = [](uint32_t done,
                                   uint32_t total) { Record({Setter::WarmUp, done, total}); },
        .note_shader_compiles =
            [](uint32_t left, uint32_t queued, uint32_t waited) {
                Record({Setter::Compiles, left, queued, waited});
            },
    });
}

// The progress calls since Start, oldest first; disconnects the setters.
inline std::vector<Call> TakeCalls() {
    Vulkan::InstallPipelineOverlayHooks({});
    std::scoped_lock lock{calls_mutex};
    return std::exchange(recorded_calls, {});
}

// The compile notices since Start, oldest first (the setters stay connected).
inline std::vector<Call> TakeNotices() {
    std::scoped_lock lock{calls_mutex};
    return std::exchange(recorded_notices, {});
}

} // namespace PipelineCacheTest::OverlayRecorder

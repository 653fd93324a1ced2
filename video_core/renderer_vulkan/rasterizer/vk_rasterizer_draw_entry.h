#pragma once
// The rasterizer's state behind the draw entry: the target recency list, the render-target and
// render-state memos, the display-target watch and the frame-lag statistics.
#include <atomic>
#include <cstdint>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_memo.h"

namespace Vulkan {

struct DrawEntryState {
    TargetRecency recency;
    DrawPassMemo pass_memo;
    RenderTargetMemo target_memo;
    RenderStateMemo render_state_memo;
    DrawImageList images;
    DisplayTargetWatch display;
    FrameLagHistogram lag;
    // Draws consumed by a special pass, dropped for want of a pipeline, and handed to recording.
    // With the draw pipe, the command-processor thread and the draw-record thread both count.
    std::atomic<uint64_t> filtered{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> recorded{0};
    // Stages bound with their prepared record's descriptors.
    std::atomic<uint64_t> prepared_stages{0};
};

} // namespace Vulkan

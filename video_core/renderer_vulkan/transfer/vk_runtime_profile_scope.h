#pragma once
// A GPU-profiler label around one of the runtime's image transfers: the time
// of the transfer goes to a label of its own (operation, format and size), the
// time after it back to the label that was current before.
#include <cstdint>

#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"

namespace VideoCore {
class Image;
}

namespace Vulkan {

class Runtime;

// The operations' label texts; their addresses tell the operations apart in the key.
inline constexpr char kImageUploadLabel[] = "image upload";
inline constexpr char kImageDownloadLabel[] = "image download";
inline constexpr char kImageAliasCopyLabel[] = "image alias copy";

class RuntimeProfileScope {
public:
    // Inactive without a profiler or when it profiles another scheduler.
    RuntimeProfileScope(const Runtime& runtime, const char* label, const VideoCore::Image& image,
                        GpuProfiler* profiler = GpuProfiler::Get());
    ~RuntimeProfileScope();
    RuntimeProfileScope(const RuntimeProfileScope&) = delete;
    RuntimeProfileScope& operator=(const RuntimeProfileScope&) = delete;

    static uint64_t LabelKey(const char* label, const VideoCore::Image& image);

private:
    GpuProfiler* profiler = nullptr;
    uint64_t saved = 0;
};

} // namespace Vulkan

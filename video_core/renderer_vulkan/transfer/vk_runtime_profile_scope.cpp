/*
 * Brackets a transfer with two timestamps: the constructor saves the current label and switches to
 * the transfer's own, and the destructor switches back. The label text is formatted only when its
 * key has no name yet.
 */
#include "video_core/renderer_vulkan/transfer/vk_runtime_profile_scope.h"

#include <fmt/format.h>

#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

uint64_t RuntimeProfileScope::LabelKey(const char* label, const VideoCore::Image& image) {
    const auto format = static_cast<uint64_t>(image.info.pixel_format);
    const auto operation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(label));
    // Images of equal format and size share a key for the same operation, so their times add up
    // under one label.
    return (format << 40) ^ ((operation << 20) | 0x7A5F) ^ (uint64_t{image.info.width} << 16) ^
           image.info.height;
}

RuntimeProfileScope::RuntimeProfileScope(const Runtime& runtime, const char* label,
                                         const VideoCore::Image& image, GpuProfiler* profiler_) {
    if (!profiler_ || profiler_->GetScheduler() != &runtime.GetScheduler()) {
        return;
    }
    profiler = profiler_;
    saved = profiler->CurrentLabel();
    const uint64_t key = LabelKey(label, image);
    if (!profiler->LabelName(key)) {
        profiler->NameLabel(key, fmt::format("{} {} {}x{}", label, vk::to_string(image.info.pixel_format),
                                             image.info.width, image.info.height));
    }
    profiler->WriteTimestamp(key);
}

RuntimeProfileScope::~RuntimeProfileScope() {
    // An inactive scope has a null profiler, and a saved label of 0 means there is none to return
    // to.
    if (profiler && saved != 0) {
        profiler->WriteTimestamp(saved);
    }
}

} // namespace Vulkan

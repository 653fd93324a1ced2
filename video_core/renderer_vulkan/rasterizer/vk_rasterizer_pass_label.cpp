/*
 * Builds the names, keys and colours under which render passes and guest markers appear in
 * profiling and debugging tools. A pass is filed under a 64-bit key, and WritePassLabel runs the
 * describing callback only while the profiler has no name for that key, so the text is not
 * formatted again for every pass. Markers go another way: their text and colour are converted and
 * inserted straight into the command buffer.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pass_label.h"

#include <cstdlib>
#include <iterator>

#include <fmt/format.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"

namespace Vulkan {

std::string PassFormatName(std::optional<vk::Format> format) {
    return format ? vk::to_string(*format) : std::string("-");
}

std::string DescribePassText(uint32_t width, uint32_t height,
                             std::span<const std::optional<vk::Format>> colors,
                             std::optional<vk::Format> depth, uint64_t vs_hash, uint64_t ps_hash) {
    std::string list;
    for (const std::optional<vk::Format>& color : colors) {
        list += PassFormatName(color);
        list += ' ';
    }
    return fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}", width, height, list,
                       PassFormatName(depth), vs_hash, ps_hash);
}

uint64_t PassLabelKey(const PassKey& key) {
    // The hash reads raw bytes, so padding could give equal keys different hashes. Four single
    // fields and eight colour formats make the 12 words.
    static_assert(sizeof(PassKey) == 12 * sizeof(uint64_t), "PassKey must stay free of padding");
    return XXH3_64bits(&key, sizeof(key));
}

void WritePassLabel(GpuProfiler& profiler, uint64_t label_key,
                    const std::function<std::string()>& describe) {
    if (profiler.LabelName(label_key) == nullptr) {
        profiler.NameLabel(label_key, describe());
    }
    profiler.WriteTimestamp(label_key);
}

std::array<float, 4> MarkerColor(uint32_t argb) {
    const auto channel = [](uint32_t value) { return static_cast<float>(value & 0xFF) / 255.0f; };
    // 0x80FF0000 gives red 1, green 0, blue 0 and alpha 128/255, about 0.5.
    return {channel(argb >> 16), channel(argb >> 8), channel(argb), channel(argb >> 24)};
}

std::string MarkerText(std::string_view label) {
    // Without a NUL, find returns npos and substr keeps the whole label.
    return std::string(label.substr(0, label.find('\0')));
}

void InsertMarkerLabel(vk::CommandBuffer cmd, std::string_view label, uint32_t argb,
                       const vk::detail::DispatchLoaderDynamic& d) {
    // The Vulkan struct holds only a pointer, so this terminated copy must live until the insert
    // call returns.
    const std::string text = MarkerText(label);
    const vk::DebugUtilsLabelEXT info{.pLabelName = text.c_str(), .color = MarkerColor(argb)};
    cmd.insertDebugUtilsLabelEXT(info, d);
}

uint32_t ReadPipeVerifyInterval() {
    const char* value = std::getenv("DUSKREND_PIPE_VERIFY");
    return value ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : 0;
}

} // namespace Vulkan

#pragma once
// The texts and values around the GPU profiler's pass labels and the guest's debug markers: the
// description of a render pass, the key it is filed under, the colour of a marker label, and the
// draw pipe's verification interval.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

class GpuProfiler;

// "-" for no image, else Vulkan-Hpp's enumerator name ("invalid ( c8 )" for one it lacks).
std::string PassFormatName(std::optional<vk::Format> format);

// "pass {w}x{h} [{colour names, each followed by a blank}] depth {name} vs {:016x} ps {:016x}";
// the pixel hash is 0 for a pipeline without a pixel stage.
std::string DescribePassText(uint32_t width, uint32_t height,
                             std::span<const std::optional<vk::Format>> colors,
                             std::optional<vk::Format> depth, uint64_t vs_hash, uint64_t ps_hash);

// What makes two passes the same label.
struct PassKey {
    uint64_t extent = 0; // width | height << 32
    uint64_t vs_hash = 0;
    uint64_t ps_hash = 0;
    uint64_t depth_format = 0; // 0 without a depth target
    // Format + 1 of each colour target within the attachment count, 0 for none.
    std::array<uint64_t, 8> color_formats{};
};
uint64_t PassLabelKey(const PassKey& key);

// Names the label with `describe`'s text the first time the key is met, then writes its
// timestamp.
void WritePassLabel(GpuProfiler& profiler, uint64_t label_key,
                    const std::function<std::string()>& describe);

// 0xAARRGGBB as red, green, blue, alpha in 0..1.
std::array<float, 4> MarkerColor(uint32_t argb);
// The label's text ends at its first NUL, or at its length.
std::string MarkerText(std::string_view label);
// Inserts the label on the command buffer at once.
void InsertMarkerLabel(vk::CommandBuffer cmd, std::string_view label, uint32_t argb,
                       const vk::detail::DispatchLoaderDynamic& d = VULKAN_HPP_DEFAULT_DISPATCHER);

// DUSKREND_PIPE_VERIFY as a decimal number (C library unsigned conversion); 0 when unset.
uint32_t ReadPipeVerifyInterval();

} // namespace Vulkan

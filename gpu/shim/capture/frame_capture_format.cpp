// Format names through Vulkan-Hpp's own conversion, kept in a file of its own: vulkan.hpp is
// the heaviest header in the tree.
#include <vulkan/vulkan.hpp>

#include "gpu/shim/capture/frame_capture.h"

namespace FrameCapture {

std::string FormatName(uint32_t format) {
    return vk::to_string(static_cast<vk::Format>(format));
}

} // namespace FrameCapture

#pragma once
// Settings of the runtime that the device layer reads.

namespace Vulkan {

// HDR output is not offered on this system, so the swapchain colour-space
// extension is never requested.
inline bool GetHdrAllowed() {
    return false;
}

} // namespace Vulkan

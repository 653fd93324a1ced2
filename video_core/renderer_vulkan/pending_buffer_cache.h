#pragma once
// Stand-in for the buffer cache's buffer type until the buffer cache exists:
// the device layer needs only its Vulkan handle and its address as identity.
#include <vulkan/vulkan.hpp>

namespace VideoCore {

class Buffer {
public:
    explicit Buffer(vk::Buffer buffer_) : buffer(buffer_) {}
    vk::Buffer Handle() const { return buffer; }

private:
    vk::Buffer buffer;
};

} // namespace VideoCore

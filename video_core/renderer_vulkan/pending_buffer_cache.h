#pragma once
// Stand-in for the buffer cache's buffer type until the buffer cache exists:
// the device layer needs only its Vulkan handle and its address as identity.
#include <cstdint>
#include <string_view>

#include <vulkan/vulkan.hpp>

namespace VideoCore {

// The kind of memory a buffer is made of.
enum class MemoryUsage : uint8_t {
    DeviceLocal = 0,
    HostUncached = 1,
    HostCached = 2,
    Stream = 3,
    Sparse = 4,
};

constexpr std::string_view NameOf(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        return "DeviceLocal";
    case MemoryUsage::HostUncached:
        return "HostUncached";
    case MemoryUsage::HostCached:
        return "HostCached";
    case MemoryUsage::Stream:
        return "Stream";
    case MemoryUsage::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

class Buffer {
public:
    explicit Buffer(vk::Buffer buffer_) : buffer(buffer_) {}
    vk::Buffer Handle() const { return buffer; }

private:
    vk::Buffer buffer;
};

} // namespace VideoCore

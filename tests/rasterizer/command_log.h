#pragma once
// A dispatcher whose command functions only write down, as text, what they were asked: the
// dynamic-state commit's and the rasterizer's recorded commands run against it without a GPU.
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace CommandLog {

std::vector<std::string>& Calls();
const vk::detail::DispatchLoaderDynamic& Dispatcher();

// A command buffer handle the logging functions never dereference.
inline vk::CommandBuffer FakeCommandBuffer() {
    return vk::CommandBuffer(reinterpret_cast<VkCommandBuffer>(0x1234));
}
// Handles shown by their number in the log.
template <typename Handle>
Handle Fake(uint64_t value) {
    return Handle(reinterpret_cast<typename Handle::CType>(value));
}

// Runs a command on the fake command buffer through the logging dispatcher.
struct Recorder {
    template <typename Command>
    void operator()(const Command& command) const {
        command(FakeCommandBuffer(), Dispatcher());
    }
};

} // namespace CommandLog

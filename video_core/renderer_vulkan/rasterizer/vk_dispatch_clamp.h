#pragma once
// Indirect dispatches whose group counts the GPU writes: a one-invocation compute pass copies
// the three counts, each cut to the device's maxComputeWorkGroupCount, to a staging region, and
// the dispatch reads them from there. A count the device cannot run (0xFFFFFFFF) hangs it.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

// The pass's program: binding 0 the argument words (from the push constant's word index),
// binding 1 the three clamped words.
std::vector<uint32_t> DispatchClampSpirv(const std::array<uint32_t, 3>& limits);

class DispatchClamp {
public:
    DispatchClamp(const Instance& instance, Scheduler& scheduler, Runtime& runtime);
    ~DispatchClamp();
    DispatchClamp(const DispatchClamp&) = delete;
    DispatchClamp& operator=(const DispatchClamp&) = delete;

    // Records the pass over the 12 argument bytes at (buffer, offset) and answers where the
    // clamped counts lie.
    std::pair<const VideoCore::Buffer*, uint64_t> Clamp(const VideoCore::Buffer* buffer,
                                                        uint64_t offset);

private:
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout pipeline_layout;
    vk::Pipeline pipeline;
};

} // namespace Vulkan

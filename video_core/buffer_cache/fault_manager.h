#pragma once
// Shader accesses to guest memory that no buffer held yet: shaders set one bit per caching page
// in the fault buffer; after a submission a small compute pass collects the bits into a
// host-readable slot and clears them, and once the GPU is done the faulted pages are joined into
// ranges that the buffer cache makes resident.
#include <array>
#include <cstdint>
#include <vector>

#include <boost/icl/interval_set.hpp>
#include <vulkan/vulkan.hpp>

#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

class FaultManager {
public:
    static constexpr uint32_t kSlots = 8;
    static constexpr uint64_t kSlotSize = 8192;
    static constexpr uint32_t kMaxPageFaults = 1024;

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 BufferCache& buffer_cache, uint32_t caching_page_bits, uint64_t page_count);
    ~FaultManager();
    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    // Records the parser pass and defers its parse step until the GPU finished it.
    void ProcessFaultBuffer();

    Buffer& GetFaultBuffer() { return fault_buffer; }
    uint32_t CurrentSlot() const { return current_download_slot; }
    uint64_t SlotTick(uint32_t slot) const { return download_ticks[slot]; }

    // One invocation per fault-buffer word, 64 per group.
    static uint32_t DispatchGroups(uint64_t page_count) {
        return (static_cast<uint32_t>(page_count >> 5) + 63) >> 6;
    }
    // The faulted ranges a slot lists: at most 1023 entries, touching pages joined.
    static boost::icl::interval_set<uint64_t> ParseSlot(const uint8_t* slot, uint64_t page_size);

private:
    void Parse(const uint8_t* slot_data, uint32_t slot);

    Vulkan::Scheduler& scheduler;
    BufferCache& buffer_cache;
    boost::icl::interval_set<uint64_t> fault_ranges;
    uint64_t caching_page_size;
    uint64_t page_count;
    uint64_t fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    std::array<uint64_t, kSlots> download_ticks{};
    uint32_t current_download_slot = 0;
    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::Pipeline pipeline;
    vk::PipelineLayout pipeline_layout;
};

} // namespace VideoCore

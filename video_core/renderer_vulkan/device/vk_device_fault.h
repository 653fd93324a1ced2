#pragma once
// What the GPU side prints about a lost or hung device: the checkpoints each
// queue passed, the dispatch in flight and the driver's own fault report.
#include <cstdint>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

struct DeviceLossContext {
    vk::Device device;
    vk::Queue graphics_queue;
    vk::Queue sparse_queue;
    bool nv_checkpoints = false;
    bool device_fault = false;
};

// Standard output only; never stops, changes nothing.
void PrintCheckpoints(const DeviceLossContext& context,
                      const vk::detail::DispatchLoaderDynamic& dispatch);
void ReportDeviceFault(const DeviceLossContext& context,
                       const vk::detail::DispatchLoaderDynamic& dispatch);

// The compute shader whose dispatch runs to completion in the synchronous
// dispatch mode; 0 outside such a dispatch.
void SetSyncDispatchAddress(uint64_t address);
uint64_t SyncDispatchAddress();

} // namespace Vulkan

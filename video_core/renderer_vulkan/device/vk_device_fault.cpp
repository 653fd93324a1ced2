/*
 * Writes what can be learned about a lost device to standard output, from the broadest clue to the
 * most exact. ReportDeviceFault prints the checkpoints of the queues first, then the compute
 * dispatch that was in flight, then the driver's own fault report. The Vulkan entry points come
 * from the dispatcher passed in, and a missing one shortens the report instead of ending it. The
 * state shared between calls is one atomic shader address, set around a synchronous dispatch and
 * read when the fault is reported.
 */
#include "video_core/renderer_vulkan/device/vk_device_fault.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_checkpoints.h"

namespace Vulkan {
namespace {

std::atomic<uint64_t> g_sync_dispatch_address{0};

void PrintQueueCheckpoints(const char* name, vk::Queue queue,
                           const vk::detail::DispatchLoaderDynamic& dispatch) {
    uint32_t count = 0;
    std::vector<VkCheckpointDataNV> records;
    // Without the entry point the list stays empty, and the line below still prints a count of 0.
    if (dispatch.vkGetQueueCheckpointDataNV) {
        const VkQueue raw = static_cast<VkQueue>(queue);
        dispatch.vkGetQueueCheckpointDataNV(raw, &count, nullptr);
        // The first call only fetched the count. Each record must carry its structure type before
        // the driver fills it, so the new elements are copies of a typed prototype.
        records.resize(count, VkCheckpointDataNV{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV});
        dispatch.vkGetQueueCheckpointDataNV(raw, &count, records.data());
        // The second call writes back how many records it filled. With room for 5 and 3 filled,
        // the list shrinks to 3, so no blank record is printed.
        records.resize(std::min<size_t>(count, records.size()));
    }
    std::printf("GPU checkpoints on the %s queue: %zu\n", name, records.size());
    for (const VkCheckpointDataNV& record : records) {
        const std::string stage =
            vk::to_string(static_cast<vk::PipelineStageFlagBits>(record.stage));
        // The marker is passed on as a plain number and is not dereferenced here.
        PrintCheckpoint(stage, reinterpret_cast<uint64_t>(record.pCheckpointMarker));
    }
}

} // namespace

void SetSyncDispatchAddress(uint64_t address) {
    g_sync_dispatch_address.store(address, std::memory_order_relaxed);
}

uint64_t SyncDispatchAddress() {
    return g_sync_dispatch_address.load(std::memory_order_relaxed);
}

void PrintCheckpoints(const DeviceLossContext& context,
                      const vk::detail::DispatchLoaderDynamic& dispatch) {
    if (!context.nv_checkpoints) {
        return;
    }
    PrintQueueCheckpoints("graphics", context.graphics_queue, dispatch);
    // One queue may serve both roles, and its checkpoints would then be printed twice.
    if (context.sparse_queue != context.graphics_queue) {
        PrintQueueCheckpoints("sparse", context.sparse_queue, dispatch);
    }
    std::fflush(stdout);
}

void ReportDeviceFault(const DeviceLossContext& context,
                       const vk::detail::DispatchLoaderDynamic& dispatch) {
    PrintCheckpoints(context, dispatch);
    // Three cases: a nonzero address names the shader being dispatched, a zero address with the
    // variable set means the fault lies outside a dispatch, and with the variable unset nothing
    // can be said, so nothing is printed. The variable's mere presence counts here, not its value.
    if (const uint64_t address = SyncDispatchAddress(); address != 0) {
        std::printf("GPU fault: during the dispatch of compute shader %#llx "
                    "(DUSKREND_SYNC_DISPATCH)\n",
                    static_cast<unsigned long long>(address));
    } else if (std::getenv("DUSKREND_SYNC_DISPATCH")) {
        std::printf("GPU fault: outside every dispatch: in a draw or a copy "
                    "(DUSKREND_SYNC_DISPATCH)\n");
    }
    if (!context.device_fault || !dispatch.vkGetDeviceFaultInfoEXT) {
        std::printf("GPU fault: the driver has no VK_EXT_device_fault report\n");
        std::fflush(stdout);
        return;
    }
    const VkDevice device = static_cast<VkDevice>(context.device);
    VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
    // Vulkan errors are negative, so this rejects failures but lets through positive codes such as
    // VK_INCOMPLETE.
    if (dispatch.vkGetDeviceFaultInfoEXT(device, &counts, nullptr) < VK_SUCCESS) {
        std::printf("GPU fault: no report from the driver\n");
        std::fflush(stdout);
        return;
    }
    std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
    // The vendor binary is not collected: its size is zeroed and its pointer in info stays null,
    // so the driver has nothing to write there.
    counts.vendorBinarySize = 0;
    VkDeviceFaultInfoEXT info{VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
    info.pAddressInfos = addresses.empty() ? nullptr : addresses.data();
    info.pVendorInfos = vendors.empty() ? nullptr : vendors.data();
    const VkResult result = dispatch.vkGetDeviceFaultInfoEXT(device, &counts, &info);
    // The second result is printed, not tested, so a partial report still comes out. The precision
    // of 256 bounds the read of the fixed-size description.
    std::printf("GPU fault (%s): %.256s\n", vk::to_string(static_cast<vk::Result>(result)).c_str(),
                info.description);
    // The driver may report fewer records the second time, never more than we made room for.
    const size_t address_count = std::min<size_t>(counts.addressInfoCount, addresses.size());
    for (size_t i = 0; i < address_count; ++i) {
        const VkDeviceFaultAddressInfoEXT& a = addresses[i];
        std::printf("GPU fault: %s at 0x%llx (precision 0x%llx)\n",
                    vk::to_string(static_cast<vk::DeviceFaultAddressTypeEXT>(a.addressType)).c_str(),
                    static_cast<unsigned long long>(a.reportedAddress),
                    static_cast<unsigned long long>(a.addressPrecision));
    }
    const size_t vendor_count = std::min<size_t>(counts.vendorInfoCount, vendors.size());
    for (size_t i = 0; i < vendor_count; ++i) {
        const VkDeviceFaultVendorInfoEXT& v = vendors[i];
        std::printf("GPU fault: vendor %.256s, code 0x%llx, data 0x%llx\n", v.description,
                    static_cast<unsigned long long>(v.vendorFaultCode),
                    static_cast<unsigned long long>(v.vendorFaultData));
    }
    std::fflush(stdout);
}

} // namespace Vulkan

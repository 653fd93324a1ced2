/*
 * Checks the text printed after a device loss against a fake driver, character for character. A
 * test fills the fixture's FakeDriver, Report runs ReportDeviceFault through a dispatcher that
 * holds two fake entry points, and the captured stdout is compared with the expected lines. The
 * fakes are plain functions without a context argument, so they reach the fixture through
 * g_driver, which is set only between SetUp and TearDown. The environment variable and the sync
 * dispatch address belong to the whole process, so they are reset on both sides of a test to keep
 * one test's hint out of the next.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/vk_checkpoints.h"
#include "video_core/renderer_vulkan/device/vk_device_fault.h"

namespace {

// What the fake driver answers.
struct FakeDriver {
    // Records per queue; a queue not listed here answers with a count of zero.
    std::vector<std::pair<VkQueue, std::vector<VkCheckpointDataNV>>> checkpoints;
    VkResult count_result = VK_SUCCESS;
    VkResult report_result = VK_SUCCESS;
    std::string description;
    std::vector<VkDeviceFaultAddressInfoEXT> addresses;
    std::vector<VkDeviceFaultVendorInfoEXT> vendors;
    // One entry per FakeCheckpoints call, so a queue read by a count call and a data call appears
    // twice.
    std::vector<VkQueue> queried_queues;
};
FakeDriver* g_driver = nullptr;

// Follows Vulkan's two-call pattern: with null data it gives the number of records, otherwise it
// copies at most *count of them and writes back how many it copied.
VKAPI_ATTR void VKAPI_CALL FakeCheckpoints(VkQueue queue, uint32_t* count, VkCheckpointDataNV* data) {
    g_driver->queried_queues.push_back(queue);
    for (const auto& [q, records] : g_driver->checkpoints) {
        if (q != queue) {
            continue;
        }
        if (!data) {
            *count = static_cast<uint32_t>(records.size());
            return;
        }
        *count = std::min<uint32_t>(*count, static_cast<uint32_t>(records.size()));
        std::copy_n(records.begin(), *count, data);
        return;
    }
    *count = 0;
}

VKAPI_ATTR VkResult VKAPI_CALL FakeFaultInfo(VkDevice, VkDeviceFaultCountsEXT* counts,
                                             VkDeviceFaultInfoEXT* info) {
    if (!info) {
        counts->addressInfoCount = static_cast<uint32_t>(g_driver->addresses.size());
        counts->vendorInfoCount = static_cast<uint32_t>(g_driver->vendors.size());
        // A nonzero size is offered on purpose: the expectation in the second call holds only if
        // the caller has set it back to 0.
        counts->vendorBinarySize = 4096;
        return g_driver->count_result;
    }
    EXPECT_EQ(counts->vendorBinarySize, 0u) << "the vendor dump is never asked for";
    // The last byte is left untouched, so a description of full length ends properly only if the
    // caller zeroed the struct.
    std::strncpy(info->description, g_driver->description.c_str(), VK_MAX_DESCRIPTION_SIZE - 1);
    // Both copies trust the counts passed in; they must not exceed the sizes given by the count
    // call.
    std::copy_n(g_driver->addresses.begin(), counts->addressInfoCount, info->pAddressInfos);
    std::copy_n(g_driver->vendors.begin(), counts->vendorInfoCount, info->pVendorInfos);
    return g_driver->report_result;
}

VkCheckpointDataNV Checkpoint(VkPipelineStageFlagBits stage, uint64_t number) {
    VkCheckpointDataNV record{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV};
    record.stage = stage;
    // The marker pointer carries the checkpoint number itself and is never dereferenced here.
    record.pCheckpointMarker = reinterpret_cast<void*>(number);
    return record;
}

VkDeviceFaultVendorInfoEXT Vendor(const char* text, uint64_t code, uint64_t data) {
    VkDeviceFaultVendorInfoEXT vendor{};
    std::strncpy(vendor.description, text, VK_MAX_DESCRIPTION_SIZE - 1);
    vendor.vendorFaultCode = code;
    vendor.vendorFaultData = data;
    return vendor;
}

class DeviceFaultReport : public testing::Test {
protected:
    // googletest builds a new fixture for each test, so driver and dispatch start fresh, while
    // g_driver and the process-wide hint state must be set by hand.
    void SetUp() override {
        g_driver = &driver;
        dispatch.vkGetQueueCheckpointDataNV = FakeCheckpoints;
        dispatch.vkGetDeviceFaultInfoEXT = FakeFaultInfo;
        unsetenv("DUSKREND_SYNC_DISPATCH");
        Vulkan::SetSyncDispatchAddress(0);
    }
    void TearDown() override {
        g_driver = nullptr;
        unsetenv("DUSKREND_SYNC_DISPATCH");
        Vulkan::SetSyncDispatchAddress(0);
    }
    std::string Report(const Vulkan::DeviceLossContext& context) {
        testing::internal::CaptureStdout();
        Vulkan::ReportDeviceFault(context, dispatch);
        return testing::internal::GetCapturedStdout();
    }

    // Made-up handles that are only compared; they must differ so that the fakes can tell the
    // queues apart.
    const VkQueue graphics = reinterpret_cast<VkQueue>(0x1000);
    const VkQueue sparse = reinterpret_cast<VkQueue>(0x2000);
    FakeDriver driver;
    vk::detail::DispatchLoaderDynamic dispatch;
};

TEST_F(DeviceFaultReport, DriverWithoutFaultExtension) {
    const std::string printed = Report({vk::Device{}, vk::Queue(graphics), vk::Queue(graphics), false, false});
    EXPECT_EQ(printed, "GPU fault: the driver has no VK_EXT_device_fault report\n");
    EXPECT_TRUE(driver.queried_queues.empty()) << "checkpoints are off";
}

TEST_F(DeviceFaultReport, DispatchHints) {
    // The value "0" still brings the hint line. With address 0 it says the fault lay outside every
    // dispatch; with a nonzero address it names that shader.
    setenv("DUSKREND_SYNC_DISPATCH", "0", 1);
    EXPECT_EQ(Report({vk::Device{}, vk::Queue(graphics), vk::Queue(graphics), false, false}),
              "GPU fault: outside every dispatch: in a draw or a copy (DUSKREND_SYNC_DISPATCH)\n"
              "GPU fault: the driver has no VK_EXT_device_fault report\n");
    Vulkan::SetSyncDispatchAddress(0x7f001234);
    EXPECT_EQ(Report({vk::Device{}, vk::Queue(graphics), vk::Queue(graphics), false, false}),
              "GPU fault: during the dispatch of compute shader 0x7f001234 (DUSKREND_SYNC_DISPATCH)\n"
              "GPU fault: the driver has no VK_EXT_device_fault report\n");
}

TEST_F(DeviceFaultReport, CheckpointsPerQueue) {
    const std::source_location here = std::source_location::current();
    // AllocateCheckpoint has to store the shader pair current at the call. The pair is changed
    // before the second call and cleared before the report, so the printed values can only come
    // from the stored records.
    Vulkan::ThreadCurrentShaders() = {0xabc, 0};
    const uint64_t first = Vulkan::AllocateCheckpoint(&here);
    Vulkan::ThreadCurrentShaders() = {0x11, 0x22};
    // A null location is printed as "?:0".
    const uint64_t second = Vulkan::AllocateCheckpoint(nullptr);
    Vulkan::ThreadCurrentShaders() = {};
    const uint64_t last = second;
    driver.checkpoints = {
        {graphics, {Checkpoint(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, first),
                    Checkpoint(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, second)}},
        {sparse, {Checkpoint(VK_PIPELINE_STAGE_NONE, last + 5)}},
    };
    const std::string line = std::to_string(here.line());
    const std::string expected_graphics =
        "GPU checkpoints on the graphics queue: 2\n"
        "GPU checkpoint " + std::to_string(first) + " of " + std::to_string(last) +
        " (TopOfPipe): vk_device_fault_test.cpp:" + line + " shaders 0xabc 0\n"
        "GPU checkpoint " + std::to_string(second) + " of " + std::to_string(last) +
        " (FragmentShader): ?:0 shaders 0x11 0x22\n";

    // Separate sparse queue: both are printed; a checkpoint newer than any handed out is not recorded.
    EXPECT_EQ(Report({vk::Device{}, vk::Queue(graphics), vk::Queue(sparse), true, false}),
              expected_graphics + "GPU checkpoints on the sparse queue: 1\n"
              "GPU checkpoint " + std::to_string(last + 5) + " (None): no longer recorded\n"
              "GPU fault: the driver has no VK_EXT_device_fault report\n");
    // One queue for both: printed once.
    driver.queried_queues.clear();
    // PrintCheckpoints is called directly, so the line about the missing fault extension does not
    // follow the checkpoints.
    testing::internal::CaptureStdout();
    Vulkan::PrintCheckpoints({vk::Device{}, vk::Queue(graphics), vk::Queue(graphics), true, false},
                             dispatch);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_graphics);
    // Two entries are one count call and one data call; a second pass over the same queue would
    // add more.
    EXPECT_EQ(driver.queried_queues, (std::vector<VkQueue>{graphics, graphics}));
}

TEST_F(DeviceFaultReport, DriverFaultReport) {
    driver.description = "page fault in shader";
    VkDeviceFaultAddressInfoEXT read{VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0xdead0000, 0xfff};
    // 42 is no known address type; it is printed in hex, 0x2a, instead of being dropped.
    VkDeviceFaultAddressInfoEXT odd{static_cast<VkDeviceFaultAddressTypeEXT>(42), 0x10, 0};
    driver.addresses = {read, odd};
    driver.vendors = {Vendor("TLB miss", 0x5, 0x77)};
    EXPECT_EQ(Report({vk::Device{}, vk::Queue(graphics), vk::Queue(graphics), false, true}),
              "GPU fault (Success): page fault in shader\n"
              "GPU fault: ReadInvalid at 0xdead0000 (precision 0xfff)\n"
              "GPU fault: invalid ( 2a ) at 0x10 (precision 0x0)\n"
              "GPU fault: vendor TLB miss, code 0x5, data 0x77\n");

    driver.addresses.clear();
    driver.vendors.clear();
    // An incomplete answer is still printed, with its result name in the heading.
    driver.report_result = VK_INCOMPLETE;
    driver.description = "no details";
    EXPECT_EQ(Report({vk::Device{}, vk::Queue(graphics), vk::Queue(graphics), false, true}),
              "GPU fault (Incomplete): no details\n");

    // A failed count call ends in the short message, although the description "no details" is
    // still set in the fake.
    driver.count_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    EXPECT_EQ(Report({vk::Device{}, vk::Queue(graphics), vk::Queue(graphics), false, true}),
              "GPU fault: no report from the driver\n");
}

} // namespace

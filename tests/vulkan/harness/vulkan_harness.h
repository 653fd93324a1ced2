#pragma once
// What every Vulkan test shares: lavapipe pinned as the only device, a watch
// on validation messages, and a private X display.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <vulkan/vulkan.hpp>

#include "tests/vulkan/harness/xvfb_display.h"

namespace VulkanTest {

inline constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";

// Sets VK_ICD_FILENAMES to lavapipe and pins its code generation; a fatal test failure when it
// is not installed.
// Every Vulkan test calls it (the test fixture below does).
void PinLavapipe();

// The fixture of tests that make Vulkan objects: lavapipe pinned, and death
// tests in their own fresh process (the driver's threads must not be forked).
// A fixture makes its Vulkan objects in SetUpOnLavapipe and ends them in TearDownOnLavapipe;
// without lavapipe neither runs and each test fails on its own, the run going on.
class LavapipeTest : public ::testing::Test {
protected:
    void SetUp() final;
    void TearDown() final;
    virtual void SetUpOnLavapipe() {}
    virtual void TearDownOnLavapipe() {}

    // Runs the body and then this test's tear-down in a fresh process: the test run alone up to
    // here, so switches the product reads once per process see what this test sets, whatever
    // ran before it in the program. The child's failures are printed on its error output, which
    // the failure here shows.
    void RunInFreshProcess(const std::function<void()>& body);

private:
    bool pinned_ = false;
};

// A single-level, single-layer, single-sample 2D image of optimal tiling: the offscreen
// targets and inputs of the GPU tests.
inline VkImageCreateInfo Image2DInfo(vk::Format format, uint32_t width, uint32_t height,
                                     VkImageUsageFlags usage) {
    return VkImageCreateInfo{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = static_cast<VkFormat>(format),
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = usage,
    };
}

// The lavapipe driver file: DUSKREND_TEST_LAVAPIPE_ICD when set (the tests of this
// harness name a missing one), else kLavapipeIcd.
const char* LavapipeIcd();

// Messages the installed validation layer (1.3.239) gives only because it is older
// than the headers and the driver: structures and extensions it does not know yet.
bool IsLayerVersionGapMessage(std::string_view message_id, std::string_view message);

// Records every warning and error of the validation layer that is not a
// version-gap message: either all that the GPU side's own messenger receives
// (default; instance and device creation included), or those of one instance
// through a messenger of its own (destroy the watch before the instance).
class ValidationWatch {
public:
    ValidationWatch();
    explicit ValidationWatch(vk::Instance instance);
    ~ValidationWatch();
    ValidationWatch(const ValidationWatch&) = delete;
    ValidationWatch& operator=(const ValidationWatch&) = delete;

    std::vector<std::string> Unexpected() const;
    // A rule the installed layer checks but an extension the device enabled
    // relaxes: the test that relies on the extension names it here.
    void AllowForThisTest(std::string_view message_id);

private:
    static VKAPI_ATTR vk::Bool32 VKAPI_CALL Callback(
        vk::DebugUtilsMessageSeverityFlagBitsEXT severity, vk::DebugUtilsMessageTypeFlagsEXT types,
        const vk::DebugUtilsMessengerCallbackDataEXT* data, void* user_data);

    void Record(vk::DebugUtilsMessageSeverityFlagBitsEXT severity, const char* id,
                const char* text);

    vk::Instance instance_;
    vk::DebugUtilsMessengerEXT messenger_;
    mutable std::mutex lock_;
    std::vector<std::string> unexpected_;
    std::vector<std::string> allowed_;
};

// Records every debug name the GPU side gives an object while it lives (Vulkan
// cannot read a name back), passing each on to the driver. Create it after the
// device: it replaces the dispatcher's entry, and puts the old one back.
class ObjectNameRecorder {
public:
    struct Name {
        vk::ObjectType type;
        uint64_t handle;
        std::string name;
    };
    ObjectNameRecorder();
    ~ObjectNameRecorder();
    ObjectNameRecorder(const ObjectNameRecorder&) = delete;
    ObjectNameRecorder& operator=(const ObjectNameRecorder&) = delete;

    std::vector<Name> Names() const;
    // The names given to the handle, oldest first.
    template <typename Handle>
    std::vector<std::string> NamesOf(const Handle& handle) const {
        const auto raw = static_cast<typename Handle::CType>(handle);
        return NamesOf(Handle::objectType, reinterpret_cast<uint64_t>(raw));
    }
    std::vector<std::string> NamesOf(vk::ObjectType type, uint64_t handle) const;

private:
    static VKAPI_ATTR VkResult VKAPI_CALL Record(VkDevice device,
                                                 const VkDebugUtilsObjectNameInfoEXT* info);

    PFN_vkSetDebugUtilsObjectNameEXT previous_;
    mutable std::mutex lock_;
    std::vector<Name> names_;
};

} // namespace VulkanTest

/*
 * Checks Vulkan::Instance on lavapipe: which GPU it chooses, what it prints on the way, when it
 * has a debug messenger and how it answers questions about formats. The output of vulkaninfo
 * serves as an independent reference for the device list. Environment variables are tested by
 * running a separate probe program, while the other tests construct instances in this process and
 * capture stdout around the construction. The format tests share a fixture that supplies the
 * instance.
 */
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

using VulkanTest::LavapipeTest;

struct ProbeDevice {
    std::string name;
    std::string type;
};

// The devices `vulkaninfo --summary` lists, with their types named as Vulkan-Hpp names them.
std::vector<ProbeDevice> VulkaninfoDevices() {
    static const std::map<std::string, std::string> kTypeNames{
        {"PHYSICAL_DEVICE_TYPE_OTHER", "Other"},
        {"PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU", "IntegratedGpu"},
        {"PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "DiscreteGpu"},
        {"PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU", "VirtualGpu"},
        {"PHYSICAL_DEVICE_TYPE_CPU", "Cpu"},
    };
    std::vector<ProbeDevice> devices;
    // popen starts a shell, so a missing vulkaninfo usually still yields a pipe, only with no
    // output. The list is then empty, which callers have to check before using its first entry.
    FILE* pipe = popen("vulkaninfo --summary 2>/dev/null", "r");
    if (!pipe) {
        return devices;
    }
    // Takes what follows the first '=' and trims it: "deviceName = abc\n" gives "abc". Without an
    // '=', npos + 1 wraps to 0 and the whole line is kept.
    const auto value_of = [](const std::string& line) {
        std::string value = line.substr(line.find('=') + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
            value.pop_back();
        }
        return value;
    };
    char buffer[1024];
    // Held between lines: the code relies on a device's type being listed before its name, and the
    // name line completes the entry. A type missing from the table becomes "?".
    std::string type;
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        const std::string line = buffer;
        if (line.find("deviceType") != std::string::npos) {
            const auto it = kTypeNames.find(value_of(line));
            type = it == kTypeNames.end() ? "?" : it->second;
        } else if (line.find("deviceName") != std::string::npos) {
            devices.push_back({value_of(line), type});
        }
    }
    pclose(pipe);
    return devices;
}

TEST_F(LavapipeTest, GpuListAgreesWithVulkaninfo) {
    const std::vector<ProbeDevice> probe = VulkaninfoDevices();
    // Stops the test here, because probe[0] is read below.
    ASSERT_FALSE(probe.empty()) << "vulkaninfo (vulkan-tools) is missing or lists no device";

    testing::internal::CaptureStdout();
    auto instance = std::make_unique<Vulkan::Instance>(-1, false);
    const std::string printed = testing::internal::GetCapturedStdout();

    // Rebuilds the complete startup output from vulkaninfo's list, with the first device as the
    // expected choice. The comparison is exact, so an added, missing or reordered line in the
    // instance's output fails the test.
    std::string expected;
    for (size_t i = 0; i < probe.size(); ++i) {
        expected += "GPU " + std::to_string(i) + ": " + probe[i].name + " (" + probe[i].type + ")\n";
    }
    expected += "GPU: using " + probe[0].name + "\n";
    // lavapipe is not one of the drivers that lose the guest's multisampling.
    expected += "GPU: guest multisampling on\n";
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(instance->GetPhysicalDevices().size(), probe.size());
    EXPECT_EQ(std::string(instance->GetProperties().deviceName.data()), probe[0].name);
    EXPECT_GE(instance->GetProperties().apiVersion, VK_API_VERSION_1_3);
    EXPECT_FALSE(instance->GetAvailableExtensions().empty());
}

// The probe reads DUSKREND_GPU_ID and DUSKREND_VK_VALIDATION as the presenter does.
TEST_F(LavapipeTest, ProbeFollowsTheEnvironment) {
    const std::vector<ProbeDevice> probe = VulkaninfoDevices();
    ASSERT_EQ(probe.size(), 1u) << "lavapipe alone is pinned";
    const std::string list = "GPU 0: " + probe[0].name + " (" + probe[0].type + ")\n";
    const std::string using_line = "GPU: using " + probe[0].name + "\n";
    struct ProbeCase {
        const char* gpu_id; // null: unset
        const char* validation;
        std::string expected;
        const char* validation_state;
    };
    // These two lines end the expected output of every case, since the single device is chosen
    // whatever the index says.
    const std::string chosen = using_line + "GPU: guest multisampling on\n";
    // Index 1 is one past the only device and is announced, whereas -5, text and an empty value
    // lead to the automatic choice without a message. For validation, "1" and "yes" turn it on,
    // while "On" and "True" leave it off.
    const std::vector<ProbeCase> cases{
        {nullptr, nullptr, list + chosen, "off"},
        {"1", nullptr,
         list + "GPU: selected GPU 1 is not in the device list; choosing automatically\n" + chosen,
         "off"},
        {"-5", nullptr, list + chosen, "off"},
        {"not a number", nullptr, list + chosen, "off"},
        {"", nullptr, list + chosen, "off"},
        {"0", "On", list + chosen, "off"},
        {"0", "True", list + chosen, "off"},
        {"0", "1", list + chosen, "on"},
        {"0", "yes", list + chosen, "on"},
    };
    for (const ProbeCase& c : cases) {
        // Removes values inherited from the shell that started the tests; otherwise they could
        // reach the probe in the cases that mean "unset".
        unsetenv("DUSKREND_GPU_ID");
        unsetenv("DUSKREND_VK_VALIDATION");
        EnvList env{{"VK_ICD_FILENAMES", VulkanTest::kLavapipeIcd}};
        if (c.gpu_id) {
            env.emplace_back("DUSKREND_GPU_ID", c.gpu_id);
        }
        if (c.validation) {
            env.emplace_back("DUSKREND_VK_VALIDATION", c.validation);
        }
        const RunResult run = RunProgram(VK_PROBE_PATH, {}, env);
        const std::string label = std::string(c.gpu_id ? c.gpu_id : "<unset>") + " / " +
                                  (c.validation ? c.validation : "<unset>");
        ASSERT_EQ(run.exit_code, 0) << label << "\n" << run.err;
        // Only the beginning is compared, because the probe prints more after the instance's own
        // lines, such as the validation state checked next.
        EXPECT_EQ(run.out.substr(0, c.expected.size()), c.expected) << label;
        EXPECT_THAT(run.out, testing::HasSubstr(std::string("validation ") + c.validation_state))
            << label;
    }
}

TEST_F(LavapipeTest, GpuIndexOutsideTheListChoosesAutomatically) {
    // An index at or past the device count is announced before the automatic choice; a negative
    // one means automatic from the start and prints no such line. In all five cases the first
    // device ends up in use.
    struct IndexCase {
        int32_t index;
        bool announced;
    };
    // lavapipe is the only device: index 1 is the count.
    for (const IndexCase c : {IndexCase{0, false}, IndexCase{1, true}, IndexCase{7, true},
                              IndexCase{-1, false}, IndexCase{-5, false}}) {
        testing::internal::CaptureStdout();
        Vulkan::Instance instance(c.index, false);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string line = "GPU: selected GPU " + std::to_string(c.index) +
                                 " is not in the device list; choosing automatically\n";
        EXPECT_EQ(printed.find(line) != std::string::npos, c.announced) << c.index << ": " << printed;
        EXPECT_NE(printed.find("GPU: using llvmpipe"), std::string::npos) << printed;
        EXPECT_EQ(instance.GetPhysicalDevice(), instance.GetPhysicalDevices()[0]);
    }
}

TEST_F(LavapipeTest, DebugMessengerOnlyWithValidation) {
    // One capture covers both constructions and its text is dropped. The inner scopes destroy the
    // first instance before the second is created.
    testing::internal::CaptureStdout();
    {
        Vulkan::Instance plain(-1, false);
        EXPECT_FALSE(plain.HasDebugMessenger());
    }
    {
        Vulkan::Instance validated(-1, true);
        EXPECT_TRUE(validated.HasDebugMessenger());
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(LavapipeTest, DeviceListOnlyChoosesNothing) {
    testing::internal::CaptureStdout();
    // The tag selects a constructor that enumerates devices but prints nothing and leaves the
    // physical device handle null.
    Vulkan::Instance list(Vulkan::Instance::DeviceListOnly{}, false, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(list.GetPhysicalDevices().size(), 1u);
    EXPECT_FALSE(list.GetPhysicalDevice());
}

// Gives each format test a new instance, chosen automatically and without validation, and keeps
// its startup lines out of the log.
class HostFormatTest : public LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        testing::internal::GetCapturedStdout();
    }
    std::unique_ptr<Vulkan::Instance> instance;
};

using F = vk::Format;
using Feat = vk::FormatFeatureFlagBits2;

TEST_F(HostFormatTest, FallbacksOnLavapipe) {
    const vk::FormatFeatureFlags2 ds = Feat::eDepthStencilAttachment;
    // lavapipe has no D16_UNORM_S8_UINT at all.
    ASSERT_FALSE(instance->IsFormatSupported(F::eD16UnormS8Uint, ds));
    // Both depth-stencil flags and format order matter: D24S8 is the first alternative to D16S8,
    // and lavapipe supports it as an attachment.
    EXPECT_EQ(instance->GetSupportedFormat(F::eD16UnormS8Uint, ds), F::eD24UnormS8Uint);
    // Block formats cannot be render targets anywhere, and have no alternative.
    EXPECT_EQ(instance->GetSupportedFormat(F::eBc1RgbaUnormBlock, Feat::eColorAttachment),
              F::eBc1RgbaUnormBlock);
    // A format that already has the requested feature is returned as it is.
    EXPECT_EQ(instance->GetSupportedFormat(F::eR8G8B8A8Unorm, Feat::eColorAttachment),
              F::eR8G8B8A8Unorm);
}

TEST_F(HostFormatTest, QueriedFormats) {
    // The undefined format counts as supported even with all 64 feature bits requested, so callers
    // can pass it without a special case.
    EXPECT_TRUE(instance->IsFormatSupported(F::eUndefined, vk::FormatFeatureFlags2(~0ull)));
    // A table format and one of the extra formats are both recorded.
    EXPECT_TRUE(instance->GetFormatFeatureFlags(F::eR32G32B32A32Sfloat) & Feat::eSampledImage);
    EXPECT_TRUE(instance->GetFormatFeatureFlags(F::eB8G8R8A8Unorm) & Feat::eColorAttachment);
    // Buffer features count as well as optimal-tiling ones.
    EXPECT_TRUE(instance->IsFormatSupported(F::eR32G32B32A32Sfloat, Feat::eVertexBuffer));
    EXPECT_TRUE(instance->IsBlockTexelViewSupported());
}

// Asking about a format that was not queried ends the process with code 23 instead of returning
// empty flags, so a format must be among the queried ones before its features are requested. The
// check runs in a child process and matches the message on its stderr.
TEST_F(HostFormatTest, FormatOutsideTheTablesStops) {
    EXPECT_EXIT(instance->GetFormatFeatureFlags(F::eR4G4UnormPack8), testing::ExitedWithCode(23),
                "Properties of format R4G4UnormPack8 have not been queried\\.");
}

} // namespace

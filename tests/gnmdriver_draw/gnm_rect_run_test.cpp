// duskrend on a packed guest that draws the built-in rectangle into its own memory through the
// GnmDriver exports, with the headless GPU start on lavapipe and the validation layer on: the
// guest's exit code is its own pixel check, and the layer says nothing.
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"
#include "tests/vulkan/harness/vulkan_harness.h"

namespace {

using testing::HasSubstr;

// The layer's warnings and errors in the GPU log of a child process, version-gap messages left
// out. The messenger logs warnings at level Info and errors at level Error.
std::vector<std::string> LayerMessages(const std::string& log) {
    constexpr std::string_view kCallback = " DebugUtilsCallback: ";
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(kCallback);
        if (at == std::string::npos ||
            (line.find("<Info>") == std::string::npos && line.find("<Error>") == std::string::npos)) {
            continue;
        }
        const std::string_view message = std::string_view(line).substr(at + kCallback.size());
        const size_t colon = message.find(": ");
        const std::string_view id = message.substr(0, colon);
        const std::string_view text =
            colon == std::string_view::npos ? std::string_view{} : message.substr(colon + 2);
        if (!VulkanTest::IsLayerVersionGapMessage(id, text)) {
            found.emplace_back(message);
        }
    }
    return found;
}

TEST(LayerMessagesInALog, KeepsTheLayersWarningsAndErrorsOnly) {
    const std::string log =
        "GPU [Render.Vulkan] <Error> vk_platform.cpp:335 DebugUtilsCallback: "
        "VUID-vkCmdDraw-None-08600: Validation Error: a descriptor was never written\n"
        "GPU [Render.Vulkan] <Info> vk_platform.cpp:335 DebugUtilsCallback: "
        "UNASSIGNED-BestPractices: Validation Warning: a warning\n"
        "GPU [Render.Vulkan] <Info> vk_platform.cpp:335 DebugUtilsCallback: VUID_Undefined: "
        "Validation Warning: Device Extension VK_KHR_maintenance5 is not supported by this "
        "layer.\n"
        "GPU [Render.Vulkan] <Debug> vk_platform.cpp:335 DebugUtilsCallback: Loader Message: "
        "an information line\n"
        "GPU [Render.Vulkan] <Info> vk_instance.cpp:90 Instance: Enabled layers: validation\n";
    EXPECT_THAT(LayerMessages(log),
                testing::ElementsAre(
                    "VUID-vkCmdDraw-None-08600: Validation Error: a descriptor was never written",
                    "UNASSIGNED-BestPractices: Validation Warning: a warning"));
}

TEST(GnmRectGuestRun, GuestClearsAQuarterOfItsTargetWithTheBuiltinRectangle) {
    VulkanTest::PinLavapipe();
    const RunResult run = RunDuskrend(
        {GNM_RECT_GUEST_IMAGE, "--timeout", "60"},
        {{"VK_ICD_FILENAMES", VulkanTest::LavapipeIcd()},
         {"DUSKREND_GPU_HEADLESS", "1"},
         {"DUSKREND_VK_VALIDATION", "1"},
         // Render targets of linear layout are written back to guest memory at the end of pipe.
         {"DUSKREND_READBACK_LINEAR", "1"},
         {"DUSKREND_GPU_LOG", "Render.Vulkan:info"}},
        90);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    if (run.err.find("Rasterizer: not built yet: draw recording") != std::string::npos) {
        // Until draws record, the guest gets past its end-of-pipe checks to the pixels.
        EXPECT_GE(run.exit_code, 100) << run.out << run.err;
        GTEST_SKIP() << "draw recording is not built yet: the guest's pixel check waits for it";
    }
    // 100 + a row: the first row with a wrong pixel.
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("Headless start: device, scheduler, runtime and rasterizer "
                                   "without a window"));
    EXPECT_THAT(run.err, HasSubstr("Enabled instance layers: VK_LAYER_KHRONOS_validation"));
    EXPECT_THAT(LayerMessages(run.err), testing::IsEmpty());
}

} // namespace

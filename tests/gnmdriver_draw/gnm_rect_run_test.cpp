// duskrend on a packed guest that draws the built-in rectangle into its own memory through the
// GnmDriver exports, with the headless GPU start on lavapipe and the validation layer on: the
// guest's exit code is its own pixel check, the target it writes out matches a reference made
// here, and the layer says nothing.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"
#include "tests/vulkan/harness/layer_messages.h"
#include "tests/vulkan/harness/vulkan_harness.h"

namespace {

using testing::HasSubstr;

using VulkanTest::LayerMessagesInLog;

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
    EXPECT_THAT(LayerMessagesInLog(log),
                testing::ElementsAre(
                    "VUID-vkCmdDraw-None-08600: Validation Error: a descriptor was never written",
                    "UNASSIGNED-BestPractices: Validation Warning: a warning"));
}

// The guest's target: 64x64 RGBA8 words; PS 0's zeros over the viewport's top-left 32x32
// quarter, the guest's fill pattern elsewhere.
constexpr uint32_t kSide = 64;
constexpr uint32_t kDrawn = 32;
constexpr uint32_t kPattern = 0xA5C3E18F;

// "(x, y) = word" for each pixel that differs from the reference, at most `limit` of them, and
// the count.
std::string PixelsOffReference(const std::vector<uint32_t>& words, size_t limit = 8) {
    std::ostringstream text;
    size_t wrong = 0;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            const uint32_t expected = x < kDrawn && y < kDrawn ? 0 : kPattern;
            const uint32_t word = words[y * kSide + x];
            if (word != expected && wrong++ < limit) {
                text << "(" << x << ", " << y << ") = " << std::hex << word << std::dec << "; ";
            }
        }
    }
    if (wrong != 0) {
        text << wrong << " pixels off the reference";
    }
    return text.str();
}

std::vector<uint32_t> ReadWords(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Read back at the end of pipe, or held back until the CPU touches the target: the guest's
// sceKernelWrite of the target is such a touch, made by the runtime on the guest's behalf, and
// must find the GPU's pixels there (not fail with EFAULT on the held-back pages).
TEST(GnmRectGuestRun, GuestClearsAQuarterOfItsTargetWithTheBuiltinRectangle) {
    VulkanTest::PinLavapipe();
    const struct {
        const char* name;
        EnvList env;
    } rows[] = {
        {"read back at the end of pipe", {}},
        {"deferred readback", {{"DUSKREND_DEFERRED_READBACK", "1"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder out;
        // Extra mounts come with a game folder: an empty one.
        std::filesystem::create_directory(out.path() / "game");
        EnvList env{{"VK_ICD_FILENAMES", VulkanTest::LavapipeIcd()},
                    {"DUSKREND_GPU_HEADLESS", "1"},
                    {"DUSKREND_VK_VALIDATION", "1"},
                    // Render targets of linear layout are written back to guest memory.
                    {"DUSKREND_READBACK_LINEAR", "1"},
                    {"DUSKREND_GPU_LOG", "Render.Vulkan:info Lib.GnmDriver:info"}};
        env.insert(env.end(), row.env.begin(), row.env.end());
        const RunResult run = RunDuskrend({GNM_RECT_GUEST_IMAGE, "--timeout", "60", "--app0",
                                           (out.path() / "game").string(), "--mount",
                                           "/out=" + out.path().string()},
                                          env, 90);
        ASSERT_FALSE(run.timed_out) << run.out << run.err;
        // 15: the write of the target failed; 100 + a row: the first row with a wrong pixel.
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        const std::vector<uint32_t> target = ReadWords((out.path() / "target.rgba").string());
        ASSERT_EQ(target.size(), kSide * kSide) << run.out;
        EXPECT_EQ(PixelsOffReference(target), "");
        EXPECT_THAT(run.err, HasSubstr("Headless start: device, scheduler, runtime and rasterizer "
                                       "without a window"));
        EXPECT_THAT(run.err, HasSubstr("Enabled instance layers: VK_LAYER_KHRONOS_validation"));
        EXPECT_THAT(LayerMessagesInLog(run.err), testing::IsEmpty());
    }
}

} // namespace

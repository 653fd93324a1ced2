#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"

namespace {

constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";

TEST(VulkanSelfTest, PassesOnLavapipe) {
    ASSERT_TRUE(std::filesystem::exists(kLavapipeIcd))
        << kLavapipeIcd << " is missing: install mesa-vulkan-drivers";
    const RunResult r = RunDuskrend({"--vulkan-only"}, {{"VK_ICD_FILENAMES", kLavapipeIcd}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex{"Vulkan: llvmpipe[^\n]*; command submission \\+ 4096-byte readback PASS\n"}))
        << r.out;
}

// No usable driver: the instance cannot be made, which is reported with the call and its error
// code, and the mode prints no PASS or FAIL line.
TEST(VulkanSelfTest, FailsWithoutADriver) {
    TempFile not_a_manifest({'{'}, ".json");
    struct Case {
        std::string icd;
        std::string err;  // a pattern
    };
    const Case cases[] = {
        // VK_ERROR_INCOMPATIBLE_DRIVER
        {"/nonexistent/icd.json", "Vulkan: vkCreateInstance\\(&ici, NULL, &instance\\) returned -9\n"},
        // The loader's own choice of error for a manifest it cannot parse.
        {not_a_manifest.path(), "Vulkan: vkCreateInstance\\(&ici, NULL, &instance\\) returned -[0-9]+\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icd);
        const RunResult r = RunDuskrend({"--vulkan-only"}, {{"VK_ICD_FILENAMES", c.icd}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_search(r.err, std::regex{c.err})) << r.err;
    }
}

} // namespace

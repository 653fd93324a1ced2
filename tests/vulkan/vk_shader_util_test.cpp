/*
 * Checks Vulkan::CompileSPV through a replacement for vkCreateShaderModule placed in the global
 * dispatcher. The replacement notes the byte size, then either passes the call on to the driver or
 * returns a chosen error. One test compares the noted size with the word count; the other expects
 * the process to die with a line that names the result.
 */
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/spirv_builder/spirv_tools.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/blit_shaders.h"

namespace {

PFN_vkCreateShaderModule g_real_create = nullptr;
std::vector<size_t> g_code_sizes;
VkResult g_forced_result = VK_SUCCESS;

// Stands in for the driver's entry: records the size it is given, or fails as told.
VKAPI_ATTR VkResult VKAPI_CALL CreateShaderModule(VkDevice device,
                                                  const VkShaderModuleCreateInfo* info,
                                                  const VkAllocationCallbacks* callbacks,
                                                  VkShaderModule* module) {
    // Recorded ahead of the failure check, so refused calls are listed as well.
    g_code_sizes.push_back(info->codeSize);
    if (g_forced_result != VK_SUCCESS) {
        return g_forced_result;
    }
    return g_real_create(device, info, callbacks, module);
}

class CompileSpvTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        // Read after the instance is built and before the swap, since the replacement forwards to
        // this pointer.
        g_real_create = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = &CreateShaderModule;
        // Globals outlive a test, so sizes and a forced error left by an earlier one are dropped
        // here.
        g_code_sizes.clear();
        g_forced_result = VK_SUCCESS;
    }
    void TearDownOnLavapipe() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = g_real_create;
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
};

TEST_F(CompileSpvTest, AModuleOfNWordsIsMadeFromFourTimesNBytes) {
    const std::vector<uint32_t> words = VideoCore::BlitShaders::FullscreenTriangleVertex();
    // Checked first, so that a failure further down is not due to the words themselves.
    ASSERT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    const vk::ShaderModule module = Vulkan::CompileSPV(words, instance->GetDevice());
    EXPECT_TRUE(module);
    // A single element also proves that one module was created; codeSize counts bytes, and a
    // SPIR-V word has 4.
    EXPECT_THAT(g_code_sizes, testing::ElementsAre(4 * words.size()));
    instance->GetDevice().destroyShaderModule(module);
}

TEST_F(CompileSpvTest, ADriverFailureStopsNamingTheResult) {
    const std::vector<uint32_t> words = VideoCore::BlitShaders::FullscreenTriangleVertex();
    // The lines are used as regular expressions, hence the escaped parentheses. -7777 has no name
    // and is printed as its 32-bit pattern: 2^32 - 7777 = 0xffffe19f.
    const struct {
        VkResult result;
        const char* line;
    } cases[] = {
        {VK_ERROR_OUT_OF_HOST_MEMORY, "Failed to compile SPIR-V shader: ErrorOutOfHostMemory"},
        {VK_ERROR_INVALID_SHADER_NV, "Failed to compile SPIR-V shader: ErrorInvalidShaderNV"},
        {static_cast<VkResult>(-7777), "Failed to compile SPIR-V shader: invalid \\( ffffe19f \\)"},
    };
    for (const auto& c : cases) {
        // Set in the parent; the death test's child process inherits it.
        g_forced_result = c.result;
        EXPECT_DEATH(Vulkan::CompileSPV(words, instance->GetDevice()),
                     std::string("Assertion Failed!\n") + c.line);
    }
}

} // namespace

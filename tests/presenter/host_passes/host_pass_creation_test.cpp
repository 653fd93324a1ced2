// A Vulkan object of either host pass that cannot be made stops the process with exit code 23
// and the text of the step that failed.
#include <functional>
#include <string>

#include "tests/presenter/host_passes/host_pass_fixture.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/rcas_pass.h"

namespace {

using Vulkan::HostPasses::PostProcessingPass;
using Vulkan::HostPasses::RcasPass;

// The expected texts below end in ErrorOutOfDeviceMemory, the vk::Result name of this value, so
// the two have to change together.
constexpr VkResult kFailure = VK_ERROR_OUT_OF_DEVICE_MEMORY;

// This function and the five after it have the exact signature and calling convention of the
// Vulkan entry they replace, so their addresses fit the dispatcher's pointers. They return the
// error without writing the output handle, so a caller has to act on the result and not on the
// handle.
VKAPI_ATTR VkResult VKAPI_CALL FailSetLayout(VkDevice, const VkDescriptorSetLayoutCreateInfo*,
                                             const VkAllocationCallbacks*, VkDescriptorSetLayout*) {
    return kFailure;
}
VKAPI_ATTR VkResult VKAPI_CALL FailPipelineLayout(VkDevice, const VkPipelineLayoutCreateInfo*,
                                                  const VkAllocationCallbacks*, VkPipelineLayout*) {
    return kFailure;
}
VKAPI_ATTR VkResult VKAPI_CALL FailPipelines(VkDevice, VkPipelineCache, uint32_t,
                                             const VkGraphicsPipelineCreateInfo*,
                                             const VkAllocationCallbacks*, VkPipeline*) {
    return kFailure;
}
VKAPI_ATTR VkResult VKAPI_CALL FailSampler(VkDevice, const VkSamplerCreateInfo*,
                                           const VkAllocationCallbacks*, VkSampler*) {
    return kFailure;
}
VKAPI_ATTR VkResult VKAPI_CALL FailImageView(VkDevice, const VkImageViewCreateInfo*,
                                             const VkAllocationCallbacks*, VkImageView*) {
    return kFailure;
}
VKAPI_ATTR VkResult VKAPI_CALL FailShaderModule(VkDevice, const VkShaderModuleCreateInfo*,
                                                const VkAllocationCallbacks*, VkShaderModule*) {
    return kFailure;
}

enum class Entry { SetLayout, PipelineLayout, Pipeline, Sampler, ImageView, ShaderModule };

// Swaps one pointer in the process-wide default dispatcher and does not put it back. The tests
// call it inside the child process that EXPECT_EXIT starts, so the change ends with that child and
// the next case begins with the real entries.
void Break(Entry entry) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    switch (entry) {
    case Entry::SetLayout: d.vkCreateDescriptorSetLayout = &FailSetLayout; break;
    case Entry::PipelineLayout: d.vkCreatePipelineLayout = &FailPipelineLayout; break;
    case Entry::Pipeline: d.vkCreateGraphicsPipelines = &FailPipelines; break;
    case Entry::Sampler: d.vkCreateSampler = &FailSampler; break;
    case Entry::ImageView: d.vkCreateImageView = &FailImageView; break;
    case Entry::ShaderModule: d.vkCreateShaderModule = &FailShaderModule; break;
    }
}

using HostPassCreationTest = VulkanTest::HostPassTest;

TEST_F(HostPassCreationTest, EachFailedObjectStopsWithItsText) {
    const uint32_t format = static_cast<uint32_t>(vk::Format::eR8G8B8A8Unorm);
    // Held as std::function because two lambdas have different types, while the case table needs
    // one pointer type for both makers. If Create returned, the lambda would end normally and
    // EXPECT_EXIT would report that the child did not exit.
    const std::function<void()> make_pp = [&] {
        PostProcessingPass pass;
        pass.Create(Device(), format);
    };
    const std::function<void()> make_rcas = [&] {
        RcasPass pass;
        pass.Create(Device(), instance->GetAllocator(), format);
    };
    // Made while the entries still work, since the image needs vkCreateImageView for its own view.
    VulkanTest::GpuImage& target = Target(4, 4);
    const std::function<void()> rcas_input = [&] {
        RcasPass pass;
        pass.Create(Device(), instance->GetAllocator(), format);
        // The entry is broken after Create and right before Input, so the failure has to come from
        // Input and not from making the pass.
        Break(Entry::ImageView);
        pass.Input(Cmd(), *scheduler, target.frame);
    };
    const struct {
        Entry entry;
        const std::function<void()>* make;
        std::string text;
    } cases[] = {
        {Entry::SetLayout, &make_pp, "create pp descriptor set layout"},
        {Entry::PipelineLayout, &make_pp, "create pp pipeline layout"},
        {Entry::Pipeline, &make_pp, "create post process pipeline"},
        {Entry::Sampler, &make_pp, "create pp sampler"},
        {Entry::SetLayout, &make_rcas, "create rcas descriptor set layout"},
        {Entry::PipelineLayout, &make_rcas, "create rcas pipeline layout"},
        {Entry::Pipeline, &make_rcas, "create rcas pipeline"},
        {Entry::Sampler, &make_rcas, "create rcas sampler"},
    };
    for (const auto& c : cases) {
        // Break and the maker run together in the child. The last argument is a regular expression
        // searched for in the child's standard error, so other output may surround the text. The
        // exit code is checked as well, so a crash with the right text still fails.
        EXPECT_EXIT(
            {
                Break(c.entry);
                (*c.make)();
            },
            testing::ExitedWithCode(23),
            "Assertion Failed!\nFailed to " + c.text + ": vk::Result=ErrorOutOfDeviceMemory")
            << c.text;
    }
    EXPECT_EXIT(rcas_input(), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to create rcas input view: "
                "vk::Result=ErrorOutOfDeviceMemory");
    // A module the driver refuses stops in the module maker first.
    for (const auto* make : {&make_pp, &make_rcas}) {
        // The text here carries no vk::Result and is the same for both passes, so these cases do
        // not fit the table above.
        EXPECT_EXIT(
            {
                Break(Entry::ShaderModule);
                (*make)();
            },
            testing::ExitedWithCode(23), "Assertion Failed!\nFailed to compile SPIR-V shader");
    }
}

} // namespace

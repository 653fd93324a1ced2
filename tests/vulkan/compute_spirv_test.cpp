// The built-in compute programs that share their module set-up (the copy shader and the fault
// parser): each passes spirv-val and, on lavapipe, does its job on a small case checked on the CPU.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spirv_builder/spirv_tools.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/buffer_cache/fault_parser_shader.h"
#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

// Run builds a throwaway pipeline around a SPIR-V program, dispatches it and waits, so a test
// fills buffers with Put, calls Run, then reads them back. Run returns void because ASSERT_EQ
// needs that; results come back through the buffers.
class ComputeSpirvGpu : public VulkanTest::RuntimeTest {
protected:
    // One dispatch of `code` over `buffers` (bindings 0..n-1, pushed) with one pushed u32.
    void Run(const std::vector<uint32_t>& code, const std::vector<VideoCore::Buffer*>& buffers,
             uint32_t push_value, uint32_t groups) {
        const vk::Device device = instance->GetDevice();
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        std::vector<vk::DescriptorBufferInfo> infos;
        for (uint32_t i = 0; i < buffers.size(); ++i) {
            bindings.push_back(
                {i, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute});
            // The position in `buffers` is the binding number, so callers must list them in the
            // order the shader declares. The vector is complete before recording takes pointers
            // into it, so no later growth can move its elements.
            infos.push_back({buffers[i]->Handle(), 0, VK_WHOLE_SIZE});
        }
        // The push-descriptor flag is what allows pushDescriptorSetKHR below; no descriptor pool
        // or set is allocated.
        auto [r1, set_layout] = device.createDescriptorSetLayout({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<uint32_t>(bindings.size()),
            .pBindings = bindings.data(),
        });
        ASSERT_EQ(r1, vk::Result::eSuccess);
        const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 4};
        auto [r2, layout] = device.createPipelineLayout({.setLayoutCount = 1,
                                                         .pSetLayouts = &set_layout,
                                                         .pushConstantRangeCount = 1,
                                                         .pPushConstantRanges = &push});
        ASSERT_EQ(r2, vk::Result::eSuccess);
        const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
        auto [r3, pipeline] = device.createComputePipeline(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                           .module = module,
                           .pName = "main"},
                 .layout = layout});
        ASSERT_EQ(r3, vk::Result::eSuccess);
        // The lambda captures by reference, so the pipeline, the infos and push_value must all
        // stay alive until it has run.
        scheduler->Record([&](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            std::vector<vk::WriteDescriptorSet> writes;
            for (uint32_t i = 0; i < infos.size(); ++i) {
                writes.push_back({.dstBinding = i,
                                  .descriptorCount = 1,
                                  .descriptorType = vk::DescriptorType::eStorageBuffer,
                                  .pBufferInfo = &infos[i]});
            }
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &push_value);
            cmd.dispatch(groups, 1, 1);
        });
        // This must come before the destroy calls: Vulkan forbids destroying a pipeline or its
        // layout while submitted work still uses it. The stage and access name the shader writes
        // that the host is about to read.
        FinishForHost(vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite);
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }
    // Copies to the start of the mapped buffer without checking its size, so the buffer must hold
    // at least words.size() * 4 bytes.
    static void Put(VideoCore::Buffer& buffer, const std::vector<uint32_t>& words) {
        std::memcpy(buffer.MappedData().data(), words.data(), words.size() * 4);
        buffer.Flush(0, VK_WHOLE_SIZE);
    }
};

TEST_F(ComputeSpirvGpu, CopyShaderValidatesAndCopiesItsRegions) {
    const std::vector<uint32_t> code = Vulkan::CopyShaderSpirv();
    EXPECT_TRUE(SpirvTestTools::SpirvValid(code, "vulkan1.3"));
    constexpr uint32_t kWords = 256;
    std::vector<uint32_t> source(kWords);
    for (uint32_t i = 0; i < kWords; ++i) {
        // Every index is below 256, so it fits in the low bits and each word differs: word 200 is
        // 0xC0DE00C8. A copy from the wrong offset therefore shows up.
        source[i] = 0xC0DE0000 | i;
    }
    // {source word, target word, words, unused}: one past a whole group, one word, and a third
    // region that the count leaves out.
    const std::vector<uint32_t> regions{3, 10, 70, 0, 200, 0, 1, 0, 0, 100, 5, 0};
    const auto from = MakeBuffer(kWords * 4);
    const auto to = MakeBuffer(kWords * 4);
    const auto region_buffer = MakeBuffer(regions.size() * 4);
    Put(*from, source);
    // The filler never occurs in the source, so a stray write is told apart from an untouched
    // word.
    Put(*to, std::vector<uint32_t>(kWords, 0xEEEEEEEE));
    Put(*region_buffer, regions);
    // The buffers bind as 0 source, 1 target and 2 regions. The pushed 2 is the region count,
    // which excludes the third entry, and 3 is the number of groups.
    Run(code, {from.get(), to.get(), region_buffer.get()}, 2, 3);

    std::vector<uint32_t> expected(kWords, 0xEEEEEEEE);
    // Region one moves words 3 to 72 onto 10 to 79, and region two moves word 200 onto word 0.
    // Words 100 to 104 must keep the filler, as they belong to the uncounted third region.
    std::copy_n(source.begin() + 3, 70, expected.begin() + 10);
    expected[0] = source[200];
    EXPECT_EQ(Words(*to), expected);
}

TEST_F(ComputeSpirvGpu, FaultParserValidatesAndListsTheMarkedPages) {
    constexpr uint32_t kPageBits = 14;
    constexpr uint32_t kWords = 100;  // two groups, the second partly past the bitmap
    const std::vector<uint32_t> code = VideoCore::FaultParserSpirv(kPageBits, 16, kWords);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(code, "vulkan1.3"));
    std::vector<uint32_t> bitmap(kWords, 0);
    bitmap[0] = 0x5;                   // pages 0 and 2
    bitmap[70] = 0x80000000;           // page 70 * 32 + 31
    bitmap[kWords - 1] = 0x2;          // page 99 * 32 + 1
    const auto faults = MakeBuffer(kWords * 4);
    const auto slot = MakeBuffer(64 * 4);
    Put(*faults, bitmap);
    Put(*slot, std::vector<uint32_t>(64, 0));
    // Binding 0 is the bitmap, which the shader both reads and clears, and binding 1 receives the
    // list.
    Run(code, {faults.get(), slot.get()}, 0, 2);

    const std::vector<uint32_t> got = Words(*slot);
    // An ASSERT, because the count bounds the loop below and a wrong one could index past the 64
    // words read back.
    ASSERT_EQ(got[0], 4u);
    std::vector<uint64_t> addresses;
    for (uint32_t i = 1; i <= got[0]; ++i) {
        // Word 0 holds the count and word 1 is skipped; entry i has its low half at 2 * i and its
        // high half at 2 * i + 1, so four entries end at word 9. The shift binds tighter than the
        // OR.
        addresses.push_back(got[2 * i] | uint64_t{got[2 * i + 1]} << 32);
    }
    // Shader invocations run in no fixed order, so the list is sorted before it is compared.
    std::sort(addresses.begin(), addresses.end());
    const std::vector<uint64_t> pages{0, 2, 70 * 32 + 31, 99 * 32 + 1};
    std::vector<uint64_t> expected;
    for (const uint64_t page : pages) {
        // A page number becomes a byte address by shifting: with 14 page bits, page 2 gives
        // 0x8000.
        expected.push_back(page << kPageBits);
    }
    EXPECT_EQ(addresses, expected);
    // The bitmap is cleared for the next pass.
    EXPECT_EQ(Words(*faults), std::vector<uint32_t>(kWords, 0));
}

} // namespace

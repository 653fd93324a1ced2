/*
 * Builds small SPIR-V compute shaders and records their dispatch, so that a test can make the GPU
 * write known words. The words returned by WordWriterSpirv go to ComputeWriter's constructor,
 * which turns them into a pipeline; Dispatch then names the buffer range to write. Shader and
 * pipeline agree on a single storage buffer at binding 0, so code passed in from elsewhere must
 * keep to that interface.
 */
#pragma once
// Small compute programs for the buffer-cache tests, built with the SPIR-V builder: one stores a
// value into every word of a storage buffer range, one ORs bits into words with atomics (as game
// shaders mark the fault buffer).
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/transfer/compute_spirv.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace buffer_cache_test {

// Invocation i (64 per group) stores `value` into word i of binding 0 (or, with `or_words`, one
// invocation ORs each {word, bits} pair into binding 0).
inline std::vector<uint32_t> WordWriterSpirv(
    uint32_t value, const std::vector<std::pair<uint32_t, uint32_t>>& or_words = {}) {
    using SpirvBuilder::Id;
    Vulkan::ComputeSpirv program;
    SpirvBuilder::Module& m = program.m;
    const Id u32_type = program.u32_type;
    const auto c = [&](uint32_t v) { return program.U32(v); };
    const Id word_ptr = m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type);
    const Id words = program.StorageBuffer(program.RuntimeArrayBlock(u32_type, 4), 0, "words");
    const Id invocation = program.InputBuiltIn(spv::BuiltInGlobalInvocationId);
    const Id main = program.BeginMain();
    if (or_words.empty()) {
        // Dispatch uses one group in y and z, so the x component alone numbers the words: 2 groups
        // give ids 0 to 127 and fill 512 bytes.
        const Id id = m.OpCompositeExtract(u32_type, m.OpLoad(program.uvec3, invocation), {0u});
        m.OpStore(m.OpAccessChain(word_ptr, words, {c(0), id}), c(value));
    } else {
        // The pairs are unrolled into the shader as constants, and `value` is ignored here. OR is
        // idempotent, so repeating a pair in further invocations leaves the same bits.
        for (const auto& [word, bits] : or_words) {
            // Memory semantics 0 make the atomic relaxed: it orders no other access, which is left
            // to the barriers in Dispatch.
            m.OpAtomicOr(u32_type, m.OpAccessChain(word_ptr, words, {c(0), c(word)}),
                         c(spv::ScopeDevice), c(0), c(bits));
        }
    }
    program.EndMain();
    // From SPIR-V 1.4 on, the entry point's interface must list storage buffers as well as inputs.
    return program.Finish(main, {words, invocation}, 64);
}

// A compute pipeline over one pushed storage buffer, dispatched straight into the scheduler's
// command buffer between barriers to and from every other command.
class ComputeWriter {
public:
    ComputeWriter(vk::Device device_, const std::vector<uint32_t>& code) : device(device_) {
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        // With push descriptors no pool or set is allocated; Dispatch writes the binding straight
        // into the command buffer.
        auto [r1, layout] = device.createDescriptorSetLayout({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = 1,
            .pBindings = &binding,
        });
        // ASSERT macros cannot be used in a constructor, so a failure is recorded and construction
        // goes on.
        EXPECT_EQ(r1, vk::Result::eSuccess);
        set_layout = layout;
        auto [r2, pl] = device.createPipelineLayout({.setLayoutCount = 1,
                                                     .pSetLayouts = &set_layout});
        EXPECT_EQ(r2, vk::Result::eSuccess);
        pipeline_layout = pl;
        const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
        auto [r3, p] = device.createComputePipeline(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                           .module = module,
                           .pName = "main"},
                 .layout = pipeline_layout});
        EXPECT_EQ(r3, vk::Result::eSuccess);
        pipeline = p;
        // Vulkan lets a shader module go once the pipeline has been created from it.
        device.destroyShaderModule(module);
    }
    // The GPU must have finished every dispatch recorded with this pipeline before the object is
    // destroyed.
    ~ComputeWriter() {
        device.destroyPipeline(pipeline);
        device.destroyPipelineLayout(pipeline_layout);
        device.destroyDescriptorSetLayout(set_layout);
    }
    ComputeWriter(const ComputeWriter&) = delete;
    ComputeWriter& operator=(const ComputeWriter&) = delete;

    // `offset` must meet the device's storage buffer offset alignment. For the storing shader,
    // `range` should cover 256 bytes per group.
    void Dispatch(Vulkan::Scheduler& scheduler, vk::Buffer buffer, uint64_t offset,
                  uint64_t range, uint32_t groups) {
        // Vulkan forbids a dispatch inside a rendering instance.
        scheduler.EndRendering();
        // The commands below bypass the scheduler's recorder, so work already queued there has to
        // be recorded first to keep the order.
        scheduler.WaitRecorderIdle();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const vk::MemoryBarrier2 all{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask =
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &all});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const vk::DescriptorBufferInfo info{buffer, offset, range};
        // No destination set is given, as a push ignores it.
        const vk::WriteDescriptorSet write{.dstBinding = 0,
                                           .descriptorCount = 1,
                                           .descriptorType = vk::DescriptorType::eStorageBuffer,
                                           .pBufferInfo = &info};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, write);
        cmdbuf.dispatch(groups, 1, 1);
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &all});
    }

private:
    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout pipeline_layout;
    vk::Pipeline pipeline;
};

} // namespace buffer_cache_test

/*
 * Builds a small compute program word by word in SPIR-V and records it ahead of an indirect
 * dispatch. The constructor bakes the device's three group count limits into the program as
 * constants and makes the one pipeline that the Clamp calls share. Clamp binds the argument range
 * and a region from the staging pool, settles pending accesses to either, records a single-group
 * dispatch and registers its own read and write, so that later users of both ranges can be ordered
 * after it.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_dispatch_clamp.h"

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/transfer/compute_spirv.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

namespace {

constexpr uint64_t kComputeStage = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
// Three 32-bit group counts of 4 bytes each.
constexpr uint64_t kCountBytes = 12;

} // namespace

// The limits become constants of the program, so the words fit only a device with these limits.
std::vector<uint32_t> DispatchClampSpirv(const std::array<uint32_t, 3>& limits) {
    using SpirvBuilder::Id;
    ComputeSpirv program;
    SpirvBuilder::Module& m = program.m;
    const Id bool_type = program.bool_type;
    const Id u32_type = program.u32_type;
    const auto c = [&](uint32_t v) { return program.U32(v); };

    // A stride of 4 puts element n of either binding at byte 4 * n, which is why the push constant
    // can be a plain word index.
    const Id words = program.RuntimeArrayBlock(u32_type, 4);
    const Id word_ptr = m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type);
    const Id source = program.StorageBuffer(words, 0, "arguments");
    const Id target = program.StorageBuffer(words, 1, "clamped");
    // The word index of the first count in binding 0.
    const Id push_block = program.WordBlock(u32_type);
    const Id push = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassPushConstant, push_block),
                                        spv::StorageClassPushConstant);
    const Id push_word = m.OpTypePointer(spv::StorageClassPushConstant, u32_type);

    const Id main = program.BeginMain();
    const Id first = m.OpLoad(u32_type, m.OpAccessChain(push_word, push, {c(0)}));
    // This loop runs while the program is built: it emits the load, compare and store three times,
    // and the shader itself has no loop.
    for (uint32_t i = 0; i < 3; ++i) {
        const Id index = m.OpIAdd(u32_type, first, c(i));
        const Id count = m.OpLoad(u32_type, m.OpAccessChain(word_ptr, source, {c(0), index}));
        // The compare is unsigned, so 0xFFFFFFFF is a huge count and not -1. With a limit of
        // 65535, a count of 8 stays 8, while 65535 and 0xFFFFFFFF both give 65535; 0 stays 0.
        const Id fits = m.OpULessThan(bool_type, count, c(limits[i]));
        m.OpStore(m.OpAccessChain(word_ptr, target, {c(0), c(i)}),
                  m.OpSelect(u32_type, fits, count, c(limits[i])));
    }
    program.EndMain();
    return program.Finish(main, {source, target, push}, 1);
}

DispatchClamp::DispatchClamp(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_)
    : instance(instance_), scheduler(scheduler_), runtime(runtime_) {
    const vk::Device device = instance.GetDevice();
    const auto binding = [](uint32_t index) {
        return vk::DescriptorSetLayoutBinding{
            .binding = index,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
        };
    };
    const std::array bindings{binding(0), binding(1)};
    // With the push descriptor flag the bindings are written straight into the command buffer by
    // Clamp, so no descriptor pool or set has to be kept alive per call.
    const auto [set_result, set] = device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<uint32_t>(bindings.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    set_layout = set;
    // The four bytes hold the word index of the first count; Clamp's pushConstants must match this
    // range and stage.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 4};
    const auto [layout_result, layout] = device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push,
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               vk::to_string(layout_result));
    pipeline_layout = layout;
    const auto& limit = instance.GetLimits().maxComputeWorkGroupCount;
    const vk::ShaderModule module =
        CompileSPV(DispatchClampSpirv({limit[0], limit[1], limit[2]}), device);
    const auto [result, made] = device.createComputePipeline(
        {}, vk::ComputePipelineCreateInfo{
                .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                          .module = module,
                          .pName = "main"},
                .layout = pipeline_layout,
            });
    // The module is needed only while the pipeline is being created, so it is released before the
    // result is tested.
    device.destroyShaderModule(module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Dispatch clamp pipeline creation failed: {}",
               vk::to_string(result));
    pipeline = made;
    SetObjectName(device, pipeline, "indirect dispatch clamp");
}

// Nothing here waits for the GPU: command buffers that use the pipeline must have finished before
// this runs.
DispatchClamp::~DispatchClamp() {
    const vk::Device device = instance.GetDevice();
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
}

std::pair<const VideoCore::Buffer*, uint64_t> DispatchClamp::Clamp(const VideoCore::Buffer* buffer,
                                                                   uint64_t offset) {
    // Storage bindings start at aligned offsets: bind from below, index from there.
    const uint64_t alignment = instance.GetLimits().minStorageBufferOffsetAlignment;
    // With an alignment of 64 and an offset of 100, base is 64 and first is (100 - 64) / 4 = 9.
    // The offset has to be a multiple of 4, since a remainder would be lost in the division.
    const uint64_t base = offset - offset % alignment;
    const auto first = static_cast<uint32_t>((offset - base) / 4);
    // The region is asked for at the storage alignment because it is bound at its own offset: the
    // shader writes from word 0 of binding 1 and has no index for it.
    const StagingBufferRef staging = runtime.GetStagingPool().Request(
        kCountBytes, VideoCore::MemoryUsage::DeviceLocal, alignment);
    // Vulkan does not allow a dispatch inside a render pass instance, so rendering ends before the
    // pass is recorded.
    scheduler.EndRendering();
    // The pass reads the arguments and writes the region, so both are checked. The flush has to
    // come before Record, or the dispatch could read counts that an earlier command is still
    // writing.
    if (runtime.HasPendingBufferAccess(buffer, offset, kCountBytes, false) ||
        runtime.HasPendingBufferAccess(staging.buffer, staging.offset, kCountBytes, true)) {
        runtime.FlushBarriers();
    }
    // The range runs from the aligned base to the end of the third count: 36 + 12 = 48 bytes in
    // the example above.
    const vk::DescriptorBufferInfo in{buffer->Handle(), base, offset - base + kCountBytes};
    const vk::DescriptorBufferInfo out{staging.buffer->Handle(), staging.offset, kCountBytes};
    const bool full_barriers = FullBarriersEnabled();
    // Everything is captured by value, so the command does not depend on this call's locals. The
    // descriptor writes point at the closure's own copies of in and out.
    scheduler.Record([pipeline = pipeline, layout = pipeline_layout, in, out, first,
                      full_barriers](vk::CommandBuffer cmd) {
        if (full_barriers) {
            RecordFullBarrier(cmd);
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &in},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &out},
        };
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &first);
        cmd.dispatch(1, 1, 1);
        if (full_barriers) {
            RecordFullBarrier(cmd);
        }
    });
    // Registered after the pass is recorded, so that the check above finds its own write only in
    // later calls and a reader of the clamped counts can be given a barrier.
    runtime.TrackBufferAccess(buffer, offset, kCountBytes, kComputeStage,
                              VK_ACCESS_2_SHADER_READ_BIT);
    runtime.TrackBufferAccess(staging.buffer, staging.offset, kCountBytes, kComputeStage,
                              VK_ACCESS_2_SHADER_WRITE_BIT);
    return {staging.buffer, staging.offset};
}

} // namespace Vulkan

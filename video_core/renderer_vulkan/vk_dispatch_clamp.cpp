/*
 * Caps the three group counts of an indirect dispatch on the GPU, with no readback to the CPU. The
 * constructor builds a one-invocation compute pipeline whose shader holds the device's group count
 * limits as constants. Clamp then records one run of it per call: counts are read from the
 * caller's buffer, the smaller of count and limit goes into staging memory, and the place of that
 * copy is returned. Hazards go through the runtime: pending accesses are checked before recording
 * and the pass's own are tracked after it.
 */
#include "video_core/renderer_vulkan/vk_dispatch_clamp.h"

#include "common/assert.h"
#include "spirv_builder/blocks.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

constexpr uint64_t kComputeStage = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr uint64_t kCountBytes = 12;

} // namespace

// The limits are baked in as constants, one per axis. The loop below runs while the module is
// built, so the shader itself is straight code.
std::vector<uint32_t> DispatchClampSpirv(const std::array<uint32_t, 3>& limits) {
    using namespace SpirvBuilder;
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id bool_type = m.OpTypeBool();
    const Id u32_type = m.TypeUInt(32);
    const auto c = [&](uint32_t v) { return m.OpConstant(u32_type, SpirvBuilder::u32{v}); };

    const Id words = DeclareArrayBlock(m, u32_type, 4);
    const Id word_ptr = m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type);
    const Id source = AddStorageBuffer(m, words, 0, "arguments");
    const Id target = AddStorageBuffer(m, words, 1, "clamped");
    // The word index of the first count in binding 0.
    const Id push_block = DeclareWordBlock(m, u32_type);
    const Id push = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassPushConstant, push_block),
                                        spv::StorageClassPushConstant);
    const Id push_word = m.OpTypePointer(spv::StorageClassPushConstant, u32_type);

    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    const Id first = m.OpLoad(u32_type, m.OpAccessChain(push_word, push, {c(0)}));
    for (uint32_t i = 0; i < 3; ++i) {
        // With first = 13 the loads take words 13, 14 and 15 of binding 0, while the stores fill
        // words 0, 1 and 2 of binding 1. The leading zero in each chain picks the array member of
        // the block.
        const Id index = m.OpIAdd(u32_type, first, c(i));
        const Id count = m.OpLoad(u32_type, m.OpAccessChain(word_ptr, source, {c(0), index}));
        // The compare is unsigned, so a count with the top bit set is cut down too. With a limit
        // of 65535, 70000 becomes 65535 and 0 stays 0.
        const Id fits = m.OpULessThan(bool_type, count, c(limits[i]));
        m.OpStore(m.OpAccessChain(word_ptr, target, {c(0), c(i)}),
                  m.OpSelect(u32_type, fits, count, c(limits[i])));
    }
    m.OpReturn();
    m.OpFunctionEnd();
    // SPIR-V from 1.4 on wants each global variable the entry point uses in this list, buffers and
    // push constants included.
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {source, target, push});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    return m.Assemble();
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
    // Push descriptors need no pool or set allocation: Clamp writes the two buffers straight into
    // the command buffer, which requires a layout made with this flag.
    const auto [set_result, set] = device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<uint32_t>(bindings.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    set_layout = set;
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
    // Pipeline creation is done with the module whether it succeeded or not, so it is released
    // before the result is checked.
    device.destroyShaderModule(module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Dispatch clamp pipeline creation failed: {}",
               vk::to_string(result));
    pipeline = made;
    SetObjectName(device, pipeline, "indirect dispatch clamp");
}

DispatchClamp::~DispatchClamp() {
    const vk::Device device = instance.GetDevice();
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
}

// The offset must be a multiple of 4, as the shader addresses whole words. The staging request is
// not deferred, so the returned memory holds the counts just for work of the current tick.
std::pair<const VideoCore::Buffer*, uint64_t> DispatchClamp::Clamp(const VideoCore::Buffer* buffer,
                                                                   uint64_t offset) {
    // Storage bindings start at aligned offsets: bind from below, index from there.
    const uint64_t alignment = instance.GetLimits().minStorageBufferOffsetAlignment;
    // With an alignment of 64 and offset 4660, base is 4608 and first is (4660 - 4608) / 4 = 13;
    // the range bound below is then 52 + 12 = 64 bytes.
    const uint64_t base = offset - offset % alignment;
    const auto first = static_cast<uint32_t>((offset - base) / 4);
    const StagingBufferRef staging = runtime.GetStagingPool().Request(
        kCountBytes, VideoCore::MemoryUsage::DeviceLocal, alignment);
    // Vulkan forbids a dispatch inside a rendering scope.
    scheduler.EndRendering();
    // Asked before the accesses of this pass are tracked, so that just earlier work counts; one
    // flush serves both buffers.
    if (runtime.HasPendingBufferAccess(buffer, offset, kCountBytes, false) ||
        runtime.HasPendingBufferAccess(staging.buffer, staging.offset, kCountBytes, true)) {
        runtime.FlushBarriers();
    }
    const vk::DescriptorBufferInfo in{buffer->Handle(), base, offset - base + kCountBytes};
    const vk::DescriptorBufferInfo out{staging.buffer->Handle(), staging.offset, kCountBytes};
    const bool full_barriers = FullBarriersEnabled();
    // The buffer infos are captured by value because the descriptor writes point at them when the
    // lambda runs; it relies on no local of this call.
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
    // Tracked so that a later write to the source or read of the copy counts as a conflict;
    // without a barrier the indirect read could overtake the shader's write.
    runtime.TrackBufferAccess(buffer, offset, kCountBytes, kComputeStage,
                              VK_ACCESS_2_SHADER_READ_BIT);
    runtime.TrackBufferAccess(staging.buffer, staging.offset, kCountBytes, kComputeStage,
                              VK_ACCESS_2_SHADER_WRITE_BIT);
    return {staging.buffer, staging.offset};
}

} // namespace Vulkan

// The built-in copy shader's pipeline, its recorded dispatch and the rasterizer's recorder.
#include <array>
#include <mutex>

#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

namespace {

constexpr uint64_t kCopyShaderProfileLabel = 49329;

} // namespace

// Ensure sets the pipeline last, so a pipeline that exists means both layouts exist too.
CopyShaderPipeline::~CopyShaderPipeline() {
    if (pipeline) {
        device.destroyPipeline(pipeline);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }
}

// Has to run before Handle or Layout is used, as both return null handles until then. Later calls
// return at the pipeline test.
void CopyShaderPipeline::Ensure() {
    if (pipeline) {
        return;
    }
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings;
    for (uint32_t i = 0; i < bindings.size(); ++i) {
        bindings[i] = {.binding = i,
                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                       .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    // With the push-descriptor flag no set is allocated from a pool; the bindings are written
    // straight into the command buffer by pushDescriptorSetKHR when the command runs. The binding
    // numbers 0 to 2 must match those in CopyShaderSpirv.
    auto [set_result, set] = device.createDescriptorSetLayout({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<uint32_t>(bindings.size()),
        .pBindings = bindings.data(),
    });
    Check(set_result, "create the copy shader's descriptor set layout");
    set_layout = set;
    // Four bytes hold the single u32 region count, the same stage, offset and size that the
    // recorded command pushes.
    const vk::PushConstantRange range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 4};
    auto [layout_result, pipeline_layout] = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &range,
    });
    Check(layout_result, "create the copy shader's pipeline layout");
    layout = pipeline_layout;
    const std::vector<uint32_t> code = CopyShaderSpirv();
    const vk::ShaderModule module = CompileSPV(code, device);
    const vk::ComputePipelineCreateInfo info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = layout,
    };
    auto [pipeline_result, created] = device.createComputePipeline({}, info);
    // Vulkan needs the module only while the pipeline is being created, so it goes right after
    // that, before the result is checked.
    device.destroyShaderModule(module);
    Check(pipeline_result, "create the copy shader's pipeline");
    pipeline = created;
}

// The leading barrier makes earlier writes visible to the shader's reads, the trailing one makes
// the copied data visible to later commands.
void MultiCopyCommand::operator()(vk::CommandBuffer cmd) const {
    if (full_barriers) {
        RecordFullBarrier(cmd, VULKAN_HPP_DEFAULT_DISPATCHER);
    }
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    // The position in this array becomes the binding number below, so the order source, target,
    // regions is fixed by the shader.
    const std::array<vk::DescriptorBufferInfo, 3> infos{{
        {source, source_offset, source_range},
        {target, target_offset, target_range},
        {regions, regions_offset, regions_range},
    }};
    std::array<vk::WriteDescriptorSet, 3> writes;
    for (uint32_t i = 0; i < writes.size(); ++i) {
        writes[i] = {.dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType = vk::DescriptorType::eStorageBuffer,
                     .pBufferInfo = &infos[i]};
    }
    // The push reads the descriptor arrays during the call, so these locals need not outlive it.
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
    cmd.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &region_count);
    // One work group per region, whatever the region's length: 10 regions start 10 groups, or 640
    // invocations, and a longer region only makes its group loop more often.
    cmd.dispatch(region_count, 1, 1);
    if (full_barriers) {
        RecordFullBarrier(cmd, VULKAN_HPP_DEFAULT_DISPATCHER);
    }
}

RuntimeCopyShaderRecorder::RuntimeCopyShaderRecorder(const Instance& instance_,
                                                     Scheduler& scheduler_, Runtime& runtime_)
    : instance(instance_), scheduler(scheduler_), runtime(runtime_),
      pipeline(instance_.GetDevice()) {}

void RuntimeCopyShaderRecorder::CopyBuffer(const BoundBuffer& source, const BoundBuffer& target,
                                           std::span<const vk::BufferCopy> copies) {
    runtime.CopyBuffer(source.buffer, target.buffer, copies);
}

uint64_t RuntimeCopyShaderRecorder::StorageAlignment() const {
    // The shader addresses whole dwords, so binding offsets need at least 4-byte alignment even on
    // a device that reports less. Vulkan alignments are powers of two, so the larger value
    // satisfies both: a reported 1 gives 4, a reported 64 stays 64.
    return std::max<uint64_t>(instance.GetProperties().limits.minStorageBufferOffsetAlignment, 4);
}

void RuntimeCopyShaderRecorder::BeforeMultiCopy() {
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        // The flag is shared by the whole process, so the label is named at the first copy that
        // finds a profiler and only the timestamp is written after that.
        static std::once_flag named;
        std::call_once(named, [&] {
            profiler->NameLabel(kCopyShaderProfileLabel, "copy shader HLE: barrier + dispatch");
        });
        profiler->WriteTimestamp(kCopyShaderProfileLabel);
    }
    // Vulkan does not allow a dispatch inside a rendering pass, so the open one has to end before
    // the copy is recorded.
    scheduler.EndRendering();
}

void RuntimeCopyShaderRecorder::FlushBarriers() {
    runtime.FlushBarriers();
}

// The command is taken by value and its pipeline, layout and full_barriers are overwritten here,
// so whatever the caller put in them is ignored. Ensure comes first because the handles are null
// before it, which also delays building the pipeline until a copy needs it.
void RuntimeCopyShaderRecorder::RecordMultiCopy(MultiCopyCommand command) {
    pipeline.Ensure();
    command.pipeline = pipeline.Handle();
    command.layout = pipeline.Layout();
    command.full_barriers = FullBarriersEnabled();
    scheduler.Record(command);
}

} // namespace Vulkan

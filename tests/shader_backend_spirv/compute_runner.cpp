#include "tests/shader_backend_spirv/compute_runner.h"

#include <bit>
#include <cstring>

#include <gtest/gtest.h>
#include <vulkan/vulkan.hpp>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace ShaderRunTest {

namespace {

constexpr uint32_t kRunnerBufferWords = 64; // page table and fault buffer stand-ins

template <typename T>
T Check(vk::ResultValue<T> result) {
    EXPECT_EQ(result.result, vk::Result::eSuccess);
    return std::move(result.value);
}

} // namespace

ComputeStage::ComputeStage() : runtime_info{Shader::SwStage::Compute, Shader::HwStage::Compute} {
    info.hw_stage = Shader::HwStage::Compute;
    info.sw_stage = Shader::SwStage::Compute;
    runtime_info.cs_info.workgroup_size = {64, 1, 1};
}

Shader::PushData PushDataFor(const Shader::Info& info, Shader::PushData push) {
    uint32_t slot = 0;
    for (uint32_t reg = 0; reg < 32 && slot < push.ud_regs.size(); ++reg) {
        if ((info.ud_mask >> reg) & 1) {
            push.ud_regs[slot++] = reg < info.user_data.size() ? info.user_data[reg] : 0;
        }
    }
    return push;
}

ComputeRunTest::ComputeRunTest() = default;
ComputeRunTest::~ComputeRunTest() = default;

void ComputeRunTest::SetUpOnLavapipe() {
    testing::internal::CaptureStdout();
    instance = std::make_unique<Vulkan::Instance>(-1, true);
    testing::internal::GetCapturedStdout();
    profile = Shader::MakeProfile(Vulkan::CollectHostDeviceFacts(*instance), 12, nullptr);
}

void ComputeRunTest::TearDownOnLavapipe() {
    instance.reset();
    EXPECT_EQ(watch.Unexpected(), std::vector<std::string>{});
}

std::vector<uint32_t> ComputeRunTest::Emit(Shader::IR::Program& program, ComputeStage& stage) {
    program.info = &stage.info;
    if (program.post_order_blocks.empty()) {
        program.post_order_blocks = program.blocks;
    }
    Shader::Optimization::CollectShaderInfoPass(program);
    std::vector<uint32_t> words =
        Shader::Backend::SPIRV::EmitSPIRV(profile, stage.runtime_info, program, stage.binding);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    return words;
}

std::vector<std::vector<uint32_t>>
ComputeRunTest::Run(std::span<const uint32_t> spirv, const ComputeStage& stage,
                    const std::vector<std::vector<uint32_t>>& guest, uint32_t groups,
                    const Shader::PushData* push_data) {
    const vk::Device device = instance->GetDevice();
    const Shader::Info& info = stage.info;

    // One host-visible buffer per binding of the record, filled as the pipeline cache would.
    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
    std::vector<uint64_t> sizes;
    size_t next_guest = 0;
    for (const Shader::BufferBinding& binding : info.buffers) {
        std::vector<uint32_t> words;
        switch (binding.buffer_kind) {
        case Shader::BufferKind::FlatUserData:
            words = info.flat_buffer.empty()
                        ? std::vector<uint32_t>(info.user_data.begin(), info.user_data.end())
                        : info.flat_buffer;
            break;
        case Shader::BufferKind::Guest:
            if (next_guest < guest.size()) {
                words = guest[next_guest];
            }
            ++next_guest;
            break;
        case Shader::BufferKind::SharedMemory:
            // Shared memory moved to storage: one slice of the shared size per workgroup.
            words.assign(size_t{stage.runtime_info.cs_info.shared_memory_size} / 4 * groups, 0);
            break;
        default:
            words.assign(kRunnerBufferWords, 0);
            break;
        }
        if (words.empty()) {
            words.assign(4, 0);
        }
        const uint64_t size = words.size() * sizeof(uint32_t);
        auto& buffer = buffers.emplace_back(std::make_unique<VideoCore::Buffer>(
            *instance, 0, size, VideoCore::MemoryUsage::HostCached, "shader run"));
        std::memcpy(buffer->MappedData().data(), words.data(), size);
        buffer->Flush(0, size);
        sizes.push_back(size);
    }

    std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        layout_bindings.push_back({.binding = i,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .descriptorCount = 1,
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute});
    }
    const vk::UniqueDescriptorSetLayout set_layout = Check(device.createDescriptorSetLayoutUnique(
        {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
         .bindingCount = static_cast<uint32_t>(layout_bindings.size()),
         .pBindings = layout_bindings.data()}));
    const vk::PushConstantRange push_range{.stageFlags = vk::ShaderStageFlagBits::eCompute,
                                           .offset = 0,
                                           .size = sizeof(Shader::PushData)};
    const vk::DescriptorSetLayout raw_layout = *set_layout;
    const vk::UniquePipelineLayout pipeline_layout =
        Check(device.createPipelineLayoutUnique({.setLayoutCount = 1,
                                                 .pSetLayouts = &raw_layout,
                                                 .pushConstantRangeCount = 1,
                                                 .pPushConstantRanges = &push_range}));
    const vk::ShaderModule module = Vulkan::CompileSPV(spirv, device);
    const vk::UniquePipeline pipeline = Check(device.createComputePipelineUnique(
        {},
        {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
         .layout = *pipeline_layout}));
    device.destroyShaderModule(module);

    const vk::UniqueCommandPool pool = Check(device.createCommandPoolUnique(
        {.queueFamilyIndex = instance->GetGraphicsQueueFamilyIndex()}));
    const vk::CommandBuffer commands =
        Check(device.allocateCommandBuffers({.commandPool = *pool,
                                             .level = vk::CommandBufferLevel::ePrimary,
                                             .commandBufferCount = 1}))
            .front();
    EXPECT_EQ(commands.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
              vk::Result::eSuccess);
    commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    std::vector<vk::DescriptorBufferInfo> buffer_infos;
    buffer_infos.reserve(buffers.size());
    std::vector<vk::WriteDescriptorSet> writes;
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        buffer_infos.push_back({.buffer = buffers[i]->Handle(), .offset = 0, .range = sizes[i]});
        writes.push_back({.dstBinding = i,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageBuffer,
                          .pBufferInfo = &buffer_infos.back()});
    }
    if (!writes.empty()) {
        commands.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    }
    const Shader::PushData push = PushDataFor(info, push_data ? *push_data : Shader::PushData{});
    commands.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(push),
                           &push);
    commands.dispatch(groups, 1, 1);
    const vk::MemoryBarrier to_host{.srcAccessMask = vk::AccessFlagBits::eShaderWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                             vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    EXPECT_EQ(commands.end(), vk::Result::eSuccess);
    const vk::UniqueFence fence = Check(device.createFenceUnique({}));
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &commands};
    EXPECT_EQ(instance->GetGraphicsQueue().submit(submit, *fence), vk::Result::eSuccess);
    EXPECT_EQ(device.waitForFences(*fence, VK_TRUE, 10'000'000'000ull), vk::Result::eSuccess);

    std::vector<std::vector<uint32_t>> results;
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        buffers[i]->Invalidate(0, sizes[i]);
        std::vector<uint32_t> words(sizes[i] / sizeof(uint32_t));
        std::memcpy(words.data(), buffers[i]->MappedData().data(), sizes[i]);
        results.push_back(std::move(words));
    }
    return results;
}

} // namespace ShaderRunTest

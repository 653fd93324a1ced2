/*
 * Runs a SPIR-V compute module once on a Vulkan device and hands back the contents of its storage.
 * A test builds a program, Emit collects its shader information into the stage's record and turns
 * it into words, and Run reads that same record to decide which buffers and images to create, so
 * Emit has to come before Run. MakePushDescriptorCompute supplies the layouts, pipeline and open
 * command buffer, which Run fills, submits and waits for before any result is read. Buffers come
 * back as the return value, while image texels are written back into `run_images`. SetUpOnLavapipe
 * creates the device and profile the other methods depend on.
 */
#include "tests/shader_backend_spirv/compute_runner.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <gtest/gtest.h>
#include <vk_mem_alloc.h>
#include <vulkan/vulkan.hpp>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "tests/support/hang_bound.h"

namespace ShaderRunTest {

namespace {

constexpr uint32_t kRunnerBufferWords = 64; // page table and fault buffer stand-ins

// Unwraps a result and records a test failure when it is not eSuccess. The expectation is
// nonfatal, so the value is passed on either way and the caller continues with it.
template <typename T>
T Check(vk::ResultValue<T> result) {
    EXPECT_EQ(result.result, vk::Result::eSuccess);
    return std::move(result.value);
}

} // namespace

// The returned command buffer is already recording: the caller adds its commands, ends it and
// submits it once. `commands` is a plain handle that is freed along with `pool`, so the whole
// struct has to stay alive until the device has finished the submission.
PushDescriptorCompute MakePushDescriptorCompute(
    const Vulkan::Instance& instance, std::span<const uint32_t> spirv,
    std::span<const vk::DescriptorSetLayoutBinding> layout_bindings) {
    const vk::Device device = instance.GetDevice();
    PushDescriptorCompute c;
    // The push descriptor flag is what allows pushDescriptorSetKHR to write the bindings straight
    // into the command buffer; no descriptor pool or set is allocated for this layout.
    c.set_layout = Check(device.createDescriptorSetLayoutUnique(
        {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
         .bindingCount = static_cast<uint32_t>(layout_bindings.size()),
         .pBindings = layout_bindings.data()}));
    // The range spans the whole PushData block, the same size Run passes to pushConstants.
    // Changing one without the other breaks the match between layout and command.
    const vk::PushConstantRange push_range{.stageFlags = vk::ShaderStageFlagBits::eCompute,
                                           .offset = 0,
                                           .size = sizeof(Shader::PushData)};
    const vk::DescriptorSetLayout raw_layout = *c.set_layout;
    c.pipeline_layout = Check(device.createPipelineLayoutUnique({.setLayoutCount = 1,
                                                                 .pSetLayouts = &raw_layout,
                                                                 .pushConstantRangeCount = 1,
                                                                 .pPushConstantRanges = &push_range}));
    const vk::ShaderModule module = Vulkan::CompileSPV(spirv, device);
    c.pipeline = Check(device.createComputePipelineUnique(
        {},
        {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
         .layout = *c.pipeline_layout}));
    // A shader module is only needed while the pipeline is being created, so this raw handle can
    // be released here.
    device.destroyShaderModule(module);
    // The pool's queue family has to match the queue of the submission; Run submits to the
    // graphics queue even though the work is a dispatch.
    c.pool = Check(device.createCommandPoolUnique(
        {.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()}));
    c.commands = Check(device.allocateCommandBuffers({.commandPool = *c.pool,
                                                      .level = vk::CommandBufferLevel::ePrimary,
                                                      .commandBufferCount = 1}))
                     .front();
    EXPECT_EQ(c.commands.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
              vk::Result::eSuccess);
    return c;
}

// Both records name the stage, so the two have to agree. The workgroup size starts at 64x1x1, and
// a test with another local size changes runtime_info before it calls Emit.
ComputeStage::ComputeStage() : runtime_info{Shader::SwStage::Compute, Shader::HwStage::Compute} {
    info.hw_stage = Shader::HwStage::Compute;
    info.sw_stage = Shader::SwStage::Compute;
    runtime_info.cs_info.workgroup_size = {64, 1, 1};
}

// Packs the registers selected by `ud_mask` into consecutive slots, lowest register first. With a
// mask of 0b1010, register 1 goes to slot 0 and register 3 to slot 1. A selected register beyond
// the end of `user_data` still takes a slot, holding 0, so later registers keep their places.
// Packing stops once `ud_regs` is full, and slots that are not reached keep the caller's values.
Shader::PushData PushDataFor(const Shader::Info& info, Shader::PushData push) {
    uint32_t slot = 0;
    for (uint32_t reg = 0; reg < 32 && slot < push.ud_regs.size(); ++reg) {
        if ((info.ud_mask >> reg) & 1) {
            push.ud_regs[slot++] = reg < info.user_data.size() ? info.user_data[reg] : 0;
        }
    }
    return push;
}

// Defined here because the header only forward-declares Vulkan::Instance, and destroying the
// unique_ptr member needs the complete type.
ComputeRunTest::ComputeRunTest() = default;
ComputeRunTest::~ComputeRunTest() = default;

void ComputeRunTest::SetUpOnLavapipe() {
    // Captures what instance creation prints; the captured text is dropped, which keeps it out of
    // the test log.
    testing::internal::CaptureStdout();
    instance = std::make_unique<Vulkan::Instance>(-1, true);
    testing::internal::GetCapturedStdout();
    profile = Shader::MakeProfile(Vulkan::CollectHostDeviceFacts(*instance), 12, nullptr);
}

void ComputeRunTest::TearDownOnLavapipe() {
    // The instance goes first so that validation messages raised during its destruction are also
    // in `watch` when it is compared with the empty list.
    instance.reset();
    EXPECT_EQ(watch.Unexpected(), std::vector<std::string>{});
}

std::vector<uint32_t> ComputeRunTest::Emit(Shader::IR::Program& program, ComputeStage& stage) {
    // The program keeps a pointer to the stage's record, so `stage` has to outlive further use of
    // `program`. The same record is what Run later walks to create its bindings.
    program.info = &stage.info;
    // A hand-built program may have no post order yet; its blocks are then taken in list order, so
    // the test has to list them in an order the emitter can accept. An order that is already set
    // is kept.
    if (program.post_order_blocks.empty()) {
        program.post_order_blocks = program.blocks;
    }
    Shader::Optimization::CollectShaderInfoPass(program);
    std::vector<uint32_t> words =
        Shader::Backend::SPIRV::EmitSPIRV(profile, stage.runtime_info, program, stage.binding);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    return words;
}

// Creates the resources, records upload, dispatch and readback into one command buffer, submits it
// and waits. `groups` counts workgroups along X only. Emit must have filled `stage.info`, because
// the binding numbers come from the order of its lists.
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
            // `next_guest` counts guest bindings only, so guest[1] fills the second Guest entry
            // even when other kinds stand between them. A guest binding without a supplied vector
            // leaves `words` empty and gets the zero fill below.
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
        // Vulkan does not accept a buffer of size zero, so an empty binding becomes four zero
        // words, 16 bytes. Such a binding also comes back as four words in the results.
        if (words.empty()) {
            words.assign(4, 0);
        }
        const uint64_t size = words.size() * sizeof(uint32_t);
        auto& buffer = buffers.emplace_back(std::make_unique<VideoCore::Buffer>(
            *instance, 0, size, VideoCore::MemoryUsage::HostCached, "shader run"));
        std::memcpy(buffer->MappedData().data(), words.data(), size);
        // Host-cached memory need not be coherent, so the written range is flushed before the
        // device reads it.
        buffer->Flush(0, size);
        sizes.push_back(size);
    }

    // The storage images, with a host-visible buffer each for their texels.
    struct BoundImage {
        // Raw handles without an owner: the readback loop at the end of Run destroys them by hand,
        // after `view`.
        VkImage image = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        vk::UniqueImageView view;
        std::unique_ptr<VideoCore::Buffer> staging;
        uint64_t size = 0;
    };
    // A count mismatch is reported but does not end the run; taking the smaller count below keeps
    // both lists within their bounds.
    EXPECT_EQ(run_images.size(), info.images.size()) << "one run image per image binding";
    const VmaAllocator allocator = instance->GetAllocator();
    std::vector<BoundImage> images(std::min(run_images.size(), size_t{info.images.size()}));
    for (size_t i = 0; i < images.size(); ++i) {
        RunImage& source = run_images[i];
        // Fixes the size at one 32-bit word per texel, padding with zeros or cutting a longer
        // vector. An 8x4 image holds 32 words, 128 bytes. The staging buffer and both copies rely
        // on this size, so the format has to use four bytes per texel.
        source.texels.resize(size_t{source.width} * source.height, 0);
        const VkImageCreateInfo image_info{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .imageType = VK_IMAGE_TYPE_2D,
            .format = static_cast<VkFormat>(source.format),
            .extent = {source.width, source.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        EXPECT_EQ(vmaCreateImage(allocator, &image_info, &alloc, &images[i].image,
                                 &images[i].allocation, nullptr),
                  VK_SUCCESS);
        images[i].view = Check(device.createImageViewUnique(
            {.image = images[i].image,
             .viewType = vk::ImageViewType::e2D,
             .format = source.format,
             .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}}));
        images[i].size = source.texels.size() * sizeof(uint32_t);
        images[i].staging = std::make_unique<VideoCore::Buffer>(
            *instance, 0, images[i].size, VideoCore::MemoryUsage::HostCached, "shader run image");
        std::memcpy(images[i].staging->MappedData().data(), source.texels.data(),
                    images[i].size);
        images[i].staging->Flush(0, images[i].size);
    }

    std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        layout_bindings.push_back({.binding = i,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .descriptorCount = 1,
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute});
    }
    // Image bindings continue where the buffers stop: with three buffers, the first image is
    // binding 3 and the second is binding 4. The descriptor writes below repeat this numbering and
    // must stay in step with it.
    for (uint32_t i = 0; i < images.size(); ++i) {
        layout_bindings.push_back({.binding = static_cast<uint32_t>(buffers.size()) + i,
                                   .descriptorType = vk::DescriptorType::eStorageImage,
                                   .descriptorCount = 1,
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute});
    }
    const PushDescriptorCompute compute =
        MakePushDescriptorCompute(*instance, spirv, layout_bindings);
    const vk::PipelineLayout pipeline_layout = *compute.pipeline_layout;
    const vk::Pipeline pipeline = *compute.pipeline;
    const vk::CommandBuffer commands = compute.commands;
    commands.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    std::vector<vk::DescriptorBufferInfo> buffer_infos;
    // `writes` stores pointers to elements of this vector. Without the reservation, a later
    // push_back could reallocate it and leave the earlier pointers dangling. `image_infos` is
    // reserved for the same reason.
    buffer_infos.reserve(buffers.size());
    std::vector<vk::WriteDescriptorSet> writes;
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        buffer_infos.push_back({.buffer = buffers[i]->Handle(), .offset = 0, .range = sizes[i]});
        writes.push_back({.dstBinding = i,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageBuffer,
                          .pBufferInfo = &buffer_infos.back()});
    }
    std::vector<vk::DescriptorImageInfo> image_infos;
    image_infos.reserve(images.size());
    // Leaving the row length and image height at zero means tightly packed texels, which matches
    // the layout of `texels`. One region serves both the upload and the readback.
    const auto copy_region = [&](size_t i) {
        return vk::BufferImageCopy{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {run_images[i].width, run_images[i].height, 1}};
    };
    for (uint32_t i = 0; i < images.size(); ++i) {
        const vk::Image image{images[i].image};
        // Starting from the undefined layout discards the old contents, which is fine because the
        // copy overwrites the whole image.
        const vk::ImageMemoryBarrier to_transfer{
            .srcAccessMask = {},
            .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                                 vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_transfer);
        commands.copyBufferToImage(images[i].staging->Handle(), image,
                                   vk::ImageLayout::eTransferDstOptimal, copy_region(i));
        // Makes the upload visible to the shader and moves the image to the general layout that
        // storage image access and the descriptor below use.
        vk::ImageMemoryBarrier to_general = to_transfer;
        to_general.srcAccessMask = vk::AccessFlagBits::eTransferWrite;
        to_general.dstAccessMask =
            vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite;
        to_general.oldLayout = vk::ImageLayout::eTransferDstOptimal;
        to_general.newLayout = vk::ImageLayout::eGeneral;
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                 vk::PipelineStageFlagBits::eComputeShader, {}, {}, {},
                                 to_general);
        image_infos.push_back(
            {.imageView = *images[i].view, .imageLayout = vk::ImageLayout::eGeneral});
        writes.push_back({.dstBinding = static_cast<uint32_t>(buffers.size()) + i,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageImage,
                          .pImageInfo = &image_infos.back()});
    }
    // The push command requires at least one write, so a stage without buffers and images skips
    // it.
    if (!writes.empty()) {
        commands.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, writes);
    }
    // The user-data slots come from the record even when the caller passes a block; the caller's
    // other members, such as its buffer windows, survive.
    Shader::PushData push = PushDataFor(info, push_data ? *push_data : Shader::PushData{});
    // A window left unset covers its whole binding.
    for (size_t i = 0; i < std::min<size_t>(sizes.size(), Shader::kBufferWindows); ++i) {
        // Only a window equal to the default is filled in, so a test can narrow one by setting it.
        // For a 64-word buffer the default becomes a size of 256 bytes.
        if (push.buf_windows[i] == Shader::BufferWindow{}) {
            push.buf_windows[i].size = static_cast<uint32_t>(sizes[i]);
        }
    }
    commands.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(push),
                           &push);
    commands.dispatch(groups, 1, 1);
    // Makes the shader's buffer writes available to host reads. A fence wait alone does not do
    // that.
    const vk::MemoryBarrier to_host{.srcAccessMask = vk::AccessFlagBits::eShaderWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                             vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    // The texels return through the staging buffer that uploaded them. Each image first leaves the
    // general layout, which also makes the copy wait for the shader's writes, and the barrier
    // after the copy opens the result to the host.
    for (uint32_t i = 0; i < images.size(); ++i) {
        const vk::ImageMemoryBarrier to_copy{
            .srcAccessMask = vk::AccessFlagBits::eShaderWrite,
            .dstAccessMask = vk::AccessFlagBits::eTransferRead,
            .oldLayout = vk::ImageLayout::eGeneral,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = vk::Image{images[i].image},
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                 vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_copy);
        commands.copyImageToBuffer(vk::Image{images[i].image},
                                   vk::ImageLayout::eTransferSrcOptimal,
                                   images[i].staging->Handle(), copy_region(i));
        const vk::MemoryBarrier copied{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                       .dstAccessMask = vk::AccessFlagBits::eHostRead};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                 vk::PipelineStageFlagBits::eHost, {}, copied, {}, {});
    }
    EXPECT_EQ(commands.end(), vk::Result::eSuccess);
    const vk::UniqueFence fence = Check(device.createFenceUnique({}));
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &commands};
    EXPECT_EQ(instance->GetGraphicsQueue().submit(submit, *fence), vk::Result::eSuccess);
    // The wait has a time limit, so a dispatch that does not finish in time shows up as a failed
    // expectation. Everything below reads memory or destroys objects the submission used.
    EXPECT_EQ(device.waitForFences(*fence, VK_TRUE, TestSupport::kHangBoundNanoseconds), vk::Result::eSuccess);

    for (uint32_t i = 0; i < images.size(); ++i) {
        // Invalidating drops stale cached data before the host reads what the device wrote. The
        // view then has to be destroyed before the image it refers to.
        images[i].staging->Invalidate(0, images[i].size);
        std::memcpy(run_images[i].texels.data(), images[i].staging->MappedData().data(),
                    images[i].size);
        images[i].view.reset();
        vmaDestroyImage(allocator, images[i].image, images[i].allocation);
    }
    std::vector<std::vector<uint32_t>> results;
    // Result i belongs to entry i of `info.buffers`, whatever its kind, so a test has to count the
    // flat and shared memory buffers as well when it picks an index.
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        buffers[i]->Invalidate(0, sizes[i]);
        std::vector<uint32_t> words(sizes[i] / sizeof(uint32_t));
        std::memcpy(words.data(), buffers[i]->MappedData().data(), sizes[i]);
        results.push_back(std::move(words));
    }
    return results;
}

} // namespace ShaderRunTest

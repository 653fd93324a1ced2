// The vertex-input, vertex-buffer, index-buffer and pushed-descriptor commands of a draw and of
// a dispatch, built by the binding steps and replayed by the recorder thread into real command
// buffers on lavapipe with the validation layer: the draw's index offset reaches the covering
// triangle, the colour comes from the bound storage buffer, and the dispatch writes through it.
// The state the commands came from is overwritten and freed before the replay.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include "bindings_comp.h"
#include "bindings_frag.h"
#include "bindings_vert.h"

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "tests/rasterizer/fake_binding_services.h"
#include "tests/vulkan/color_target.h"
#include "tests/vulkan/host_buffer.h"
#include "tests/vulkan/target_readback.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_commands.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace vertex_buffer_bindings_gpu_test {
namespace {

namespace C = Vulkan::RasterizerCommands;
using BindingFakes::Sharp;

// The target is 4 by 4 pixels, so a readback holds 16 words.
constexpr uint32_t kSize = 4;
// Guest address of byte 0 of the arena buffer. The offsets below are added to it for the binding
// steps and to the mapped pointer for host access: the vertices are at guest address 0x10100 and
// at byte 0x100 of the arena. The blocks start 0x100 bytes apart and the largest takes 72, so none
// overlap.
constexpr uint64_t kArena = 0x10000;
constexpr uint64_t kVertices = 0x100;
constexpr uint64_t kIndices = 0x200;
constexpr uint64_t kColour = 0x300;
constexpr uint64_t kWords = 0x400;

// One vertex stream at location 0: three floats, stride 12.
struct OneStream {
    // Passed as the append pointer of VertexPipelineInputs, with the stream's sharp as context. It
    // adds one entry to each list, so in empty lists the attribute, its binding and its sharp all
    // have index 0.
    static void Append(const void* context, uint32_t, uint32_t,
                       Vulkan::VertexList<vk::VertexInputAttributeDescription2EXT>& attributes,
                       Vulkan::VertexList<vk::VertexInputBindingDescription2EXT>& bindings,
                       Vulkan::VertexList<Vulkan::VertexSharp>& sharps) {
        vk::VertexInputAttributeDescription2EXT attribute{};
        attribute.location = 0;
        attribute.binding = 0;
        attribute.format = vk::Format::eR32G32B32Sfloat;
        attributes.push_back(attribute);
        vk::VertexInputBindingDescription2EXT binding{};
        binding.binding = 0;
        binding.stride = 12;
        binding.inputRate = vk::VertexInputRate::eVertex;
        binding.divisor = 1;
        bindings.push_back(binding);
        sharps.push_back(*static_cast<const Vulkan::VertexSharp*>(context));
    }
};

// Owns what the draws and the dispatch share: one arena for their input and output, one
// push-descriptor layout and one colour target. The helpers only record through the scheduler, so
// these objects must live until a Finish has drained the work.
class VertexBufferBindingsGpu : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        const vk::Device device = instance->GetDevice();
        arena = std::make_unique<VulkanTest::HostBuffer>(
            instance->GetAllocator(), 0x1000,
            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        auto* bytes = static_cast<uint8_t*>(arena->mapped);
        // Vertices 0-2 lie outside the target; vertices 3-5 cover all of it.
        const std::array<float, 18> positions{4, 4, 0, 5, 4, 0, 4, 5, 0,
                                              -1, -1, 0, 3, -1, 0, -1, 3, 0};
        std::memcpy(bytes + kVertices, positions.data(), sizeof(positions));
        // Read from the start, the indices give the triangle off the target; read from offset 3,
        // the one that covers it. A lost index offset therefore shows as missing red.
        const std::array<uint16_t, 6> indices{0, 1, 2, 3, 4, 5};
        std::memcpy(bytes + kIndices, indices.data(), sizeof(indices));
        const std::array<float, 4> colour{1, 0, 0, 1};
        std::memcpy(bytes + kColour, colour.data(), sizeof(colour));
        // Without a flush, host writes are visible to the device only in coherent memory, and the
        // memory type is not checked here.
        vmaFlushAllocation(instance->GetAllocator(), arena->allocation, 0, VK_WHOLE_SIZE);
        services.arena_base = kArena;
        services.arena.assign(0x1000, 0);
        services.guest_handle = arena->buffer;

        // Binding 0 serves both bind points: the fragment shader takes its colour from it and the
        // compute shader writes through it, hence the two stage flags.
        const vk::DescriptorSetLayoutBinding binding{
            .binding = 0,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eFragment | vk::ShaderStageFlagBits::eCompute};
        // The push-descriptor flag is what permits pushDescriptorSetKHR with this layout; the
        // fixture allocates no descriptor pool or set.
        set_layout = device
                         .createDescriptorSetLayout(
                             {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                              .bindingCount = 1,
                              .pBindings = &binding})
                         .value;
        layout = device.createPipelineLayout({.setLayoutCount = 1, .pSetLayouts = &set_layout})
                     .value;
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
    }

    // Finish comes first because Vulkan objects may not be destroyed while submitted work uses
    // them. The arena is released before the base teardown, since its memory comes from the
    // instance's allocator.
    void TearDownOnLavapipe() override {
        scheduler->Finish();
        const vk::Device device = instance->GetDevice();
        for (const vk::Pipeline pipeline : pipelines) {
            device.destroyPipeline(pipeline);
        }
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
        // The view stays null when no target was made, and then there is no image to free either.
        if (view) {
            device.destroyImageView(view);
            vmaDestroyImage(instance->GetAllocator(), target, target_allocation);
        }
        arena.reset();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
    }

    // Builds a pipeline for one of the two ways of giving vertex input. Viewport and scissor come
    // from commands in both. The pipeline is also put in the teardown list, so callers must not
    // destroy it.
    vk::Pipeline GraphicsPipeline(bool dynamic_input) {
        const vk::Device device = instance->GetDevice();
        const vk::ShaderModule vert = Vulkan::CompileSPV(bindings_vert, device);
        const vk::ShaderModule frag = Vulkan::CompileSPV(bindings_frag, device);
        const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{
            vk::PipelineShaderStageCreateInfo{
                .stage = vk::ShaderStageFlagBits::eVertex, .module = vert, .pName = "main"},
            vk::PipelineShaderStageCreateInfo{
                .stage = vk::ShaderStageFlagBits::eFragment, .module = frag, .pName = "main"}};
        // The stride here has no effect on the draw: with eVertexInputBindingStride dynamic,
        // Vulkan uses the stride set by command.
        const vk::VertexInputBindingDescription binding{0, 12, vk::VertexInputRate::eVertex};
        const vk::VertexInputAttributeDescription attribute{0, 0, vk::Format::eR32G32B32Sfloat,
                                                            0};
        const vk::PipelineVertexInputStateCreateInfo vertex_input{
            .vertexBindingDescriptionCount = 1,
            .pVertexBindingDescriptions = &binding,
            .vertexAttributeDescriptionCount = 1,
            .pVertexAttributeDescriptions = &attribute};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            .topology = vk::PrimitiveTopology::eTriangleList};
        // The counts stay zero because the with-count dynamic states below supply them, and Vulkan
        // does not allow both.
        const vk::PipelineViewportStateCreateInfo viewport{};
        // No cull mode is set, which means no culling, so the winding of the covering triangle
        // does not matter.
        const vk::PipelineRasterizationStateCreateInfo raster{.polygonMode = vk::PolygonMode::eFill,
                                                              .lineWidth = 1.0f};
        const vk::PipelineMultisampleStateCreateInfo multisample{
            .rasterizationSamples = vk::SampleCountFlagBits::e1};
        const vk::PipelineColorBlendAttachmentState blend{
            .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                              vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
        const vk::PipelineColorBlendStateCreateInfo blend_state{.attachmentCount = 1,
                                                                .pAttachments = &blend};
        // With eVertexInputEXT the whole vertex layout is set by command, and pVertexInputState
        // may be null. Otherwise only the stride is dynamic and the layout is fixed in the
        // pipeline.
        const std::array<vk::DynamicState, 3> dynamic{
            vk::DynamicState::eViewportWithCount, vk::DynamicState::eScissorWithCount,
            dynamic_input ? vk::DynamicState::eVertexInputEXT
                          : vk::DynamicState::eVertexInputBindingStride};
        const vk::PipelineDynamicStateCreateInfo dynamic_state{.dynamicStateCount = 3,
                                                               .pDynamicStates = dynamic.data()};
        const vk::Format format = vk::Format::eR8G8B8A8Unorm;
        // There is no render pass object, so the pipeline learns the attachment format from this
        // chained structure; it has to match the target's view.
        const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                        .pColorAttachmentFormats = &format};
        const vk::GraphicsPipelineCreateInfo info{
            .pNext = &rendering,
            .stageCount = 2,
            .pStages = stages.data(),
            .pVertexInputState = dynamic_input ? nullptr : &vertex_input,
            .pInputAssemblyState = &assembly,
            .pViewportState = &viewport,
            .pRasterizationState = &raster,
            .pMultisampleState = &multisample,
            .pColorBlendState = &blend_state,
            .pDynamicState = &dynamic_state,
            .layout = layout};
        const auto [result, pipeline] = device.createGraphicsPipeline({}, info);
        EXPECT_EQ(result, vk::Result::eSuccess);
        // Vulkan needs the modules only while the pipeline is being created.
        device.destroyShaderModule(vert);
        device.destroyShaderModule(frag);
        pipelines.push_back(pipeline);
        return pipeline;
    }

    vk::Pipeline ComputePipeline() {
        const vk::Device device = instance->GetDevice();
        const vk::ShaderModule comp = Vulkan::CompileSPV(bindings_comp, device);
        const auto [result, pipeline] = device.createComputePipeline(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                           .module = comp,
                           .pName = "main"},
                 .layout = layout});
        EXPECT_EQ(result, vk::Result::eSuccess);
        device.destroyShaderModule(comp);
        pipelines.push_back(pipeline);
        return pipeline;
    }

    void MakeTarget() {
        VulkanTest::Rgba8Target made;
        ASSERT_TRUE(VulkanTest::CreateRgba8Target(instance->GetAllocator(), instance->GetDevice(),
                                                  kSize, made));
        target = made.image;
        target_allocation = made.allocation;
        view = made.view;
    }

    // Leaves the pass open with viewport and scissor set, ready for the draw; ReadTarget closes
    // it.
    void BeginTargetPass() {
        // A local copy lets the lambda hold the handle by value, so it does not reach into the
        // fixture when it runs later on the recorder thread.
        const vk::Image image = target;
        scheduler->Record([image](vk::CommandBuffer cmd) {
            // An undefined old layout is valid whatever the image was last used for, so the second
            // variant can reuse the target after the first one's readback. Its old contents are
            // dropped, and the clear replaces them anyway. ReadTarget has already waited for the
            // earlier work, so no source stage is given.
            const vk::ImageMemoryBarrier2 to_attachment{
                .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .image = image,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            };
            cmd.pipelineBarrier2(
                {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_attachment});
        });
        Vulkan::RenderState pass{};
        // The clear is to all zeros, so a pixel the draw misses reads back as 0 and not as red.
        pass.color_attachments[0] = {.image_view = view,
                                     .image_layout = vk::ImageLayout::eColorAttachmentOptimal,
                                     .clear_value = vk::ClearValue{vk::ClearColorValue{}},
                                     .clear = 1};
        pass.width = kSize;
        pass.height = kSize;
        pass.layers = 1;
        pass.num_color_attachments = 1;
        scheduler->BeginRendering(pass);
        Vulkan::DynamicState& state = scheduler->GetDynamicState();
        const vk::Viewport viewport{0, 0, kSize, kSize, 0, 1};
        const vk::Rect2D scissor{{0, 0}, {kSize, kSize}};
        state.SetViewports(std::span(&viewport, 1));
        state.SetScissors(std::span(&scissor, 1));
        scheduler->CommitDynamicState();
    }

    // Ends the pass first, since an image copy may not be recorded inside one, and returns one
    // word per pixel.
    std::vector<uint32_t> ReadTarget() {
        scheduler->EndRendering();
        VulkanTest::HostBuffer readback(instance->GetAllocator(), kSize * kSize * 4);
        const vk::Image image = target;
        const vk::Buffer out = readback.buffer;
        scheduler->Record([image, out](vk::CommandBuffer cmd) {
            VulkanTest::RecordColorTargetReadback(cmd, image, out, kSize, kSize);
        });
        // The wait must come before the words are read and before this scope ends, because the GPU
        // writes into the local readback buffer until then.
        scheduler->Finish();
        return readback.Words();
    }

    // Binds one guest storage buffer at `address` for the stage and records its push.
    void BindAndPushStorage(uint64_t address, uint32_t bytes, bool written,
                            vk::PipelineBindPoint point) {
        Shader::Info stage;
        stage.pgm_hash = 0x5157;
        Shader::BufferBinding& resource = stage.buffers.emplace_back();
        resource.buffer_kind = Shader::BufferKind::Guest;
        // The size of the sharp is stride times records: 16 bytes become 4 records of 4.
        resource.sharp_dwords = Sharp(address, 4, bytes / 4);
        resource.is_written = written;
        auto draw = std::make_unique<Vulkan::DrawBindings>();
        Shader::Backend::Bindings bindings{};
        Shader::PushData push{};
        std::array<vk::WriteDescriptorSet, 1> writes{};
        uint32_t write_index = 0;
        const Vulkan::BufferBindingRegs binding_regs{.regs = regs.get()};
        ASSERT_TRUE(Vulkan::BindBuffers(stage, {}, binding_regs,
                                        instance->GetLimits().minStorageBufferOffsetAlignment,
                                        services, *draw, bindings, push, writes, write_index));
        // The offsets used, 0x300 and 0x400, are multiples of 256, the largest storage-buffer
        // alignment Vulkan lets a device require, so no remainder is left to push.
        EXPECT_EQ(push.buf_offsets[0], 0) << "the arena's offsets are aligned";
        // As the pipeline's bind step does: the push copies what the writes point at.
        const vk::DescriptorBufferInfo info = *writes[0].pBufferInfo;
        const vk::PipelineLayout pipeline_layout = layout;
        // The write is built inside the lambda and points at the captured copy of info, which
        // lives as long as the command. Capturing a finished write would keep a pointer into this
        // function's frame.
        scheduler->Record([info, pipeline_layout, point](vk::CommandBuffer cmd) {
            const vk::WriteDescriptorSet write{.dstBinding = 0,
                                               .descriptorCount = 1,
                                               .descriptorType =
                                                   vk::DescriptorType::eStorageBuffer,
                                               .pBufferInfo = &info};
            cmd.pushDescriptorSetKHR(point, pipeline_layout, 0, write);
        });
        // Filling the bindings with junk before they are freed makes a command that still points
        // into them fail visibly, where intact leftovers could hide the mistake.
        std::memset(static_cast<void*>(draw.get()), 0xA5, sizeof(*draw));
    }

    BindingFakes::FakeBindingServices services;
    std::unique_ptr<VulkanTest::HostBuffer> arena;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
    std::vector<vk::Pipeline> pipelines;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Image target;
    VmaAllocation target_allocation = nullptr;
    vk::ImageView view;
};

TEST_F(VertexBufferBindingsGpu, DrawAndDispatchCommandsReplayForReal) {
    // If commands ran at once, they would be done before the state is wiped, and the test would
    // say nothing about how long they need it.
    ASSERT_TRUE(scheduler->IsDeferred()) << "the commands are to run on the recorder thread";
    const bool device_dynamic = instance->GetCapabilities().vertex_input_dynamic_state;
    MakeTarget();
    // Six vertices of 12 bytes, 72 bytes from 0x10100. It must outlive the resolve calls, because
    // inputs.context points at it.
    const Vulkan::VertexSharp stream = Sharp(kArena + kVertices, 12, 6);
    regs->reg_array[0xA29F] = 0;                    // 16-bit indices
    regs->reg_array[0xA1FA] = kArena + kIndices;    // VGT_DMA_BASE
    regs->reg_array[0xC24C] = 3;                    // VGT_NUM_INDICES
    // Static vertex input always; dynamic too where the device has it.
    std::vector<bool> variants{false};
    if (device_dynamic) {
        variants.push_back(true);
    }
    for (const bool dynamic : variants) {
        SCOPED_TRACE(dynamic ? "dynamic vertex input" : "static vertex input");
        const vk::Pipeline pipeline = GraphicsPipeline(dynamic);
        BeginTargetPass();
        auto state = std::make_unique<Vulkan::VertexState>();
        bool barrier = false;
        const Vulkan::VertexPipelineInputs inputs{
            .dynamic = dynamic, .attribute_count = 1, .append = &OneStream::Append,
            .context = &stream};
        const Vulkan::VertexResolveContext context{.regs = regs.get(),
                                                   .device_dynamic = dynamic};
        ASSERT_EQ(Vulkan::ResolveVertexBuffers(*state, inputs, nullptr, context, services,
                                               barrier),
                  1u);
        Vulkan::EmitVertexBuffers(*state, dynamic, *scheduler);
        // Index offset 3: only the second triangle covers the target.
        Vulkan::BindIndexBuffer(*state, *regs, 3, services, barrier);
        ASSERT_EQ(state->index.max_indices, 3u);
        Vulkan::EmitIndexBuffer(*state, *scheduler);
        // The next draw's resolve would overwrite these arrays; here they go away.
        std::memset(static_cast<void*>(state->buffers.data()), 0xA5, sizeof(state->buffers));
        state->offsets.fill(0xA5A5);
        state->bindings.clear();
        state->attributes.clear();
        state.reset();
        BindAndPushStorage(kArena + kColour, 16, false, vk::PipelineBindPoint::eGraphics);
        // Recorded after the vertex, index and descriptor commands, so they are in effect when it
        // is replayed, and while the pass is still open.
        scheduler->Record(C::Draw{true, 3, 1, 0, 0, pipeline, {}});
        const std::vector<uint32_t> pixels = ReadTarget();
        for (uint32_t i = 0; i < kSize * kSize; ++i) {
            // Opaque red is stored as the bytes FF 00 00 FF, which a little-endian word reads as
            // 0xFF0000FF.
            EXPECT_EQ(pixels[i], 0xFF0000FFu) << "pixel " << i;
        }
    }

    // ReadTarget has ended the pass by now; Vulkan forbids a dispatch inside one.
    const vk::Pipeline compute = ComputePipeline();
    BindAndPushStorage(kArena + kWords, 16, true, vk::PipelineBindPoint::eCompute);
    scheduler->Record(C::DispatchGroups{compute, 1, 1, 1, false});
    scheduler->Finish();
    // Counterpart of the flush in the setup: in non-coherent memory the host could otherwise read
    // a stale word. Finish has to come first so that the shader's write is complete.
    vmaInvalidateAllocation(instance->GetAllocator(), arena->allocation, 0, VK_WHOLE_SIZE);
    uint32_t word = 0;
    std::memcpy(&word, static_cast<const uint8_t*>(arena->mapped) + kWords, 4);
    EXPECT_EQ(word, 0xC0FFEEu);
    // 0x10400 is kArena + kWords and 0x10 is the 16 bytes bound. There is one entry because the
    // draws bound their colour buffer as unwritten.
    EXPECT_EQ(services.CallsStarting("gpu wrote"),
              std::vector<std::string>{"gpu wrote 0x10400+0x10"});
}

} // namespace
} // namespace vertex_buffer_bindings_gpu_test

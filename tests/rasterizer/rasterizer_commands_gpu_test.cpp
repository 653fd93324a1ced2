// The recorded commands and the rasterizer's submission and marker hooks on lavapipe with the
// validation layer: a picture drawn through the draw, indexed, companion, null-pipeline and
// count commands (checked against the colour each draw adds), dispatches between full
// barriers, the pre-submit callback, coloured markers and pass labels.
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include "commands_comp.h"
#include "commands_frag.h"
#include "commands_vert.h"

#include "runtime/gpu_services/memory_manager.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/amdgpu/pixel_format.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/color_target.h"
#include "tests/vulkan/host_buffer.h"
#include "tests/vulkan/target_readback.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_commands.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pass_label.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/texture_cache.h"

namespace commands_gpu_test {
namespace {

namespace C = Vulkan::RasterizerCommands;
// Side of the square target in pixels. The pass extent, the full-size viewport and the readback
// use it too, so a readback holds 4 * 4 = 16 words.
constexpr uint32_t kSize = 4;
// Marks an empty slot in the image index arrays given to the pass description, which prints a dash
// for such a slot.
constexpr uint32_t kNoImage = 0xFFFFFFFF;

// Fixture that owns what its helpers create. Each test calls just the helpers it needs, and the
// members it leaves alone stay null or empty, which the teardown has to accept.
class RecordedCommandsGpu : public VulkanTest::RuntimeTest {
protected:
    void TearDownOnLavapipe() override {
        // The GPU must be done before anything is destroyed, since recorded commands may still use
        // the pipelines, buffers and target. The rasterizer goes next, while the scheduler and
        // runtime it was built on still exist.
        scheduler->Finish();
        rasterizer.reset();
        Core::MemoryManager::Instance().DetachForTest();
        const vk::Device device = instance->GetDevice();
        for (const vk::Pipeline pipeline : pipelines) {
            device.destroyPipeline(pipeline);
        }
        if (layout) {
            device.destroyPipelineLayout(layout);
        }
        // The view stands for the whole target: MakeTarget sets image, allocation and view
        // together, so one test covers all three. The view is destroyed before the image it refers
        // to.
        if (view) {
            device.destroyImageView(view);
            vmaDestroyImage(instance->GetAllocator(), target, target_allocation);
        }
        // The host buffers come from the instance's allocator, so they are released before the
        // base fixture is torn down.
        buffers.clear();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
    }

    // A test calls this when it needs the rasterizer itself, and can leave it out when it records
    // commands straight to the scheduler. The probe receives the names of internal calls, and the
    // register source may stay null for tests that do not read registers.
    void BuildRasterizer(std::function<void(std::string_view)> probe = nullptr,
                         AmdGpu::Liverpool* liverpool = nullptr) {
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        options.page_impl = [] {
            return std::make_unique<page_manager_test::RecordingImpl>(
                VideoCore::TrackedRange{0, 4ull << 30});
        };
        options.call_probe = std::move(probe);
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          liverpool, std::move(options));
    }

    // Creates a host buffer filled with the given words. At least 16 bytes are allocated, so the
    // one-word count buffer {4} still gets 16. The returned reference stays valid when more
    // buffers are added, because the vector holds pointers and growing it does not move the
    // buffers themselves.
    VulkanTest::HostBuffer& Buffer(std::vector<uint32_t> words, VkBufferUsageFlags usage) {
        buffers.push_back(std::make_unique<VulkanTest::HostBuffer>(
            instance->GetAllocator(), std::max<size_t>(words.size() * 4, 16), usage));
        VulkanTest::HostBuffer& buffer = *buffers.back();
        std::memcpy(buffer.mapped, words.data(), words.size() * 4);
        // Makes the written words visible to the device even when the memory is not host coherent.
        vmaFlushAllocation(instance->GetAllocator(), buffer.allocation, 0, VK_WHOLE_SIZE);
        return buffer;
    }

    // Fills the three target members together. A failed assertion returns from this helper alone
    // and leaves them null. Call it once per test, since teardown destroys just the handles stored
    // last.
    void MakeTarget() {
        VulkanTest::Rgba8Target made;
        ASSERT_TRUE(VulkanTest::CreateRgba8Target(instance->GetAllocator(), instance->GetDevice(),
                                                  kSize, made));
        target = made.image;
        target_allocation = made.allocation;
        view = made.view;
    }

    // Adds (red, green) with one + one blending; viewport and scissor are dynamic.
    vk::Pipeline AddingPipeline(float red, float green) {
        const vk::Device device = instance->GetDevice();
        // The first pipeline helper to run creates the layout, and graphics and compute pipelines
        // then share it. It has no descriptor sets and no push constants.
        if (!layout) {
            layout = device.createPipelineLayout({}).value;
        }
        const vk::ShaderModule vert = Vulkan::CompileSPV(commands_vert, device);
        const vk::ShaderModule frag = Vulkan::CompileSPV(commands_frag, device);
        const std::array<float, 2> values{red, green};
        // Constant 0 reads bytes 0 to 3 of the values, which is red, and constant 1 reads bytes 4
        // to 7, which is green. The two floats therefore have to stay next to each other in this
        // order.
        const std::array<vk::SpecializationMapEntry, 2> entries{
            vk::SpecializationMapEntry{0, 0, 4}, vk::SpecializationMapEntry{1, 4, 4}};
        const vk::SpecializationInfo specialization{.mapEntryCount = 2,
                                                    .pMapEntries = entries.data(),
                                                    .dataSize = 8,
                                                    .pData = values.data()};
        const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{
            vk::PipelineShaderStageCreateInfo{
                .stage = vk::ShaderStageFlagBits::eVertex, .module = vert, .pName = "main"},
            vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment,
                                              .module = frag,
                                              .pName = "main",
                                              .pSpecializationInfo = &specialization}};
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            .topology = vk::PrimitiveTopology::eTriangleList};
        // The counts stay zero because both the viewport and scissor counts are dynamic here. A
        // draw with this pipeline needs both set on the command buffer first.
        const vk::PipelineViewportStateCreateInfo viewport{};
        const vk::PipelineRasterizationStateCreateInfo raster{.polygonMode = vk::PolygonMode::eFill,
                                                              .lineWidth = 1.0f};
        const vk::PipelineMultisampleStateCreateInfo multisample{
            .rasterizationSamples = vk::SampleCountFlagBits::e1};
        // The result is source plus destination, so the picture counts the draws: 0.2 in an 8-bit
        // channel is 0.2 * 255 = 51, and each further draw of that colour adds another 51 until
        // the channel saturates at 255.
        const vk::PipelineColorBlendAttachmentState blend{
            .blendEnable = VK_TRUE,
            .srcColorBlendFactor = vk::BlendFactor::eOne,
            .dstColorBlendFactor = vk::BlendFactor::eOne,
            .colorBlendOp = vk::BlendOp::eAdd,
            .srcAlphaBlendFactor = vk::BlendFactor::eOne,
            .dstAlphaBlendFactor = vk::BlendFactor::eOne,
            .alphaBlendOp = vk::BlendOp::eAdd,
            .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                              vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
        const vk::PipelineColorBlendStateCreateInfo blend_state{.attachmentCount = 1,
                                                                .pAttachments = &blend};
        const std::array<vk::DynamicState, 2> dynamic{vk::DynamicState::eViewportWithCount,
                                                      vk::DynamicState::eScissorWithCount};
        const vk::PipelineDynamicStateCreateInfo dynamic_state{.dynamicStateCount = 2,
                                                               .pDynamicStates = dynamic.data()};
        const vk::Format format = vk::Format::eR8G8B8A8Unorm;
        // The pipeline is made for dynamic rendering and has no render pass object, so the
        // attachment format is named here and must match the format of the target view.
        const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                        .pColorAttachmentFormats = &format};
        const vk::GraphicsPipelineCreateInfo info{.pNext = &rendering,
                                                  .stageCount = 2,
                                                  .pStages = stages.data(),
                                                  .pVertexInputState = &vertex_input,
                                                  .pInputAssemblyState = &assembly,
                                                  .pViewportState = &viewport,
                                                  .pRasterizationState = &raster,
                                                  .pMultisampleState = &multisample,
                                                  .pColorBlendState = &blend_state,
                                                  .pDynamicState = &dynamic_state,
                                                  .layout = layout};
        const auto [result, pipeline] = device.createGraphicsPipeline({}, info);
        EXPECT_EQ(result, vk::Result::eSuccess);
        // Vulkan lets shader modules be destroyed once pipeline creation has returned. The
        // pipeline itself is kept in the list for teardown to destroy.
        device.destroyShaderModule(vert);
        device.destroyShaderModule(frag);
        pipelines.push_back(pipeline);
        return pipeline;
    }

    // Opens a pass on the target, cleared; returns its description.
    Vulkan::RenderState BeginTargetPass() {
        // The handle is copied to a local so that the lambda holds the image itself and not the
        // fixture, as the command may run later on the recorder thread.
        const vk::Image image = target;
        scheduler->Record([image](vk::CommandBuffer cmd) {
            // Starting from the undefined layout discards the old pixels, which is fine because
            // the pass clears the target. The transition has to be recorded before rendering
            // begins, as a layout change is not allowed inside the pass. Read access is included
            // because blending reads the destination.
            const vk::ImageMemoryBarrier2 to_attachment{
                .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite |
                                 vk::AccessFlagBits2::eColorAttachmentRead,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .image = image,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            };
            cmd.pipelineBarrier2(
                {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_attachment});
        });
        Vulkan::RenderState pass{};
        // The clear value is zero in all four channels, so the sums read back later start from 0
        // and pixels that no draw reaches read as the word 0.
        pass.color_attachments[0] = {.image_view = view,
                                     .image_layout = vk::ImageLayout::eColorAttachmentOptimal,
                                     .clear_value = vk::ClearValue{vk::ClearColorValue{}},
                                     .clear = 1};
        pass.width = kSize;
        pass.height = kSize;
        pass.layers = 1;
        pass.num_color_attachments = 1;
        scheduler->BeginRendering(pass);
        return pass;
    }

    // Ends the pass and reads the target back, one RGBA8 word per pixel.
    std::vector<uint32_t> ReadTarget() {
        // The copy cannot be recorded inside a pass, so the pass ends first. Finish then waits for
        // the copy, which must happen before the words are read and before the local readback
        // buffer is destroyed.
        scheduler->EndRendering();
        VulkanTest::HostBuffer readback(instance->GetAllocator(), kSize * kSize * 4);
        const vk::Image image = target;
        const vk::Buffer out = readback.buffer;
        scheduler->Record([image, out](vk::CommandBuffer cmd) {
            VulkanTest::RecordColorTargetReadback(cmd, image, out, kSize, kSize);
        });
        scheduler->Finish();
        return readback.Words();
    }

    // Builds a compute pipeline on the shared layout and leaves its destruction to teardown, in
    // the same way as the graphics helper.
    vk::Pipeline EmptyComputePipeline() {
        const vk::Device device = instance->GetDevice();
        if (!layout) {
            layout = device.createPipelineLayout({}).value;
        }
        const vk::ShaderModule comp = Vulkan::CompileSPV(commands_comp, device);
        const vk::ComputePipelineCreateInfo info{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = comp, .pName = "main"},
            .layout = layout};
        const auto [result, pipeline] = device.createComputePipeline({}, info);
        EXPECT_EQ(result, vk::Result::eSuccess);
        device.destroyShaderModule(comp);
        pipelines.push_back(pipeline);
        return pipeline;
    }

    // Null until BuildRasterizer runs; resetting a null pointer in teardown does nothing.
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    // Held by pointer so that references handed out by Buffer survive the growth of the vector.
    std::vector<std::unique_ptr<VulkanTest::HostBuffer>> buffers;
    std::vector<vk::Pipeline> pipelines;
    vk::PipelineLayout layout;
    vk::Image target;
    VmaAllocation target_allocation = nullptr;
    vk::ImageView view;
};

TEST_F(RecordedCommandsGpu, DrawsThroughTheRecorderThreadForReal) {
    // In direct mode the same commands would still draw, but the path through the recorder thread
    // would go untested, so the test stops here.
    ASSERT_TRUE(scheduler->IsDeferred()) << "the commands are to run on the recorder thread";
    MakeTarget();
    const vk::Pipeline red = AddingPipeline(0.2f, 0.0f);
    const vk::Pipeline green = AddingPipeline(0.0f, 0.2f);
    const vk::Pipeline compute = EmptyComputePipeline();
    constexpr VkBufferUsageFlags kIndirect = VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    // Indices 0-2: only a vertex offset of 3 reaches the covering triangle.
    const vk::Buffer indices =
        Buffer({0x00010000, 0x00000002}, VK_BUFFER_USAGE_INDEX_BUFFER_BIT).buffer;
    // Four draws of vertices 3-5; also read as dispatch group counts (3, 1, 3).
    const vk::Buffer args =
        Buffer({3, 1, 3, 0, 3, 1, 3, 0, 3, 1, 3, 0, 3, 1, 3, 0}, kIndirect).buffer;
    // The count buffer asks for four draws. The indirect commands below combine it with their own
    // maximum, and the smaller of the two wins.
    const vk::Buffer count = Buffer({4}, kIndirect).buffer;

    BeginTargetPass();
    Vulkan::DynamicState& state = scheduler->GetDynamicState();
    const vk::Viewport viewport{0, 0, kSize, kSize, 0, 1};
    const vk::Rect2D scissor{{0, 0}, {kSize, kSize}};
    // The adding pipelines leave viewport and scissor dynamic, so both are committed inside the
    // open pass before the first draw is recorded.
    state.SetViewports(std::span(&viewport, 1));
    state.SetScissors(std::span(&scissor, 1));
    scheduler->CommitDynamicState();

    scheduler->Record(C::Draw{false, 3, 1, 3, 0, red, {}});                 // red 51
    // Read as 16-bit values on a little-endian host, the two words give the indices 0, 1, 2, 0,
    // and the draw uses the first three. With the vertex offset of 3 they become vertices 3, 4 and
    // 5.
    scheduler->Record(C::BindIndexBuffer{indices, 0, vk::IndexType::eUint16});
    scheduler->Record(C::Draw{true, 3, 1, 3, 0, red, green});               // red 102, green 51
    // The main pipeline is null, so the whole command is skipped along with its companion. If the
    // companion still ran, green would rise above the 51 left by the indexed draw.
    scheduler->Record(C::DrawIndirect{{}, green, false, count, args, 0, 0, 4, 16}); // nothing
    // The buffer holds a count of 4 but the limit is 1, so a single draw runs and red goes from
    // 102 to 153. Ignoring the limit would add 4 * 51 = 204 and saturate the channel at 255.
    scheduler->Record(C::DrawIndirect{red, {}, false, count, args, 0, 0, 1, 16});   // red 153
    const std::vector<uint32_t> pixels = ReadTarget();
    // After the pass: dispatches, each between full barriers.
    scheduler->Record(C::DispatchGroups{compute, 2, 1, 1, true});
    // Reads its three group counts, 3, 1 and 3, from the start of the draw arguments. Dispatches
    // are not allowed inside a pass; ReadTarget has already ended the one above.
    scheduler->Record(C::DispatchIndirect{compute, args, 0, true});
    scheduler->Finish();

    // Every draw covers the whole target, so every pixel holds the sum of the draws that ran.
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Red is the lowest byte of a pixel word and green the next. The tolerance of one step
        // allows for rounding when each blended sum is stored in 8 bits.
        const uint32_t r = pixels[i] & 0xFF, g = (pixels[i] >> 8) & 0xFF;
        EXPECT_NEAR(r, 153u, 1u) << "pixel " << i;
        EXPECT_NEAR(g, 51u, 1u) << "pixel " << i;
        EXPECT_EQ((pixels[i] >> 16) & 0xFF, 0u) << "pixel " << i;
    }
}

// The draw path's own state: a pipeline built from a key with every dynamic state the device
// offers, drawn after UpdateDynamicState wrote the register file's state; the validation layer
// checks that every dynamic state the pipeline needs was set, the picture that the viewport came
// from the registers.
TEST_F(RecordedCommandsGpu, UpdateDynamicStateSetsWhatThePipelineNeeds) {
    MakeTarget();
    AmdGpu::Liverpool liverpool;
    BuildRasterizer(nullptr, &liverpool);
    auto& r = liverpool.regs;
    // The registers start from zero, so the state under test comes from the writes below and not
    // from leftover values.
    r.reg_array.fill(0);
    const auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
    // The low half holds x and the high half y, giving 0x00040004 for the 4 by 4 target. The other
    // two scissors reach 0x4000 = 16384 on both axes, so they do not cut into it.
    r[0xA00D] = kSize | (kSize << 16);   // screen scissor bottom-right
    r[0xA082] = 0x40004000;             // window scissor bottom-right
    r[0xA091] = 0x40004000;             // generic scissor bottom-right
    r[0xA206] = 0x3F;                   // every VTE enable
    // Each axis takes a pair of registers, scale and offset, and runs from offset minus scale to
    // offset plus scale. X covers 1 - 1 = 0 to 1 + 1 = 2 and y covers 2 - 2 = 0 to 2 + 2 = 4, so
    // the viewport fills just the left half of the target.
    r[0xA10F] = f(1.0f);                // viewport 0: x from 0, 2 wide
    r[0xA110] = f(1.0f);
    r[0xA111] = f(2.0f);                // y from 0, 4 high
    r[0xA112] = f(2.0f);
    r[0xA113] = f(0.5f);
    r[0xA114] = f(0.5f);
    r[0xA282] = 8;                      // line width 1
    r[0xC242] = 4;                      // triangle list

    Vulkan::DescriptorHeap heap(*instance, scheduler->GetMasterSemaphore(),
                                std::array{vk::DescriptorPoolSize{
                                    vk::DescriptorType::eStorageBuffer, 8}},
                                2);
    Vulkan::GraphicsPipelineKey key{};
    // Slot 0 is the pixel stage and slot 3 the vertex stage. The hashes here, the stage infos and
    // the modules all use the same slots and must agree.
    key.stage_hashes[0] = 0x2222;
    key.stage_hashes[3] = 0x1111;
    key.color_attachment_count = 1;
    // The number format is packed above the data format, starting at bit 6. Together they must
    // describe the RGBA8 target that the pass opens.
    key.color_targets[0].format = static_cast<uint32_t>(AmdGpu::DataFormat::Format8_8_8_8) |
                                  static_cast<uint32_t>(AmdGpu::NumberFormat::Unorm) << 6;
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = 0xF;
    key.logic_op = 0xCC;
    key.max_samples = 1;
    // The shift binds tighter than the or, so the word is 4 | 64 = 68, with the topology in the
    // low bits and the fill mode from bit 5.
    key.raster_word = 4 | 2 << 5; // triangle list, filled
    Shader::Info vertex_info;
    vertex_info.hw_stage = Shader::HwStage::Vertex;
    vertex_info.pgm_hash = 0x1111;
    Shader::Info pixel_info;
    pixel_info.hw_stage = Shader::HwStage::Pixel;
    pixel_info.pgm_hash = 0x2222;
    Vulkan::GraphicsPipeline::StageInfos infos{};
    infos[0] = &pixel_info;
    infos[3] = &vertex_info;
    const vk::Device device = instance->GetDevice();
    Vulkan::GraphicsPipeline::StageModules modules{};
    modules[0] = Vulkan::CompileSPV(commands_frag, device);
    modules[3] = Vulkan::CompileSPV(commands_vert, device);
    Vulkan::PipelineCreationRecord record;
    const Shader::Profile profile{};
    auto pipeline = std::make_unique<Vulkan::GraphicsPipeline>(
        *instance, *scheduler, heap, profile, key, vk::PipelineCache{}, infos,
        Vulkan::GraphicsPipeline::StageRuntimeInfos{}, std::nullopt, modules, record, false);
    // The test compiled these modules itself, so it also destroys them once the pipeline has been
    // constructed.
    device.destroyShaderModule(modules[0]);
    device.destroyShaderModule(modules[3]);

    // The pass is opened first, so the state update and the draw are recorded in the command
    // buffer that already contains the clear.
    BeginTargetPass();
    rasterizer->UpdateDynamicState(*pipeline, false);
    // What stays dirty waits for an enable (or a capability); the same draw again adds nothing.
    const uint32_t waiting = scheduler->GetDynamicState().DirtyBits();
    // The second update sees the same registers and the same pipeline. Equal dirty bits show that
    // unchanged values are not marked again, so a repeated draw does not cause its state to be set
    // again.
    rasterizer->UpdateDynamicState(*pipeline, false);
    EXPECT_EQ(scheduler->GetDynamicState().DirtyBits(), waiting);
    // A device with dynamic vertex input expects it to be set before the draw even if there are no
    // attributes, so an empty description is recorded.
    if (instance->GetCapabilities().vertex_input_dynamic_state) {
        scheduler->Record(C::SetVertexInput{nullptr, 0, nullptr, 0});
    }
    EXPECT_FALSE(rasterizer->SquarePass(*pipeline)) << "no squaring blend: no companion";
    // The companion is null here, and passing it on makes the draw command record the main
    // pipeline alone, as it would for a draw without a squaring blend.
    const vk::Pipeline companion = rasterizer->SquarePass(*pipeline);
    scheduler->Record(C::Draw{false, 3, 1, 3, 0, pipeline->Handle(), companion});
    const std::vector<uint32_t> pixels = ReadTarget();
    // The viewport is 2 wide, so columns 0 and 1 hold 0xFF0000FF, which is full alpha in the top
    // byte and full red in the lowest one. Columns 2 and 3 keep the cleared 0. A viewport taken
    // from the target size would turn all 16 pixels red.
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            // Opaque red left of the viewport's right edge, the clear colour right of it.
            EXPECT_EQ(pixels[y * kSize + x], x < 2 ? 0xFF0000FFu : 0u) << x << "," << y;
        }
    }
    pipeline.reset();
}

TEST_F(RecordedCommandsGpu, PreSubmitCallbackFlushesBarriersAndLeavesTheWaitsAlone) {
    // Only the rasterizer's callback can flush from here on.
    scheduler->SetOnSubmit([](Vulkan::SubmitInfo&) {});
    BuildRasterizer();
    VideoCore::Image* image = MakeImage(kSize, kSize, 1, 1);
    ASSERT_TRUE(runtime->TransitionImage(
        image, vk::ImageLayout::eTransferDstOptimal,
        static_cast<uint64_t>(VkPipelineStageFlags2{VK_PIPELINE_STAGE_2_COPY_BIT}),
        static_cast<uint64_t>(VkAccessFlags2{VK_ACCESS_2_TRANSFER_WRITE_BIT})));
    // Shows that the transition is still queued, since otherwise the zero expected after the flush
    // would prove nothing.
    ASSERT_GT(runtime->PendingImageBarriers(), 0u);
    Vulkan::SubmitInfo info;
    // The callback receives this submit info and may add semaphores to it, so the same object is
    // inspected after the flush.
    scheduler->Flush(info);
    EXPECT_EQ(runtime->PendingImageBarriers(), 0u);
    EXPECT_EQ(info.num_wait_semas, 0u) << "no sparse binds were queued";
    scheduler->Finish();
}

// A frame closed with nothing recorded since the last submission submits nothing (an empty
// command buffer would only wake the driver's queue); pending barriers or commands still go.
TEST_F(RecordedCommandsGpu, AFlushWithNothingRecordedSubmitsNothing) {
    BuildRasterizer();
    rasterizer->Flush();  // whatever the construction recorded
    // The tick moves forward by one with each submission, so comparing it before and after a flush
    // shows whether anything was submitted.
    const uint64_t tick = scheduler->CurrentTick();
    rasterizer->Flush();
    EXPECT_EQ(scheduler->CurrentTick(), tick) << "nothing recorded: no submission";

    VideoCore::Image* image = MakeImage(kSize, kSize, 1, 1);
    ASSERT_TRUE(runtime->TransitionImage(
        image, vk::ImageLayout::eTransferDstOptimal,
        static_cast<uint64_t>(VkPipelineStageFlags2{VK_PIPELINE_STAGE_2_COPY_BIT}),
        static_cast<uint64_t>(VkAccessFlags2{VK_ACCESS_2_TRANSFER_WRITE_BIT})));
    // Read after the transition, so the step of one belongs to the flush. The tick then goes from
    // this value to plus 1 for the barrier, to plus 2 for the recorded command, and stays there
    // for the last flush.
    const uint64_t before_barriers = scheduler->CurrentTick();
    rasterizer->Flush();
    EXPECT_EQ(scheduler->CurrentTick(), before_barriers + 1) << "pending barriers go out";
    EXPECT_EQ(runtime->PendingImageBarriers(), 0u);

    // The command does nothing on the GPU, yet it counts as recorded work, because the decision
    // rests on something having been recorded and not on what it does.
    scheduler->Record([](vk::CommandBuffer) {});
    rasterizer->Flush();
    EXPECT_EQ(scheduler->CurrentTick(), before_barriers + 2) << "a recorded command goes out";
    rasterizer->Flush();
    EXPECT_EQ(scheduler->CurrentTick(), before_barriers + 2);
    scheduler->Finish();
}

// The label hook is a plain function in the Vulkan dispatch table and cannot carry captured state,
// so what it sees is kept in globals.
int g_labels = 0;
// May be null when the driver does not provide the debug label command, which is why the hook
// tests it before forwarding.
PFN_vkCmdInsertDebugUtilsLabelEXT g_real_label = nullptr;
std::array<float, 4> g_label_color{};
std::string g_label_name;
// Counts the label and copies its name and colour, since the caller's structure need not outlive
// the call, then forwards it to the real command if there is one.
VKAPI_ATTR void VKAPI_CALL CountLabel(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
    ++g_labels;
    g_label_name = label->pLabelName;
    std::memcpy(g_label_color.data(), label->color, sizeof(g_label_color));
    if (g_real_label) {
        g_real_label(cmd, label);
    }
}

// Puts the counting hook into the global dispatch table for the length of one test. The real entry
// is put back before the base teardown, so later tests in this process do not go through the hook.
class MarkerGpu : public RecordedCommandsGpu {
protected:
    void SetUpOnLavapipe() override {
        RecordedCommandsGpu::SetUpOnLavapipe();
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_real_label = dispatcher.vkCmdInsertDebugUtilsLabelEXT;
        dispatcher.vkCmdInsertDebugUtilsLabelEXT = CountLabel;
        // Just the counter is cleared. Name and colour keep the values of the last label, so they
        // mean something only after the count has been checked.
        g_labels = 0;
    }
    void TearDownOnLavapipe() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdInsertDebugUtilsLabelEXT = g_real_label;
        RecordedCommandsGpu::TearDownOnLavapipe();
    }
    std::vector<std::string> calls;
};

// The marker switch is read once per process: the test that turns it on runs in a fresh one.
TEST_F(MarkerGpu, MarkersOffOnlyDrainTheDrawPipe) {
    unsetenv("DUSKREND_VK_MARKERS");
    // The probe appends the name of each reported call, which lets the test compare both the calls
    // made and their order.
    BuildRasterizer([this](std::string_view call) { calls.emplace_back(call); });
    ASSERT_FALSE(rasterizer->Switches().markers);
    rasterizer->ScopedMarkerInsertColor("frame", 0x80FF0000, true);
    // The drain takes place even though no label is written, so turning markers off does not
    // change when queued draws are processed.
    EXPECT_THAT(calls, testing::ElementsAre("drain ScopedMarkerInsertColor"));
    EXPECT_EQ(g_labels, 0);
    EXPECT_FALSE(scheduler->IsDirectMode()) << "the recorder thread was not synchronised";
}

TEST_F(MarkerGpu, MarkersOnInsertTheColouredLabelAtOnce) {
    RunInFreshProcess([&] {
        // The variable must be set before the rasterizer is built, as the switch is read at most
        // once and keeps its first value in this process.
        setenv("DUSKREND_VK_MARKERS", "1", 1);
        BuildRasterizer([this](std::string_view call) { calls.emplace_back(call); });
        ASSERT_TRUE(rasterizer->Switches().markers);
        // The view is 10 characters long: 5 of the name, a zero byte and 4 more. The label takes a
        // C string, so the name that reaches the driver ends at the zero byte and reads as the
        // first 5 characters.
        rasterizer->ScopedMarkerInsertColor(std::string_view("frame\0tail", 10), 0x80FF0000,
                                            true);
        EXPECT_THAT(calls, testing::ElementsAre("drain ScopedMarkerInsertColor"));
        EXPECT_EQ(g_labels, 1) << "inserted at once, not recorded";
        EXPECT_EQ(g_label_name, "frame");
        // The colour word is split from the top byte down into alpha, red, green and blue: 0x80 is
        // 128 and 0xFF is 255. The label wants red first, so it receives 1, 0, 0 and 128 / 255.
        EXPECT_EQ(g_label_color, (std::array<float, 4>{1.0f, 0.0f, 0.0f, 128.0f / 255.0f}));
        // A label inserted at once writes to the command buffer from this thread, so the recorder
        // thread had to be caught up first, and that leaves the scheduler in direct mode.
        EXPECT_TRUE(scheduler->IsDirectMode());
        scheduler->Finish();
    });
}

TEST_F(RecordedCommandsGpu, EachPassIsDescribedOncePerProfiler) {
    // Keeps anything the profiler prints during construction out of the test's output.
    testing::internal::CaptureStdout();
    Vulkan::GpuProfiler profiler(*instance, *scheduler);
    testing::internal::GetCapturedStdout();
    int described = 0;
    // Wraps a text in a callable that counts its own runs. The text is captured by value because
    // the callable outlives the parameter, while the counter is captured by reference so that all
    // the callables share it.
    const auto describe = [&](std::string text) {
        return [&described, text] {
            ++described;
            return text;
        };
    };
    // Of the four calls, the first with 11 and the first with 12 build a text. The two repeats of
    // 11 reuse the stored name, which must stay the first one, but still take a timestamp each, so
    // there are 2 descriptions and 4 queries.
    Vulkan::WritePassLabel(profiler, 11, describe("first"));
    Vulkan::WritePassLabel(profiler, 11, describe("first again"));
    Vulkan::WritePassLabel(profiler, 12, describe("second"));
    Vulkan::WritePassLabel(profiler, 11, describe("first once more"));
    EXPECT_EQ(described, 2);
    // The lookup gives a null pointer for an unknown label, so this check has to stop the test
    // before the name is dereferenced.
    ASSERT_NE(profiler.LabelName(11), nullptr);
    EXPECT_EQ(*profiler.LabelName(11), "first");
    EXPECT_EQ(*profiler.LabelName(12), "second");
    EXPECT_EQ(profiler.QueryCount(profiler.CurrentSlot()), 4u) << "one timestamp per pass met";
    scheduler->Finish();
}

TEST_F(RecordedCommandsGpu, DescribePassNamesTheBoundImagesAndTouchesThem) {
    BuildRasterizer();
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::ImageInfo info = VulkanTest::MakeImageInfo(
        vk::Format::eR8G8B8A8Unorm, AmdGpu::ImageType::Color2D, kSize, kSize);
    info.guest_address = 0x10000000;
    VideoCore::ImageId id;
    {
        // The cache is touched under its lock, and the block releases that lock before the
        // description is made below.
        VideoCore::TextureCache::CacheLock lock(cache);
        id = cache.InsertImage(info);
        ASSERT_TRUE(id);
        // A recognisable value set by hand, so any later difference shows that describing the pass
        // updated the image's last use.
        cache.ImageAt(id).last_touch_tick = 12345;
    }
    Vulkan::RenderState pass{};
    pass.width = 640;
    pass.height = 360;
    pass.num_color_attachments = 2;
    Shader::Info vs;
    vs.pgm_hash = 0x1111;
    Shader::Info ps;
    ps.pgm_hash = 0xABCDEF0123456789;
    // The first eight slots are colour targets and the last one is depth. With two attachments,
    // slot 0 prints the format and slot 1 a dash; slot 2 names an image too but lies beyond the
    // count and must not appear.
    const std::array<uint32_t, 9> ids{id.index, kNoImage, id.index, kNoImage, kNoImage,
                                      kNoImage, kNoImage, kNoImage, kNoImage};
    EXPECT_EQ(rasterizer->DescribePass(pass, ids, vs, &ps),
              "pass 640x360 [R8G8B8A8Unorm - ] depth - vs 0000000000001111 ps abcdef0123456789");
    {
        VideoCore::TextureCache::CacheLock lock(cache);
        EXPECT_NE(cache.ImageAt(id).last_touch_tick, 12345u) << "the bound image was touched";
    }
    // With no attachments the brackets stay empty although slot 0 still names an image, so the
    // count decides and not the indices. A null pixel stage is printed as a hash of 16 zeros.
    pass.num_color_attachments = 0;
    EXPECT_EQ(rasterizer->DescribePass(pass, ids, vs, nullptr),
              "pass 640x360 [] depth - vs 0000000000001111 ps 0000000000000000");
}

// What the commit's gates meet on this host; the other side of each gate runs in the commit
// table with injected capabilities.
TEST_F(RecordedCommandsGpu, LavapipeGatesOfTheCommit) {
    // The expected values describe the driver the tests run on. If a driver change flips one of
    // them, the tests here start to take the other side of that gate.
    const Vulkan::DynamicStateCaps caps = Vulkan::ReadDynamicStateCaps(*instance);
    EXPECT_FALSE(caps.depth_bounds);
    EXPECT_TRUE(caps.color_write_mask);
    EXPECT_TRUE(caps.feedback_loop);
    EXPECT_FALSE(instance->GetCapabilities().nv_checkpoints);
}

// Collects the hooked commands in the order they are called, which the test below needs to compare
// neighbours.
std::vector<std::string> g_stream;
PFN_vkCmdSetViewportWithCount g_real_viewports = nullptr;
PFN_vkCmdSetLineWidth g_real_line_width = nullptr;
// The marker pointer is used as a plain number and is not dereferenced. Nothing is forwarded,
// because this driver has no real checkpoint command.
VKAPI_ATTR void VKAPI_CALL FakeCheckpoint(VkCommandBuffer, const void* marker) {
    g_stream.push_back("checkpoint " + std::to_string(reinterpret_cast<uintptr_t>(marker)));
}
// Notes the command and passes it on, so the command buffer still receives valid state. The line
// width hook works the same way.
VKAPI_ATTR void VKAPI_CALL SeeViewports(VkCommandBuffer cmd, uint32_t count,
                                        const VkViewport* viewports) {
    g_stream.push_back("viewports");
    g_real_viewports(cmd, count, viewports);
}
VKAPI_ATTR void VKAPI_CALL SeeLineWidth(VkCommandBuffer cmd, float width) {
    g_stream.push_back("line width");
    g_real_line_width(cmd, width);
}

// Lavapipe has no checkpoint extension: a fake takes the checkpoint commands, and the
// capability is switched on for one scheduler.
TEST_F(RecordedCommandsGpu, CheckpointsGoBeforeEveryRecordedCommand) {
    // The capability is on just while this scheduler is constructed and is switched off at once,
    // so the fixture's own objects keep seeing the real device. The new scheduler has to take its
    // decision during construction.
    auto& caps = const_cast<Vulkan::DeviceCapabilities&>(instance->GetCapabilities());
    caps.nv_checkpoints = true;
    auto checkpointed = std::make_unique<Vulkan::Scheduler>(*instance, true);
    caps.nv_checkpoints = false;
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    // The real entries are saved before any hook is installed. The two forwarding hooks call
    // through the saved pointers, so these must be set first.
    const PFN_vkCmdSetCheckpointNV real_checkpoint = dispatcher.vkCmdSetCheckpointNV;
    g_real_viewports = dispatcher.vkCmdSetViewportWithCount;
    g_real_line_width = dispatcher.vkCmdSetLineWidth;
    dispatcher.vkCmdSetCheckpointNV = FakeCheckpoint;
    dispatcher.vkCmdSetViewportWithCount = SeeViewports;
    dispatcher.vkCmdSetLineWidth = SeeLineWidth;
    g_stream.clear();
    const vk::Viewport viewport{0, 0, kSize, kSize, 0, 1};
    const vk::Rect2D scissor{{0, 0}, {kSize, kSize}};
    checkpointed->GetDynamicState().SetViewports(std::span(&viewport, 1));
    checkpointed->GetDynamicState().SetScissors(std::span(&scissor, 1));
    checkpointed->CommitDynamicState(); // a new command buffer: every open item
    // Finish lets the recorder thread run through the commands and the reset ends that scheduler,
    // both before the real entries return. Restoring them earlier could let commands slip past the
    // hooks unseen.
    checkpointed->Finish();
    checkpointed.reset();
    dispatcher.vkCmdSetCheckpointNV = real_checkpoint;
    dispatcher.vkCmdSetViewportWithCount = g_real_viewports;
    dispatcher.vkCmdSetLineWidth = g_real_line_width;

    // Two watched commands with a checkpoint each make at least four entries. Commands without a
    // hook leave just their checkpoint, so there may be more, with several checkpoints in a row.
    ASSERT_GE(g_stream.size(), 4u);
    EXPECT_EQ(g_stream.front().rfind("checkpoint ", 0), 0u);
    uint64_t last = 0;
    int seen = 0;
    for (size_t i = 0; i < g_stream.size(); ++i) {
        if (g_stream[i].starts_with("checkpoint ")) {
            // The prefix is 11 characters long including the space, and the rest is the number. As
            // the previous number starts at 0, the first checkpoint has to be at least 1.
            const uint64_t number = std::stoull(g_stream[i].substr(11));
            EXPECT_GT(number, last) << "checkpoint numbers grow";
            last = number;
            continue;
        }
        ++seen;
        // Stops the test before the entry at i - 1 would be read with i equal to 0.
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(g_stream[i - 1].starts_with("checkpoint ")) << g_stream[i];
    }
    EXPECT_EQ(seen, 2) << "viewports and line width, each behind its own checkpoint";
}

TEST_F(RecordedCommandsGpu, PassTimestampsNameEachPassOnceAndSkipTheOpenPass) {
    MakeTarget();
    BuildRasterizer();
    testing::internal::CaptureStdout();
    Vulkan::GpuProfiler profiler(*instance, *scheduler);
    testing::internal::GetCapturedStdout();
    Shader::Info vs;
    vs.pgm_hash = 0x1111;
    const std::array<uint32_t, 9> ids{kNoImage, kNoImage, kNoImage, kNoImage, kNoImage,
                                      kNoImage, kNoImage, kNoImage, kNoImage};
    // The open pass met again writes nothing; another one does (and its timestamp closes the
    // open pass, as the next pass begins after it).
    const Vulkan::RenderState pass = BeginTargetPass();
    Vulkan::RenderState other = pass;
    // A different width alone is enough to make this another pass, although it has the same
    // attachment as the open one.
    other.width = 2;
    // The starting count is captured by value when the lambda is created, so each call returns the
    // number of timestamps written since this point.
    const auto written = [&, before = profiler.QueryCount(profiler.CurrentSlot())] {
        return profiler.QueryCount(profiler.CurrentSlot()) - before;
    };
    rasterizer->WritePassTimestamp(profiler, pass, ids, vs, nullptr);
    EXPECT_EQ(written(), 0u);
    rasterizer->WritePassTimestamp(profiler, other, ids, vs, nullptr);
    EXPECT_EQ(written(), 1u);
    EXPECT_FALSE(scheduler->IsRendering());
    // The same description that wrote nothing while its pass was open now writes, because the
    // timestamp before it ended rendering. The total goes from 1 to 2, and this is also where the
    // 4x4 pass gets its name.
    rasterizer->WritePassTimestamp(profiler, pass, ids, vs, nullptr);
    EXPECT_EQ(written(), 2u) << "no pass open";
    // With the pass open again, meeting it once more adds nothing, so the count stays at 2.
    scheduler->BeginRendering(pass);
    rasterizer->WritePassTimestamp(profiler, pass, ids, vs, nullptr);
    EXPECT_EQ(written(), 2u);

    Vulkan::PassKey key;
    // Width sits in the low 32 bits and height in the high 32, so 4 by 4 is 0x0000000400000004.
    // The remaining fields keep their defaults, which match a pass without images or a pixel
    // stage.
    key.extent = kSize | (uint64_t{kSize} << 32);
    key.vs_hash = 0x1111;
    const std::string* name = profiler.LabelName(Vulkan::PassLabelKey(key));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(*name, "pass 4x4 [- ] depth - vs 0000000000001111 ps 0000000000000000");
    // Replacing just the width gives 0x0000000400000002. It leads to a different label, which
    // shows that the two passes were named separately.
    key.extent = 2 | (uint64_t{kSize} << 32);
    ASSERT_NE(profiler.LabelName(Vulkan::PassLabelKey(key)), nullptr);
    EXPECT_EQ(*profiler.LabelName(Vulkan::PassLabelKey(key)),
              "pass 2x4 [- ] depth - vs 0000000000001111 ps 0000000000000000");
    scheduler->Finish();
}

} // namespace
} // namespace commands_gpu_test

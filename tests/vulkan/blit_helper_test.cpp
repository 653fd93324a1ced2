// The blit helper on lavapipe, read back sample by sample: a compute shader
// fetches every sample of the multisampled result into a buffer.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spirv_builder/module.h"
#include "tests/vulkan/runtime_fixture.h"
#include "tests/vulkan/texel_reader.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/blit_shaders.h"

namespace {

using namespace SpirvBuilder;

// Small enough to check every sample: 16 texels, or 64 values with four samples each.
constexpr uint32_t kBlitSide = 4;
constexpr uint64_t kFragmentStage = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr uint64_t kComputeReadStage = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

// Colour output = (sample + 1) / 8 + channel / 32: a value of its own per sample.
std::vector<uint32_t> PerSampleColorFragment() {
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    // SPIR-V requires this capability for the SampleId built-in. Reading SampleId also makes the
    // fragment shader run once per sample, without which the samples could not receive different
    // colours.
    m.AddCapability(spv::CapabilitySampleRateShading);
    m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id s32_type = m.TypeSInt(32);
    const Id f32 = m.OpTypeFloat(32);
    const Id vec4 = m.OpTypeVector(f32, 4);
    const Id sample_id = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, s32_type),
                                             spv::StorageClassInput);
    m.OpDecorate(sample_id, spv::DecorationBuiltIn, {u32{spv::BuiltInSampleId}});
    // Vulkan requires integer fragment inputs to be flat, as they cannot be interpolated.
    m.OpDecorate(sample_id, spv::DecorationFlat);
    const Id color = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassOutput, vec4),
                                         spv::StorageClassOutput);
    m.OpDecorate(color, spv::DecorationLocation, {0u});
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    // Gives 0.125 for sample 0 up to 0.5 for sample 3. Adding one keeps sample 0 away from zero,
    // so it cannot be mistaken for cleared memory.
    const Id base = m.OpFMul(
        f32,
        m.OpConvertSToF(f32, m.OpIAdd(s32_type, m.OpLoad(s32_type, sample_id),
                                      m.OpConstant(s32_type, SpirvBuilder::s32{1}))),
        m.OpConstant(f32, 0.125f));
    std::vector<Id> channels;
    // Sample 1 gets 0.25, 0.28125, 0.3125 and 0.34375. The largest channel offset, 0.09375, is
    // below the step of 0.125 between samples, so all 16 values differ. They are exact binary
    // fractions, which lets the test compare with equality.
    for (int c = 0; c < 4; ++c) {
        channels.push_back(m.OpFAdd(f32, base, m.OpConstant(f32, c / 32.0f)));
    }
    m.OpStore(color, m.OpCompositeConstruct(vec4, {channels[0], channels[1], channels[2],
                                                   channels[3]}));
    m.OpReturn();
    m.OpFunctionEnd();
    // The entry point has to list the input and output variables it uses.
    m.AddEntryPoint(spv::ExecutionModelFragment, main, "main", {sample_id, color});
    m.AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
    return m.Assemble();
}

using Texel = std::array<float, 4>;

// Owns the buffers, views and pipelines that recorded commands refer to. The helpers add to these
// lists and nothing is released until teardown, so a test can record work and leave it pending
// without tracking lifetimes itself.
class BlitHelperTest : public VulkanTest::RuntimeTest {
protected:
    void TearDownOnLavapipe() override {
        // Must come first: commands still in flight may use the views, pipelines and buffers
        // destroyed below.
        scheduler->Finish();
        const vk::Device device = instance->GetDevice();
        for (const vk::ImageView view : views) {
            device.destroyImageView(view);
        }
        for (const vk::Pipeline pipeline : pipelines) {
            device.destroyPipeline(pipeline);
        }
        // The layout is created on first use, so a test that neither reads samples nor draws has
        // none to destroy.
        if (read_layout.pipeline_layout) {
            VulkanTest::DestroyTexelReadLayout(device, read_layout);
        }
        // The list is a member and would otherwise live until the fixture's destructor, which runs
        // after the base teardown.
        buffers.clear();
        RuntimeTest::TearDownOnLavapipe();
    }

    // Only the format and the sample count vary between the tests; every image is a 4 by 4 2D
    // colour-type image, including those with a depth format.
    VideoCore::Image* Make(vk::Format format, uint32_t samples) {
        return MakeImage(VulkanTest::MakeImageInfo(format, AmdGpu::ImageType::Color2D, kBlitSide,
                                                   kBlitSide, 1, 1, 1, samples));
    }
    // The reference stays valid while the list grows, because the list moves the owning pointers
    // and not the buffers. The buffer lives until teardown, past the commands that use it.
    VideoCore::Buffer& Kept(uint64_t size) {
        buffers.push_back(MakeBuffer(size));
        return *buffers.back();
    }
    // Takes tightly packed texels for the whole image: for four float channels that is 16 × 16 =
    // 256 bytes. It suits single-sampled colour images only, as Vulkan does not copy buffers into
    // multisampled ones.
    void Upload(VideoCore::Image* image, const void* data, uint64_t size) {
        VideoCore::Buffer& buffer = Kept(size);
        std::memcpy(buffer.MappedData().data(), data, size);
        // Makes the written bytes visible to the GPU even if the memory is not host-coherent, so
        // it must follow the copy and precede the upload.
        buffer.Flush(0, VK_WHOLE_SIZE);
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {kBlitSide, kBlitSide, 1}};
        runtime->UploadImage(image, &buffer, {&region, 1});
    }
    // Views the first level and layer in the image's own format. The aspect is the caller's choice
    // because a depth image has to be read through its depth aspect.
    vk::ImageView View(VideoCore::Image* image, vk::ImageAspectFlags aspect) {
        const auto [result, view] = instance->GetDevice().createImageView(
            {.image = image->Handle(),
             .viewType = vk::ImageViewType::e2D,
             .format = image->info.pixel_format,
             .subresourceRange = {aspect, 0, 1, 0, 1}});
        EXPECT_EQ(result, vk::Result::eSuccess);
        views.push_back(view);
        return view;
    }
    // Shared by the sample reader and the drawing helper, whichever runs first.
    void EnsureLayout() {
        if (!read_layout.pipeline_layout) {
            read_layout = VulkanTest::CreateTexelReadLayout(instance->GetDevice());
        }
    }
    // Every sample of every texel, as floats; the image's aspect is read.
    std::vector<Texel> ReadSamples(VideoCore::Image* image, vk::ImageAspectFlags aspect) {
        EnsureLayout();
        const uint32_t samples = image->backing->num_samples;
        const vk::Device device = instance->GetDevice();
        const vk::Pipeline pipeline =
            VulkanTest::CreateTexelReadPipeline(device, read_layout, kBlitSide, samples);
        EXPECT_TRUE(pipeline);
        pipelines.push_back(pipeline);
        // Four samples give 16 × 4 = 64 entries, or 1024 bytes. The tests find a sample at texel *
        // samples + sample.
        const uint64_t count = uint64_t{kBlitSide} * kBlitSide * samples;
        VideoCore::Buffer& out = Kept(count * sizeof(Texel));
        // Waits for the earlier writes to the image and puts it in the layout the compute shader
        // samples from. The barrier is flushed before the read is recorded.
        runtime->TransitionImage(image, vk::ImageLayout::eShaderReadOnlyOptimal,
                                 kComputeReadStage, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        runtime->FlushBarriers();
        const vk::ImageView view = View(image, aspect);
        // Captures handles and sizes by value so the lambda does not depend on this function's
        // locals. The objects behind the handles are held by the fixture's lists.
        scheduler->Record([pipeline, layout = read_layout.pipeline_layout, view,
                           buffer = out.Handle(), size = out.SizeBytes(),
                           samples](vk::CommandBuffer cmd) {
            VulkanTest::RecordTexelRead(cmd, pipeline, layout, view, buffer, size, kBlitSide,
                                        kBlitSide, samples);
        });
        // The order matters: the GPU work must be complete before the mapped range is invalidated,
        // and the range must be invalidated before the CPU copies from it.
        scheduler->Finish();
        out.Invalidate(0, VK_WHOLE_SIZE);
        std::vector<Texel> texels(count);
        std::memcpy(texels.data(), out.MappedData().data(), count * sizeof(Texel));
        return texels;
    }
    // Source for fragment-shader reads, destination for attachment writes, as
    // the blit helper's callers leave them.
    void PrepareBlit(VideoCore::Image* src, VideoCore::Image* dst, bool depth) {
        // Call this before each blit, also when an image is used again: ReadSamples, for one,
        // leaves its image in the read-only layout, not as an attachment.
        runtime->TransitionImage(src, vk::ImageLayout::eShaderReadOnlyOptimal, kFragmentStage,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        if (depth) {
            // Depth can be tested and written either before or after the fragment shader, so both
            // test stages are named.
            runtime->TransitionImage(dst, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                         VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT);
        } else {
            runtime->TransitionImage(dst, vk::ImageLayout::eColorAttachmentOptimal,
                                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        }
        runtime->FlushBarriers();
    }
    // Fills a multisampled float colour image with a value of its own per sample.
    void DrawPerSampleColors(VideoCore::Image* image) {
        // Rendering is how the multisampled source gets its contents, since Upload cannot fill
        // such an image. The image must have four samples, because the pipeline below is fixed to
        // that count.
        const vk::Device device = instance->GetDevice();
        const vk::ShaderModule vertex =
            Vulkan::CompileSPV(VideoCore::BlitShaders::FullscreenTriangleVertex(), device);
        const vk::ShaderModule fragment = Vulkan::CompileSPV(PerSampleColorFragment(), device);
        EnsureLayout();
        const std::array stages{
            vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eVertex,
                                              .module = vertex,
                                              .pName = "main"},
            vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment,
                                              .module = fragment,
                                              .pName = "main"}};
        // Left empty because no vertex buffer is bound; the vertex shader has to produce the three
        // positions itself.
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            .topology = vk::PrimitiveTopology::eTriangleList};
        const vk::Viewport viewport{0, 0, kBlitSide, kBlitSide, 0, 1};
        const vk::Rect2D scissor{{0, 0}, {kBlitSide, kBlitSide}};
        const vk::PipelineViewportStateCreateInfo viewport_state{
            .viewportCount = 1, .pViewports = &viewport, .scissorCount = 1, .pScissors = &scissor};
        const vk::PipelineRasterizationStateCreateInfo raster{.lineWidth = 1.0f};
        // Has to equal the sample count of the image drawn to.
        const vk::PipelineMultisampleStateCreateInfo multisample{
            .rasterizationSamples = vk::SampleCountFlagBits::e4};
        const vk::PipelineColorBlendAttachmentState attachment{
            .colorWriteMask = vk::ColorComponentFlags(0xF)};
        const vk::PipelineColorBlendStateCreateInfo blend{.attachmentCount = 1,
                                                          .pAttachments = &attachment};
        const vk::Format format = image->info.pixel_format;
        // Dynamic rendering uses no render pass object, so the pipeline learns the attachment
        // format through this structure in its pNext chain.
        const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                        .pColorAttachmentFormats = &format};
        // A pipeline must have some layout. The fragment shader uses no descriptors or push
        // constants, so the texel reader's layout is borrowed.
        const auto [result, pipeline] = device.createGraphicsPipeline(
            {}, {.pNext = &rendering,
                 .stageCount = 2,
                 .pStages = stages.data(),
                 .pVertexInputState = &vertex_input,
                 .pInputAssemblyState = &assembly,
                 .pViewportState = &viewport_state,
                 .pRasterizationState = &raster,
                 .pMultisampleState = &multisample,
                 .pColorBlendState = &blend,
                 .layout = read_layout.pipeline_layout});
        // Vulkan allows modules to be destroyed once the pipeline has been created. Doing it
        // before the assertion also frees them when creation failed and the function returns
        // early.
        device.destroyShaderModule(vertex);
        device.destroyShaderModule(fragment);
        ASSERT_EQ(result, vk::Result::eSuccess);
        pipelines.push_back(pipeline);
        runtime->TransitionImage(image, vk::ImageLayout::eColorAttachmentOptimal,
                                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        runtime->FlushBarriers();
        const vk::ImageView view = View(image, vk::ImageAspectFlagBits::eColor);
        scheduler->Record([pipeline, view](vk::CommandBuffer cmd) {
            // The old contents need not be loaded because the triangle is meant to cover the whole
            // image; storing the result is essential, as the blit samples it later.
            const vk::RenderingAttachmentInfo color{
                .imageView = view,
                .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eDontCare,
                .storeOp = vk::AttachmentStoreOp::eStore};
            cmd.beginRendering({.renderArea = {{0, 0}, {kBlitSide, kBlitSide}},
                                .layerCount = 1,
                                .colorAttachmentCount = 1,
                                .pColorAttachments = &color});
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
            cmd.draw(3, 1, 0, 0);
            cmd.endRendering();
        });
    }

    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
    std::vector<vk::ImageView> views;
    std::vector<vk::Pipeline> pipelines;
    // Its pipeline_layout stays null until EnsureLayout runs, and that null is the test for
    // whether it exists.
    VulkanTest::TexelReadLayout read_layout;
};

TEST_F(BlitHelperTest, ColorChannelsBecomeTheDepthOfTheirSample) {
    VideoCore::Image* src = Make(vk::Format::eR32G32B32A32Sfloat, 1);
    VideoCore::Image* dst = Make(vk::Format::eD32Sfloat, 4);
    std::vector<Texel> texels(kBlitSide * kBlitSide, Texel{0.1f, 0.2f, 0.3f, 0.4f});
    // Texel 5 is column 1, row 1. Its values differ from its neighbours' and are not in rising
    // order, so a wrong position or a mixed-up channel shows.
    texels[5] = {0.5f, 0.25f, 0.75f, 1.0f};
    Upload(src, texels.data(), texels.size() * sizeof(Texel));
    PrepareBlit(src, dst, true);
    runtime->Blit().ReinterpretColorAsMsDepth(kBlitSide, kBlitSide, 4, src->info.pixel_format,
                                              dst->info.pixel_format, src->Handle(),
                                              dst->Handle());
    const std::vector<Texel> depths = ReadSamples(dst, vk::ImageAspectFlagBits::eDepth);
    for (uint32_t texel = 0; texel < kBlitSide * kBlitSide; ++texel) {
        for (uint32_t sample = 0; sample < 4; ++sample) {
            // Channel n of the source must be the depth of sample n: for texel 5 the four depths
            // are 0.5, 0.25, 0.75 and 1.0. Equality works because a 32-bit float depth format can
            // hold the source values unchanged.
            EXPECT_EQ(depths[texel * 4 + sample][0], texels[texel][sample])
                << "texel " << texel << " sample " << sample;
        }
    }
    // Another blit of the same kind reuses its pipeline; another depth format does not.
    const size_t made = runtime->Blit().PipelineCount();
    VideoCore::Image* again = Make(vk::Format::eD32Sfloat, 4);
    PrepareBlit(src, again, true);
    runtime->Blit().ReinterpretColorAsMsDepth(kBlitSide, kBlitSide, 4, src->info.pixel_format,
                                              again->info.pixel_format, src->Handle(),
                                              again->Handle());
    EXPECT_EQ(runtime->Blit().PipelineCount(), made);
    // Source format and sample count stay the same; only the depth format changes, and that alone
    // must add one pipeline.
    VideoCore::Image* d16 = Make(vk::Format::eD16Unorm, 4);
    PrepareBlit(src, d16, true);
    runtime->Blit().ReinterpretColorAsMsDepth(kBlitSide, kBlitSide, 4, src->info.pixel_format,
                                              d16->info.pixel_format, src->Handle(),
                                              d16->Handle());
    EXPECT_EQ(runtime->Blit().PipelineCount(), made + 1);
}

TEST_F(BlitHelperTest, SourcesWithFewerChannelsThanSamplesGiveEverySampleTheFirst) {
    VideoCore::Image* src = Make(vk::Format::eR32G32Sfloat, 1);
    VideoCore::Image* dst = Make(vk::Format::eD32Sfloat, 4);
    // The channels differ on purpose. If samples were still matched to channels, sample 1 would
    // read 0.5 and not the expected 0.75.
    std::vector<std::array<float, 2>> texels(kBlitSide * kBlitSide, {0.75f, 0.5f});
    // Eight bytes per texel: two 32-bit floats.
    Upload(src, texels.data(), texels.size() * 8);
    PrepareBlit(src, dst, true);
    runtime->Blit().ReinterpretColorAsMsDepth(kBlitSide, kBlitSide, 4, src->info.pixel_format,
                                              dst->info.pixel_format, src->Handle(),
                                              dst->Handle());
    for (const Texel& depth : ReadSamples(dst, vk::ImageAspectFlagBits::eDepth)) {
        EXPECT_EQ(depth[0], 0.75f);
    }
}

TEST_F(BlitHelperTest, SingleSampledSourceIsReplicatedIntoEverySample) {
    VideoCore::Image* src = Make(vk::Format::eR32G32B32A32Sfloat, 1);
    VideoCore::Image* dst = Make(vk::Format::eR32G32B32A32Sfloat, 4);
    std::vector<Texel> texels(kBlitSide * kBlitSide);
    for (size_t i = 0; i < texels.size(); ++i) {
        // Red runs from 0 to 0.9375 in steps of 1/16, so each texel is unique and a shifted or
        // flipped copy would be noticed.
        texels[i] = {i / 16.0f, 0.5f, 0.25f, 1.0f};
    }
    Upload(src, texels.data(), texels.size() * sizeof(Texel));
    PrepareBlit(src, dst, false);
    // The false says that the source is single-sampled; the multisampled test below passes true.
    runtime->Blit().CopyBetweenMsImages(kBlitSide, kBlitSide, 4, dst->info.pixel_format, false,
                                        src->Handle(), dst->Handle());
    const std::vector<Texel> got = ReadSamples(dst, vk::ImageAspectFlagBits::eColor);
    for (size_t texel = 0; texel < texels.size(); ++texel) {
        for (uint32_t sample = 0; sample < 4; ++sample) {
            EXPECT_EQ(got[texel * 4 + sample], texels[texel]) << texel << " " << sample;
        }
    }
}

TEST_F(BlitHelperTest, MultisampledSourceIsCopiedSampleBySample) {
    VideoCore::Image* src = Make(vk::Format::eR32G32B32A32Sfloat, 4);
    VideoCore::Image* dst = Make(vk::Format::eR32G32B32A32Sfloat, 4);
    DrawPerSampleColors(src);
    PrepareBlit(src, dst, false);
    // Taken after the drawing, though that pipeline belongs to the fixture and is not held by the
    // blit helper in any case.
    const size_t before = runtime->Blit().PipelineCount();
    runtime->Blit().CopyBetweenMsImages(kBlitSide, kBlitSide, 4, dst->info.pixel_format, true,
                                        src->Handle(), dst->Handle());
    EXPECT_EQ(runtime->Blit().PipelineCount(), before + 1);
    const std::vector<Texel> got = ReadSamples(dst, vk::ImageAspectFlagBits::eColor);
    for (size_t texel = 0; texel < kBlitSide * kBlitSide; ++texel) {
        for (uint32_t sample = 0; sample < 4; ++sample) {
            // Repeats the fragment shader's formula: sample 2 gives a base of 0.375 and channels
            // up to 0.46875. A copy that resolved or repeated samples would lose these
            // differences.
            const float base = (sample + 1) * 0.125f;
            EXPECT_EQ(got[texel * 4 + sample],
                      (Texel{base, base + 1 / 32.0f, base + 2 / 32.0f, base + 3 / 32.0f}))
                << texel << " " << sample;
        }
    }
    // The same sample count and format from a single-sampled source is another pipeline.
    VideoCore::Image* single = Make(vk::Format::eR32G32B32A32Sfloat, 1);
    const std::vector<Texel> zeros(kBlitSide * kBlitSide);
    Upload(single, zeros.data(), zeros.size() * sizeof(Texel));
    // The target was just read by the compute shader, so it has to become a colour attachment
    // again.
    PrepareBlit(single, dst, false);
    runtime->Blit().CopyBetweenMsImages(kBlitSide, kBlitSide, 4, dst->info.pixel_format, false,
                                        single->Handle(), dst->Handle());
    // One more than after the multisampled copy, so a pipeline is chosen by the kind of source as
    // well as by format and sample count.
    EXPECT_EQ(runtime->Blit().PipelineCount(), before + 2);
}

TEST_F(BlitHelperTest, PipelinesAndLayoutCarryTheirNames) {
    // Created before the helper so that names given while the helper is being constructed are
    // recorded too.
    VulkanTest::ObjectNameRecorder names;
    // A helper of its own starts without the pipelines of the runtime's helper, so the two blits
    // below have to create and name theirs.
    VideoCore::BlitHelper helper(*instance, *scheduler);
    VideoCore::Image* src = Make(vk::Format::eR32G32B32A32Sfloat, 1);
    VideoCore::Image* dst = Make(vk::Format::eR32G32B32A32Sfloat, 4);
    VideoCore::Image* depth = Make(vk::Format::eD32Sfloat, 4);
    PrepareBlit(src, dst, false);
    helper.CopyBetweenMsImages(kBlitSide, kBlitSide, 4, dst->info.pixel_format, false,
                               src->Handle(), dst->Handle());
    PrepareBlit(src, depth, true);
    helper.ReinterpretColorAsMsDepth(kBlitSide, kBlitSide, 4, src->info.pixel_format,
                                     depth->info.pixel_format, src->Handle(), depth->Handle());
    std::vector<std::string> all;
    for (const auto& name : names.Names()) {
        all.push_back(name.name);
    }
    // A superset is enough, since other objects may be named while the recorder is active. The 4
    // in the pipeline names matches the sample count used here.
    EXPECT_THAT(all, testing::IsSupersetOf({std::string{"Single texture pipeline layout"},
                                            std::string{"Non MS Image to MS Image 4"},
                                            std::string{"Color to MS Depth 4"}}));
    // The recorded blits use pipelines owned by the local helper, so they must finish before it is
    // destroyed at the end of the scope.
    scheduler->Finish();
}

TEST(BlitSampleCounts, PowersOfTwoUpToSixteenMapToTheirFlagOthersStop) {
    for (const uint32_t count : {1u, 2u, 4u, 8u, 16u}) {
        // Works as a plain number comparison because each Vulkan sample count flag has the value
        // of its count, for example 8 for e8.
        EXPECT_EQ(static_cast<uint32_t>(VideoCore::BlitHelper::ToSampleCount(count)), count);
    }
    // Runs in a child process, which has to die with this message on stderr. Three is not a power
    // of two and so has no flag.
    EXPECT_DEATH(VideoCore::BlitHelper::ToSampleCount(3), "Unknown samples count = 3");
}

} // namespace

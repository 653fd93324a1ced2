/*
 * Copies image contents by drawing, for cases that change the sample count or turn colour data
 * into depth. Each public copy packs a shader description into one word, gets a cached pipeline
 * for it, makes temporary views of source and destination, opens a rendering pass on the
 * destination and draws one triangle that samples the source. The views are handed to the
 * scheduler for destruction once the GPU is done, while pipelines live as long as the helper.
 * Callers must already have put the source in shader-read layout and the destination in attachment
 * layout, as no barriers are issued here.
 */
#include "video_core/texture_cache/blit_helper.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/blit_shaders.h"

namespace VideoCore {

using BlitShaders::DepthEncoding;
using BlitShaders::TexelClass;

// The fragment shader of a pipeline: kind, texel class and variant in one word.
enum class BlitHelper::Shader : uint32_t {};

namespace {

// These kinds fill the bits above 16 of a Shader word; the texel class takes bits 8 to 15 and the
// variant bits 0 to 7.
constexpr uint32_t kColorCopy = 1, kMsColorCopy = 2, kDepthFromColor = 3;
// In the variant byte of a colour-to-depth shader: sample i takes channel i.
constexpr uint32_t kPerSampleChannel = 0x80;

// Decides by the first component alone. Normalized, scaled, sRGB and floating-point formats all
// end up as Float, since shaders read them as floating-point values.
TexelClass TexelClassOf(vk::Format format) {
    const std::string_view numeric = vk::componentNumericFormat(format, 0);
    if (numeric == "UINT") {
        return TexelClass::Uint;
    }
    if (numeric == "SINT") {
        return TexelClass::Sint;
    }
    return TexelClass::Float;
}

// Formats with and without stencil share an encoding because only their depth part is written. The
// default covers the 32-bit float depth formats.
DepthEncoding DepthEncodingOf(vk::Format format) {
    switch (format) {
    case vk::Format::eD16Unorm:
    case vk::Format::eD16UnormS8Uint:
        return DepthEncoding::Unorm16;
    case vk::Format::eX8D24UnormPack32:
    case vk::Format::eD24UnormS8Uint:
        return DepthEncoding::Unorm24;
    default:
        return DepthEncoding::Float;
    }
}

// Only the colour-to-depth shader looks at the variant; the per-sample bit is masked off before
// the rest is read as a DepthEncoding.
std::vector<uint32_t> FragmentCode(uint32_t kind, TexelClass texel, uint32_t variant) {
    switch (kind) {
    case kColorCopy:
        return BlitShaders::ColorCopyFragment(texel, false);
    case kMsColorCopy:
        return BlitShaders::ColorCopyFragment(texel, true);
    default:
        return BlitShaders::DepthFromColorFragment(
            texel, static_cast<DepthEncoding>(variant & ~kPerSampleChannel),
            (variant & kPerSampleChannel) != 0);
    }
}

// Destroys a blit's two views when the scheduler runs it once the GPU is past
// the blit, or when the scheduler drops it unrun at its end.
class BlitViews {
public:
    BlitViews(vk::Device device_, vk::ImageView source_, vk::ImageView dest_)
        : device(device_), source(source_), dest(dest_) {}
    // Taking the handles leaves the moved-from object empty, so its destructor destroys nothing.
    // Without this, moving the closure that holds it would destroy the views early.
    BlitViews(BlitViews&& other) noexcept
        : device(other.device), source(std::exchange(other.source, {})),
          dest(std::exchange(other.dest, {})) {}
    BlitViews(const BlitViews&) = delete;
    BlitViews& operator=(const BlitViews&) = delete;
    BlitViews& operator=(BlitViews&&) = delete;
    ~BlitViews() { Release(); }

    // Clears each handle as it destroys it, so the destructor after an explicit call does nothing.
    void Release() {
        if (source) {
            device.destroyImageView(std::exchange(source, {}));
        }
        if (dest) {
            device.destroyImageView(std::exchange(dest, {}));
        }
    }

private:
    vk::Device device;
    vk::ImageView source;
    vk::ImageView dest;
};

} // namespace

BlitHelper::BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_)
    : device(instance.GetDevice()), scheduler(scheduler_) {
    // The source is bound as a sampled image without a sampler, so the shader can only fetch
    // texels and no filtering takes place.
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eSampledImage,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    auto [set_result, layout] = device.createDescriptorSetLayout(
        vk::DescriptorSetLayoutCreateInfo{
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = 1,
            .pBindings = &binding,
        });
    Vulkan::Check(set_result, "create the blit descriptor set layout");
    set_layout = layout;
    // There are no push constants: whatever varies between blits is in the shader word, the
    // formats or the dynamic viewport.
    auto [layout_result, pipe_layout] = device.createPipelineLayout(
        vk::PipelineLayoutCreateInfo{.setLayoutCount = 1, .pSetLayouts = &set_layout});
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create graphics pipeline layout: {}", vk::to_string(layout_result));
    pipeline_layout = pipe_layout;
    Vulkan::SetObjectName(device, pipeline_layout, "Single texture pipeline layout");
    // One vertex module serves every pipeline and lives as long as the helper, while fragment
    // modules are built per pipeline.
    vertex_module = Vulkan::CompileSPV(BlitShaders::FullscreenTriangleVertex(), device);
}

BlitHelper::~BlitHelper() {
    // The owner finished the scheduler: no recorded draw still uses these.
    for (const auto& [key, pipeline] : pipelines) {
        device.destroyPipeline(pipeline);
    }
    device.destroyShaderModule(vertex_module);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
}

// Builds a pipeline on first use and returns the cached one afterwards. The depth flag is not part
// of the key because the shader kind already implies it; a caller passing a flag that disagrees
// with the kind could get the wrong pipeline.
vk::Pipeline BlitHelper::GetPipeline(vk::Format format, uint32_t samples, Shader shader,
                                     bool depth) {
    const PipelineKey key{format, samples, shader};
    if (const auto it = pipelines.find(key); it != pipelines.end()) {
        return it->second;
    }
    const auto word = static_cast<uint32_t>(shader);
    // Undoes the packing done by the two copy functions. A word of 0x20000 plus the texel class in
    // bits 8 to 15 gives kind 2, the copy from a multisampled source, with variant 0.
    const vk::ShaderModule fragment_module = Vulkan::CompileSPV(
        FragmentCode(word >> 16, static_cast<TexelClass>((word >> 8) & 0xFF), word & 0xFF), device);
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eVertex,
                                          .module = vertex_module,
                                          .pName = "main"},
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment,
                                          .module = fragment_module,
                                          .pName = "main"},
    };
    // No vertex attributes are declared, so the draw needs no vertex buffer.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList};
    // The counts are fixed here, but the rectangles are dynamic, so one pipeline serves images of
    // any size.
    const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = ToSampleCount(samples)};
    // Vulkan writes depth only while the depth test is enabled, so the test is on with a compare
    // that always passes.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = depth,
        .depthWriteEnable = depth,
        .depthCompareOp = vk::CompareOp::eAlways,
    };
    const vk::PipelineColorBlendAttachmentState attachment{
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        .attachmentCount = depth ? 0u : 1u,
        .pAttachments = depth ? nullptr : &attachment,
    };
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<uint32_t>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    // With dynamic rendering there is no render pass object; these formats must match the
    // attachments given to BeginRendering.
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = depth ? 0u : 1u,
        .pColorAttachmentFormats = depth ? nullptr : &format,
        .depthAttachmentFormat = depth ? format : vk::Format::eUndefined,
    };
    const auto [result, pipeline] = device.createGraphicsPipeline(
        {}, vk::GraphicsPipelineCreateInfo{
                .pNext = &rendering,
                .stageCount = static_cast<uint32_t>(stages.size()),
                .pStages = stages.data(),
                .pVertexInputState = &vertex_input,
                .pInputAssemblyState = &input_assembly,
                .pViewportState = &viewport,
                .pRasterizationState = &rasterization,
                .pMultisampleState = &multisample,
                .pDepthStencilState = &depth_stencil,
                .pColorBlendState = &color_blend,
                .pDynamicState = &dynamic,
                .layout = pipeline_layout,
            });
    // A shader module is no longer needed once pipeline creation has returned, whatever the
    // result.
    device.destroyShaderModule(fragment_module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               vk::to_string(result));
    if (depth) {
        Vulkan::SetObjectName(device, pipeline, "Color to MS Depth {}", samples);
    } else {
        Vulkan::SetObjectName(device, pipeline, "Non MS Image to MS Image {}", samples);
    }
    pipelines.emplace(key, pipeline);
    return pipeline;
}

// Vulkan's sample count bits have the same value as the count, so 4 samples is bit 4 and a cast is
// enough. Counts such as 0, 3 or 32 are rejected.
vk::SampleCountFlagBits BlitHelper::ToSampleCount(uint32_t count) {
    switch (count) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        return static_cast<vk::SampleCountFlagBits>(count);
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", count);
    }
}

// Views cover mip level 0 and array layer 0 only, so a blit handles a single 2D slice.
vk::ImageView BlitHelper::MakeView(vk::Image image, vk::Format format,
                                   vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
    // Without this the view would inherit all usages of the image, and the view's format may not
    // support each of them.
    const vk::ImageViewUsageCreateInfo usage_info{.usage = usage};
    const auto [result, view] = device.createImageView(vk::ImageViewCreateInfo{
        .pNext = &usage_info,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    return view;
}

void BlitHelper::ReleaseAfterGpu(vk::ImageView source, vk::ImageView dest) {
    // The closure owns the views from here on, and BlitViews makes it move-only. It is mutable
    // because Release changes the handles.
    scheduler.DeferOperation([views = BlitViews{device, source, dest}]() mutable {
        views.Release();
    });
}

// Must be called between BeginRendering and the end of that pass, which it closes itself. Both
// copy functions call it last.
void BlitHelper::Draw(vk::Pipeline pipeline, vk::ImageView source_view, uint32_t width,
                      uint32_t height) {
    // Only plain values are captured, since the command may run after this function has returned;
    // the descriptor structures are built inside for the same reason.
    scheduler.Record([pipeline, layout = pipeline_layout, source_view, width,
                      height](vk::CommandBuffer cmd) {
        const vk::DescriptorImageInfo image_info{.imageView = source_view,
                                                 .imageLayout =
                                                     vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::WriteDescriptorSet write{
            .dstBinding = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampledImage,
            .pImageInfo = &image_info,
        };
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, write);
        // The viewport covers the full target and maps depth to 0 to 1; with the equal scissor,
        // exactly width by height pixels are drawn.
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width),
                                    static_cast<float>(height), 0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, {width, height}};
        cmd.setViewport(0, viewport);
        cmd.setScissor(0, scissor);
        cmd.draw(3, 1, 0, 0);
    });
    // Closing the pass keeps later draws from landing in the blit's attachments.
    scheduler.EndRendering();
    // The draw bound a pipeline with static state the next draw may want
    // dynamic: every dynamic state is set again.
    scheduler.GetDynamicState().MarkAllDirty();
    // The blit bound its own pipeline and descriptors, so the scheduler's record of what is bound
    // no longer holds.
    scheduler.GetBoundState().Forget();
}

// Handles both directions: src_msaa selects a shader that reads a multisampled source or a plain
// one. The sample count goes to the pipeline's rasterization state, so it has to be that of the
// destination.
void BlitHelper::CopyBetweenMsImages(uint32_t width, uint32_t height, uint32_t num_samples,
                                     vk::Format format, bool src_msaa, vk::Image source,
                                     vk::Image dest) {
    const uint32_t kind = src_msaa ? kMsColorCopy : kColorCopy;
    // The variant byte stays 0, since colour copies have no variants. Formats of different texel
    // classes need different shaders because the sampled type is part of the shader.
    const auto shader =
        static_cast<Shader>(kind << 16 | static_cast<uint32_t>(TexelClassOf(format)) << 8);
    const vk::Pipeline pipeline = GetPipeline(format, num_samples, shader, false);
    const vk::ImageView source_view = MakeView(source, format, vk::ImageAspectFlagBits::eColor,
                                               vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dest_view = MakeView(dest, format, vk::ImageAspectFlagBits::eColor,
                                             vk::ImageUsageFlagBits::eColorAttachment);
    // Registered before the draw is recorded; the destruction waits for the GPU, so the views
    // remain valid for the draw.
    ReleaseAfterGpu(source_view, dest_view);
    Vulkan::RenderState state{};
    state.color_attachments[0] = {.image_view = dest_view,
                                  .image_layout = vk::ImageLayout::eColorAttachmentOptimal};
    state.num_color_attachments = 1;
    // The render state holds the extent in 16 bits, so width and height must be below 65536.
    state.width = static_cast<uint16_t>(width);
    state.height = static_cast<uint16_t>(height);
    state.layers = 1;
    scheduler.BeginRendering(state);
    Draw(pipeline, source_view, width, height);
}

// Draws into the depth attachment with a shader chosen by three things: the source's texel class,
// the destination's depth encoding and whether channels map to samples.
void BlitHelper::ReinterpretColorAsMsDepth(uint32_t width, uint32_t height, uint32_t num_samples,
                                           vk::Format src_format, vk::Format dst_format,
                                           vk::Image source, vk::Image dest) {
    // Sample i takes channel i; a source with fewer channels than samples gives
    // every sample its first channel.
    const bool per_sample = num_samples > 1 && vk::componentCount(src_format) >= num_samples;
    // The encoding shares its byte with the 0x80 flag, so DepthEncoding values have to stay below
    // 0x80.
    const auto shader = static_cast<Shader>(
        kDepthFromColor << 16 | static_cast<uint32_t>(TexelClassOf(src_format)) << 8 |
        static_cast<uint32_t>(DepthEncodingOf(dst_format)) | (per_sample ? kPerSampleChannel : 0));
    // The pipeline is keyed by the destination's format; the source affects it only through the
    // shader word.
    const vk::Pipeline pipeline = GetPipeline(dst_format, num_samples, shader, true);
    const vk::ImageView source_view = MakeView(source, src_format, vk::ImageAspectFlagBits::eColor,
                                               vk::ImageUsageFlagBits::eSampled);
    // Only the depth aspect is attached, so a stencil part of the destination is not written by
    // the draw.
    const vk::ImageView dest_view = MakeView(dest, dst_format, vk::ImageAspectFlagBits::eDepth,
                                             vk::ImageUsageFlagBits::eDepthStencilAttachment);
    ReleaseAfterGpu(source_view, dest_view);
    // Every texel is written: the pass clears instead of loading, which the
    // destination's barrier (attachment writes only) allows.
    Vulkan::RenderState state{};
    state.depth_image_view = dest_view;
    state.depth_image_layout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
    state.has_depth = true;
    state.depth_clear = true;
    state.width = static_cast<uint16_t>(width);
    state.height = static_cast<uint16_t>(height);
    state.layers = 1;
    scheduler.BeginRendering(state);
    Draw(pipeline, source_view, width, height);
}

} // namespace VideoCore

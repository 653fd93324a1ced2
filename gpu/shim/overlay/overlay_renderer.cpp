/*
 * Draws Dear ImGui output over an existing image with Vulkan, and manages the textures and buffers
 * this needs. CreateTexture makes the image but keeps its pixels on the CPU; the next Record
 * copies them through a staging buffer, merges the draw lists into one vertex and one index
 * buffer, and issues the draws. Lifetime rests on ticks: textures and buffers carry the tick of
 * the frame that last used them, and are freed or reused once gpu_done has reached it. The caller
 * therefore passes rising frame ticks, above gpu_done, and calls Collect to free released
 * textures. Nothing here locks, so calls must not overlap.
 */
#include "gpu/shim/overlay/overlay_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>
#include <vulkan/vulkan_format_traits.hpp>
#include <vk_mem_alloc.h>

#include "common/gpu_log.h"
#include "gpu/shim/overlay/overlay_shaders.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Overlay {

namespace {

// Four bytes a pixel, matching the size check in CreateTexture. Unorm means that sampling returns
// the stored values without an sRGB conversion.
constexpr vk::Format kTextureFormat = vk::Format::eR8G8B8A8Unorm;

// Logs a failed result and turns it into a bool. The text in `what` completes the sentence "cannot
// ...", so callers pass a verb phrase.
bool Ok(vk::Result result, const char* what) {
    if (result == vk::Result::eSuccess) {
        return true;
    }
    LOG_ERROR("ImGui", "Overlay renderer: cannot {}: {}", what, vk::to_string(result));
    return false;
}

} // namespace

// `valid` turns true only when the whole pipeline was made. Otherwise CreateTexture returns null
// and Record does nothing, so a failed renderer can still be called and destroyed.
Renderer::Renderer(vk::Device device_, VmaAllocator allocator_, vk::Format color_format_)
    : device(device_), allocator(allocator_), color_format(color_format_) {
    valid = MakePipeline();
}

// Textures that were not released are freed here too, so pointers from CreateTexture must not be
// used after this. Ticks are not checked, which is why the GPU has to be idle with this work
// first.
Renderer::~Renderer() {
    // The owner waited for the GPU to finish with everything recorded here.
    for (Texture* texture : textures) {
        FreeTexture(texture);
    }
    for (Texture* texture : releases) {
        FreeTexture(texture);
    }
    for (auto* pool : {&vertex_buffers, &index_buffers, &staging_buffers}) {
        for (HostBuffer& buffer : *pool) {
            FreeBuffer(buffer);
        }
    }
    // After a failed MakePipeline some of these handles are still null, which Vulkan's destroy
    // calls accept and ignore.
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
    device.destroySampler(sampler);
}

// Builds the objects in order of dependency: sampler, set layout, pipeline layout, pipeline. Each
// handle is stored in its member as soon as it exists, so after an early return the destructor
// still finds and destroys the ones already made.
bool Renderer::MakePipeline() {
    // Clamping to the edge keeps linear filtering from blending in texels of the opposite side at
    // a texture's border.
    const auto [sampler_result, made_sampler] = device.createSampler(vk::SamplerCreateInfo{
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eLinear,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .maxLod = 0.25f,
    });
    if (!Ok(sampler_result, "create the sampler")) {
        return false;
    }
    sampler = made_sampler;
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    // The push descriptor flag is what allows Record to call pushDescriptorSetKHR with this
    // layout. Descriptors then live in the command buffer, so there is no pool to size and no set
    // that an earlier frame might still be reading.
    const auto [set_result, made_set_layout] =
        device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = 1,
            .pBindings = &binding,
        });
    if (!Ok(set_result, "create the descriptor set layout")) {
        return false;
    }
    set_layout = made_set_layout;
    // The range has to cover the same struct and stage that Record passes to pushConstants.
    const vk::PushConstantRange range{.stageFlags = vk::ShaderStageFlagBits::eVertex,
                                      .offset = 0,
                                      .size = sizeof(Shaders::PushConstants)};
    const auto [layout_result, made_layout] =
        device.createPipelineLayout(vk::PipelineLayoutCreateInfo{.setLayoutCount = 1,
                                                                 .pSetLayouts = &set_layout,
                                                                 .pushConstantRangeCount = 1,
                                                                 .pPushConstantRanges = &range});
    if (!Ok(layout_result, "create the pipeline layout")) {
        return false;
    }
    pipeline_layout = made_layout;

    const vk::ShaderModule vertex = Vulkan::CompileSPV(Shaders::DrawListVertex(), device);
    // An sRGB attachment encodes colours when they are written, while a Unorm one stores them as
    // they come, so the fragment shader is chosen by target. For example, eB8G8R8A8Srgb gives
    // "SRGB" and eB8G8R8A8Unorm gives "UNORM". The string_view makes this a comparison of text,
    // not of pointers.
    const bool srgb_target = vk::componentNumericFormat(color_format, 0) == std::string_view{"SRGB"};
    const vk::ShaderModule fragment =
        Vulkan::CompileSPV(Shaders::DrawListFragment(srgb_target), device);
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex, .module = vertex, .pName = "main"},
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eFragment, .module = fragment, .pName = "main"},
    };
    const vk::VertexInputBindingDescription vertex_binding{
        .binding = 0, .stride = sizeof(ImDrawVert), .inputRate = vk::VertexInputRate::eVertex};
    // Locations, formats and offsets must agree with ImDrawVert and the vertex shader. The colour
    // is four packed bytes that reach the shader as floats from 0 to 1.
    const std::array attributes{
        vk::VertexInputAttributeDescription{.location = 0,
                                            .binding = 0,
                                            .format = vk::Format::eR32G32Sfloat,
                                            .offset = offsetof(ImDrawVert, pos)},
        vk::VertexInputAttributeDescription{.location = 1,
                                            .binding = 0,
                                            .format = vk::Format::eR32G32Sfloat,
                                            .offset = offsetof(ImDrawVert, uv)},
        vk::VertexInputAttributeDescription{.location = 2,
                                            .binding = 0,
                                            .format = vk::Format::eR8G8B8A8Unorm,
                                            .offset = offsetof(ImDrawVert, col)},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .vertexBindingDescriptionCount = 1,
        .pVertexBindingDescriptions = &vertex_binding,
        .vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size()),
        .pVertexAttributeDescriptions = attributes.data(),
    };
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList};
    // Only the counts are fixed here; the rectangles are dynamic state set in Record, so a change
    // of target size needs no new pipeline.
    const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
    // Culling is off because ImGui does not promise one winding order for its triangles.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1};
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    // Colour is blended by source alpha, but alpha itself uses a source factor of one so that
    // coverage adds up correctly. Drawing alpha 0.5 over an opaque target gives 0.5 + 1 x 0.5 = 1,
    // so it stays opaque; with source alpha as the factor it would drop to 0.75.
    const vk::PipelineColorBlendAttachmentState attachment{
        .blendEnable = true,
        .srcColorBlendFactor = vk::BlendFactor::eSrcAlpha,
        .dstColorBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .colorBlendOp = vk::BlendOp::eAdd,
        .srcAlphaBlendFactor = vk::BlendFactor::eOne,
        .dstAlphaBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .alphaBlendOp = vk::BlendOp::eAdd,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo color_blend{.attachmentCount = 1,
                                                            .pAttachments = &attachment};
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<uint32_t>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    // Stands in for a render pass under dynamic rendering. The view given to Record must have this
    // same format.
    const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                    .pColorAttachmentFormats = &color_format};
    const auto [pipeline_result, made_pipeline] = device.createGraphicsPipeline(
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
    // A finished pipeline no longer needs its shader modules. Destroying them before the result is
    // checked covers the failure path as well.
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);
    if (!Ok(pipeline_result, "create the pipeline")) {
        return false;
    }
    pipeline = made_pipeline;
    return true;
}

// Returns null for a failed renderer, a zero side, a pixel count that does not match, or a Vulkan
// error. Widening to size_t keeps the product from wrapping at 32 bits; a 2 x 3 texture needs
// exactly 24 bytes. Because a zero side is refused, a new texture has non-empty pending_pixels,
// and that is the mark by which UploadPending finds it.
Texture* Renderer::CreateTexture(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
    if (!valid || width == 0 || height == 0 || pixels.size() != size_t{width} * height * 4) {
        return nullptr;
    }
    const VkImageCreateInfo image_info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = static_cast<VkFormat>(kTextureFormat),
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    const VmaAllocationCreateInfo alloc_info{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
    auto texture = std::make_unique<Texture>();
    VkImage image = VK_NULL_HANDLE;
    if (!Ok(vk::Result(vmaCreateImage(allocator, &image_info, &alloc_info, &image,
                                      &texture->allocation, nullptr)),
            "create a texture")) {
        return nullptr;
    }
    texture->image = image;
    const auto [view_result, view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = texture->image,
        .viewType = vk::ImageViewType::e2D,
        .format = kTextureFormat,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    if (!Ok(view_result, "create a texture view")) {
        // The unique_ptr frees just the Texture struct, so the image and its memory have to be
        // destroyed by hand here.
        vmaDestroyImage(allocator, image, texture->allocation);
        return nullptr;
    }
    texture->view = view;
    texture->width = width;
    texture->height = height;
    texture->pending_pixels = std::move(pixels);
    // The renderer keeps a plain pointer and remains responsible for freeing; the caller gives the
    // texture back through ReleaseTexture and does not delete it.
    textures.push_back(texture.get());
    return texture.release();
}

// Moves the texture from the live list to the waiting list, so later uploads pass it by. Nothing
// is destroyed yet, because a submitted frame may still sample the image. Releasing the same
// pointer twice would queue it twice and free it twice.
void Renderer::ReleaseTexture(Texture* texture) {
    if (!texture) {
        return;
    }
    std::erase(textures, texture);
    texture->pending_pixels.clear();
    releases.push_back(texture);
}

// A texture is freed once its last tick is at or below gpu_done: with last_use_tick 7 it is kept
// at 6 and freed at 7. One that was never uploaded or drawn has tick 0 and goes on the first call.
bool Renderer::Collect(uint64_t gpu_done) {
    std::erase_if(releases, [&](Texture* texture) {
        if (texture->last_use_tick > gpu_done) {
            return false;
        }
        FreeTexture(texture);
        ++textures_freed;
        return true;
    });
    return !releases.empty();
}

// Checks no tick itself; callers must know that the GPU is done. The view goes before the image it
// refers to.
void Renderer::FreeTexture(Texture* texture) {
    device.destroyImageView(texture->view);
    vmaDestroyImage(allocator, texture->image, texture->allocation);
    delete texture;
}

// Fills in the caller's slot on success. On failure size stays 0, so TakeBuffer later sees the
// slot as too small and tries it again.
bool Renderer::MakeBuffer(HostBuffer& buffer, vk::DeviceSize size, vk::BufferUsageFlags usage) {
    const VkBufferCreateInfo buffer_info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = static_cast<VkBufferUsageFlags>(usage),
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    // The memory stays mapped for the life of the buffer, so frames write through `mapped` without
    // map calls. Sequential write access means it should be filled front to back and not read, as
    // reads may be very slow.
    const VmaAllocationCreateInfo alloc_info{
        .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                 VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO,
    };
    VkBuffer raw = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
    if (!Ok(vk::Result(vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &raw,
                                       &buffer.allocation, &info)),
            "create a host buffer")) {
        return false;
    }
    buffer.buffer = raw;
    buffer.mapped = info.pMappedData;
    buffer.size = size;
    return true;
}

void Renderer::FreeBuffer(HostBuffer& buffer) {
    vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
    buffer = {};
}

// Takes the first idle buffer that is large enough and stamps it with this frame's tick, which
// keeps it from being handed out again until the GPU passes that tick. This is how several uploads
// in one Record get separate staging buffers, and it depends on frame_tick being above gpu_done.
// Returns null if a new buffer cannot be made.
Renderer::HostBuffer* Renderer::TakeBuffer(std::deque<HostBuffer>& pool, vk::DeviceSize size,
                                           vk::BufferUsageFlags usage, uint64_t frame_tick,
                                           uint64_t gpu_done) {
    HostBuffer* idle_too_small = nullptr;
    for (HostBuffer& buffer : pool) {
        if (buffer.tick > gpu_done && buffer.tick != 0) {
            continue;
        }
        if (buffer.size >= size) {
            buffer.tick = frame_tick;
            return &buffer;
        }
        idle_too_small = &buffer;
    }
    // Grow by replacing an idle buffer that is too small rather than keeping both.
    HostBuffer* target = idle_too_small;
    if (target) {
        FreeBuffer(*target);
    } else {
        // A deque does not move its elements when it grows at the end, so buffer pointers handed
        // out earlier in the frame stay valid.
        target = &pool.emplace_back();
    }
    // The 64 KiB floor avoids replacing buffers over small changes: a request for 20,000 bytes
    // makes a buffer of 65,536, which still fits a later one of 60,000.
    if (!MakeBuffer(*target, std::max<vk::DeviceSize>(size, 64 * 1024), usage)) {
        return nullptr;
    }
    target->tick = frame_tick;
    return target;
}

// Records a copy for each live texture that still has pixels on the CPU. It must run outside a
// rendering scope, since Vulkan does not allow copies or these layout changes within one.
void Renderer::UploadPending(vk::CommandBuffer cmd, uint64_t frame_tick, uint64_t gpu_done) {
    for (Texture* texture : textures) {
        if (texture->pending_pixels.empty()) {
            continue;
        }
        HostBuffer* staging =
            TakeBuffer(staging_buffers, texture->pending_pixels.size(),
                       vk::BufferUsageFlagBits::eTransferSrc, frame_tick, gpu_done);
        // The pixels stay pending, so the next Record tries again, and Record skips draws of this
        // texture until then.
        if (!staging) {
            continue;
        }
        std::memcpy(staging->mapped, texture->pending_pixels.data(), texture->pending_pixels.size());
        // Makes the write visible to the GPU where the memory is not host coherent; on coherent
        // memory VMA does nothing.
        vmaFlushAllocation(allocator, staging->allocation, 0, VK_WHOLE_SIZE);
        // Emptiness marks the upload as recorded, and shrink_to_fit also asks for the CPU memory
        // back. The tick set next protects the image from Collect while the copy is running.
        texture->pending_pixels.clear();
        texture->pending_pixels.shrink_to_fit();
        texture->last_use_tick = frame_tick;

        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // The image has had no earlier use, so there is nothing to wait for, and the undefined old
        // layout says that its contents may be discarded.
        const vk::ImageMemoryBarrier2 to_transfer{
            .srcStageMask = vk::PipelineStageFlagBits2::eNone,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .image = texture->image,
            .subresourceRange = range,
        };
        cmd.pipelineBarrier2(vk::DependencyInfo{.imageMemoryBarrierCount = 1,
                                                .pImageMemoryBarriers = &to_transfer});
        // Row length and image height are left at 0, which tells Vulkan that the rows are tightly
        // packed, as the size check in CreateTexture requires.
        const vk::BufferImageCopy copy{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {texture->width, texture->height, 1},
        };
        cmd.copyBufferToImage(staging->buffer, texture->image, vk::ImageLayout::eTransferDstOptimal,
                              copy);
        // Makes fragment shader reads wait for the copy, and moves the image to the layout named
        // in the descriptor that Record pushes.
        const vk::ImageMemoryBarrier2 to_shader{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eFragmentShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderSampledRead,
            .oldLayout = vk::ImageLayout::eTransferDstOptimal,
            .newLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
            .image = texture->image,
            .subresourceRange = range,
        };
        cmd.pipelineBarrier2(vk::DependencyInfo{.imageMemoryBarrierCount = 1,
                                                .pImageMemoryBarriers = &to_shader});
    }
}

// Expects a command buffer that is recording but not inside a rendering scope, and a view already
// in the colour attachment layout, as no barrier for it is recorded here. With no vertices the
// uploads still happen and an empty rendering scope is recorded.
void Renderer::Record(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent,
                      const ImDrawData& data, uint64_t frame_tick, uint64_t gpu_done) {
    if (!valid || extent.width == 0 || extent.height == 0) {
        return;
    }
    UploadPending(cmd, frame_tick, gpu_done);

    HostBuffer* vertices = nullptr;
    HostBuffer* indices = nullptr;
    if (data.TotalVtxCount > 0) {
        vertices = TakeBuffer(vertex_buffers, data.TotalVtxCount * sizeof(ImDrawVert),
                              vk::BufferUsageFlagBits::eVertexBuffer, frame_tick, gpu_done);
        indices = TakeBuffer(index_buffers, data.TotalIdxCount * sizeof(ImDrawIdx),
                             vk::BufferUsageFlagBits::eIndexBuffer, frame_tick, gpu_done);
        // Leaves before beginRendering, so the command buffer is not left inside an open scope.
        // Uploads already recorded remain valid.
        if (!vertices || !indices) {
            return;
        }
        auto* vertex_out = static_cast<ImDrawVert*>(vertices->mapped);
        auto* index_out = static_cast<ImDrawIdx*>(indices->mapped);
        // Lists are packed one after another, vertices and indices in the same list order. The
        // draw loop below walks them in that order and rebuilds the offsets from the sizes.
        for (int i = 0; i < data.CmdListsCount; ++i) {
            const ImDrawList* list = data.CmdLists[i];
            vertex_out = std::copy_n(list->VtxBuffer.Data, list->VtxBuffer.Size, vertex_out);
            index_out = std::copy_n(list->IdxBuffer.Data, list->IdxBuffer.Size, index_out);
        }
        vmaFlushAllocation(allocator, vertices->allocation, 0, VK_WHOLE_SIZE);
        vmaFlushAllocation(allocator, indices->allocation, 0, VK_WHOLE_SIZE);
    }

    // Loading keeps what is already in the image, so the overlay is blended over it instead of
    // over a cleared target.
    const vk::RenderingAttachmentInfo color{
        .imageView = view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
    };
    cmd.beginRendering(vk::RenderingInfo{
        .renderArea = {{0, 0}, extent},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &color,
    });
    if (vertices) {
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        cmd.bindVertexBuffers(0, vertices->buffer, vk::DeviceSize{0});
        // ImDrawIdx can be configured as 16 or 32 bits wide, so the index type follows its size.
        cmd.bindIndexBuffer(indices->buffer, 0,
                            sizeof(ImDrawIdx) == 2 ? vk::IndexType::eUint16 : vk::IndexType::eUint32);
        cmd.setViewport(0, vk::Viewport{.x = 0.0f,
                                        .y = 0.0f,
                                        .width = static_cast<float>(extent.width),
                                        .height = static_cast<float>(extent.height),
                                        .minDepth = 0.0f,
                                        .maxDepth = 1.0f});
        // Maps ImGui coordinates to clip space as position x scale + translate. With DisplayPos.x
        // 0 and DisplaySize.x 1920, scale is 2 / 1920 and translate is -1, so x = 0 gives -1, 960
        // gives 0 and 1920 gives 1. A non-zero DisplayPos is subtracted by way of translate.
        Shaders::PushConstants constants{};
        constants.scale[0] = 2.0f / data.DisplaySize.x;
        constants.scale[1] = 2.0f / data.DisplaySize.y;
        constants.translate[0] = -1.0f - data.DisplayPos.x * constants.scale[0];
        constants.translate[1] = -1.0f - data.DisplayPos.y * constants.scale[1];
        cmd.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eVertex, 0, sizeof(constants),
                          &constants);

        // The last texture pushed in this call. It starts as null so that the first draw pushes
        // its descriptor, and consecutive draws with the same texture then skip the push.
        Texture* bound = nullptr;
        uint32_t vertex_base = 0;
        uint32_t index_base = 0;
        for (int i = 0; i < data.CmdListsCount; ++i) {
            const ImDrawList* list = data.CmdLists[i];
            for (const ImDrawCmd& draw : list->CmdBuffer) {
                // Callback entries are skipped without being called, and an entry with no indices
                // has nothing to draw.
                if (draw.UserCallback || draw.ElemCount == 0) {
                    continue;
                }
                // Makes the clip rectangle relative to the target and limits it to the target's
                // bounds, because Vulkan rejects negative scissor offsets. No framebuffer scale is
                // applied, so one ImGui unit counts as one pixel.
                const float x0 = std::max(draw.ClipRect.x - data.DisplayPos.x, 0.0f);
                const float y0 = std::max(draw.ClipRect.y - data.DisplayPos.y, 0.0f);
                const float x1 = std::min(draw.ClipRect.z - data.DisplayPos.x,
                                          static_cast<float>(extent.width));
                const float y1 = std::min(draw.ClipRect.w - data.DisplayPos.y,
                                          static_cast<float>(extent.height));
                auto* texture = static_cast<Texture*>(draw.TextureId);
                // Skips rectangles that are empty after clamping, draws without a texture, and
                // textures whose upload found no staging buffer, as their image holds no pixels
                // yet.
                if (x1 <= x0 || y1 <= y0 || !texture || !texture->pending_pixels.empty()) {
                    continue;
                }
                // Rounds outwards so that partly covered pixels are kept: x0 = 10.3 and x1 = 20.2
                // give left 10 and width 21 - 10 = 11. The result cannot pass the target's edge,
                // as x1 was limited to a whole number of pixels.
                const auto left = static_cast<int32_t>(x0);
                const auto top = static_cast<int32_t>(y0);
                const vk::Rect2D scissor{
                    {left, top},
                    {static_cast<uint32_t>(static_cast<int32_t>(std::ceil(x1)) - left),
                     static_cast<uint32_t>(static_cast<int32_t>(std::ceil(y1)) - top)}};
                cmd.setScissor(0, scissor);
                if (texture != bound) {
                    const vk::DescriptorImageInfo image{
                        .sampler = sampler,
                        .imageView = texture->view,
                        .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
                    };
                    const vk::WriteDescriptorSet write{
                        .dstBinding = 0,
                        .descriptorCount = 1,
                        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                        .pImageInfo = &image,
                    };
                    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline_layout, 0,
                                             write);
                    bound = texture;
                }
                // Moves the tick forward so that a release after this frame waits until the GPU
                // has finished this draw.
                texture->last_use_tick = frame_tick;
                // Indices are relative to their own list, so the list's base is added to both
                // offsets. If the first list has 100 vertices and 150 indices, a draw at offset 0
                // in the second starts at index 150 and adds 100 to each index.
                cmd.drawIndexed(draw.ElemCount, 1, index_base + draw.IdxOffset,
                                static_cast<int32_t>(vertex_base + draw.VtxOffset), 0);
            }
            // Advances by the full list size even when draws were skipped, because their data was
            // copied into the buffers as well.
            vertex_base += static_cast<uint32_t>(list->VtxBuffer.Size);
            index_base += static_cast<uint32_t>(list->IdxBuffer.Size);
        }
    }
    cmd.endRendering();
}

} // namespace Overlay

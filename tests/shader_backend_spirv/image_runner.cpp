/*
 * Runs one compute dispatch of a recompiled shader on a real Vulkan device over host-given
 * buffers, images and samplers, and returns what the shader left in them. The stage's info decides
 * which buffers, views and descriptor types are made, while the test descriptions supply contents
 * and formats. Uploads, dispatch and read-back are recorded into a single command buffer, so
 * barriers alone order them, and the host reads results after the fence wait. Buffers, images and
 * staging memory are held in parallel vectors whose index ties an entry to its descriptor and its
 * result. Failures are reported through non-fatal gtest checks, so execution carries on past them.
 */
#include "tests/shader_backend_spirv/image_runner.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "tests/support/hang_bound.h"

namespace ShaderRunTest {

namespace {

// Unwraps a Vulkan result whose value is move-only, such as a unique handle. The check is
// non-fatal, so the value is handed on even after an error and the test is merely marked as
// failed.
template <typename T>
T Checked(vk::ResultValue<T> result) {
    EXPECT_EQ(result.result, vk::Result::eSuccess);
    return std::move(result.value);
}

// Cube and 2D array views land in the default case: in Vulkan both are views of a 2D image, whose
// faces or slices are array layers rather than depth.
vk::ImageType ImageTypeOf(vk::ImageViewType view) {
    switch (view) {
    case vk::ImageViewType::e1D:
    case vk::ImageViewType::e1DArray:
        return vk::ImageType::e1D;
    case vk::ImageViewType::e3D:
        return vk::ImageType::e3D;
    default:
        return vk::ImageType::e2D;
    }
}

// Takes the lowest-numbered memory type whose bit is set in the mask, without looking at its
// property flags. With bits 0b1100 the loop passes over 0 and 1 and returns 2.
uint32_t DeviceLocalType(vk::PhysicalDevice physical, uint32_t bits) {
    const vk::PhysicalDeviceMemoryProperties properties = physical.getMemoryProperties();
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((bits >> i) & 1) {
            return i;
        }
    }
    // The failure is recorded but an index is still returned, so the caller goes on to allocate
    // from type 0.
    ADD_FAILURE() << "no memory type for the image";
    return 0;
}

// A made image with its memory, view and the size of its texels.
struct MadeImage {
    // Members are destroyed in reverse order of declaration, so the views go before the image they
    // refer to. Keep the image declared first.
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
    std::vector<vk::UniqueImageView> level_views; // a per-mip image: one view per level
    // Sum of LevelBytes over the mip levels, which is also the extent of the tightly packed upload
    // in the staging buffer.
    uint64_t bytes = 0;
};

// Size of one mip level across its layers, tightly packed. Width, height and depth halve per level
// and stop at 1, while the layer count stays the same. An 8x8 RGBA32F image at level 2 is 2 x 2 x
// 16 = 64 bytes. The sample count plays no part. The first factor is widened so that the whole
// product is computed in 64 bits.
uint64_t LevelBytes(const TestImage& t, uint32_t level) {
    const uint32_t w = std::max(t.width >> level, 1u);
    const uint32_t h = std::max(t.height >> level, 1u);
    const uint32_t d = std::max(t.depth >> level, 1u);
    return uint64_t{w} * h * d * t.layers * TexelBytes(t.format);
}

} // namespace

// Bytes of one texel as it lies in a staging buffer. A format outside the list fails the test and
// counts as 4, so a new test format has to be added here before its copies are sized correctly.
uint32_t TexelBytes(vk::Format format) {
    switch (format) {
    case vk::Format::eR32G32B32A32Sfloat:
    case vk::Format::eR32G32B32A32Uint:
        return 16;
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Srgb:
    case vk::Format::eR32Sfloat:
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sint:
    case vk::Format::eD32Sfloat:
        return 4;
    default:
        ADD_FAILURE() << "texel size of format " << vk::to_string(format);
        return 4;
    }
}

// Images and samplers must come in the order of the stage's own lists, one per entry, because
// descriptors and view kinds are looked up in the stage info by position. Guest buffers are handed
// out in order to the bindings of guest kind. The result holds one entry per buffer binding and
// one per image, in those same orders.
ImageRunResult ImageRunTest::RunWithImages(std::span<const uint32_t> spirv,
                                           const ComputeStage& stage,
                                           const std::vector<std::vector<uint32_t>>& guest,
                                           const std::vector<TestImage>& tests,
                                           const std::vector<TestSampler>& sampler_tests,
                                           const Shader::PushData* push_data) {
    const vk::Device device = instance->GetDevice();
    const Shader::Info& info = stage.info;
    EXPECT_EQ(tests.size(), info.images.size());
    EXPECT_EQ(sampler_tests.size(), info.samplers.size());

    // Buffers as the compute runner fills them.
    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
    // Byte sizes are kept beside the buffers because the descriptor ranges, the default push
    // windows and the read-back need them again.
    std::vector<uint64_t> sizes;
    // Advances only on guest bindings, so a flat user data binding standing between two guest ones
    // does not use up an entry of the list.
    size_t next_guest = 0;
    for (const Shader::BufferBinding& binding : info.buffers) {
        std::vector<uint32_t> words;
        // The shader's flattened constants come from the stage info, not from the caller. When no
        // flat buffer was built, the raw user data words take its place.
        if (binding.buffer_kind == Shader::BufferKind::FlatUserData) {
            words = info.flat_buffer.empty()
                        ? std::vector<uint32_t>(info.user_data.begin(), info.user_data.end())
                        : info.flat_buffer;
        } else if (binding.buffer_kind == Shader::BufferKind::Guest && next_guest < guest.size()) {
            words = guest[next_guest++];
        }
        // Vulkan does not allow a buffer of size zero, so a binding with no contents gets 64 zero
        // words (256 bytes). This covers other buffer kinds, a guest list that has run out and a
        // guest entry that is itself empty.
        if (words.empty()) {
            words.assign(64, 0);
        }
        const uint64_t size = words.size() * sizeof(uint32_t);
        auto& buffer = buffers.emplace_back(std::make_unique<VideoCore::Buffer>(
            *instance, 0, size, VideoCore::MemoryUsage::HostCached, "image run"));
        std::memcpy(buffer->MappedData().data(), words.data(), size);
        // Host-cached memory need not be coherent, so the written range is flushed before the
        // device reads it.
        buffer->Flush(0, size);
        sizes.push_back(size);
    }

    // Images, and one staging buffer per image for its texels in and out.
    std::vector<MadeImage> made;
    std::vector<std::unique_ptr<VideoCore::Buffer>> staging;
    for (const TestImage& t : tests) {
        MadeImage m;
        // Vulkan accepts a cube view only on an image created with the cube-compatible flag. A
        // cube described through a 2D array view does not need it.
        const bool cube =
            t.view == vk::ImageViewType::eCube || t.view == vk::ImageViewType::eCubeArray;
        // Transfer destination serves the upload or clear, and transfer source the copy back after
        // the dispatch.
        vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eSampled |
                                    vk::ImageUsageFlagBits::eTransferDst |
                                    vk::ImageUsageFlagBits::eTransferSrc;
        // Storage usage is added on request only, since a format that can be sampled, such as an
        // sRGB one, may not support it.
        if (t.storage) {
            usage |= vk::ImageUsageFlagBits::eStorage;
        }
        m.image = Checked(device.createImageUnique(
            {.flags = cube ? vk::ImageCreateFlagBits::eCubeCompatible : vk::ImageCreateFlags{},
             .imageType = ImageTypeOf(t.view),
             .format = t.format,
             .extent = {t.width, t.height, t.depth},
             .mipLevels = t.levels,
             .arrayLayers = t.layers,
             .samples = t.samples,
             .tiling = vk::ImageTiling::eOptimal,
             .usage = usage}));
        const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(*m.image);
        m.memory = Checked(device.allocateMemoryUnique(
            {.allocationSize = requirements.size,
             .memoryTypeIndex =
                 DeviceLocalType(instance->GetPhysicalDevice(), requirements.memoryTypeBits)}));
        EXPECT_EQ(device.bindImageMemory(*m.image, *m.memory, 0), vk::Result::eSuccess);
        // Views, barriers and copies must name the aspect the format really has. D32 is the one
        // depth format TexelBytes knows, so the rest are treated as colour.
        const vk::ImageAspectFlags aspect = t.format == vk::Format::eD32Sfloat
                                                ? vk::ImageAspectFlagBits::eDepth
                                                : vk::ImageAspectFlagBits::eColor;
        m.view = Checked(device.createImageViewUnique(
            {.image = *m.image,
             .viewType = t.view,
             .format = t.format,
             .subresourceRange = {.aspectMask = aspect,
                                  .baseMipLevel = 0,
                                  .levelCount = t.levels,
                                  .baseArrayLayer = 0,
                                  .layerCount = t.layers}}));
        for (uint32_t level = 0; level < t.levels; ++level) {
            m.bytes += LevelBytes(t, level);
        }
        // The current image has not been appended yet, so made.size() is its index in the stage's
        // list. In this mode the shader picks a level by indexing an array of descriptors, which
        // needs a single-level view for each mip.
        if (info.images[made.size()].mip_mode == 1) {
            for (uint32_t level = 0; level < t.levels; ++level) {
                m.level_views.push_back(Checked(device.createImageViewUnique(
                    {.image = *m.image,
                     .viewType = t.view,
                     .format = t.format,
                     .subresourceRange = {.aspectMask = aspect,
                                          .baseMipLevel = level,
                                          .levelCount = 1,
                                          .baseArrayLayer = 0,
                                          .layerCount = t.layers}})));
            }
        }
        // The floor of 16 bytes keeps the allocation non-empty. The buffer is used twice, for the
        // texels going in and later for level 0 coming out.
        auto& stage_buffer = staging.emplace_back(std::make_unique<VideoCore::Buffer>(
            *instance, 0, std::max<uint64_t>(m.bytes, 16), VideoCore::MemoryUsage::HostCached,
            "image texels"));
        // Copies no more than both sides hold: surplus words are dropped, and a short list fills
        // only the start. A multisampled image may give no texels at all, as it is cleared instead
        // of uploaded.
        const uint64_t given = std::min<uint64_t>(m.bytes, t.texels.size() * 4);
        std::memcpy(stage_buffer->MappedData().data(), t.texels.data(), given);
        stage_buffer->Flush(0, m.bytes);
        made.push_back(std::move(m));
    }
    std::vector<vk::UniqueSampler> samplers;
    // Clamping to the edge decides what an offset past the border reads: texel 0 moved by -1 is
    // texel 0 again. Levels are never blended, and the maximum of 16 leaves the levels of a small
    // image reachable.
    for (const TestSampler& s : sampler_tests) {
        samplers.push_back(Checked(device.createSamplerUnique(
            {.magFilter = s.filter,
             .minFilter = s.filter,
             .mipmapMode = vk::SamplerMipmapMode::eNearest,
             .addressModeU = vk::SamplerAddressMode::eClampToEdge,
             .addressModeV = vk::SamplerAddressMode::eClampToEdge,
             .addressModeW = vk::SamplerAddressMode::eClampToEdge,
             .compareEnable = s.compare.has_value(),
             .compareOp = s.compare.value_or(vk::CompareOp::eAlways),
             .minLod = 0.0f,
             .maxLod = 16.0f})));
    }

    // Bindings: buffers, images, samplers, numbered as the module numbers them.
    std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
    // One counter runs through buffers, images and samplers in turn, so the order of the three
    // loops below is part of the numbering.
    uint32_t next = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
        layout_bindings.push_back({.binding = next++,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .descriptorCount = 1,
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute});
    }
    // First binding number of each image. It cannot be worked out from the index alone, because an
    // image with per-level views advances the counter by more than one.
    std::vector<uint32_t> image_bindings;
    for (size_t i = 0; i < made.size(); ++i) {
        // An image without per-level views still takes one descriptor, hence the lower bound of 1.
        const uint32_t count =
            std::max<uint32_t>(1, static_cast<uint32_t>(made[i].level_views.size()));
        image_bindings.push_back(next);
        // The type follows what the shader does with the image, not the test's storage flag. An
        // image the shader writes therefore needs that flag set, or it lacks the usage its
        // descriptor calls for.
        layout_bindings.push_back({.binding = next,
                                   .descriptorType = info.images[i].is_written
                                                         ? vk::DescriptorType::eStorageImage
                                                         : vk::DescriptorType::eSampledImage,
                                   .descriptorCount = count,
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute});
        // A per-level image is one binding holding an array, yet it uses up as many numbers as it
        // has levels. With two buffers at 0 and 1 and a two-level image at 2, the counter moves to
        // 4, which becomes the first sampler's binding, and 3 stays unused.
        next += count;
    }
    const uint32_t first_sampler = next;
    for (size_t i = 0; i < samplers.size(); ++i) {
        layout_bindings.push_back({.binding = next++,
                                   .descriptorType = vk::DescriptorType::eSampler,
                                   .descriptorCount = 1,
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute});
    }
    // This object owns the pipeline and its layout, and the plain handles below borrow from it, so
    // it has to outlive the fence wait. The command buffer is used as already recording: nothing
    // here begins it, but it is ended before the submit.
    const PushDescriptorCompute compute =
        MakePushDescriptorCompute(*instance, spirv, layout_bindings);
    const vk::PipelineLayout pipeline_layout = *compute.pipeline_layout;
    const vk::Pipeline pipeline = *compute.pipeline;
    const vk::CommandBuffer commands = compute.commands;

    // Texels in: every image goes to the general layout and receives its levels (or its clear).
    for (size_t i = 0; i < made.size(); ++i) {
        const TestImage& t = tests[i];
        const vk::ImageAspectFlags aspect = t.format == vk::Format::eD32Sfloat
                                                ? vk::ImageAspectFlagBits::eDepth
                                                : vk::ImageAspectFlagBits::eColor;
        const vk::ImageSubresourceRange range{.aspectMask = aspect,
                                              .baseMipLevel = 0,
                                              .levelCount = t.levels,
                                              .baseArrayLayer = 0,
                                              .layerCount = t.layers};
        // Starting from the undefined layout lets the driver discard old contents, which is fine
        // for a new image about to be filled.
        const vk::ImageMemoryBarrier to_transfer_layout{
            .srcAccessMask = {},
            .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .image = *made[i].image,
            .subresourceRange = range};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                                 vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                                 to_transfer_layout);
        // Vulkan cannot copy a buffer into a multisampled image, so such an image gets one clear
        // colour in all its samples. The clear command takes colour images only.
        if (t.samples != vk::SampleCountFlagBits::e1) {
            vk::ClearColorValue colour;
            colour.float32 = t.clear;
            commands.clearColorImage(*made[i].image, vk::ImageLayout::eTransferDstOptimal, colour,
                                     range);
        } else {
            // Levels lie back to back from level 0 in the staging buffer. For a 4x4 RGBA32F image
            // level 0 fills bytes 0 to 255 and level 1, being 2x2, starts at 256 with 64 bytes.
            // The caller's texels must follow the same packing, with the layers of a level
            // together.
            uint64_t offset = 0;
            std::vector<vk::BufferImageCopy> copies;
            for (uint32_t level = 0; level < t.levels; ++level) {
                copies.push_back({.bufferOffset = offset,
                                  .imageSubresource = {.aspectMask = aspect,
                                                       .mipLevel = level,
                                                       .baseArrayLayer = 0,
                                                       .layerCount = t.layers},
                                  .imageExtent = {std::max(t.width >> level, 1u),
                                                  std::max(t.height >> level, 1u),
                                                  std::max(t.depth >> level, 1u)}});
                offset += LevelBytes(t, level);
            }
            commands.copyBufferToImage(staging[i]->Handle(), *made[i].image,
                                       vk::ImageLayout::eTransferDstOptimal, copies);
        }
        // The general layout allows both sampled reads and storage access, and it must match the
        // layout named in the image descriptors below.
        const vk::ImageMemoryBarrier to_shader_layout{
            .srcAccessMask = vk::AccessFlagBits::eTransferWrite,
            .dstAccessMask = vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite,
            .oldLayout = vk::ImageLayout::eTransferDstOptimal,
            .newLayout = vk::ImageLayout::eGeneral,
            .image = *made[i].image,
            .subresourceRange = range};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                 vk::PipelineStageFlagBits::eComputeShader, {}, {}, {},
                                 to_shader_layout);
    }
    const vk::MemoryBarrier to_shader{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                      .dstAccessMask = vk::AccessFlagBits::eShaderRead |
                                                       vk::AccessFlagBits::eShaderWrite};
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                             vk::PipelineStageFlagBits::eComputeShader, {}, to_shader, {}, {});

    commands.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    // The descriptor writes keep pointers into these vectors, so they get their full size up
    // front. Growing one after a write was recorded could move its elements and leave that pointer
    // dangling.
    std::vector<vk::DescriptorBufferInfo> buffer_infos(buffers.size());
    // Images occupy the front of this vector and samplers follow from index made.size() on.
    std::vector<vk::DescriptorImageInfo> image_infos(made.size() + samplers.size());
    std::vector<std::vector<vk::DescriptorImageInfo>> level_infos(made.size());
    std::vector<vk::WriteDescriptorSet> writes;
    // Buffers are numbered first and from 0, so a buffer's index is also its binding.
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        buffer_infos[i] = vk::DescriptorBufferInfo{
            .buffer = buffers[i]->Handle(), .offset = 0, .range = sizes[i]};
        writes.push_back({.dstBinding = i,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageBuffer,
                          .pBufferInfo = &buffer_infos[i]});
    }
    for (uint32_t i = 0; i < made.size(); ++i) {
        image_infos[i] = vk::DescriptorImageInfo{.imageView = *made[i].view,
                                                  .imageLayout = vk::ImageLayout::eGeneral};
        // The inner list is completed before its data pointer is taken for the write, as appending
        // may reallocate it.
        for (const vk::UniqueImageView& level : made[i].level_views) {
            level_infos[i].push_back(
                {.imageView = *level, .imageLayout = vk::ImageLayout::eGeneral});
        }
        const bool per_mip = !level_infos[i].empty();
        // A per-level image fills its descriptor array in level order, so array element n is mip
        // n. Count and type have to agree with the layout binding built above.
        writes.push_back({.dstBinding = image_bindings[i],
                          .descriptorCount =
                              per_mip ? static_cast<uint32_t>(level_infos[i].size()) : 1u,
                          .descriptorType = info.images[i].is_written
                                                ? vk::DescriptorType::eStorageImage
                                                : vk::DescriptorType::eSampledImage,
                          .pImageInfo = per_mip ? level_infos[i].data() : &image_infos[i]});
    }
    for (uint32_t i = 0; i < samplers.size(); ++i) {
        image_infos[made.size() + i] = vk::DescriptorImageInfo{.sampler = *samplers[i]};
        writes.push_back({.dstBinding = first_sampler + i,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eSampler,
                          .pImageInfo = &image_infos[made.size() + i]});
    }
    // The descriptors are recorded straight into the command buffer, so no pool or descriptor set
    // has to be allocated or kept alive.
    commands.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, writes);
    Shader::PushData push = PushDataFor(info, push_data ? *push_data : Shader::PushData{});
    // A window left unset covers its whole binding.
    for (size_t i = 0; i < std::min<size_t>(sizes.size(), Shader::kBufferWindows); ++i) {
        // Unset means equal to a default-constructed window, so a caller cannot ask for that exact
        // value. For a buffer of 512 words the window size becomes 2048, in bytes.
        if (push.buf_windows[i] == Shader::BufferWindow{}) {
            push.buf_windows[i].size = static_cast<uint32_t>(sizes[i]);
        }
    }
    commands.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(push),
                           &push);
    // A single workgroup runs, so the number of lanes is the local size the module declares.
    commands.dispatch(1, 1, 1);

    // Storage images out: level 0, every layer.
    const vk::MemoryBarrier to_transfer{.srcAccessMask = vk::AccessFlagBits::eShaderWrite,
                                        .dstAccessMask = vk::AccessFlagBits::eTransferRead |
                                                         vk::AccessFlagBits::eHostRead};
    // Two readers follow the shader: the copies of the storage images, and the host, which maps
    // the shader's buffers directly without a staging copy.
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                             vk::PipelineStageFlagBits::eTransfer |
                                 vk::PipelineStageFlagBits::eHost,
                             {}, to_transfer, {}, {});
    for (size_t i = 0; i < made.size(); ++i) {
        const TestImage& t = tests[i];
        // Images skipped here stay in the general layout and later give an empty result.
        // Multisampled ones are left out because Vulkan cannot copy them to a buffer.
        if (!t.storage || t.samples != vk::SampleCountFlagBits::e1) {
            continue;
        }
        // All levels change layout although only level 0 is copied, which keeps the image in one
        // layout throughout.
        const vk::ImageMemoryBarrier to_source{
            .srcAccessMask = vk::AccessFlagBits::eShaderWrite,
            .dstAccessMask = vk::AccessFlagBits::eTransferRead,
            .oldLayout = vk::ImageLayout::eGeneral,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .image = *made[i].image,
            .subresourceRange = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                 .baseMipLevel = 0,
                                 .levelCount = t.levels,
                                 .baseArrayLayer = 0,
                                 .layerCount = t.layers}};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                 vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_source);
        // Writes over the uploaded texels from offset 0. The transfer-to-compute and
        // compute-to-transfer barriers form a chain that keeps this write behind the upload's read
        // of the same buffer.
        const vk::BufferImageCopy copy{.bufferOffset = 0,
                                       .imageSubresource = {.aspectMask =
                                                                vk::ImageAspectFlagBits::eColor,
                                                            .mipLevel = 0,
                                                            .baseArrayLayer = 0,
                                                            .layerCount = t.layers},
                                       .imageExtent = {t.width, t.height, t.depth}};
        commands.copyImageToBuffer(*made[i].image, vk::ImageLayout::eTransferSrcOptimal,
                                   staging[i]->Handle(), copy);
    }
    // Waiting on a fence does not by itself make device writes visible to the host, so the copies
    // into the staging buffers need this barrier as well.
    const vk::MemoryBarrier to_host{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                             vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    EXPECT_EQ(commands.end(), vk::Result::eSuccess);
    const vk::UniqueFence fence = Checked(device.createFenceUnique({}));
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &commands};
    EXPECT_EQ(instance->GetGraphicsQueue().submit(submit, *fence), vk::Result::eSuccess);
    // The wait is bounded so that a shader that hangs fails the test instead of blocking the run
    // for good.
    EXPECT_EQ(device.waitForFences(*fence, VK_TRUE, TestSupport::kHangBoundNanoseconds), vk::Result::eSuccess);

    ImageRunResult result;
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        // Drops stale cached data before reading, the counterpart of the flush made after the
        // upload.
        buffers[i]->Invalidate(0, sizes[i]);
        std::vector<uint32_t> words(sizes[i] / sizeof(uint32_t));
        std::memcpy(words.data(), buffers[i]->MappedData().data(), sizes[i]);
        // Bindings not fed by the caller, such as flat user data, are returned too, so an index
        // here is a binding number and not a position in the guest list.
        result.buffers.push_back(std::move(words));
    }
    for (size_t i = 0; i < made.size(); ++i) {
        const TestImage& t = tests[i];
        std::vector<uint32_t> words;
        if (t.storage && t.samples == vk::SampleCountFlagBits::e1) {
            // Only level 0 was copied back, so the size excludes the other mips: a 4x4 RGBA32F
            // image gives 256 bytes, or 64 words, however many levels it has.
            const uint64_t bytes = LevelBytes(t, 0);
            staging[i]->Invalidate(0, bytes);
            words.resize(bytes / 4);
            std::memcpy(words.data(), staging[i]->MappedData().data(), bytes);
        }
        // An image that was not read back adds an empty vector, which keeps result indices equal
        // to those of the images passed in.
        result.images.push_back(std::move(words));
    }
    return result;
}

} // namespace ShaderRunTest

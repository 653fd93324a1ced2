/*
 * Converts images between the guest's tiled layout and linear bytes, using compute shaders that
 * run on the GPU. An image's layout becomes two things: specialization constants baked into a
 * cached pipeline, and a block of per-mip sizes, pitches and offsets uploaded for each dispatch.
 * Detiling goes from the guest buffer to a staging buffer that the caller then reads; tiling first
 * downloads the image to staging and then writes the guest buffer. Linear images skip the shaders
 * and at most pass through an aligned staging copy. Around each dispatch, pending barriers are
 * flushed before it and its buffer accesses are tracked after it, so that later work can be
 * ordered against them.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <string>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_shaders.h"

namespace VideoCore {
namespace {

using AmdGpu::TileMode;

constexpr uint64_t kComputeStage = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

// Tile modes 27-30 are the rotated micro tile modes, which the tiling table has
// no row for; their pipe and bank parameters are those of the thin mode of the
// same array mode.
bool IsRotatedMode(TileMode mode) {
    const auto index = static_cast<uint32_t>(mode);
    return index >= 27 && index <= 30;
}

// Gives the mode to use for table lookups only. The pipeline key keeps the original mode, so a
// rotated mode and the thin mode it borrows from still get separate pipelines. Modes outside 27-30
// come back unchanged.
TileMode TableRowOf(TileMode mode) {
    switch (static_cast<uint32_t>(mode)) {
    case 27:
        return TileMode::Thin1DThin;
    case 28:
        return TileMode::Thin2DThin;
    case 29:
        return TileMode::ThinThinPrt;
    case 30:
        return TileMode::Thin2DThinPrt;
    default:
        return mode;
    }
}

// Rounds texels up to 4-texel blocks: 5 texels take (5 + 3) / 4 = 2 blocks. The floor of 1 only
// matters for an input of 0.
uint32_t BlocksOf(uint32_t texels) {
    return std::max(1u, (texels + 3) / 4);
}

// The byte after the last of the first num_mips mips in the guest layout.
uint64_t TiledEnd(const TilingInfo& params) {
    uint64_t end = 0;
    for (uint32_t m = 0; m < params.num_mips; ++m) {
        // Takes the furthest end rather than a sum, so gaps between mips and mips stored out of
        // order are still covered. The offsets must be the unshifted ones: after a caller adds its
        // binding shift, the result would be too large by that shift.
        end = std::max<uint64_t>(end, uint64_t{params.mips[m].offset} + params.mips[m].size);
    }
    return end;
}

// The bytes of all mips packed one after another. Unlike TiledEnd it ignores the guest offsets, so
// the two differ whenever the guest layout has gaps.
uint64_t LinearSize(const TilingInfo& params) {
    uint64_t size = 0;
    for (uint32_t m = 0; m < params.num_mips; ++m) {
        size += params.mips[m].size;
    }
    return size;
}

// Image copies into and out of the linear bytes start at whole elements (12 bytes
// apart for 96-bit ones), storage bindings at the device's alignment.
uint64_t LinearAlignment(const ImageInfo& info, uint64_t storage_alignment) {
    // The least common multiple satisfies both rules at once: 96-bit elements with an alignment of
    // 64 give lcm(64, 12) = 192. The floor of 1 keeps elements narrower than a byte from making
    // the result 0, which callers use as a divisor.
    return std::lcm(storage_alignment, uint64_t{std::max(info.bits_per_block / 8, 1u)});
}

// True when the download fills every element of the linear layout: no row or
// column of padding, every slice of every mip copied.
bool DownloadCoversLinear(const ImageInfo& info, const TilingInfo& params,
                          std::span<const vk::BufferImageCopy> copies) {
    const uint32_t block = info.IsBlockCompressed() ? 4 : 1;
    const uint32_t element_bytes = info.bits_per_block / 8;
    for (uint32_t m = 0; m < params.num_mips; ++m) {
        // Pairs copy m with mip m, so the copies must be in mip order starting at mip 0, with at
        // least num_mips of them.
        const vk::BufferImageCopy& copy = copies[m];
        // The extent is in texels while the mip's pitch and height are in elements, so
        // block-compressed extents are rounded up to blocks. A width of 100 texels becomes 25
        // columns; against a pitch of 32 that leaves 7 columns of padding.
        const uint64_t columns = (copy.imageExtent.width + block - 1) / block;
        const uint64_t rows = (copy.imageExtent.height + block - 1) / block;
        // Vulkan allows only one of these factors to exceed 1: depth for volumes, layer count for
        // arrays. Their product is therefore the slice count in both cases.
        const uint64_t slices =
            uint64_t{copy.imageExtent.depth} * copy.imageSubresource.layerCount;
        const TilingMipInfo& mip = params.mips[m];
        // The byte count catches what pitch and height cannot, such as missing slices: copying one
        // slice of six yields a sixth of the mip's size. The products are 64-bit, so large arrays
        // do not wrap.
        if (columns != mip.pitch || rows != mip.height ||
            columns * rows * slices * element_bytes != mip.size) {
            return false;
        }
    }
    return true;
}

} // namespace

// Builds the parameter block that the shaders read. Pitch and height are converted to elements, so
// the shaders need not know about block compression, while size and offset stay in bytes. Offsets
// are relative to the image's start; callers add their binding shift before uploading.
TilingInfo MakeTilingInfo(const ImageInfo& info, uint32_t num_mips) {
    TilingInfo params;
    params.bank_swizzle = info.alt_tile_bank;
    params.num_slices = info.IsVolume() ? info.depth : info.layers;
    // Mips past kMaxMips are dropped here, and all sizes later derived from the block leave them
    // out too.
    params.num_mips = std::min(num_mips, kMaxMips);
    for (uint32_t m = 0; m < params.num_mips; ++m) {
        const MipLayout& mip = info.mips[m];
        const bool blocks = info.IsBlockCompressed();
        params.mips[m] = {
            .size = mip.size,
            .pitch = blocks ? BlocksOf(mip.pitch) : mip.pitch,
            .height = blocks ? BlocksOf(mip.height) : mip.height,
            .offset = mip.offset,
        };
    }
    return params;
}

// Mixes in each field that makes up the pipeline key. A field added to the key's equality should
// be added here as well, or keys that differ only in it will all collide.
size_t TilingPipelineKeyHash::operator()(const TilingPipelineKey& key) const noexcept {
    size_t seed = 0;
    boost::hash_combine(seed, key.tile_mode);
    boost::hash_combine(seed, key.bits_per_block);
    boost::hash_combine(seed, key.samples);
    boost::hash_combine(seed, key.is_tiler);
    return seed;
}

// Fills the shader constants, with the TileShaders names serving both as index into the values and
// as constant id. The array mode read here is not part of the pipeline key, so reusing a pipeline
// relies on a tile mode implying a single array mode. Whatever varies between images with equal
// keys, such as the bank swizzle, belongs in TilingInfo instead.
TilingSpecialization MakeTilingSpecialization(const ImageInfo& info, bool is_tiler) {
    using namespace TileShaders;
    const TileMode row = TableRowOf(info.tile_mode);
    const auto array_mode = AmdGpu::ArrayMode{info.array_mode};
    // The substituted row describes a thin mode, so asking it for the micro tile mode would lose
    // the rotation. Rotated modes are set explicitly for that reason.
    const AmdGpu::MicroTileMode micro = IsRotatedMode(info.tile_mode)
                                            ? AmdGpu::MicroTileMode::Rotated
                                            : AmdGpu::GetMicroTileMode(row);
    TilingSpecialization spec;
    spec.values[NumSamples] = info.samples;
    spec.values[MicroTileMode] = static_cast<uint32_t>(micro);
    spec.values[MicroTileThickness] = AmdGpu::GetMicroTileThickness(array_mode);
    spec.values[IsTiler] = is_tiler ? 1 : 0;
    // The count decides how many constants reach the pipeline. Micro-tiled modes have no pipe or
    // bank arrangement, so they stop here and the macro entries are never handed over.
    spec.count = kMicroSpecCount;
    spec.macro_tiled = AmdGpu::IsMacroTiled(array_mode);
    if (!spec.macro_tiled) {
        return spec;
    }
    const AmdGpu::MacroTileMode m =
        AmdGpu::CalculateMacrotileMode(row, info.bits_per_block, info.samples);
    spec.values[ArrayMode] = info.array_mode;
    spec.values[PipeConfig] = static_cast<uint32_t>(AmdGpu::GetPipeConfig(row));
    spec.values[BankWidth] = AmdGpu::GetBankWidth(m);
    spec.values[BankHeight] = AmdGpu::GetBankHeight(m);
    spec.values[NumBanks] = AmdGpu::GetNumBanks(m);
    // For a power of two this is the base-2 logarithm: 8 banks give bit_width 4, so 3 bits, and 16
    // banks give 4 bits.
    spec.values[NumBankBits] = std::bit_width(AmdGpu::GetNumBanks(m)) - 1;
    spec.values[TileSplitBytes] =
        AmdGpu::GetTileSplitBytes(row, array_mode, micro, info.bits_per_block);
    spec.values[MacroTileAspect] = AmdGpu::GetMacrotileAspect(m);
    spec.count = kMacroSpecCount;
    return spec;
}

// Splits a one-dimensional run of elements over X and Y when X alone would exceed the device's
// limit. With a limit of 65535, 100000 groups become 65535 by 2, which is 131070 groups: the
// rectangle may hold more invocations than there are elements. No elements give 0 by 0, which
// RecordTilingDispatch skips.
std::pair<uint32_t, uint32_t> TilingGroups(uint64_t elements, uint32_t max_groups_x) {
    const uint64_t groups = (elements + TileShaders::kWorkgroupSize - 1) / TileShaders::kWorkgroupSize;
    if (groups <= max_groups_x) {
        return {static_cast<uint32_t>(groups), groups ? 1u : 0u};
    }
    return {max_groups_x, static_cast<uint32_t>((groups + max_groups_x - 1) / max_groups_x)};
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, StreamBuffer& stream_buffer_)
    : instance(instance_), scheduler(scheduler_), runtime(runtime_),
      stream_buffer(stream_buffer_) {
    const vk::Device device = instance.GetDevice();
    const auto binding = [](uint32_t index, vk::DescriptorType type) {
        return vk::DescriptorSetLayoutBinding{
            .binding = index,
            .descriptorType = type,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
        };
    };
    // Binding 0 is the tiled side, binding 1 the linear side and binding 2 the TilingInfo block.
    // These numbers must match the shaders and the writes in RecordTilingDispatch.
    const std::array bindings{binding(0, vk::DescriptorType::eStorageBuffer),
                              binding(1, vk::DescriptorType::eStorageBuffer),
                              binding(2, vk::DescriptorType::eUniformBuffer)};
    const auto [set_result, set_layout] =
        device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<uint32_t>(bindings.size()),
            .pBindings = bindings.data(),
        });
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    desc_layout = set_layout;
    const auto [layout_result, layout] = device.createPipelineLayout(
        vk::PipelineLayoutCreateInfo{.setLayoutCount = 1, .pSetLayouts = &desc_layout});
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               vk::to_string(layout_result));
    pipeline_layout = layout;
    tiling_pipelines.max_load_factor(1.0f);
}

// Vulkan forbids destroying a pipeline that pending command buffers still use, so the GPU must
// have finished the tiling work before this runs.
TileManager::~TileManager() {
    const vk::Device device = instance.GetDevice();
    for (const auto& [key, pipeline] : tiling_pipelines) {
        device.destroyPipeline(pipeline);
    }
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(desc_layout);
}

// Returns the cached pipeline for this layout and direction, building it on first use. The map is
// searched and extended without a lock, so callers must not run this concurrently. The manager
// keeps ownership of the returned handle until its destructor.
vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool is_tiler) {
    const TilingPipelineKey key{static_cast<uint32_t>(info.tile_mode), info.bits_per_block,
                                info.samples, is_tiler};
    if (const auto it = tiling_pipelines.find(key); it != tiling_pipelines.end()) {
        return it->second;
    }
    // Checked only on a miss, since a key already in the map passed this test when its pipeline
    // was built.
    if (!TileShaders::IsSupportedWidth(info.bits_per_block)) {
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", info.bits_per_block);
    }
    const TilingSpecialization spec = MakeTilingSpecialization(info, is_tiler);
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(
        TileShaders::TilingModule(info.bits_per_block, spec.macro_tiled), device);
    const std::string name = fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode),
                                         info.bits_per_block, is_tiler ? "tiler" : "detiler");
    LOG_INFO("Render.Vulkan", "Creating tiling pipeline {}", name);
    Vulkan::SetObjectName(device, module, name);

    // Constant id n reads the 4 bytes at n * 4 in spec.values, so id 3 sits at byte 12. The array
    // bounds spec.count at 12; adding constants beyond that means enlarging it.
    std::array<vk::SpecializationMapEntry, 12> entries{};
    for (uint32_t id = 0; id < spec.count; ++id) {
        entries[id] = vk::SpecializationMapEntry{.constantID = id, .offset = id * 4, .size = 4};
    }
    const vk::SpecializationInfo specialization{
        .mapEntryCount = spec.count,
        .pMapEntries = entries.data(),
        .dataSize = spec.count * 4,
        .pData = spec.values.data(),
    };
    const auto [result, pipeline] = device.createComputePipeline(
        {}, vk::ComputePipelineCreateInfo{
                .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                          .module = module,
                          .pName = "main",
                          .pSpecializationInfo = &specialization},
                .layout = pipeline_layout,
            });
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}",
               vk::to_string(result));
    Vulkan::SetObjectName(device, pipeline, name);
    tiling_pipelines.emplace(key, pipeline);
    // Vulkan lets a module go once the pipelines made from it exist, so it is not kept alongside
    // them.
    device.destroyShaderModule(module);
    return pipeline;
}

// Both directions bind the same way: callers pass the tiled buffer as the first binding and the
// linear one as the second, even when tiling. The IsTiler constant in the pipeline decides which
// side is written, so the names in and out fit only detiling. Barriers and access tracking are
// left to the caller, apart from the optional full barriers.
void TileManager::RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& in,
                                       const vk::DescriptorBufferInfo& out,
                                       const vk::DescriptorBufferInfo& params, uint32_t groups_x,
                                       uint32_t groups_y) {
    if (groups_x == 0 || groups_y == 0) {
        return;
    }
    const bool full_barriers = Vulkan::FullBarriersEnabled();
    // Everything is captured by value, so the recorded command does not depend on this call's
    // arguments still existing when it runs. The full-barrier setting is read once, which keeps
    // the barriers before and after the dispatch paired.
    scheduler.Record([pipeline, layout = pipeline_layout, in, out, params, groups_x, groups_y,
                      full_barriers](vk::CommandBuffer cmd) {
        if (full_barriers) {
            Vulkan::RecordFullBarrier(cmd);
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        // The buffer is taken by reference because the write stores its address. That address must
        // be the captured descriptor, which outlives the push; a by-value parameter would leave a
        // dangling pointer.
        const auto write = [](uint32_t binding, vk::DescriptorType type,
                              const vk::DescriptorBufferInfo& buffer) {
            return vk::WriteDescriptorSet{
                .dstBinding = binding,
                .descriptorCount = 1,
                .descriptorType = type,
                .pBufferInfo = &buffer,
            };
        };
        const std::array writes{write(0, vk::DescriptorType::eStorageBuffer, in),
                                write(1, vk::DescriptorType::eStorageBuffer, out),
                                write(2, vk::DescriptorType::eUniformBuffer, params)};
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmd.dispatch(groups_x, groups_y, 1);
        if (full_barriers) {
            Vulkan::RecordFullBarrier(cmd);
        }
    });
}

// Copies the block as raw bytes, so the memory layout of TilingInfo must match the shaders'
// uniform block. Later changes to params do not reach the uploaded copy, so the mip offsets have
// to be final by now.
vk::DescriptorBufferInfo TileManager::UploadParams(const TilingInfo& params) {
    const uint64_t alignment = instance.GetLimits().minUniformBufferOffsetAlignment;
    const uint64_t offset = stream_buffer.Copy(&params, sizeof(params), alignment);
    return {.buffer = stream_buffer.Handle(), .offset = offset, .range = sizeof(params)};
}

// Returns the buffer and offset where the image's linear bytes can be read. This may be the input
// buffer itself, when the image is linear and well placed, so callers must not treat the result as
// scratch memory to write to.
std::pair<Buffer*, uint64_t> TileManager::DetileImage(Buffer* in_buffer, uint64_t in_offset,
                                                      const ImageInfo& info) {
    if (!info.IsTiled()) {
        // With 96-bit elements the alignment is lcm(4, 12) = 12: offset 96 is used in place, while
        // 100 leaves a remainder of 4 and takes the copy below.
        if (in_offset % LinearAlignment(info, 4) == 0) {
            return {in_buffer, in_offset};
        }
        // Image copies start at whole texels (and depth ones at 4 bytes): move the bytes of a
        // misplaced image to a staging region first.
        const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
            info.guest_size, MemoryUsage::DeviceLocal, LinearAlignment(info, 4));
        const vk::BufferCopy copy{in_offset, staging.offset, info.guest_size};
        runtime.CopyBuffer(in_buffer, staging.buffer, std::span(&copy, 1));
        return {staging.buffer, staging.offset};
    }
    TilingInfo params = MakeTilingInfo(info, info.levels);
    // Storage bindings start at aligned offsets: bind from below and move the
    // mips by the difference.
    const uint64_t alignment = instance.GetLimits().minStorageBufferOffsetAlignment;
    // With an alignment of 256, in_offset 4660 gives base 4608 and shift 52. The mip offsets grow
    // by 52 to point at the same bytes, and the bound range grows by 52 so that the image's end
    // stays inside it.
    const uint64_t base = in_offset - in_offset % alignment;
    const auto shift = static_cast<uint32_t>(in_offset - base);
    for (uint32_t m = 0; m < params.num_mips; ++m) {
        params.mips[m].offset += shift;
    }
    const vk::DescriptorBufferInfo params_binding = UploadParams(params);
    const uint64_t size = info.guest_size;
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        size, MemoryUsage::DeviceLocal, LinearAlignment(info, alignment));
    // Vulkan does not allow a dispatch inside a rendering scope. The flush comes before the
    // dispatch so that earlier tracked writes to the input are ordered ahead of the shader's
    // reads.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    const vk::Pipeline pipeline = GetTilingPipeline(info, false);
    const auto [groups_x, groups_y] =
        TilingGroups(size / (info.bits_per_block / 8),
                     instance.GetLimits().maxComputeWorkGroupCount[0]);
    RecordTilingDispatch(pipeline, {in_buffer->Handle(), base, size + shift},
                         {staging.buffer->Handle(), staging.offset, size}, params_binding,
                         groups_x, groups_y);
    // Tracked after the dispatch with the image's real range, not the widened binding. The write
    // on staging is what the caller's following image copy has to wait for.
    runtime.TrackBufferAccess(in_buffer, in_offset, size, kComputeStage,
                              VK_ACCESS_2_SHADER_READ_BIT);
    runtime.TrackBufferAccess(staging.buffer, staging.offset, size, kComputeStage,
                              VK_ACCESS_2_SHADER_WRITE_BIT);
    return {staging.buffer, staging.offset};
}

// Downloads the image and stores it in dst_buffer in the guest's layout. The copies arrive with
// offsets relative to the start of the linear image and are changed in place to point into the
// buffer used, so the caller must not pass the same span twice without resetting it. For tiled
// images it must hold one copy per mip, in order from mip 0.
void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> copies,
                            Buffer* dst_buffer, uint64_t dst_offset) {
    const ImageInfo& info = image.info;
    if (!info.IsTiled()) {
        if (dst_offset % LinearAlignment(info, 4) == 0) {
            for (vk::BufferImageCopy& copy : copies) {
                copy.bufferOffset += dst_offset;
            }
            runtime.DownloadImage(&image, dst_buffer, copies);
            return;
        }
        // A misplaced image goes through an aligned staging copy of its guest bytes, so that
        // the padding between its rows keeps the destination's bytes.
        const uint64_t size =
            std::min<uint64_t>(info.guest_size, dst_buffer->SizeBytes() - dst_offset);
        const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
            size, MemoryUsage::DeviceLocal, LinearAlignment(info, 4));
        const vk::BufferCopy in{dst_offset, staging.offset, size};
        // The destination's bytes must be in staging before the download overwrites the image's
        // texels there. Copying back then returns the padding unchanged.
        runtime.CopyBuffer(dst_buffer, staging.buffer, std::span(&in, 1));
        for (vk::BufferImageCopy& copy : copies) {
            copy.bufferOffset += staging.offset;
        }
        runtime.DownloadImage(&image, staging.buffer, copies);
        const vk::BufferCopy out{staging.offset, dst_offset, size};
        runtime.CopyBuffer(staging.buffer, dst_buffer, std::span(&out, 1));
        return;
    }
    if (copies.empty()) {
        return;
    }
    // The mip count comes from the copies, so a download of the first 3 mips of 10 sizes its
    // staging, dispatch and tracking for 3.
    TilingInfo params = MakeTilingInfo(info, static_cast<uint32_t>(copies.size()));
    // Only the given mips: their linear bytes, and the guest bytes they cover.
    const uint64_t linear_size = LinearSize(params);
    // Must be taken before the loop below adds the shift to the offsets. The binding range adds
    // the shift itself, so computing this later would count it twice.
    const uint64_t tiled_size = TiledEnd(params);
    const uint64_t alignment = instance.GetLimits().minStorageBufferOffsetAlignment;
    const uint64_t base = dst_offset - dst_offset % alignment;
    const auto shift = static_cast<uint32_t>(dst_offset - base);
    for (uint32_t m = 0; m < params.num_mips; ++m) {
        params.mips[m].offset += shift;
    }
    const vk::DescriptorBufferInfo params_binding = UploadParams(params);
    const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
        linear_size, MemoryUsage::DeviceLocal, LinearAlignment(info, alignment));
    const auto [groups_x, groups_y] =
        TilingGroups(linear_size / (info.bits_per_block / 8),
                     instance.GetLimits().maxComputeWorkGroupCount[0]);
    // The range starts at base, so it needs the shift on top of the tiled size. The clamp keeps
    // the descriptor inside the buffer, as Vulkan requires.
    const uint64_t tiled_range =
        std::min(tiled_size + shift, dst_buffer->SizeBytes() - base);
    const vk::DescriptorBufferInfo tiled_binding{dst_buffer->Handle(), base, tiled_range};
    const vk::DescriptorBufferInfo linear_binding{staging.buffer->Handle(), staging.offset,
                                                  linear_size};
    // The tiler writes every element of the mips' footprints, the image's
    // padding included: those elements must carry the destination's own bytes.
    if (!DownloadCoversLinear(info, params, copies)) {
        scheduler.EndRendering();
        runtime.FlushBarriers();
        // Detiles the destination into the same staging region that the download fills next.
        // Running it after the download would replace the new texels with old ones. It can share
        // the bindings and parameters with the tiler because only the pipeline differs.
        RecordTilingDispatch(GetTilingPipeline(info, false), tiled_binding, linear_binding,
                             params_binding, groups_x, groups_y);
        runtime.TrackBufferAccess(dst_buffer, dst_offset, tiled_size, kComputeStage,
                                  VK_ACCESS_2_SHADER_READ_BIT);
        runtime.TrackBufferAccess(staging.buffer, staging.offset, linear_size, kComputeStage,
                                  VK_ACCESS_2_SHADER_WRITE_BIT);
    }
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += staging.offset;
    }
    runtime.DownloadImage(&image, staging.buffer, copies);
    // The download has just written staging, and the tiler reads it next. Without a flush between
    // them, the dispatch could read the bytes from before the download.
    runtime.FlushBarriers();
    RecordTilingDispatch(GetTilingPipeline(info, true), tiled_binding, linear_binding,
                         params_binding, groups_x, groups_y);
    runtime.TrackBufferAccess(staging.buffer, staging.offset, linear_size, kComputeStage,
                              VK_ACCESS_2_SHADER_READ_BIT);
    // Records the shader's write to the guest range, so that later users of dst_buffer wait for
    // the tiled bytes.
    runtime.TrackBufferAccess(dst_buffer, dst_offset, tiled_size, kComputeStage,
                              VK_ACCESS_2_SHADER_WRITE_BIT);
}

} // namespace VideoCore

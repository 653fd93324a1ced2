#pragma once
// Converts images between the guest's GCN tiling and linear buffers on the GPU:
// DetileImage before an upload, TileImage after a download. One compute
// pipeline per tiling case and direction, built on first use and kept; the
// parameters go through the stream buffer, the linear bytes through the
// staging pool, the buffers as push descriptors.
#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>

#include <vulkan/vulkan.hpp>

#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class Image;
class StreamBuffer;

// One mip as the shaders see it; pitch and height in elements (4x4 blocks for
// block-compressed images).
struct TilingMipInfo {
    uint32_t size = 0;
    uint32_t pitch = 0;
    uint32_t height = 0;
    uint32_t offset = 0;
};

// The uniform block of the tiling shaders: 268 bytes, tightly packed.
struct TilingInfo {
    uint32_t bank_swizzle = 0;
    uint32_t num_slices = 0;
    uint32_t num_mips = 0;
    std::array<TilingMipInfo, kMaxMips> mips{};
};
static_assert(sizeof(TilingInfo) == 268);

// The first num_mips mips of the description; entries above are zero.
TilingInfo MakeTilingInfo(const ImageInfo& info, uint32_t num_mips);

struct TilingPipelineKey {
    uint32_t tile_mode = 0;
    uint32_t bits_per_block = 0;
    uint32_t samples = 0;
    bool is_tiler = false;
    bool operator==(const TilingPipelineKey&) const = default;
};

struct TilingPipelineKeyHash {
    size_t operator()(const TilingPipelineKey& key) const noexcept;
};

// The specialisation data of a tiling case: ids 0-3 always, 4-11 for the
// macro-tiled array modes.
struct TilingSpecialization {
    std::array<uint32_t, 12> values{};
    uint32_t count = 0;
    bool macro_tiled = false;
};
// Stops for a tile mode without a table row outside 27-30.
TilingSpecialization MakeTilingSpecialization(const ImageInfo& info, bool is_tiler);

// Workgroups of 64 invocations covering `elements` elements, laid out in rows
// of at most max_groups_x groups: (x, y).
std::pair<uint32_t, uint32_t> TilingGroups(uint64_t elements, uint32_t max_groups_x);

class TileManager {
public:
    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, StreamBuffer& stream_buffer);
    ~TileManager();
    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    // Built on first request for the image's case and direction.
    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler);

    // Binds in to binding 0, out to binding 1, params to binding 2 and
    // dispatches groups_x x groups_y workgroups.
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& in,
                              const vk::DescriptorBufferInfo& out,
                              const vk::DescriptorBufferInfo& params, uint32_t groups_x,
                              uint32_t groups_y = 1);

    // Where the image's linear bytes can be uploaded from: the input itself for
    // an untiled image, else a staging region the detiler writes.
    std::pair<Buffer*, uint64_t> DetileImage(Buffer* in_buffer, uint64_t in_offset,
                                             const ImageInfo& info);

    // Writes the image (one region per mip, from mip 0 upward, offsets relative
    // to the image's data, moved in place) into dst_buffer at dst_offset in the
    // guest layout. Only the elements inside the image's extent change; padding
    // elements of the given mips keep dst_buffer's bytes.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> copies, Buffer* dst_buffer,
                   uint64_t dst_offset);

    size_t PipelineCount() const { return tiling_pipelines.size(); }

private:
    // Copies the parameters into the stream buffer: the binding of them.
    vk::DescriptorBufferInfo UploadParams(const TilingInfo& params);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    StreamBuffer& stream_buffer;
    vk::DescriptorSetLayout desc_layout;
    vk::PipelineLayout pipeline_layout;
    std::unordered_map<TilingPipelineKey, vk::Pipeline, TilingPipelineKeyHash> tiling_pipelines;
};

} // namespace VideoCore

// Filling one prepared draw on a draw-preparation worker: the pipeline key and the stages from
// the worker's key-builder context, each stage's descriptors through the worker's private info
// copy, and the vertex input from the vertex stage's fetch attributes.
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "shader_recompiler/sharp_readers.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_program.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

namespace Vulkan {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Reused by every record of the thread: a worker allocates nothing per draw but arena room.
struct PreparedLists {
    std::vector<VkVertexInputAttributeDescription2EXT> attributes;
    std::vector<VkVertexInputBindingDescription2EXT> bindings;
    std::vector<std::array<uint32_t, 4>> sharps;
    // The [start, end) address ranges of the sharps that have both a base and a size.
    std::vector<std::array<uint64_t, 2>> ranges;
    std::vector<std::array<uint64_t, 2>> merged;
    // One entry for each sharp with a range, in attribute order. Sharps without a range have no
    // entry, so this is not indexed by attribute.
    std::vector<uint8_t> range_indices;
};

PreparedLists& PreparedThreadLists() {
    // The vectors keep their capacity between draws. Their contents mean something only within one
    // FillVertexSection call, which clears them first.
    thread_local PreparedLists lists;
    return lists;
}

// The host format a vertex buffer is read with; UNDEFINED when it has none.
VkFormat PreparedVertexFormat(uint32_t sharp_word3) {
    auto data = static_cast<DataFormat>((sharp_word3 >> 15) & 0xF);
    const auto number = static_cast<NumberFormat>((sharp_word3 >> 12) & 7);
    // The remap takes the guest's data format, so it comes before the swap below, which only the
    // host format lookup sees.
    const NumberFormat read_as = AmdGpu::RemapNumberFormat(number, data);
    if (data == DataFormat::Format11_11_10) {
        data = DataFormat::Format10_11_11;
    } else if (data == DataFormat::Format10_10_10_2) {
        data = DataFormat::Format2_10_10_10;
    }
    return static_cast<VkFormat>(LiverpoolToVK::LookupSurfaceFormat(data, read_as));
}

struct PreparedRange {
    uint64_t base;
    uint64_t size;
};

PreparedRange PreparedRangeOf(const std::array<uint32_t, 4>& sharp) {
    // The base is 40 bits: all of word 0 and the low 8 bits of word 1.
    const uint64_t base = (sharp[0] | (uint64_t{sharp[1]} << 32)) & ((uint64_t{1} << 40) - 1);
    const uint32_t stride = (sharp[1] >> 16) & 0x3FFF;
    // A stride of 0 makes the record count a byte count: 100 records take 1600 bytes at stride 16
    // and 100 bytes at stride 0.
    const uint32_t size = std::max(stride, 1u) * sharp[2];
    return {base, size};
}

class PipelineDrawPreparer final : public DrawPreparer {
public:
    PipelineDrawPreparer(const PipelineDeviceFacts& device_, ProgramSource& programs,
                         const AmdGpu::Liverpool::Regs& regs_)
        : device(device_), regs(regs_) {
        // The context points into this object and at the caller's registers and program source.
        // The object must therefore stay where it was built, and what was passed in must outlive
        // it.
        context.regs = &regs;
        context.lookup_state = &lookup;
        context.programs = &programs;
    }

    void TrackWrites(const AmdGpu::Liverpool::RegBlockChanges* written) override {
        lookup.written = written;
    }

    void Fill(uint64_t state_hash, PreparedDraw& record, PrepArena& arena) override {
        // The context is reused for every draw, so these results of the previous one are reset
        // before the key is built.
        context.stage_unavailable = 0;
        context.indirect_params = {};
        if (!PrepareGraphicsKey(device, context)) {
            // Only the status is set here. The other fields hold nothing for this draw, and Usable
            // is false for any live hash.
            record.Publish(kPreparedRefused);
            return;
        }
        record.state_hash = state_hash;
        // A kept key is the last one, byte for byte: its hash is too, and so is the copy this
        // submission's arena already holds.
        if (lookup.key_serial != hashed_serial) {
            hashed_serial = lookup.key_serial;
            hashed_key = context.key.Hash();
            // Dropping the pointer forces a fresh copy below even if the arena is still in the
            // same epoch.
            copied_key = nullptr;
        }
        // The copy is made again for a new key, after a Reset has moved the old blocks on, or for
        // another arena. The arena pointer is compared as well because each arena counts its
        // epochs from 0, so two of them can show the same number.
        if (copied_key == nullptr || copied_epoch != arena.Epoch() || copied_arena != &arena) {
            copied_key = arena.Copy(std::span<const GraphicsPipelineKey>(&context.key, 1));
            copied_epoch = arena.Epoch();
            copied_arena = &arena;
        }
        record.key = copied_key;
        record.key_serial = hashed_serial;
        record.key_hash = hashed_key;
        record.stage_count = static_cast<uint32_t>(lookup.stages.size());
        for (size_t i = 0; i < lookup.stages.size(); ++i) {
            FillStage(lookup.stages[i], record.stages[i], arena);
        }
        // FillVertexSection may give up early and leave this 0. The record is still published as
        // ready, with its key and stages usable and only the vertex section absent.
        record.vertex_input_ready = 0;
        const Shader::Info* vertex = context.infos[static_cast<uint32_t>(Shader::SwStage::Vertex)];
        if (vertex && context.fetch_shader) {
            FillVertexSection(*vertex, record, PreparedThreadLists(), arena);
        }
        // This release store pairs with the acquire load in Status(), making the fields and arena
        // data written above visible to the reader. Nothing in the record may be written after it.
        record.Publish(kPreparedReady);
    }

private:
    // The descriptors are read straight into the arena: their counts are the info's.
    void FillStage(const ProgramLookupState::Stage& stage, PreparedStage& out, PrepArena& arena) {
        out = {};
        // The shared info serves as the stage's identity, which MatchPreparedStage compares by
        // address. The descriptors below are read through the worker's private copy instead.
        out.info = &stage.program->info;
        out.program = stage.program;
        out.shader_id = stage.hash;
        out.hw_stage = static_cast<uint32_t>(stage.hw);
        out.address = stage.address;
        // The lookup state is reused from draw to draw, so the record needs a copy of its own in
        // the arena.
        out.user_data = arena.Copy(std::span<const uint32_t>(stage.flat_buffer));
        out.user_data_count = static_cast<uint32_t>(stage.flat_buffer.size());
        const auto found = lookup.infos.find(stage.program);
        // Without a private copy all three counts become 0. The entry then fails to match any
        // stage that has images, samplers or buffers, and such a stage gets no prepared
        // descriptors.
        const Shader::Info* info =
            found != lookup.infos.end() && found->second ? found->second.get() : nullptr;
        const size_t image_count = info ? info->images.size() : 0;
        const size_t sampler_count = info ? info->samplers.size() : 0;
        const size_t buffer_count = info ? info->buffers.size() : 0;
        auto* images = arena.Take<std::array<uint32_t, 8>>(image_count);
        auto* image_hashes = arena.Take<uint64_t>(image_count);
        auto* samplers = arena.Take<std::array<uint32_t, 4>>(sampler_count);
        auto* buffers = arena.Take<std::array<uint32_t, 4>>(buffer_count);
        for (size_t i = 0; i < image_count; ++i) {
            const Shader::ImageBinding& image = info->images[i];
            images[i] = Shader::GetImageSharp(image, *info);
            // The key depends on how the shader uses the image as well as on the T#, so one T# can
            // be looked up with different flags.
            image_hashes[i] = TsharpImageKey(
                images[i], {.written = image.is_written != 0, .depth = image.is_depth != 0,
                            .array = image.is_array != 0});
        }
        for (size_t i = 0; i < sampler_count; ++i) {
            samplers[i] = Shader::GetSamplerSharp(info->samplers[i], *info);
        }
        for (size_t i = 0; i < buffer_count; ++i) {
            const Shader::BufferBinding& buffer = info->buffers[i];
            // Buffers of other kinds get the null sharp rather than being skipped, which keeps
            // index i the same as in the info's buffer list.
            buffers[i] = buffer.buffer_kind == Shader::BufferKind::Guest
                             ? Shader::GetBufferSharp(buffer, *info)
                             : Shader::kNullBufferSharp;
        }
        out.images = images;
        out.image_hashes = image_hashes;
        out.samplers = samplers;
        out.buffers = buffers;
        out.image_count = static_cast<uint32_t>(image_count);
        out.sampler_count = static_cast<uint32_t>(sampler_count);
        out.buffer_count = static_cast<uint32_t>(buffer_count);
    }

    void FillVertexSection(const Shader::Info& vertex, PreparedDraw& record, PreparedLists& lists,
                           PrepArena& arena) {
        lists.attributes.clear();
        lists.bindings.clear();
        lists.sharps.clear();
        lists.ranges.clear();
        lists.merged.clear();
        lists.range_indices.clear();
        for (const Shader::FetchAttribute& attribute : context.fetch_shader->attributes) {
            const std::array<uint32_t, 4> sharp = Shader::GetSharp(attribute, vertex);
            const VkFormat format = PreparedVertexFormat(sharp[3]);
            // A sharp whose data format field is 0 may go on with an undefined host format. Any
            // other format without a host equivalent abandons the whole section, before the
            // record's vertex fields are touched.
            if (format == VK_FORMAT_UNDEFINED && ((sharp[3] >> 15) & 0xF) != 0) {
                return; // the draw binds its own vertex input
            }
            const uint32_t location = attribute.semantic;
            // The attribute's semantic is both its location and its binding number, so each
            // attribute reads from its own binding at offset 0.
            lists.attributes.push_back({VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT,
                                        nullptr, location, location, format, 0});
            uint32_t divisor = 1;
            // Index 0 steps per vertex and any other value per instance. Values 1 and 2 take their
            // divisor from the two step rate registers, and the rest keep 1.
            if (attribute.index_vgpr == 1) {
                divisor = regs[PipelineRegs::VGT_INSTANCE_STEP_RATE_0];
            } else if (attribute.index_vgpr == 2) {
                divisor = regs[PipelineRegs::VGT_INSTANCE_STEP_RATE_1];
            }
            lists.bindings.push_back({VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT,
                                      nullptr, location, (sharp[1] >> 16) & 0x3FFF,
                                      attribute.index_vgpr != 0 ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                : VK_VERTEX_INPUT_RATE_VERTEX,
                                      divisor});
            lists.sharps.push_back(sharp);
            const PreparedRange range = PreparedRangeOf(sharp);
            // A null or empty buffer adds no range, but its sharp, attribute and binding are
            // already listed. The number of ranges can therefore be smaller than the number of
            // attributes.
            if (range.base != 0 && range.size != 0) {
                lists.ranges.push_back({range.base, range.base + range.size});
            }
        }
        // With the ranges ordered by start, each one needs comparing only with the last merged
        // range.
        std::sort(lists.ranges.begin(), lists.ranges.end());
        for (const std::array<uint64_t, 2>& range : lists.ranges) {
            // Touching ranges are joined too: [0x1000, 0x1400) and [0x1400, 0x1800) become
            // [0x1000, 0x1800), while one starting at 0x2000 opens a new entry. Taking the larger
            // end keeps a range that lies inside the last one from shortening it.
            if (lists.merged.empty() || range[0] > lists.merged.back()[1]) {
                lists.merged.push_back(range);
            } else {
                lists.merged.back()[1] = std::max(lists.merged.back()[1], range[1]);
            }
        }
        for (const std::array<uint32_t, 4>& sharp : lists.sharps) {
            const PreparedRange range = PreparedRangeOf(sharp);
            // This must be the same test as when the ranges were collected, and
            // PreparedVertexInputsOf repeats it when it reads the indices back. If one of them
            // changed alone, indices would be paired with the wrong buffers.
            if (range.base == 0 || range.size == 0) {
                continue;
            }
            for (size_t m = 0; m < lists.merged.size(); ++m) {
                // Merged ranges do not overlap, so the first one that holds the base is the only
                // one.
                if (lists.merged[m][0] <= range.base && range.base < lists.merged[m][1]) {
                    lists.range_indices.push_back(static_cast<uint8_t>(m));
                    break;
                }
            }
        }
        record.vertex_attributes = arena.Copy(
            std::span<const VkVertexInputAttributeDescription2EXT>(lists.attributes));
        record.vertex_bindings =
            arena.Copy(std::span<const VkVertexInputBindingDescription2EXT>(lists.bindings));
        record.vertex_sharps = arena.Copy(std::span<const std::array<uint32_t, 4>>(lists.sharps));
        record.range_indices = arena.Copy(std::span<const uint8_t>(lists.range_indices));
        record.merged_ranges = arena.Copy(std::span<const std::array<uint64_t, 2>>(lists.merged));
        // Attributes, bindings and sharps are pushed together, one of each per attribute, so one
        // count serves all three arrays.
        record.attribute_count = static_cast<uint32_t>(lists.sharps.size());
        record.merged_range_count = static_cast<uint32_t>(lists.merged.size());
        // The hash covers every sharp in attribute order, including null ones, and is 0 when there
        // are no attributes.
        record.vertex_buffer_hash =
            lists.sharps.empty()
                ? 0
                : XXH3_64bits(lists.sharps.data(), lists.sharps.size() * sizeof(lists.sharps[0]));
        record.vertex_input_ready = 1;
    }

    const PipelineDeviceFacts& device;
    const AmdGpu::Liverpool::Regs& regs;
    ProgramLookupState lookup;
    GraphicsKeyContext context;
    uint64_t hashed_serial = 0;
    uint64_t hashed_key = 0;
    // The arena copy of the key named by hashed_serial, valid while the arena is in that epoch.
    const GraphicsPipelineKey* copied_key = nullptr;
    // Used only for comparison, never to reach the arena.
    const PrepArena* copied_arena = nullptr;
    uint64_t copied_epoch = 0;
};

} // namespace

bool PreparedVertexInputsOf(const PreparedDraw& record, PreparedVertexInputs& out) {
    // The copies below move C structs into their Vulkan-Hpp counterparts as raw bytes, which
    // relies on equal sizes.
    static_assert(sizeof(vk::VertexInputAttributeDescription2EXT) ==
                  sizeof(VkVertexInputAttributeDescription2EXT));
    static_assert(sizeof(vk::VertexInputBindingDescription2EXT) ==
                  sizeof(VkVertexInputBindingDescription2EXT));
    // The status comes first: its acquire load must succeed before the other fields are read.
    // Counts above the limit are refused before anything is written to `out`.
    if (record.Status() != kPreparedReady || !record.vertex_input_ready ||
        record.attribute_count > kMaxVertexBindings ||
        record.merged_range_count > kMaxVertexBindings) {
        return false;
    }
    const uint32_t count = record.attribute_count;
    out.valid = true;
    out.count = count;
    std::memcpy(static_cast<void*>(out.attributes.data()), record.vertex_attributes,
                count * sizeof(VkVertexInputAttributeDescription2EXT));
    std::memcpy(static_cast<void*>(out.bindings.data()), record.vertex_bindings,
                count * sizeof(VkVertexInputBindingDescription2EXT));
    std::copy_n(record.vertex_sharps, count, out.sharps.begin());
    std::copy_n(record.merged_ranges, record.merged_range_count, out.ranges.begin());
    out.range_count = record.merged_range_count;
    // Counts the sharps that have a range. It indexes both arrays because the worker stored no
    // index for the others: if the second of three sharps is null and the stored indices are 0 and
    // 1, the result is 0, 1 and a cleared third slot.
    uint32_t live = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const PreparedRange range = PreparedRangeOf(record.vertex_sharps[i]);
        if (range.base != 0 && range.size != 0) {
            out.range_index[live] = record.range_indices[live];
            ++live;
        }
    }
    // `out` may hold an earlier record's section: nothing of it is read as this one's.
    std::fill(out.range_index.begin() + live, out.range_index.begin() + count, 0);
    return true;
}

std::unique_ptr<DrawPreparer> MakePipelineDrawPreparer(const PipelineDeviceFacts& device,
                                                       ProgramSource& programs,
                                                       const AmdGpu::Liverpool::Regs& regs) {
    return std::make_unique<PipelineDrawPreparer>(device, programs, regs);
}

} // namespace Vulkan

/*
 * Recognises compute dispatches that merely copy one image to another, clear an image or clear
 * metadata, and does that work through the texture cache and the clear state instead of running
 * the shader. The tests look at the stage's Info and the dispatch shape and ask everything else of
 * a ComputeReplacementHost, which RasterizerReplacementHost implements on top of the rasterizer.
 * CarriedOutByComputeReplacement is the entry point: it gathers the shape and tries the
 * replacements in turn. True means that the work is done, false that the shader has to be
 * dispatched.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_compute_replacements.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "common/gpu_log.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// The compute shaders already reported by a "Meta clear:" line.
struct MetaClearLog {
    // Guards the set, which IsComputeMetaClear fills and ForgetReportedMetaClears empties.
    std::mutex mutex;
    std::unordered_set<uint64_t> reported;
};
MetaClearLog& ReportedMetaClears() {
    // A function-local static is constructed on first use, and C++ makes that construction
    // thread-safe.
    static MetaClearLog log;
    return log;
}

// Both replacements ask for one wave of 64 threads per group.
constexpr uint32_t kReplacedGroupThreads = 64;

VertexSharpFields SharpOf(const Shader::BufferBinding& binding, const Shader::Info& info,
                          ComputeReplacementHost& host) {
    return ReadVertexSharp(host.BufferSharp(binding, info));
}

bool IsGuestBuffer(const Shader::BufferBinding& binding) {
    return binding.buffer_kind == Shader::BufferKind::Guest;
}

constexpr size_t kReplacedComputeSlot = 5;
// These two index the words of DispatchBlock(): word 1 is used as the group count in X, and the
// low 16 bits of word 7 as the threads per group.
constexpr uint32_t kBlockDimX = 1;
constexpr uint32_t kBlockNumThreadX = 7;

// The rasterizer's caches, metadata and guest memory.
class RasterizerReplacementHost final : public ComputeReplacementHost {
public:
    RasterizerReplacementHost(Rasterizer& rasterizer, Runtime& runtime)
        : rasterizer(rasterizer), runtime(runtime), textures(rasterizer.GetTextureCache()) {}

    std::array<uint32_t, 4> BufferSharp(const Shader::BufferBinding& binding,
                                        const Shader::Info& info) override {
        return rasterizer.GetBindingServices().ReadBufferSharp(binding, info);
    }
    bool IsMetadata(uint64_t address) override { return rasterizer.IsMetadataAddress(address); }
    void MarkAllLayersCleared(uint64_t address) override {
        rasterizer.MarkAllLayersCleared(address);
    }
    std::optional<ReplacementImage> FindImage(uint64_t address, uint64_t size,
                                              bool gpu_written) override {
        const uint32_t id = textures.FindImageFromRange(address, size, gpu_written);
        if (id == VideoCore::TextureCache::kNoImage) {
            return std::nullopt;
        }
        // The lock covers the access to the cached image. The fields are copied into the result,
        // so the caller holds no reference into the cache once the lock is released.
        VideoCore::TextureCache::CacheLock lock(textures);
        const VideoCore::ImageInfo& info = textures.GetImage(id).info;
        return ReplacementImage{id, info.guest_size, info.pitch, info.bits_per_block,
                                info.IsDepth()};
    }
    void CopyImage(uint32_t source, uint32_t target) override {
        // One lock spans both lookups and the recording of the copy, so both image references are
        // used while it is held.
        VideoCore::TextureCache::CacheLock lock(textures);
        runtime.CopyColorAndDepth(&textures.GetImage(source), &textures.GetImage(target));
    }
    void ClearImage(uint32_t image, const std::array<uint32_t, 4>& value) override {
        VideoCore::TextureCache::CacheLock lock(textures);
        VideoCore::Image& target = textures.GetImage(image);
        // The 16 bytes as they are, whatever the image's number format.
        vk::ClearValue clear;
        clear.color.uint32 = value;
        // The range starts at level 0 and layer 0 and takes in all levels and layers of the image.
        runtime.ClearImage(&target, {0, 0, target.info.levels, target.info.layers}, clear);
    }
    bool ReadGuest(uint64_t address, void* out, uint64_t size) override {
        return rasterizer.GetBindingServices().ReadGuest(address, out, size);
    }

private:
    Rasterizer& rasterizer;
    Runtime& runtime;
    VideoCore::TextureCache& textures;
};

} // namespace

void ForgetReportedMetaClears() {
    MetaClearLog& log = ReportedMetaClears();
    std::scoped_lock lock{log.mutex};
    log.reported.clear();
}

// Takes the dispatch for a clear when it writes to a known metadata address, reads no metadata,
// uses no bitwise xor, reads fewer than three guest buffers and does not bind the global data
// share. On success it has already marked the metadata as cleared, so calling it is more than a
// query.
bool IsComputeMetaClear(const Shader::Info& info, ComputeReplacementHost& host) {
    if (info.hw_stage != Shader::HwStage::Compute || info.buffers.size() == 0) {
        return false;
    }
    uint32_t read = 0, written = 0;
    bool gds = false;
    std::optional<uint64_t> metadata;
    for (size_t i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferBinding& binding = info.buffers[i];
        gds = gds || binding.buffer_kind == Shader::BufferKind::GlobalDataShare;
        if (!IsGuestBuffer(binding)) {
            continue;
        }
        const uint64_t base = SharpOf(binding, info, host).base;
        if (!binding.is_written) {
            // A shader that reads metadata resolves it; it is not a clear.
            if (host.IsMetadata(base)) {
                return false;
            }
            ++read;
            continue;
        }
        ++written;
        // The first written metadata address is kept; later ones still count as written but are
        // not marked as cleared.
        if (!metadata && host.IsMetadata(base)) {
            metadata = base;
        }
    }
    if (info.uses_bitwise_xor || !metadata) {
        return false;
    }
    // A shader that reads one guest buffer and writes the metadata is skipped as a clear. One that
    // reads three, or binds the global data share, is dispatched as usual.
    const bool run = read >= 3 || gds;
    {
        MetaClearLog& log = ReportedMetaClears();
        std::scoped_lock lock{log.mutex};
        // insert reports true the first time a hash is added, so each shader prints one line until
        // the set is emptied. The decision itself is made again for every dispatch.
        if (log.reported.insert(info.pgm_hash).second) {
            std::printf("Meta clear: cs %016llx writes metadata at %#llx with %u buffers read, %u "
                        "written, %u images%s: %s\n",
                        static_cast<unsigned long long>(info.pgm_hash),
                        static_cast<unsigned long long>(*metadata), read, written,
                        static_cast<unsigned>(info.images.size()), gds ? ", GDS" : "",
                        run ? "run, not a clear" : "skipped as a clear");
            std::fflush(stdout);
        }
    }
    if (run) {
        return false;
    }
    host.MarkAllLayersCleared(*metadata);
    LOG_TRACE("Render.Vulkan", "Metadata update skipped");
    return true;
}

bool ReplaceComputeCopy(const Shader::Info& info, const ComputeDispatchShape& shape,
                        ComputeReplacementHost& host) {
    if (info.hw_stage != Shader::HwStage::Compute || shape.threads_x != kReplacedGroupThreads ||
        info.buffers.size() != 2 || info.images.size() != 0) {
        return false;
    }
    const Shader::BufferBinding& first = info.buffers[0];
    const Shader::BufferBinding& second = info.buffers[1];
    // Exactly one of the two buffers must be written: it becomes the target and the other the
    // source, in whichever order they are bound.
    if (!first.is_formatted || !second.is_formatted ||
        (first.is_written != 0) == (second.is_written != 0)) {
        return false;
    }
    const VertexSharpFields a = SharpOf(first, info, host);
    const VertexSharpFields b = SharpOf(second, info, host);
    const uint64_t size = a.ByteSize();
    // One group has to account for 256 bytes, which is 4 bytes for each of its 64 threads. A copy
    // of 1 MiB therefore needs 4096 groups in X.
    if (size != b.ByteSize() || size / 256 != shape.groups_x) {
        return false;
    }
    const std::optional<ReplacementImage> image_a = host.FindImage(a.base, size, true);
    if (!image_a) {
        return false;
    }
    const std::optional<ReplacementImage> image_b = host.FindImage(b.base, size, false);
    // Both images must span exactly the buffer's size and agree in pitch and bits per block. A
    // buffer that covers just part of an image is left to the shader.
    if (!image_b || image_a->guest_size != size || image_b->guest_size != size ||
        image_a->pitch != image_b->pitch || image_a->bits_per_block != image_b->bits_per_block) {
        return false;
    }
    if (first.is_written) {
        host.CopyImage(image_b->id, image_a->id);
    } else {
        host.CopyImage(image_a->id, image_b->id);
    }
    return true;
}

bool ReplaceComputeClear(const Shader::Info& info, const ComputeDispatchShape& shape,
                         ComputeReplacementHost& host) {
    if (info.hw_stage != Shader::HwStage::Compute || shape.threads_x != kReplacedGroupThreads ||
        info.buffers.size() != 2 || info.images.size() != 0) {
        return false;
    }
    // Unlike in the copy, the order is fixed here: the unformatted value comes first and the
    // formatted target second.
    const Shader::BufferBinding& value_binding = info.buffers[0];
    const Shader::BufferBinding& target_binding = info.buffers[1];
    if (value_binding.is_written || value_binding.is_formatted || !target_binding.is_written ||
        !target_binding.is_formatted) {
        return false;
    }
    const VertexSharpFields value = SharpOf(value_binding, info, host);
    const VertexSharpFields target = SharpOf(target_binding, info, host);
    // The value must be exactly the four 32-bit words that are read into colour below.
    if (value.ByteSize() != 16) {
        return false;
    }
    uint32_t format = target.data_format;
    // Format 7 is sized as 6 and 8 as 9, for this lookup only; the sharp itself is not changed.
    format = format == 7 ? 6 : format == 8 ? 9 : format;
    const uint32_t bits = AmdGpu::NumBitsPerBlock(static_cast<AmdGpu::DataFormat>(format));
    const uint64_t size = target.ByteSize();
    // Each group must cover 128 elements, two per thread. At 32 bits that is 512 bytes, so 1000
    // groups match a target of 512000 bytes. A format with 0 bits is refused.
    if (bits == 0 || uint64_t{bits / 8} * shape.groups_x * 128 != size) {
        return false;
    }
    const std::optional<ReplacementImage> image = host.FindImage(target.base, size, false);
    if (!image || image->guest_size != size || image->bits_per_block != bits || image->depth) {
        return false;
    }
    std::array<uint32_t, 4> colour{};
    // The value is read before anything is changed, so a failure can still fall back to the
    // dispatch.
    if (!host.ReadGuest(value.base, colour.data(), sizeof(colour))) {
        LOG_ERROR("Render.Vulkan",
                  "Compute clear: the clear value at {:#x} is not in mapped guest memory; the "
                  "shader is dispatched instead",
                  value.base);
        return false;
    }
    host.ClearImage(image->id, colour);
    return true;
}

bool CarryOutByReplacement(const Shader::Info& info, const ComputeDispatchShape& shape,
                           ComputeReplacementHost& host) {
    // The short circuit stops at the first match, so at most one replacement acts. The metadata
    // test has side effects and is reached only if the copy did not apply.
    return ReplaceComputeCopy(info, shape, host) || IsComputeMetaClear(info, host) ||
           ReplaceComputeClear(info, shape, host);
}

bool Rasterizer::CarriedOutByComputeReplacement(const ComputePipeline& pipeline) {
    const Shader::Info* stage = pipeline.GetStage(kReplacedComputeSlot);
    if (stage == nullptr) {
        return false;
    }
    const auto& block = DispatchBlock();
    const ComputeDispatchShape shape{block[kBlockNumThreadX] & 0xFFFF, block[kBlockDimX]};
    RasterizerReplacementHost host{*this, runtime};
    return CarryOutByReplacement(*stage, shape, host);
}

bool Rasterizer::IsMetadataAddress(uint64_t address) const {
    std::scoped_lock lock{metadata_mutex};
    return fast_clear.contains(address);
}

void Rasterizer::MarkAllLayersCleared(uint64_t address) {
    {
        std::scoped_lock lock{metadata_mutex};
        const auto it = fast_clear.find(address);
        if (it == fast_clear.end()) {
            return;
        }
        it.value().mask = 0xFFFFFFFF;
    }
    EndPassForPendingClear();
}

void Rasterizer::EndPassForPendingClear() {
    // The open pass was begun before the clear: the next draw into its targets must begin a
    // new one, which consumes the clear, instead of reusing the memoised state.
    scheduler.EndRendering();
    draw_entry->render_state_memo.Invalidate();
}

} // namespace Vulkan

/*
 * Connects the abstract binding services that a draw's buffers and vertex inputs are resolved
 * through to the rasterizer's buffer cache, texture cache, runtime and guest memory. Most calls
 * forward to one of these, and buffers come back as plain records of pointer, handle and size,
 * with an offset where a range was asked for. Ending the images' use for a draw does more: it
 * consults a memo in the draw record and takes the texture cache's lock only when that memo can't
 * answer. A pipeline's vertex inputs are handed out as two function pointers and an untyped
 * context, which the helpers at the top cast back.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindings.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "gpu/shim/capture/frame_capture.h"
#include "runtime/gpu_services/memory_manager.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Each thread has its own copy, zero until that thread first sets it, so a tag set on one thread
// is not seen on another.
thread_local uint64_t buffer_write_tag = 0;

// The context has to be the GraphicsPipeline that VertexInputsOf stored. The step rates come first
// here but last in GetVertexInputs.
void AppendPipelineInputs(const void* context, uint32_t step_rate_0, uint32_t step_rate_1,
                          VertexList<vk::VertexInputAttributeDescription2EXT>& attributes,
                          VertexList<vk::VertexInputBindingDescription2EXT>& bindings,
                          VertexList<VertexSharp>& sharps) {
    static_cast<const GraphicsPipeline*>(context)->GetVertexInputs(attributes, bindings, sharps,
                                                                   step_rate_0, step_rate_1);
}

// Appends the sharps alone, one per fetch attribute in attribute order, without building the
// attribute and binding descriptions. Without a fetch shader or a vertex stage the list stays as
// it came.
void ReadPipelineSharps(const void* context, VertexList<VertexSharp>& sharps) {
    const auto& pipeline = *static_cast<const GraphicsPipeline*>(context);
    const auto& fetch = pipeline.GetFetchShader();
    const Shader::Info* vertex = pipeline.GetStage(static_cast<size_t>(Shader::SwStage::Vertex));
    if (!fetch || vertex == nullptr) {
        return;
    }
    for (const Shader::FetchAttribute& attribute : fetch->attributes) {
        // Tested before the push, so the list stops at kMaxVertexBindings entries and later
        // attributes are dropped. Entries already in the list on entry count towards the limit.
        if (sharps.size() == kMaxVertexBindings) {
            return;
        }
        sharps.push_back(Shader::GetSharp(attribute, *vertex));
    }
}

} // namespace

// Only references are kept, so all five objects have to outlive the services.
RasterizerBindingServices::RasterizerBindingServices(Rasterizer& rasterizer_,
                                                     VideoCore::BufferCache& buffer_cache_,
                                                     VideoCore::TextureCache& texture_cache_,
                                                     Runtime& runtime_,
                                                     Core::MemoryManager& memory_)
    : rasterizer(rasterizer_), buffer_cache(buffer_cache_), texture_cache(texture_cache_),
      runtime(runtime_), memory(memory_) {}

uint64_t RasterizerBindingServices::ClampToMapped(uint64_t address, uint64_t size) {
    return memory.ClampToMapped(address, size);
}

BoundBuffer RasterizerBindingServices::ObtainBuffer(uint64_t address, uint32_t size,
                                                    bool written, bool formatted) {
    const auto [buffer, offset] = buffer_cache.ObtainBuffer(address, size, written, formatted);
    // The size is that of the whole backing buffer, not the requested range. The last field is
    // true only for a read that landed in the stream buffer; a written range gives false even
    // there.
    return {buffer, buffer->Handle(), offset, buffer->SizeBytes(),
            !written && buffer == &buffer_cache.GetStreamBuffer()};
}

BoundBuffer RasterizerBindingServices::ObtainIndexBuffer(uint64_t address, uint32_t size) {
    const auto [buffer, offset] = buffer_cache.ObtainIndexBuffer(address, size);
    // Index data has no written flag here, so the stream buffer test alone decides the last field.
    return {buffer, buffer->Handle(), offset, buffer->SizeBytes(),
            buffer == &buffer_cache.GetStreamBuffer()};
}

bool RasterizerBindingServices::HasPendingBufferAccess(const VideoCore::Buffer* buffer,
                                                       uint64_t offset, uint64_t size,
                                                       bool written) {
    return runtime.HasPendingBufferAccess(buffer, offset, size, written);
}

void RasterizerBindingServices::TrackBufferAccess(const VideoCore::Buffer* buffer,
                                                  uint64_t offset, uint64_t size, uint64_t stage,
                                                  uint64_t access) {
    runtime.TrackBufferAccess(buffer, offset, size, stage, access);
}

void RasterizerBindingServices::InvalidateMemoryFromGPU(uint64_t address, uint64_t size) {
    texture_cache.InvalidateMemoryFromGPU(address, size);
}

void RasterizerBindingServices::EndImageDrawUse(uint32_t image_id) {
    EndImagesDrawUse(std::span(&image_id, 1));
}

void RasterizerBindingServices::EndImagesDrawUse(std::span<const uint32_t> image_ids) {
    // Images that the last pass under the lock touched, with nothing changed since, only lose
    // their binding bits, which belong to the recording thread.
    ImageUseMemo& memo = rasterizer.GetDrawRecordState().image_use;
    {
        const VideoCore::TextureCache::LockFreeReads reads(texture_cache);
        // One id without a note sends the whole list to the locked path before any bit is cleared:
        // with ids 4, 9 and 12 and only 12 unknown, all three are handled under the lock. An empty
        // list passes the test, so a current memo returns at once.
        if (memo.Current(texture_cache, runtime.GetScheduler().CurrentTick()) &&
            std::all_of(image_ids.begin(), image_ids.end(),
                        [&](uint32_t id) { return memo.Find(id) != nullptr; })) {
            for (const uint32_t image_id : image_ids) {
                texture_cache.GetImage(image_id).bind_state &=
                    ~(VideoCore::Bound | VideoCore::Target);
            }
            return;
        }
    }
    // One lock for the touches and the flags of all the draw's images. The draw's work is in
    // the current GPU tick (or an earlier one when a flush came between): marking them used there
    // keeps them no shorter, and lets the next draw's targets skip the lock.
    VideoCore::TextureCache::CacheLock lock(texture_cache);
    const uint64_t gpu_tick = runtime.GetScheduler().CurrentTick();
    // Stamped before the loop with values read under the lock, so the notes made below belong to
    // this epoch, cache tick and GPU tick.
    memo.Restamp({texture_cache.LockEpoch(), texture_cache.CacheTick(), gpu_tick});
    for (const uint32_t image_id : image_ids) {
        const VideoCore::ImageId id{image_id};
        // An image may be gone by the time its draw use ends. Its id is then skipped and gets no
        // note here.
        if (texture_cache.IsLive(id)) {
            VideoCore::Image& image = texture_cache.ImageAt(id);
            texture_cache.TouchImageLocked(image);
            // The maximum keeps the tick from moving back: at GPU tick 11, an image marked 9
            // becomes 11 and one marked 12 stays 12.
            image.last_gpu_tick = std::max(image.last_gpu_tick, gpu_tick);
            image.bind_state &= ~(VideoCore::Bound | VideoCore::Target);
            memo.Note(image_id, (image.flags & VideoCore::TargetRecheckFlags) != 0, true);
        }
    }
}

// Null data asks for size bytes of zeros instead of a copy. Both ways return the offset in the
// stream buffer where the bytes begin.
BoundBuffer RasterizerBindingServices::StreamBytes(const void* data, uint64_t size,
                                                   uint64_t alignment) {
    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();
    uint64_t offset = 0;
    if (data != nullptr) {
        offset = stream.Copy(data, size, alignment);
    } else {
        const auto [pointer, start] = stream.Map(size, alignment, true);
        ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
        std::memset(pointer, 0, size);
        // The zeros are written through the mapped pointer before the range is committed.
        stream.Commit();
        offset = start;
    }
    return {&stream, stream.Handle(), offset, stream.SizeBytes()};
}

// A new kind needs its own case: the pointer starts null and is dereferenced after the switch.
OwnedBuffer RasterizerBindingServices::GetOwnedBuffer(OwnedBufferKind kind) {
    VideoCore::Buffer* buffer = nullptr;
    switch (kind) {
    case OwnedBufferKind::PageTable:
        buffer = &buffer_cache.GetPageTableBuffer();
        break;
    case OwnedBufferKind::FaultBuffer:
        // The submission hook reads the fault buffer back after a draw that bound it.
        rasterizer.NoteFaultBufferUse();
        buffer = &buffer_cache.GetFaultManager().GetFaultBuffer();
        break;
    case OwnedBufferKind::Gds:
        buffer = &buffer_cache.GetGdsBuffer();
        break;
    }
    return {buffer, buffer->Handle(), buffer->SizeBytes()};
}

bool RasterizerBindingServices::IsMapped(uint64_t address, uint64_t size) {
    return rasterizer.IsMapped(address, size);
}

// On an unmapped range this returns false and leaves the output untouched, so callers have to
// check the result before using it.
bool RasterizerBindingServices::ReadGuest(uint64_t address, void* out, uint64_t size) {
    if (!rasterizer.IsMapped(address, size)) {
        return false;
    }
    // Guest memory lies at its own addresses in this process.
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
}

uint32_t RasterizerBindingServices::CaptureState() {
    return static_cast<uint32_t>(FrameCapture::CurrentState());
}

void RasterizerBindingServices::CaptureBuffer(uint64_t stage_hash, uint32_t slot,
                                              uint64_t address, const void* data,
                                              uint64_t size) {
    // Null data means the bytes are still in guest memory, where the guest address itself serves
    // as the source pointer.
    FrameCapture::RecordBuffer(stage_hash, slot, address,
                               data != nullptr ? data : reinterpret_cast<const void*>(address),
                               size);
}

std::array<uint32_t, 4> RasterizerBindingServices::ReadBufferSharp(
    const Shader::BufferBinding& binding, const Shader::Info& info) {
    return Shader::GetBufferSharp(binding, info);
}

// The tag belongs to the calling thread, not to this object, so all service objects used on one
// thread share it.
void RasterizerBindingServices::SetBufferWriteTag(uint64_t tag) {
    buffer_write_tag = tag;
}

uint64_t CurrentBufferWriteTag() {
    return buffer_write_tag;
}

// The result points at the pipeline without owning it, so it must not be used after the pipeline
// is gone. Both callbacks cast the context back to GraphicsPipeline, so its type here and in them
// has to change together. Without a fetch shader the attribute count is 0.
VertexPipelineInputs VertexInputsOf(const GraphicsPipeline& pipeline, bool device_dynamic) {
    const auto& fetch = pipeline.GetFetchShader();
    return {
        .dynamic = device_dynamic,
        .attribute_count = fetch ? static_cast<uint32_t>(fetch->attributes.size()) : 0,
        .append = &AppendPipelineInputs,
        .context = &pipeline,
        .read_sharps = &ReadPipelineSharps,
    };
}

} // namespace Vulkan

#pragma once
// The binding services over the rasterizer's own caches, runtime and guest memory, and the
// vertex-input side of a graphics pipeline.
#include <cstdint>

#include "video_core/renderer_vulkan/transfer/vk_binding_services.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_vertex.h"

namespace Core {
class MemoryManager;
}
namespace VideoCore {
class BufferCache;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class GraphicsPipeline;
class Rasterizer;
class Runtime;

class RasterizerBindingServices final : public BindingServices {
public:
    RasterizerBindingServices(Rasterizer& rasterizer, VideoCore::BufferCache& buffer_cache,
                              VideoCore::TextureCache& texture_cache, Runtime& runtime,
                              Core::MemoryManager& memory);

    uint64_t ClampToMapped(uint64_t address, uint64_t size) override;
    BoundBuffer ObtainBuffer(uint64_t address, uint32_t size, bool written,
                             bool formatted) override;
    BoundBuffer ObtainIndexBuffer(uint64_t address, uint32_t size) override;
    bool HasPendingBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                                bool written) override;
    void TrackBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                           uint64_t stage, uint64_t access) override;
    void InvalidateMemoryFromGPU(uint64_t address, uint64_t size) override;
    void EndImageDrawUse(uint32_t image_id) override;
    void EndImagesDrawUse(std::span<const uint32_t> image_ids) override;
    BoundBuffer StreamBytes(const void* data, uint64_t size, uint64_t alignment) override;
    OwnedBuffer GetOwnedBuffer(OwnedBufferKind kind) override;
    bool IsMapped(uint64_t address, uint64_t size) override;
    bool ReadGuest(uint64_t address, void* out, uint64_t size) override;
    uint32_t CaptureState() override;
    void CaptureBuffer(uint64_t stage_hash, uint32_t slot, uint64_t address, const void* data,
                       uint64_t size) override;
    std::array<uint32_t, 4> ReadBufferSharp(const Shader::BufferBinding& binding,
                                            const Shader::Info& info) override;
    void SetBufferWriteTag(uint64_t tag) override;

private:
    Rasterizer& rasterizer;
    VideoCore::BufferCache& buffer_cache;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    Core::MemoryManager& memory;
};

// The calling thread's buffer-write tag: the stage hash of the last guest buffer it bound.
uint64_t CurrentBufferWriteTag();

// The pipeline's fetch attributes as a resolve reads them; `device_dynamic` is whether the
// device (and so every graphics pipeline) builds its vertex input dynamically.
VertexPipelineInputs VertexInputsOf(const GraphicsPipeline& pipeline, bool device_dynamic);

} // namespace Vulkan

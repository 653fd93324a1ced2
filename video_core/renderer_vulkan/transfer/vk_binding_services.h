#pragma once
// What the vertex, index and buffer binding steps of a draw ask of the caches, the runtime and
// guest memory. The rasterizer answers through the real caches; tests and fuzz targets answer
// with fakes over a small mapped arena.
#include <array>
#include <cstdint>
#include <span>

#include <vulkan/vulkan.hpp>

namespace Shader {
struct BufferBinding;
struct Info;
} // namespace Shader
namespace VideoCore {
class Buffer;
}

namespace Vulkan {

// A buffer the cache gave out for a guest range: the range starts `offset` bytes into it.
struct BoundBuffer {
    const VideoCore::Buffer* buffer = nullptr;
    vk::Buffer handle{};
    uint64_t offset = 0;
    // The bytes of the whole buffer, so that a binding may span more than the range; 0: unknown,
    // the range binds on its own.
    uint64_t backing_size = 0;
    // Bytes the host copied for this submission alone (the stream buffer): the GPU only reads
    // them, so no barrier ever waits for or on this access, and none is tracked.
    bool host_filled = false;
};

// A buffer the program owns itself (page table, fault buffer, GDS), bound whole.
struct OwnedBuffer {
    const VideoCore::Buffer* buffer = nullptr;
    vk::Buffer handle{};
    uint64_t size = 0;
};

enum class OwnedBufferKind : uint8_t { PageTable, FaultBuffer, Gds };

class BindingServices {
public:
    virtual ~BindingServices() = default;

    // Bytes from `address` on, at most `size`, that lie in mapped guest memory.
    virtual uint64_t ClampToMapped(uint64_t address, uint64_t size) = 0;
    virtual BoundBuffer ObtainBuffer(uint64_t address, uint32_t size, bool written,
                                     bool formatted) = 0;
    // A draw's index range, read as ObtainBuffer reads it; the cache may keep its copy apart.
    virtual BoundBuffer ObtainIndexBuffer(uint64_t address, uint32_t size) {
        return ObtainBuffer(address, size, false, false);
    }
    virtual bool HasPendingBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset,
                                        uint64_t size, bool written) = 0;
    virtual void TrackBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset,
                                   uint64_t size, uint64_t stage, uint64_t access) = 0;
    // Images over the range were written by the GPU.
    virtual void InvalidateMemoryFromGPU(uint64_t address, uint64_t size) = 0;
    // After a draw: touches the image and clears its per-draw use flags.
    virtual void EndImageDrawUse(uint32_t image_id) = 0;
    // The same for every image of a draw.
    virtual void EndImagesDrawUse(std::span<const uint32_t> image_ids) {
        for (const uint32_t id : image_ids) {
            EndImageDrawUse(id);
        }
    }
    // Copies the bytes into the stream buffer (null data: zeros) at the alignment and commits
    // them; answers the stream buffer and the copy's offset.
    virtual BoundBuffer StreamBytes(const void* data, uint64_t size, uint64_t alignment) = 0;
    virtual OwnedBuffer GetOwnedBuffer(OwnedBufferKind kind) = 0;
    // Whether the whole range is mapped for the GPU (the rasterizer's mapped ranges).
    virtual bool IsMapped(uint64_t address, uint64_t size) = 0;
    // The bytes when the whole range is mapped guest memory; false (and nothing read) otherwise.
    virtual bool ReadGuest(uint64_t address, void* out, uint64_t size) = 0;
    // The frame capture: its state (0 idle, 1 armed, 2 capturing) and a bound buffer's bytes
    // (null data: the guest bytes at address).
    virtual uint32_t CaptureState() = 0;
    virtual void CaptureBuffer(uint64_t stage_hash, uint32_t slot, uint64_t address,
                               const void* data, uint64_t size) = 0;
    // A buffer resource's V# as the stage reads it at this draw.
    virtual std::array<uint32_t, 4> ReadBufferSharp(const Shader::BufferBinding& binding,
                                                    const Shader::Info& info) = 0;
    // The stage hash the buffer cache's statistics attribute the next obtain to.
    virtual void SetBufferWriteTag(uint64_t tag) = 0;
};

} // namespace Vulkan

#pragma once
// Stand-in for the texture cache's services to the buffer cache until the texture cache exists.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include <vulkan/vulkan.hpp>

#include "video_core/texture_cache/image.h"

namespace VideoCore {

// Who forces an image readback.
enum class ReadbackSource : uint8_t { BufferObtain, BufferForImage, BufferUpload };

class Buffer;

// Stand-in for the texture cache's services to the buffer cache until the texture cache exists:
// there is no image, so no readback is ever pending and no range finds an image. It says so once
// on first use, and stops if anything asks for an image it could never have handed out.
class TextureCache {
public:
    static constexpr uint32_t kNoImage = 0xFFFFFFFF;
    enum class MetadataType : uint8_t { CMask = 0, FMask = 1, HTile = 2 };

    bool ResolveReadbacks(uint64_t addr, uint64_t size, bool wait, ReadbackSource source);
    uint32_t FindImageFromRange(uint64_t addr, uint32_t size, bool exact);
    void TouchImage(uint32_t image);
    Image& GetImage(uint32_t image);
    void TileImage(uint32_t image, std::span<const vk::BufferImageCopy> copies, Buffer* target,
                   uint64_t target_offset);
    // Metadata registered at exactly addr; none here.
    std::optional<MetadataType> FindMetadata(uint64_t addr) const;
    uint64_t Generation() const { return generation.load(std::memory_order_acquire); }

    // For tests: how often an image lookup reached the cache.
    uint64_t FindCalls() const { return find_calls; }

private:
    void AnnounceOnce();

    std::atomic<uint64_t> generation{0};
    uint64_t find_calls = 0;
};

} // namespace VideoCore

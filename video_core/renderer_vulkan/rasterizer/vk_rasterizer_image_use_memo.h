#pragma once
// What the recording thread's last image-use pass under the texture cache's lock left behind:
// the images it touched in the cache tick, the targets it marked used at the GPU tick and the
// recheck verdict of each. While nobody has taken the cache's lock since and neither tick has
// moved, a draw whose images are all among them marks and releases them without the lock.
#include <array>
#include <cstdint>

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

// The texture cache's lock epoch (read under the lock), its tick and the scheduler's tick.
struct ImageUseStamp {
    uint64_t lock_epoch = ~uint64_t{0};
    uint64_t cache_tick = ~uint64_t{0};
    uint64_t gpu_tick = ~uint64_t{0};
    bool operator==(const ImageUseStamp&) const = default;
};

class ImageUseMemo {
public:
    // The targets and the textures a frame takes turns among fit; images past this take the
    // lock every draw.
    static constexpr uint32_t kCapacity = 256;
    // Open addressing over the entries, at most half full.
    static constexpr uint32_t kIndexSize = 512;
    struct Entry {
        uint32_t id;
        // Flag bit 0 or 2 was set: the pass must be begun again.
        bool recheck;
        // Marked used at the stamp's GPU tick.
        bool gpu_marked;
    };

    // Under the lock, with the stamp read there. The entries stay when this lock came right
    // after the one that stamped them (nobody else's in between) in the same ticks.
    void Restamp(const ImageUseStamp& now);
    // Under the lock: the image was touched, and with gpu_marked marked used at the GPU tick.
    void Note(uint32_t id, bool recheck, bool gpu_marked);
    // Without the lock: whether the stamp still holds (nobody has taken the cache's lock since
    // and neither tick has moved), so that every noted image is as noted.
    bool Current(const VideoCore::TextureCache& cache, uint64_t gpu_tick) const;
    // The image's entry, null when it was not noted.
    const Entry* Find(uint32_t id) const;
    void Forget();
    const ImageUseStamp& Stamp() const { return stamp; }

private:
    static uint32_t Home(uint32_t id) { return (id * 0x9E3779B1u) >> 23; }
    void Clear();

    ImageUseStamp stamp{};
    std::array<Entry, kCapacity> entries{};
    // Entry index + 1 by the id's home position, 0 for none.
    std::array<uint16_t, kIndexSize> index{};
    uint32_t count = 0;
};

} // namespace Vulkan

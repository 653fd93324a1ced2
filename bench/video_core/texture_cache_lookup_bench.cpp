// The texture cache's per-draw lookups beside a hash map in the same run: FindImage answered by
// its lookup slot and FindTexture answered by the binding's view memo, each beside
// std::unordered_map::find with the same request key, on lavapipe images.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/video_core/page_manager_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

// The images start at 4 GiB and sit 0x10000 bytes apart, so all 64 span 4 MiB, well inside the 64
// MiB range given to the page fixture.
constexpr uint64_t kBase = 1ull << 32;
constexpr uint32_t kImages = 64;

class QuietCache : public VideoCore::TextureCache {
public:
    using TextureCache::TextureCache;

protected:
    void UploadImageBytes(VideoCore::Image& image, std::span<vk::BufferImageCopy>) override {
        // Nothing is copied, but the dirty bits must still be cleared here, or the image would
        // stay marked as dirty after its upload.
        image.flags &= ~VideoCore::Image::kDirtyBits;
    }
    // With one constant result, two hashes of the same range compare equal whatever the memory
    // holds.
    uint64_t HashGuestMemory(uint64_t, uint64_t) const override { return 0; }
    // The requests' guest memory is all there: each lookup finds its image.
    uint64_t MappedBytes(uint64_t, uint64_t size) const override { return size; }
};

// Members are destroyed in reverse order, so the cache goes before the objects it was built on and
// the instance goes last; keep this order. Each object lives on the heap, so moving a World leaves
// the references between them valid.
struct World {
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<page_manager_test::Fixture> pages;
    std::unique_ptr<QuietCache> cache;
    std::vector<VideoCore::ImageRequest> requests;
    std::vector<VideoCore::ImageId> ids;
};

// Built on the first call and shared by the benchmarks below, which all call it before their timed
// loop.
World& TheWorld() {
    static World world = [] {
        // Must come before the instance is created, because the Vulkan loader reads the variable
        // when it looks for drivers.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        World w;
        w.instance = std::make_unique<Vulkan::Instance>(-1, false);
        w.scheduler = std::make_unique<Vulkan::Scheduler>(*w.instance, true);
        w.runtime = std::make_unique<Vulkan::Runtime>(*w.instance, *w.scheduler);
        w.stream = std::make_unique<VideoCore::StreamBuffer>(
            *w.instance, *w.scheduler, VideoCore::MemoryUsage::Stream, 1 << 20);
        w.pages = std::make_unique<page_manager_test::Fixture>(
            VideoCore::TrackedRange{kBase, 64ull << 20});
        w.cache = std::make_unique<QuietCache>(*w.instance, *w.scheduler, *w.runtime, *w.stream,
                                               w.pages->manager);
        for (uint32_t i = 0; i < kImages; ++i) {
            VideoCore::ImageRequest request;
            request.info.pixel_format = vk::Format::eR8G8B8A8Unorm;
            request.info.bits_per_block = 32;
            request.info.width = 16;
            request.info.height = 16;
            request.info.pitch = 16;
            request.info.UpdateSize();
            // 16 x 16 texels of 4 bytes make 1 KiB of texel data, far less than the 64 KiB step
            // between images.
            request.info.guest_address = kBase + uint64_t{i} * 0x10000;
            // This first call registers the image outside timing. ids[i] and requests[i] stay
            // parallel, which the benchmarks rely on.
            w.ids.push_back(w.cache->FindImage(request));
            w.requests.push_back(request);
        }
        return w;
    }();
    return world;
}

// The fields a lookup slot compares, folded into one key.
uint64_t RequestKey(const VideoCore::ImageRequest& r) {
    const VideoCore::ImageInfo& i = r.info;
    // The shifted fields may overlap, so two arbitrary requests could share a key. The requests
    // built here differ only in address, which keeps their 64 keys distinct.
    uint64_t x = i.guest_address ^ (uint64_t{i.guest_size} << 17) ^
                 (uint64_t{static_cast<uint32_t>(i.pixel_format)} << 40) ^
                 (uint64_t{i.width} << 24) ^ i.height ^
                 (uint64_t{static_cast<uint32_t>(r.kind)} << 58);
    // Brings the high bits, such as kind and format, down to where a bucket index can depend on
    // them. Xor-shifts and an odd multiplier are reversible, so distinct inputs stay distinct.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

void BM_FindImageSlotHit(benchmark::State& state) {
    World& w = TheWorld();
    uint32_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.cache->FindImage(w.requests[at]));
        // 7 shares no factor with 64, so the walk visits every image before repeating: 0, 7, ...
        // 63, then 70 % 64 = 6.
        at = (at + 7) % kImages;
    }
}
BENCHMARK(BM_FindImageSlotHit);

void BM_FindTextureViewMemo(benchmark::State& state) {
    World& w = TheWorld();
    // One memo per image, new in each run of this function, so the first pass over the 64 images
    // has to fill them.
    std::vector<VideoCore::BindingViewCache> memos(kImages);
    uint32_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            w.cache->FindTexture(w.ids[at], w.requests[at], &memos[at], false).Handle());
        at = (at + 7) % kImages;
    }
}
BENCHMARK(BM_FindTextureViewMemo);

void BM_PeerUnorderedMapFind(benchmark::State& state) {
    World& w = TheWorld();
    std::unordered_map<uint64_t, uint32_t> map;
    for (uint32_t i = 0; i < kImages; ++i) {
        map.emplace(RequestKey(w.requests[i]), w.ids[i].index);
    }
    uint32_t at = 0;
    for (auto _ : state) {
        // The key is computed again inside the loop, so its cost counts as part of the lookup.
        benchmark::DoNotOptimize(map.find(RequestKey(w.requests[at])));
        at = (at + 7) % kImages;
    }
}
BENCHMARK(BM_PeerUnorderedMapFind);

// The same find under a mutex, as every cache entry point takes one.
void BM_PeerLockedUnorderedMapFind(benchmark::State& state) {
    World& w = TheWorld();
    std::unordered_map<uint64_t, uint32_t> map;
    for (uint32_t i = 0; i < kImages; ++i) {
        map.emplace(RequestKey(w.requests[i]), w.ids[i].index);
    }
    std::mutex mutex;
    uint32_t at = 0;
    for (auto _ : state) {
        // Taken and released once per iteration by a single thread, so this adds the cost of an
        // uncontended lock.
        std::scoped_lock lock(mutex);
        benchmark::DoNotOptimize(map.find(RequestKey(w.requests[at])));
        at = (at + 7) % kImages;
    }
}
BENCHMARK(BM_PeerLockedUnorderedMapFind);

} // namespace

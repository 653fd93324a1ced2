// The texture cache under ThreadSanitizer: lookups and touches from two threads, CPU writes from a
// third, and submissions with collection and the scheduler's deferred deletions on the test's
// own thread, over lavapipe images.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/fake_texture_image.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_bind.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_helper.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_ops.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using VideoCore::ImageId;
using VideoCore::TextureCache;

constexpr uint64_t kBase = 1ull << 32;
constexpr uint64_t kRange = 64ull << 20;
constexpr uint32_t kImages = 48;

// Device memory past the collect threshold, so that every submission collects; guest bytes hash
// to a constant (there is no guest memory here).
class PressedCache : public TextureCache {
public:
    using TextureCache::TextureCache;

protected:
    VideoCore::DeviceMemoryStatus QueryDeviceMemory() const override {
        return {true, true, 800ull << 20, 1000ull << 20};
    }
    uint64_t HashGuestMemory(uint64_t, uint64_t) const override { return 1; }
};

// Refreshes only mark the image current: there is no buffer cache to read guest bytes through.
class BindingCache : public TextureCache {
public:
    using TextureCache::TextureCache;

protected:
    void UploadImageBytes(VideoCore::Image& image, std::span<vk::BufferImageCopy>) override {
        image.flags &= ~VideoCore::Image::kDirtyBits;
    }
    uint64_t HashGuestMemory(uint64_t, uint64_t) const override { return 1; }
    // The lookups' guest memory is all there: each one makes or finds an image.
    uint64_t MappedBytes(uint64_t, uint64_t size) const override { return size; }
};

// Lavapipe without the validation layer: the layer is not instrumented, and the sanitizer pieces
// races together from its frees and locks that are not the cache's.
class TextureCacheThreadsTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        scheduler->SetOnSubmit([this](Vulkan::SubmitInfo&) { runtime->FlushBarriers(); });
    }
    void TearDownOnLavapipe() override {
        scheduler->Finish();
        runtime.reset();
        scheduler.reset();
        instance.reset();
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
};

TEST_F(TextureCacheThreadsTest, LookupsTouchesWritesAndCollection) {
    page_manager_test::Fixture pages(VideoCore::TrackedRange{kBase, kRange});
    VideoCore::StreamBuffer stream(*instance, *scheduler, VideoCore::MemoryUsage::Stream, 1 << 20);
    auto cache = std::make_unique<PressedCache>(*instance, *scheduler, *runtime, stream,
                                                pages.manager);
    const auto insert = [&](uint32_t i) {
        VideoCore::ImageInfo info = VulkanTest::MakeImageInfo(
            vk::Format::eR8G8B8A8Unorm, AmdGpu::ImageType::Color2D, 8, 8);
        info.guest_address = kBase + uint64_t{i % kImages} * 0x8000;
        TextureCache::CacheLock lock(*cache);
        const ImageId id = cache->InsertImage(info);
        cache->TrackImage(id);
        return id;
    };
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < kImages; ++i) {
        ids.push_back(insert(i).index);
    }
    std::atomic<bool> done{false};
    auto looker = [&](uint32_t seed) {
        uint32_t state = seed;
        while (!done.load()) {
            state = state * 1664525u + 1013904223u;
            // Half the images stay in use; the idle half is collected. Ids may name freed
            // slots by now: touches of those do nothing.
            cache->TouchImage(ImageId{ids[(state >> 8) % (kImages / 2)]});
            TextureCache::CacheLock lock(*cache);
            (void)cache->ImagesInRange(kBase + (state >> 4) % (kImages * 0x8000), 0x9000);
        }
    };
    std::thread a(looker, 1), b(looker, 2);
    std::thread writer([&] {
        uint32_t state = 3;
        while (!done.load()) {
            state = state * 1664525u + 1013904223u;
            cache->InvalidateMemory(kBase + (state >> 4) % (kImages * 0x8000), 64);
            cache->QueueHostWrite(kBase + (state >> 6) % (kImages * 0x8000), 256);
        }
    });
    for (uint32_t t = 0; t < 48; ++t) {
        cache->OnSubmit();
        // Deferred deletions run as the scheduler pops them after the GPU passes their tick.
        scheduler->Finish();
        scheduler->PopPendingOperations();
        insert(t);
    }
    done.store(true);
    a.join();
    b.join();
    writer.join();
    EXPECT_GT(cache->EvictedSinceReport(), 0u);
    EXPECT_LT(cache->LiveImageCount(), 2 * kImages) << "deferred deletions freed their slots";
    EXPECT_GT(cache->LiveImageCount(), 0u);
    scheduler->Finish();
    cache.reset();
}

TEST_F(TextureCacheThreadsTest, ImageTextureAndSamplerLookupsBesideInvalidations) {
    page_manager_test::Fixture pages(VideoCore::TrackedRange{kBase, kRange});
    VideoCore::StreamBuffer stream(*instance, *scheduler, VideoCore::MemoryUsage::Stream, 1 << 20);
    auto cache = std::make_unique<BindingCache>(*instance, *scheduler, *runtime, stream,
                                                pages.manager);
    constexpr uint32_t kSlots = 16;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> lookups{0};
    auto binder = [&](uint32_t seed) {
        uint32_t state = seed;
        std::vector<VideoCore::BindingViewCache> memos(kSlots);
        for (uint32_t round = 0; round < 400 || !done.load(); ++round) {
            state = state * 1664525u + 1013904223u;
            const uint32_t slot = (state >> 8) % kSlots;
            VideoCore::ImageRequest request;
            request.info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                     AmdGpu::ImageType::Color2D, 8, 8);
            request.info.guest_address = kBase + uint64_t{slot} * 0x8000;
            const ImageId id = cache->FindImage(request);
            (void)cache->FindTexture(id, request, &memos[slot], true);
            AmdGpu::Sampler sampler{};
            sampler.raw[0] = (state >> 12) & 0x3F;
            (void)cache->GetSampler(sampler, 0, (state & 1) != 0, 0.0f);
            lookups.fetch_add(1);
            if (round > 2000) {
                break;
            }
        }
    };
    std::thread a(binder, 1), b(binder, 2);
    std::thread writer([&] {
        uint32_t state = 3;
        while (lookups.load() < 800) {
            state = state * 1664525u + 1013904223u;
            cache->InvalidateMemory(kBase + (state >> 4) % (kSlots * 0x8000), 64);
        }
        done.store(true);
    });
    a.join();
    b.join();
    writer.join();
    EXPECT_GE(lookups.load(), 800u);
    EXPECT_LE(cache->LiveImageCount(), kSlots);
    scheduler->Finish();
    cache.reset();
}

// Two sets of two 16x16 RGBA8 textures, bound in turn as the draw path binds them: on the
// recording thread, then again on the texture-bind helper, where a set met before hits its memo
// and checks and marks its images without the cache's lock. Meanwhile another thread touches
// those images and writes over their memory, as a buffer lookup or the guest's CPU would.
TEST_F(TextureCacheThreadsTest, RepeatedTextureSetsOnTheHelperBesideTouchesAndWrites) {
    page_manager_test::Fixture pages(VideoCore::TrackedRange{kBase, kRange});
    VideoCore::StreamBuffer stream(*instance, *scheduler, VideoCore::MemoryUsage::Stream, 1 << 20);
    auto cache = std::make_unique<BindingCache>(*instance, *scheduler, *runtime, stream,
                                                pages.manager);
    Vulkan::CacheTextureOps ops(*cache, *runtime, *scheduler, 0, false, {});
    Vulkan::TextureBinder binder;
    Vulkan::TextureBindHelper helper;
    helper.Start();

    constexpr uint32_t kTextures = 4;
    const auto texture = [](uint32_t k) {
        return TestSupport::PlainTexture(kBase + uint64_t{k} * 0x8000, 16, 16);
    };
    const std::array<Vulkan::TextureResource, 2> resources{};
    const std::array<std::array<Vulkan::Tsharp, 2>, 2> sets{
        {{texture(0), texture(1)}, {texture(2), texture(3)}}};
    const std::array<std::array<uint32_t, 4>, 1> samplers{};
    const auto stage_of = [&](uint32_t set) {
        return Vulkan::StageTextures{.stage = &sets[set],
                                     .images = resources,
                                     .tsharps = sets[set],
                                     .image_keys = {},
                                     .sampler_compare = {},
                                     .ssharps = samplers};
    };
    struct HelperBind {
        Vulkan::TextureBinder* binder;
        Vulkan::TextureBindOps* ops;
        Vulkan::StageTextures stage;
        bool bound = false;
    } task{&binder, &ops, {}};
    const auto bind_on_helper = [](void* argument) {
        auto& t = *static_cast<HelperBind*>(argument);
        uint32_t binding = 0;
        Vulkan::TextureBindLists lists;
        t.bound = t.binder->BindTextures(t.stage, *t.ops, binding, lists, true);
    };

    // The images exist before the other thread starts.
    std::vector<uint32_t> ids;
    for (uint32_t set = 0; set < 2; ++set) {
        uint32_t binding = 0;
        Vulkan::TextureBindLists lists;
        ASSERT_TRUE(binder.BindTextures(stage_of(set), ops, binding, lists, false));
        ids.insert(ids.end(), lists.bound_images.begin(), lists.bound_images.end());
    }
    ASSERT_EQ(ids.size(), kTextures);

    std::atomic<bool> done{false};
    std::thread other([&] {
        uint32_t state = 5;
        while (!done.load()) {
            state = state * 1664525u + 1013904223u;
            cache->TouchImages(ids);
            cache->InvalidateMemory(kBase + uint64_t{(state >> 8) % kTextures} * 0x8000, 64);
        }
    });
    uint32_t helper_binds = 0;
    // The other thread's writes race the first 400 rounds; the last rounds run after it ended,
    // so the sets must hit the memo there whatever the scheduling was.
    constexpr uint32_t kRacingRounds = 400;
    for (uint32_t round = 0; round < kRacingRounds + 4; ++round) {
        if (round == kRacingRounds) {
            done.store(true);
            other.join();
        }
        const Vulkan::StageTextures stage = stage_of(round % 2);
        uint32_t binding = 0;
        Vulkan::TextureBindLists lists;
        ASSERT_TRUE(binder.BindTextures(stage, ops, binding, lists, false));
        if (binder.CanBindOnHelper(stage, ops)) {
            task.stage = stage;
            helper.Post(bind_on_helper, &task);
            helper.Join();
            EXPECT_TRUE(task.bound);
            ++helper_binds;
        }
    }
    helper.Stop();
    EXPECT_GT(helper_binds, 0u);
    EXPECT_GT(binder.SetMemo().Stats().hits, 0u);
    scheduler->Finish();
    cache.reset();
}

} // namespace

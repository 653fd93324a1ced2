// The texture cache under ThreadSanitizer: lookups and touches from two threads, CPU writes from a
// third, and submissions with collection and the scheduler's deferred deletions on the test's
// own thread, over lavapipe images; memo hits that read images without the lock while another
// thread frees images and grows the slots.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/slot_vector.h"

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

// A reader beside a writer that inserts and erases past its value, growing the storage many
// times: the reader's value never moves, and the sanitizer sees no race on the storage.
TEST(SlotVectorThreadsTest, AReaderBesideAGrowingWriterKeepsItsValue) {
    Common::SlotVector<uint64_t> slots;
    const Common::SlotId first = slots.insert(uint64_t{0x5EED});
    const uint64_t* where = &slots[first];
    std::atomic<bool> done{false};
    uint64_t reads = 0;
    uint64_t wrong = 0;
    std::thread reader([&] {
        // Some reads whatever the scheduling: the sanitizer needs no overlap in time.
        while (reads < 1000 || !done.load()) {
            wrong += !slots.Contains(first) || slots[first] != 0x5EED;
            (void)slots.Contains(Common::SlotId{5});
            ++reads;
        }
    });
    for (uint64_t i = 1; i < 20000; ++i) {
        const Common::SlotId id = slots.insert(i);
        if (i % 3 == 0) {
            slots.erase(id);
        }
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(&slots[first], where);
}

// The cache's real texture-binding services with a pause: the first image read after Arm runs
// `pause` (once) before it reads, as a slow recording thread would.
class PausingTextureOps final : public Vulkan::TextureBindOps {
public:
    explicit PausingTextureOps(Vulkan::TextureBindOps& real_) : real(real_) {}
    void Arm(std::function<void(uint32_t)> pause_) { pause = std::move(pause_); }

    Vulkan::TextureImageState Image(uint32_t id) override {
        if (pause) {
            const auto run = std::move(pause);
            pause = nullptr;
            run(id);
        }
        return real.Image(id);
    }
    uint64_t Generation() override { return real.Generation(); }
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        return real.FindImage(request);
    }
    bool AliasUsable(uint32_t id, uint64_t generation) override {
        return real.AliasUsable(id, generation);
    }
    void Touch(uint32_t id) override { real.Touch(id); }
    void TouchAll(std::span<const uint32_t> ids) override { real.TouchAll(ids); }
    vk::ImageView FindTexture(uint32_t id, VideoCore::ImageRequest& request,
                              VideoCore::BindingViewCache* cache, bool may_work) override {
        return real.FindTexture(id, request, cache, may_work);
    }
    bool Transition(uint32_t id, vk::ImageLayout layout, uint64_t stage, uint64_t access,
                    std::optional<VideoCore::SubresourceRange> range) override {
        return real.Transition(id, layout, stage, access, range);
    }
    vk::ImageLayout CurrentLayout(uint32_t id) override { return real.CurrentLayout(id); }
    const void* Backing(uint32_t id) override { return real.Backing(id); }
    bool IsImagePrepared(uint32_t id) override { return real.IsImagePrepared(id); }
    uint64_t Tick() override { return real.Tick(); }
    vk::Sampler GetSampler(const std::array<uint32_t, 4>& ssharp, bool compare,
                           float extra_lod_bias) override {
        return real.GetSampler(ssharp, compare, extra_lod_bias);
    }
    uint64_t SamplerEpoch() override { return real.SamplerEpoch(); }
    uint64_t CacheTick() override { return real.CacheTick(); }
    void TouchSamplers(std::span<const Vulkan::SamplerUse> uses) override {
        real.TouchSamplers(uses);
    }
    bool CaptureActive() override { return real.CaptureActive(); }
    void RecordTexture(const VideoCore::ImageInfo& info, bool written) override {
        real.RecordTexture(info, written);
    }
    uint64_t DisabledMask() override { return real.DisabledMask(); }
    bool FeedbackLoopSupported() override { return real.FeedbackLoopSupported(); }
    void BeginLockFreeReads() override { real.BeginLockFreeReads(); }
    void EndLockFreeReads() override { real.EndLockFreeReads(); }

private:
    Vulkan::TextureBindOps& real;
    std::function<void(uint32_t)> pause;
};

// A texture set whose memo hits, paused after its generation check and before it reads its
// images. Meanwhile another thread releases one of them, has its deletion run, takes the lock
// (which frees released slots) and creates images until the slots grow. The hit must find its
// image where it was, alive; its check then sends it to a full bind, and the slot is freed at
// the next take of the lock.
TEST_F(TextureCacheThreadsTest, AMemoHitKeepsItsImagesWhileAnotherThreadFreesAndGrows) {
    page_manager_test::Fixture pages(VideoCore::TrackedRange{kBase, kRange});
    VideoCore::StreamBuffer stream(*instance, *scheduler, VideoCore::MemoryUsage::Stream, 1 << 20);
    auto cache = std::make_unique<BindingCache>(*instance, *scheduler, *runtime, stream,
                                                pages.manager);
    Vulkan::CacheTextureOps real(*cache, *runtime, *scheduler, 0, false, {});
    PausingTextureOps ops(real);
    Vulkan::TextureBinder binder;

    const std::array<Vulkan::TextureResource, 2> resources{};
    const std::array<Vulkan::Tsharp, 2> set{TestSupport::PlainTexture(kBase, 16, 16),
                                            TestSupport::PlainTexture(kBase + 0x8000, 16, 16)};
    const std::array<std::array<uint32_t, 4>, 1> samplers{};
    const Vulkan::StageTextures stage{.stage = &set,
                                      .images = resources,
                                      .tsharps = set,
                                      .image_keys = {},
                                      .sampler_compare = {},
                                      .ssharps = samplers};
    const auto bind = [&] {
        uint32_t binding = 0;
        Vulkan::TextureBindLists lists;
        EXPECT_TRUE(binder.BindTextures(stage, ops, binding, lists, false));
        return std::vector<uint32_t>(lists.bound_images.begin(), lists.bound_images.end());
    };
    // Made, then remembered, then a hit.
    const std::vector<uint32_t> ids = bind();
    ASSERT_EQ(ids.size(), 2u);
    bind();
    const uint64_t hits = binder.SetMemo().Stats().hits;
    bind();
    ASSERT_EQ(binder.SetMemo().Stats().hits, hits + 1) << "the set must hit its memo";

    bool paused = false;
    ops.Arm([&](uint32_t id) {
        paused = true;
        ASSERT_EQ(id, ids[0]);
        const ImageId victim{id};
        const VideoCore::Image* before = &cache->ImageAt(victim);
        std::thread other([&] {
            cache->UnmapMemory(kBase, 0x8000);
            // The deletion runs once the GPU is past it; the next lock frees released slots.
            scheduler->Finish();
            scheduler->PopPendingOperations();
            TextureCache::CacheLock lock(*cache);
            const size_t capacity = cache->ImageSlotCapacity();
            VideoCore::ImageInfo empty{};
            for (uint64_t k = 0; cache->ImageSlotCapacity() == capacity; ++k) {
                empty.guest_address = kBase + kRange + k * 0x100;
                ASSERT_TRUE(cache->InsertImage(empty));
            }
        });
        other.join();
        ASSERT_TRUE(cache->IsLive(victim)) << "an image freed under a memo hit";
        EXPECT_EQ(&cache->ImageAt(victim), before) << "an image moved under a memo hit";
        EXPECT_EQ(cache->ImageAt(victim).info.guest_address, kBase)
            << "a slot freed and handed to a new image under a memo hit";
        EXPECT_FALSE(cache->ImageAt(victim).flags & VideoCore::Registered);
    });
    const uint64_t image_checks = binder.SetMemo().Stats().image_check;
    const std::vector<uint32_t> rebound = bind();
    ASSERT_TRUE(paused);
    EXPECT_EQ(binder.SetMemo().Stats().image_check, image_checks + 1)
        << "the released image sends the set to a full bind";
    EXPECT_EQ(rebound.size(), 2u);
    EXPECT_GE(cache->PostponedDrains(), 1u);
    {
        TextureCache::CacheLock lock(*cache);
        EXPECT_TRUE(!cache->IsLive(ImageId{ids[0]}) ||
                    (cache->ImageAt(ImageId{ids[0]}).flags & VideoCore::Registered))
            << "the released image's slot is freed once no hit reads it";
    }
    scheduler->Finish();
    cache.reset();
}

// A freed image's slot stays while any thread is inside lock-free reads, and goes at the first
// take of the lock after the last one ends: for readers that count in lines of their own and for
// readers past those, who share one counter.
TEST_F(TextureCacheThreadsTest, FreedSlotsWaitForEveryLockFreeReader) {
    page_manager_test::Fixture pages(VideoCore::TrackedRange{kBase, kRange});
    VideoCore::StreamBuffer stream(*instance, *scheduler, VideoCore::MemoryUsage::Stream, 1 << 20);
    auto cache = std::make_unique<BindingCache>(*instance, *scheduler, *runtime, stream,
                                                pages.manager);
    // One reader more than there are own lines, whatever lines earlier threads took.
    for (uint32_t reader = 0; reader <= TextureCache::kReaderSlots; ++reader) {
        SCOPED_TRACE(reader);
        ImageId freed;
        {
            TextureCache::CacheLock lock(*cache);
            VideoCore::ImageInfo info{};
            info.guest_address = kBase + reader * 0x10000ull;
            freed = cache->InsertImage(info);
            ASSERT_TRUE(cache->IsLive(freed));
            cache->ReleaseImage(freed);
        }
        scheduler->Finish();
        scheduler->PopPendingOperations();

        std::promise<void> inside;
        std::promise<void> leave;
        std::thread thread([&] {
            cache->BeginLockFreeReads();
            inside.set_value();
            leave.get_future().wait();
            cache->EndLockFreeReads();
        });
        inside.get_future().wait();
        const uint64_t postponed = cache->PostponedDrains();
        { TextureCache::CacheLock lock(*cache); }
        EXPECT_TRUE(cache->IsLive(freed)) << "a slot freed beside a lock-free reader";
        EXPECT_EQ(cache->PostponedDrains(), postponed + 1);
        leave.set_value();
        thread.join();
        { TextureCache::CacheLock lock(*cache); }
        EXPECT_FALSE(cache->IsLive(freed)) << "a slot kept after its readers ended";
    }
    scheduler->Finish();
    cache.reset();
}

} // namespace

// The image-use memo that lets a draw mark and release the images of the draw before without the
// texture cache's lock: what keeps its entries and what makes them stale, over a cache without a
// device whose lock other threads take.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_image_use_memo.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using Vulkan::ImageUseMemo;
using Vulkan::ImageUseStamp;
using VideoCore::TextureCache;

constexpr uint64_t kGpuTick = 7;

// A pass under the lock that notes the images, as a draw's image-use passes do.
void NoteUnderLock(TextureCache& cache, ImageUseMemo& memo, uint64_t gpu_tick,
                   std::initializer_list<uint32_t> ids, bool gpu_marked) {
    TextureCache::CacheLock lock(cache);
    memo.Restamp({cache.LockEpoch(), cache.CacheTick(), gpu_tick});
    for (const uint32_t id : ids) {
        memo.Note(id, id == 3, gpu_marked);
    }
}

TEST(ImageUseMemoTest, NotedImagesStayCurrentUntilAnyoneTakesTheLockOrAGpuTickPasses) {
    TextureCache cache;
    ImageUseMemo memo;
    EXPECT_FALSE(memo.Current(cache, kGpuTick)) << "an empty memo covers nothing";
    NoteUnderLock(cache, memo, kGpuTick, {1, 3}, true);
    ASSERT_TRUE(memo.Current(cache, kGpuTick));
    ASSERT_NE(memo.Find(3), nullptr);
    EXPECT_TRUE(memo.Find(3)->recheck);
    EXPECT_TRUE(memo.Find(1)->gpu_marked);
    EXPECT_EQ(memo.Find(2), nullptr);
    EXPECT_FALSE(memo.Current(cache, kGpuTick + 1)) << "the GPU tick moved";

    // Another thread's lock, however little it did, may have flagged, released or freed them.
    std::thread([&] { TextureCache::CacheLock lock(cache); }).join();
    EXPECT_FALSE(memo.Current(cache, kGpuTick));
    // So may this thread's own, taken for anything but an image-use pass.
    NoteUnderLock(cache, memo, kGpuTick, {1}, true);
    ASSERT_TRUE(memo.Current(cache, kGpuTick));
    cache.TouchImage(1);
    EXPECT_FALSE(memo.Current(cache, kGpuTick));
}

TEST(ImageUseMemoTest, EntriesCarryOverOnlyFromTheLockRightBefore) {
    TextureCache cache;
    struct Case {
        const char* what;
        bool other_lock_between;
        uint64_t next_gpu_tick;
        bool carried;
    };
    const Case cases[] = {
        {"the next image-use pass right after", false, kGpuTick, true},
        {"another lock in between", true, kGpuTick, false},
        {"a later GPU tick", false, kGpuTick + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageUseMemo memo;
        NoteUnderLock(cache, memo, kGpuTick, {1, 3}, true);
        if (c.other_lock_between) {
            std::thread([&] { TextureCache::CacheLock lock(cache); }).join();
        }
        NoteUnderLock(cache, memo, c.next_gpu_tick, {5}, false);
        EXPECT_TRUE(memo.Current(cache, c.next_gpu_tick));
        EXPECT_NE(memo.Find(5), nullptr);
        EXPECT_EQ(memo.Find(1) != nullptr, c.carried);
        EXPECT_EQ(memo.Find(3) != nullptr, c.carried);
    }
}

TEST(ImageUseMemoTest, ANoteKeepsAGpuMarkAndTakesTheLatestRecheck) {
    TextureCache cache;
    ImageUseMemo memo;
    {
        TextureCache::CacheLock lock(cache);
        memo.Restamp({cache.LockEpoch(), cache.CacheTick(), kGpuTick});
        memo.Note(4, true, true);
        memo.Note(4, false, false);
    }
    ASSERT_NE(memo.Find(4), nullptr);
    EXPECT_TRUE(memo.Find(4)->gpu_marked);
    EXPECT_FALSE(memo.Find(4)->recheck);
    // Past its capacity it notes nothing more: those images take the lock every draw.
    {
        TextureCache::CacheLock lock(cache);
        memo.Restamp({cache.LockEpoch(), cache.CacheTick(), kGpuTick});
        for (uint32_t id = 100; id < 100 + ImageUseMemo::kCapacity + 4; ++id) {
            memo.Note(id, false, false);
        }
    }
    EXPECT_NE(memo.Find(4), nullptr);
    EXPECT_EQ(memo.Find(100 + ImageUseMemo::kCapacity + 3), nullptr);
    memo.Forget();
    EXPECT_FALSE(memo.Current(cache, kGpuTick));
}

// A frame that takes turns among many textures: every one noted under the lock is found,
// whatever the ids (ones 512 apart share their first place in the memo's index), and one never
// noted is not, so that its draw takes the lock.
TEST(ImageUseMemoTest, ManyNotedImagesAreEachFoundAndNoOtherIs) {
    TextureCache cache;
    ImageUseMemo memo;
    std::vector<uint32_t> noted;
    for (uint32_t k = 0; k < 100; ++k) {
        noted.push_back(k * 512 + 7);
        noted.push_back(k + 1);
    }
    {
        TextureCache::CacheLock lock(cache);
        memo.Restamp({cache.LockEpoch(), cache.CacheTick(), kGpuTick});
        for (const uint32_t id : noted) {
            memo.Note(id, id % 3 == 0, id % 2 == 0);
        }
    }
    ASSERT_TRUE(memo.Current(cache, kGpuTick));
    for (const uint32_t id : noted) {
        const ImageUseMemo::Entry* entry = memo.Find(id);
        ASSERT_NE(entry, nullptr) << id;
        EXPECT_EQ(entry->id, id);
        EXPECT_EQ(entry->recheck, id % 3 == 0) << id;
        EXPECT_EQ(entry->gpu_marked, id % 2 == 0) << id;
    }
    for (const uint32_t id : {100u * 512 + 7, 101u, 0u, 519u + 512 * 200}) {
        EXPECT_EQ(memo.Find(id), nullptr) << id;
    }
    // A pass that does not follow starts empty.
    std::thread([&] { TextureCache::CacheLock lock(cache); }).join();
    NoteUnderLock(cache, memo, kGpuTick, {5}, false);
    EXPECT_EQ(memo.Find(7), nullptr);
    EXPECT_EQ(memo.Find(1), nullptr);
    EXPECT_NE(memo.Find(5), nullptr);
}

} // namespace

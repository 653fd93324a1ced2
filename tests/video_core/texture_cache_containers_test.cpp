// The texture cache's containers: slot vectors hand out stable ids and grow by
// doubling from one slot without moving a value, use lists keep the oldest first
// and may lose nodes while they are walked, and the page table makes chunks only
// when asked.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "video_core/texture_cache/image_page_table.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

TEST(SlotVectorTest, GrowsFromOneSlotByDoubling) {
    Common::SlotVector<std::string> slots;
    const size_t expected[] = {1, 2, 4, 4, 8};
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Common::SlotId id = slots.insert(std::to_string(i));
        EXPECT_EQ(id.index, i);
        EXPECT_EQ(slots.capacity(), expected[i]) << "after insertion " << i;
    }
    // Values moved by every growth are intact.
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(slots[Common::SlotId{i}], std::to_string(i));
    }
}

TEST(SlotVectorTest, GrownVectorHandsOutLowIdsFirstAndReusesFreedOnes) {
    Common::SlotVector<int> slots;
    slots.Grow(2048);
    EXPECT_EQ(slots.capacity(), 2048u);
    EXPECT_EQ(slots.insert(10).index, 0u);
    EXPECT_EQ(slots.insert(11).index, 1u);
    EXPECT_EQ(slots.insert(12).index, 2u);
    slots.erase(Common::SlotId{1});
    EXPECT_FALSE(slots.Contains(Common::SlotId{1}));
    EXPECT_EQ(slots.insert(13).index, 1u);
    EXPECT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots.capacity(), 2048u);
}

// Lock-free readers of the texture cache hold references across insertions by other
// threads: a growth must leave every value where it was.
TEST(SlotVectorTest, GrowthMovesNoValue) {
    Common::SlotVector<std::string> slots;
    std::vector<const std::string*> where;
    for (uint32_t i = 0; i < 300; ++i) {
        const Common::SlotId id = slots.insert(std::string(40, static_cast<char>('a' + i % 26)));
        ASSERT_EQ(id.index, i);
        where.push_back(&slots[id]);
    }
    slots.Grow(5000);
    EXPECT_EQ(slots.capacity(), 8192u);
    for (uint32_t i = 0; i < 300; ++i) {
        EXPECT_EQ(&slots[Common::SlotId{i}], where[i]) << "slot " << i;
        EXPECT_EQ(*where[i], std::string(40, static_cast<char>('a' + i % 26)));
    }
}

// Each value is built once and destroyed once: by its erase, or by the vector for those still
// there; a reused slot holds only its new value.
TEST(SlotVectorTest, EraseAndReuseDestroyEachValueOnce) {
    struct Counted {
        explicit Counted(int* live_) : live(live_) { ++*live; }
        Counted(Counted&& other) noexcept : live(other.live) { ++*live; }
        ~Counted() { --*live; }
        Counted& operator=(Counted&&) = delete;
        int* live;
    };
    int live = 0;
    {
        Common::SlotVector<Counted> slots;
        for (int i = 0; i < 9; ++i) {
            slots.insert(&live);
        }
        EXPECT_EQ(live, 9);
        slots.erase(Common::SlotId{4});
        slots.erase(Common::SlotId{0});
        EXPECT_EQ(live, 7);
        EXPECT_FALSE(slots.Contains(Common::SlotId{0}));
        EXPECT_FALSE(slots.Contains(Common::SlotId{4}));
        EXPECT_TRUE(slots.Contains(Common::SlotId{8}));
        EXPECT_FALSE(slots.Contains(Common::SlotId{16})) << "past the capacity";
        EXPECT_FALSE(slots.Contains(Common::SlotId{})) << "the invalid id";
        EXPECT_EQ(slots.insert(&live).index, 0u) << "the last freed slot first";
        EXPECT_EQ(slots.insert(&live).index, 4u);
        EXPECT_EQ(slots.insert(&live).index, 9u) << "then the lowest new one";
        EXPECT_EQ(live, 10);
        std::vector<uint32_t> seen;
        slots.ForEach([&](Common::SlotId id, Counted&) { seen.push_back(id.index); });
        EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
    EXPECT_EQ(live, 0);
}

TEST(LruCacheTest, PromotionMovesANodeOncePerTick) {
    Common::LruCache<int> lru;
    const uint64_t a = lru.Add(1, 0);
    const uint64_t b = lru.Add(2, 0);
    EXPECT_EQ(lru.First(), a);
    lru.Promote(a, 1);
    EXPECT_EQ(lru.Last(), a);
    EXPECT_EQ(lru.First(), b);
    // Same tick again: b moves, a does not move back.
    lru.Promote(b, 1);
    lru.Promote(a, 1);
    EXPECT_EQ(lru.Last(), b);
    EXPECT_EQ(lru.TickOf(a), 1u);
}

TEST(LruCacheTest, WalkStopsAtTheTickAndSurvivesRemovalOfTheVisitedNode) {
    Common::LruCache<int> lru;
    std::vector<uint64_t> nodes;
    for (int i = 0; i < 5; ++i) {
        nodes.push_back(lru.Add(i, static_cast<uint64_t>(i)));
    }
    std::vector<int> seen;
    lru.ForEachUpTo(2, [&](int value) {
        seen.push_back(value);
        lru.Remove(nodes[static_cast<size_t>(value)]);
    });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    seen.clear();
    lru.ForEachUpTo(10, [&](int value) { seen.push_back(value); });
    EXPECT_EQ(seen, (std::vector<int>{3, 4}));
    // Freed nodes are reused before the pool grows.
    const uint64_t pool = lru.PoolSize();
    lru.Add(7, 11);
    EXPECT_EQ(lru.PoolSize(), pool);
}

TEST(ImagePageTableTest, ChunksAreMadeOnFirstRequest) {
    VideoCore::ImagePageTable table;
    EXPECT_EQ(table.Find(5), nullptr);
    table.GetOrCreate(5).push_back(VideoCore::ImageId{3});
    ASSERT_NE(table.Find(5), nullptr);
    EXPECT_TRUE(table.Find(6)->empty()) << "same chunk, empty entry";
    EXPECT_EQ(table.Find(1024), nullptr) << "next chunk";
    table.GetOrCreate((1u << 20) - 1);
    EXPECT_EQ(table.ChunkCount(), 2u);
}

TEST(TextureCacheSettingsTest, ThresholdsAndLimits) {
    using VideoCore::MemoryThresholds;
    const uint64_t budget = VideoCore::GcBudgetFromValue("1000");
    EXPECT_EQ(budget, 1048576000u);
    EXPECT_EQ(VideoCore::BudgetMemoryThresholds(budget),
              (MemoryThresholds{734003200, 891289600, 996147200}));
    struct {
        const char* text;
        uint64_t bytes;
    } const budgets[] = {{nullptr, 0}, {"", 0}, {"12x", 0}, {"-3", 0}, {"2", 2u << 20}};
    for (const auto& c : budgets) {
        EXPECT_EQ(VideoCore::GcBudgetFromValue(c.text), c.bytes) << (c.text ? c.text : "unset");
    }
    EXPECT_EQ(VideoCore::InitialMemoryThresholds(std::nullopt),
              (MemoryThresholds{0, 0x60000000, 0xC0000000}));
    // 16 GiB: m = 8 GiB.
    const uint64_t d = 16ull << 30;
    EXPECT_EQ(VideoCore::InitialMemoryThresholds(d),
              (MemoryThresholds{4ull << 30, d - 6 * (8ull << 30) / 10, d - (8ull << 30) / 5}));
    // 2 GiB: the floors hold.
    EXPECT_EQ(VideoCore::InitialMemoryThresholds(2ull << 30),
              (MemoryThresholds{0, 0x60000000, 0xC0000000}));
    const VideoCore::SamplerLimits limits = VideoCore::MakeSamplerLimits(4000);
    EXPECT_EQ(limits.pressure, 3000u);
    EXPECT_EQ(limits.high, 3500u);
    EXPECT_EQ(limits.critical, 3750u);
}

TEST(TextureCacheSettingsTest, ReadbackSourceNames) {
    EXPECT_STREQ(VideoCore::ReadbackSourceName(VideoCore::ReadbackSource::CacheCleanup),
                 "cache-cleanup");
    EXPECT_STREQ(VideoCore::ReadbackSourceName(static_cast<VideoCore::ReadbackSource>(11)),
                 "unknown");
}

} // namespace

// Texture binding without a device: T# decoding, the texture-view memo, the texture-set memo and
// the layout tables.
#include <array>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/gpu_log_testing.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_textures.h"
#include "video_core/texture_cache/image.h"

namespace {

using Vulkan::TextureViewFlags;
using Vulkan::TextureViewMemo;
using Vulkan::Tsharp;
using Vulkan::TsharpKind;

std::vector<std::string> warnings;
void KeepWarnings(std::string_view, GpuLogLevel level, const char*, std::string_view message) {
    if (level == GpuLogLevel::Warning) {
        warnings.emplace_back(message);
    }
}

struct LogCapture {
    LogCapture() {
        warnings.clear();
        GpuLogSetFilterForTesting("1", nullptr);
        GpuLogSetSinkForTesting(KeepWarnings);
    }
    ~LogCapture() {
        GpuLogSetSinkForTesting(nullptr);
        GpuLogSetFilterForTesting(nullptr, nullptr);
    }
};

constexpr uint32_t kSelectsXYZW = 4 | 5 << 3 | 6 << 6 | 7 << 9;
constexpr uint32_t kType2D = 9;

// A T# by its fields: address (bytes), data and number format, raw width and pitch fields.
Tsharp MakeT(uint64_t address, uint32_t data, uint32_t number, uint32_t width_field = 15,
             uint32_t pitch_field = 0) {
    const uint64_t a = address >> 8;
    return {static_cast<uint32_t>(a),
            static_cast<uint32_t>(a >> 32) | data << 20 | number << 26,
            width_field | 7u << 14,
            kSelectsXYZW | kType2D << 28,
            pitch_field << 13,
            0,
            0,
            0};
}

TEST(TextureBinding, TsharpDecodingTable) {
    struct Case {
        const char* name;
        Tsharp t;
        TsharpKind kind;
        uint32_t data;
        uint32_t number;
        const char* warning; // "" for none
    };
    constexpr uint64_t A = 0x10000;
    const Case cases[] = {
        {"plain 8_8_8_8 unorm", MakeT(A, 10, 0), TsharpKind::Valid, 10, 0, ""},
        {"address 0 is null without a line", MakeT(0, 10, 8), TsharpKind::Null, 10, 8, ""},
        {"data format 0 is null", MakeT(A, 0, 0), TsharpKind::Null, 0, 0, ""},
        {"data 7 -> 6", MakeT(A, 7, 4), TsharpKind::Valid, 6, 4, ""},
        {"data 18 -> 17", MakeT(A, 18, 4), TsharpKind::Valid, 17, 4, ""},
        {"data 8 -> 9", MakeT(A, 8, 4), TsharpKind::Valid, 9, 4, ""},
        {"unorm of 32 -> uint", MakeT(A, 4, 0), TsharpKind::Valid, 4, 4, ""},
        {"unorm of 32_32 -> uint", MakeT(A, 11, 0), TsharpKind::Valid, 11, 4, ""},
        {"unorm of 32_32_32 -> uint", MakeT(A, 13, 0), TsharpKind::Valid, 13, 4, ""},
        {"unorm of 32_32_32_32 -> uint", MakeT(A, 14, 0), TsharpKind::Valid, 14, 4, ""},
        {"unorm of 16_16 stays", MakeT(A, 5, 0), TsharpKind::Valid, 5, 0, ""},
        {"unorm of 5_6_5 stays", MakeT(A, 16, 0), TsharpKind::Valid, 16, 0, ""},
        {"uscaled -> uint", MakeT(A, 10, 2), TsharpKind::Valid, 10, 4, ""},
        {"sscaled -> sint", MakeT(A, 10, 3), TsharpKind::Valid, 10, 5, ""},
        {"snorm_nz -> sint", MakeT(A, 10, 6), TsharpKind::Valid, 10, 5, ""},
        {"float of 8 -> uint", MakeT(A, 1, 7), TsharpKind::Valid, 1, 4, ""},
        {"float of 32 stays", MakeT(A, 4, 7), TsharpKind::Valid, 4, 7, ""},
        {"srgb of BC4 -> unorm", MakeT(A, 38, 9), TsharpKind::Valid, 38, 0, ""},
        {"srgb of BC6 -> unorm", MakeT(A, 40, 9), TsharpKind::Valid, 40, 0, ""},
        {"srgb of BC7 stays", MakeT(A, 41, 9), TsharpKind::Valid, 41, 9, ""},
        {"ubnorm -> unorm", MakeT(A, 10, 10), TsharpKind::Valid, 10, 0, ""},
        {"ubnorm_nz stays", MakeT(A, 10, 11), TsharpKind::Valid, 10, 11, ""},
        {"last address below 2^40", MakeT((1ull << 40) - 256, 10, 0), TsharpKind::Valid, 10, 0,
         ""},
        {"address 2^40", MakeT(1ull << 40, 10, 4, 99, 300), TsharpKind::Invalid, 10, 4,
         "Rejecting invalid T# address=0x10000000000, pitch=300, width=99, data_format=10, "
         "num_format=4"},
        {"data format 15", MakeT(A, 15, 0, 1, 2), TsharpKind::Invalid, 15, 0,
         "Rejecting invalid T# address=0x10000, pitch=2, width=1, data_format=15, num_format=0"},
        {"data format 23", MakeT(A, 23, 0), TsharpKind::Invalid, 23, 0, "*"},
        {"data format 31", MakeT(A, 31, 0), TsharpKind::Invalid, 31, 0, "*"},
        {"data format 42", MakeT(A, 42, 0), TsharpKind::Invalid, 42, 0, "*"},
        {"data format 43", MakeT(A, 43, 0), TsharpKind::Invalid, 43, 0, "*"},
        {"data format 22 is usable", MakeT(A, 22, 4), TsharpKind::Valid, 22, 4, ""},
        {"number format 8", MakeT(A, 10, 8, 63, 64), TsharpKind::Invalid, 10, 8,
         "Rejecting invalid T# address=0x10000, pitch=64, width=63, data_format=10, "
         "num_format=8"},
        {"number format 14", MakeT(A, 10, 14), TsharpKind::Invalid, 10, 14, "*"},
        {"number format 15", MakeT(A, 10, 15), TsharpKind::Invalid, 10, 15, "*"},
        {"remapped data 8 is not rejected as 8", MakeT(A, 8, 0), TsharpKind::Valid, 9, 0, ""},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        const Vulkan::TsharpFields fields = Vulkan::CheckTsharp(c.t);
        EXPECT_EQ(fields.kind, c.kind) << c.name;
        EXPECT_EQ(fields.data_format, c.data) << c.name;
        EXPECT_EQ(fields.number_format, c.number) << c.name;
        if (std::string(c.warning).empty()) {
            EXPECT_TRUE(warnings.empty()) << c.name;
        } else {
            ASSERT_EQ(warnings.size(), 1u) << c.name;
            if (std::string(c.warning) != "*") {
                EXPECT_EQ(warnings[0], c.warning) << c.name;
            } else {
                EXPECT_EQ(warnings[0].rfind("Rejecting invalid T# ", 0), 0u) << c.name;
            }
        }
    }
}

TEST(TextureBinding, ImageKeyMatchesThePreparedDrawFormula) {
    // Golden values computed outside the runtime from the published mixing steps.
    const Tsharp t{0x00001000, 0x02A00000, 0x00F3C1FF, 0x90FAC000, 0, 0, 0, 0};
    EXPECT_EQ(Vulkan::TsharpImageKey(t, {}), 0x05eb6aa634a419faull);
    EXPECT_EQ(Vulkan::TsharpImageKey(t, {.written = true, .depth = true}),
              0x7e03f2a666d5611eull);
    // The fourth flag is part of the view key only.
    EXPECT_EQ(Vulkan::TsharpImageKey(t, {.fourth = true}), Vulkan::TsharpImageKey(t, {}));
    EXPECT_EQ(Vulkan::TextureViewKey({.written = true, .fourth = true}), 9u);
    EXPECT_EQ(Vulkan::TextureViewKey({.depth = true, .array = true}), 6u);
}

TEST(TextureBinding, ViewCountPerBindKind) {
    struct Case {
        uint32_t kind;
        uint32_t base;
        uint32_t last;
        uint32_t views;
    };
    const Case cases[] = {
        {0, 2, 5, 1}, {1, 2, 5, 4}, {1, 0, 0, 1}, {1, 0, 15, 16}, {1, 5, 2, 0}, {2, 2, 5, 1},
    };
    for (const Case& c : cases) {
        Tsharp t = MakeT(0x10000, 10, 0);
        t[3] |= c.base << 12 | c.last << 16;
        EXPECT_EQ(Vulkan::TextureViewCount(c.kind, t), c.views)
            << "kind " << c.kind << " levels " << c.base << "-" << c.last;
    }
}

// ---- Texture-view memo.

class ViewMemoTest : public ::testing::Test {
protected:
    TextureViewMemo memo;
    // Three T#s and a key that puts them all in set 5.
    const Tsharp a = MakeT(0x10000, 10, 0);
    const Tsharp b = MakeT(0x20000, 10, 0);
    const Tsharp c = MakeT(0x30000, 10, 0);
    static constexpr uint64_t kSet5 = 5 | (1ull << 40);

    Vulkan::TextureViewEntry* Find(const Tsharp& t, TextureViewFlags flags = {},
                                   uint64_t mask = 0) {
        return memo.Find(t, flags, kSet5, mask);
    }
};

TEST_F(ViewMemoTest, HitKeepsTheRememberedImage) {
    memo.BeginPass();
    Vulkan::TextureViewEntry* first = Find(a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, &memo.Way(5, 0)) << "a fresh set takes way 0";
    EXPECT_TRUE(first->usable);
    EXPECT_EQ(first->request.info.guest_address, 0x10000u);
    EXPECT_EQ(first->request.info.width, 16u);
    first->remembered_generation = 7;
    first->remembered_image = 3;
    EXPECT_EQ(Find(a), first);
    EXPECT_EQ(first->remembered_image, 3u) << "a hit is not rebuilt";
    // The same words read as depth are another view.
    Vulkan::TextureViewEntry* depth = Find(a, {.written = true});
    EXPECT_EQ(depth, &memo.Way(5, 1));
    EXPECT_EQ(depth->remembered_image, Vulkan::kNoImageId);
    EXPECT_TRUE(depth->request.view.writable);
}

TEST_F(ViewMemoTest, MissReplacesTheLeastRecentlyUsedWay) {
    memo.BeginPass();
    Find(a);
    Find(b);
    Find(a); // b is now the older
    memo.BeginPass();
    Vulkan::TextureViewEntry* entry = Find(c);
    EXPECT_EQ(entry, &memo.Way(5, 1));
    EXPECT_EQ(memo.Way(5, 0).tsharp, a);
    EXPECT_EQ(entry->remembered_generation, ~uint64_t{0}) << "a rebuilt entry forgets its image";
}

TEST_F(ViewMemoTest, ClaimedWaysAreSkippedThenOverflowIsUsedUpToItsCapacity) {
    memo.BeginPass();
    Vulkan::TextureViewEntry* ea = Find(a);
    Vulkan::TextureViewEntry* eb = Find(b);
    memo.Claim(*eb); // the older way a is free: c takes it
    EXPECT_EQ(Find(c), ea);
    memo.Claim(*ea);
    // Both ways claimed: every further T# of the set takes a pool entry.
    std::vector<Vulkan::TextureViewEntry*> pooled;
    for (uint32_t i = 0; i < TextureViewMemo::kOverflow; ++i) {
        Vulkan::TextureViewEntry* e = Find(MakeT(0x100000 + i * 0x1000, 10, 0));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_TRUE(memo.IsOverflow(e));
        pooled.push_back(e);
    }
    EXPECT_EQ(memo.OverflowUsed(), TextureViewMemo::kOverflow);
    EXPECT_EQ(Find(MakeT(0x900000, 10, 0)), nullptr) << "the 65th entry of a pass has no room";
    // The next pass claims nothing yet and has an empty pool.
    memo.BeginPass();
    EXPECT_FALSE(memo.IsClaimed(*ea));
    EXPECT_EQ(memo.OverflowUsed(), 0u);
    EXPECT_FALSE(memo.IsOverflow(Find(MakeT(0x900000, 10, 0))));
}

TEST_F(ViewMemoTest, PoolEntriesOfAnEarlierPassAreRebuilt) {
    memo.BeginPass();
    memo.Claim(*Find(a));
    memo.Claim(*Find(b));
    Vulkan::TextureViewEntry* pooled = Find(c);
    ASSERT_TRUE(memo.IsOverflow(pooled));
    pooled->remembered_image = 9;
    memo.BeginPass();
    memo.Claim(*Find(a));
    memo.Claim(*Find(b));
    Vulkan::TextureViewEntry* again = Find(c);
    EXPECT_EQ(again, pooled);
    EXPECT_EQ(again->remembered_image, Vulkan::kNoImageId);
}

TEST_F(ViewMemoTest, MaskBit5RebuildsEveryLookup) {
    memo.BeginPass();
    Vulkan::TextureViewEntry* first = Find(a);
    first->remembered_image = 4;
    Vulkan::TextureViewEntry* again = Find(a, {}, TextureViewMemo::kDisableBit);
    EXPECT_EQ(again->remembered_image, Vulkan::kNoImageId);
    EXPECT_EQ(again->tsharp, a);
    again->remembered_image = 4;
    EXPECT_EQ(Find(a)->remembered_image, 4u) << "with the bit clear the entry is found again";
}

TEST_F(ViewMemoTest, WordsTheDescriptionCannotTakeAreNotUsable) {
    struct Case {
        const char* name;
        Tsharp t;
        TextureViewFlags flags;
        const char* reason;
    };
    Tsharp bad_select = MakeT(0x10000, 10, 0);
    bad_select[3] = (bad_select[3] & ~0xFFFu) | (3 | 5 << 3 | 6 << 6 | 7 << 9);
    Tsharp bad_tiling = MakeT(0x20000, 10, 0);
    bad_tiling[3] |= 31u << 20;
    const Case cases[] = {
        {"select code 3", bad_select, {}, "invalid component select"},
        {"8_8_8_8 read as depth", MakeT(0x30000, 10, 0), {.depth = true},
         "format without a depth form"},
        {"linear general tiling", bad_tiling, {}, "linear general texture"},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        memo.BeginPass();
        const Vulkan::TextureViewEntry* entry = memo.Find(c.t, c.flags, 7, 0);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_FALSE(entry->usable) << c.name;
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings[0].find("bound as the null image"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    }
}

// ---- Texture-set memo.

TEST(TextureBinding, TextureSetMemoHitsAndMissesByReason) {
    Vulkan::TextureSetMemo memo;
    using Answer = Vulkan::TextureSetMemo::Answer;
    int stage_a = 0;
    int stage_b = 0;
    const std::vector<uint64_t> keys{11, 22, 33};
    Vulkan::TextureSetMemo::StageFacts facts{.stage = &stage_a, .image_count = 3};
    auto first = memo.Find(facts, keys, 5);
    ASSERT_EQ(first.answer, Answer::Miss);
    EXPECT_EQ(memo.Stats().other_key, 1u);
    // A handed-back slot that was never stored misses on its generation.
    EXPECT_EQ(memo.Find(facts, keys, 5).answer, Answer::Miss);
    EXPECT_EQ(memo.Stats().generation, 1u);
    auto slot = memo.Find(facts, keys, 5).slot;
    std::vector<Vulkan::TextureSetMemo::Record> records(3);
    records[1].image = 8;
    memo.Store(*slot, 5, records);
    auto hit = memo.Find(facts, keys, 5);
    ASSERT_EQ(hit.answer, Answer::Hit);
    EXPECT_EQ(hit.slot->Records()[1].image, 8u);
    EXPECT_EQ(hit.slot->count, 3u);
    memo.CountHit();
    // A registration since: generation miss.
    EXPECT_EQ(memo.Find(facts, keys, 6).answer, Answer::Miss);
    EXPECT_EQ(memo.Stats().generation, 3u);
    slot = memo.Find(facts, keys, 6).slot;
    memo.Store(*slot, 6, records);
    // Failed image check: counted, and the slot is incomplete until stored again.
    hit = memo.Find(facts, keys, 6);
    ASSERT_EQ(hit.answer, Answer::Hit);
    memo.FailImageCheck(*hit.slot);
    EXPECT_EQ(memo.Stats().image_check, 1u);
    EXPECT_EQ(memo.Find(facts, keys, 6).answer, Answer::Miss);
    // Same key in the slot but another stage: "other". The key is seeded by the stage, so a
    // slot holding stage a's key for stage b is made by hand.
    slot = memo.Find(facts, keys, 6).slot;
    memo.Store(*slot, 6, records);
    slot->stage = &stage_b;
    EXPECT_EQ(memo.Find(facts, keys, 6).answer, Answer::Miss);
    EXPECT_EQ(memo.Stats().other, 1u);
    EXPECT_EQ(memo.Stats().hits, 1u);
    EXPECT_EQ(memo.Stats().misses, memo.Stats().other_key + memo.Stats().generation +
                                       memo.Stats().image_check + memo.Stats().other);
    EXPECT_EQ(memo.StatsText().rfind("Texture set memo: hits=1 misses=", 0), 0u);
}

TEST(TextureBinding, TextureSetMemoRefusesIneligibleStagesWithoutTouchingSlots) {
    Vulkan::TextureSetMemo memo;
    int stage = 0;
    std::vector<uint64_t> seventeen(17, 3);
    const std::vector<uint64_t> one{3};
    using Facts = Vulkan::TextureSetMemo::StageFacts;
    struct Case {
        const char* name;
        Facts facts;
        std::span<const uint64_t> keys;
    };
    const Case cases[] = {
        {"17 images", {&stage, 17, false, true}, seventeen},
        {"no images", {&stage, 0, false, true}, {}},
        {"switched off or capturing", {&stage, 1, true, true}, one},
        {"written or per-mip image", {&stage, 1, false, false}, one},
    };
    for (const Case& c : cases) {
        for (int repeat = 0; repeat < 2; ++repeat) {
            const auto answer = memo.Find(c.facts, c.keys, 1);
            EXPECT_EQ(answer.answer, Vulkan::TextureSetMemo::Answer::Refused) << c.name;
            EXPECT_EQ(answer.slot, nullptr) << c.name;
        }
    }
    EXPECT_EQ(memo.Stats().misses, 0u);
    EXPECT_EQ(memo.Stats().hits, 0u);
}

// The memo's index keeps compact tags and its pool reuses slots: whatever keys collide or how
// many sets pass through, a hit answers with the records stored for exactly that stage and those
// image keys. Keys are forced by a hook: the first image key picks the forced key.
struct SetMemoRig {
    Vulkan::TextureSetMemo memo;
    std::vector<int> stages = std::vector<int>(4);

    Vulkan::TextureSetMemo::Lookup Find(uint32_t s, const std::vector<uint64_t>& keys) {
        const Vulkan::TextureSetMemo::StageFacts facts{
            .stage = &stages[s], .image_count = static_cast<uint32_t>(keys.size())};
        return memo.Find(facts, keys, 1);
    }
    // Fills a slot a miss handed back with records naming `image`, `image` + 1, ...
    void Fill(Vulkan::TextureSetMemo::Slot& slot, size_t count, uint32_t image) {
        std::vector<Vulkan::TextureSetMemo::Record> records(count);
        for (size_t i = 0; i < count; ++i) {
            records[i].image = image + static_cast<uint32_t>(i);
        }
        memo.Store(slot, 1, records);
    }
    // The first record's image of a hit, after checking the rest follow it.
    static uint32_t Answer(Vulkan::TextureSetMemo::Slot& slot) {
        const auto records = slot.Records();
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].image, records[0].image + i);
        }
        return records.empty() ? Vulkan::kNoImageId : records[0].image;
    }

    // Stores set (stage s, image keys) with records naming `image`.
    void Store(uint32_t s, const std::vector<uint64_t>& keys, uint32_t image) {
        const auto found = Find(s, keys);
        ASSERT_EQ(found.answer, Vulkan::TextureSetMemo::Answer::Miss);
        Fill(*found.slot, keys.size(), image);
    }
    // The first record's image of a hit, or kNoImageId for a miss (the slot is then dropped).
    uint32_t Hit(uint32_t s, const std::vector<uint64_t>& keys) {
        const auto found = Find(s, keys);
        if (found.answer != Vulkan::TextureSetMemo::Answer::Hit) {
            memo.Drop(*found.slot);
            return Vulkan::kNoImageId;
        }
        return Answer(*found.slot);
    }
    // As a bind does: a hit's image, or kNoImageId for a miss, whose set is then stored.
    uint32_t HitOrStore(uint32_t s, const std::vector<uint64_t>& keys, uint32_t image) {
        const auto found = Find(s, keys);
        if (found.answer != Vulkan::TextureSetMemo::Answer::Hit) {
            Fill(*found.slot, keys.size(), image);
            return Vulkan::kNoImageId;
        }
        return Answer(*found.slot);
    }
    // Drops a set the memo holds, freeing its way.
    void Forget(uint32_t s, const std::vector<uint64_t>& keys) {
        const auto found = Find(s, keys);
        ASSERT_EQ(found.answer, Vulkan::TextureSetMemo::Answer::Hit);
        memo.Drop(*found.slot);
    }
};

TEST(TextureBinding, TextureSetMemoKeepsCollidingKeysApart) {
    struct Set {
        uint32_t stage;
        std::vector<uint64_t> keys;
        uint32_t image;
    };
    // The second and third differ by their stage alone; the last holds more images than a slot
    // keeps inline.
    const Set sets[] = {{0, {1}, 100}, {0, {2}, 200}, {1, {2}, 300}, {0, {3, 4, 5, 6, 7, 8}, 400}};
    constexpr size_t kSetCount = std::size(sets);
    struct Case {
        const char* name;
        Vulkan::TextureSetMemo::KeyFunction key;
        // Sets whose forced key another set shares: the memo holds one set a key, so these give
        // up each other's slot, and only these may miss.
        std::array<bool, kSetCount> shares_key;
    };
    const Case cases[] = {
        // Same bucket and tag, other keys: the index alone cannot tell them apart. The forced
        // key ignores the stage, so the two sets of image key 2 share one.
        {"index collision",
         [](const void*, std::span<const uint64_t> keys) -> uint64_t {
             return 0xABCD000000000000ull | (keys[0] & 0xFF) << 16;
         },
         {false, true, true, false}},
        // One key for every set: only the slot's stage and image keys tell them apart.
        {"key collision",
         [](const void*, std::span<const uint64_t>) -> uint64_t { return 0x1234567ull; },
         {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetMemoRig rig;
        rig.memo.SetKeyFunctionForTest(c.key);
        // A set just stored is there: the next lookup of it hits with its own records.
        for (const Set& set : sets) {
            rig.Store(set.stage, set.keys, set.image);
            EXPECT_EQ(rig.Hit(set.stage, set.keys), set.image) << set.image;
        }
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            for (size_t i = 0; i < kSetCount; ++i) {
                const Set& set = sets[i];
                const uint32_t first = rig.HitOrStore(set.stage, set.keys, set.image);
                if (c.shares_key[i]) {
                    // Its slot may hold the other set of its key now; never that set's records.
                    EXPECT_TRUE(first == set.image || first == Vulkan::kNoImageId) << first;
                } else {
                    EXPECT_EQ(first, set.image);
                }
                // Hit or stored just now, it hits.
                EXPECT_EQ(rig.HitOrStore(set.stage, set.keys, set.image), set.image);
            }
        }
    }

    // Distinct keys in one bucket all stay: each was stored once and hits.
    SetMemoRig rig;
    rig.memo.SetKeyFunctionForTest(cases[0].key);
    constexpr uint32_t kWays = Vulkan::TextureSetMemo::kWays;
    for (uint32_t k = 0; k < kWays; ++k) {
        rig.Store(0, {k}, 1000 * (k + 1));
    }
    for (int round = 0; round < 2; ++round) {
        for (uint32_t k = 0; k < kWays; ++k) {
            EXPECT_EQ(rig.Hit(0, {k}), 1000 * (k + 1)) << k;
        }
    }
    // A ninth gives up exactly one of them. With the ninth dropped again its way is free, so the
    // lookups below give up nothing more: all but one hit with their own records.
    rig.Store(0, {99}, 99000);
    EXPECT_EQ(rig.Hit(0, {99}), 99000u);
    rig.Forget(0, {99});
    uint32_t given_up = 0;
    for (uint32_t k = 0; k < kWays; ++k) {
        const uint32_t image = rig.Hit(0, {k});
        EXPECT_TRUE(image == 1000 * (k + 1) || image == Vulkan::kNoImageId) << k;
        given_up += image == Vulkan::kNoImageId ? 1 : 0;
    }
    EXPECT_LE(given_up, 1u);
}

// More sets than the pool holds: slots are reused, and the sets hit since the clock last passed
// are the ones kept; every answer is the set's own.
TEST(TextureBinding, TextureSetMemoReusesItsPoolWithoutMixingSets) {
    SetMemoRig rig;
    constexpr uint32_t kSets = Vulkan::TextureSetMemo::kSlots + 300;
    for (uint32_t k = 0; k < kSets; ++k) {
        rig.Store(k % 2, {k, k + 1}, 10 * k);
    }
    uint32_t hits = 0;
    for (uint32_t k = 0; k < kSets; ++k) {
        const uint32_t image = rig.Hit(k % 2, {k, k + 1});
        EXPECT_TRUE(image == 10 * k || image == Vulkan::kNoImageId) << k;
        hits += image != Vulkan::kNoImageId ? 1 : 0;
    }
    EXPECT_GT(hits, 0u);
    // A working set that fits stays: stored once, it hits on every later round.
    SetMemoRig steady;
    for (uint32_t k = 0; k < 256; ++k) {
        steady.Store(0, {k * 7919}, 5 * k + 1);
    }
    for (int round = 0; round < 3; ++round) {
        for (uint32_t k = 0; k < 256; ++k) {
            EXPECT_EQ(steady.Hit(0, {k * 7919}), 5 * k + 1) << k;
        }
    }
}

// ---- Layouts.

TEST(TextureBinding, TextureLayoutTable) {
    using L = vk::ImageLayout;
    using VideoCore::ForceGeneral;
    using VideoCore::Target;
    struct Case {
        const char* name;
        uint32_t bits;
        bool depth;
        bool written;
        bool feedback;
        Vulkan::ImageTransition expected;
    };
    const Case cases[] = {
        {"target, loop supported", Target, false, false, true,
         {L::eAttachmentFeedbackLoopOptimalEXT, 0x8000, 0x20, true}},
        {"target, no loop", Target, false, false, false, {L::eGeneral, 0x10000, 0x60, true}},
        {"force general", ForceGeneral, false, true, true, {L::eGeneral, 0x10000, 0x60, true}},
        {"storage", 0, false, true, true, {L::eGeneral, 0x10000, 0x60, false}},
        {"depth target sampled", Target, true, false, true,
         {L::eDepthStencilReadOnlyOptimal, 0x10000, 0x20, false}},
        {"sampled depth", 0, true, false, false,
         {L::eDepthStencilReadOnlyOptimal, 0x10000, 0x20, false}},
        {"sampled colour", 0, false, false, true,
         {L::eShaderReadOnlyOptimal, 0x10000, 0x20, false}},
    };
    for (const Case& c : cases) {
        const Vulkan::ImageTransition t =
            Vulkan::TextureTransition(c.bits, c.depth, c.written, c.feedback);
        EXPECT_EQ(t.layout, c.expected.layout) << c.name;
        EXPECT_EQ(t.stage, c.expected.stage) << c.name;
        EXPECT_EQ(t.access, c.expected.access) << c.name;
        EXPECT_EQ(t.whole_image, c.expected.whole_image) << c.name;
    }
}

TEST(TextureBinding, DepthTargetLayoutTable) {
    using L = vk::ImageLayout;
    struct Case {
        bool stencil_aspect;
        bool stencil_enabled;
        bool written;
        L layout;
    };
    const Case cases[] = {
        {true, true, true, L::eDepthStencilAttachmentOptimal},
        {true, true, false, L::eDepthReadOnlyStencilAttachmentOptimal},
        {true, false, true, L::eDepthStencilAttachmentOptimal},
        {true, false, false, L::eDepthStencilReadOnlyOptimal},
        {false, true, true, L::eDepthAttachmentOptimal},
        {false, false, true, L::eDepthAttachmentOptimal},
        {false, true, false, L::eDepthReadOnlyOptimal},
        {false, false, false, L::eDepthReadOnlyOptimal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::DepthTargetLayout(c.stencil_aspect, c.stencil_enabled, c.written),
                  c.layout)
            << c.stencil_aspect << c.stencil_enabled << c.written;
    }
}

TEST(TextureBinding, SecondWrittenBindingForcesGeneral) {
    struct Case {
        bool first_written;
        bool second_written;
        uint32_t bits;
    };
    const Case cases[] = {
        {false, false, VideoCore::Bound},
        {false, true, VideoCore::Bound | VideoCore::ForceGeneral},
        {true, false, VideoCore::Bound},
        {true, true, VideoCore::Bound | VideoCore::ForceGeneral},
    };
    for (const Case& c : cases) {
        uint32_t bits = 0;
        Vulkan::MarkTextureBound(bits, c.first_written);
        EXPECT_EQ(bits, VideoCore::Bound) << "a first binding is never forced";
        Vulkan::MarkTextureBound(bits, c.second_written);
        EXPECT_EQ(bits, c.bits) << c.first_written << c.second_written;
    }
}

} // namespace

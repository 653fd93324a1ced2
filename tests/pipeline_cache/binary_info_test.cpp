// Finding a program's binary information behind its code in guest memory, and the stage hash.
#include <cstdint>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/kernel/memory/memory_natives.h"
#include "tests/pipeline_cache/program_memory_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_program.h"

namespace PipelineCacheTest {
namespace {

using Vulkan::BinaryInfo;
using Vulkan::SearchBinaryInfo;

class BinaryInfoSearch : public ProgramMemoryTest {};

TEST_F(BinaryInfoSearch, Table) {
    // Each case writes into a zeroed arena; `code` is where the program starts.
    struct Case {
        const char* name;
        uint64_t code;
        uint64_t record; // where the record is written
        uint32_t lead_words[2]; // the program's first two words (0 keeps them zero)
        uint32_t length;
        std::optional<uint64_t> expect_hash;
    };
    constexpr uint64_t kEnd = ProgramMemoryTest::kArenaSize;
    const Case cases[] = {
        // 0xBEEB03FF, 3: the record is at word 2 + 2 * 3.
        {"lead word", 0x100, 0x100 + 8 * 4, {0xBEEB03FF, 3}, 8, 0x1111},
        // The lead word's offset holds no tag: the scan still finds a later record.
        {"lead word, wrong offset", 0x100, 0x100 + 40 * 4, {0xBEEB03FF, 1}, 40, 0x2222},
        {"scan", 0x200, 0x200 + 100 * 4, {0xBF810000, 0}, 100, 0x3333},
        {"scan, record first", 0x300, 0x300, {0, 0}, 0, 0x4444},
        // The last full record that fits the 64 KiB window.
        {"scan, last word of the window", 0x0, 16383 * 4, {0, 0}, 16383, 0x5555},
        // A record in the mapping's last 24 bytes, with a program reaching the mapping's end.
        {"record in the last bytes", kEnd - 0x1000, kEnd - 24, {0, 0}, (0x1000 - 24) / 4,
         0x6666},
        // The record says the code runs past the mapping's end: unavailable.
        {"code past the mapping", kEnd - 0x1000, kEnd - 24, {0, 0}, 0x1000, std::nullopt},
    };
    for (const Case& c : cases) {
        std::memset(Arena(0), 0, kArenaSize);
        if (c.lead_words[0] != 0) {
            Arena(c.code)[0] = c.lead_words[0];
            Arena(c.code)[1] = c.lead_words[1];
        }
        WriteBinaryInfo(Arena(c.record), c.length, c.expect_hash.value_or(0x9999));
        const std::optional<BinaryInfo> found = SearchBinaryInfo(At(c.code));
        ASSERT_EQ(found.has_value(), c.expect_hash.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(found->hash, *c.expect_hash) << c.name;
            EXPECT_EQ(found->length_words, c.length) << c.name;
        }
    }
}

TEST_F(BinaryInfoSearch, AddressZeroIsAnAbsentStage) {
    EXPECT_FALSE(SearchBinaryInfo(0).has_value());
}

TEST_F(BinaryInfoSearch, UnmappedProgramIsUnavailable) {
    EXPECT_FALSE(SearchBinaryInfo(At(kArenaSize) + 0x1000).has_value());
}

// A program address a game sets to garbage: the stage is unavailable (its draw is dropped with
// the line), never a stop.
TEST_F(BinaryInfoSearch, NoTagInTheFirst64KiBIsUnavailable) {
    // A record one word past the window is not looked at.
    WriteBinaryInfo(Arena(16385 * 4), 4, 0x77);
    EXPECT_FALSE(SearchBinaryInfo(At(0)).has_value());
}

TEST_F(BinaryInfoSearch, TagCutByTheMappingsEndIsUnavailable) {
    // Only 16 bytes of the record are mapped: reading the hash would run off the mapping.
    std::memcpy(Arena(kArenaSize - 16), "OrbShdr", 7);
    EXPECT_FALSE(SearchBinaryInfo(At(kArenaSize - 16)).has_value());
}

// A program met again is answered without a search, and every change to what the search reads
// is seen: the memo answers what a search answers now.
TEST_F(BinaryInfoSearch, MemoSeesEveryChangeASearchWould) {
    constexpr uint64_t kCode = 0x1000;
    constexpr uint32_t kLead = 0xBEEB03FF;
    struct Case {
        const char* name;
        bool lead; // the first program starts with the lead word; else it is found by the scan
        std::function<void(BinaryInfoSearch&)> change;
        std::optional<uint64_t> expect_hash; // after the change
        bool hit;                            // answered from the memo
    };
    // The first program: 40 code words, its record behind them with hash 0xA1.
    const auto place_first = [](BinaryInfoSearch& t, bool lead) {
        std::memset(t.Arena(0), 0, 0x4000);
        if (lead) {
            t.Arena(kCode)[0] = kLead;
            t.Arena(kCode)[1] = 19; // record at word 2 + 2 * 19 = 40
        }
        WriteBinaryInfo(t.Arena(kCode + 40 * 4), 40, 0xA1);
    };
    const Case cases[] = {
        {"nothing changed, lead word", true, nullptr, 0xA1, true},
        {"nothing changed, scan", false, nullptr, 0xA1, true},
        {"a code word changed", false, [](BinaryInfoSearch& t) { t.Arena(kCode)[5] = 0xBF810000; },
         0xA1, true},
        {"the record's hash rewritten", true,
         [](BinaryInfoSearch& t) { WriteBinaryInfo(t.Arena(kCode + 40 * 4), 40, 0xB2); }, 0xB2,
         false},
        {"the record's length rewritten", false,
         [](BinaryInfoSearch& t) { WriteBinaryInfo(t.Arena(kCode + 40 * 4), 30, 0xA1); }, 0xA1,
         false},
        // A shorter program over the old one: the stale record further on is not its own.
        {"a shorter program with the lead word", true,
         [](BinaryInfoSearch& t) {
             t.Arena(kCode)[1] = 9;
             WriteBinaryInfo(t.Arena(kCode + 20 * 4), 20, 0xC3);
         },
         0xC3, false},
        {"a shorter program found by the scan", false,
         [](BinaryInfoSearch& t) { WriteBinaryInfo(t.Arena(kCode + 20 * 4), 20, 0xC3); }, 0xC3,
         false},
        {"the scanned program gains the lead word", false,
         [](BinaryInfoSearch& t) {
             t.Arena(kCode)[0] = kLead;
             t.Arena(kCode)[1] = 29;
             WriteBinaryInfo(t.Arena(kCode + 60 * 4), 60, 0xD4);
         },
         0xD4, false},
        {"the lead word's program loses it", true,
         [](BinaryInfoSearch& t) {
             t.Arena(kCode)[0] = 0;
             WriteBinaryInfo(t.Arena(kCode + 10 * 4), 10, 0xE5);
         },
         0xE5, false},
        {"the record's tag erased", true,
         [](BinaryInfoSearch& t) { std::memset(t.Arena(kCode + 40 * 4), 0, 8); }, std::nullopt,
         false},
        // The memo must not read the words where the program was: they are gone.
        {"the program's memory unmapped", true,
         [](BinaryInfoSearch& t) { ASSERT_EQ(libkernel::guest_munmap(t.Arena(0), 0x4000), 0); },
         std::nullopt, false},
    };
    // Found again by address, and from the entry the first find kept (a repeat proof's way).
    for (const bool from_slot : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(from_slot ? "from the kept entry" : "by address");
            Unmap();
            Map();
            place_first(*this, c.lead);
            Vulkan::BinaryInfoMemo memo;
            uint32_t slot = Vulkan::BinaryInfoMemo::kNoSlot;
            const std::optional<BinaryInfo> first = memo.FindAt(At(kCode), slot);
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(first->hash, 0xA1u);
            EXPECT_EQ(memo.Hits(), 0u);
            ASSERT_NE(slot, Vulkan::BinaryInfoMemo::kNoSlot);
            if (c.change) {
                c.change(*this);
            }
            const std::optional<BinaryInfo> again =
                from_slot ? memo.FindAt(At(kCode), slot) : memo.Find(At(kCode));
            ASSERT_EQ(again.has_value(), c.expect_hash.has_value());
            if (again) {
                EXPECT_EQ(again->hash, *c.expect_hash);
                const std::optional<BinaryInfo> searched = SearchBinaryInfo(At(kCode));
                ASSERT_TRUE(searched.has_value());
                EXPECT_EQ(again->length_words, searched->length_words);
            }
            EXPECT_EQ(memo.Hits(), c.hit ? 1u : 0u);
        }
    }
}

// A kept entry is only a starting point: one that now holds another program, or none, is not
// taken for the program asked, and the find moves the kept place to the program's entry.
TEST_F(BinaryInfoSearch, MemoKeptEntryAnswersOnlyForItsOwnProgram) {
    std::memset(Arena(0), 0, kArenaSize);
    // Two programs in one set of the memo, so one's entry sits where the other's would.
    const uint64_t a = 0x0;
    uint64_t b = 0x100;
    while (Vulkan::BinaryInfoMemo::SetOf(At(b)) != Vulkan::BinaryInfoMemo::SetOf(At(a))) {
        b += 0x100;
    }
    ASSERT_LT(b + 0x100, kArenaSize);
    WriteBinaryInfo(Arena(a + 64), 16, 0xAAAA);
    WriteBinaryInfo(Arena(b + 64), 16, 0xBBBB);
    struct Case {
        const char* name;
        uint32_t slot; // where the find starts
        bool hit;
    };
    Vulkan::BinaryInfoMemo probe;
    uint32_t slot_a = Vulkan::BinaryInfoMemo::kNoSlot;
    ASSERT_TRUE(probe.FindAt(At(a), slot_a).has_value());
    const Case cases[] = {
        {"program a's entry, asked for b", slot_a, false},
        {"no entry", Vulkan::BinaryInfoMemo::kNoSlot, false},
        {"past the last entry", Vulkan::BinaryInfoMemo::kSets * Vulkan::BinaryInfoMemo::kWays,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::BinaryInfoMemo memo;
        uint32_t kept_a = Vulkan::BinaryInfoMemo::kNoSlot;
        ASSERT_TRUE(memo.FindAt(At(a), kept_a).has_value());
        ASSERT_EQ(kept_a, slot_a);
        uint32_t slot = c.slot;
        const std::optional<BinaryInfo> found = memo.FindAt(At(b), slot);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->hash, 0xBBBBu);
        EXPECT_EQ(memo.Hits(), 0u);
        EXPECT_NE(slot, slot_a);
        // From b's own entry now: a hit, as a find by address is.
        const std::optional<BinaryInfo> again = memo.FindAt(At(b), slot);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->hash, 0xBBBBu);
        EXPECT_EQ(memo.Hits(), 1u);
        EXPECT_EQ(memo.Find(At(a))->hash, 0xAAAAu);
        EXPECT_EQ(memo.Hits(), 2u);
    }
}

// A frame's draws take turns among a few dozen programs, laid out as games lay them out: each
// program met in one round is answered without a search in the next, whatever their spacing.
TEST_F(BinaryInfoSearch, MemoKeepsEveryProgramOfAFrameWhateverTheirSpacing) {
    struct Case {
        const char* name;
        uint64_t first; // offset of the first program
        uint64_t step;  // from one program to the next
        uint32_t count;
    };
    const Case cases[] = {
        {"packed 256 bytes apart", 0x100, 0x100, 16},
        {"one per page", 0x1000, 0x1000, 16},
        {"one per page, more programs than sets", 0x0, 0x1000, 24},
        {"two pages apart", 0x2000, 0x2000, 12},
        {"1 KiB apart from an odd page", 0x3400, 0x400, 32},
        {"16 KiB apart", 0x0, 0x4000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(Arena(0), 0, kArenaSize);
        for (uint32_t i = 0; i < c.count; ++i) {
            WriteBinaryInfo(Arena(c.first + i * c.step + 64), 16, 0xC0DE0000 + i);
        }
        Vulkan::BinaryInfoMemo memo;
        for (int round = 0; round < 2; ++round) {
            for (uint32_t i = 0; i < c.count; ++i) {
                const std::optional<BinaryInfo> found = memo.Find(At(c.first + i * c.step));
                ASSERT_TRUE(found.has_value()) << i;
                EXPECT_EQ(found->hash, 0xC0DE0000u + i);
            }
            EXPECT_EQ(memo.Hits(), round == 0 ? 0u : c.count);
        }
    }
}

TEST(StageHash, Formula) {
    struct Case {
        uint64_t hash;
        uint64_t permutation;
        uint64_t expect;
    };
    const Case cases[] = {
        {0, 0, 0x9E3779B9},
        {1, 0, 1 ^ (0x9E3779B9 + 0x1000)},
        {1, 1, 1 ^ (0x9E3779BA + 0x1000)},
        {0x10, 2, 0x10 ^ (2 + 0x9E3779B9 + 0x10000 + 1)},
        // Wraps in 64 bits: the shifted-left hash loses its top bits.
        {0xFFFF'FFFF'FFFF'FFFF, 0,
         0xFFFF'FFFF'FFFF'FFFF ^ (0x9E3779B9 + 0xFFFF'FFFF'FFFF'F000 + 0x0FFF'FFFF'FFFF'FFFF)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::StageHash(c.hash, c.permutation), c.expect) << c.hash;
    }
    EXPECT_NE(Vulkan::StageHash(0x1234, 0), Vulkan::StageHash(0x1234, 1));
}

} // namespace
} // namespace PipelineCacheTest

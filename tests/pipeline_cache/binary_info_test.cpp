// Finding a program's binary information behind its code in guest memory, and the stage hash.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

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

// Random guest code pages through the binary-information search, with the search compiled under
// AddressSanitizer: a read outside the mapping faults, one outside the record is a finding.
#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "tests/pipeline_cache/program_memory_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_info.h"

namespace PipelineCacheTest {
namespace {

class BinaryInfoFuzz : public ProgramMemoryTest {};

// Without the lead word: the first word at which the tag starts and a whole record fits.
std::optional<uint32_t> FirstWholeRecord(std::span<const uint32_t> view) {
    const uint64_t limit = std::min<uint64_t>(view.size(), Vulkan::kBinaryInfoScanWords);
    for (uint64_t at = 0; at < limit; ++at) {
        if (view.size() - at >= Vulkan::kBinaryInfoBytes / 4 &&
            std::memcmp(view.data() + at, "OrbShdr", 7) == 0) {
            return static_cast<uint32_t>(at);
        }
    }
    return std::nullopt;
}

TEST_F(BinaryInfoFuzz, RandomCodePages) {
    std::mt19937_64 rng(83);
    const uint32_t words = kArenaSize / 4;
    for (int round = 0; round < 1500; ++round) {
        uint32_t* arena = Arena(0);
        for (uint32_t i = 0; i < words; ++i) {
            arena[i] = static_cast<uint32_t>(rng());
        }
        // Programs often sit near the mapping's end, where a scan or record would run off it.
        const uint32_t start = rng() % 2 ? static_cast<uint32_t>(rng() % words)
                                         : words - 1 - static_cast<uint32_t>(rng() % 64);
        switch (rng() % 4) {
        case 0: // a lead word with a random literal count
            arena[start] = Vulkan::kBinaryInfoLeadWord;
            if (start + 1 < words) {
                arena[start + 1] = static_cast<uint32_t>(rng() % 0x10000);
            }
            break;
        case 1: { // a tag somewhere after the start, possibly cut by the mapping's end
            const uint32_t at = start + static_cast<uint32_t>(rng() % (words - start));
            std::memcpy(arena + at, "OrbShdr", std::min<size_t>(7, (words - at) * 4));
            break;
        }
        default:
            break;
        }
        const uint64_t address = At(uint64_t{start} * 4);
        const uint64_t readable = (kArenaSize - uint64_t{start} * 4) / 4;
        const std::span<const uint32_t> view(arena + start, readable);
        const std::optional<uint32_t> at = Vulkan::LocateBinaryInfo(view);
        if (arena[start] != Vulkan::kBinaryInfoLeadWord) {
            EXPECT_EQ(at, FirstWholeRecord(view)) << "round " << round;
        }
        if (!at) {
            continue; // the search would stop the process, as it should
        }
        ASSERT_LE(*at + 6ull, readable);
        const std::optional<Vulkan::BinaryInfo> found = Vulkan::SearchBinaryInfo(address);
        if (found) {
            EXPECT_LE(uint64_t{found->length_words}, readable);
        }
    }
}

} // namespace
} // namespace PipelineCacheTest

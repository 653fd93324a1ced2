// The stream-reuse memo: an earlier copy answers only for the same range, the same bytes, the
// same submission and the same lap of the ring; a newer copy of a range replaces the older; a
// stamped copy answers without its bytes while the facts it was stamped with hold.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/stream_reuse.h"

namespace VideoCore {
namespace {

constexpr uint64_t kAddr = 0x4000'2000;
constexpr uint64_t kOffset = 0x1C0;
constexpr uint64_t kTick = 7;
constexpr uint64_t kLap = 2;

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 3);
    }
    return bytes;
}

TEST(StreamReuse, AnEarlierCopyAnswersOnlyForTheSameBytesSubmissionAndLap) {
    const std::vector<uint8_t> copied = Bytes(48, 1);
    std::vector<uint8_t> last_byte_changed = copied;
    last_byte_changed.back() ^= 0x80;
    struct Case {
        const char* name;
        uint64_t addr;
        std::vector<uint8_t> bytes;
        uint64_t tick;
        uint64_t lap;
        std::optional<uint64_t> offset;
    };
    const Case cases[] = {
        {"the same", kAddr, copied, kTick, kLap, kOffset},
        {"the last byte rewritten", kAddr, last_byte_changed, kTick, kLap, std::nullopt},
        {"fewer bytes of the range", kAddr, Bytes(32, 1), kTick, kLap, std::nullopt},
        {"another range", kAddr + 0x40, copied, kTick, kLap, std::nullopt},
        {"a later submission", kAddr, copied, kTick + 1, kLap, std::nullopt},
        {"a later lap of the ring", kAddr, copied, kTick, kLap + 1, std::nullopt},
        {"no bytes", kAddr, {}, kTick, kLap, std::nullopt},
    };
    StreamReuse memo;
    EXPECT_EQ(memo.Find(kAddr, copied, kTick, kLap), std::nullopt) << "nothing remembered yet";
    memo.Remember(kAddr, copied, kOffset, kTick, kLap);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memo.Find(c.addr, c.bytes, c.tick, c.lap), c.offset);
    }
}

TEST(StreamReuse, ANewerCopyOfTheRangeReplacesTheOlder) {
    StreamReuse memo;
    const std::vector<uint8_t> first = Bytes(StreamReuse::kMaxBytes, 5);
    const std::vector<uint8_t> second = Bytes(StreamReuse::kMaxBytes, 9);
    memo.Remember(kAddr, first, kOffset, kTick, kLap);
    memo.Remember(kAddr, second, kOffset + 0x100, kTick, kLap);
    EXPECT_EQ(memo.Find(kAddr, first, kTick, kLap), std::nullopt);
    EXPECT_EQ(memo.Find(kAddr, second, kTick, kLap), kOffset + 0x100);
    // Longer than a remembered copy: the range's entry is dropped, not cut.
    memo.Remember(kAddr, Bytes(StreamReuse::kMaxBytes + 1, 9), kOffset + 0x200, kTick, kLap);
    EXPECT_EQ(memo.Find(kAddr, second, kTick, kLap), std::nullopt);
}

// A stamped copy answers without its bytes only for the same range, facts, submission and lap;
// a newer copy of the range drops the stamp until it is stamped itself.
TEST(StreamReuse, AStampedCopyAnswersOnlyForTheSameFacts) {
    const std::vector<uint8_t> copied = Bytes(12, 3);
    const StreamReuse::Unchanged facts{.stamp = 40, .readbacks = 5};
    struct Case {
        const char* name;
        uint64_t addr;
        uint32_t size;
        StreamReuse::Unchanged facts;
        uint64_t tick;
        uint64_t lap;
        std::optional<uint64_t> offset;
    };
    const Case cases[] = {
        {"the same", kAddr, 12, facts, kTick, kLap, kOffset},
        {"the range rewritten and uploaded since", kAddr, 12, {42, 5}, kTick, kLap, std::nullopt},
        {"an image read back since", kAddr, 12, {40, 6}, kTick, kLap, std::nullopt},
        {"fewer bytes", kAddr, 8, facts, kTick, kLap, std::nullopt},
        {"another range", kAddr + 2, 12, facts, kTick, kLap, std::nullopt},
        {"a later submission", kAddr, 12, facts, kTick + 1, kLap, std::nullopt},
        {"a later lap", kAddr, 12, facts, kTick, kLap + 1, std::nullopt},
    };
    StreamReuse memo;
    memo.Remember(kAddr, copied, kOffset, kTick, kLap);
    EXPECT_EQ(memo.FindUnchanged(kAddr, 12, facts, kTick, kLap), std::nullopt) << "not stamped";
    memo.Stamp(kAddr, 12, facts);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memo.FindUnchanged(c.addr, c.size, c.facts, c.tick, c.lap), c.offset);
    }
    memo.Remember(kAddr, Bytes(12, 9), kOffset + 0x40, kTick, kLap);
    EXPECT_EQ(memo.FindUnchanged(kAddr, 12, facts, kTick, kLap), std::nullopt);
    memo.Stamp(kAddr, 12, std::nullopt);
    EXPECT_EQ(memo.FindUnchanged(kAddr, 12, facts, kTick, kLap), std::nullopt);
    // Reused unstamped: true once per remembered copy, at the reuse that makes the count.
    const auto answers = [&] {
        std::vector<bool> seen;
        for (uint32_t i = 0; i < StreamReuse::kWatchAfterReuses + 2; ++i) {
            seen.push_back(memo.ReusedEnoughToWatch(kAddr, 12));
        }
        return seen;
    };
    std::vector<bool> expected(StreamReuse::kWatchAfterReuses + 2, false);
    expected[StreamReuse::kWatchAfterReuses - 1] = true;
    EXPECT_EQ(answers(), expected);
    EXPECT_FALSE(memo.ReusedEnoughToWatch(kAddr + 2, 12)) << "another range";
    memo.Remember(kAddr, copied, kOffset, kTick, kLap);
    EXPECT_EQ(answers(), expected) << "a new copy counts afresh";
}

} // namespace
} // namespace VideoCore

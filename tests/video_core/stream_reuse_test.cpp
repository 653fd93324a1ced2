// The stream-reuse memo: an earlier copy answers only for the same range, the same bytes, the
// same submission and the same lap of the ring; a newer copy of a range replaces the older.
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

} // namespace
} // namespace VideoCore

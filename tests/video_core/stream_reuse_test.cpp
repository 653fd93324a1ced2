// The stream-reuse memo: an earlier copy is offered only for the same range and size, the same
// submission and the same lap of the ring, and only to a read of the same use (index or other);
// a newer copy of a range replaces the older; index ranges outlast any number of other reads.
// Whether the guest's bytes still equal the copy is the caller's test (the buffer cache's
// tests).
#include <cstdint>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/stream_reuse.h"

namespace VideoCore {
namespace {

constexpr uint64_t kAddr = 0x4000'2000;
constexpr uint64_t kOffset = 0x1C0;
constexpr uint64_t kTick = 7;
constexpr uint64_t kLap = 2;
constexpr uint32_t kSize = 48;

TEST(StreamReuse, AnEarlierCopyIsOfferedOnlyForTheSameRangeSubmissionAndLap) {
    struct Case {
        const char* name;
        uint64_t addr;
        uint32_t size;
        uint64_t tick;
        uint64_t lap;
        bool offered;
    };
    const Case cases[] = {
        {"the same", kAddr, kSize, kTick, kLap, true},
        {"fewer bytes of the range", kAddr, kSize - 16, kTick, kLap, false},
        {"more bytes of the range", kAddr, kSize + 16, kTick, kLap, false},
        {"another range", kAddr + 0x40, kSize, kTick, kLap, false},
        {"a later submission", kAddr, kSize, kTick + 1, kLap, false},
        {"a later lap of the ring", kAddr, kSize, kTick, kLap + 1, false},
        {"no bytes", kAddr, 0, kTick, kLap, false},
    };
    using Use = StreamReuse::Use;
    for (const bool keep : {false, true})
    for (const Use use : {Use::Data, Use::Indices}) {
        SCOPED_TRACE(keep ? "keeping bytes" : "comparing with the ring");
        SCOPED_TRACE(use == Use::Indices ? "indices" : "data");
        StreamReuse memo(keep);
        EXPECT_EQ(memo.Find(kAddr, kSize, kTick, kLap, use), std::nullopt)
            << "nothing remembered";
        uint8_t* kept = memo.Keep(kAddr, use);
        ASSERT_EQ(kept != nullptr, keep);
        if (kept != nullptr) {
            std::memset(kept, 0x5A, kSize);
        }
        memo.Remember(kAddr, kSize, kOffset, kTick, kLap, use);
        // The same range read the other way has no copy of its own yet.
        const Use other = use == Use::Data ? Use::Indices : Use::Data;
        EXPECT_EQ(memo.Find(kAddr, kSize, kTick, kLap, other), std::nullopt);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto found = memo.Find(c.addr, c.size, c.tick, c.lap, use);
            ASSERT_EQ(found.has_value(), c.offered);
            if (found) {
                EXPECT_EQ(found->offset, kOffset);
                EXPECT_EQ(found->kept, kept);
                if (keep) {
                    EXPECT_EQ(found->kept[kSize - 1], 0x5A);
                }
            }
        }
    }
}

TEST(StreamReuse, ANewerCopyOfTheRangeReplacesTheOlder) {
    StreamReuse memo;
    memo.Remember(kAddr, kSize, kOffset, kTick, kLap);
    memo.Remember(kAddr, kSize, kOffset + 0x100, kTick, kLap);
    ASSERT_TRUE(memo.Find(kAddr, kSize, kTick, kLap));
    EXPECT_EQ(memo.Find(kAddr, kSize, kTick, kLap)->offset, kOffset + 0x100);
    // A copy being read into the memo's bytes is not offered until it is remembered.
    (void)memo.Keep(kAddr);
    EXPECT_EQ(memo.Find(kAddr, kSize, kTick, kLap), std::nullopt);
    // Longer than a remembered copy: the range's entry is dropped, not cut.
    memo.Remember(kAddr, kSize, kOffset, kTick, kLap);
    memo.Remember(kAddr, StreamReuse::kMaxBytes + 1, kOffset + 0x200, kTick, kLap);
    EXPECT_EQ(memo.Find(kAddr, kSize, kTick, kLap), std::nullopt);
    EXPECT_EQ(memo.Find(kAddr, StreamReuse::kMaxBytes + 1, kTick, kLap), std::nullopt);
}

// An index range is read again by every draw while each draw's constants come at new addresses:
// however many of those are remembered, and whichever entries they take, the index range's copy
// stays.
TEST(StreamReuse, IndexRangesOutlastAnyNumberOfOtherReads) {
    using Use = StreamReuse::Use;
    constexpr uint64_t kIndices = 0x4100'0000;
    constexpr uint64_t kRecords = 0x4200'0000;
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keeping bytes" : "comparing with the ring");
        StreamReuse memo(keep);
        if (uint8_t* kept = memo.Keep(kIndices, Use::Indices)) {
            std::memset(kept, 0x3C, 12);
        }
        memo.Remember(kIndices, 12, kOffset, kTick, kLap, Use::Indices);
        for (uint64_t record = 0; record < 4 * StreamReuse::kEntries; ++record) {
            const uint64_t addr = kRecords + record * 64;
            if (uint8_t* kept = memo.Keep(addr)) {
                std::memset(kept, 0xA5, 64);
            }
            memo.Remember(addr, 64, kOffset + 0x100 + record * 0x40, kTick, kLap);
            const auto found = memo.Find(kIndices, 12, kTick, kLap, Use::Indices);
            ASSERT_TRUE(found) << "lost after " << record + 1 << " records";
            EXPECT_EQ(found->offset, kOffset);
            if (keep) {
                EXPECT_EQ(found->kept[11], 0x3C);
            }
        }
    }
}

} // namespace
} // namespace VideoCore

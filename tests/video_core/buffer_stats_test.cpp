// The buffer cache's reports as goldens, with an injected clock, frame counter, writer, last
// fault and output.
#include <string>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer_stats.h"

namespace VideoCore {
namespace {

int64_t stats_now = 0;
uint64_t stats_frame = 0;
uint64_t stats_writer = 0;
uint64_t stats_fault = 0;
std::string stats_out;

BufferStatsHooks StatsTestHooks() {
    return {
        [] { return stats_now; },
        [] { return stats_frame; },
        [] { return stats_writer; },
        [] {
            const uint64_t f = stats_fault;
            stats_fault = 0;
            return f;
        },
        [](const std::string& line) { stats_out += line; },
    };
}

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint64_t kHot = 0x1040000000ull;

TEST(BufferStats, FlagsNeedAOne) {
    EXPECT_TRUE(StatsFlagFromValue("1"));
    EXPECT_TRUE(StatsFlagFromValue("10"));
    EXPECT_FALSE(StatsFlagFromValue("true"));
    EXPECT_FALSE(StatsFlagFromValue("0"));
    EXPECT_FALSE(StatsFlagFromValue(nullptr));
}

TEST(BufferStats, BufferReportEvery4096CallsAfterFiveSeconds) {
    stats_out.clear();
    stats_now = 0;
    BufferStats stats(StatsTestHooks());
    uint64_t calls = 0;
    const auto obtain = [&](uint64_t addr, uint64_t size) {
        stats.OnObtain(addr, size);
        ++calls;
    };
    // A hot page used in frames 10 and 12 (twice in 12): one count at distance 2.
    stats_frame = 10;
    obtain(kHot + 0x300000, 16);
    stats_frame = 12;
    obtain(kHot + 0x300000, 16);
    obtain(kHot + 0x300000, 16);
    for (int i = 0; i < 10; ++i) {
        obtain(0x20000000, 1000);
        stats.OnStream(0x20000000, 1000);
    }
    // 0.5 MB per second through one hot 1 MiB window: left out.
    obtain(kHot + 0x100000, 5'000'000);
    stats.OnStream(kHot + 0x100000, 5'000'000);
    obtain(kHot + 0x200000, 2'000'000);
    stats.OnArena(kHot + 0x200000, 2'000'000, 20'000'000);
    stats_now = 10 * kSecond;
    while (calls < 4095) {
        obtain(0x20000000, 0);
    }
    EXPECT_EQ(stats_out, "");
    obtain(0x20000000, 0);
    EXPECT_EQ(stats_out,
              "Buffer stats (10.0 s, per second): region, stream copies/bytes, arena bindings, "
              "re-uploaded bytes\n"
              "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 0 1 0 0 0 0 0\n"
              "  0x0020000000:        1 copies     0.00 MB,        0 arena     0.00 MB bound,     "
              "0.00 MB uploads\n"
              "  0x1040200000:        0 copies     0.00 MB,        0 arena     0.20 MB bound,     "
              "2.00 MB uploads\n");
    // The table was emptied and the histogram starts from zero; the next report is due only
    // 5 s later.
    stats_out.clear();
    for (int i = 0; i < 4096; ++i) {
        obtain(0x20000000, 0);
    }
    EXPECT_EQ(stats_out, "");
    stats_now = 20 * kSecond;
    for (int i = 0; i < 4096; ++i) {
        obtain(0x20000000, 0);
    }
    EXPECT_EQ(stats_out,
              "Buffer stats (10.0 s, per second): region, stream copies/bytes, arena bindings, "
              "re-uploaded bytes\n"
              "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 0 0 0 0 0 0 0\n");
}

TEST(BufferStats, ReadbackReportTopEightByWait) {
    stats_out.clear();
    stats_now = 1000;
    BufferStats stats(StatsTestHooks());
    stats_writer = 0xABCDEF0123456789ull;
    stats.RecordWriter(0x10000, 256);
    stats.CountWriteFault(true);
    stats.CountWriteFault(false);
    // Nine pages; the one with the least wait is not printed.
    for (uint64_t i = 1; i <= 9; ++i) {
        // A write fault at 2^35 + 0x1234: the fault value drops the 2^35.
        stats_fault = (1ull << 63) | ((1ull << 35) + 0x1234);
        stats.RecordReadback(i * 0x10000 + 0x40, 4096, i * 1'000'000);
    }
    EXPECT_EQ(stats_out, "");
    stats_now = 1000 + 5 * kSecond + 1;
    stats.RecordReadback(0x10000, 64, 0);
    std::string expected =
        "Readback: 2 CPU write faults downloaded GPU data, 1 of them on a byte the GPU wrote\n";
    for (uint64_t i = 9; i >= 2; --i) {
        char line[256];
        std::snprintf(line, sizeof(line),
                      "Readback: 0x%llx from guest write 0x1234; 1 downloads, 4096 bytes, GPU "
                      "wait %llu.0 ms; GPU writer unknown (0-byte binding)\n",
                      static_cast<unsigned long long>(i * 0x10000),
                      static_cast<unsigned long long>(i));
        expected += line;
    }
    EXPECT_EQ(stats_out, expected);
    EXPECT_EQ(stats_out.find("shader"), std::string::npos);
    // The next report starts from nothing; the writer record names the shader.
    stats_out.clear();
    stats_fault = 0x4000;
    stats.RecordReadback(0x10000, 64, 2'500'000);
    stats_now += 5 * kSecond;
    stats.RecordReadback(0x30000, 64, 0);
    EXPECT_EQ(stats_out,
              "Readback: 0 CPU write faults downloaded GPU data, 0 of them on a byte the GPU wrote\n"
              "Readback: 0x10000 from guest read 0x4000; 1 downloads, 64 bytes, GPU wait 2.5 ms; "
              "GPU writer shader abcdef0123456789 (256-byte binding)\n"
              "Readback: 0x30000 from guest read 0x0; 1 downloads, 64 bytes, GPU wait 0.0 ms; "
              "GPU writer unknown (0-byte binding)\n");
}

} // namespace
} // namespace VideoCore

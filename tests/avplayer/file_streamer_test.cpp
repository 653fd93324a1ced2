// The file streamer: FFmpeg's reads and seeks served from the game's file callbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "avplayer_fakes.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"

namespace {

using namespace avplayer_test;

// ReadPacket is called directly, with the streamer as the opaque pointer, the way FFmpeg calls it
// through the IO context.
TEST(FileStreamerTest, ReadsInBufferSizedStepsThenEndOfFileWithoutAskingTheGame) {
    MemoryFile file;
    file.bytes.resize(10000);
    for (size_t i = 0; i < file.bytes.size(); ++i) {
        file.bytes[i] = static_cast<uint8_t>(i * 7);
    }
    AvPlayerFileStreamer streamer(file.Record());
    ASSERT_TRUE(streamer.OpenPath("/app0/movie.mp4"));
    EXPECT_EQ(file.opened_path, "/app0/movie.mp4");
    ASSERT_NE(streamer.IoContext(), nullptr);

    std::vector<uint8_t> buffer(4096);
    std::vector<int> lengths;
    uint64_t offset = 0;
    // 10000 bytes in requests of 4096 give 4096, 4096 and the remaining 1808.
    for (int i = 0; i < 3; ++i) {
        const int got = AvPlayerFileStreamer::ReadPacket(&streamer, buffer.data(), 4096);
        lengths.push_back(got);
        // Must stop the test here: a negative error code would turn into a huge length in memcmp
        // and spoil the offset.
        ASSERT_GT(got, 0);
        EXPECT_EQ(0, std::memcmp(buffer.data(), file.bytes.data() + offset, got));
        offset += got;
    }
    EXPECT_EQ(lengths, (std::vector<int>{4096, 4096, 1808}));
    EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer.data(), 4096), AVERROR_EOF);
    // Still 3 after the fourth request: the end is recognised from the position and the known
    // size, without another callback.
    EXPECT_EQ(file.reads, 3);
}

// Seek returns expected, but the position it leaves can differ, as with a size query, so the two
// are stored apart.
struct SeekCase {
    const char* name;
    int64_t start;
    int64_t offset;
    int whence;
    int64_t expected;
    int64_t position_after; // where the next read starts
};

TEST(FileStreamerTest, SeeksClampToTheFileAndAnswerTheSize) {
    // Targets are clamped to 0..10000: 500 - 900 gives 0, and 10000 + 100 gives 10000. AVSEEK_SIZE
    // wins over a base combined with it. A size query or an unknown whence leaves the position at
    // 700.
    const SeekCase cases[] = {
        {"from start, before the file", 0, -5, SEEK_SET, 0, 0},
        {"from start, inside", 0, 1234, SEEK_SET, 1234, 1234},
        {"from start, past the end", 0, 20000, SEEK_SET, 10000, 10000},
        {"from current", 500, 100, SEEK_CUR, 600, 600},
        {"from current, backwards past 0", 500, -900, SEEK_CUR, 0, 0},
        {"from end, past it", 0, 100, SEEK_END, 10000, 10000},
        {"from end, inside", 0, -10, SEEK_END, 9990, 9990},
        {"size query", 700, 0, AVSEEK_SIZE, 10000, 700},
        {"size query with a base", 700, 0, AVSEEK_SIZE | SEEK_END, 10000, 700},
        {"unknown whence", 700, 0, 7, -1, 700},
    };
    for (const SeekCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file;
        file.bytes.assign(10000, 0);
        for (size_t i = 0; i < file.bytes.size(); ++i) {
            // Each byte holds its offset modulo 256, so a single read reveals the position: 210 at
            // 1234, 6 at 9990.
            file.bytes[i] = static_cast<uint8_t>(i);
        }
        AvPlayerFileStreamer streamer(file.Record());
        ASSERT_TRUE(streamer.OpenPath("movie"));
        ASSERT_EQ(AvPlayerFileStreamer::Seek(&streamer, c.start, SEEK_SET), c.start);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, c.offset, c.whence), c.expected);
        uint8_t byte = 0;
        const int got = AvPlayerFileStreamer::ReadPacket(&streamer, &byte, 1);
        // At 10000 there is no byte left to identify the position, so end of file is the proof.
        if (c.position_after >= 10000) {
            EXPECT_EQ(got, AVERROR_EOF);
        } else {
            EXPECT_EQ(got, 1);
            EXPECT_EQ(byte, static_cast<uint8_t>(c.position_after));
        }
    }
}

TEST(FileStreamerTest, SizeIsTheOneReportedAtOpen) {
    MemoryFile file;
    file.bytes.assign(10000, 0);
    AvPlayerFileStreamer streamer(file.Record());
    ASSERT_TRUE(streamer.OpenPath("movie"));
    // The file grows after the open, but the streamer goes on answering with the 10000 it was told
    // then.
    file.bytes.resize(50000);
    EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, AVSEEK_SIZE), 10000);
}

TEST(FileStreamerTest, AnEmptyGameReadEndsTheStreamWithoutMoving) {
    MemoryFile file;
    file.bytes.assign(10000, 1);
    file.zero_reads = true;
    AvPlayerFileStreamer streamer(file.Record());
    ASSERT_TRUE(streamer.OpenPath("movie"));
    // Starting from 300 rather than 0 separates a position that stayed put from one that was
    // reset.
    AvPlayerFileStreamer::Seek(&streamer, 300, SEEK_SET);
    uint8_t buffer[64];
    EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer, 64), AVERROR_EOF);
    // A seek by 0 from the current place moves nothing and returns the position.
    EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), 300);
}

TEST(FileStreamerTest, AGameClaimingMoreThanAskedCannotMovePastTheRequest) {
    MemoryFile file;
    file.bytes.assign(10000, 1);
    GuestFileCallbacks record = file.Record();
    // Claims 1064 bytes for a request of 64. Both the returned length and the position must be
    // limited to the 64 asked for. The lambda captures nothing, so it converts to the plain
    // function pointer the record needs.
    record.read_offset = [](void*, uint8_t*, uint64_t, uint32_t length) -> int32_t {
        return static_cast<int32_t>(length) + 1000;
    };
    AvPlayerFileStreamer streamer(record);
    ASSERT_TRUE(streamer.OpenPath("movie"));
    uint8_t buffer[64];
    EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer, 64), 64);
    EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), 64);
}

TEST(FileStreamerTest, TheGamesFileIsClosedOnlyWhenItOpened) {
    {
        MemoryFile file;
        file.fail_open = true;
        {
            AvPlayerFileStreamer streamer(file.Record());
            EXPECT_FALSE(streamer.OpenPath("missing"));
            EXPECT_EQ(streamer.IoContext(), nullptr);
        }
        EXPECT_EQ(file.opens, 1);
        // A failed open gave the streamer nothing to close, so the destructor must not call the
        // game's close.
        EXPECT_EQ(file.closes, 0);
    }
    {
        MemoryFile file;
        file.bytes.assign(10, 0);
        {
            AvPlayerFileStreamer streamer(file.Record());
            EXPECT_TRUE(streamer.OpenPath("movie"));
        }
        EXPECT_EQ(file.closes, 1);
    }
}

} // namespace

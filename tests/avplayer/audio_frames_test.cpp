// The audio path: signed 16-bit frames split into buffer-sized pieces of at most 1024 samples.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "avplayer_fakes.h"

namespace {

using namespace avplayer_test;

// Builds signed 16-bit frames by hand, runs them through PrepareAudioFrames and compares the
// pieces that come out with the source samples. One callback hands out guest buffers of a fixed
// size, the other collects the finished entries. The first test walks a table of channel and
// sample counts; the second refuses a buffer halfway through. Entries own their guest buffers, so
// both tests clear them before expecting that no allocation is live.
struct AudioCase {
    int channels;
    int samples;
    std::vector<uint32_t> pieces;
};

TEST(AudioFramesTest, LongFramesAreSplitIntoBufferSizedPieces) {
    // In the 20-channel row a sample takes 20 * 2 = 40 bytes, so 819 samples fill 32760 bytes and
    // the other 1024 - 819 = 205 go into a second piece.
    const AudioCase cases[] = {
        {2, 1024, {1024}},
        {2, 2048, {1024, 1024}}, // HE-AAC
        {6, 2048, {1024, 1024}},
        {2, 100, {100}},
        {20, 1024, {819, 205}}, // more than a buffer holds at 1024 samples
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.samples);
        FakeAllocators allocators;
        const GuestAllocators record = allocators.Record();
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&frame->ch_layout, c.channels);
        frame->sample_rate = 48000;
        frame->nb_samples = c.samples;
        frame->pts = 96000; // 2 s in a 1/48000 time base
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        auto* data = reinterpret_cast<int16_t*>(frame->data[0]);
        // The step of 3 gives each value of a frame a different 16-bit pattern, even where the
        // cast wraps, so a piece copied from the wrong offset fails the memcmp below.
        for (int i = 0; i < c.channels * c.samples; ++i) {
            data[i] = static_cast<int16_t>(i * 3 - 7000);
        }

        std::vector<FrameEntry> entries;
        int buffers = 0;
        const bool ok = PrepareAudioFrames(
            *frame, AVRational{1, 48000},
            [&]() -> std::optional<GuestBuffer> {
                ++buffers;
                return GuestBuffer(&record, 16, kAudioBufferSize, GuestBuffer::Plain);
            },
            [&](FrameEntry&& entry) { entries.push_back(std::move(entry)); });
        ASSERT_TRUE(ok);
        ASSERT_EQ(entries.size(), c.pieces.size());
        EXPECT_EQ(buffers, static_cast<int>(c.pieces.size()));
        uint32_t first = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            FrameInfo info{};
            std::memcpy(&info, &entries[i].info, sizeof(info));
            EXPECT_EQ(info.data, entries[i].buffer.data());
            EXPECT_EQ(info.details.audio.size, c.pieces[i] * c.channels * 2);
            EXPECT_EQ(info.details.audio.channel_count, c.channels);
            EXPECT_EQ(info.details.audio.sample_rate, 48000u);
            // Milliseconds: pts 96000 gives 2000, and a second piece starting at sample 1024 adds
            // 1024 * 1000 / 48000 = 21, rounded down.
            EXPECT_EQ(info.timestamp, 2000u + uint64_t{first} * 1000 / 48000);
            EXPECT_EQ(0, std::memcmp(info.data, data + size_t(first) * c.channels,
                                     info.details.audio.size));
            first += c.pieces[i];
        }
        EXPECT_EQ(first, static_cast<uint32_t>(c.samples));
        entries.clear();
        EXPECT_EQ(allocators.Live(), 0u);
        av_frame_free(&frame);
    }
}

TEST(AudioFramesTest, AStopWhileWaitingForTheSecondBufferEndsThePath) {
    FakeAllocators allocators;
    const GuestAllocators record = allocators.Record();
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&frame->ch_layout, 2);
    frame->sample_rate = 48000;
    frame->nb_samples = 2048;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    int offered = 0;
    std::vector<FrameEntry> entries;
    EXPECT_FALSE(PrepareAudioFrames(
        *frame, AVRational{1, 48000},
        [&]() -> std::optional<GuestBuffer> {
            // The first request sees 0 and gets a buffer; the second sees 1 and gets nothing.
            if (offered++ > 0) {
                return std::nullopt;
            }
            return GuestBuffer(&record, 16, kAudioBufferSize, GuestBuffer::Plain);
        },
        [&](FrameEntry&& entry) { entries.push_back(std::move(entry)); }));
    // The first piece was handed over before the second buffer was asked for, so it stays with the
    // receiver although the call fails.
    EXPECT_EQ(entries.size(), 1u);
    entries.clear();
    EXPECT_EQ(allocators.Live(), 0u);
    av_frame_free(&frame);
}

} // namespace

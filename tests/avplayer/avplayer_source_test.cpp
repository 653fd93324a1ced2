// The source playing test movies through fake game allocators and memory-backed file callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include <sched.h>

#include "avplayer_fakes.h"
#include "runtime/kernel/files/guest_paths.h"
#include "tests/support/counted_looks.h"

namespace {

using namespace avplayer_test;
using namespace std::chrono_literals;

constexpr uint32_t kPatternWidth = 320;
constexpr uint32_t kPatternHeight = 180;
// A full luma plane followed by chroma of half its size: 57600 + 28800 = 86400 bytes.
constexpr uint64_t kPatternFrame = kPatternWidth * kPatternHeight * 3 / 2;

// Plays a movie whole; every stream of it enabled.
struct MoviePlay {
    // The harness and the player are declared before the source, so they are destroyed after it;
    // the source uses both until it is gone.
    Harness harness;
    FakePlayer player;
    std::unique_ptr<AvPlayerSource> source;
    // A constructor cannot return a failure, so the tests check these two flags before they use
    // the source.
    bool opened = false;
    bool started = false;

    // Looping is switched on before the start: a short movie can reach its end before the
    // starting thread gets to switch it on afterwards.
    explicit MoviePlay(std::vector<uint8_t> bytes, int32_t frame_buffers = 4,
                       uint32_t sync_mode = 1, bool looping = false,
                       std::function<void(uint64_t)> demuxer_wait_hook = {})
        : harness(std::move(bytes), frame_buffers), player(sync_mode),
          source(std::make_unique<AvPlayerSource>(player)) {
        // The movie's bytes come from the harness through the file callbacks, whatever the path
        // says. LoadStreamInfo runs only if Init succeeded.
        opened = source->Init(harness.init, "/app0/movies/test.mp4") && source->LoadStreamInfo();
        if (!opened) {
            return;
        }
        for (uint32_t id = 0; id < source->GetStreamCount(); ++id) {
            source->EnableStream(id);
        }
        source->SetLooping(looping);
        // Set before Start, so that the demuxer's first sleep is reported too.
        source->SetDemuxerWaitHookForTest(std::move(demuxer_wait_hook));
        started = source->Start();
    }

    // Stops, checks that every buffer went back to the game, and closes the file.
    void Finish() {
        if (started) {
            source->Stop();
        }
        // Looked at before the source is destroyed: Stop itself has to give the buffers back, not
        // the destructor. A movie that did not start must hold none either.
        EXPECT_EQ(harness.allocators.Live(), 0u);
        EXPECT_EQ(harness.allocators.misaligned, 0u);
        // Destroying the source is what closes the file, so the closes are counted only
        // afterwards.
        source.reset();
        // One close for a file that was opened, none if the open failed or was not tried.
        EXPECT_EQ(harness.file.closes, harness.file.opens > 0 && !harness.file.fail_open ? 1 : 0);
    }
};

double MeanLumaDifference(const std::vector<uint8_t>& luma, const std::vector<uint8_t>& pattern,
                          size_t index) {
    // Picture 10 starts at byte 864000 of the pattern. Only luma is compared, and the rows must
    // already be packed without pitch, as Drain leaves them.
    const uint8_t* expected = pattern.data() + index * kPatternFrame;
    double sum = 0;
    for (size_t i = 0; i < size_t(kPatternWidth) * kPatternHeight; ++i) {
        sum += std::abs(int(luma[i]) - int(expected[i]));
    }
    return sum / (kPatternWidth * kPatternHeight);
}

// What one movie must look like to the game. The height is padded like the width, 180 to 192 and
// 500 to 512, and the pitch can be wider still, 1024 for a width of 1008.
struct MovieCase {
    const char* file;
    size_t frames;
    uint32_t width;   // as the game sees it: rounded up to 16
    uint32_t height;
    uint32_t pitch;
    bool pattern;     // made from the 320x180 pattern
    bool audio;
};

TEST(AvPlayerSourceTest, PlaysEachMovieToItsLastFrame) {
    const std::vector<uint8_t> pattern = ReadMovie("pattern_320x180.nv12");
    // Exactly 50 pictures; this also catches a missing pattern file, which would read as empty and
    // send the comparison out of bounds.
    ASSERT_EQ(pattern.size(), 50 * kPatternFrame);
    std::vector<uint8_t> reference_audio = ReadMovie("h264_aac.s16");
    ASSERT_FALSE(reference_audio.empty());

    const MovieCase cases[] = {
        {"h264_aac.mp4", 50, 320, 192, 320, true, true},
        {"hevc.mp4", 50, 320, 192, 320, true, false},
        {"big_1000x500.mp4", 8, 1008, 512, 1024, false, false},
    };
    for (const MovieCase& c : cases) {
        SCOPED_TRACE(c.file);
        MoviePlay run(ReadMovie(c.file));
        ASSERT_TRUE(run.opened);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.source->GetStreamCount(), c.audio ? 2u : 1u);
        StreamInfo info{};
        ASSERT_TRUE(run.source->GetStreamInfo(0, info));
        EXPECT_EQ(info.type, 0u);
        EXPECT_EQ(info.details.video.width, c.width);
        EXPECT_EQ(info.details.video.height, c.height);

        Playback playback = Drain(*run.source, run.player);
        EXPECT_TRUE(playback.finished);
        EXPECT_EQ(run.player.errors(), 0);
        // This wait also ends on an error, so the count on the next line is what proves an end of
        // file, reported once.
        ASSERT_TRUE(run.player.WaitForEnd(10s));
        EXPECT_EQ(run.player.end_of_files(), 1);
        EXPECT_FALSE(run.source->IsActive());

        // Every picture, the reordered last ones included.
        ASSERT_EQ(playback.video.size(), c.frames);
        for (size_t i = 0; i < playback.video.size(); ++i) {
            const FrameInfoEx& frame = playback.video[i];
            EXPECT_EQ(frame.pitch, c.pitch);
            EXPECT_EQ(frame.height, c.height);
            EXPECT_EQ(frame.width, c.width);
            EXPECT_EQ(frame.luma_bit_depth, 8);
            if (i > 0) {
                EXPECT_GT(frame.timestamp, playback.video[i - 1].timestamp) << "frame " << i;
            }
            // Pictures are 40 ms apart from 0, so the last of 50 stands at 1960.
            EXPECT_EQ(frame.timestamp, i * 40) << "frame " << i;
            if (c.pattern) {
                // The movies are coded with loss, so a small mean difference is allowed.
                EXPECT_LT(MeanLumaDifference(playback.luma[i], pattern, i), 2.5) << "frame " << i;
            }
        }
        // Shows that the limit above can tell pictures apart: picture 10 must be further from
        // pattern picture 20 than the 2.5 allowed for a match.
        if (c.pattern) {
            // A neighbour's picture must not pass for this one.
            EXPECT_GT(MeanLumaDifference(playback.luma[10], pattern, 20), 4.0);
        }

        if (c.audio) {
            // The reference is raw bytes, two to a sample. The lengths must match before the loop
            // below indexes both.
            ASSERT_EQ(playback.samples.size() * 2, reference_audio.size());
            const auto* want = reinterpret_cast<const int16_t*>(reference_audio.data());
            int off = 0;
            for (size_t i = 0; i < playback.samples.size(); ++i) {
                // A difference of 1 is taken as rounding. The counter moves only for worse
                // samples; the first five are printed, and the rest still count towards the check
                // after the loop.
                if (std::abs(playback.samples[i] - want[i]) > 1 && off++ < 5) {
                    ADD_FAILURE() << "sample " << i << ": " << playback.samples[i] << " vs " << want[i];
                }
            }
            EXPECT_EQ(off, 0);

            for (size_t i = 0; i < playback.audio.size(); ++i) {
                EXPECT_EQ(playback.audio[i].details.audio.channel_count, 2);
                EXPECT_EQ(playback.audio[i].details.audio.sample_rate, 48000u);
                if (i > 0) {
                    EXPECT_GT(playback.audio[i].timestamp, playback.audio[i - 1].timestamp);
                }
            }
        }
        // Over, the clock stands at the end of the last picture.
        EXPECT_NEAR(double(run.source->CurrentTime()), double(playback.video.back().timestamp + 40), 30.0);
        run.Finish();
    }
}

// On one processor the demuxer of a short movie can read it whole before the decoders start:
// every picture must still come, before the end is reported.
TEST(AvPlayerSourceTest, ShortMoviesPlayWholeOnOneProcessor) {
    // The old set of processors is kept so that it can be put back when the rounds are done.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        // Takes the first processor this thread may use, as the process need not be allowed on
        // processor 0.
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    // Threads started from here on inherit the single processor.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const std::vector<uint8_t> movie = ReadMovie("big_1000x500.mp4");
    // How the threads take turns differs from run to run, so the short movie is played several
    // times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        MoviePlay run(movie);
        ASSERT_TRUE(run.started);
        Playback playback = Drain(*run.source, run.player);
        EXPECT_TRUE(playback.finished);
        EXPECT_EQ(playback.video.size(), 8u);
        EXPECT_EQ(run.player.end_of_files(), 1);
        run.Finish();
    }
    // The tests after this one run on the same thread and would otherwise stay on one processor.
    sched_setaffinity(0, sizeof(saved), &saved);
}

// MPEG-TS has no index: starting must not seek past the video's only keyframe.
TEST(AvPlayerSourceTest, MpegTsWithBothStreamsPlaysEveryPicture) {
    const std::vector<uint8_t> pattern = ReadMovie("pattern_320x180.nv12");
    MoviePlay run(ReadMovie("h264_aac.ts"));
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.source->GetStreamCount(), 2u);
    Playback playback = Drain(*run.source, run.player);
    EXPECT_TRUE(playback.finished);
    EXPECT_EQ(run.player.errors(), 0);
    ASSERT_EQ(playback.video.size(), 50u);
    for (size_t i = 0; i < playback.video.size(); ++i) {
        EXPECT_LT(MeanLumaDifference(playback.luma[i], pattern, i), 2.5) << "frame " << i;
        if (i > 0) {
            // Only the steps between pictures are checked here, not the time of the first one,
            // unlike in the MP4 test.
            EXPECT_EQ(playback.video[i].timestamp - playback.video[i - 1].timestamp, 40u) << "frame " << i;
        }
    }
    // All the audio, up to the encoder's last frame.
    EXPECT_NEAR(double(playback.samples.size()) / 2, 96000.0, 2048.0);
    run.Finish();
}

TEST(AvPlayerSourceTest, OnlySupportedStreamsAreListedAndEachPlaysFromItsOwnStream) {
    MoviePlay run(ReadMovie("caption_first.mp4"));
    ASSERT_TRUE(run.started);
    // Stream ids count listed streams only: 0 is the video, 1 the audio.
    ASSERT_EQ(run.source->GetStreamCount(), 2u);
    StreamInfo video{};
    StreamInfo audio{};
    ASSERT_TRUE(run.source->GetStreamInfo(0, video));
    ASSERT_TRUE(run.source->GetStreamInfo(1, audio));
    // The id past the last is refused. The checks below read audio after this call, so a refused
    // call must also leave the earlier answer in place.
    EXPECT_FALSE(run.source->GetStreamInfo(2, audio));
    EXPECT_EQ(video.type, 0u);
    // 50 pictures of 40 ms make 2000 ms.
    EXPECT_NEAR(double(video.duration), 2000.0, 50.0);
    // The ratio comes from the visible 320x180, not from the padded height of 192.
    EXPECT_FLOAT_EQ(video.details.video.aspect_ratio, 320.0f / 180.0f);
    EXPECT_EQ(audio.type, 1u);
    EXPECT_EQ(audio.details.audio.channel_count, 2);
    EXPECT_EQ(audio.details.audio.sample_rate, 48000u);
    EXPECT_NEAR(double(audio.duration), 2000.0, 50.0);
    Playback playback = Drain(*run.source, run.player);
    EXPECT_TRUE(playback.finished);
    EXPECT_EQ(playback.video.size(), 50u);
    EXPECT_EQ(playback.samples.size() * 2, ReadMovie("h264_aac.s16").size());
    run.Finish();
}

TEST(AvPlayerSourceTest, FrameBufferCountIsClampedAndAllocatedFromTextureMemory) {
    const std::vector<uint8_t> movie = ReadMovie("hevc.mp4");
    // Pairs of the count asked for and the count used: below 2 becomes 2, above 16 becomes 16, and
    // 4 stays.
    const std::pair<int32_t, uint64_t> cases[] = {{0, 2}, {1, 2}, {4, 4}, {100, 16}};
    for (const auto& [asked, count] : cases) {
        SCOPED_TRACE(asked);
        MoviePlay run(movie, asked);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.source->FrameBufferCount(), count);
        // Three buffers are allocated beyond the count, so asking for 2 gives 5. The counter only
        // goes up, so buffers handed back do not lower it.
        EXPECT_EQ(run.harness.allocators.texture_allocations, count + 3);
        run.Finish();
    }
}

TEST(AvPlayerSourceTest, ThePictureGivenFourDeliveriesAgoIsTheFirstToBeReused) {
    MoviePlay run(ReadMovie("hevc.mp4"), 2);
    ASSERT_TRUE(run.started);
    // Two frame buffers make five in all, so six pictures are just enough to see the first reuse.
    // Only the addresses are compared; the pixels of picture 0 are gone by then.
    Playback playback = Drain(*run.source, run.player, 6);
    ASSERT_EQ(playback.video.size(), 6u);
    // Pictures 0 to 4 must each lie in a buffer of their own, so the game can still read a picture
    // while the next four are delivered.
    for (size_t i = 0; i < 5; ++i) {
        for (size_t j = i + 1; j < 5; ++j) {
            EXPECT_NE(playback.video[i].data, playback.video[j].data) << i << " " << j;
        }
    }
    EXPECT_EQ(playback.video[5].data, playback.video[0].data);
    run.Finish();
}

TEST(AvPlayerSourceTest, WaitingForAPictureEndsWhenOneIsQueuedOrTheMovieIsOver) {
    MoviePlay run(ReadMovie("hevc.mp4"), 2);
    ASSERT_TRUE(run.started);
    size_t pictures = 0;
    while (run.source->IsActive()) {
        // True means that a picture is queued or that the movie is over, so a stalled source fails
        // here after ten seconds instead of hanging the test.
        ASSERT_TRUE(run.source->WaitForVideoFrame(10s));
        FrameInfoEx video{};
        // The wait can end with the movie over and no picture to take, so only real deliveries are
        // counted.
        pictures += run.source->GetVideoData(video) ? 1 : 0;
    }
    EXPECT_EQ(pictures, 50u);
    // With the movie over, the wait must succeed even when given no time at all.
    EXPECT_TRUE(run.source->WaitForVideoFrame(0ms));
    run.Finish();
}

// Nobody takes the pictures for a while, so the packet queues fill. The demuxer then sleeps
// until a decoder takes a packet: each of its sleeps after the first follows a packet taken,
// where a demuxer that polls sleeps again with nothing taken.
TEST(AvPlayerSourceTest, DemuxerWithFullQueuesSleepsUntilADecoderTakesAPacket) {
    // These three are declared before the play because the hook refers to them from the demuxer's
    // thread; they must still exist while the source is being stopped and destroyed.
    TestSupport::CountedLooks looks;
    std::mutex taken_mutex;
    std::vector<uint64_t> taken_at_sleep;
    // The hook is given the number of packets taken so far, each time the demuxer is about to
    // sleep. Two frame buffers keep the decoder from taking much before the queues fill.
    MoviePlay run(ReadMovie("hevc.mp4"), 2, 1, false, [&](uint64_t taken) {
        {
            std::scoped_lock lock{taken_mutex};
            taken_at_sleep.push_back(taken);
        }
        looks.Look();
    });
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(looks.WaitFor(1, 10s)) << "the packet queues never filled";
    // The result is left unused: running out of time is what happens when the demuxer sleeps as it
    // should.
    looks.WaitFor(1000, TestSupport::kPollShowsWithin);  // time for a poll to show itself
    const Playback playback = Drain(*run.source, run.player);
    EXPECT_TRUE(playback.finished);
    EXPECT_EQ(playback.video.size(), 50u);
    // Stops the source before the list is read, so that no later sleep can add to it.
    run.Finish();
    std::scoped_lock lock{taken_mutex};
    size_t idle_sleeps = 0;
    for (size_t i = 1; i < taken_at_sleep.size(); ++i) {
        // A sleep is idle if the count has not grown since the one before: 5, 6, 8 has none, while
        // 5, 5, 6 has one. The first sleep has nothing before it, so the loop starts at 1.
        idle_sleeps += taken_at_sleep[i] <= taken_at_sleep[i - 1] ? 1 : 0;
    }
    EXPECT_EQ(idle_sleeps, 0u) << "of " << taken_at_sleep.size()
                               << " sleeps of the demuxer, these came with no packet taken";
}

TEST(AvPlayerSourceTest, WithSyncModeZeroPicturesWaitForTheAudioClock) {
    MoviePlay run(ReadMovie("h264_aac.mp4"), 4, 0);
    ASSERT_TRUE(run.started);
    const auto end = std::chrono::steady_clock::now() + 30s;
    size_t pictures = 0;
    while (run.source->IsActive() && std::chrono::steady_clock::now() < end) {
        FrameInfo audio{};
        // Audio is taken on each turn because the pictures wait for its clock; a test that took
        // only pictures could be left waiting.
        const bool got_audio = run.source->GetAudioData(audio);
        FrameInfoEx video{};
        if (run.source->GetVideoData(video)) {
            ++pictures;
            // A picture may come late but not ahead of the clock.
            EXPECT_LE(video.timestamp, run.source->CurrentTime());
        } else if (!got_audio) {
            std::this_thread::yield();
        }
    }
    // Holding pictures back for the clock must not lose any of them.
    EXPECT_EQ(pictures, 50u);
    run.Finish();
}

TEST(AvPlayerSourceTest, PauseHoldsDeliveryAndTheClock) {
    MoviePlay run(ReadMovie("h264_aac.mp4"));
    ASSERT_TRUE(run.started);
    Playback first = Drain(*run.source, run.player, 3);
    ASSERT_EQ(first.video.size(), 3u);
    run.source->Pause();
    const uint64_t paused_at = run.source->CurrentTime();
    // Both streams are asked over and over for 5 ms, since a single refusal could just mean that
    // nothing was ready yet.
    const auto later = std::chrono::steady_clock::now() + 5ms;
    while (std::chrono::steady_clock::now() < later) {
        FrameInfoEx video{};
        FrameInfo audio{};
        EXPECT_FALSE(run.source->GetVideoData(video));
        EXPECT_FALSE(run.source->GetAudioData(audio));
    }
    EXPECT_EQ(run.source->CurrentTime(), paused_at);
    run.source->Resume();
    // The clock goes on from where it stopped. Had it run through the pause, it would be at least
    // 5 ms ahead by now.
    EXPECT_LT(run.source->CurrentTime(), paused_at + 5);
    Playback rest = Drain(*run.source, run.player);
    // 50 pictures less the 3 taken before the pause: those refused while paused are still
    // delivered.
    EXPECT_EQ(rest.video.size(), 47u);
    run.Finish();
}

TEST(AvPlayerSourceTest, LoopingKeepsTimeStampsRisingAndWarnsAtEachWrap) {
    MoviePlay run(ReadMovie("h264_aac.mp4"), 4, 1, /*looping=*/true);
    ASSERT_TRUE(run.started);
    // 120 pictures of a 50-picture movie are two whole passes and 20 pictures of a third, so the
    // movie wraps at least twice.
    Playback playback = Drain(*run.source, run.player, 120);
    ASSERT_EQ(playback.video.size(), 120u);
    for (size_t i = 1; i < playback.video.size(); ++i) {
        EXPECT_GT(playback.video[i].timestamp, playback.video[i - 1].timestamp) << "frame " << i;
    }
    // The passes join without a gap: picture 50 stands at 2000 and picture 119 at 4760.
    EXPECT_EQ(playback.video[119].timestamp, 119u * 40);
    for (size_t i = 1; i < playback.audio.size(); ++i) {
        EXPECT_GT(playback.audio[i].timestamp, playback.audio[i - 1].timestamp) << "audio " << i;
    }
    const std::vector<uint32_t> warnings = run.player.warnings();
    // At least two and not exactly two, because the source reads ahead and may have wrapped again
    // before the pictures of that pass are taken.
    ASSERT_GE(warnings.size(), 2u);
    for (uint32_t code : warnings) {
        EXPECT_EQ(code, ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK);
    }
    // A wrap is reported as a warning only; an end of file would tell the player that the movie is
    // over.
    EXPECT_EQ(run.player.end_of_files(), 0);
    EXPECT_TRUE(run.source->IsActive());
    run.Finish();
}

// A movie whose first pictures lie before time 0: each wrap still goes on from the end of the
// pass before.
TEST(AvPlayerSourceTest, LoopingAMovieThatStartsBeforeZeroKeepsTimeStampsRising) {
    MoviePlay run(ReadMovie("negative_start.ts"), 4, 1, /*looping=*/true);
    ASSERT_TRUE(run.started);
    Playback playback = Drain(*run.source, run.player, 30);
    ASSERT_EQ(playback.video.size(), 30u);
    for (size_t i = 1; i < playback.video.size(); ++i) {
        // Equal times are accepted here, unlike in the looping test above; what must not happen is
        // a step back at a wrap.
        EXPECT_GE(playback.video[i].timestamp, playback.video[i - 1].timestamp) << "picture " << i;
    }
    EXPECT_GE(run.player.warnings().size(), 2u);
    run.Finish();
}

TEST(AvPlayerSourceTest, StopDuringABufferWaitReturnsPromptlyAndTwiceFails) {
    MoviePlay run(ReadMovie("h264_aac.mp4"), 2);
    ASSERT_TRUE(run.started);
    // Nobody takes frames: the decoder fills its five buffers and waits, the demuxer fills
    // its read-ahead.
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Waits until the read-ahead is filled, so that Stop meets threads that are waiting. The time
    // limit turns a stuck demuxer into a failure below.
    while (!run.source->HasEnoughPackets(30) && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(run.source->HasEnoughPackets(30));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.source->Stop());
    // Stop has to wake the waiting threads; nobody takes a frame that would free them.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(run.harness.allocators.Live(), 0u);
    // Nothing is running any more, so a second Stop is refused, and the clock is back at 0.
    EXPECT_FALSE(run.source->Stop());
    EXPECT_EQ(run.source->CurrentTime(), 0u);
    // A new start plays the movie from its beginning.
    ASSERT_TRUE(run.source->Start());
    // All 50 pictures must come again, none left out because of what was read before the stop. The
    // started flag still holds from the first start, so Finish stops this second run too.
    Playback playback = Drain(*run.source, run.player);
    EXPECT_EQ(playback.video.size(), 50u);
    run.Finish();
}

TEST(AvPlayerSourceTest, OpeningFailuresAreReported) {
    {
        Harness harness(ReadMovie("hevc.mp4"));
        // The open callback reads the flag when it is called, so setting it after the record was
        // made still works.
        harness.file.fail_open = true;
        FakePlayer player;
        AvPlayerSource source(player);
        EXPECT_FALSE(source.Init(harness.init, "/app0/missing.mp4"));
        // A file that did not open must not be closed.
        EXPECT_EQ(harness.file.closes, 0);
    }
    {
        // Without the game's file callbacks the movie is opened by guest path: through the
        // mount table, so a path under no mount or naming no file fails to open.
        Harness harness(ReadMovie("hevc.mp4"));
        // With the callbacks emptied, the bytes given to the harness play no part; only the path
        // decides.
        harness.init.file_replacement = {};
        FakePlayer player;
        AvPlayerSource source(player);
        EXPECT_FALSE(source.Init(harness.init, "/nomount/movie.mp4"));
        // From here on /movies leads to the folder of test movies, so the next open fails for want
        // of the file, not of the mount.
        ASSERT_EQ(add_guest_mount("/movies", AVPLAYER_MOVIES), 0);
        AvPlayerSource missing(player);
        EXPECT_FALSE(missing.Init(harness.init, "/movies/missing.mp4"));
        AvPlayerSource found(player);
        // The file is named hevc.mp4 on disk, so this also checks that guest paths are looked up
        // without regard to case.
        EXPECT_TRUE(found.Init(harness.init, "/movies/HEVC.mp4") && found.LoadStreamInfo());
        // The mount table is shared by the whole process, so the entry is taken out again for the
        // tests that follow.
        remove_guest_mount("/movies");
    }
    {
        // 5000 equal bytes are no movie. Either Init or LoadStreamInfo may be the one to refuse
        // them.
        Harness harness(std::vector<uint8_t>(5000, 0x42));
        FakePlayer player;
        AvPlayerSource source(player);
        EXPECT_FALSE(source.Init(harness.init, "/app0/noise.mp4") && source.LoadStreamInfo());
        // With no movie loaded there is nothing to start, and so nothing to stop.
        EXPECT_FALSE(source.Start());
        EXPECT_FALSE(source.Stop());
    }
}

// A damaged movie ends with an error or an end of file, never a crash, a stop or a hang.
void PlayDamaged(std::vector<uint8_t> bytes, const char* what, int* errors = nullptr,
                 size_t* pictures = nullptr) {
    SCOPED_TRACE(what);
    MoviePlay run(std::move(bytes));
    // Refusing to start is a fair outcome for a damaged movie, but its buffers and file must still
    // be given back. The caller's counts are left as they were.
    if (!run.started) {
        run.Finish();
        return;
    }
    // A hang shows up as the deadline passing with no error reported, which fails the check below.
    Playback playback = Drain(*run.source, run.player, SIZE_MAX, 20s);
    if (!playback.finished) {
        // An error leaves the source active: the player would stop it.
        EXPECT_GT(run.player.errors(), 0);
    }
    if (errors != nullptr) {
        *errors = run.player.errors();
    }
    if (pictures != nullptr) {
        *pictures = playback.video.size();
    }
    run.Finish();
}

TEST(AvPlayerSourceTest, DamagedMoviesEndWithTheirErrors) {
    const std::vector<uint8_t> movie = ReadMovie("h264_aac.mp4");
    PlayDamaged({movie.begin(), movie.begin() + movie.size() / 2}, "cut in half");
    PlayDamaged({movie.begin(), movie.begin() + 600}, "cut inside the header");
    std::vector<uint8_t> corrupted = movie;
    // The fixed seed damages the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(35);
    for (int i = 0; i < 200; ++i) {
        // Spares the first quarter: with 1000 bytes the offsets run from 250 to 999. The flip
        // changes all bits of a byte, though a second hit on the same byte restores it.
        corrupted[movie.size() / 4 + random() % (movie.size() * 3 / 4)] ^= 0xFF;
    }
    PlayDamaged(corrupted, "corrupted bytes");

    // The 1000x500 pictures that follow do not fit frame buffers sized for 320x180.
    int errors = 0;
    size_t pictures = 0;
    // Both counts start at 0, so a movie that did not start at all would fail the check for
    // exactly one error.
    PlayDamaged(ReadMovie("joined_sizes.mp4"), "sizes joined", &errors, &pictures);
    EXPECT_EQ(errors, 1);
    EXPECT_LE(pictures, 10u);
}

TEST(AvPlayerSourceTest, RandomlyMutatedMoviesNeverCrash) {
    const std::vector<uint8_t> movie = ReadMovie("h264_aac.mp4");
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        // Each round depends on its seed alone, so a bad one can be played again by itself.
        std::mt19937 random(seed);
        std::vector<uint8_t> mutated = movie;
        // Between 1 and 64 bytes are overwritten, anywhere in the movie, the header included.
        const int flips = 1 + random() % 64;
        for (int i = 0; i < flips; ++i) {
            mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
        }
        // Seeds 3, 6, 9 and 12 also cut the movie short, to any length from 0 up to one byte less
        // than the whole.
        if (seed % 3 == 0) {
            mutated.resize(random() % mutated.size());
        }
        PlayDamaged(std::move(mutated), "mutated");
    }
}

} // namespace

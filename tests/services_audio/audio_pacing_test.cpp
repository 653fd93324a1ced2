// Output pacing: at most one buffer ahead of the clock, a fresh start after a stall, the queue
// steering and the silence padding, on the fake clock and device; one real-time run on the
// timer sink.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/services/audio_out/audio_out.h"
#include "runtime/services/audio_out/audio_out_testing.h"
#include "runtime/services/audio_out/audio_pacing.h"
#include "tests/services_audio/audio_test_support.h"

namespace {

constexpr uint64_t kBuffer256 = 5'333'333;  // 256 frames at 48 kHz, in ns

TEST(AudioPacer, OneBufferAheadAndARestartAfterAStall) {
    EXPECT_EQ(audio_buffer_duration_ns(256), kBuffer256);
    EXPECT_EQ(audio_buffer_duration_ns(2048), 42'666'666u);
    AudioPacer pacer;
    const uint64_t t0 = 7'000'000'000;
    EXPECT_EQ(audio_pace(pacer, t0, kBuffer256), 0u);  // the first buffer starts now
    EXPECT_EQ(pacer.due_ns, t0 + kBuffer256);
    // Early calls wait for the due time; a slightly late one starts at it all the same.
    EXPECT_EQ(audio_pace(pacer, t0 + 1000, kBuffer256), t0 + kBuffer256);
    EXPECT_EQ(audio_pace(pacer, t0 + 3 * kBuffer256, kBuffer256), t0 + 2 * kBuffer256);
    EXPECT_EQ(pacer.due_ns, t0 + 3 * kBuffer256);
    // Exactly 8 buffers behind still keeps the schedule ...
    EXPECT_EQ(audio_pace(pacer, t0 + 11 * kBuffer256, kBuffer256), t0 + 3 * kBuffer256);
    // ... more than 8 starts over from now, without a burst to catch up.
    const uint64_t late = pacer.due_ns + 8 * kBuffer256 + 1;
    EXPECT_EQ(audio_pace(pacer, late, kBuffer256), 0u);
    EXPECT_EQ(pacer.due_ns, late + kBuffer256);
}

TEST(AudioPacer, QueueSteeringWindowAndSilencePadding) {
    constexpr uint32_t kBytes = 1024;
    struct Case {
        const char* name;
        uint32_t queued;       // every buffer of the window
        uint32_t one_dip;      // one buffer of the window sees this instead (0: none)
        bool pads;
        int64_t correction;    // after the window
    };
    const int64_t step = kBuffer256 / 32;
    const Case cases[] = {
        {"deep queue slows the game", 5 * kBytes, 0, false, step},
        {"just above four buffers", 4 * kBytes + 1, 0, false, step},
        {"four buffers is fine", 4 * kBytes, 0, false, 0},
        {"one dip in the window holds it", 6 * kBytes, 3 * kBytes, false, 0},
        {"shallow queue speeds it up", kBytes, 0, false, -step},
        {"a dip below two buffers", 3 * kBytes, kBytes + 100, false, -step},
        {"starving counts as two buffers", kBytes - 1, 0, true, 0},
        {"empty", 0, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioPacer pacer;
        pacer.due_ns = 1'000'000'000;
        for (uint32_t i = 0; i < kAudioSteerWindow; ++i) {
            const uint32_t queued = i == 17 && c.one_dip != 0 ? c.one_dip : c.queued;
            const uint64_t before = pacer.due_ns;
            EXPECT_EQ(audio_steer_queue(pacer, queued, kBytes, kBuffer256), c.pads && queued < kBytes);
            if (i + 1 < kAudioSteerWindow) {
                EXPECT_EQ(pacer.due_ns, before) << "no correction inside the first window";
            }
        }
        EXPECT_EQ(pacer.correction_ns, c.correction);
        // From then on every buffer moves the due time by the correction.
        const uint64_t before = pacer.due_ns;
        audio_steer_queue(pacer, 3 * kBytes, kBytes, kBuffer256);
        EXPECT_EQ(static_cast<int64_t>(pacer.due_ns - before), c.correction);
    }
    // Without a schedule nothing moves.
    AudioPacer unscheduled;
    unscheduled.correction_ns = -step;
    audio_steer_queue(unscheduled, 0, kBytes, kBuffer256);
    EXPECT_EQ(unscheduled.due_ns, 0u);
}

class AudioOutPacingTest : public testing::Test {
protected:
    void SetUp() override {
        audio_out_reset_for_test(FakeAudioDevice::Get());
        set_audio_clock(FakeAudioClock::Get());
        ASSERT_EQ(AudioNativeByNid<decltype(sceAudioOutInit)>("sceAudioOutInit", "libSceAudioOut")(), 0);
        open = AudioNativeByNid<decltype(sceAudioOutOpen)>("sceAudioOutOpen", "libSceAudioOut");
        output = AudioNativeByNid<decltype(sceAudioOutOutput)>("sceAudioOutOutput", "libSceAudioOut");
        handle = open(1, 0, 0, 256, 48000, 1);
        ASSERT_GT(handle, 0);
    }
    void TearDown() override {
        audio_out_reset_for_test(nullptr);
        set_audio_clock(nullptr);
    }
    decltype(sceAudioOutOpen)* open = nullptr;
    decltype(sceAudioOutOutput)* output = nullptr;
    int32_t handle = 0;
    std::vector<int16_t> samples = std::vector<int16_t>(512, 1234);
};

TEST_F(AudioOutPacingTest, EachCallReturnsOneBufferLaterAndAStallRestarts) {
    FakeAudioDevice::queued = 3 * 1024;
    const uint64_t t0 = FakeAudioClock::now;
    for (uint64_t call = 0; call < 100; ++call) {
        ASSERT_EQ(output(handle, samples.data()), 512);
        // Returns when the buffer before it has played: never more than one buffer ahead.
        ASSERT_EQ(FakeAudioClock::now, t0 + call * kBuffer256) << call;
    }
    // The game stalls for more than 8 buffers: the next call returns at once ...
    FakeAudioClock::now += 9 * kBuffer256 + 1;
    const uint64_t resumed = FakeAudioClock::now;
    ASSERT_EQ(output(handle, samples.data()), 512);
    EXPECT_EQ(FakeAudioClock::now, resumed);
    // ... and the schedule starts again from there.
    ASSERT_EQ(output(handle, samples.data()), 512);
    EXPECT_EQ(FakeAudioClock::now, resumed + kBuffer256);
    ASSERT_EQ(output(handle, samples.data()), 512);
    EXPECT_EQ(FakeAudioClock::now, resumed + 2 * kBuffer256);
}

TEST_F(AudioOutPacingTest, DeviceQueueSteersThePaceAndStarvationQueuesSilence) {
    // A queue above four buffers: after the first window every buffer takes 1/32 longer.
    FakeAudioDevice::queued = 6 * 1024;
    for (int i = 0; i < 33; ++i) {
        ASSERT_EQ(output(handle, samples.data()), 512);
    }
    uint64_t before = FakeAudioClock::now;
    ASSERT_EQ(output(handle, samples.data()), 512);
    EXPECT_EQ(FakeAudioClock::now - before, kBuffer256 + kBuffer256 / 32);
    // A shallow one: after the next window 1/32 shorter.
    FakeAudioDevice::queued = 1024 + 512;
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(output(handle, samples.data()), 512);
    }
    before = FakeAudioClock::now;
    ASSERT_EQ(output(handle, samples.data()), 512);
    EXPECT_EQ(FakeAudioClock::now - before, kBuffer256 - kBuffer256 / 32);
    // Nothing queued: a buffer of silence goes ahead of each buffer; never without one.
    EXPECT_TRUE(std::none_of(FakeAudioDevice::blocks.begin(), FakeAudioDevice::blocks.end(),
                             [](const FakeAudioDevice::Block& b) { return b.bytes[0] == 0; }));
    FakeAudioDevice::blocks.clear();
    FakeAudioDevice::queued = 1023;
    ASSERT_EQ(output(handle, samples.data()), 512);
    ASSERT_EQ(FakeAudioDevice::blocks.size(), 2u);
    EXPECT_EQ(FakeAudioDevice::blocks[0].bytes, std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(FakeAudioDevice::blocks[1].bytes.size(), 1024u);
    EXPECT_NE(FakeAudioDevice::blocks[1].bytes[0], 0);
}

TEST(AudioOutRealTime, TimerSinkPacesAtPlaybackRate) {
    audio_out_reset_for_test(nullptr);
    set_audio_clock(nullptr);
    setenv("DUSKREND_AUDIO", "none", 1);
    const auto init = AudioNativeByNid<decltype(sceAudioOutInit)>("sceAudioOutInit", "libSceAudioOut");
    const auto open = AudioNativeByNid<decltype(sceAudioOutOpen)>("sceAudioOutOpen", "libSceAudioOut");
    const auto output = AudioNativeByNid<decltype(sceAudioOutOutput)>("sceAudioOutOutput", "libSceAudioOut");
    ASSERT_EQ(init(), 0);
    testing::internal::CaptureStdout();
    const int32_t handle = open(1, 0, 0, 256, 48000, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("DUSKREND_AUDIO");
    EXPECT_THAT(out, testing::HasSubstr("Runtime: audio backend timer (silent)\n"));
    const std::vector<int16_t> samples(512);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 31; ++i) {
        ASSERT_EQ(output(handle, samples.data()), 512);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // 30 waits of 5.333 ms; loose above, for a busy machine.
    EXPECT_GE(ms, 30 * 5.333 - 0.5);
    EXPECT_LT(ms, 1000.0);
    audio_out_reset_for_test(nullptr);
}

} // namespace

// Two game threads feed two ports while a third closes and re-opens one of them, on the timer
// sink and on SDL's disk driver: every answer is a count, "not opened" or a refused slot, and
// ThreadSanitizer sees no race.
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/services/audio_out/audio_out.h"
#include "runtime/services/audio_out/audio_out_testing.h"

namespace {

// Slot 0 stays open for the first thread while slot 1 is closed and re-opened under the second.
// The ASSERTs come before any thread starts, so their early return leaves no std::thread unjoined.
void FeedWhileReopening(int buffers_per_thread) {
    ASSERT_EQ(sceAudioOutInit(), 0);
    const int32_t stereo = sceAudioOutOpen(255, 0, 0, 256, 48000, 1);
    std::atomic<int32_t> surround{sceAudioOutOpen(255, 0, 0, 256, 48000, 7)};
    ASSERT_GT(stereo, 0);
    ASSERT_GT(surround.load(), 0);
    std::atomic<bool> done{false};
    // The threads only count surprises; the total is checked on the main thread after the joins.
    std::atomic<int> unexpected{0};

    std::thread first([&] {
        const std::vector<int16_t> samples(512, 300);
        for (int i = 0; i < buffers_per_thread; ++i) {
            if (sceAudioOutOutput(stereo, samples.data()) != 512) {
                ++unexpected;
            }
        }
    });
    std::thread second([&] {
        const std::vector<float> samples(2048, 0.25f);
        const int32_t volumes[8] = {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384};
        for (int i = 0; i < buffers_per_thread; ++i) {
            const int32_t handle = surround.load();
            const int32_t result = sceAudioOutOutput(handle, samples.data());
            // The handle may be closed between the load and this call, so "not opened" is a fair
            // answer. Parameters 2 and 7 both give 256 frames * 8 channels = 2048.
            if (result != 2048 && result != kAudioOutErrorNotOpened) {
                ++unexpected;
            }
            const int32_t volume = sceAudioOutSetVolume(handle, 0xFF, volumes);
            if (volume != 0 && volume != kAudioOutErrorNotOpened) {
                ++unexpected;
            }
        }
    });
    std::thread closer([&] {
        int reopened = 0;
        // The flag is read only between rounds, so the loop ends with the port open again, ready
        // for the final close.
        while (!done.load()) {
            const int32_t handle = surround.load();
            if (sceAudioOutClose(handle) != 0) {
                ++unexpected;
            }
            // Slot 1 again, or refused only if every type-0 slot were taken.
            const int32_t again = sceAudioOutOpen(255, 0, 0, 256, 48000, reopened++ % 2 ? 7 : 2);
            if (again != handle) {
                ++unexpected;
            }
            surround.store(again);
            AudioOutPortState state{};
            if (sceAudioOutGetPortState(again, &state) != 0) {
                ++unexpected;
            }
            std::this_thread::yield();
        }
    });
    first.join();
    second.join();
    // Set only after both feeders are joined, so re-opening spans the whole feed; the closer
    // cannot be joined before it.
    done.store(true);
    closer.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(sceAudioOutClose(stereo), 0);
    EXPECT_EQ(sceAudioOutClose(surround.load()), 0);
}

TEST(AudioOutTsan, FeedAndReopenOnTheTimerSink) {
    audio_out_reset_for_test(nullptr);
    // Set before sceAudioOutInit runs inside the helper. 60 buffers of 256 frames at 48 kHz are
    // 0.32 s of sound.
    setenv("DUSKREND_AUDIO", "none", 1);
    FeedWhileReopening(60);
    unsetenv("DUSKREND_AUDIO");
    audio_out_reset_for_test(nullptr);
}

TEST(AudioOutTsan, FeedAndReopenOnTheDiskDriver) {
    audio_out_reset_for_test(nullptr);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // SDL's disk driver writes its output to this path, so nothing is kept.
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    FeedWhileReopening(40);
    audio_out_reset_for_test(nullptr);
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
}

} // namespace

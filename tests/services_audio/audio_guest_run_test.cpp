// The audio libraries through a guest program's imports, bound by NID at load time: the ports
// play on the timer or on SDL's disk driver, and the decoder request ends the run with its STOP
// line.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"

namespace {

TEST(AudioGuestRun, PortPlaysThenTheDecoderRequestStops) {
    const RunResult run =
        RunDuskrend({AUDIO_GUEST_IMAGE, "--cpu-only", "--timeout", "20"}, {{"DUSKREND_AUDIO", "none"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 21) << run.out << run.err;
    EXPECT_THAT(run.out, testing::HasSubstr("Runtime: audio backend timer (silent)\n"
                                            "Runtime: audio port 0 opened (type 0, 2 ch, s16, 256 frames)\n"));
    EXPECT_THAT(run.out, testing::HasSubstr("Runtime: Ajm context initialized"));
    EXPECT_THAT(run.err, testing::HasSubstr("STOP: Ajm decoder instance for codec 2 (flags 0x10; 0=MP3, "
                                            "1=ATRAC9, 2=AAC) is not implemented\n"));
}

// The guest's eight-channel signal (its sawtooth per channel, s16 in the order L, R, C, LFE, SL,
// SR, BL, BR), mixed to stereo on the CPU: L = L + 0.70710677 (C + SL + BL), R = R + 0.70710677
// (C + SR + BR), LFE dropped; the signal stays below the clipper's knee. s16 output rounds half
// away from zero.
std::vector<int16_t> StereoReference() {
    constexpr int kBuffers = 8;
    constexpr float kHalfPower = 0.70710677f;
    std::vector<int16_t> out;
    for (int frame = 0; frame < kBuffers * 256; ++frame) {
        float in[8];
        for (int c = 0; c < 8; ++c) {
            in[c] = static_cast<int16_t>(((frame * 131 + c * 977) % 4096 - 2048) * 4) / 32768.0f;
        }
        const float left = in[0] + kHalfPower * (in[2] + in[6] + in[4]);
        const float right = in[1] + kHalfPower * (in[2] + in[7] + in[5]);
        for (const float v : {left, right}) {
            out.push_back(static_cast<int16_t>(std::lround(v * 32768.0f)));
        }
    }
    return out;
}

struct StereoAsked {
    const char* name;
    const char* environment;  // DUSKREND_AUDIO_CHANNELS
    const char* settings;     // settings.ini
};

class AudioGuestStereoTest : public testing::TestWithParam<StereoAsked> {};

// Under --cpu-only the speaker choice still holds: the eight-channel port opens for stereo and
// SDL's disk driver receives the downmix, sample for sample.
TEST_P(AudioGuestStereoTest, EightChannelPortIsMixedToStereo) {
    const StereoAsked& asked = GetParam();
    TempFolder folder;
    const std::string settings = (folder.path() / "settings.ini").string();
    std::ofstream(settings) << asked.settings;
    const std::string played = (folder.path() / "played.raw").string();
    const RunResult run = RunDuskrend({AUDIO_GUEST_IMAGE, "--cpu-only", "--timeout", "20"},
                                      {{"DUSKREND_AUDIO", ""},
                                       {"SDL_AUDIODRIVER", "disk"},
                                       {"SDL_DISKAUDIOFILE", played},
                                       {"SDL_DISKAUDIODELAY", "1"},
                                       {"DUSKREND_CONFIG", settings},
                                       {"DUSKREND_AUDIO_CHANNELS", asked.environment}});
    EXPECT_EQ(run.exit_code, 21) << run.out << run.err;
    EXPECT_THAT(run.out, testing::HasSubstr("Runtime: audio backend disk\n"));
    EXPECT_THAT(run.out, testing::HasSubstr("Runtime: audio port 0 opened (type 0, 8 ch, s16, 256 frames, "
                                            "downmixed to stereo (device 0 ch))\n"));

    // The device played whole buffers of 256 stereo frames; the silent ones (padding before,
    // between and after the signal) are left out.
    std::ifstream file(played, std::ios::binary);
    const std::vector<char> bytes(std::istreambuf_iterator<char>(file), {});
    constexpr size_t kChunk = 256 * 2 * sizeof(int16_t);
    ASSERT_EQ(bytes.size() % kChunk, 0u);
    std::vector<int16_t> signal;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::any_of(begin, begin + kChunk, [](char b) { return b != 0; })) {
            const size_t first = signal.size();
            signal.resize(first + kChunk / sizeof(int16_t));
            std::memcpy(signal.data() + first, &*begin, kChunk);
        }
    }
    const std::vector<int16_t> reference = StereoReference();
    ASSERT_EQ(signal.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        ASSERT_EQ(signal[i], reference[i]) << "frame " << i / 2 << (i % 2 == 0 ? " left" : " right");
    }
}

INSTANTIATE_TEST_SUITE_P(Asked, AudioGuestStereoTest,
                         testing::Values(StereoAsked{"environment", "stereo", ""},
                                         StereoAsked{"settings_file", "", "audio_channels=stereo\n"}),
                         [](const testing::TestParamInfo<StereoAsked>& param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace

// Ports played through SDL's disk driver, one file per port: a stereo sine and eight channels
// with a tone each under every speaker setting. With the silent buffers (before, between and
// after ours) taken out, the file holds exactly the converted buffers, and sox measures the
// expected peak on every channel.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/services/audio_out/audio_out.h"
#include "runtime/services/audio_out/audio_out_testing.h"
#include "runtime/settings/settings_store.h"
#include "tests/services_audio/audio_test_support.h"
#include "tests/support/run_duskrend.h"

namespace {

// Plays a known signal through a real port and compares what SDL wrote to disk with bytes computed
// alongside. DiskInput makes the samples, DiskExpectedFrame converts each frame by formula, and
// the test collects those bytes and their peaks while it feeds the port. The environment, the
// device table and the speaker setting must be in place before the port opens, and the file is
// read only after the port closes. All of these are process-wide, so TearDown puts them back after
// each case.
constexpr uint32_t kFrames = 256;
constexpr int kSignalBuffers = 40;
constexpr float kDiskDownmix = 0.70710677f;

// The format, setting and injected device go in; output_channels and open_line are what must come
// out of them.
struct DiskCase {
    const char* name;
    uint32_t format;
    int32_t setting;
    int32_t injected_device;  // 0: the disk driver's own answer (none)
    int32_t output_channels;
    const char* open_line;
};

// GoogleTest finds this overload by argument lookup and prints the case name in messages instead
// of the struct's raw bytes.
void PrintTo(const DiskCase& c, std::ostream* os) {
    *os << c.name;
}

// A case's injected_device only switches this function on and isn't passed to it, so 2 is the only
// non-zero value that agrees with the answer.
int32_t InjectedChannels() {
    return 2;
}

// The input sample of channel c at frame f: a sine for stereo, a tone per channel for eight.
float DiskInput(int channels, int c, uint32_t f) {
    if (channels == 2) {
        // The channel number shifts the phase by one radian, so swapped left and right channels
        // don't compare equal.
        return 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * f / 48000.0 + c));
    }
    // At 0.15 the largest stereo sum is 0.15 × (1 + 3 × 0.707) = 0.47, below the clipper's knee at
    // 0.8. That is why DiskExpectedFrame can do without a clipper; a louder signal would need one
    // there.
    return 0.15f * static_cast<float>(std::sin(2 * M_PI * (220.0 + 110.0 * c) * f / 48000.0));
}

// What the device must receive for one input frame, from the formulas, in the port's order.
std::vector<float> DiskExpectedFrame(const DiskCase& c, const float* in) {
    float m[8] = {};
    const bool standard = c.format >= 6;
    const int channels = c.format == 1 ? 2 : 8;
    for (int ch = 0; ch < channels; ++ch) {
        const int side_first[8] = {0, 1, 2, 3, 6, 7, 4, 5};
        // Formats below 6 have the pairs at 4/5 and 6/7 the other way round, so input channel 4
        // goes to slot 6. The formulas below rely on the sorted order.
        m[channels == 8 && !standard ? side_first[ch] : ch] = in[ch];
    }
    switch (c.output_channels) {
    case 2:
        if (channels == 2) {
            return {m[0], m[1]};
        }
        return {m[0] + kDiskDownmix * (m[2] + m[4] + m[6]), m[1] + kDiskDownmix * (m[2] + m[5] + m[7])};
    case 6:
        return {m[0], m[1], m[2], m[3], kDiskDownmix * m[4] + m[6], kDiskDownmix * m[5] + m[7]};
    default:
        return std::vector<float>(m, m + 8);
    }
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

class AudioOutDiskTest : public testing::TestWithParam<DiskCase> {
protected:
    // Also runs when a fatal assertion has left the test body early, so a failed case doesn't pass
    // its driver or speaker setting on to the next test.
    void TearDown() override {
        audio_out_reset_for_test(nullptr);
        GetSettingsStore().audio_channels.store(0);
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
    }
};

TEST_P(AudioOutDiskTest, FileHoldsTheConvertedBuffers) {
    const DiskCase& c = GetParam();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // The driver takes a buffer every millisecond, faster than the ports play: the queue stays
    // short, and the silence padding shows up between our buffers.
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    // Static because its address is handed to the audio code and has to stay valid after the test
    // body returns, until TearDown resets the table.
    static AudioDeviceApi injected;
    // Copied afresh for each case, so a default_channels replaced by an earlier case doesn't
    // linger. The rest of the table stays SDL's own.
    injected = sdl_audio_device();
    if (c.injected_device != 0) {
        injected.default_channels = InjectedChannels;
    }
    audio_out_reset_for_test(&injected);
    set_audio_clock(nullptr);
    GetSettingsStore().audio_channels.store(c.setting);
    const std::string path = testing::TempDir() + "audio_disk_" + c.name + ".raw";
    // A file left by an earlier run could otherwise pass for this run's output if the device wrote
    // nothing.
    std::remove(path.c_str());
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);

    const auto init = AudioNativeByNid<decltype(sceAudioOutInit)>("sceAudioOutInit", "libSceAudioOut");
    const auto open = AudioNativeByNid<decltype(sceAudioOutOpen)>("sceAudioOutOpen", "libSceAudioOut");
    const auto output = AudioNativeByNid<decltype(sceAudioOutOutput)>("sceAudioOutOutput", "libSceAudioOut");
    const auto close = AudioNativeByNid<decltype(sceAudioOutClose)>("sceAudioOutClose", "libSceAudioOut");
    ASSERT_EQ(init(), 0);
    // Both captures end before the handle is asserted, so a failed open leaves no capture running
    // and its error text can be shown.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int32_t handle = open(1, 0, 0, kFrames, 48000, c.format);
    const std::string opened = testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_EQ(handle, 0x20000000) << errors;
    EXPECT_THAT(opened, testing::HasSubstr("Runtime: audio backend disk\n"));
    EXPECT_THAT(opened, testing::HasSubstr(c.open_line));
    EXPECT_THAT(errors, testing::Not(testing::HasSubstr("timer sink")));

    const bool is_float = c.format == 4 || c.format == 5 || c.format == 7;
    // Here and in DiskExpectedFrame format 1 means two channels and any other format eight. A case
    // with format 0, 3 or 4 needs both places extended.
    const int channels = c.format == 1 ? 2 : 8;
    const size_t sample_bytes = is_float ? 4 : 2;
    // Size of one converted buffer: 256 × 2 × 2 = 1024 bytes for stereo s16, 256 × 8 × 4 = 8192
    // for 7.1 float.
    const size_t chunk = kFrames * c.output_channels * sample_bytes;
    std::vector<uint8_t> expected_bytes;
    std::vector<float> expected_peak(c.output_channels, 0.0f);
    for (int b = 0; b < kSignalBuffers; ++b) {
        std::vector<float> in(kFrames * channels);
        std::vector<int16_t> in16(in.size());
        for (uint32_t f = 0; f < kFrames; ++f) {
            for (int ch = 0; ch < channels; ++ch) {
                // The frame number runs on across buffers, so the tones continue smoothly and a
                // lost or swapped buffer changes the file.
                const float v = DiskInput(channels, ch, b * kFrames + f);
                in16[f * channels + ch] = static_cast<int16_t>(std::lround(v * 32767.0f));
                // For s16 the reference starts from the rounded sample read back over 32768, the
                // value the port is really given.
                in[f * channels + ch] = is_float ? v : in16[f * channels + ch] / 32768.0f;
            }
        }
        for (uint32_t f = 0; f < kFrames; ++f) {
            const std::vector<float> out = DiskExpectedFrame(c, &in[f * channels]);
            for (int ch = 0; ch < c.output_channels; ++ch) {
                float v = out[ch];
                if (!is_float) {
                    const int16_t s = static_cast<int16_t>(std::lround(v * 32768.0f));
                    // The peak is taken from the rounded sample, since that is what sox will find
                    // in the file.
                    v = s / 32768.0f;
                    expected_bytes.insert(expected_bytes.end(), reinterpret_cast<const uint8_t*>(&s),
                                          reinterpret_cast<const uint8_t*>(&s) + 2);
                } else {
                    expected_bytes.insert(expected_bytes.end(), reinterpret_cast<const uint8_t*>(&v),
                                          reinterpret_cast<const uint8_t*>(&v) + 4);
                }
                expected_peak[ch] = std::max(expected_peak[ch], std::fabs(v));
            }
        }
        // The call returns samples over all input channels, not frames: 512 for stereo and 2048
        // for eight channels, whatever the output layout.
        ASSERT_EQ(output(handle, is_float ? static_cast<const void*>(in.data()) : in16.data()),
                  channels * static_cast<int32_t>(kFrames));
    }
    // Silence until the device holds no more than the last two buffers, which are silent: it has
    // taken every buffer of the signal.
    const std::vector<uint8_t> silence(kFrames * 8 * 4, 0);
    // At least two silent buffers must go out first; until then a queue of two chunks could still
    // hold part of the signal.
    int tail = 0;
    do {
        ASSERT_LT(++tail, 500) << "the disk driver stopped taking buffers";
        ASSERT_GT(output(handle, silence.data()), 0);
    } while (tail < 2 || audio_out_queued_bytes_for_test(handle) > 2 * chunk);
    ASSERT_EQ(close(handle), 0);

    const std::vector<uint8_t> written = ReadFile(path);
    // The file must consist of whole chunks, or the steps below would cut across buffers and mix
    // padding with signal.
    ASSERT_EQ(written.size() % chunk, 0u);
    std::vector<uint8_t> played;
    for (size_t at = 0; at < written.size(); at += chunk) {
        const auto begin = written.begin() + static_cast<std::ptrdiff_t>(at);
        // A chunk is dropped only if every byte is zero. Single zero samples, such as the start of
        // a sine, stay, but a wholly silent buffer inside the signal would be lost from the
        // comparison.
        if (std::any_of(begin, begin + static_cast<std::ptrdiff_t>(chunk), [](uint8_t v) { return v != 0; })) {
            played.insert(played.end(), begin, begin + static_cast<std::ptrdiff_t>(chunk));
        }
    }
    // Forty chunks are expected, 40960 bytes for stereo s16. The equal sizes also keep the float
    // loop below within both vectors.
    ASSERT_EQ(played.size(), expected_bytes.size());
    if (!is_float) {
        EXPECT_TRUE(played == expected_bytes) << "s16 samples differ";
    } else {
        for (size_t i = 0; i < played.size(); i += 4) {
            float got;
            float want;
            std::memcpy(&got, &played[i], 4);
            std::memcpy(&want, &expected_bytes[i], 4);
            // Float sums may differ in the last digits with the order of the additions, so they
            // get a tolerance, while s16 has to match byte for byte.
            ASSERT_NEAR(got, want, 1e-6f) << "sample " << i / 4;
        }
    }

    // sox's own peak level per channel.
    const RunResult sox = RunProgram(SOX_PROGRAM, {"-t", "raw", "-r", "48000", "-e", is_float ? "floating-point" : "signed-integer",
                                                      "-b", is_float ? "32" : "16", "-c", std::to_string(c.output_channels),
                                                      path, "-n", "stats"});
    ASSERT_EQ(sox.exit_code, 0) << sox.err;
    // The stats effect prints its table to stderr, not stdout.
    std::istringstream lines(sox.err);
    std::string line;
    std::vector<double> peaks_db;
    while (std::getline(lines, line)) {
        if (line.rfind("Pk lev dB", 0) == 0) {
            // The label is nine characters long; the numbers follow it. Reading stops at the first
            // word that isn't a number, so the -inf of a silent channel leaves the count short and
            // fails the check below.
            std::istringstream values(line.substr(9));
            double v;
            while (values >> v) {
                peaks_db.push_back(v);
            }
        }
    }
    // One column overall, then one per channel (a single column for one channel).
    ASSERT_EQ(peaks_db.size(), c.output_channels == 1 ? 1u : 1u + c.output_channels) << sox.err;
    for (int ch = 0; ch < c.output_channels; ++ch) {
        // Index 0 is the overall column and is skipped. A peak of 0.5 corresponds to 20 ×
        // log10(0.5) = -6.02 dB; the tolerance allows for sox printing two decimals.
        EXPECT_NEAR(peaks_db[1 + ch], 20 * std::log10(expected_peak[ch]), 0.02) << "channel " << ch;
    }
    // Reached only if no fatal assertion failed; otherwise the file stays behind and can be
    // examined.
    std::remove(path.c_str());
}

// With setting 0, a device of two channels brings eight down to stereo, while no answer keeps all
// eight. The last case forces 7.1 although the device reports two, so the setting must win.
INSTANTIATE_TEST_SUITE_P(
    Settings, AudioOutDiskTest,
    testing::Values(
        DiskCase{"stereo_sine", 1, 0, 0, 2, "opened (type 0, 2 ch, s16, 256 frames)\n"},
        DiskCase{"auto_on_stereo_device", 2, 0, 2, 2, "(type 0, 8 ch, s16, 256 frames, downmixed to stereo (device 2 ch))"},
        DiskCase{"auto_without_answer", 6, 0, 0, 8, "(type 0, 8 ch, s16, 256 frames, sent to 7.1 (device 0 ch))"},
        DiskCase{"stereo_setting", 7, 1, 0, 2, "(type 0, 8 ch, float, 256 frames, downmixed to stereo (device 0 ch))"},
        DiskCase{"surround51_setting", 2, 2, 0, 6, "(type 0, 8 ch, s16, 256 frames, downmixed to 5.1 (device 0 ch))"},
        DiskCase{"surround71_setting", 5, 3, 2, 8, "(type 0, 8 ch, float, 256 frames, sent to 7.1 (device 2 ch))"}),
    [](const testing::TestParamInfo<DiskCase>& param_info) { return std::string(param_info.param.name); });

} // namespace

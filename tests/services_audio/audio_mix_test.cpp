// The sample arithmetic as pure functions over tables: the speaker choice, the clipper, the s16
// conversion, the channel order and both downmixes, against a reference written from the
// formulas in double precision.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/services/audio_out/audio_mix.h"

namespace {

// Checks the mixing helpers at two levels: single calls against tables of inputs and results, then
// whole buffers through audio_mix_buffer. For the buffers, ReferenceMix works out in double what
// the mixer must write, and AudioMixBufferTest compares the two for float and s16 samples in every
// listed layout. An AudioMixJob carries the layout, gains and sample types into both sides, so
// each comparison rests on one description. The last test reuses one job with extreme input, where
// fixed bounds and a few exact values replace the reference.
TEST(AudioMixFormats, FormatTableAndSpeakerChoice) {
    struct FormatCase {
        uint32_t format;
        int32_t channels;
        bool is_float;
        bool standard_order;
    };
    const FormatCase formats[] = {{0, 1, false, false}, {1, 2, false, false}, {2, 8, false, false},
                                  {3, 1, true, false},  {4, 2, true, false},  {5, 8, true, false},
                                  {6, 8, false, true},  {7, 8, true, true}};
    for (const FormatCase& c : formats) {
        AudioFormatInfo info{};
        ASSERT_TRUE(audio_format_info(c.format, &info)) << c.format;
        EXPECT_EQ(info.channels, c.channels) << c.format;
        EXPECT_EQ(info.is_float, c.is_float) << c.format;
        EXPECT_EQ(info.standard_order, c.standard_order) << c.format;
    }
    AudioFormatInfo info{};
    // 8 is the first number after the last valid format, so an off-by-one bound in the lookup
    // shows here.
    EXPECT_FALSE(audio_format_info(8, &info));
    EXPECT_FALSE(audio_format_info(0xFF, &info));

    struct SpeakerCase {
        int32_t channels;
        int32_t setting;
        int32_t device;
        int32_t expected;
    };
    // Setting 0 follows the device and rounds its count down to a layout that fits: 5 gives 2, 7
    // gives 6, 12 gives 8. A device count of 0 keeps all eight channels. Settings 1, 2 and 3 force
    // 2, 6 and 8 outputs.
    const SpeakerCase speakers[] = {
        {1, 3, 8, 1}, {2, 2, 0, 2},  // mono and stereo ports keep their channels
        {8, 1, 8, 2}, {8, 2, 2, 6}, {8, 3, 2, 8},  // the setting wins over the device
        {8, 0, 0, 8}, {8, 0, 1, 2}, {8, 0, 2, 2}, {8, 0, 5, 2}, {8, 0, 6, 6},
        {8, 0, 7, 6}, {8, 0, 8, 8}, {8, 0, 12, 8},
    };
    for (const SpeakerCase& c : speakers) {
        EXPECT_EQ(audio_output_channels(c.channels, c.setting, c.device), c.expected)
            << c.channels << " ch, setting " << c.setting << ", device " << c.device;
    }
}

TEST(AudioMixSamples, SoftClipAndS16Conversion) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct ClipCase {
        float in;
        float out;
    };
    const ClipCase clips[] = {
        {0.0f, 0.0f}, {0.5f, 0.5f}, {-0.8f, -0.8f},
        // 0.8 + t / (1 + t / 0.2): t = 0.2 gives 0.9, t = 1.2 gives 0.9714286
        {1.0f, 0.9f}, {-1.0f, -0.9f}, {2.0f, 0.97142857f},
        {999999.0f, 0.99999996f}, {1e6f, 1.0f}, {-1e6f, -1.0f}, {inf, 1.0f}, {-inf, -1.0f},
        {nan, 0.0f}, {-nan, 0.0f},
    };
    for (const ClipCase& c : clips) {
        EXPECT_NEAR(audio_soft_clip(c.in), c.out, 1e-6f) << c.in;
        // The tolerance above would accept a result slightly over one, so the bound is checked on
        // its own.
        EXPECT_LE(std::fabs(audio_soft_clip(c.in)), 1.0f) << c.in;
    }

    struct S16Case {
        float in;
        int16_t out;
    };
    // Dividing by 32768 is exact in float, so the half cases really sit on the half. +1.0 scales
    // to 32768, which s16 can't hold, and saturates at 32767. The nextafter rows catch rounding
    // done by adding 0.5 in float: that sum becomes 1.0 and would give 1 instead of 0.
    const S16Case samples[] = {
        {0.0f, 0}, {1.0f, 32767}, {-1.0f, -32768}, {2.5f, 32767}, {-7.0f, -32768},
        {inf, 32767}, {-inf, -32768}, {nan, 0}, {1e6f, 32767},
        // Halves go away from zero; just below a half goes towards it.
        {0.5f / 32768.0f, 1}, {-0.5f / 32768.0f, -1}, {1.5f / 32768.0f, 2}, {-2.5f / 32768.0f, -3},
        {std::nextafter(0.5f, 0.0f) / 32768.0f, 0}, {std::nextafter(-0.5f, 0.0f) / 32768.0f, 0},
        {100.49f / 32768.0f, 100}, {-100.51f / 32768.0f, -101},
        {32766.5f / 32768.0f, 32767}, {-32767.5f / 32768.0f, -32768},
    };
    for (const S16Case& c : samples) {
        EXPECT_EQ(audio_float_to_s16(c.in), c.out) << c.in;
    }
}

// The converted buffer written out from the formulas: gains, the console's channel order,
// the downmix and the clipper, the conversion.
std::vector<double> ReferenceMix(const AudioMixJob& job, const std::vector<float>& in) {
    std::vector<double> out;
    for (uint32_t f = 0; f < job.frames; ++f) {
        // Holds one frame in the standard order, whatever order the input has; the downmix
        // formulas below index only this order.
        double m[8] = {};
        for (int c = 0; c < job.channels; ++c) {
            int position = c;
            if (job.channels == 8 && !job.standard_order) {
                // Swaps the pairs at 4/5 and 6/7: input channel 4 lands in slot 6 and channel 6 in
                // slot 4. The first four channels stay.
                const int side_first[8] = {0, 1, 2, 3, 6, 7, 4, 5};
                position = side_first[c];
            }
            // The gain belongs to the input channel, not to the slot it moves to: channel 4 takes
            // gains[4] even when it lands in slot 6.
            m[position] = static_cast<double>(in[f * job.channels + c]) * job.gains[c];
        }
        auto clip = [](double x) {
            const double a = std::fabs(x);
            if (a <= 0.8) return x;
            // The curve has slope 1 at the knee and tends to 0.8 + 0.2 = 1. For x = 1.0, t is 0.2
            // and the result 0.8 + 0.2 / 2 = 0.9.
            const double t = a - 0.8;
            return std::copysign(std::min(1.0, 0.8 + t / (1 + t / 0.2)), x);
        };
        const double k = 0.70710677;
        // With equal channel counts the samples are reordered and scaled but not clipped; only the
        // downmixes can add channels up past full scale.
        if (job.output_channels == job.channels) {
            out.insert(out.end(), m, m + job.channels);
        } else if (job.output_channels == 2) {
            // Slot 3 takes no part in the stereo sums.
            out.push_back(clip(m[0] + k * (m[2] + m[4] + m[6])));
            out.push_back(clip(m[1] + k * (m[2] + m[5] + m[7])));
        } else {
            // The first four slots pass straight through, slot 3 included. Slots 4 and 5 are
            // weakened by k before they join 6 and 7, which keep their full weight.
            const double six[6] = {m[0], m[1], m[2], m[3], k * m[4] + m[6], k * m[5] + m[7]};
            for (double v : six) {
                out.push_back(clip(v));
            }
        }
    }
    return out;
}

// One channel layout going in and one coming out. The sample type isn't part of a case, because
// the test runs each case with both.
struct MixCase {
    const char* name;
    int32_t channels;
    bool standard_order;
    int32_t output_channels;
};

class AudioMixBufferTest : public testing::TestWithParam<MixCase> {};

TEST_P(AudioMixBufferTest, MatchesTheFormulasInBothSampleTypes) {
    const MixCase& c = GetParam();
    AudioMixJob job;
    job.channels = c.channels;
    job.standard_order = c.standard_order;
    job.output_channels = c.output_channels;
    job.frames = 512;  // more than one internal step
    // Channels that trade places have different gains (0.75 against 0.125, 1.0 against 0.9), so a
    // gain applied after the reordering gives a wrong result.
    const float gains[8] = {1.0f, 0.5f, 0.25f, 1.0f, 0.75f, 1.0f, 0.125f, 0.9f};
    std::memcpy(job.gains, gains, sizeof(gains));

    // A distinct ramp per channel; some frames at full scale on every channel.
    std::vector<float> in(static_cast<size_t>(job.frames) * c.channels);
    for (uint32_t f = 0; f < job.frames; ++f) {
        for (int ch = 0; ch < c.channels; ++ch) {
            const float v = static_cast<float>(std::sin(0.01 * f * (ch + 1) + ch));
            // Frames 3, 100, 197 and so on carry +1 on even channels and -1 on odd ones, which
            // drives the downmix sums past the clipper's knee.
            in[f * c.channels + ch] = f % 97 == 3 ? (ch % 2 ? -1.0f : 1.0f) : v * (0.3f + 0.05f * ch);
        }
    }
    // s16 input holds the same values rounded to s16.
    std::vector<int16_t> in16(in.size());
    std::vector<float> in16_values(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Without the cap, +1.0 would become 32768 and not fit in int16_t; -1.0 maps to -32768,
        // which does.
        in16[i] = static_cast<int16_t>(std::lround(std::min(in[i] * 32768.0, 32767.0)));
        // The reference starts from the rounded values, so the rounding of the input isn't counted
        // as an error of the mixer.
        in16_values[i] = in16[i] / 32768.0f;
    }

    for (const bool is_float : {true, false}) {
        SCOPED_TRACE(is_float ? "float" : "s16");
        job.is_float = is_float;
        job.output_float = is_float;
        // The fill byte marks untouched memory. out[bytes] is read below, so the buffer has to be
        // longer than the largest result here, 512 × 8 × 4 = 16384 bytes.
        std::vector<uint8_t> out(kAudioMaxBufferBytes, 0xAB);
        float peaks[8] = {};
        const size_t bytes = audio_mix_buffer(job, is_float ? static_cast<const void*>(in.data()) : in16.data(),
                                              out.data(), peaks);
        ASSERT_EQ(bytes, static_cast<size_t>(job.frames) * c.output_channels * (is_float ? 4 : 2));
        EXPECT_EQ(out[bytes], 0xAB) << "wrote past the buffer";
        const std::vector<float>& values = is_float ? in : in16_values;
        const std::vector<double> expected = ReferenceMix(job, values);
        for (size_t i = 0; i < expected.size(); ++i) {
            if (is_float) {
                float v;
                std::memcpy(&v, out.data() + i * 4, 4);
                ASSERT_NEAR(v, expected[i], 5e-6) << "sample " << i;
                // Downmixed samples have been through the clipper and can't pass 1. The other
                // layouts aren't clipped, so they get only a loose bound.
                ASSERT_LE(std::fabs(v), c.output_channels < c.channels ? 1.0f : 2.0f);
            } else {
                int16_t v;
                std::memcpy(&v, out.data() + i * 2, 2);
                const double scaled = std::clamp(expected[i] * 32768.0, -32768.0, 32767.0);
                // Rounding to an integer accounts for up to 0.5; the remaining 0.05 covers float
                // against double arithmetic.
                ASSERT_LE(std::fabs(v - scaled), 0.55) << "sample " << i;
            }
        }
        // Peaks are counted per input channel in input order, so a stereo downmix of eight
        // channels still reports eight. Taking a maximum involves no rounding, hence the exact
        // comparison.
        for (int ch = 0; ch < c.channels; ++ch) {
            float peak = 0;
            for (uint32_t f = 0; f < job.frames; ++f) {
                peak = std::max(peak, std::fabs(values[f * c.channels + ch]));
            }
            EXPECT_EQ(peaks[ch], peak) << "channel " << ch;  // before the gains
        }
    }
}

// Mono and stereo only pass through. Both eight-channel orders go to 8, 2 and 6 outputs, so the
// reordering is tested alone and together with each downmix.
INSTANTIATE_TEST_SUITE_P(
    Layouts, AudioMixBufferTest,
    testing::Values(MixCase{"mono", 1, false, 1}, MixCase{"stereo", 2, false, 2},
                    MixCase{"side_first_to_71", 8, false, 8}, MixCase{"standard_to_71", 8, true, 8},
                    MixCase{"side_first_to_stereo", 8, false, 2}, MixCase{"standard_to_stereo", 8, true, 2},
                    MixCase{"side_first_to_51", 8, false, 6}, MixCase{"standard_to_51", 8, true, 6}),
    [](const testing::TestParamInfo<MixCase>& param_info) { return std::string(param_info.param.name); });

// The job's gains are left at their defaults, and the expected numbers below hold for gains of
// one.
TEST(AudioMixSamples, FullScaleEightChannelsStayWithinOneAndNaNBecomesSilence) {
    AudioMixJob job;
    job.channels = 8;
    job.is_float = true;
    job.output_float = true;
    job.frames = 256;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> in(256 * 8);
    for (size_t i = 0; i < in.size(); ++i) {
        const size_t frame = i / 8;
        // Frames 7, 8 and 9 hold NaN, +1e6 and -1e6 on every channel; the others alternate between
        // +1 on even frames and -1 on odd ones.
        in[i] = frame == 7 ? nan : frame == 8 ? 1e6f : frame == 9 ? -1e6f : (frame % 2 ? -1.0f : 1.0f);
    }
    for (const int32_t out_channels : {2, 6}) {
        job.output_channels = out_channels;
        std::vector<float> out(256 * out_channels);
        float peaks[8] = {};
        audio_mix_buffer(job, in.data(), out.data(), peaks);
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_LE(std::fabs(out[i]), 1.0f) << i;
        }
        EXPECT_EQ(out[7 * out_channels], 0.0f);  // NaN
        EXPECT_EQ(out[8 * out_channels], 1.0f);  // +1e6
        EXPECT_EQ(out[9 * out_channels + 1], -1.0f);
        // Everything at full scale: L = 1 + 0.707 × 3 in stereo, 1 in 5.1, clipped.
        EXPECT_NEAR(out[0], out_channels == 2 ? 0.8f + 2.3213203f / (1 + 2.3213203f / 0.2f) : 0.9f, 1e-6f);
        EXPECT_EQ(peaks[0], 1e6f);  // NaN does not count as a peak

        // The same from s16 input, and float input to s16 output.
        job.is_float = false;
        job.output_float = false;
        std::vector<int16_t> out16(256 * out_channels);
        std::vector<int16_t> in16(256 * 8, 32767);
        audio_mix_buffer(job, in16.data(), out16.data(), peaks);
        for (int16_t v : out16) {
            // An input of 32767 everywhere comes out lowest on the 5.1 front channels, at about
            // 0.9 × 32768 = 29491, and at about 32248 in stereo. A wrapped sum would turn negative
            // and fail the lower bound.
            ASSERT_LT(v, 32767);  // clipped below full scale, not wrapped
            ASSERT_GT(v, 29000);
        }
        job.is_float = true;
        audio_mix_buffer(job, in.data(), out16.data(), peaks);
        EXPECT_EQ(out16[7 * out_channels], 0);
        EXPECT_EQ(out16[8 * out_channels], 32767);
        EXPECT_EQ(out16[9 * out_channels + 1], -32768);
        // The job is shared by both passes, so float output has to be restored before the next
        // pass fills its float vector.
        job.output_float = true;
    }
}

} // namespace

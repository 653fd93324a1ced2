/*
 * Turns one buffer of interleaved input frames into output frames, applying gains, channel order,
 * downmix, soft clip and sample conversion, and raising the caller's peaks on the way.
 * audio_mix_buffer picks the sample types and mix_typed the channel layout; both become template
 * arguments, so the inner loops carry no layout branches. mix_all then walks the buffer in blocks
 * of 64 frames. One- and two-channel input goes through the scalar mix_block, eight channels
 * through the SSE2 kernels. Nothing is kept between calls except what the caller holds in its
 * peaks array.
 */
#include "runtime/services/audio_out/audio_mix.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr AudioFormatInfo kAudioFormats[] = {
#define AUDIO_FORMAT(format, channels, is_float, standard_order) {channels, is_float, standard_order},
#include "runtime/services/audio_out/audio_formats.inc"
#undef AUDIO_FORMAT
};
// audio_format_info checks only against kAudioFormatCount before it indexes the table, so the two
// sizes must agree.
static_assert(std::size(kAudioFormats) == kAudioFormatCount);

// Frames converted per step: the intermediate floats stay in a small stack block, since guest
// threads call in on stacks of their own size.
constexpr uint32_t kChunkFrames = 64;

// The input channel that lands on each output position. Eight-channel input in the console's
// own order has the side pair (4, 5) before the back pair (6, 7).
template <bool Standard>
constexpr int source_channel(int position) {
    if constexpr (Standard) {
        return position;
    } else {
        // Positions 4 and 5 read inputs 6 and 7, and positions 6 and 7 read inputs 4 and 5.
        constexpr int kSideFirst[kAudioMaxChannels] = {0, 1, 2, 3, 6, 7, 4, 5};
        return kSideFirst[position];
    }
}

// Dividing by a power of two is exact in a float: -32768 gives -1 and 16384 gives 0.5.
inline float sample_value(int16_t sample) {
    return static_cast<float>(sample) * (1.0f / 32768.0f);
}
inline float sample_value(float sample) {
    return sample;
}

// Written with selects only, and run over whole blocks, so the compiler can use vectors.
inline float soft_clip(float x) {
    const float a = std::fabs(x);
    // Below the knee t is negative and the division may even be by zero, near a = 0.6. That result
    // is harmless because the select on a <= 0.8 drops it. Above the knee, a = 1 gives t = 0.2 and
    // bent = 0.8 + 0.2 / 2 = 0.9.
    const float t = a - 0.8f;
    // t / (1 + t / 0.2) with one division.
    float bent = 0.8f + t / (1.0f + 5.0f * t);
    // For an infinite input the quotient is NaN, the compare is false and bent becomes 1.
    bent = bent < 1.0f ? bent : 1.0f;
    float y = a <= 0.8f ? a : bent;
    y = a >= 1'000'000.0f ? 1.0f : y;
    // A NaN fails both earlier compares and would come out as 1 without this select.
    y = a == a ? y : 0.0f;
    return std::copysign(y, x);
}

inline int16_t to_s16(float x) {
    // NaN is replaced before the cast below, since converting it to an integer is undefined.
    float v = x == x ? x * 32768.0f : 0.0f;
    v = v < -32768.0f ? -32768.0f : v;
    // Full scale needs this clamp: 1.0 scales to 32768, one more than an int16_t holds.
    v = v > 32767.0f ? 32767.0f : v;
    // Truncate, then step away from zero when the dropped part is at least a half: exact for
    // every float, unlike adding 0.5 first.
    int32_t whole = static_cast<int32_t>(v);
    const float rest = v - static_cast<float>(whole);
    // The two compares give +1, 0 or -1: 2.5 leaves a rest of 0.5 and becomes 3, -2.5 becomes -3,
    // and 2.4 stays 2.
    whole += (rest >= 0.5f) - (rest <= -0.5f);
    return static_cast<int16_t>(whole);
}

// Peaks, gains, order and downmix of one block of kChunkFrames frames into floats. The trip
// counts are constants: the block past the last frame is read from a zeroed copy.
template <typename In, int Channels, int Out, bool Standard>
void mix_block(const In* in, const float* gains, float* mixed, float* peak) {
    for (uint32_t f = 0; f < kChunkFrames; ++f) {
        const In* frame = in + static_cast<size_t>(f) * Channels;
        float m[Channels];
        for (int c = 0; c < Channels; ++c) {
            const float v = sample_value(frame[c]);
            const float magnitude = std::fabs(v);
            // A NaN magnitude makes the compare false, so the old peak stays.
            peak[c] = magnitude > peak[c] ? magnitude : peak[c];
        }
        for (int p = 0; p < Channels; ++p) {
            const int c = Channels == kAudioMaxChannels ? source_channel<Standard>(p) : p;
            // Gains are indexed by input channel c, not by output position p, so a reorder carries
            // each channel's gain along with it.
            m[p] = sample_value(frame[c]) * gains[c];
        }
        float* out = mixed + static_cast<size_t>(f) * Out;
        if constexpr (Out == Channels) {
            for (int p = 0; p < Channels; ++p) {
                out[p] = m[p];
            }
        } else if constexpr (Out == 2) {
            out[0] = m[0] + kAudioDownmixGain * (m[2] + m[4] + m[6]);
            out[1] = m[1] + kAudioDownmixGain * (m[2] + m[5] + m[7]);
        } else {
            static_assert(Out == 6);
            out[0] = m[0];
            out[1] = m[1];
            out[2] = m[2];
            out[3] = m[3];
            out[4] = kAudioDownmixGain * m[4] + m[6];
            out[5] = kAudioDownmixGain * m[5] + m[7];
        }
    }
}

// Eight channels, four frames at a time as one vector per channel (SSE2, which every x86-64
// has). The arithmetic is the scalar formulas' own, operation for operation, so both give the
// same bits.
inline void load_frames(const float* in, __m128* x) {
    // Each row holds channels 0-3 of one frame; the transpose turns the four rows into four
    // vectors, each with one channel over four frames. The second group does the same for channels
    // 4-7.
    __m128 r0 = _mm_loadu_ps(in), r1 = _mm_loadu_ps(in + 8), r2 = _mm_loadu_ps(in + 16),
           r3 = _mm_loadu_ps(in + 24);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    __m128 h0 = _mm_loadu_ps(in + 4), h1 = _mm_loadu_ps(in + 12), h2 = _mm_loadu_ps(in + 20),
           h3 = _mm_loadu_ps(in + 28);
    _MM_TRANSPOSE4_PS(h0, h1, h2, h3);
    x[0] = r0, x[1] = r1, x[2] = r2, x[3] = r3, x[4] = h0, x[5] = h1, x[6] = h2, x[7] = h3;
}

inline void load_frames(const int16_t* in, __m128* x) {
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
    __m128 lo[4];
    __m128 hi[4];
    for (int f = 0; f < 4; ++f) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * f));
        // Unpacking v with itself puts each sample in the upper half of a 32-bit lane, and the
        // arithmetic shift brings it down with its sign: -2 becomes 0xFFFEFFFE, then -2 again.
        lo[f] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)), scale);
        hi[f] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)), scale);
    }
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    for (int c = 0; c < 4; ++c) {
        x[c] = lo[c];
        x[c + 4] = hi[c];
    }
}

// soft_clip on four samples.
inline __m128 soft_clip4(__m128 x) {
    // -0.0f has only the sign bit set, so andnot with it gives the absolute value and and gives
    // the sign alone.
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 knee = _mm_set1_ps(0.8f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 a = _mm_andnot_ps(sign, x);
    const __m128 t = _mm_sub_ps(a, knee);
    __m128 bent = _mm_add_ps(knee, _mm_div_ps(t, _mm_add_ps(one, _mm_mul_ps(_mm_set1_ps(5.0f), t))));
    // The operand order matters: minps returns its second operand when the first is NaN, so an
    // infinite input ends at 1 as in soft_clip.
    bent = _mm_min_ps(bent, one);
    const __m128 below = _mm_cmple_ps(a, knee);
    __m128 y = _mm_or_ps(_mm_and_ps(below, a), _mm_andnot_ps(below, bent));
    const __m128 huge = _mm_cmpge_ps(a, _mm_set1_ps(1'000'000.0f));
    y = _mm_or_ps(_mm_and_ps(huge, one), _mm_andnot_ps(huge, y));
    y = _mm_and_ps(_mm_cmpord_ps(a, a), y);
    // y is never negative here, so or-ing in the sign bit of x does the work of copysign.
    return _mm_or_ps(y, _mm_and_ps(x, sign));
}

// to_s16 on four samples.
inline __m128i to_s16_lanes(__m128 x) {
    // The ordered compare is false only for NaN, and its empty mask turns that lane into 0.
    __m128 v = _mm_and_ps(_mm_cmpord_ps(x, x), _mm_mul_ps(x, _mm_set1_ps(32768.0f)));
    v = _mm_max_ps(v, _mm_set1_ps(-32768.0f));
    v = _mm_min_ps(v, _mm_set1_ps(32767.0f));
    __m128i whole = _mm_cvttps_epi32(v);
    const __m128 rest = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
    // A true compare is all ones, which reads as the integer -1. Subtracting it adds one for a
    // rest of 0.5 or more, and the line after adds it to take one off for -0.5 or less.
    whole = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(rest, _mm_set1_ps(0.5f))));
    return _mm_add_epi32(whole, _mm_castps_si128(_mm_cmple_ps(rest, _mm_set1_ps(-0.5f))));
}

// Eight-channel kernel that leaves floats in mixed for mix_all to clip and convert. Each peak
// vector keeps four separate maxima, one per lane, which mix_all merges after the last block.
template <typename In, int Out, bool Standard>
void mix_block8(const In* in, const __m128* gains, float* mixed, __m128* peak) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 k = _mm_set1_ps(kAudioDownmixGain);
    for (uint32_t f = 0; f < kChunkFrames; f += 4) {
        __m128 x[8];
        load_frames(in + static_cast<size_t>(f) * 8, x);
        __m128 m[8];
        for (int c = 0; c < 8; ++c) {
            // maxps keeps its second operand when the first is NaN, as the scalar compare does.
            peak[c] = _mm_max_ps(_mm_andnot_ps(sign, x[c]), peak[c]);
        }
        for (int p = 0; p < 8; ++p) {
            const int c = source_channel<Standard>(p);
            m[p] = _mm_mul_ps(x[c], gains[c]);
        }
        float* out = mixed + static_cast<size_t>(f) * Out;
        if constexpr (Out == 2) {
            // The centre goes to both sides and position 3, the LFE, to neither. With every
            // channel at 0.5 the sum is 0.5 + 0.7071 * 1.5, about 1.56, which is why downmixes are
            // soft clipped afterwards. Keep the order of the additions: another grouping can round
            // differently from the scalar formula.
            const __m128 left = _mm_add_ps(m[0], _mm_mul_ps(k, _mm_add_ps(_mm_add_ps(m[2], m[4]), m[6])));
            const __m128 right = _mm_add_ps(m[1], _mm_mul_ps(k, _mm_add_ps(_mm_add_ps(m[2], m[5]), m[7])));
            // Unpacking interleaves the two sides: the low half gives L0 R0 L1 R1, the high half
            // L2 R2 L3 R3.
            _mm_storeu_ps(out, _mm_unpacklo_ps(left, right));
            _mm_storeu_ps(out + 4, _mm_unpackhi_ps(left, right));
        } else if constexpr (Out == 6) {
            // Six channels do not fill whole four-wide vectors, so the lanes go through memory and
            // are interleaved one by one.
            alignas(16) float lanes[6][4];
            _mm_store_ps(lanes[0], m[0]);
            _mm_store_ps(lanes[1], m[1]);
            _mm_store_ps(lanes[2], m[2]);
            _mm_store_ps(lanes[3], m[3]);
            // The back pair is folded into the side pair: back at the downmix gain, side at full
            // level.
            _mm_store_ps(lanes[4], _mm_add_ps(_mm_mul_ps(k, m[4]), m[6]));
            _mm_store_ps(lanes[5], _mm_add_ps(_mm_mul_ps(k, m[5]), m[7]));
            for (int frame = 0; frame < 4; ++frame) {
                for (int p = 0; p < 6; ++p) {
                    out[frame * 6 + p] = lanes[p][frame];
                }
            }
        } else {
            static_assert(Out == 8);
            // Transposing back makes m[frame] hold positions 0-3 of that frame and m[frame + 4]
            // positions 4-7.
            _MM_TRANSPOSE4_PS(m[0], m[1], m[2], m[3]);
            _MM_TRANSPOSE4_PS(m[4], m[5], m[6], m[7]);
            for (int frame = 0; frame < 4; ++frame) {
                _mm_storeu_ps(out + frame * 8, m[frame]);
                _mm_storeu_ps(out + frame * 8 + 4, m[frame + 4]);
            }
        }
    }
}

// Eight channels to stereo, the common host: clipped and converted in registers, written
// straight to the output.
template <typename In, typename OutSample, bool Standard>
void downmix_block_stereo(const In* in, const __m128* gains, OutSample* out, __m128* peak) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 k = _mm_set1_ps(kAudioDownmixGain);
    for (uint32_t f = 0; f < kChunkFrames; f += 4) {
        __m128 x[8];
        load_frames(in + static_cast<size_t>(f) * 8, x);
        for (int c = 0; c < 8; ++c) {
            peak[c] = _mm_max_ps(_mm_andnot_ps(sign, x[c]), peak[c]);
        }
        __m128 m[8];
        for (int p = 0; p < 8; ++p) {
            const int c = source_channel<Standard>(p);
            m[p] = _mm_mul_ps(x[c], gains[c]);
        }
        __m128 left = _mm_add_ps(m[0], _mm_mul_ps(k, _mm_add_ps(_mm_add_ps(m[2], m[4]), m[6])));
        __m128 right = _mm_add_ps(m[1], _mm_mul_ps(k, _mm_add_ps(_mm_add_ps(m[2], m[5]), m[7])));
        // Clipping has to happen here because mix_all skips its own clip stage for blocks written
        // by this kernel.
        left = soft_clip4(left);
        right = soft_clip4(right);
        OutSample* frame_out = out + static_cast<size_t>(f) * 2;
        if constexpr (sizeof(OutSample) == sizeof(float)) {
            _mm_storeu_ps(reinterpret_cast<float*>(frame_out), _mm_unpacklo_ps(left, right));
            _mm_storeu_ps(reinterpret_cast<float*>(frame_out) + 4, _mm_unpackhi_ps(left, right));
        } else {
            const __m128i l = to_s16_lanes(left);
            const __m128i r = to_s16_lanes(right);
            // The unpacks order the 32-bit values as L0 R0 to L3 R3, and the pack narrows them to
            // eight s16 samples. Its saturation changes nothing, as to_s16_lanes has already
            // clamped them.
            const __m128i packed = _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(frame_out), packed);
        }
    }
}

// Runs one fixed layout over the whole buffer. With zero frames the loop is skipped, the peaks
// stay as they were and 0 is returned.
template <typename In, typename OutSample, int Channels, int Out, bool Standard>
size_t mix_all(const AudioMixJob& job, const void* input, void* output, float* peaks) {
    constexpr size_t kBlockInput = static_cast<size_t>(kChunkFrames) * Channels;
    constexpr size_t kBlockOutput = static_cast<size_t>(kChunkFrames) * Out;
    // The s16 conversion takes eight samples per step; a block that was not a multiple of eight
    // would make it run past both stack arrays.
    static_assert(kBlockOutput % 8 == 0);
    const In* in = static_cast<const In*>(input);
    float peak[Channels];
    __m128 peak4[Channels];
    __m128 gains4[Channels];
    for (int c = 0; c < Channels; ++c) {
        peak[c] = peaks[c];
        // The caller's peak goes into all four lanes, so the maxima continue from earlier buffers
        // instead of starting at zero.
        peak4[c] = _mm_set1_ps(peaks[c]);
        gains4[c] = _mm_set1_ps(job.gains[c]);
    }
    alignas(16) float mixed[kBlockOutput];
    for (uint32_t done = 0; done < job.frames; done += kChunkFrames) {
        // A job of 256 frames makes four full blocks; one of 100 makes a block of 64 and a short
        // one of 36.
        const uint32_t frames = job.frames - done < kChunkFrames ? job.frames - done : kChunkFrames;
        const In* block = in + static_cast<size_t>(done) * Channels;
        In tail[kBlockInput];
        // The kernels read 64 frames whatever is left, so a short last block is copied out first
        // to avoid reading past the end of the input.
        if (frames < kChunkFrames) {
            // Zeros add nothing to a peak.
            std::memset(tail, 0, sizeof(tail));
            std::memcpy(tail, block, static_cast<size_t>(frames) * Channels * sizeof(In));
            block = tail;
        }
        if constexpr (Channels == kAudioMaxChannels && Out == 2) {
            // The direct kernel writes 64 frames to the output, so it may take full blocks only. A
            // short one goes through mixed, where the final copy can be cut to length.
            if (frames == kChunkFrames) {
                downmix_block_stereo<In, OutSample, Standard>(
                    block, gains4, static_cast<OutSample*>(output) + static_cast<size_t>(done) * 2, peak4);
                continue;
            }
        }
        if constexpr (Channels == kAudioMaxChannels) {
            mix_block8<In, Out, Standard>(block, gains4, mixed, peak4);
        } else {
            mix_block<In, Channels, Out, Standard>(block, job.gains, mixed, peak);
        }
        // Only a downmix adds channels together, so only then is the curve applied. Other layouts
        // keep their sample values, apart from gain and the s16 clamp.
        if constexpr (Out < Channels) {
            const __m128 knee = _mm_set1_ps(0.8f);
            const __m128 sign = _mm_set1_ps(-0.0f);
            for (size_t i = 0; i < kBlockOutput; i += 4) {
                const __m128 v = _mm_load_ps(mixed + i);
                // Most samples stay below the knee; "not below" also catches NaN.
                if (_mm_movemask_ps(_mm_cmpnle_ps(_mm_andnot_ps(sign, v), knee)) != 0) {
                    _mm_store_ps(mixed + i, soft_clip4(v));
                }
            }
        }
        // Counted from the real frames, so the zero padding of a short block is converted but not
        // copied out.
        const size_t count = static_cast<size_t>(frames) * Out;
        const size_t first = static_cast<size_t>(done) * Out;
        if constexpr (sizeof(OutSample) == sizeof(float)) {
            std::memcpy(static_cast<float*>(output) + first, mixed, count * sizeof(float));
        } else {
            alignas(16) int16_t converted[kBlockOutput];
            for (size_t i = 0; i < kBlockOutput; i += 8) {
                const __m128i packed = _mm_packs_epi32(to_s16_lanes(_mm_load_ps(mixed + i)),
                                                       to_s16_lanes(_mm_load_ps(mixed + i + 4)));
                _mm_store_si128(reinterpret_cast<__m128i*>(converted + i), packed);
            }
            std::memcpy(static_cast<int16_t*>(output) + first, converted, count * sizeof(int16_t));
        }
    }
    for (int c = 0; c < Channels; ++c) {
        // The SSE2 kernels leave peak[c] at the caller's value and keep their maxima in peak4, so
        // the lanes are folded in here.
        if constexpr (Channels == kAudioMaxChannels) {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, peak4[c]);
            for (const float lane : lanes) {
                peak[c] = lane > peak[c] ? lane : peak[c];
            }
        }
        peaks[c] = peak[c];
    }
    return static_cast<size_t>(job.frames) * Out * sizeof(OutSample);
}

template <typename In, typename OutSample>
size_t mix_typed(const AudioMixJob& job, const void* input, void* output, float* peaks) {
    switch (job.channels) {
    case 1:
        return mix_all<In, OutSample, 1, 1, true>(job, input, output, peaks);
    case 2:
        return mix_all<In, OutSample, 2, 2, true>(job, input, output, peaks);
    // Any count other than 1 or 2 is read as eight interleaved channels, so the input must really
    // hold that many.
    default:
        break;
    }
    const bool standard = job.standard_order;
    switch (job.output_channels) {
    case 2:
        return standard ? mix_all<In, OutSample, 8, 2, true>(job, input, output, peaks)
                        : mix_all<In, OutSample, 8, 2, false>(job, input, output, peaks);
    case 6:
        return standard ? mix_all<In, OutSample, 8, 6, true>(job, input, output, peaks)
                        : mix_all<In, OutSample, 8, 6, false>(job, input, output, peaks);
    // Any output count other than 2 or 6 writes eight channels per frame, and the output buffer
    // must have room for them.
    default:
        return standard ? mix_all<In, OutSample, 8, 8, true>(job, input, output, peaks)
                        : mix_all<In, OutSample, 8, 8, false>(job, input, output, peaks);
    }
}

} // namespace

// On false, *out is left untouched.
bool audio_format_info(uint32_t format, AudioFormatInfo* out) {
    if (format >= kAudioFormatCount) {
        return false;
    }
    *out = kAudioFormats[format];
    return true;
}

int32_t audio_output_channels(int32_t channels, int32_t speaker_setting, int32_t device_channels) {
    if (channels < kAudioMaxChannels) {
        return channels;
    }
    // An explicit setting wins over the device's own channel count; other values fall through to
    // the device rules.
    switch (speaker_setting) {
    case kAudioSpeakersStereo:
        return 2;
    case kAudioSpeakers51:
        return 6;
    case kAudioSpeakers71:
        return 8;
    default:
        break;
    }
    // A four-channel device, for example, gets the stereo downmix, not a layout with missing
    // speakers.
    if (device_channels >= 1 && device_channels <= 5) {
        return 2;
    }
    if (device_channels == 6 || device_channels == 7) {
        return 6;
    }
    return 8;
}

float audio_soft_clip(float x) {
    return soft_clip(x);
}

int16_t audio_float_to_s16(float x) {
    return to_s16(x);
}

// The output must have room for frames * output channels * sample size: 256 frames of eight
// channels mixed to stereo s16 take 256 * 2 * 2 = 1024 bytes.
size_t audio_mix_buffer(const AudioMixJob& job, const void* input, void* output, float* peaks) {
    if (job.is_float) {
        return job.output_float ? mix_typed<float, float>(job, input, output, peaks)
                                : mix_typed<float, int16_t>(job, input, output, peaks);
    }
    return job.output_float ? mix_typed<int16_t, float>(job, input, output, peaks)
                            : mix_typed<int16_t, int16_t>(job, input, output, peaks);
}

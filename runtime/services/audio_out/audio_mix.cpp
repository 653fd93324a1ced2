#include "runtime/services/audio_out/audio_mix.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr AudioFormatInfo kAudioFormats[] = {
#define AUDIO_FORMAT(format, channels, is_float, standard_order) {channels, is_float, standard_order},
#include "runtime/services/audio_out/audio_formats.inc"
#undef AUDIO_FORMAT
};
static_assert(std::size(kAudioFormats) == kAudioFormatCount);

// Frames converted per step: the intermediate floats stay in a small stack block, since guest
// threads call in on stacks of their own size.
constexpr uint32_t kChunkFrames = 64;

// The input channel that lands on each output position. Eight-channel input in the console's
// own order has the side pair (4, 5) before the back pair (6, 7).
constexpr int kSideFirstSource[kAudioMaxChannels] = {0, 1, 2, 3, 6, 7, 4, 5};
constexpr int kStandardSource[kAudioMaxChannels] = {0, 1, 2, 3, 4, 5, 6, 7};

inline float sample_value(int16_t sample) {
    return static_cast<float>(sample) * (1.0f / 32768.0f);
}
inline float sample_value(float sample) {
    return sample;
}

inline float max_magnitude(float peak, float sample) {
    const float magnitude = std::fabs(sample);
    return magnitude > peak ? magnitude : peak;
}

// The clipper written with selects only, so the compiler can run it on whole vectors.
inline float soft_clip(float x) {
    const float a = std::fabs(x);
    const float t = a - 0.8f;
    float bent = 0.8f + t / (1.0f + t / 0.2f);
    bent = bent < 1.0f ? bent : 1.0f;
    float y = a <= 0.8f ? a : bent;
    y = a >= 1'000'000.0f ? 1.0f : y;
    y = a == a ? y : 0.0f;
    return std::copysign(y, x);
}

inline int16_t to_s16(float x) {
    float v = x == x ? x * 32768.0f : 0.0f;
    v = v < -32768.0f ? -32768.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    // Truncate, then step away from zero when the dropped part is at least a half: exact for
    // every float, unlike adding 0.5 first.
    int32_t whole = static_cast<int32_t>(v);
    const float rest = v - static_cast<float>(whole);
    whole += (rest >= 0.5f) - (rest <= -0.5f);
    return static_cast<int16_t>(whole);
}

template <typename In, int Channels, int Out>
void mix_chunk(const In* in, uint32_t frames, const float* gains, const int* source,
               float* mixed, float* peaks) {
    float peak[Channels];
    for (int c = 0; c < Channels; ++c) {
        peak[c] = peaks[c];
    }
    for (uint32_t f = 0; f < frames; ++f) {
        const In* frame = in + static_cast<size_t>(f) * Channels;
        for (int c = 0; c < Channels; ++c) {
            peak[c] = max_magnitude(peak[c], sample_value(frame[c]));
        }
        float m[Channels];
        for (int p = 0; p < Channels; ++p) {
            m[p] = sample_value(frame[source[p]]) * gains[source[p]];
        }
        float* out = mixed + static_cast<size_t>(f) * Out;
        if constexpr (Out == Channels) {
            for (int p = 0; p < Channels; ++p) {
                out[p] = m[p];
            }
        } else if constexpr (Out == 2) {
            out[0] = soft_clip(m[0] + kAudioDownmixGain * (m[2] + m[4] + m[6]));
            out[1] = soft_clip(m[1] + kAudioDownmixGain * (m[2] + m[5] + m[7]));
        } else {
            static_assert(Out == 6);
            out[0] = soft_clip(m[0]);
            out[1] = soft_clip(m[1]);
            out[2] = soft_clip(m[2]);
            out[3] = soft_clip(m[3]);
            out[4] = soft_clip(kAudioDownmixGain * m[4] + m[6]);
            out[5] = soft_clip(kAudioDownmixGain * m[5] + m[7]);
        }
    }
    for (int c = 0; c < Channels; ++c) {
        peaks[c] = peak[c];
    }
}

template <typename In, typename OutSample, int Channels, int Out>
size_t mix_all(const AudioMixJob& job, const void* input, void* output, float* peaks) {
    const In* in = static_cast<const In*>(input);
    const int* source = job.standard_order ? kStandardSource : kSideFirstSource;
    float mixed[kChunkFrames * kAudioMaxChannels];
    for (uint32_t done = 0; done < job.frames; done += kChunkFrames) {
        const uint32_t frames = job.frames - done < kChunkFrames ? job.frames - done : kChunkFrames;
        mix_chunk<In, Channels, Out>(in + static_cast<size_t>(done) * Channels, frames, job.gains,
                                     source, mixed, peaks);
        const size_t count = static_cast<size_t>(frames) * Out;
        const size_t first = static_cast<size_t>(done) * Out;
        if constexpr (sizeof(OutSample) == sizeof(float)) {
            std::memcpy(static_cast<float*>(output) + first, mixed, count * sizeof(float));
        } else {
            int16_t* out = static_cast<int16_t*>(output) + first;
            for (size_t i = 0; i < count; ++i) {
                out[i] = to_s16(mixed[i]);
            }
        }
    }
    return static_cast<size_t>(job.frames) * Out * sizeof(OutSample);
}

template <typename In, typename OutSample>
size_t mix_typed(const AudioMixJob& job, const void* input, void* output, float* peaks) {
    switch (job.channels) {
    case 1:
        return mix_all<In, OutSample, 1, 1>(job, input, output, peaks);
    case 2:
        return mix_all<In, OutSample, 2, 2>(job, input, output, peaks);
    default:
        break;
    }
    switch (job.output_channels) {
    case 2:
        return mix_all<In, OutSample, 8, 2>(job, input, output, peaks);
    case 6:
        return mix_all<In, OutSample, 8, 6>(job, input, output, peaks);
    default:
        return mix_all<In, OutSample, 8, 8>(job, input, output, peaks);
    }
}

} // namespace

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

size_t audio_mix_buffer(const AudioMixJob& job, const void* input, void* output, float* peaks) {
    if (job.is_float) {
        return job.output_float ? mix_typed<float, float>(job, input, output, peaks)
                                : mix_typed<float, int16_t>(job, input, output, peaks);
    }
    return job.output_float ? mix_typed<int16_t, float>(job, input, output, peaks)
                            : mix_typed<int16_t, int16_t>(job, input, output, peaks);
}

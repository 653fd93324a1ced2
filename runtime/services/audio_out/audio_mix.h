#pragma once
// The sample arithmetic of the audio ports, free of any device or lock: formats, the speaker
// choice, gains, the channel order, the stereo and 5.1 downmix, the soft clipper and the
// conversion to the port's sample type. Output positions follow the standard 7.1 order
// L, R, C, LFE, BL, BR, SL, SR, which is also the host's.
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kAudioFormatCount = 8;
inline constexpr int32_t kAudioMaxChannels = 8;
inline constexpr uint32_t kAudioMaxFrames = 2048;
inline constexpr uint32_t kAudioRate = 48000;
// The largest converted buffer: 2048 frames of 8 float channels.
inline constexpr size_t kAudioMaxBufferBytes = kAudioMaxFrames * kAudioMaxChannels * 4;
inline constexpr float kAudioDownmixGain = 0.70710677f;

struct AudioFormatInfo {
    int32_t channels;
    bool is_float;
    bool standard_order;
};

// Formats 0-7; false for any other.
bool audio_format_info(uint32_t format, AudioFormatInfo* out);

// The speaker setting's values.
enum AudioSpeakerSetting : int32_t {
    kAudioSpeakersAuto = 0,
    kAudioSpeakersStereo = 1,
    kAudioSpeakers51 = 2,
    kAudioSpeakers71 = 3,
};

// Channels sent to the device: 1- and 2-channel formats keep theirs; eight channels follow the
// setting, and auto follows the device (1-5: 2, 6-7: 6, 0 = unknown or 8 and more: 8).
int32_t audio_output_channels(int32_t channels, int32_t speaker_setting, int32_t device_channels);

// |x| up to 0.8 unchanged, then bent smoothly towards 1; |x| of 1e6 and more (infinities too)
// gives ±1 and NaN gives 0.
float audio_soft_clip(float x);

// x × 32768, clamped to the s16 range and rounded half away from zero; NaN gives 0.
int16_t audio_float_to_s16(float x);

struct AudioMixJob {
    int32_t channels = 2;         // input channels: 1, 2 or 8
    bool is_float = false;        // input samples are floats, else s16
    bool output_float = false;    // output samples are floats, else s16 (a port: as its input)
    bool standard_order = false;  // 8-channel input already in the output order
    int32_t output_channels = 2;  // = channels, or 2 or 6 for a downmixed 8-channel port
    uint32_t frames = 256;        // at most kAudioMaxFrames
    float gains[kAudioMaxChannels] = {1, 1, 1, 1, 1, 1, 1, 1};  // by input channel
};

// Converts one buffer of `job.frames` interleaved input frames into output frames. peaks[c] becomes the larger of itself and input channel c's largest absolute
// sample before the gains (NaN samples do not count). Returns the output's size in bytes.
size_t audio_mix_buffer(const AudioMixJob& job, const void* input, void* output, float* peaks);

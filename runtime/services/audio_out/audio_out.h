#pragma once
// The AudioOut library: 25 output ports in seven type ranges, each playing through its own
// stream on the default playback device (or, with no device, pacing silently on a timer). The
// output calls return when the port is ready for the next buffer, which paces the game's audio
// thread at 48 kHz.
#include <cstddef>
#include <cstdint>

inline constexpr int32_t kAudioOutPortCount = 25;

inline constexpr int32_t kAudioOutErrorNotOpened = static_cast<int32_t>(0x80260001);
inline constexpr int32_t kAudioOutErrorInvalidPort = static_cast<int32_t>(0x80260003);
inline constexpr int32_t kAudioOutErrorInvalidPointer = static_cast<int32_t>(0x80260004);
inline constexpr int32_t kAudioOutErrorPortFull = static_cast<int32_t>(0x80260005);
inline constexpr int32_t kAudioOutErrorInvalidSize = static_cast<int32_t>(0x80260006);
inline constexpr int32_t kAudioOutErrorInvalidFormat = static_cast<int32_t>(0x80260007);
inline constexpr int32_t kAudioOutErrorInvalidRate = static_cast<int32_t>(0x80260008);
inline constexpr int32_t kAudioOutErrorInvalidVolume = static_cast<int32_t>(0x80260009);
inline constexpr int32_t kAudioOutErrorInvalidPortType = static_cast<int32_t>(0x8026000A);
inline constexpr int32_t kAudioOutErrorAlreadyInitialized = static_cast<int32_t>(0x8026000E);
inline constexpr int32_t kAudioOutErrorNotInitialized = static_cast<int32_t>(0x8026000F);

// One entry of sceAudioOutOutputs' array.
struct AudioOutOutputParam {
    int32_t handle;
    uint32_t padding;
    uint64_t buffer;  // guest address of the samples, 0 for none
};
static_assert(sizeof(AudioOutOutputParam) == 16);

// The record sceAudioOutGetPortState fills; every byte not named is written 0.
struct AudioOutPortState {
    uint16_t output;    // 0x01 main, 0x04 pad speaker, 0x40 other outputs
    uint8_t channels;
    uint8_t reserved0;
    int16_t volume;
    uint8_t reserved1[26];
};
static_assert(sizeof(AudioOutPortState) == 32);

// Guest natives.
int32_t sceAudioOutInit();
int32_t sceAudioOutOpen(int32_t user_id, int32_t type, int32_t index, uint32_t frames,
                        uint32_t frequency, uint32_t parameter);
int32_t sceAudioOutClose(int32_t handle);
int32_t sceAudioOutOutput(int32_t handle, const void* buffer);
int32_t sceAudioOutOutputs(const AudioOutOutputParam* parameters, uint32_t count);
int32_t sceAudioOutSetVolume(int32_t handle, uint32_t mask, const int32_t* volumes);
int32_t sceAudioOutGetPortState(int32_t handle, AudioOutPortState* state);

// The shared worker of both output natives. `pace` schedules the buffer; a wait the caller
// must make comes back in *wake (0 for none).
int32_t audio_out_submit(int32_t handle, const void* buffer, bool pace, uint64_t* wake);

// "Runtime: audio ports opened=..." and one line per port that has seen buffers.
void print_audio_out_statistics();

struct LibraryTableRow;
void* lookup_audio_out_natives(const char* import_name);
const LibraryTableRow* audio_out_native_table(size_t* count);

#pragma once
// The host playback device as the audio ports use it: one queue-mode stream per port on the
// default device. The SDL2 implementation is the program's; tests may put in their own answers
// (a device of a given channel count, a queue they read).
#include <cstddef>
#include <cstdint>

struct AudioDeviceApi {
    // Starts the host's audio; true when it can play.
    bool (*start)();
    // Stops it again (tests only: the program keeps its audio to the end).
    void (*stop)();
    // The driver in use, or null.
    const char* (*driver_name)();
    // Channels of the default playback device; 0 when the driver cannot tell.
    int32_t (*default_channels)();
    // Opens and starts a 48 kHz stream of s16 or float samples; 0 on failure, with the reason in
    // `error`.
    uint32_t (*open_stream)(bool is_float, int32_t channels, uint32_t frames, char* error,
                            size_t error_size);
    void (*close_stream)(uint32_t stream);
    void (*queue)(uint32_t stream, const void* data, uint32_t bytes);
    uint32_t (*queued_bytes)(uint32_t stream);
};

const AudioDeviceApi& sdl_audio_device();

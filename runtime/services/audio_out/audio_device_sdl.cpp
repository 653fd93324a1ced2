// SDL2's audio in queue mode: each stream is the default playback device opened without a
// callback, fed with SDL_QueueAudio. SDL tries its Linux drivers in order when the subsystem
// starts.
#include <SDL.h>

#include <cstdio>

#include "runtime/services/audio_out/audio_device.h"

namespace {

bool sdl_start() {
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

void sdl_stop() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

const char* sdl_driver_name() {
    return SDL_GetCurrentAudioDriver();
}

int32_t sdl_default_channels() {
    char* name = nullptr;
    SDL_AudioSpec spec{};
    // The disk and ALSA drivers do not answer.
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0) {
        return 0;
    }
    SDL_free(name);
    return spec.channels;
}

uint32_t sdl_open_stream(bool is_float, int32_t channels, uint32_t frames, char* error,
                         size_t error_size) {
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = is_float ? AUDIO_F32LSB : AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(channels);
    // One device period per port buffer, so whole buffers move through the queue.
    want.samples = static_cast<Uint16>(frames);
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        std::snprintf(error, error_size, "%s", SDL_GetError());
        return 0;
    }
    SDL_PauseAudioDevice(device, 0);
    return device;
}

void sdl_close_stream(uint32_t stream) {
    SDL_CloseAudioDevice(stream);
}

void sdl_queue(uint32_t stream, const void* data, uint32_t bytes) {
    SDL_QueueAudio(stream, data, bytes);
}

uint32_t sdl_queued_bytes(uint32_t stream) {
    return SDL_GetQueuedAudioSize(stream);
}

const AudioDeviceApi kSdlAudioDevice{sdl_start,        sdl_stop,  sdl_driver_name,
                                     sdl_default_channels, sdl_open_stream, sdl_close_stream,
                                     sdl_queue,        sdl_queued_bytes};

} // namespace

const AudioDeviceApi& sdl_audio_device() {
    return kSdlAudioDevice;
}

#pragma once
// The port table shared by the AudioOut files. The table mutex guards slot allocation, the
// backend decision and the handle checks; each slot's own mutex, made once for the whole
// process, serialises that port's buffers, volumes and closing. A thread that checked a handle
// and then waits for the port mutex re-checks the slot's generation: a close and re-open in
// between make it another port.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "runtime/services/audio_out/audio_mix.h"
#include "runtime/services/audio_out/audio_out.h"
#include "runtime/services/audio_out/audio_pacing.h"

struct AudioDeviceApi;

struct AudioOutPort {
    int32_t in_use = 0;
    int32_t type = 0;
    int32_t channels = 0;
    int32_t is_float = 0;
    int32_t frames = 0;
    int32_t bytes_per_sample = 0;
    int32_t standard_order = 0;
    int32_t output_channels = 0;
    float channel_peaks[kAudioMaxChannels] = {};
    int32_t level_buffers = 0;
    int32_t level_lines = 0;
    uint64_t buffers_output = 0;
    uint64_t audible_buffers = 0;
    uint64_t buffers_without_data = 0;
    float peak = 0.0f;
    int32_t state_reported = 0;
    int32_t volumes[9] = {};
    uint32_t stream = 0;  // 0: the timer sink
    AudioPacer pacer;
    std::FILE* dump = nullptr;
    int32_t stats_on = 0;
    uint64_t stats_window_start = 0;
    uint64_t stats_last_buffer = 0;
    uint64_t stats_max_gap = 0;
    uint32_t stats_starved = 0;
    uint32_t stats_buffers = 0;
    uint32_t stats_min_queued = 0;
    // Counts the opens of this slot; a handle check remembers it.
    uint64_t generation = 0;
};

enum class AudioBackend { Undecided, Off, On };

struct AudioOutTable {
    std::mutex mutex;
    bool initialized = false;
    AudioBackend backend = AudioBackend::Undecided;
    const AudioDeviceApi* device = nullptr;
    AudioOutPort ports[kAudioOutPortCount];
    std::mutex port_mutexes[kAudioOutPortCount];
    std::atomic<size_t> ports_opened{0};
    std::atomic<size_t> buffers_output{0};
};

// Made on first use and kept to the end of the process.
AudioOutTable& audio_out_table();

// The slot of a well-formed handle (bits 24-29 = 0x20, slot below 25), else -1.
int32_t audio_out_handle_slot(int32_t handle);

// Checks the handle under the table mutex, then holds the port mutex in `lock` while the slot is
// still the port the handle named: the slot, or kAudioOutErrorInvalidPort /
// kAudioOutErrorNotOpened (with `lock` not held).
int32_t audio_out_lock_port(int32_t handle, std::unique_lock<std::mutex>& lock);

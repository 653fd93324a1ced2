// Handing buffers to AudioOut ports: gains, conversion, levels, dumps, statistics, pacing and
// feeding the device.
#include <cstdlib>
#include <cstring>

#include "runtime/services/audio_out/audio_clock.h"
#include "runtime/services/audio_out/audio_device.h"
#include "runtime/services/audio_out/audio_out_state.h"

namespace {

constexpr int32_t kMaxLevelLines = 60;
constexpr int32_t kLevelLineBuffers = 562;
constexpr float kAudibleLevel = 0.001f;  // -60 dBFS
constexpr float kPadSpeakerGain = 0.17783f;
// The elapsed time is shifted right by 9 and compared with `>`, so a window closes at 9,765,625
// units, which is exactly 5,000,000,000 ns.
constexpr uint64_t kStatsWindowShifted = 9'765'624;  // 5 s in units of 512 ns

const char* const kSideFirstNames[kAudioMaxChannels] = {"L", "R", "C", "LFE", "SL", "SR", "BL", "BR"};
const char* const kStandardNames[kAudioMaxChannels] = {"L", "R", "C", "LFE", "BL", "BR", "SL", "SR"};

// One converted buffer per port, used under that port's mutex: no allocation per call, and
// nothing large on the guest thread's stack.
alignas(64) uint8_t g_converted[kAudioOutPortCount][kAudioMaxBufferBytes];
const uint8_t kSilence[kAudioMaxBufferBytes] = {};

bool levels_enabled() {
    // Read once, on the first call: changing the variable later has no effect. Only its first
    // character counts.
    static const bool enabled = [] {
        const char* value = std::getenv("DUSKREND_AUDIO_LEVELS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Fills all kAudioMaxChannels gains, however many channels the port has. A volume of 32768 is gain
// 1.0. On a type 4 port volumes[8] and kPadSpeakerGain scale every channel too: a channel volume
// of 16384 with volumes[8] at 32768 gives 0.5 * 1.0 * 0.17783, about 0.089.
void port_gains(const AudioOutPort& port, float* gains) {
    const float base = port.type == 4 ? static_cast<float>(port.volumes[8]) / 32768.0f * kPadSpeakerGain
                                      : 1.0f;
    for (int32_t c = 0; c < kAudioMaxChannels; ++c) {
        gains[c] = static_cast<float>(port.volumes[c]) / 32768.0f * base;
    }
}

// Folds one buffer's peaks into the port's figures. channel_peaks covers the current group of
// buffers and is cleared with it, while `peak` is never lowered here.
void track_levels(AudioOutPort& port, int32_t slot, const float* buffer_peaks) {
    float loudest = 0.0f;
    for (int32_t c = 0; c < port.channels; ++c) {
        if (buffer_peaks[c] > port.channel_peaks[c]) {
            port.channel_peaks[c] = buffer_peaks[c];
        }
        if (buffer_peaks[c] > loudest) {
            loudest = buffer_peaks[c];
        }
    }
    if (loudest > kAudibleLevel) {
        ++port.audible_buffers;
    }
    if (loudest > port.peak) {
        port.peak = loudest;
    }
    ++port.buffers_output;

    // Once 60 lines are out, level_buffers stands still and the channel peaks are no longer
    // cleared. With levels disabled no line is counted, but the peaks are still cleared every 562
    // buffers.
    if (port.level_lines >= kMaxLevelLines || ++port.level_buffers < kLevelLineBuffers) {
        return;
    }
    if (levels_enabled()) {
        char line[256];
        int length = std::snprintf(line, sizeof(line),
                                   "Runtime: audio levels port %d (the game's mix, peak per channel):", slot);
        const char* const* names = port.standard_order != 0 ? kStandardNames : kSideFirstNames;
        // snprintf returns the length it wanted, which can pass the end of `line`; the loop test
        // stops there, before the remaining size could wrap below zero.
        for (int32_t c = 0; c < port.channels && length < static_cast<int>(sizeof(line)); ++c) {
            length += std::snprintf(line + length, sizeof(line) - static_cast<size_t>(length), " %s %.2f",
                                    names[c], static_cast<double>(port.channel_peaks[c]));
        }
        std::printf("%s\n", line);
        ++port.level_lines;
    }
    std::memset(port.channel_peaks, 0, sizeof(port.channel_peaks));
    port.level_buffers = 0;
}

// Runs before the new buffer is queued, so queued_bytes is what the device still had left, and 0
// counts as starved. The timer sink has no queue and gets only counts and gaps.
void track_statistics(AudioOutPort& port, int32_t slot, uint64_t now, const AudioDeviceApi& device) {
    if (port.stats_window_start == 0) {
        port.stats_window_start = now;
    }
    if (port.stats_last_buffer != 0 && now - port.stats_last_buffer > port.stats_max_gap) {
        port.stats_max_gap = now - port.stats_last_buffer;
    }
    port.stats_last_buffer = now;
    if (port.stream != 0) {
        const uint32_t queued = device.queued_bytes(port.stream);
        // The first buffer of a window sets the minimum; otherwise the 0 left by the reset would
        // win.
        if (port.stats_buffers == 0 || queued < port.stats_min_queued) {
            port.stats_min_queued = queued;
        }
        if (queued == 0) {
            ++port.stats_starved;
        }
    }
    ++port.stats_buffers;
    if (((now - port.stats_window_start) >> 9) <= kStatsWindowShifted) {
        return;
    }
    // 240000 frames are 5 s at 48 kHz, so a port with 256 frames a buffer expects 937 buffers.
    std::printf("Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued %d bytes, "
                "starved %u\n",
                slot, port.stats_buffers, 240000u / static_cast<uint32_t>(port.frames),
                static_cast<double>(port.stats_max_gap) / 1e6, static_cast<int32_t>(port.stats_min_queued),
                port.stats_starved);
    // stats_last_buffer is kept, so the gap across the window border counts in the next window.
    port.stats_window_start = now;
    port.stats_max_gap = 0;
    port.stats_buffers = 0;
    port.stats_starved = 0;
    port.stats_min_queued = 0;
}

} // namespace

// Holds the port mutex until it returns, so it only reports in `wake` when to sleep and leaves the
// sleeping to the caller. Errors are negative; a null buffer gives 0 and is neither mixed nor
// paced; success gives channels * frames, such as 512 for 2 channels of 256 frames.
int32_t audio_out_submit(int32_t handle, const void* buffer, bool pace, uint64_t* wake) {
    *wake = 0;
    std::unique_lock<std::mutex> lock;
    const int32_t slot = audio_out_lock_port(handle, lock);
    if (slot < 0) {
        return slot;
    }
    AudioOutTable& table = audio_out_table();
    AudioOutPort& port = table.ports[slot];
    if (buffer == nullptr) {
        ++port.buffers_without_data;
        return 0;
    }

    AudioMixJob job;
    job.channels = port.channels;
    job.is_float = port.is_float != 0;
    job.output_float = job.is_float;
    job.standard_order = port.standard_order != 0;
    job.output_channels = port.output_channels;
    job.frames = static_cast<uint32_t>(port.frames);
    port_gains(port, job.gains);
    float buffer_peaks[kAudioMaxChannels] = {};
    uint8_t* converted = g_converted[slot];
    const uint32_t bytes = static_cast<uint32_t>(audio_mix_buffer(job, buffer, converted, buffer_peaks));
    track_levels(port, slot, buffer_peaks);
    if (port.dump != nullptr) {
        std::fwrite(converted, 1, bytes, port.dump);
    }

    const uint64_t now = audio_clock().now_ns();
    const AudioDeviceApi& device = *table.device;
    if (port.stats_on != 0) {
        track_statistics(port, slot, now, device);
    }
    const uint64_t duration = audio_buffer_duration_ns(job.frames);
    if (pace) {
        *wake = audio_pace(port.pacer, now, duration);
    }
    if (port.stream != 0) {
        // Silence first when the device is about to run dry: a gap of silence is heard as a
        // click, a late buffer as a stutter.
        if (audio_steer_queue(port.pacer, device.queued_bytes(port.stream), bytes, duration)) {
            device.queue(port.stream, kSilence, bytes);
        }
        device.queue(port.stream, converted, bytes);
    }
    table.buffers_output.fetch_add(1, std::memory_order_relaxed);
    return port.channels * port.frames;
}

// Sleeps after audio_out_submit has let go of the port mutex, so other threads can use the port
// meanwhile.
int32_t sceAudioOutOutput(int32_t handle, const void* buffer) {
    uint64_t wake = 0;
    const int32_t result = audio_out_submit(handle, buffer, true, &wake);
    if (wake != 0) {
        audio_sleep_until(wake);
    }
    return result;
}

// Only the first entry is paced, and the wait comes once, after the loop, so no port's buffer is
// held up by it. An error stops the loop and becomes the result, but buffers already handed in
// stay queued and the first one's wait still happens. Otherwise the last entry's result is
// returned.
int32_t sceAudioOutOutputs(const AudioOutOutputParam* parameters, uint32_t count) {
    if (parameters == nullptr) {
        return kAudioOutErrorInvalidPointer;
    }
    if (count == 0 || count > static_cast<uint32_t>(kAudioOutPortCount)) {
        return kAudioOutErrorPortFull;
    }
    uint64_t first_wake = 0;
    int32_t result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t wake = 0;
        const void* buffer = reinterpret_cast<const void*>(static_cast<uintptr_t>(parameters[i].buffer));
        result = audio_out_submit(parameters[i].handle, buffer, i == 0, &wake);
        if (i == 0) {
            first_wake = wake;
        }
        if (result < 0) {
            break;
        }
    }
    if (first_wake != 0) {
        audio_sleep_until(first_wake);
    }
    return result;
}

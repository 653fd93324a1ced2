// Opening, closing and describing AudioOut ports, their volumes and the module's statistics.
#include <cstdlib>
#include <cstring>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/services/audio_out/audio_device.h"
#include "runtime/services/audio_out/audio_out_state.h"
#include "runtime/services/audio_out/audio_out_testing.h"

namespace {

// The top byte that audio_out_handle_slot checks for.
constexpr int32_t kHandleBase = 0x20000000;
// Volume of every channel after an open, and the highest value sceAudioOutSetVolume accepts.
constexpr int32_t kFullVolume = 32768;

// A type owns the slots from first_slot to first_slot + count - 1. The ranges below must not
// overlap and must stay under kAudioOutPortCount: they fill 0 to 24 exactly.
struct PortTypeRange {
    int32_t type;
    int32_t first_slot;
    int32_t count;
};

// Type 4 is the pad speaker; 126 and 127 are the system's own outputs.
constexpr PortTypeRange kPortTypes[] = {
    {0, 0, 8}, {1, 8, 1}, {2, 9, 4}, {3, 13, 4}, {4, 17, 4}, {126, 21, 2}, {127, 23, 2},
};

const PortTypeRange* port_type_range(int32_t type) {
    for (const PortTypeRange& range : kPortTypes) {
        if (range.type == type) {
            return &range;
        }
    }
    return nullptr;
}

const char* speaker_layout_name(int32_t output_channels) {
    switch (output_channels) {
    case 2:
        return "stereo";
    case 6:
        return "5.1";
    default:
        return "7.1";
    }
}

// The backend is decided once, at the first open, under the table mutex.
void decide_backend(AudioOutTable& table) {
    if (table.backend != AudioBackend::Undecided) {
        return;
    }
    const char* choice = std::getenv("DUSKREND_AUDIO");
    // Only the exact value "none" turns the device off; an unset variable or any other text leaves
    // it wanted.
    const bool wanted = choice == nullptr || std::strcmp(choice, "none") != 0;
    // start() is not called when audio is not wanted. A failed start also gives Off, and it is not
    // tried again until the test reset.
    table.backend = wanted && table.device->start() ? AudioBackend::On : AudioBackend::Off;
    const char* name = table.backend == AudioBackend::On ? table.device->driver_name() : nullptr;
    std::printf("Runtime: audio backend %s\n", name != nullptr ? name : "timer (silent)");
}

void open_dump(AudioOutPort& port, int32_t slot) {
    const char* prefix = std::getenv("DUSKREND_AUDIO_DUMP");
    if (prefix == nullptr || prefix[0] == '\0') {
        return;
    }
    char path[1024];
    // The name carries what is needed to read the raw samples: prefix "a", slot 0 and stereo s16
    // give a.port0.2ch.s16. So output_channels and is_float must be set before this call.
    std::snprintf(path, sizeof(path), "%s.port%d.%dch.%s", prefix, slot, port.output_channels,
                  port.is_float != 0 ? "f32" : "s16");
    // Opening the same slot again with the same layout overwrites its earlier dump.
    port.dump = std::fopen(path, "wb");
    if (port.dump == nullptr) {
        std::fprintf(stderr, "Runtime: audio dump %s could not be written; port %d has none\n",
                     path, slot);
    }
}

// The counters stay for the exit statistics until the slot is opened again.
void release_port(AudioOutTable& table, AudioOutPort& port) {
    // The caller holds the port mutex, so no call that locks the port can be using the stream or
    // the dump while they are closed.
    if (port.stream != 0) {
        table.device->close_stream(port.stream);
        port.stream = 0;
    }
    if (port.dump != nullptr) {
        std::fclose(port.dump);
        port.dump = nullptr;
    }
    port.in_use = 0;
}

} // namespace

// The table is built on the first call; initialisation of a local static runs once even when
// several threads arrive together.
AudioOutTable& audio_out_table() {
    // Leaked: game threads may still output while the process ends.
    static AudioOutTable* table = [] {
        auto* t = new AudioOutTable;
        t->device = &sdl_audio_device();
        return t;
    }();
    return *table;
}

int32_t audio_out_handle_slot(int32_t handle) {
    const uint32_t bits = static_cast<uint32_t>(handle);
    // For 0x2003000D the top byte is 0x20 and the low byte gives slot 13. The type in bits 16-23
    // plays no part.
    if (((bits >> 24) & 0x3F) != 0x20 || (bits & 0xFF) >= kAudioOutPortCount) {
        return -1;
    }
    return static_cast<int32_t>(bits & 0xFF);
}

// Returns the slot with its port mutex held in `lock`, or a negative error code with `lock` not
// held. The generation is read under the table mutex and compared again under the port mutex.
int32_t audio_out_lock_port(int32_t handle, std::unique_lock<std::mutex>& lock) {
    AudioOutTable& table = audio_out_table();
    const int32_t slot = audio_out_handle_slot(handle);
    if (slot < 0) {
        return kAudioOutErrorInvalidPort;
    }
    uint64_t generation = 0;
    {
        // Released before the wait for the port mutex, so a port that is busy for long does not
        // keep this thread on the table mutex.
        std::lock_guard table_lock(table.mutex);
        if (table.ports[slot].in_use == 0) {
            return kAudioOutErrorNotOpened;
        }
        generation = table.ports[slot].generation;
    }
    lock = std::unique_lock(table.port_mutexes[slot]);
    const AudioOutPort& port = table.ports[slot];
    // Between the two locks the slot may have been closed, or closed and opened again for someone
    // else. in_use shows the first case, the changed generation the second.
    if (port.in_use == 0 || port.generation != generation) {
        lock.unlock();
        return kAudioOutErrorNotOpened;
    }
    return slot;
}

int32_t sceAudioOutInit() {
    AudioOutTable& table = audio_out_table();
    std::lock_guard lock(table.mutex);
    if (table.initialized) {
        return kAudioOutErrorAlreadyInitialized;
    }
    table.initialized = true;
    return 0;
}

int32_t sceAudioOutOpen(int32_t user_id, int32_t type, int32_t index, uint32_t frames,
                        uint32_t frequency, uint32_t parameter) {
    AudioOutTable& table = audio_out_table();
    // Held until the port is complete, so two opens cannot pick the same free slot and the backend
    // decision is made once.
    std::unique_lock table_lock(table.mutex);
    if (!table.initialized) {
        return kAudioOutErrorNotInitialized;
    }
    // Accepts multiples of 256 from 256 to 2048: 512 passes, 300 does not.
    if (frames == 0 || frames > kAudioMaxFrames || (frames & 0xFF) != 0) {
        return kAudioOutErrorInvalidSize;
    }
    if (frequency != kAudioRate) {
        return kAudioOutErrorInvalidRate;
    }
    AudioFormatInfo format{};
    // Only the low byte of parameter selects the format; the other bits are ignored.
    if (!audio_format_info(parameter & 0xFF, &format)) {
        return kAudioOutErrorInvalidFormat;
    }
    const PortTypeRange* range = port_type_range(type);
    if (range == nullptr) {
        return kAudioOutErrorInvalidPortType;
    }
    int32_t slot = -1;
    // The search stays inside the type's own range, so a type can be full while other slots are
    // free.
    for (int32_t i = range->first_slot; i < range->first_slot + range->count; ++i) {
        if (table.ports[i].in_use == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        return kAudioOutErrorPortFull;
    }

    // An output that checked an old handle of this slot may be waiting for the port mutex; it
    // sees the new generation once it gets it.
    std::unique_lock port_lock(table.port_mutexes[slot]);
    AudioOutPort& port = table.ports[slot];
    // Saved before the port is reset below; a generation that started over could match the one a
    // waiting call has noted.
    const uint64_t generation = port.generation + 1;
    port = AudioOutPort{};
    port.generation = generation;
    port.in_use = 1;
    port.type = type;
    port.channels = format.channels;
    port.is_float = format.is_float ? 1 : 0;
    port.frames = static_cast<int32_t>(frames);
    port.bytes_per_sample = format.is_float ? 4 : 2;
    port.standard_order = format.standard_order ? 1 : 0;
    for (int32_t& volume : port.volumes) {
        volume = kFullVolume;
    }

    decide_backend(table);
    const bool backend_on = table.backend == AudioBackend::On;
    // 0 means unknown, which makes the automatic speaker choice send all eight channels.
    const int32_t device_channels = backend_on ? table.device->default_channels() : 0;
    port.output_channels =
        audio_output_channels(port.channels, duskrend_gpu_audio_channels(), device_channels);
    if (backend_on) {
        char error[256] = {};
        port.stream = table.device->open_stream(format.is_float, port.output_channels, frames,
                                                error, sizeof(error));
        // A failed stream does not fail the open: the port stays usable with stream 0.
        if (port.stream == 0) {
            std::fprintf(stderr, "Runtime: SDL audio stream failed (%s); port %d uses the timer sink\n",
                         error, slot);
        }
    }
    port.stats_on = std::getenv("DUSKREND_AUDIO_STATS") != nullptr ? 1 : 0;
    open_dump(port, slot);
    table.ports_opened.fetch_add(1, std::memory_order_relaxed);

    char suffix[96] = "";
    if (port.channels == kAudioMaxChannels) {
        std::snprintf(suffix, sizeof(suffix), ", %s to %s (device %d ch)",
                      port.output_channels < kAudioMaxChannels ? "downmixed" : "sent",
                      speaker_layout_name(port.output_channels), device_channels);
    }
    // Copied while the port is still locked, because the message is printed after both locks are
    // released.
    const int32_t channels = port.channels;
    port_lock.unlock();
    table_lock.unlock();
    std::printf("Runtime: audio port %d opened (type %d, %d ch, %s, %u frames%s)\n", slot, type,
                channels, format.is_float ? "float" : "s16", frames, suffix);
    // Type 3 in slot 13 gives 0x20000000 | 0x30000 | 0x0D = 0x2003000D.
    return kHandleBase | (type << 16) | slot;
}

int32_t sceAudioOutClose(int32_t handle) {
    AudioOutTable& table = audio_out_table();
    const int32_t slot = audio_out_handle_slot(handle);
    if (slot < 0) {
        return kAudioOutErrorInvalidPort;
    }
    std::lock_guard table_lock(table.mutex);
    if (table.ports[slot].in_use == 0) {
        return kAudioOutErrorNotOpened;
    }
    // Taken after the table mutex, the same order as in sceAudioOutOpen; the opposite order could
    // deadlock. It also waits until a call that holds this port has finished.
    std::lock_guard port_lock(table.port_mutexes[slot]);
    release_port(table, table.ports[slot]);
    return 0;
}

int32_t sceAudioOutSetVolume(int32_t handle, uint32_t mask, const int32_t* volumes) {
    std::unique_lock<std::mutex> lock;
    const int32_t slot = audio_out_lock_port(handle, lock);
    // The error codes have their top bit set, so they are negative and cannot be mistaken for a
    // slot.
    if (slot < 0) {
        return slot;
    }
    if (volumes == nullptr) {
        return kAudioOutErrorInvalidPointer;
    }
    AudioOutPort& port = audio_out_table().ports[slot];
    for (int32_t channel = 0; channel < kAudioMaxChannels; ++channel) {
        // volumes is indexed by channel, not packed: mask 0x5 reads volumes[0] and volumes[2].
        if ((mask & (1u << channel)) == 0) {
            continue;
        }
        // A negative volume would turn the channel's phase over: refused like one above full.
        if (volumes[channel] < 0 || volumes[channel] > kFullVolume) {
            return kAudioOutErrorInvalidVolume;
        }
        port.volumes[channel] = volumes[channel];
    }
    return 0;
}

int32_t sceAudioOutGetPortState(int32_t handle, AudioOutPortState* state) {
    std::unique_lock<std::mutex> lock;
    const int32_t slot = audio_out_lock_port(handle, lock);
    if (slot < 0) {
        return slot;
    }
    if (state == nullptr) {
        return kAudioOutErrorInvalidPointer;
    }
    AudioOutPort& port = audio_out_table().ports[slot];
    // Clears the reserved bytes too, and leaves volume at 0 for every type except 4.
    std::memset(state, 0, sizeof(*state));
    switch (port.type) {
    case 2:
    case 3:
        state->output = 0x40;
        state->channels = 1;
        break;
    case 4:
        state->output = 0x04;
        state->channels = 1;
        state->volume = 127;
        break;
    default:
        state->output = 0x01;
        // One- and two-channel ports report their own count; an eight-channel port reports what is
        // sent to the device, so 2 when downmixed to stereo.
        state->channels = static_cast<uint8_t>(port.channels < 3 ? port.channels : port.output_channels);
        break;
    }
    // Printed once per open, since opening the slot resets the flag.
    if (port.state_reported == 0) {
        port.state_reported = 1;
        std::printf("Runtime: audio port %d state queried by the game (reports %d ch)\n", slot,
                    state->channels);
    }
    return 0;
}

void print_audio_out_statistics() {
    AudioOutTable& table = audio_out_table();
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n",
                table.ports_opened.load(std::memory_order_relaxed),
                table.buffers_output.load(std::memory_order_relaxed));
    // Read without the port mutexes: a stopping process must not wait for a port that a stuck
    // game thread holds.
    for (int32_t slot = 0; slot < kAudioOutPortCount; ++slot) {
        const AudioOutPort& port = table.ports[slot];
        // Tests the counters and not in_use, so ports that are already closed are still listed.
        if (port.buffers_output == 0 && port.buffers_without_data == 0) {
            continue;
        }
        std::printf("Runtime:   port %d (type %d, %d ch): %llu buffers, %llu audible (above -60 dBFS), "
                    "%llu without data, peak %.3f\n",
                    slot, port.type, port.channels,
                    static_cast<unsigned long long>(port.buffers_output),
                    static_cast<unsigned long long>(port.audible_buffers),
                    static_cast<unsigned long long>(port.buffers_without_data),
                    static_cast<double>(port.peak));
    }
}

void audio_out_reset_for_test(const AudioDeviceApi* device) {
    AudioOutTable& table = audio_out_table();
    std::lock_guard table_lock(table.mutex);
    for (int32_t slot = 0; slot < kAudioOutPortCount; ++slot) {
        std::lock_guard port_lock(table.port_mutexes[slot]);
        // Streams must be closed before the device is stopped below, and both steps need the old
        // device, so table.device is replaced last.
        if (table.ports[slot].in_use != 0) {
            release_port(table, table.ports[slot]);
        }
        table.ports[slot] = AudioOutPort{};
    }
    if (table.backend == AudioBackend::On) {
        table.device->stop();
    }
    table.initialized = false;
    table.backend = AudioBackend::Undecided;
    // Null puts the SDL device back.
    table.device = device != nullptr ? device : &sdl_audio_device();
    table.ports_opened.store(0);
    table.buffers_output.store(0);
}

// Gives 0 for a handle that is not open as well as for a port without a stream.
uint32_t audio_out_queued_bytes_for_test(int32_t handle) {
    std::unique_lock<std::mutex> lock;
    const int32_t slot = audio_out_lock_port(handle, lock);
    if (slot < 0) {
        return 0;
    }
    AudioOutTable& table = audio_out_table();
    const AudioOutPort& port = table.ports[slot];
    return port.stream != 0 ? table.device->queued_bytes(port.stream) : 0;
}

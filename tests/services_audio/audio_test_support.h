#pragma once
// What the audio tests share: the natives found by NID through the binder, a clock that moves
// only when a caller sleeps on it, and a playback device whose answers and queue the test owns.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/binder/native_imports.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/services/audio_out/audio_clock.h"
#include "runtime/services/audio_out/audio_device.h"

// The native the binder gives an import of `symbol` from `library`, by its NID.
template <typename F>
F* AudioNativeByNid(const char* symbol, const char* library) {
    set_runtime_capabilities(1);
    return reinterpret_cast<F*>(resolve_native_import(nid_import_name(symbol, library).c_str(), false));
}

// Starts at 1 s; sleeping moves it by exactly the time asked for.
struct FakeAudioClock {
    static inline std::atomic<uint64_t> now{1'000'000'000};
    static inline std::atomic<uint64_t> slept{0};
    static uint64_t Now() { return now.load(); }
    static void Sleep(uint64_t ns) {
        slept += ns;
        now += ns;
    }
    static const AudioClock* Get() {
        static const AudioClock clock{Now, Sleep};
        now = 1'000'000'000;
        slept = 0;
        return &clock;
    }
};

// A device of `channels` channels whose queue holds what the test says; every queued block is
// kept.
struct FakeAudioDevice {
    struct Block {
        uint32_t stream;
        std::vector<uint8_t> bytes;
    };
    static inline std::mutex mutex;
    static inline bool start_ok = true;
    static inline int32_t channels = 2;
    static inline uint32_t queued = 0;  // answered by queued_bytes
    static inline uint32_t next_stream = 1;
    static inline uint32_t fail_opens = 0;
    static inline std::vector<Block> blocks;
    static inline std::vector<int32_t> opened_channels;

    static bool Start() { return start_ok; }
    static void Stop() {}
    static const char* Driver() { return "fake"; }
    static int32_t Channels() { return channels; }
    static uint32_t Open(bool, int32_t ch, uint32_t, char* error, size_t size) {
        std::lock_guard lock(mutex);
        if (fail_opens > 0) {
            --fail_opens;
            std::snprintf(error, size, "no such device");
            return 0;
        }
        opened_channels.push_back(ch);
        return next_stream++;
    }
    static void Close(uint32_t) {}
    static void Queue(uint32_t stream, const void* data, uint32_t bytes) {
        std::lock_guard lock(mutex);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        blocks.push_back({stream, std::vector<uint8_t>(p, p + bytes)});
    }
    static uint32_t Queued(uint32_t) { return queued; }

    static const AudioDeviceApi* Get() {
        static const AudioDeviceApi api{Start, Stop, Driver, Channels, Open, Close, Queue, Queued};
        std::lock_guard lock(mutex);
        start_ok = true;
        channels = 2;
        queued = 0;
        next_stream = 1;
        fail_opens = 0;
        blocks.clear();
        opened_channels.clear();
        return &api;
    }
};

#pragma once
// The pad module's shared state, between the host thread, the reads and the statistics.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/services/pad/pad.h"

enum class PadTiming : uint32_t { Read, Vibration, Info, HostSample, Count };

struct PadVibration {
    uint8_t large = 0;
    uint8_t small = 0;
    uint32_t request = 0;  // raised by every change
};

struct PadShared {
    // Guards the initialised and opened flags and the whole of each read.
    std::mutex open_mutex;
    bool initialized = false;
    bool opened = false;

    // Guards what the host thread publishes and the vibration request.
    std::mutex state_mutex;
    PadState published{};  // connected stays 0 until the first publication
    char name[64] = "none";
    PadVibration vibration;

    std::atomic<bool> reconnect_request{false};
    std::atomic<bool> sdl_tried{false};  // the host thread has tried to start SDL's support
};

PadShared& pad_shared();

// One pass of the host thread at `now_us`.
void pad_host_pass(uint64_t now_us);

// Measures one call of a timing class that began at `start_us`.
void note_pad_timing(PadTiming timing, uint64_t start_us);
void count_pad_read();
void count_pad_vibration();

// Parts of pad_reset_for_test.
void pad_host_reset_for_test();
void pad_read_reset_for_test();
void pad_statistics_reset_for_test();

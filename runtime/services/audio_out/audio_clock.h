#pragma once
// The clock of the paced audio calls (AudioOut output, Audio3d push): the process's monotonic
// clock and the guest sleep, unless a test has put a clock of its own in place.
#include <cstdint>

struct AudioClock {
    uint64_t (*now_ns)();
    void (*sleep_ns)(uint64_t nanoseconds);
};

const AudioClock& audio_clock();
// Null puts the real clock back.
void set_audio_clock(const AudioClock* clock);

// Sleeps on the audio clock until it reaches `wake`, again while it has not.
void audio_sleep_until(uint64_t wake);

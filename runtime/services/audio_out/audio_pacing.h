#pragma once
// The pacing of one audio port, free of clocks and devices: when the game may hand in its next
// buffer, and how the device queue is kept between two and four buffers deep.
#include <cstdint>

struct AudioPacer {
    uint64_t due_ns = 0;         // start of the next buffer; 0 = no schedule yet
    int64_t correction_ns = 0;   // added to the due time for every buffer
    uint32_t window_min_queued = 0;  // smallest queued byte count of the current window
    uint32_t window_buffers = 0;
};

// Buffers per correction window, and how far behind the schedule a port restarts from now.
inline constexpr uint32_t kAudioSteerWindow = 32;
inline constexpr uint64_t kAudioRestartBuffers = 8;

// frames at 48 kHz in nanoseconds.
uint64_t audio_buffer_duration_ns(uint32_t frames);

// Schedules one buffer that is handed in at `now`: it starts at the due time while the port is
// at most 8 buffers behind it, else at `now` (first buffer, or after a stall). Returns the time
// the caller waits for, or 0 when it need not wait.
uint64_t audio_pace(AudioPacer& pacer, uint64_t now, uint64_t duration);

// Looks at the device queue before one buffer of `buffer_bytes` is queued. True when the queue
// holds less than that buffer: one buffer of silence must go first, and the queue then counts as
// two buffers deep. Every 32 buffers the correction becomes +1/32 of a buffer while the smallest
// queue of the window was above 4 buffers, -1/32 while it was below 2, else 0; the correction
// moves the due time of every buffer.
bool audio_steer_queue(AudioPacer& pacer, uint32_t queued_bytes, uint32_t buffer_bytes,
                       uint64_t duration);

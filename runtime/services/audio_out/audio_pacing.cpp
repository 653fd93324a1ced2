/*
 * Moves a port's due time: audio_pace by one buffer per call, audio_steer_queue by a small
 * correction drawn from the device queue. Neither locks, so the caller must serialise calls on one
 * AudioPacer.
 */
#include "runtime/services/audio_out/audio_pacing.h"

uint64_t audio_buffer_duration_ns(uint32_t frames) {
    return static_cast<uint64_t>(frames) * 1'000'000'000ull / 48000;
}

uint64_t audio_pace(AudioPacer& pacer, uint64_t now, uint64_t duration) {
    uint64_t start = now;
    uint64_t wake = 0;
    // A late port keeps its schedule and may get a wake time already past, so it can catch up.
    if (pacer.due_ns != 0 && now <= pacer.due_ns + kAudioRestartBuffers * duration) {
        start = pacer.due_ns;
        wake = pacer.due_ns;
    }
    pacer.due_ns = start + duration;
    return wake;
}

bool audio_steer_queue(AudioPacer& pacer, uint32_t queued_bytes, uint32_t buffer_bytes,
                       uint64_t duration) {
    uint64_t queued = queued_bytes;
    const bool starving = queued < buffer_bytes;
    if (starving) {
        queued = 2ull * buffer_bytes;
    }
    const uint32_t seen = queued > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(queued);
    if (pacer.window_buffers == 0 || seen < pacer.window_min_queued) {
        pacer.window_min_queued = seen;
    }
    if (++pacer.window_buffers == kAudioSteerWindow) {
        const uint64_t least = pacer.window_min_queued;
        const int64_t step = static_cast<int64_t>(duration / kAudioSteerWindow);
        // With 256-frame buffers the step is 5,333,333 / 32 = 166,666 ns. A deep queue delays the
        // game so the device can drain it; a shallow one hurries it.
        if (least > 4ull * buffer_bytes) {
            pacer.correction_ns = step;
        } else if (least < 2ull * buffer_bytes) {
            pacer.correction_ns = -step;
        } else {
            pacer.correction_ns = 0;
        }
        pacer.window_buffers = 0;
    }
    // Without a schedule there is nothing to move.
    if (pacer.due_ns != 0) {
        pacer.due_ns = static_cast<uint64_t>(static_cast<int64_t>(pacer.due_ns) + pacer.correction_ns);
    }
    return starving;
}

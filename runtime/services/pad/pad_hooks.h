#pragma once
// What the pad asks of the world outside it: the clock, the overlay behind the GPU start bridge
// and the keyboard. Tests put their own in place so that no time rule needs a sleep and no
// overlay needs a window.
#include <cstdint>

struct PadHooks {
    uint64_t (*now_us)();  // the monotonic clock in microseconds
    bool (*overlay_modal)();
    bool (*display_settings_open)();
    void (*open_display_settings)();
    void (*open_display_settings_at)(int32_t row);
    void (*ask_exit)();
    // SDL's scancode-indexed key state and its length, or null while there is no keyboard.
    const uint8_t* (*keyboard)(int* count);
};

const PadHooks& pad_hooks();
// Null puts the real ones back.
void set_pad_hooks(const PadHooks* hooks);

// The real clock, for hooks that replace only some of the others.
uint64_t pad_monotonic_us();

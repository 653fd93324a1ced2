/*
 * Keeps the one pointer through which the pad reaches the clock, the overlay and the keyboard. It
 * starts at the real table and set_pad_hooks turns null back into that table, so pad_hooks can
 * dereference it unchecked. Only the pointer is stored: a replacement table must outlive its use
 * by every thread.
 */
#include "runtime/services/pad/pad_hooks.h"

#include <atomic>

#include <SDL.h>

#include "gpu/shim/gpu_bridge.h"
#include "platform/host_sync.h"

namespace {

void real_open_display_settings() {
    duskrend_gpu_open_display_settings();
}

void real_open_display_settings_at(int32_t row) {
    Overlay::OpenDisplaySettingsAt(row);
}

void real_ask_exit() {
    duskrend_gpu_ask_exit();
}

// SDL's key state exists only while its video support runs.
const uint8_t* real_keyboard(int* count) {
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        *count = 0;
        return nullptr;
    }
    return SDL_GetKeyboardState(count);
}

// Filled by position; overlay_modal and display_settings_open share a type, so swapping them would
// still compile.
constexpr PadHooks kRealPadHooks = {
    pad_monotonic_us,
    duskrend_gpu_overlay_modal,
    duskrend_gpu_display_settings_open,
    real_open_display_settings,
    real_open_display_settings_at,
    real_ask_exit,
    real_keyboard,
};

std::atomic<const PadHooks*> g_pad_hooks{&kRealPadHooks};

} // namespace

uint64_t pad_monotonic_us() {
    return Platform::MonotonicNanoseconds() / 1000u;
}

const PadHooks& pad_hooks() {
    return *g_pad_hooks.load(std::memory_order_acquire);
}

void set_pad_hooks(const PadHooks* hooks) {
    // Release pairs with the acquire in pad_hooks, so a reader sees the table's contents as filled
    // in before the swap.
    g_pad_hooks.store(hooks != nullptr ? hooks : &kRealPadHooks, std::memory_order_release);
}

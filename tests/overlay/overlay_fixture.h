/*
 * Builds SDL events by hand and an overlay whose surroundings are plain fields, so input can be
 * tested without a window, a gamepad or real time. The overlay reaches the fields through
 * callbacks: a test changes the clock or held buttons, sends events and then reads the counters.
 */
#pragma once
// An overlay of its own for each test: a settings store, a clock the test moves, a counted
// saver and quit, and gamepad buttons the test holds.
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "gpu/shim/overlay/overlay_state.h"

namespace OverlayTest {

// Zeroing the event first keeps the fields not set here, such as the scancode, at a known value.
inline SDL_Event KeyDown(SDL_Keycode key, uint16_t mod = KMOD_NONE, bool repeat = false) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    event.key.keysym.mod = mod;
    event.key.repeat = repeat ? 1 : 0;
    return event;
}

inline SDL_Event KeyUp(SDL_Keycode key) {
    SDL_Event event = KeyDown(key);
    event.type = SDL_KEYUP;
    return event;
}

inline SDL_Event ButtonDown(SDL_GameControllerButton button, int32_t which = 0) {
    SDL_Event event{};
    event.type = SDL_CONTROLLERBUTTONDOWN;
    event.cbutton.which = which;
    event.cbutton.button = static_cast<uint8_t>(button);
    return event;
}

inline SDL_Event ButtonUp(SDL_GameControllerButton button, int32_t which = 0) {
    SDL_Event event = ButtonDown(button, which);
    event.type = SDL_CONTROLLERBUTTONUP;
    return event;
}

inline SDL_Event MouseMotion() {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    return event;
}

// The callbacks capture the rig's address, so a rig must stay where it was built.
struct OverlayRig {
    explicit OverlayRig(bool shader_notes = false, bool pad_record = false,
                        bool vblank_override = false) {
        Overlay::Environment env;
        env.settings = &store;
        env.now_ms = [this] { return now; };
        env.save_settings = [this] { ++saves; };
        env.refresh_hz = [this] { return refresh_hz; };
        // Matches pad and button together: a button held on pad 4 is not held on pad 3.
        env.button_held = [this](int32_t which, int32_t button) {
            return held.contains({which, button});
        };
        env.push_quit = [this] { ++quits; };
        env.shader_notes = shader_notes;
        env.pad_record = pad_record;
        env.vblank_hz_override = vblank_override;
        overlay = std::make_unique<Overlay::OverlayState>(std::move(env));
    }

    SettingsStore store;
    // Milliseconds; time stands still until a test adds to it.
    int64_t now = 1'000'000;
    int saves = 0;
    int quits = 0;
    double refresh_hz = 0.0;
    std::set<std::pair<int32_t, int32_t>> held;
    // Declared last so that it is destroyed first, while the store and the fields its callbacks
    // use still exist.
    std::unique_ptr<Overlay::OverlayState> overlay;
};

} // namespace OverlayTest

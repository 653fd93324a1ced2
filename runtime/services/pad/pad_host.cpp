// The host thread: polls the game controller and the keyboard every millisecond and publishes
// one pad state; Back and Start get their hold, tap and combination rules here.
#include <SDL.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "runtime/services/pad/pad_hooks.h"
#include "runtime/services/pad/pad_internal.h"
#include "runtime/services/pad/pad_testing.h"

namespace {

constexpr uint64_t kReconnectIntervalUs = 100'000;
constexpr uint64_t kBackHoldUs = 2'000'000;
constexpr uint64_t kBackTapUs = 60'000;
// Each rumble is asked for 1000 ms and renewed after 500 ms, so a steady vibration has no gap, yet
// it ends by itself soon after the passes stop.
constexpr uint64_t kRumbleRenewUs = 500'000;
constexpr uint32_t kRumbleDurationMs = 1000;

// Failed is final: SDL is started once, and after a failure the passes go on with the keyboard
// alone.
enum class SdlStart { NotTried, Started, Failed };

struct ControllerButton {
    SDL_GameControllerButton button;
    uint32_t bit;
};

// The Back entry is provisional: handle_back removes its bit while the button is down and sets it
// again only for a tap.
constexpr ControllerButton kControllerButtons[] = {
    {SDL_CONTROLLER_BUTTON_A, kPadCross},
    {SDL_CONTROLLER_BUTTON_B, kPadCircle},
    {SDL_CONTROLLER_BUTTON_X, kPadSquare},
    {SDL_CONTROLLER_BUTTON_Y, kPadTriangle},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadL1},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadR1},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadL3},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadR3},
    {SDL_CONTROLLER_BUTTON_START, kPadOptions},
    {SDL_CONTROLLER_BUTTON_BACK, kPadBackTap},
    {SDL_CONTROLLER_BUTTON_TOUCHPAD, kPadTouchClick},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadRight},
};

struct KeyBit {
    SDL_Scancode key;
    uint32_t bit;
};

constexpr KeyBit kKeyBits[] = {
    {SDL_SCANCODE_W, kPadLeftStickUp},     {SDL_SCANCODE_S, kPadLeftStickDown},
    {SDL_SCANCODE_A, kPadLeftStickLeft},   {SDL_SCANCODE_D, kPadLeftStickRight},
    {SDL_SCANCODE_I, kPadRightStickUp},    {SDL_SCANCODE_K, kPadRightStickDown},
    {SDL_SCANCODE_J, kPadRightStickLeft},  {SDL_SCANCODE_L, kPadRightStickRight},
    {SDL_SCANCODE_UP, kPadUp},             {SDL_SCANCODE_DOWN, kPadDown},
    {SDL_SCANCODE_LEFT, kPadLeft},         {SDL_SCANCODE_RIGHT, kPadRight},
    {SDL_SCANCODE_SPACE, kPadCross},       {SDL_SCANCODE_RETURN, kPadCross},
    {SDL_SCANCODE_KP_ENTER, kPadCross},    {SDL_SCANCODE_ESCAPE, kPadCircle},
};

// Each stick axis from its two keys: {first direction (left or up), second}.
struct KeyAxis {
    uint32_t first;
    uint32_t second;
};

// The order must match the sticks array in read_keyboard: left x, left y, right x, right y.
constexpr KeyAxis kKeyAxes[] = {
    {kPadLeftStickLeft, kPadLeftStickRight},
    {kPadLeftStickUp, kPadLeftStickDown},
    {kPadRightStickLeft, kPadRightStickRight},
    {kPadRightStickUp, kPadRightStickDown},
};

// read_controller pairs these by index with its own sticks array, so both must keep the same
// order.
constexpr SDL_GameControllerAxis kStickAxes[] = {
    SDL_CONTROLLER_AXIS_LEFTX,
    SDL_CONTROLLER_AXIS_LEFTY,
    SDL_CONTROLLER_AXIS_RIGHTX,
    SDL_CONTROLLER_AXIS_RIGHTY,
};

// Used by the host thread alone (or by a test in its place).
struct HostValues {
    SdlStart sdl = SdlStart::NotTried;
    SDL_GameController* controller = nullptr;
    // No search for a controller happens before this time; 0 lets the first pass search at once.
    uint64_t next_try_us = 0;
    uint32_t connection_count = 0;
    bool back_holding = false;
    uint64_t back_hold_start_us = 0;
    // This hold has already had its effect, or is to have none, so its release makes no tap.
    bool back_handled = false;
    // Outlives the release of Back and is cleared when Start is up, so the Start left over from
    // the combination never reaches the game as Options.
    bool back_start = false;
    uint64_t back_tap_end_us = 0;
    bool modal_before = false;  // an overlay window took the input at the previous pass
    uint64_t last_rumble_us = 0;
    // The number of the last vibration request passed on to the controller.
    uint32_t served_request = 0;
};

HostValues g_host;
std::atomic<uint64_t> g_passes{0};
std::atomic<uint32_t> g_rumbles{0};

std::once_flag g_thread_once;
std::atomic<bool> g_thread_enabled{true};
std::atomic<bool> g_thread_stop{false};
std::mutex g_thread_mutex;
std::condition_variable g_thread_cv;
// Guarded by g_thread_mutex; g_thread_cv announces its return to false.
bool g_thread_running = false;

bool start_sdl_gamepad() {
    // Positions, not labels: the south button is Cross on every controller.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0) {
        return true;
    }
    return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
}

// Needs an open controller. Only the name is shared with other threads, so the lock covers just
// that and not the SDL call.
void close_controller(PadShared& shared) {
    SDL_GameControllerClose(g_host.controller);
    g_host.controller = nullptr;
    {
        std::lock_guard lock(shared.state_mutex);
        std::strcpy(shared.name, "none");
    }
    std::printf("Runtime: gamepad closed\n");
}

void update_connection(PadShared& shared, uint64_t now) {
    // Refreshed on every pass: no event pump runs with --cpu-only, and the window's runs only
    // every 2 ms. The events a refresh here queues reach the window later; the bridges that open
    // a prompt let the window dispatch them first.
    SDL_GameControllerUpdate();
    // The request is taken only while a controller is open. Closing does not return: the same pass
    // may search again if the retry time has come.
    if (g_host.controller != nullptr &&
        (shared.reconnect_request.exchange(false) ||
         SDL_GameControllerGetAttached(g_host.controller) == SDL_FALSE)) {
        close_controller(shared);
    }
    if (g_host.controller != nullptr || now < g_host.next_try_us) {
        return;
    }
    // The search below already answers a request made while nothing was open. Left set, it would
    // close the newly opened controller on the next pass.
    shared.reconnect_request.store(false);
    const int joysticks = SDL_NumJoysticks();
    for (int i = 0; i < joysticks; ++i) {
        if (SDL_IsGameController(i) == SDL_FALSE) {
            continue;
        }
        g_host.controller = SDL_GameControllerOpen(i);
        break;
    }
    if (g_host.controller != nullptr) {
        // Counts every opening, so a reconnected controller raises the number the game sees.
        ++g_host.connection_count;
        const char* sdl_name = SDL_GameControllerName(g_host.controller);
        char name[64];
        // Cuts a long name to 63 characters and a terminator, and is done before the lock is taken
        // to keep the locked part short.
        std::snprintf(name, sizeof(name), "%s", sdl_name != nullptr ? sdl_name : "gamepad");
        {
            std::lock_guard lock(shared.state_mutex);
            std::memcpy(shared.name, name, sizeof(name));
        }
        std::printf("Runtime: gamepad connected: %s\n", name);
    }
    // Set whether or not one was opened. It also delays the search after a loss: opened at 0 ms
    // and unplugged at 50 ms, the next search comes at 100 ms.
    g_host.next_try_us = now + kReconnectIntervalUs;
}

// Maps 0 to 1 onto 0 to largest, rounding to nearest and clamping outside values: 0.5 with 1919
// gives 959.5 + 0.5 = 960.
uint16_t touch_coordinate(float position, uint16_t largest) {
    if (position <= 0.0f) {
        return 0;
    }
    if (position >= 1.0f) {
        return largest;
    }
    return static_cast<uint16_t>(position * largest + 0.5f);
}

void read_controller(SDL_GameController* controller, PadState* state) {
    for (const ControllerButton& entry : kControllerButtons) {
        if (SDL_GameControllerGetButton(controller, entry.button) != 0) {
            state->buttons |= entry.bit;
        }
    }
    uint8_t* sticks[] = {&state->left_x, &state->left_y, &state->right_x, &state->right_y};
    for (size_t axis = 0; axis < std::size(kStickAxes); ++axis) {
        // The shift turns the signed 16-bit axis into -128 to 127: -32768 becomes 0, 0 becomes the
        // neutral 128 and 32767 becomes 255.
        const int value = SDL_GameControllerGetAxis(controller, kStickAxes[axis]);
        *sticks[axis] = static_cast<uint8_t>((value >> 8) + 128);
    }
    // Triggers run from 0 to 32767, so a shift by 7 gives 0 to 255; a negative value counts as
    // released.
    const int l2 = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    const int r2 = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    state->l2 = static_cast<uint8_t>(l2 > 0 ? l2 >> 7 : 0);
    state->r2 = static_cast<uint8_t>(r2 > 0 ? r2 >> 7 : 0);
    // Both triggers count as pressed from 31 on, a raw value of 3968. pad_host_pass then raises
    // the analog value to 255, so a published trigger goes from 30 straight to 255.
    if (state->l2 > 30) {
        state->buttons |= kPadL2;
    }
    if (state->r2 >= 31) {
        state->buttons |= kPadR2;
    }
    if (SDL_GameControllerGetNumTouchpads(controller) <= 0) {
        return;
    }
    const int fingers = SDL_GameControllerGetNumTouchpadFingers(controller, 0);
    // Fingers that are up are skipped without using a slot, so the touches are packed from index 0
    // and the id tells which finger each one is. The limit of 2 is the size of touches.
    for (int finger = 0; finger < fingers && state->touch_count < 2; ++finger) {
        Uint8 down = 0;
        float x = 0.0f;
        float y = 0.0f;
        float pressure = 0.0f;
        if (SDL_GameControllerGetTouchpadFinger(controller, 0, finger, &down, &x, &y,
                                                &pressure) != 0 ||
            down == 0) {
            continue;
        }
        PadTouch& touch = state->touches[state->touch_count++];
        touch.x = touch_coordinate(x, 1919);
        touch.y = touch_coordinate(y, 942);
        touch.id = static_cast<uint8_t>(finger);
    }
}

// Runs after read_controller on the same state: its buttons add to the controller's, while an axis
// is overwritten only when one of its keys is down.
void read_keyboard(PadState* state) {
    int count = 0;
    const uint8_t* keys = pad_hooks().keyboard(&count);
    if (keys == nullptr) {
        return;
    }
    uint32_t word = 0;
    for (const KeyBit& entry : kKeyBits) {
        // SDL's array is indexed by scancode, and the count check keeps the lookup inside it, also
        // for a shorter array from a test hook.
        if (entry.key < count && keys[entry.key] != 0) {
            word |= entry.bit;
        }
    }
    // The stick direction bits are for the runtime only; they are taken out here and turned into
    // axis values below.
    state->buttons |= word & ~kPadStickDirections;
    uint8_t* sticks[] = {&state->left_x, &state->left_y, &state->right_x, &state->right_y};
    for (size_t axis = 0; axis < std::size(kKeyAxes); ++axis) {
        const bool first = (word & kKeyAxes[axis].first) != 0;
        const bool second = (word & kKeyAxes[axis].second) != 0;
        if (first || second) {
            *sticks[axis] = first && second ? 127 : (first ? 0 : 255);
        }
    }
}

// Tells a Back tap from a two-second hold and from Back with Start, using g_host to remember the
// press between passes. It asks SDL for both buttons itself because the state holds no buttons
// while an overlay window has the input. Without a controller both count as up, so losing it
// during a hold works like a release.
void handle_back(PadState* state, bool modal, uint64_t now) {
    SDL_GameController* controller = g_host.controller;
    const bool back = controller != nullptr &&
                      SDL_GameControllerGetButton(controller, SDL_CONTROLLER_BUTTON_BACK) != 0;
    const bool start = controller != nullptr &&
                       SDL_GameControllerGetButton(controller, SDL_CONTROLLER_BUTTON_START) != 0;
    if (back && !g_host.back_holding) {
        g_host.back_holding = true;
        g_host.back_hold_start_us = now;
        // The menu closes on Back: when the window saw that press before this thread did, the
        // press first seen after an overlay window closed is the one that closed it, not a tap.
        g_host.back_handled = g_host.modal_before;
    }
    // After the hold's start, so that Back and Start pressed in the same pass count as handled.
    if (back && start) {
        g_host.back_start = true;
        g_host.back_handled = true;
        state->buttons &= ~kPadOptions;
    } else if (start && g_host.back_start) {
        // Back is already up but Start is still down from the combination, so Options stays hidden
        // until Start is released.
        state->buttons &= ~kPadOptions;
    } else if (!start) {
        g_host.back_start = false;
    }

    if (back) {
        // While the button is down it is still open whether this is a tap or a hold, so nothing is
        // delivered yet.
        state->buttons &= ~kPadBackTap;
        if (modal) {
            // A press during an overlay window belongs to that window; marking it handled keeps
            // its later release from reaching the game as a tap.
            g_host.back_handled = true;
        } else if (!g_host.back_handled && now - g_host.back_hold_start_us >= kBackHoldUs) {
            // Marked before the settings are asked about, so one hold acts at most once, even when
            // they were open already.
            g_host.back_handled = true;
            if (!pad_hooks().display_settings_open()) {
                pad_hooks().open_display_settings();
                std::printf("Runtime: Select held; Display Settings opened\n");
            }
        }
    } else if (g_host.back_holding) {
        g_host.back_holding = false;
        if (!g_host.back_handled) {
            // The tap is made at release and stretched so that the game's reads can catch it:
            // released at 5,000,000, the bit is set in this pass and in those before 5,060,000.
            g_host.back_tap_end_us = now + kBackTapUs;
        }
    }
    if (now < g_host.back_tap_end_us) {
        state->buttons |= kPadBackTap;
    }
}

void rumble(const PadVibration& vibration, uint64_t now) {
    if (g_host.controller == nullptr) {
        return;
    }
    // Comparing request numbers and not strengths lets a request for 0 and 0 through, which stops
    // the motors; renewal is for running motors only. With no controller the early return leaves
    // the number unserved, so the request goes out once one connects.
    const bool changed = vibration.request != g_host.served_request;
    const bool renew = (vibration.large != 0 || vibration.small != 0) &&
                       now - g_host.last_rumble_us >= kRumbleRenewUs;
    if (!changed && !renew) {
        return;
    }
    // 257 spreads a byte over the full 16 bits: 255 * 257 = 65535, and 0 stays 0.
    SDL_GameControllerRumble(g_host.controller, static_cast<Uint16>(vibration.large * 257),
                             static_cast<Uint16>(vibration.small * 257), kRumbleDurationMs);
    g_rumbles.fetch_add(1, std::memory_order_relaxed);
    g_host.served_request = vibration.request;
    g_host.last_rumble_us = now;
}

void pad_host_thread() {
    while (!g_thread_stop.load(std::memory_order_acquire)) {
        pad_host_pass(pad_hooks().now_us());
        SDL_Delay(1);
    }
    // Changed under the mutex, so a waiter in stop_pad_host_thread_for_test cannot miss it between
    // its check and its sleep.
    std::lock_guard lock(g_thread_mutex);
    g_thread_running = false;
    g_thread_cv.notify_all();
}

} // namespace

// One pass refreshes the connection, builds a new state, applies the Back rules, publishes and
// then rumbles. It uses g_host without a lock, so a single thread may run it, and now must not go
// backwards because the hold and rumble times are unsigned differences.
void pad_host_pass(uint64_t now) {
    PadShared& shared = pad_shared();
    if (g_host.sdl == SdlStart::NotTried) {
        g_host.sdl = start_sdl_gamepad() ? SdlStart::Started : SdlStart::Failed;
        // Set after a failure too: it tells that the start was tried, not that it worked.
        shared.sdl_tried.store(true, std::memory_order_release);
    }
    if (g_host.sdl == SdlStart::Started) {
        update_connection(shared, now);
    }

    // Built anew from neutral values, so a released button or key needs no clearing.
    PadState state{};
    state.left_x = state.left_y = state.right_x = state.right_y = 128;
    state.orientation[3] = 1.0f;
    state.connected = 1;
    // At least 1, because the pad is reported as connected even when only the keyboard serves it.
    state.connection_count = static_cast<uint8_t>(std::max<uint32_t>(g_host.connection_count, 1));

    const bool modal = pad_hooks().overlay_modal();
    // While an overlay window has the input, the state stays neutral and the game sees nothing
    // pressed.
    if (!modal) {
        if (g_host.controller != nullptr) {
            read_controller(g_host.controller, &state);
        }
        read_keyboard(&state);
        if ((state.buttons & kPadL2) != 0) {
            state.l2 = 255;
        }
        if ((state.buttons & kPadR2) != 0) {
            state.r2 = 255;
        }
    }
    // Must follow the reading, whose Back and Options bits it edits, and precede the update of
    // modal_before, which it needs from the previous pass.
    handle_back(&state, modal, now);
    g_host.modal_before = modal;

    PadVibration vibration;
    {
        // One short lock publishes the whole record and copies the vibration request, so no reader
        // holding the mutex sees half a state and the rumble call runs without it.
        std::lock_guard lock(shared.state_mutex);
        shared.published = state;
        vibration = shared.vibration;
    }
    rumble(vibration, now);
    g_passes.fetch_add(1, std::memory_order_relaxed);
    note_pad_timing(PadTiming::HostSample, now);
}

void start_pad_host_thread() {
    // Checked outside call_once, so a call while disabled does not use up the one start.
    if (!g_thread_enabled.load()) {
        return;
    }
    std::call_once(g_thread_once, [] {
        try {
            {
                std::lock_guard lock(g_thread_mutex);
                // Set before the thread exists; set later, it could overwrite the thread's own
                // false and leave a stopper waiting forever.
                g_thread_running = true;
            }
            std::thread(pad_host_thread).detach();
        } catch (const std::system_error&) {
            // The first lock's block has ended by the time the thread is created, so locking again
            // here cannot deadlock.
            std::lock_guard lock(g_thread_mutex);
            g_thread_running = false;
            std::printf("Runtime: pad host thread failed to start; the pad reads neutral\n");
        }
    });
}

void set_pad_host_thread_enabled_for_test(bool enabled) {
    g_thread_enabled.store(enabled);
}

// Waits until the loop has left its last pass and returns at once if no thread was started. The
// stop flag is never cleared, so the thread does not poll again in this process. Calling it from
// the host thread would wait forever.
void stop_pad_host_thread_for_test() {
    g_thread_stop.store(true, std::memory_order_release);
    std::unique_lock lock(g_thread_mutex);
    g_thread_cv.wait(lock, [] { return !g_thread_running; });
}

void run_pad_host_pass_for_test(uint64_t now_us) {
    pad_host_pass(now_us);
}

uint64_t pad_host_passes_for_test() {
    return g_passes.load(std::memory_order_relaxed);
}

uint32_t pad_rumbles_for_test() {
    return g_rumbles.load(std::memory_order_relaxed);
}

// Only for use while the host thread is not running, as g_host has no lock. The controller is
// closed first because the assignment would lose its handle. SDL counts as not tried again, while
// g_passes keeps its count.
void pad_host_reset_for_test() {
    if (g_host.controller != nullptr) {
        SDL_GameControllerClose(g_host.controller);
    }
    g_host = HostValues{};
    g_rumbles.store(0);
}

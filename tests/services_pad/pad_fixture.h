#pragma once
// The pad under test: a clock, an overlay and a keyboard the test drives, the host thread's
// passes run by the test, and SDL's virtual joysticks as game controllers.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/services/pad/pad.h"
#include "runtime/services/pad/pad_hooks.h"

inline constexpr uint64_t kMs = 1000;

// The world the pad sees, driven by the test.
struct FakePadWorld {
    std::atomic<uint64_t> now_us{1'000'000};
    std::atomic<bool> modal{false};
    std::atomic<bool> settings_open{false};
    std::atomic<int> settings_opened{0};
    std::atomic<int> exit_asked{0};
    // An exit prompt that takes the input while it is open.
    std::atomic<bool> exit_prompt_is_modal{false};
    std::vector<int32_t> settings_rows;
    uint8_t keys[SDL_NUM_SCANCODES] = {};
    bool keyboard = true;
};

FakePadWorld& fake_pad_world();
const PadHooks& fake_pad_hooks();

// A virtual joystick attached as a game controller; detached when it goes away. Rumble the
// controller received is kept.
class VirtualController {
public:
    explicit VirtualController(uint16_t vendor = 0, uint16_t product = 0,
                               const char* name = "virtual test pad");
    ~VirtualController();
    VirtualController(const VirtualController&) = delete;
    VirtualController& operator=(const VirtualController&) = delete;

    void Button(SDL_GameControllerButton button, bool down);
    void Axis(SDL_GameControllerAxis axis, int16_t raw);
    // Whether SDL's last refresh of its controllers saw the button down.
    bool Held(SDL_GameControllerButton button) const;
    // The raw axis value whose controller reading is `value` (SDL rescales trigger axes).
    int16_t RawForReading(SDL_GameControllerAxis axis, int16_t value);
    void Detach();
    // SDL2's own mapping of a virtual joystick stops before the touch-pad button: give it one.
    // SDL 2.26 applies it only to a joystick of a short name (a few letters), whose GUID text
    // keeps the name check.
    void MapTouchPadButton();

    struct Rumble {
        uint16_t low;
        uint16_t high;
    };
    std::vector<Rumble> rumbles;

private:
    int device_index_ = -1;
    SDL_JoystickID instance_ = -1;
    SDL_Joystick* joystick_ = nullptr;
    SDL_GameController* reader_ = nullptr;
};

// Resets the pad, puts the fake world in place and opens the pad (handle 1) without starting
// the host thread.
class PadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    FakePadWorld& world() { return fake_pad_world(); }
    void At(uint64_t ms) { world().now_us = 1'000'000 + ms * kMs; }
    // A host pass at the current time.
    void Pass();
    // A host pass, then a read, both at `ms`.
    PadState PassAndRead(uint64_t ms);
    PadState Read();
    void Key(SDL_Scancode key, bool down) { world().keys[key] = down ? 1 : 0; }
};

// The work at every flip: the engine's frame clock set to the chosen frame rate, and the screen
// the game shows.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/game/game_build.h"
#include "runtime/game/game_patch_state.h"
#include "runtime/game/game_patches.h"
#include "runtime/game/intro_skip.h"
#include "runtime/settings/settings_store.h"

namespace {

// Byte offset of the clock object's target rate, a float in frames per second.
constexpr size_t kClockTargetOffset = 8;
constexpr size_t kClockRateMethod = 3;  // entry of the clock's method table
// Lower bound for the rate method's image offset; the build's clock_method_limit is the upper one.
constexpr uint64_t kLowestCodeOffset = 0x400000;
constexpr int32_t kEngineFrameRate = 30;
constexpr size_t kScreenListBegin = 0xA8;
constexpr size_t kScreenListEnd = 0xB0;
// In bytes: a list of more than 64 eight-byte entries is taken as invalid.
constexpr uint64_t kScreenListLimit = 512;
constexpr size_t kScreenNameMethod = 2;

using ClockRateMethod = void (*)(uint64_t clock, float rate);
using ScreenNameMethod = const char* (*)(uint64_t screen);

// Copies through memcpy, so the address needs no alignment. Nothing is checked here: callers rule
// out a zero pointer first.
template <typename T>
T read_guest(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
    return value;
}

// Both ranges exclude their ends: 59.94 passes, 50 fails, and so does NaN.
bool plausible_target(float target) {
    return (target > 59.0f && target < 60.5f) || (target > 29.5f && target < 30.5f);
}

// The clock is verified once, at the first flip that finds it running; later flips only compare
// its target with the setting.
void follow_frame_clock(const KnownBuild& build, GamePatchState& state) {
    const auto base = reinterpret_cast<uint64_t>(state.image_base);
    const uint64_t clock = read_guest<uint64_t>(base + build.clock_pointer);
    if (clock == 0) {
        return;
    }
    const uint64_t table = read_guest<uint64_t>(clock);
    const float target = read_guest<float>(clock + kClockTargetOffset);
    if (state.clock_status == 0) {
        if (target < 1.0f) {
            return;  // not started yet: looked at again at the next flip
        }
        // Unsigned on purpose: a table below the image wraps to a huge offset and fails the upper
        // bound.
        const uint64_t table_offset = table - base;
        bool expected = table_offset >= build.clock_table_start && table_offset < build.clock_table_end;
        // The method entry is read only once the table is known to lie in its range, so a stray
        // pointer is not followed.
        if (expected) {
            const uint64_t method_offset = read_guest<uint64_t>(table + 8 * kClockRateMethod) - base;
            expected = method_offset >= kLowestCodeOffset && method_offset < build.clock_method_limit &&
                       plausible_target(target);
        }
        if (!expected) {
            // Final until a reset: later flips skip the clock, and the setting is put back to the
            // engine's own 30.
            state.clock_status = -1;
            SetFrameRate(kEngineFrameRate);
            std::printf("Frame rate: the engine's frame clock is not where eboot %s has it (vtable "
                        "+%#zx, target %.2f); the game keeps its own 30 FPS\n",
                        build.version_label, static_cast<size_t>(table_offset), target);
            return;
        }
        state.clock_status = 1;
        std::printf("Frame rate: engine clock found (game's target %.0f FPS)\n", target);
    }
    const int32_t rate = GetFrameRate();
    // Compared at every flip, so a changed setting or a target the game changed itself is picked
    // up. Whole frame rates are exact as floats, so equality works.
    if (target != static_cast<float>(rate)) {
        const auto set_rate = read_guest<ClockRateMethod>(table + 8 * kClockRateMethod);
        set_rate(clock, static_cast<float>(rate));
        std::printf("Frame rate: %d FPS (settings.ini frame_rate)\n", rate);
    }
}

void follow_screen(GamePatchState& state) {
    // Zero until a screen hook has run in the guest.
    const uint64_t manager = state.screen_manager.load(std::memory_order_acquire);
    if (manager == 0) {
        return;
    }
    const uint64_t begin = read_guest<uint64_t>(manager + kScreenListBegin);
    const uint64_t end = read_guest<uint64_t>(manager + kScreenListEnd);
    // An empty list is left alone. Testing the order first keeps the subtraction from wrapping.
    if (begin == 0 || end <= begin || end - begin > kScreenListLimit) {
        return;
    }
    // The list's last entry is taken as the screen being shown; `end` points just past it.
    const uint64_t screen = read_guest<uint64_t>(end - 8);
    const uint64_t methods = screen != 0 ? read_guest<uint64_t>(screen) : 0;
    if (methods == 0) {
        return;
    }
    // Entry 2, at byte 16 of the method table, is guest code and gets the screen as its argument.
    const char* name = read_guest<ScreenNameMethod>(methods + 8 * kScreenNameMethod)(screen);
    // Compares the text, not the pointer, so one screen is reported once however often it is seen.
    if (name == nullptr || state.last_screen == name) {
        return;
    }
    state.last_screen = name;
    std::printf("Screen: %s\n", name);
    track_game_screen(name);
}

} // namespace

void set_game_image_base(uint8_t* image_base) {
    game_patch_state().image_base = image_base;
}

void game_patches_on_flip() {
    // Both flip replacements call in; a flip that finds the other one at work leaves it to it.
    static std::mutex flip_work;
    // clock_status and last_screen are plain fields; holding this lock keeps two flips from
    // working on them at once.
    std::unique_lock lock(flip_work, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    GamePatchState& state = game_patch_state();
    const KnownBuild* build = selected_game_build();
    if (build == nullptr) {
        return;
    }
    // A clock that failed its check stops only the frame-rate work; the screen is still followed.
    if (state.image_base != nullptr && state.clock_status != -1) {
        follow_frame_clock(*build, state);
    }
    follow_screen(state);
}

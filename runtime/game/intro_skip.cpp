/*
 * Turns the names of the screens the game shows into a button for the pad to press, until the main
 * menu appears. Each new name updates shared atomic fields, which other threads can read without a
 * lock. Reaching the main menu is remembered and ends both the presses and the movie skipping
 * until a reset.
 */
#include "runtime/game/intro_skip.h"

#include <cstdio>
#include <cstring>

#include "platform/host_clock.h"
#include "runtime/settings/settings_store.h"

namespace {

IntroSkipState g_state;
std::atomic<bool> g_available{false};

struct IntroScreen {
    const char* name;
    IntroAutoPress button;
};

// The screens between the start and the main menu that a button press gets past.
constexpr IntroScreen kIntroScreens[] = {
    {"Screen_Menu_Title", kIntroPressOptions},
    {"Screen_Startup_Splash", kIntroPressCross},
    {"Screen_Brightness_Calibration", kIntroPressCross},
    {"Screen_SCEPresents", kIntroPressCross},
};

// Whole microseconds: 2 s and 500,000 ns give 2,000,500.
uint64_t monotonic_us() {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    Platform::ReadHostClock(Platform::HostClock::Monotonic, &seconds, &nanoseconds);
    return static_cast<uint64_t>(seconds) * 1000000u + static_cast<uint64_t>(nanoseconds) / 1000u;
}

// Needs both the hooks in place and the player's setting, which is asked again at each call.
bool skip_intro_on() {
    return g_available.load(std::memory_order_acquire) && GetSkipIntro();
}

} // namespace

IntroSkipState& intro_skip_state() {
    return g_state;
}

void set_intro_skip_available(bool available) {
    g_available.store(available, std::memory_order_release);
}

void track_game_screen(const char* name) {
    // Kept current before the early returns, so it holds with the skip off and after the main menu
    // too.
    g_state.title_screen.store(std::strcmp(name, "Screen_Menu_Title") == 0);
    if (g_state.main_menu_reached.load()) {
        return;
    }
    if (std::strcmp(name, "Screen_Main_Menu") == 0) {
        g_state.main_menu_reached.store(true);
        // Withdraws a press still pending from the previous screen, which must not reach the menu.
        g_state.auto_press_button.store(kIntroPressNone);
        if (skip_intro_on()) {
            std::printf("Intro: main menu reached\n");
        }
        return;
    }
    if (!skip_intro_on()) {
        return;
    }
    // A screen missing from the table keeps this value, which clears the earlier screen's press.
    IntroAutoPress button = kIntroPressNone;
    for (const IntroScreen& screen : kIntroScreens) {
        if (std::strcmp(name, screen.name) == 0) {
            button = screen.button;
        }
    }
    // Stored before the button, so a reader that sees the new button and then loads the time does
    // not get the previous screen's.
    g_state.last_screen_change_us.store(monotonic_us());
    g_state.auto_press_button.store(button);
    if (button != kIntroPressNone) {
        std::printf("Intro: %s; pressing %s to skip it (skip_intro=1)\n", name,
                    button == kIntroPressOptions ? "Options" : "Cross");
    }
}

// Does not depend on the current screen: every movie asked about before the main menu is ended
// while the skip is on.
bool intro_movie_skip_requested() {
    if (!skip_intro_on() || g_state.main_menu_reached.load()) {
        return false;
    }
    std::printf("Intro: movie ended after its first frame (skip_intro=1)\n");
    return true;
}

void reset_intro_skip_for_test() {
    g_state.title_screen.store(false);
    g_state.main_menu_reached.store(false);
    g_state.auto_press_button.store(kIntroPressNone);
    g_state.last_screen_change_us.store(0);
    g_available.store(false);
}

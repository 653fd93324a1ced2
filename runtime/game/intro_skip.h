// The intro skip: which screen the game shows, and the button the pad presses for the player
// to get past the intro screens to the main menu when skip_intro is on.
#pragma once

#include <atomic>
#include <cstdint>

enum IntroAutoPress : int32_t {
    kIntroPressNone = 0,
    kIntroPressCross = 1,
    kIntroPressOptions = 2,
};

// Shared with the pad and the movie player; every field is read and written atomically.
struct IntroSkipState {
    std::atomic<bool> title_screen{false};  // the current screen is "Screen_Menu_Title"
    std::atomic<bool> main_menu_reached{false};
    std::atomic<int32_t> auto_press_button{kIntroPressNone};
    std::atomic<uint64_t> last_screen_change_us{0};  // monotonic clock
};

IntroSkipState& intro_skip_state();

// Whether the screen tracking can serve skip_intro: set once the screen hooks are written.
void set_intro_skip_available(bool available);

// A new screen name from the game's screen manager.
void track_game_screen(const char* name);

// Asked by the movie player after a movie's first frame: true ends the movie.
bool intro_movie_skip_requested();

// Back to the state at start (tests).
void reset_intro_skip_for_test();

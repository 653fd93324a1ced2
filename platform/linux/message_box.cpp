/*
 * Shows an error message box through SDL and reports which button was chosen, or NotShown when no
 * box could be displayed. ShowErrorMessageBox hands the request to an installed presenter if there
 * is one, and otherwise to SDL after a check that a display is configured. The presenter is a
 * plain global without a lock, so it should be set before other threads may show a box.
 */
#include "platform/message_box.h"

#include <cstdlib>

#include <SDL2/SDL.h>

namespace Platform {

namespace {

// Null means that SDL shows the box.
MessageBoxPresenter g_presenter = nullptr;

// A variable that is set but empty counts as not set.
bool variable_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

MessageBoxAnswer show_with_sdl(const char* title, const char* message, MessageBoxButtons buttons) {
    // Checked before SDL is called, so that a session without a display gets NotShown without SDL
    // being asked for a window.
    if (!DisplayAvailable()) {
        return MessageBoxAnswer::NotShown;
    }
    if (buttons == MessageBoxButtons::Ok) {
        return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, message, nullptr) == 0
                   ? MessageBoxAnswer::Ok
                   : MessageBoxAnswer::NotShown;
    }
    // Enter answers Yes, Escape No, as the player expects of a question.
    const SDL_MessageBoxButtonData choices[] = {
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
    };
    // The two null pointers mean no parent window and the default colours.
    const SDL_MessageBoxData box{SDL_MESSAGEBOX_ERROR, nullptr, title, message,
                                 SDL_arraysize(choices), choices, nullptr};
    // SDL leaves -1 here when the box is closed without a button, and the test for 1 below then
    // makes the answer No.
    int chosen = -1;
    if (SDL_ShowMessageBox(&box, &chosen) != 0) {
        return MessageBoxAnswer::NotShown;
    }
    return chosen == 1 ? MessageBoxAnswer::Yes : MessageBoxAnswer::No;
}

} // namespace

// Looks only at the environment for an X11 or Wayland display and does not connect to it, so a
// true result does not prove that a box can be shown.
bool DisplayAvailable() {
    return variable_set("DISPLAY") || variable_set("WAYLAND_DISPLAY");
}

// An installed presenter is asked even without a display, since the display check belongs to the
// SDL path.
MessageBoxAnswer ShowErrorMessageBox(const char* title, const char* message, MessageBoxButtons buttons) {
    if (g_presenter != nullptr) {
        return g_presenter(title, message, buttons);
    }
    return show_with_sdl(title, message, buttons);
}

// Passing null brings the SDL box back.
void SetMessageBoxPresenterForTest(MessageBoxPresenter presenter) {
    g_presenter = presenter;
}

} // namespace Platform

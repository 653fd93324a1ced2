// The overlay's keys and buttons: the choice list takes them first, then the display-settings
// menu, then the exit prompt; with nothing open only the overlay's own shortcuts are taken.
#include <cstdio>

#include <SDL2/SDL.h>

#include "gpu/shim/overlay/overlay_state.h"
#include "runtime/gpu_services/gpu_services.h"

namespace Overlay {

namespace {

// A held key sends further SDL_KEYDOWN events, and those count as presses too.
bool IsPress(const SDL_Event& event) {
    return event.type == SDL_KEYDOWN || event.type == SDL_CONTROLLERBUTTONDOWN;
}

bool IsRelease(const SDL_Event& event) {
    return event.type == SDL_KEYUP || event.type == SDL_CONTROLLERBUTTONUP;
}

// The type is tested first because SDL_Event is a union, whose key member means something only for
// keyboard events.
bool KeyDown(const SDL_Event& event, SDL_Keycode key) {
    return event.type == SDL_KEYDOWN && event.key.keysym.sym == key;
}

} // namespace

// The order of the checks is the order of precedence, and each event goes to one handler at most.
// The handlers run with this lock held. The result says whether the overlay used the event.
bool OverlayState::HandleEvent(const SDL_Event& event) {
    std::scoped_lock lock{mutex};
    if (!initialised) {
        return false;
    }
    if (choice_open.load()) {
        return HandleChoiceEvent(event);
    }
    if (menu_open.load()) {
        const MenuEventResult result = MenuHandleEvent(menu, *env.settings, event, Now());
        if (result.close) {
            // The menu is marked closed before MenuClose receives the settings and the save
            // callback. The event's result stays the one the menu gave.
            menu_open.store(false);
            MenuClose(menu, *env.settings, env.save_settings);
        }
        return result.consumed;
    }
    if (exit_prompt_open.load()) {
        return HandleExitEvent(event);
    }
    return HandleIdleEvent(event);
}

// Claims every key and button press, with or without a meaning here, and every release. Other
// events, such as mouse motion, are left to the caller.
bool OverlayState::HandleChoiceEvent(const SDL_Event& event) {
    if (!IsPress(event)) {
        return IsRelease(event);
    }
    int32_t step = 0;
    bool ok = false;
    bool cancel = false;
    if (event.type == SDL_CONTROLLERBUTTONDOWN) {
        switch (event.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            step = -1;
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            step = 1;
            break;
        case SDL_CONTROLLER_BUTTON_A:
            ok = true;
            break;
        case SDL_CONTROLLER_BUTTON_B:
            cancel = true;
            break;
        }
    } else {
        // Repeats are not filtered, so a held arrow key keeps the selection moving.
        switch (event.key.keysym.sym) {
        case SDLK_UP:
        case SDLK_w:
            step = -1;
            break;
        case SDLK_DOWN:
        case SDLK_s:
            step = 1;
            break;
        case SDLK_RETURN:
        case SDLK_SPACE:
        case SDLK_KP_ENTER:
            ok = true;
            break;
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE:
            cancel = true;
            break;
        }
    }
    const auto count = static_cast<int32_t>(choice_labels.size());
    if (step != 0 && count > 0) {
        // Wraps at both ends. With 3 rows, up from row 0 gives ((0 - 1) % 3 + 3) % 3 = 2; the
        // count is added because a C++ remainder keeps the sign of the dividend.
        choice_selection = ((choice_selection + step) % count + count) % count;
    }
    if (ok || cancel) {
        // The result is stored before choice_open drops, so a thread that sees the list closed
        // finds the answer in place. Confirming an empty list gives -2, as cancelling does.
        choice_result.store(ok && count > 0 ? choice_selection : -2);
        choice_open.store(false);
        ReleaseChoicePictures();
    }
    return true;
}

// Answer 1 closes the game, 0 only the prompt. When HandleExitEvent calls this, push_quit runs
// with the overlay's mutex held. Without that callback a confirmed exit just closes the prompt and
// prints the line.
void OverlayState::AnswerExit(int32_t answer) {
    exit_prompt_open.store(false);
    if (answer == 1) {
        std::printf("Overlay: exit confirmed; closing the game\n");
        std::fflush(stdout);
        if (env.push_quit) {
            env.push_quit();
        }
    }
}

bool OverlayState::HandleExitEvent(const SDL_Event& event) {
    if (!IsPress(event)) {
        return IsRelease(event);
    }
    int32_t step = 0;
    // Stays -1 while nothing is decided. The values 0 and 1 are numbered like exit_selection, so
    // the selection can be used as the answer directly.
    int32_t answer = -1;
    if (event.type == SDL_CONTROLLERBUTTONDOWN) {
        switch (event.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
            step = -1;
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
            step = 1;
            break;
        case SDL_CONTROLLER_BUTTON_A:
            answer = exit_selection;
            break;
        case SDL_CONTROLLER_BUTTON_B:
        case SDL_CONTROLLER_BUTTON_START:
            answer = 0;
            break;
        }
    } else {
        // Repeats may move the selection but not answer. F4 also opens this prompt, and the
        // repeats of a key still held would otherwise close it at once.
        const bool repeat = event.key.repeat != 0;
        switch (event.key.keysym.sym) {
        case SDLK_LEFT:
        case SDLK_UP:
        case SDLK_a:
        case SDLK_w:
            step = -1;
            break;
        case SDLK_RIGHT:
        case SDLK_DOWN:
        case SDLK_d:
        case SDLK_s:
            step = 1;
            break;
        case SDLK_RETURN:
        case SDLK_SPACE:
        case SDLK_KP_ENTER:
            answer = repeat ? -1 : exit_selection;
            break;
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE:
        case SDLK_F4:
            answer = repeat ? -1 : 0;
            break;
        }
    }
    if (step != 0) {
        // Stops at the ends instead of wrapping: 1 + 1 stays 1, and 0 - 1 stays 0.
        exit_selection = exit_selection + step > 0 ? 1 : 0;
    }
    if (answer >= 0) {
        AnswerExit(answer);
    }
    return true;
}

// Takes only the presses that are shortcuts; releases are passed on, unlike while a list or prompt
// is open.
bool OverlayState::HandleIdleEvent(const SDL_Event& event) {
    if (event.type == SDL_CONTROLLERBUTTONDOWN) {
        const int32_t button = event.cbutton.button;
        int32_t other = -1;
        if (button == SDL_CONTROLLER_BUTTON_BACK) {
            other = SDL_CONTROLLER_BUTTON_START;
        } else if (button == SDL_CONTROLLER_BUTTON_START) {
            other = SDL_CONTROLLER_BUTTON_BACK;
        }
        // The two buttons may come in either order: this event brings one, and the other must
        // already be held on the same controller.
        if (other >= 0 && env.button_held && env.button_held(event.cbutton.which, other)) {
            std::printf("Overlay: Select+Start; asking whether to close the game\n");
            std::fflush(stdout);
            // The prompt starts on 0, which keeps the game running, so confirming without moving
            // the selection does not close it.
            exit_selection = 0;
            exit_prompt_open.store(true);
            return true;
        }
        return false;
    }
    // An open text prompt turns off the keyboard shortcuts, but not the controller's combination
    // above.
    if (event.type != SDL_KEYDOWN || event.key.repeat != 0 || text_prompt_open) {
        return false;
    }
    if (KeyDown(event, SDLK_F10)) {
        OpenMenuLocked();
        // Set after the opening, so F10 starts at the first row whatever row the menu had before.
        menu.row = 0;
        return true;
    }
    if (KeyDown(event, SDLK_F4)) {
        if ((event.key.keysym.mod & KMOD_ALT) != 0) {
            return false;  // Alt+F4 is the window's close request
        }
        exit_selection = 0;
        exit_prompt_open.store(true);
        return true;
    }
    if (KeyDown(event, SDLK_F12)) {
        duskrend_gpu_raise_flag_count();  // the next present takes the screenshot
        return true;
    }
    // With env.pad_record set, F9 is not taken and goes back to the caller.
    if (KeyDown(event, SDLK_F9) && !env.pad_record) {
        SettingsStore& store = *env.settings;
        const bool on = !store.sharpening.load();
        store.sharpening.store(on);
        {
            const int64_t now = Now();
            // Taken while HandleEvent holds the overlay's mutex, so code that needs both must lock
            // them in this order. It covers the text and its end time together; the notice lasts
            // 1500 ms.
            std::scoped_lock notice_lock{notice_mutex};
            notice_text = on ? "Sharpening: On" : "Sharpening: Off";
            notice_until = now + 1500;
        }
        if (env.save_settings) {
            // The notice lock is already released here, so a slow save does not hold up threads
            // that wait for it.
            env.save_settings();
        }
        return true;
    }
    return false;
}

} // namespace Overlay

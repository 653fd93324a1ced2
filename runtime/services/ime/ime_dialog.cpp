/*
 * Runs the text-entry dialog and tracks whether the keyboard is open. Init takes the game's text
 * buffer and starts an on-screen prompt; GetStatus polls that prompt and, once it is answered,
 * writes the text back and records how it ended, which GetResult then reports. With a preset in
 * the environment, or no prompt to show, Init finishes the dialog itself and the first poll
 * already sees it finished. The prompt is reached through a replaceable table of three functions.
 */
#include "runtime/services/ime/ime_dialog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/crt/process_natives.h"
#include "runtime/services/ime/ime_text.h"

namespace {

constexpr size_t kMaxTextOffset = 36;
constexpr size_t kTextBufferOffset = 40;
constexpr size_t kTitleOffset = 72;
constexpr size_t kTitleUnits = 128;
constexpr size_t kInitialTextBytes = 512;
constexpr size_t kTitleBytes = 256;
constexpr size_t kPromptTextBytes = 512;
constexpr uint32_t kPanelWidth = 793;
constexpr uint32_t kPanelHeight = 408;
constexpr uint32_t kKeyboardOptionMask = 0x3F;
constexpr int32_t kNoUser = -1;

struct ImeDialogState {
    bool running = false;
    bool finished = false;
    uint32_t end_status = 0;  // 0 accepted, 1 cancelled
    // The game's own buffer, not a copy. It is written when the dialog is accepted, possibly many
    // polls after Init, so it has to stay valid until then.
    char16_t* text = nullptr;
    uint32_t max_length = 0;
};

ImeDialogState g_dialog;
bool g_keyboard_open = false;

constexpr ImePrompt kBridgePrompt = {duskrend_gpu_text_input_begin,
                                     duskrend_gpu_text_input_status,
                                     duskrend_gpu_text_input_cancel};
std::atomic<const ImePrompt*> g_prompt{&kBridgePrompt};

template <typename T>
T read_field(const uint8_t* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

// The single way to end a dialog. A cancel leaves the game's buffer as it was; an accepted text is
// converted into it, bounded by max_length.
void finish_ime_dialog(bool cancelled, const char* text) {
    if (!cancelled && g_dialog.text != nullptr && g_dialog.max_length != 0) {
        utf8_to_utf16(text, g_dialog.text, g_dialog.max_length);
    }
    g_dialog.end_status = cancelled ? 1 : 0;
    g_dialog.running = false;
    g_dialog.finished = true;
    if (cancelled) {
        std::printf("Runtime: ImeDialog %s%s%s\n", "cancelled", "", "");
    } else {
        std::printf("Runtime: ImeDialog %s%s%s\n", "text: ", text, "");
    }
}

} // namespace

int32_t sceImeDialogGetPanelSize(const void* param, uint32_t* width, uint32_t* height) {
    if (param == nullptr || width == nullptr || height == nullptr) {
        return kImeErrorParameter;
    }
    *width = kPanelWidth;
    *height = kPanelHeight;
    return 0;
}

int32_t sceImeDialogInit(const uint8_t* param, const void* extended) {
    if (param == nullptr) {
        return kImeErrorParameter;
    }
    const uint32_t max_length = read_field<uint32_t>(param, kMaxTextOffset);
    auto* text = reinterpret_cast<char16_t*>(read_field<uint64_t>(param, kTextBufferOffset));
    if (text == nullptr || max_length == 0) {
        return kImeErrorParameter;
    }
    // Only a running dialog blocks a new one. A finished one is simply replaced, even without a
    // Term call, and its result is lost.
    if (g_dialog.running) {
        return kImeDialogErrorBusy;
    }
    g_dialog = ImeDialogState{};
    g_dialog.text = text;
    g_dialog.max_length = max_length;
    g_dialog.running = true;

    char initial[kInitialTextBytes];
    char title[kTitleBytes];
    utf16_to_utf8(text, max_length, initial, sizeof(initial));
    const auto* title_units =
        reinterpret_cast<const char16_t*>(read_field<uint64_t>(param, kTitleOffset));
    utf16_to_utf8(title_units, kTitleUnits, title, sizeof(title));

    // The preset is accepted as if typed, and no prompt is opened.
    if (const char* preset = std::getenv("DUSKREND_IME_TEXT")) {
        finish_ime_dialog(false, preset);
        return 0;
    }
    // Also the answer when no prompt can be shown: a game that supplied no initial text then
    // receives "Player".
    const char* shown = initial[0] != '\0' ? initial : "Player";
    // Nonzero from begin means the prompt is on screen. Otherwise the dialog is accepted on the
    // spot, so the game does not wait for input that cannot come.
    if (g_prompt.load()->begin(shown, title[0] != '\0' ? title : "Text") != 0) {
        std::printf("Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross "
                    "accepts, Esc or Circle cancels\n");
    } else {
        if (verbose_enabled()) {
            std::printf("Runtime: ImeDialog: no window shows the text prompt\n");
        }
        finish_ime_dialog(false, shown);
    }
    return 0;
}

int32_t sceImeDialogGetStatus() {
    if (g_dialog.running) {
        char text[kPromptTextBytes] = {};
        // 0 means still typing, 1 accepted, and any other value is taken as a cancel.
        const int answer = g_prompt.load()->status(text, sizeof(text));
        if (answer == 1) {
            finish_ime_dialog(false, text);
        } else if (answer != 0) {
            finish_ime_dialog(true, text);
        }
    }
    // Tested again because the answer above may just have ended the dialog; the game then sees it
    // finished in this same call.
    if (g_dialog.running) {
        return kImeDialogStatusRunning;
    }
    return g_dialog.finished ? kImeDialogStatusFinished : kImeDialogStatusNone;
}

int32_t sceImeDialogGetResult(uint8_t* result) {
    if (!g_dialog.finished) {
        return kImeDialogErrorNotFinished;
    }
    // A null result is accepted once the dialog has finished. Otherwise only the four bytes of the
    // end status are written.
    if (result != nullptr) {
        std::memcpy(result, &g_dialog.end_status, sizeof(g_dialog.end_status));
    }
    return 0;
}

int32_t sceImeDialogTerm() {
    // A prompt nobody reads any more would keep the pad neutral until the player answered it.
    if (g_dialog.running) {
        g_prompt.load()->cancel();
    }
    g_dialog = ImeDialogState{};
    return 0;
}

// The checks run in a fixed order, and the first that fails decides the error. A null handler is
// reported before a bad option, and both before an invalid user or nonzero reserved fields.
int32_t sceImeKeyboardOpen(int32_t user_id, const uint8_t* param) {
    if (param == nullptr) {
        return kImeErrorNullParam;
    }
    if (read_field<uint64_t>(param, 16) == 0) {
        return kImeErrorNullHandler;
    }
    // Options may use the low six bits: 0x3F passes and 0x40 is refused.
    if (read_field<uint32_t>(param, 0) > kKeyboardOptionMask) {
        return kImeErrorOption;
    }
    if (user_id == kNoUser) {
        return kImeErrorUser;
    }
    if (read_field<uint32_t>(param, 4) != 0 || read_field<uint64_t>(param, 24) != 0) {
        return kImeErrorReserved;
    }
    // One flag serves all users, so a second open is busy even for a different user id.
    if (g_keyboard_open) {
        return kImeErrorBusy;
    }
    g_keyboard_open = true;
    return 0;
}

int32_t sceImeKeyboardClose(int32_t user_id) {
    // Unlike the open call, the state is checked before the user. Any user id but -1 can close the
    // keyboard.
    if (!g_keyboard_open) {
        return kImeErrorNotOpened;
    }
    if (user_id == kNoUser) {
        return kImeErrorUser;
    }
    g_keyboard_open = false;
    return 0;
}

// The handler is not called, so no key events are delivered; the return value only tells whether
// the keyboard is open.
int32_t sceImeUpdate(const void* handler) {
    return g_keyboard_open ? 0 : kImeErrorNotOpened;
}

void set_ime_prompt_for_test(const ImePrompt* prompt) {
    g_prompt.store(prompt != nullptr ? prompt : &kBridgePrompt);
}

// Drops a running dialog without cancelling its prompt, and keeps the prompt table a test has set.
void reset_ime_for_test() {
    g_dialog = ImeDialogState{};
    g_keyboard_open = false;
}

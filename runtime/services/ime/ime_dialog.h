#pragma once
// The IME dialog, which asks the player for a text through the overlay's text prompt (or
// accepts one at once without a window or with DUSKREND_IME_TEXT), and the IME keyboard, which
// keeps only an open flag.
#include <cstddef>
#include <cstdint>

inline constexpr int32_t kImeErrorBusy = static_cast<int32_t>(0x80BC0001);
inline constexpr int32_t kImeErrorNotOpened = static_cast<int32_t>(0x80BC0002);
inline constexpr int32_t kImeDialogErrorBusy = static_cast<int32_t>(0x80BC0003);
inline constexpr int32_t kImeErrorParameter = static_cast<int32_t>(0x80BC0004);
inline constexpr int32_t kImeErrorOption = static_cast<int32_t>(0x80BC0015);
inline constexpr int32_t kImeErrorNullHandler = static_cast<int32_t>(0x80BC0022);
inline constexpr int32_t kImeErrorUser = static_cast<int32_t>(0x80BC0010);
inline constexpr int32_t kImeErrorNullParam = static_cast<int32_t>(0x80BC0031);
inline constexpr int32_t kImeErrorReserved = static_cast<int32_t>(0x80BC0032);
inline constexpr int32_t kImeDialogErrorNotFinished = static_cast<int32_t>(0x80BC0101);

inline constexpr int32_t kImeDialogStatusNone = 0;
inline constexpr int32_t kImeDialogStatusRunning = 1;
inline constexpr int32_t kImeDialogStatusFinished = 2;

int32_t sceImeDialogGetPanelSize(const void* param, uint32_t* width, uint32_t* height);
int32_t sceImeDialogInit(const uint8_t* param, const void* extended);
int32_t sceImeDialogGetStatus();
int32_t sceImeDialogGetResult(uint8_t* result);
int32_t sceImeDialogTerm();
int32_t sceImeKeyboardOpen(int32_t user_id, const uint8_t* param);
int32_t sceImeKeyboardClose(int32_t user_id);
int32_t sceImeUpdate(const void* handler);

// The overlay's text prompt as the dialog uses it; tests put their own in place.
struct ImePrompt {
    int (*begin)(const char* initial_text, const char* title);  // 1 shown, 0 no window
    int (*status)(char* out, size_t out_size);  // 0 open, 1 accepted, 2 cancelled
    void (*cancel)();  // takes an open prompt off the screen
};
// Null puts the bridge's back.
void set_ime_prompt_for_test(const ImePrompt* prompt);
// The dialog and the keyboard as at start.
void reset_ime_for_test();

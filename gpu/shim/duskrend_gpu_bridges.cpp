// The program's bridges from the runtime and the system services to the window, the overlay
// and the GPU counters. Each answers as if there were no window until the window is published.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <SDL2/SDL.h>

#include "common/gpu_log.h"
#include "core/libraries/videoout/driver.h"
#include "gpu/shim/duskrend_gpu_window.h"
#include "gpu/shim/gpu_bridge.h"
#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window.h"
#include "runtime/settings/settings_store.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"

namespace {

std::atomic<bool> g_dialog_initialized{false};

// The overwrite question's icon: larger PNG bytes are not decoded.
constexpr size_t kChoiceImageMaxBytes = 4u << 20;

// How long a prompt opened in answer to a press waits for the window to dispatch that press: a
// window stuck in a mode change must not hold the game's thread for longer.
constexpr auto kPressSettleBound = std::chrono::milliseconds(50);

// Returns once the window thread has dispatched every event queued before the call (it
// dispatches them in order, so a marker queued now leaves the queue after them), or after the
// bound. The game opens prompts in answer to presses it has read, whose events may still wait in
// the queue (the pad refreshes the controllers beside the window's pump): a prompt opened before
// they were dispatched would take the press that opened it as its answer.
void WaitForQueuedInput() {
    static const Uint32 marker_type = SDL_RegisterEvents(1);
    Frontend::WindowSDL* window = duskrend_gpu_window();
    SDL_Event marker{};
    marker.type = marker_type;
    if (window == nullptr || marker_type == static_cast<Uint32>(-1) ||
        SDL_PushEvent(&marker) != 1) {
        return;
    }
    // The marker itself wakes the window thread; each of its passes wakes this one.
    window->WaitForPass(
        [] { return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, marker_type, marker_type) <= 0; },
        kPressSettleBound);
}

std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace

uint64_t duskrend_gpu_copy_wait_yields() {
    return DuskRendCopy::YieldCount();
}

// No rasterizer is attached to the memory manager yet, so there is nothing to report.
void duskrend_gpu_dump_hang() {}

double duskrend_gpu_display_refresh_hz() {
    // Without a window SDL's video is never started, so there is no display to ask; asking would
    // only load SDL and its ~45 libraries into a headless start (~0.15 s).
    Frontend::WindowSDL* window = duskrend_gpu_window();
    return window != nullptr ? Frontend::DisplayRefreshHz(window->GetSdlWindow()) : 0.0;
}

bool duskrend_gpu_wait_vblank() {
    Frontend::WindowSDL* window = duskrend_gpu_window();
    return Frontend::WaitVblank(window != nullptr ? window->GetSdlWindow() : nullptr);
}

int duskrend_gpu_audio_channels() {
    return GetSettingsStore().audio_channels.load(std::memory_order_relaxed);
}

bool duskrend_gpu_overlay_modal() {
    return duskrend_gpu_window() != nullptr && Overlay::IsModalOpen();
}

void duskrend_gpu_open_display_settings() {
    if (duskrend_gpu_window() != nullptr) {
        Overlay::OpenDisplaySettings();
    }
}

bool duskrend_gpu_display_settings_open() {
    return duskrend_gpu_window() != nullptr && Overlay::IsDisplaySettingsOpen();
}

void duskrend_gpu_ask_exit() {
    if (duskrend_gpu_window() != nullptr) {
        WaitForQueuedInput();
        Overlay::OpenExitPrompt();
    }
}

void duskrend_gpu_common_dialog_init() {
    g_dialog_initialized.store(true, std::memory_order_release);
}

bool duskrend_gpu_common_dialog_initialized() {
    return g_dialog_initialized.load(std::memory_order_acquire);
}

int duskrend_gpu_choice_begin(const char* title, const char* const* labels,
                              const char* const* picture_paths, int count, int selected) {
    if (count <= 0 || labels == nullptr || duskrend_gpu_window() == nullptr) {
        return 0;
    }
    WaitForQueuedInput();
    std::vector<std::string> rows(labels, labels + count);
    std::vector<Overlay::Picture> pictures(static_cast<size_t>(count));
    for (int i = 0; picture_paths != nullptr && i < count; ++i) {
        if (picture_paths[i] != nullptr &&
            !Overlay::LoadPicture(picture_paths[i], pictures[static_cast<size_t>(i)])) {
            LOG_WARNING("Lib.SaveDataDialog", "save list: no picture from {}", picture_paths[i]);
        }
    }
    Overlay::BeginChoice(TextOrEmpty(title), std::move(rows), std::move(pictures), selected, {},
                         {});
    return 1;
}

int duskrend_gpu_choice_result() {
    return Overlay::ChoiceResult();
}

int duskrend_gpu_choice_begin_image(const char* message, const char* const* labels, int count,
                                    int selected, const uint8_t* png, size_t png_size,
                                    const char* caption, const char* missing_text) {
    if (count <= 0 || labels == nullptr || duskrend_gpu_window() == nullptr) {
        return 0;
    }
    WaitForQueuedInput();
    std::string detail = TextOrEmpty(caption);
    Overlay::Picture picture;
    const bool decoded = png != nullptr && png_size >= 1 && png_size <= kChoiceImageMaxBytes &&
                         Overlay::DecodePicture(png, png_size, picture);
    if (!decoded) {
        detail += '\n';
        detail += TextOrEmpty(missing_text);
    }
    Overlay::BeginChoice(TextOrEmpty(message), std::vector<std::string>(labels, labels + count),
                         std::vector<Overlay::Picture>(static_cast<size_t>(count)), selected,
                         std::move(detail), std::move(picture));
    return 1;
}

void duskrend_gpu_choice_cancel() {
    Overlay::CancelChoice();
}

void duskrend_gpu_trophy_notice(uint32_t trophy_id, const char* title, const char* description,
                                const uint8_t* icon, size_t icon_size) {
    Overlay::ShowTrophyNotice(title != nullptr ? title : "");
}

int duskrend_gpu_text_input_begin(const char* initial_text, const char* title) {
    Frontend::WindowSDL* window = duskrend_gpu_window();
    if (window == nullptr) {
        return 0;
    }
    WaitForQueuedInput();
    window->BeginTextInput(TextOrEmpty(initial_text), title != nullptr ? title : "Text");
    return 1;
}

int duskrend_gpu_text_input_status(char* out, size_t out_size) {
    Frontend::WindowSDL* window = duskrend_gpu_window();
    if (window == nullptr) {
        return 2;
    }
    std::string text;
    const int status = window->GetTextInput(text);
    if (out != nullptr && out_size > 0) {
        const size_t length = std::min(text.size(), out_size - 1);
        std::memcpy(out, text.data(), length);
        out[length] = '\0';
    }
    return status;
}

void duskrend_gpu_text_input_cancel() {
    if (Frontend::WindowSDL* window = duskrend_gpu_window()) {
        window->CancelTextInput();
    }
}

namespace Libraries::VideoOut {
uint64_t GetFlipCounter() {
    return DriverFlipCounter();
}
} // namespace Libraries::VideoOut

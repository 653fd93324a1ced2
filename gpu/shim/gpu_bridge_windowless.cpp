// The bridge without a window or a Vulkan presenter: what --cpu-only runs and what the tests
// link. Every call answers as the real bridge does while no window exists. The start, which
// registers GnmDriver, is in gpu_start_windowless.cpp.

#include <atomic>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/settings/settings_store.h"

namespace {
std::atomic<bool> g_common_dialog_initialized{false};
} // namespace

uint64_t duskrend_gpu_copy_wait_yields() {
    return 0;
}

void duskrend_gpu_dump_hang() {}

double duskrend_gpu_display_refresh_hz() {
    return 0.0;
}

bool duskrend_gpu_wait_vblank() {
    return false;
}

int duskrend_gpu_audio_channels() {
    return GetSettingsStore().audio_channels.load(std::memory_order_relaxed);
}

bool duskrend_gpu_overlay_modal() {
    return false;
}

void duskrend_gpu_open_display_settings() {}

bool duskrend_gpu_display_settings_open() {
    return false;
}

void duskrend_gpu_ask_exit() {}

void duskrend_gpu_common_dialog_init() {
    g_common_dialog_initialized.store(true, std::memory_order_release);
}

bool duskrend_gpu_common_dialog_initialized() {
    return g_common_dialog_initialized.load(std::memory_order_acquire);
}

int duskrend_gpu_choice_begin(const char* title, const char* const* labels,
                              const char* const* picture_paths, int count, int selected) {
    return 0;
}

int duskrend_gpu_choice_result() {
    return -2;
}

int duskrend_gpu_choice_begin_image(const char* message, const char* const* labels, int count,
                                    int selected, const uint8_t* png, size_t png_size,
                                    const char* caption, const char* missing_text) {
    return 0;
}

void duskrend_gpu_choice_cancel() {}

void duskrend_gpu_trophy_notice(uint32_t trophy_id, const char* title, const char* description,
                                const uint8_t* icon, size_t icon_size) {}

// No window thread runs here, so the hook is never called.
void duskrend_gpu_set_window_close_hook(void (*hook)()) {}

void duskrend_gpu_request_quit() {}

int duskrend_gpu_text_input_begin(const char* initial_text, const char* title) {
    return 0;
}

int duskrend_gpu_text_input_status(char* out, size_t out_size) {
    return 2;
}

void duskrend_gpu_text_input_cancel() {}

namespace Libraries::VideoOut {
uint64_t GetFlipCounter() {
    return 0;
}
} // namespace Libraries::VideoOut

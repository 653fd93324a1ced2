#pragma once

// The GPU start-up bridge: everything the runtime core and the system services call on the GPU
// side (start, window, overlay, VideoOut counters). The runtime reaches the GPU side only
// through this header.

#include <cstddef>
#include <cstdint>

#include "platform/exceptions.h"

struct duskrend_gpu_start_params {
    char title[128];        // "TITLE" of param.sfo, default "Duskrend"
    char title_id[16];      // "TITLE_ID", default "UNKNOWN"
    const char* user_dir;   // the --user folder, or "user"
    uint32_t sdk_version;   // 16 bytes into the procparam block, 0 without one
    uint32_t attribute;     // "ATTRIBUTE" of param.sfo, default 0
    uint32_t window_width;  // 1920
    uint32_t window_height; // 1080
    const char* splash_path;  // "<game>/sce_sys/pic1.png", or nullptr without a game folder
};

// Starts the GPU side: settings, window thread, VideoOut and GnmDriver registration. 0 on
// success; anything else and the start-up ends with "GPU initialization failed".
int duskrend_gpu_start(const duskrend_gpu_start_params* params);
// Connects the runtime core's services the GPU side reads (the disabled-optimisations mask,
// kept current, and the guest-memory reader); the first thing either start does.
void duskrend_gpu_connect_runtime_core();

// The GPU side's page-protection fault callback, in the shape of the runtime's fault-handler
// registry, which holds it at priority 0 from the GPU start on: true when the fault was on a
// page the GPU side watches and has been dealt with; false while no page manager receives
// faults. Runs in the fault handler on the faulting thread.
bool duskrend_gpu_page_fault(const Platform::ExceptionRecord* record,
                             Platform::ThreadContext* context, uint64_t fault_address);
// The SRT walkers' fault callback, held by the registry at priority 1 from the GPU start on:
// true when a walker's guest-memory load faulted; the load then yields 0 (the context is edited
// to resume after it) and the word is reported unread. Runs in the fault handler.
bool duskrend_gpu_srt_walker_fault(const Platform::ExceptionRecord* record,
                                   Platform::ThreadContext* context, uint64_t fault_address);

// Hands the GPU side the runtime's protection of guest pages (flags: bit 0 read, bit 1 write),
// through which its page manager watches guest memory. Called once, before the GPU start.
void duskrend_gpu_set_guest_protection(void (*protect)(uint64_t address, uint64_t size,
                                                       uint32_t flags));

// Yields spent waiting for the guest-memory copy pool; for the exit statistics.
uint64_t duskrend_gpu_copy_wait_yields();

// Writes the GPU side's hang report; nothing before the presenter exists.
void duskrend_gpu_dump_hang();

// Refresh rate of the game window's display in Hz; 0 when the mode cannot be read.
double duskrend_gpu_display_refresh_hz();
// Blocks until the next vertical blank of the window's display; false at once when it cannot
// wait (always on this host: the caller paces by its own timer).
bool duskrend_gpu_wait_vblank();

// The audio_channels setting: 0 auto, 1 stereo, 2 5.1, 3 7.1.
int duskrend_gpu_audio_channels();

// True while an overlay window that takes the player's input is open. The exit prompt, the
// choice lists and the text prompt open only once the window has dispatched the input queued
// before the call (waiting at most 50 ms), so that the press the game answered by opening one
// is not taken as its answer.
bool duskrend_gpu_overlay_modal();

void duskrend_gpu_open_display_settings();
bool duskrend_gpu_display_settings_open();
// Opens the exit prompt with its answer No selected; an open prompt is left alone.
void duskrend_gpu_ask_exit();

// Sets the process-wide common-dialog initialised flag; nothing clears it.
void duskrend_gpu_common_dialog_init();
bool duskrend_gpu_common_dialog_initialized();

// Closes the choice list as cancelled, so that a save list the game has given up on stops
// taking the player's input; nothing when none is open.
void duskrend_gpu_choice_cancel();
// Shows the trophy notice on the overlay ("Trophy: " and the title).
void duskrend_gpu_trophy_notice(uint32_t trophy_id, const char* title, const char* description,
                                const uint8_t* icon, size_t icon_size);

// The hook the window thread runs, bounded in time, before it ends the process because the
// window was closed (the runtime's save commit); null: none.
void duskrend_gpu_set_window_close_hook(void (*hook)());
// Pushes a quit event: the window thread ends the process at its next pump. Nothing without a
// window.
void duskrend_gpu_request_quit();

// Choice list: 1 when opened, 0 when count <= 0 or there is no window.
int duskrend_gpu_choice_begin(const char* title, const char* const* labels,
                              const char* const* picture_paths, int count, int selected);
// -1 while open, -2 cancelled or empty, else the chosen index.
int duskrend_gpu_choice_result();
int duskrend_gpu_choice_begin_image(const char* message, const char* const* labels, int count,
                                    int selected, const uint8_t* png, size_t png_size,
                                    const char* caption, const char* missing_text);

// Text prompt: 1 when opened, 0 without a window.
int duskrend_gpu_text_input_begin(const char* initial_text, const char* title);
// 0 open, 1 accepted, 2 cancelled (also without a window); copies the current text.
int duskrend_gpu_text_input_status(char* out, size_t out_size);
// Closes the text prompt as cancelled, so that a prompt the game has given up on stops taking
// the player's input; nothing when none is open.
void duskrend_gpu_text_input_cancel();

namespace Libraries::VideoOut {
// Frames flipped since the start.
uint64_t GetFlipCounter();
} // namespace Libraries::VideoOut

namespace Overlay {
void OpenDisplaySettingsAt(int32_t row);
void ShowTrophyNotice(uint32_t trophy_id, const char* title, const char* description,
                      const uint8_t* icon, size_t icon_size);
} // namespace Overlay

#pragma once
// The one desktop window: built and pumped by the window thread, read by the presenter and the
// swapchain through the atomics and the show flags. Kept free of SDL's headers so that the
// Vulkan side can read it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "video_core/renderer_vulkan/presenter/window/native_window.h"

struct SDL_Window;
union SDL_Event;

namespace Frontend {

enum class WindowSystem : uint8_t { none = 0, windows = 1, x11 = 2, wayland = 3 };

// Where the pump hands events it does not use itself, and where the text prompt is mirrored:
// the process's overlay unless a test puts its own in.
struct OverlaySink {
    bool (*handle_event)(const SDL_Event& event) = nullptr;
    void (*set_text_prompt)(bool open, std::string title, std::string text) = nullptr;
};
OverlaySink ProcessOverlaySink();

class WindowSDL {
public:
    // Stops the process when SDL's video cannot start, the window cannot be made or the video
    // driver is neither x11 nor wayland.
    WindowSDL(int32_t width, int32_t height, std::string title,
              OverlaySink overlay = ProcessOverlaySink());
    ~WindowSDL();
    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    // One pass of the window thread: show step, text prompt start, settings changes, events.
    // False once the window was asked to close.
    bool PumpEvents();

    void ApplyDisplayMode(int32_t mode);
    void SetResolution(int32_t new_width, int32_t new_height);
    void MoveToDisplay(int32_t monitor);

    // Any thread: the prompt starts at the next pump.
    void BeginTextInput(std::string initial_text, std::string prompt_title);
    // 0 editing, 1 accepted, 2 cancelled; `out` gets the current text.
    int32_t GetTextInput(std::string& out);
    // Any thread: asks the pump to show the window, waking the window thread.
    void RequestShow();
    // Any thread: ends the window thread's WaitForEvents at once.
    void Wake();
    // The window thread, between pumps: returns at SDL's next event or a Wake (true), or after
    // `bound_ms` (false; settings written by other threads without a wake are applied then).
    bool WaitForEvents(int32_t bound_ms);
    // Any other thread: true once `done` holds. It is checked now and after each pump pass
    // (under the pass lock), and once more when `bound` has passed.
    bool WaitForPass(const std::function<bool()>& done, std::chrono::milliseconds bound);

    // Any thread: a prompt whose caller gave up ends as cancelled (an open one at the next pump),
    // so that it stops taking the player's input; nothing when none is open or asked for.
    void CancelTextInput();

    bool IsMinimized() const {
        return is_minimized.load(std::memory_order_acquire) ||
               width.load(std::memory_order_acquire) <= 0 ||
               height.load(std::memory_order_acquire) <= 0;
    }
    int32_t GetWidth() const { return width.load(std::memory_order_acquire); }
    int32_t GetHeight() const { return height.load(std::memory_order_acquire); }
    bool IsOpen() const { return is_open.load(std::memory_order_acquire); }
    SDL_Window* GetSdlWindow() const { return sdl_window; }
    WindowSystem GetWindowSystem() const { return window_system; }
    // What the Vulkan surface is made from.
    const NativeWindowInfo& GetNativeInfo() const { return native_info; }

    std::atomic<int32_t> width;
    std::atomic<int32_t> height;
    std::atomic<bool> is_open{true};
    std::atomic<bool> is_minimized{false};
    // The show handshake with the presenter.
    std::atomic<bool> show_requested{false};
    std::atomic<bool> shown{false};
    std::atomic<bool> picture_ready{false};
    std::atomic<bool> visible{false};

private:
    void UpdateTextPromptTitle();  // caller holds text_mutex
    void ReadPixelSize(bool only_when_positive);
    bool HandleTextPromptEvent(const SDL_Event& event);  // caller holds text_mutex
    void HandleWindowEvent(const SDL_Event& event);
    void EndTextPrompt(int32_t status);  // caller holds text_mutex

    // Counts finished pump passes; WaitForPass sleeps on it.
    std::mutex pass_mutex;
    std::condition_variable pass_cv;
    uint64_t passes = 0;
    bool show_started = false;
    bool cloaked = false;  // no cloak on this host; kept for the handshake's shape
    uint64_t show_ticks = 0;
    std::mutex text_mutex;
    bool text_requested = false;
    bool text_active = false;
    bool text_cancel_requested = false;
    int32_t applied_display_mode = -1;
    int32_t applied_aspect_ratio = -1;
    int32_t applied_monitor = -1;
    int32_t applied_width = 1920;
    int32_t applied_height = 1080;
    int32_t text_status = 0;
    std::string text;
    std::string text_title;
    std::string title;
    SDL_Window* sdl_window = nullptr;
    void* native_display = nullptr;
    uintptr_t native_window = 0;
    WindowSystem window_system = WindowSystem::none;
    NativeWindowInfo native_info;
    OverlaySink overlay_sink;
};

// Refresh rate of the display that holds `window` (the primary display without one); 0 when
// unknown. SDL reports whole hertz.
double DisplayRefreshHz(SDL_Window* window);
// Waits for the next vertical blank of the window's display; there is no way to on this host,
// so it answers false at once and the caller paces by its own timer.
bool WaitVblank(SDL_Window* window);

} // namespace Frontend

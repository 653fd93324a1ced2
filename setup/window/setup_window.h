#pragma once
// The setup window on the desktop: an SDL window drawn with Dear ImGui through SDL's
// renderer. It feeds keyboard, mouse and install events to the window model and paints
// what the model holds.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "setup/window/window_model.h"

struct SDL_Window;

namespace setup::window {

struct WindowOptions {
    // The DPI to lay out with; 0 reads the display's.
    int dpi = 0;
};

class SetupWindow {
public:
    // Opens the window for the setup folder. Members of `services` left empty get the real
    // ones (message boxes, worker threads, SDL events, the game start, the folder picker).
    // Null with `error` set when SDL cannot open a window.
    static std::unique_ptr<SetupWindow> open(std::string setup_dir, WindowServices services,
                                             const WindowOptions& options, std::string& error);
    ~SetupWindow();
    SetupWindow(const SetupWindow&) = delete;
    SetupWindow& operator=(const SetupWindow&) = delete;

    // Handles the events that are waiting (waiting up to `wait_ms` for the first) and draws
    // one frame.
    void pump(int wait_ms);
    // Pumps until `done` holds or the time runs out; whether it holds.
    bool pump_until(const std::function<bool()>& done, int timeout_ms);
    // Pumps until the window is to close.
    void run();

    WindowModel& model() { return *model_; }
    int dpi() const { return dpi_; }
    SDL_Window* sdl_window() const { return window_; }
    uint32_t window_id() const;

    // Draws a frame and reads it back as RGBA8 rows.
    std::vector<uint8_t> read_frame(int& width, int& height);

private:
    SetupWindow() = default;
    void handle_event(const void* sdl_event);
    void draw_frame();
    void build_fonts();
    void submit_widgets();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<WindowModel> model_;
    SDL_Window* window_ = nullptr;
    int dpi_ = 96;
};

// The program's window mode for the setup folder: 0 once the window closed, 1 with `error`
// set when it could not open.
int run_setup_window(const std::string& setup_dir, std::string& error);

} // namespace setup::window

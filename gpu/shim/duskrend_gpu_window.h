#pragma once
// The program's bridge around its window thread: what the start and the bridges share, and what
// the tests drive without a presenter.
#include <cstdint>

namespace Frontend {
class WindowSDL;
}

// The published window; null until the window thread has built it, never reset.
Frontend::WindowSDL* duskrend_gpu_window();

// Starts the detached thread "runner:window", which builds the window, publishes it, pumps its
// events every 2 ms and ends the process when the window closes. Returns at once.
void duskrend_gpu_start_window_thread(const char* title, int32_t width, int32_t height);
// Blocks until the window is published.
Frontend::WindowSDL& duskrend_gpu_wait_for_window();

// The window-close hook's time bound: a save commit waits 2 s for its writers, and a hook that
// hangs must not keep a closed window's process alive.
inline constexpr int32_t kWindowCloseHookBoundMs = 3000;
// Runs `hook` on a thread of its own and waits for it at most `bound_ms`; true when it ended
// in time (or there is no hook). A late hook is left running while the process ends.
bool duskrend_gpu_run_close_hook(void (*hook)(), int32_t bound_ms);

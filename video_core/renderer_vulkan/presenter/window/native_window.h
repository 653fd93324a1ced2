#pragma once
// The window system handles of the one desktop window, as the Vulkan platform
// needs them to make a surface.
#include <cstdint>

struct SDL_Window;

namespace Frontend {

enum class NativeWindowKind : uint8_t {
    Headless = 0,
    Win32 = 1,
    X11 = 2,
    Wayland = 3,
};

struct NativeWindowInfo {
    void* display_connection = nullptr;
    void* render_surface = nullptr;
    float surface_scale = 1.0f;
    NativeWindowKind kind = NativeWindowKind::Headless;
    // On this host the surface is made by SDL, which wants the window itself.
    SDL_Window* sdl_window = nullptr;
};

// The description of an SDL window by the video driver it runs on; a window
// whose system SDL cannot name (or a null window) is Headless.
NativeWindowInfo ReadNativeWindowInfo(SDL_Window* window);

} // namespace Frontend

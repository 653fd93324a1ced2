// Kept apart from vulkan.hpp: SDL_syswm.h pulls in Xlib's macros.
#include "video_core/renderer_vulkan/presenter/window/native_window.h"

#include <SDL.h>
#include <SDL_syswm.h>

namespace Frontend {

NativeWindowInfo ReadNativeWindowInfo(SDL_Window* window) {
    NativeWindowInfo info;
    if (!window) {
        return info;
    }
    SDL_SysWMinfo wm;
    // SDL checks this version to know the struct's layout, so it must be set before the query.
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(window, &wm) != SDL_TRUE) {
        return info;
    }
    switch (wm.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
    case SDL_SYSWM_X11:
        info.kind = NativeWindowKind::X11;
        info.display_connection = wm.info.x11.display;
        // An X11 window is an integer id, not a pointer; it is only carried in the pointer field.
        info.render_surface = reinterpret_cast<void*>(static_cast<uintptr_t>(wm.info.x11.window));
        break;
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    case SDL_SYSWM_WAYLAND:
        info.kind = NativeWindowKind::Wayland;
        info.display_connection = wm.info.wl.display;
        info.render_surface = wm.info.wl.surface;
        break;
#endif
    // An unhandled system leaves the info Headless, with sdl_window still null.
    default:
        return info;
    }
    info.sdl_window = window;
    return info;
}

} // namespace Frontend

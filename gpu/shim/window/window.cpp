/*
 * Opens one SDL window at the size, display and mode held in the settings store, then keeps it in
 * step with that store. The constructor makes the window hidden; RequestShow raises a flag, and
 * the next PumpEvents shows it. Each pump compares the store with the applied_ members, applies
 * what differs, then offers queued events to the text prompt, the overlay and the window handler
 * in that order. Requests from other threads are left as flags under text_mutex or in atomics,
 * followed by a wake event, so that the window thread makes the SDL window calls. Results go back
 * through atomics, the prompt status and the pass counter.
 */
#include "gpu/shim/window/window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "gpu/shim/overlay/display_shape.h"
#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window_sizes.h"

// After vulkan.hpp (through the overlay): SDL_vulkan.h would otherwise define Vulkan's handles
// its own way.
#include <SDL.h>
#include <SDL_vulkan.h>

namespace Frontend {

namespace {

// Indexed by display mode, so the order must stay 0, 1, 2. ApplyDisplayMode uses entry 0 for any
// mode other than 1 or 2, which keeps the index in range.
constexpr const char* kDisplayModeLines[] = {"Windowed", "Borderless", "Fullscreen"};

// The user event that only wakes the window thread; -1 when SDL has none left.
Uint32 WakeEventType() {
    // The static registers one type on first use, and its initialisation is thread-safe, so Wake
    // may be called first from any thread and still agree with the type PumpEvents compares
    // against.
    static const Uint32 type = SDL_RegisterEvents(1);
    return type;
}

SettingsSize OutputResolution(const SettingsStore& store) {
    return {static_cast<int32_t>(store.output_width.load()),
            static_cast<int32_t>(store.output_height.load())};
}

// SDL reports a failed count as a negative number, which skips the loop and passes on an empty
// list. SDL lists a size once per refresh rate and format, so the collected sizes can repeat.
std::vector<SettingsSize> DisplayFullscreenModes(int display) {
    std::vector<SettingsSize> modes;
    const int count = SDL_GetNumDisplayModes(display);
    for (int i = 0; i < count; ++i) {
        SDL_DisplayMode mode{};
        if (SDL_GetDisplayMode(display, i, &mode) == 0) {
            modes.push_back({mode.w, mode.h});
        }
    }
    return FullscreenModes(modes);
}

SettingsSize DesktopSize(int display) {
    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(display, &mode) != 0) {
        return {};
    }
    return {mode.w, mode.h};
}

std::optional<SettingsSize> UsableArea(int display) {
    SDL_Rect rect{};
    if (SDL_GetDisplayUsableBounds(display, &rect) != 0) {
        return std::nullopt;
    }
    return SettingsSize{rect.w, rect.h};
}

// Call with store.mutex held. The two lists are parallel and must be pushed together. SDL's own
// index is stored because skipped displays leave gaps: with three displays and no bounds for the
// second, the indices are 0 and 2, and a nameless third one is called "Display 3".
void MonitorDisplay(SettingsStore& store) {
    store.monitor_indices.clear();
    store.monitor_names.clear();
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds{};
        if (SDL_GetDisplayBounds(i, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) {
            continue;
        }
        const char* name = SDL_GetDisplayName(i);
        store.monitor_indices.push_back(static_cast<uint32_t>(i));
        store.monitor_names.push_back(name && *name ? std::string{name}
                                                    : fmt::format("Display {}", i + 1));
    }
}

// Removes the last UTF-8 character, continuation bytes included.
void PopUtf8(std::string& value) {
    while (!value.empty()) {
        const auto byte = static_cast<unsigned char>(value.back());
        value.pop_back();
        // Continuation bytes have the top bits 10. For "é" (C3 A9), A9 is removed and the loop
        // goes on, then C3 is removed and ends it.
        if ((byte & 0xC0) != 0x80) {
            break;
        }
    }
}

} // namespace

OverlaySink ProcessOverlaySink() {
    return {&Overlay::HandleEvent, &Overlay::SetTextPrompt};
}

// The width and height passed in only seed the atomics. The window is sized from the settings
// store, and the ReadPixelSize call at the end replaces the seeds with the real drawable size.
WindowSDL::WindowSDL(int32_t width_, int32_t height_, std::string title_, OverlaySink overlay)
    : width(width_), height(height_), title(std::move(title_)), overlay_sink(overlay) {
    // A/B/X/Y name positions (south, east, west, north), not the printed labels.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        UNREACHABLE_MSG("Failed to initialize SDL video: {}", SDL_GetError());
    }

    SettingsStore& store = GetSettingsStore();
    std::unique_lock lock{store.mutex};
    MonitorDisplay(store);
    const MonitorChoice choice =
        ChooseMonitor(std::getenv("DUSKREND_MONITOR"), SDL_GetNumVideoDisplays(),
                      store.monitor_indices);
    if (!choice.warning.empty()) {
        LOG_WARNING("Frontend", "{}", choice.warning);
    }
    if (choice.out_of_range) {
        store.monitor.store(-1);
        store.monitor_at_start.store(-1);
    }
    const int display = choice.display;

    store.display_modes = DisplayFullscreenModes(display);
    store.desktop_size = DesktopSize(display);
    SettingsSize output = OutputResolution(store);
    store.sizes_by_aspect = BuildSizeLists(store.display_modes, store.desktop_size, output);

    const int32_t aspect = store.aspect_ratio.load();
    // The range check comes first because aspect indexes both the name table and the size lists. A
    // stored size of another shape is swapped for the listed one nearest in height; with no
    // candidate it stays as it is.
    if (aspect >= 0 && aspect < static_cast<int32_t>(kAspectRatioNames.size()) &&
        AspectIndex(output.width, output.height) != aspect) {
        if (const auto nearest = NearestHeight(store.sizes_by_aspect[aspect], output.height)) {
            std::printf("Display: window size %dx%d is not %s; using %dx%d\n", output.width,
                        output.height, kAspectRatioNames[aspect], nearest->width,
                        nearest->height);
            std::fflush(stdout);
            output = *nearest;
            // The corrected size goes back to the store as well as into applied_width and
            // applied_height. If only the latter changed, the first pump would see a difference
            // and resize the window to the rejected size.
            store.output_width.store(static_cast<uint32_t>(output.width));
            store.output_height.store(static_cast<uint32_t>(output.height));
        }
    }
    applied_width = output.width;
    applied_height = output.height;

    const int32_t mode = store.display_mode.load();
    const SettingsSize picture =
        PictureSizeFor(mode, aspect, output, store.display_modes, store.desktop_size);
    const int32_t aspect_width = AspectWidthFor(picture);
    SetAspectWidth(aspect_width);
    std::fputs(DisplayPictureLine(mode != 0, picture, aspect_width).c_str(), stdout);
    std::fflush(stdout);
    // Released before ApplyDisplayMode runs below, since that takes the same mutex to publish the
    // picture size.
    lock.unlock();

    // The window may be created smaller than the output size, but applied_width and applied_height
    // keep the requested size, so the fitting is not taken for a settings change later.
    const CreationSize creation = FitToUsableArea(output, UsableArea(display));
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN;
    if (creation.maximized) {
        flags |= SDL_WINDOW_MAXIMIZED;
    }
    sdl_window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                                  SDL_WINDOWPOS_CENTERED_DISPLAY(display), creation.size.width,
                                  creation.size.height, flags);
    ASSERT_MSG(sdl_window, "Failed to create window: {}", SDL_GetError());

    if (const char* icon_path = std::getenv("DUSKREND_WINDOW_ICON"); icon_path && *icon_path) {
        if (SDL_Surface* icon = SDL_LoadBMP(icon_path)) {
            // SDL copies the surface's pixels, so it can be freed at once. A file that fails to
            // load leaves the default icon.
            SDL_SetWindowIcon(sdl_window, icon);
            SDL_FreeSurface(icon);
        }
    }

    const char* driver = SDL_GetCurrentVideoDriver();
    native_info = ReadNativeWindowInfo(sdl_window);
    switch (native_info.kind) {
    case NativeWindowKind::X11:
        window_system = WindowSystem::x11;
        break;
    case NativeWindowKind::Wayland:
        window_system = WindowSystem::wayland;
        break;
    default:
        UNREACHABLE_MSG("Unsupported SDL video driver {}", driver ? driver : "(none)");
    }
    native_display = native_info.display_connection;
    native_window = reinterpret_cast<uintptr_t>(native_info.render_surface);

    // Records the setting, not the display chosen above, which the environment may have decided.
    // The first pump then finds no change and leaves the window where it was created.
    applied_monitor = store.monitor.load();
    ApplyDisplayMode(mode);
    ReadPixelSize(false);
    LOG_INFO("Frontend", "Window {}x{} on {}", width.load(), height.load(),
             driver ? driver : "(none)");
}

WindowSDL::~WindowSDL() {
    if (sdl_window) {
        SDL_DestroyWindow(sdl_window);
    }
}

// With only_when_positive, a zero size is ignored and the last good one kept, as wanted when a
// window is coming back. Without it, zero is stored too, and IsMinimized then answers true.
void WindowSDL::ReadPixelSize(bool only_when_positive) {
    int w = 0;
    int h = 0;
    SDL_Vulkan_GetDrawableSize(sdl_window, &w, &h);
    if (only_when_positive && (w <= 0 || h <= 0)) {
        return;
    }
    width.store(w, std::memory_order_release);
    height.store(h, std::memory_order_release);
}

void WindowSDL::ApplyDisplayMode(int32_t mode) {
    SettingsStore& store = GetSettingsStore();
    // Recorded before any early return or SDL failure, so PumpEvents does not retry on every pass.
    // A stored mode of 7, for example, is made windowed once.
    applied_display_mode = mode;
    applied_aspect_ratio = store.aspect_ratio.load();
    if (mode != 1 && mode != 2) {
        SDL_SetWindowFullscreen(sdl_window, 0);
        std::printf("Window: %s\n", kDisplayModeLines[0]);
        std::fflush(stdout);
        return;
    }
    // SDL gives a negative index on failure; the primary display is used then.
    const int display = std::max(SDL_GetWindowDisplayIndex(sdl_window), 0);
    const SettingsSize desktop = DesktopSize(display);
    const std::vector<SettingsSize> modes = DisplayFullscreenModes(display);
    const int32_t aspect = applied_aspect_ratio;
    // A fullscreen mode of the aspect's shape, when the display has one.
    bool exclusive = false;
    if (mode == 2) {
        for (const SettingsSize& candidate : modes) {
            if (AspectIndex(candidate.width, candidate.height) == aspect) {
                exclusive = true;
                break;
            }
        }
    }
    const SettingsSize picture = FullscreenPictureSize(mode, aspect, modes, desktop);
    {
        // Locked only for this write, so the SDL calls run without it. Callers must not hold
        // store.mutex.
        std::scoped_lock lock{store.mutex};
        store.picture_size = picture;
    }
    if (exclusive) {
        SDL_DisplayMode want{};
        want.w = picture.width;
        want.h = picture.height;
        SDL_DisplayMode closest{};
        SDL_DisplayMode chosen{};
        // Format and refresh rate are left at zero, which SDL takes as unspecified. It returns
        // null when no mode is large enough, and the desktop mode is used instead.
        if (SDL_GetClosestDisplayMode(display, &want, &closest)) {
            chosen = closest;
        } else {
            SDL_GetDesktopDisplayMode(display, &chosen);
        }
        // Must precede SDL_SetWindowFullscreen, which switches the display to the mode set on the
        // window.
        if (SDL_SetWindowDisplayMode(sdl_window, &chosen) != 0) {
            LOG_WARNING("Frontend", "Fullscreen mode: {}", SDL_GetError());
        }
    }
    // Mode 2 without a display mode of the right shape gets desktop fullscreen, the same as mode
    // 1.
    SDL_SetWindowFullscreen(sdl_window,
                            exclusive ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
    std::printf("Window: %s\n", kDisplayModeLines[mode]);
    std::fflush(stdout);
}

void WindowSDL::SetResolution(int32_t new_width, int32_t new_height) {
    applied_width = new_width;
    applied_height = new_height;
    if (applied_display_mode == 0) {
        const int display = std::max(SDL_GetWindowDisplayIndex(sdl_window), 0);
        const CreationSize fitted =
            FitToUsableArea({new_width, new_height}, UsableArea(display));
        // A maximized window does not take a new size, so it is restored first.
        SDL_RestoreWindow(sdl_window);
        SDL_SetWindowSize(sdl_window, fitted.size.width, fitted.size.height);
        SDL_SetWindowPosition(sdl_window, SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                              SDL_WINDOWPOS_CENTERED_DISPLAY(display));
    }
    std::printf("Window: resolution %dx%d\n", new_width, new_height);
    std::fflush(stdout);
}

void WindowSDL::MoveToDisplay(int32_t monitor) {
    applied_monitor = monitor;
    const int count = SDL_GetNumVideoDisplays();
    // The raw setting is kept in applied_monitor while the target is clamped. With two displays,
    // monitor 3 goes to display 0 but is remembered as 3, so the next pump sees no change.
    const int target = monitor >= 0 && monitor < count ? monitor : 0;
    if (SDL_GetWindowDisplayIndex(sdl_window) == target) {
        return;
    }
    const bool windowed = applied_display_mode == 0;
    if (!windowed) {
        // A fullscreen window stays on its display, so it is made windowed, moved, and put back.
        // ApplyDisplayMode then looks up the modes and picture size of the display the window is
        // on.
        SDL_SetWindowFullscreen(sdl_window, 0);
    }
    SDL_SetWindowPosition(sdl_window, SDL_WINDOWPOS_CENTERED_DISPLAY(target),
                          SDL_WINDOWPOS_CENTERED_DISPLAY(target));
    if (!windowed) {
        ApplyDisplayMode(applied_display_mode);
    }
    std::printf("Window: moved to display %d\n", monitor);
    std::fflush(stdout);
}

void WindowSDL::BeginTextInput(std::string initial_text, std::string prompt_title) {
    std::scoped_lock lock{text_mutex};
    text = std::move(initial_text);
    text_title = std::move(prompt_title);
    text_status = 0;
    text_requested = true;
    // Clears a cancel meant for an earlier prompt, which would otherwise end this one as soon as
    // it opened.
    text_cancel_requested = false;
    Wake();
}

void WindowSDL::CancelTextInput() {
    std::scoped_lock lock{text_mutex};
    if (text_requested) {
        // Never shown: nothing to take off the screen.
        text_requested = false;
        text_status = 2;
    } else if (text_active) {
        // The status stays 0 until the pump ends the prompt, because SDL text input and the window
        // title have to be reset on the window thread.
        text_cancel_requested = true;
        Wake();
    }
}

void WindowSDL::RequestShow() {
    // Set before the wake. The other way round, the pump could run, miss the flag and sleep again
    // until its time bound.
    show_requested.store(true, std::memory_order_release);
    Wake();
}

void WindowSDL::Wake() {
    SDL_Event wake{};
    wake.type = WakeEventType();
    if (wake.type != static_cast<Uint32>(-1)) {
        SDL_PushEvent(&wake);
    }
}

bool WindowSDL::WaitForEvents(int32_t bound_ms) {
    // The null pointer leaves the event in the queue for PumpEvents to poll.
    return SDL_WaitEventTimeout(nullptr, bound_ms) == 1;
}

// The deadline is fixed once, so further passes do not extend the wait. `done` runs with
// pass_mutex held and must not take it again. The window thread must not call this, as it would be
// waiting for its own pump.
bool WindowSDL::WaitForPass(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock{pass_mutex};
    for (;;) {
        if (done()) {
            return true;
        }
        // Read under the same lock as the check of `done`, so a pass finishing in between cannot
        // be missed. If 41 was seen, the wait ends at 42 and `done` is asked again; spurious
        // wakeups leave the count at 41 and are ignored.
        const uint64_t seen = passes;
        if (!pass_cv.wait_until(lock, deadline, [&] { return passes != seen; })) {
            return done();
        }
    }
}

int32_t WindowSDL::GetTextInput(std::string& out) {
    std::scoped_lock lock{text_mutex};
    // Text and status are copied under one lock and so belong together. The text is not cleared by
    // a cancel, so callers must look at the status before using it.
    out = text;
    return text_status;
}

void WindowSDL::UpdateTextPromptTitle() {
    if (text_active) {
        const std::string prompt = fmt::format("{} \u2014 {}: {}_  (Enter = OK, Esc = cancel)",
                                               title, text_title, text);
        SDL_SetWindowTitle(sdl_window, prompt.c_str());
    } else {
        SDL_SetWindowTitle(sdl_window, title.c_str());
    }
    overlay_sink.set_text_prompt(text_active, text_title, text);
}

// Leaves the window title and overlay untouched: follow it with UpdateTextPromptTitle, which reads
// text_active to take the prompt down in both.
void WindowSDL::EndTextPrompt(int32_t status) {
    text_status = status;
    text_active = false;
    SDL_StopTextInput();
}

// True means the event was used up. Every key press is, even one that does nothing here, so typing
// does not reach the overlay; key releases, other controller buttons and window events are passed
// on.
bool WindowSDL::HandleTextPromptEvent(const SDL_Event& event) {
    switch (event.type) {
    case SDL_TEXTINPUT:
        text += event.text.text;
        break;
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_BACKSPACE:
            PopUtf8(text);
            break;
        // A key still held from before the prompt repeats: only a fresh press answers.
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            if (event.key.repeat == 0) {
                EndTextPrompt(1);
            }
            break;
        case SDLK_ESCAPE:
            if (event.key.repeat == 0) {
                EndTextPrompt(2);
            }
            break;
        default:
            break;
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        if (event.cbutton.button == SDL_CONTROLLER_BUTTON_A) {
            EndTextPrompt(1);
        } else if (event.cbutton.button == SDL_CONTROLLER_BUTTON_B) {
            EndTextPrompt(2);
        } else {
            return false;
        }
        break;
    default:
        return false;
    }
    UpdateTextPromptTitle();
    return true;
}

void WindowSDL::HandleWindowEvent(const SDL_Event& event) {
    if (event.type == SDL_QUIT) {
        is_open.store(false, std::memory_order_release);
        return;
    }
    if (event.type != SDL_WINDOWEVENT) {
        return;
    }
    switch (event.window.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESTORED:
        is_minimized.store(false, std::memory_order_release);
        ReadPixelSize(true);
        break;
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED:
        is_minimized.store(true, std::memory_order_release);
        break;
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        ReadPixelSize(false);
        break;
    case SDL_WINDOWEVENT_CLOSE:
        is_open.store(false, std::memory_order_release);
        break;
    default:
        break;
    }
}

bool WindowSDL::PumpEvents() {
    // show_requested is not reset, so show_started is what keeps this step to a single run.
    if (show_requested.load(std::memory_order_acquire) && !show_started) {
        show_started = true;
        // No cloak here: the window is visible as soon as it is shown.
        cloaked = false;
        show_ticks = SDL_GetTicks64();
        SDL_ShowWindow(sdl_window);
        // The size is read before the flags are released, so a thread that sees `shown` also sees
        // the size of the shown window.
        ReadPixelSize(false);
        shown.store(true, std::memory_order_release);
        visible.store(true, std::memory_order_release);
    }

    {
        std::scoped_lock lock{text_mutex};
        if (text_requested) {
            text_requested = false;
            text_active = true;
            SDL_StartTextInput();
            UpdateTextPromptTitle();
        }
        if (text_cancel_requested) {
            text_cancel_requested = false;
            // Enter may have ended the prompt after the cancel was asked for. The accepted status
            // 1 then stands and only the flag is cleared.
            if (text_active) {
                EndTextPrompt(2);
                UpdateTextPromptTitle();
            }
        }
    }

    SettingsStore& store = GetSettingsStore();
    const int32_t mode = store.display_mode.load();
    // The mode goes first because the two steps below depend on applied_display_mode. When
    // borderless turns windowed along with a new size, SetResolution run earlier would only record
    // the size and not resize. The aspect ratio matters here only outside windowed mode.
    if (mode != applied_display_mode ||
        (mode != 0 && store.aspect_ratio.load() != applied_aspect_ratio)) {
        ApplyDisplayMode(mode);
    }
    if (const int32_t monitor = store.monitor.load(); monitor != applied_monitor) {
        MoveToDisplay(monitor);
    }
    if (const SettingsSize output = OutputResolution(store);
        output.width != applied_width || output.height != applied_height) {
        SetResolution(output.width, output.height);
    }

    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == WakeEventType()) {
            continue;
        }
        {
            // Locked per event and released before the overlay is called, so a handler may begin
            // or cancel a prompt without deadlocking.
            std::scoped_lock lock{text_mutex};
            if (text_active && HandleTextPromptEvent(event)) {
                continue;
            }
        }
        // Called without a null check, so a sink must set both of its functions. An event it
        // claims skips HandleWindowEvent, so claiming a quit or resize would keep the window state
        // from updating.
        if (overlay_sink.handle_event(event)) {
            continue;
        }
        HandleWindowEvent(event);
    }

    // SDL's flags have the last word over what the events set. A window that came back without a
    // restore event being handled still gets its size read here. Hidden counts as minimized.
    const bool was_minimized = is_minimized.load(std::memory_order_acquire);
    const bool now_minimized =
        (SDL_GetWindowFlags(sdl_window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0;
    is_minimized.store(now_minimized, std::memory_order_release);
    if (was_minimized && !now_minimized) {
        ReadPixelSize(true);
    }
    {
        std::scoped_lock lock{pass_mutex};
        // Counted after all the pass's work, so a waiter woken by it sees the results. The lock is
        // dropped before notifying, so the waiter can take it straight away.
        ++passes;
    }
    pass_cv.notify_all();
    return is_open.load(std::memory_order_acquire);
}

double DisplayRefreshHz(SDL_Window* window) {
    int display = window ? SDL_GetWindowDisplayIndex(window) : 0;
    if (display < 0) {
        display = 0;
    }
    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(display, &mode) != 0) {
        return 0.0;
    }
    // SDL uses 0 for an unspecified rate, which gives the same answer as a failed query. Callers
    // must check for 0 before dividing by the result.
    return mode.refresh_rate > 0 ? static_cast<double>(mode.refresh_rate) : 0.0;
}

bool WaitVblank(SDL_Window*) {
    return false;
}

} // namespace Frontend

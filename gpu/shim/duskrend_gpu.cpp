// The program's GPU start: settings, the window thread and its handshake, the splash picture,
// the GnmDriver and VideoOut registrations, and the end of the process when the window closes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <SDL2/SDL.h>

#include "common/gpu_log.h"
#include "common/thread.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_gpu_side.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/gnmdriver/videoout_flip_port.h"
#include "core/libraries/videoout/presenter_frames.h"
#include "core/libraries/videoout/video_out.h"
#include "gpu/shim/duskrend_gpu_headless_frames.h"
#include "gpu/shim/duskrend_gpu_window.h"
#include "gpu/shim/gpu_bridge.h"
#include "gpu/shim/gpu_start_headless.h"
#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/settings/settings_store.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"

namespace {

// The window thread sleeps until SDL has an event or a thread wakes it; settings that the
// overlay's menu writes from other threads are applied within this bound.
constexpr int32_t kPumpIdleBoundMs = 10;

struct WindowHandshake {
    std::mutex mutex;
    std::condition_variable ready_cv;
    bool ready = false;
};

WindowHandshake& Handshake() {
    static WindowHandshake* const handshake = new WindowHandshake; // kept: threads outlive exit
    return *handshake;
}

std::atomic<Frontend::WindowSDL*> g_window{nullptr};
std::atomic<void (*)()> g_close_hook{nullptr};

// Runs once the pump has seen the window close: the game's threads are not told.
[[noreturn]] void EndAtWindowClose() {
    LOG_INFO("Frontend", "Window closed by user");
    if (!duskrend_gpu_run_close_hook(g_close_hook.load(std::memory_order_acquire),
                                     kWindowCloseHookBoundMs)) {
        std::printf("Window: the window-close hook did not end within %d ms; ending anyway\n",
                    kWindowCloseHookBoundMs);
    }
    SaveDisplaySettingsIfChanged();
    if (verbose_enabled()) {
        print_runtime_statistics();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

[[noreturn]] void WindowThread(std::string title, int32_t width, int32_t height) {
    NameCurrentThread("runner:window");
    // Never destroyed: the presenter and the bridges read it until the process ends.
    auto* window = new Frontend::WindowSDL(width, height, std::move(title));
    WindowHandshake& handshake = Handshake();
    {
        std::scoped_lock lock{handshake.mutex};
        g_window.store(window, std::memory_order_release);
        handshake.ready = true;
    }
    handshake.ready_cv.notify_all();
    while (window->PumpEvents()) {
        window->WaitForEvents(kPumpIdleBoundMs);
    }
    EndAtWindowClose();
}

int32_t SubmitEopFlipPort(uint32_t handle, uint32_t index, uint32_t flip_mode, int64_t flip_arg) {
    return Libraries::VideoOut::sceVideoOutSubmitEopFlip(static_cast<int32_t>(handle), index,
                                                         flip_mode, flip_arg, nullptr);
}

int32_t LabelAddressPort(uint32_t handle, uint64_t* label_array) {
    uintptr_t address = 0;
    const int32_t result =
        Libraries::VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<int32_t>(handle),
                                                              label_array ? &address : nullptr);
    if (label_array != nullptr && result >= 0) {
        *label_array = address;
    }
    return result;
}

// The GPU side reads guest bytes (display buffers, border colours) through the runtime's view
// of the backing memory; a range that is not wholly mapped is refused.
bool ReadGuestForGpu(uint64_t address, void* out, uint64_t size) {
    Core::MemoryManager& memory = Core::MemoryManager::Instance();
    if (memory.ClampToMapped(address, size) != size) {
        return false;
    }
    memory.CopySparseMemory(address, static_cast<uint8_t*>(out), size);
    return true;
}

constexpr Libraries::GnmDriver::VideoOutFlipPort kFlipPort{SubmitEopFlipPort, LabelAddressPort};

std::atomic<Vulkan::Presenter*> g_presenter{nullptr};

// The presenter as GnmDriver keeps it. Kept to the end of the process: the VideoOut driver's
// threads use it until then.
class WindowedGpu final : public Libraries::GnmDriver::PresenterOwner {};

// Called by GnmDriver's registration once the command processor exists: the presenter builds
// the device and the rasterizer that draws the game's command buffers.
std::unique_ptr<Libraries::GnmDriver::PresenterOwner> CreateWindowedGpu(
    AmdGpu::Liverpool& liverpool) {
    g_presenter.store(new Vulkan::Presenter(*duskrend_gpu_window(), &liverpool),
                      std::memory_order_release);
    return std::make_unique<WindowedGpu>();
}

} // namespace

Frontend::WindowSDL* duskrend_gpu_window() {
    return g_window.load(std::memory_order_acquire);
}

void duskrend_gpu_start_window_thread(const char* title, int32_t width, int32_t height) {
    std::thread(WindowThread, std::string(title), width, height).detach();
}

Frontend::WindowSDL& duskrend_gpu_wait_for_window() {
    WindowHandshake& handshake = Handshake();
    std::unique_lock lock{handshake.mutex};
    handshake.ready_cv.wait(lock, [&] { return handshake.ready; });
    return *g_window.load(std::memory_order_acquire);
}

bool duskrend_gpu_run_close_hook(void (*hook)(), int32_t bound_ms) {
    if (hook == nullptr) {
        return true;
    }
    struct Run {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    // Shared with the hook's thread, which may outlive this call.
    auto run = std::make_shared<Run>();
    std::thread([run, hook] {
        hook();
        {
            std::scoped_lock lock{run->mutex};
            run->done = true;
        }
        run->done_cv.notify_all();
    }).detach();
    std::unique_lock lock{run->mutex};
    return run->done_cv.wait_for(lock, std::chrono::milliseconds(bound_ms),
                                 [&] { return run->done; });
}

void duskrend_gpu_set_window_close_hook(void (*hook)()) {
    g_close_hook.store(hook, std::memory_order_release);
}

void duskrend_gpu_request_quit() {
    if (duskrend_gpu_window() == nullptr) {
        return;
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

void duskrend_gpu_connect_runtime_core() {
    // The runtime core's switches reach the GPU side now and whenever the toggle file changes.
    set_disabled_optimizations_listener(set_gpu_disabled_optimizations_mask);
    set_gpu_guest_memory_reader(ReadGuestForGpu);
}

int duskrend_gpu_start(const duskrend_gpu_start_params* params) {
    duskrend_gpu_connect_runtime_core();
    if (duskrend_gpu_headless_requested()) {
        const int result = duskrend_gpu_start_headless(params);
        if (result == 0) {
            duskrend_gpu_start_headless_videoout();
            Libraries::GnmDriver::SetVideoOutFlipPort(&kFlipPort);
            duskrend_gpu_print_headless_start(params);
        }
        return result;
    }
    if (params->user_dir != nullptr) {
        setenv("DUSKREND_GPU_USER_DIR", params->user_dir, 0); // an existing value wins
    }
    // Also the SDK-version cell that duskrend_gpu_sdk_version reads.
    duskrend_gpu_store_game_info(params);
    // The window's title is fixed; the game's title is not used for it.
    duskrend_gpu_start_window_thread("Duskrend", static_cast<int32_t>(params->window_width),
                                     static_cast<int32_t>(params->window_height));
    // Read while the window thread builds the window; a missing picture starts without a splash.
    if (params->splash_path != nullptr) {
        Overlay::Picture splash;
        if (Overlay::LoadPicture(params->splash_path, splash)) {
            Overlay::SetSplashPicture(std::move(splash));
        }
    }
    duskrend_gpu_wait_for_window();

    Libraries::GnmDriver::SetWindowedGpuFactory(CreateWindowedGpu);
    Libraries::GnmDriver::RegisterLib(nullptr);
    Vulkan::Presenter* const built = g_presenter.load(std::memory_order_acquire);
    if (built == nullptr) {
        LOG_CRITICAL("Lib.GnmDriver", "GnmDriver's registration built no presenter");
        return -1;
    }
    Vulkan::Presenter& presenter = *built;
    // Kept with the presenter.
    auto* frames = new Libraries::VideoOut::PresenterFrames(presenter);
    Libraries::VideoOut::RegisterLib(nullptr, *frames,
                                     Libraries::GnmDriver::command_processor.get());
    Libraries::GnmDriver::SetVideoOutFlipPort(&kFlipPort);
    std::fputs(duskrend_gpu_start_line(duskrend_gpu_start_kind::windowed, params->sdk_version,
                                       duskrend_gpu_hle_symbol_count())
                   .c_str(),
               stdout);
    return 0;
}

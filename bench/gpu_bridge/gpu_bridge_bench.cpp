// The bridges' cost over what they wrap: the modal query (every pad read and pad-thread cycle),
// the text prompt's status (every IME status query, 512-byte buffer) and its opening.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include "gpu/shim/duskrend_gpu_window.h"
#include "gpu/shim/gpu_bridge.h"
#include "gpu/shim/overlay/overlay.h"
#include "gpu/shim/window/window.h"
#include "tests/vulkan/harness/xvfb_display.h"

namespace {

std::unique_ptr<VulkanTest::XvfbDisplay> g_display;

Frontend::WindowSDL& Window() {
    static Frontend::WindowSDL& window = [] {
        g_display = std::make_unique<VulkanTest::XvfbDisplay>();
        duskrend_gpu_start_window_thread("Duskrend", 320, 180);
        return std::ref(duskrend_gpu_wait_for_window());
    }();
    return window;
}

void BM_OverlayModalBridge(benchmark::State& state) {
    Window();
    for (auto _ : state) {
        benchmark::DoNotOptimize(duskrend_gpu_overlay_modal());
    }
}
BENCHMARK(BM_OverlayModalBridge);

void BM_OverlayModalDirect(benchmark::State& state) {
    Window();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Overlay::IsModalOpen());
    }
}
BENCHMARK(BM_OverlayModalDirect);

void BM_TextStatusBridge(benchmark::State& state) {
    Window();
    duskrend_gpu_text_input_begin("Player", "Name");
    char text[512];
    for (auto _ : state) {
        benchmark::DoNotOptimize(duskrend_gpu_text_input_status(text, sizeof(text)));
    }
}
BENCHMARK(BM_TextStatusBridge);

void BM_TextStatusWindowDirect(benchmark::State& state) {
    Frontend::WindowSDL& window = Window();
    window.BeginTextInput("Player", "Name");
    std::string text;
    for (auto _ : state) {
        benchmark::DoNotOptimize(window.GetTextInput(text));
    }
}
BENCHMARK(BM_TextStatusWindowDirect);

// Opening a prompt: the bridge first lets the window dispatch the input queued before the call
// (the window thread pumps every 2 ms), beside the window's own request, which does not wait.
void BM_TextPromptOpenBridge(benchmark::State& state) {
    Window();
    for (auto _ : state) {
        benchmark::DoNotOptimize(duskrend_gpu_text_input_begin("Player", "Name"));
    }
    duskrend_gpu_text_input_cancel();
}
BENCHMARK(BM_TextPromptOpenBridge)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TextPromptOpenWindowDirect(benchmark::State& state) {
    Frontend::WindowSDL& window = Window();
    for (auto _ : state) {
        window.BeginTextInput("Player", "Name");
    }
    window.CancelTextInput();
}
BENCHMARK(BM_TextPromptOpenWindowDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The window thread outlives the benchmarks: once the display goes, end quietly.
int EndQuietly(Display*) {
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    XSetIOErrorHandler(EndQuietly);
    g_display.reset();
    return 0;
}

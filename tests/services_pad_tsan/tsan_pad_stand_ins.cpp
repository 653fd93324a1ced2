// The runtime services the pad calls, for its ThreadSanitizer build: the real ones sit in the
// runtime library among code that maps guest memory at fixed addresses, which cannot run under
// the sanitizer.
#include <chrono>

#include "gpu/shim/gpu_bridge.h"
#include "platform/host_sync.h"
#include "runtime/crt/process_natives.h"
#include "runtime/game/intro_skip.h"
#include "runtime/settings/settings_store.h"

namespace {
IntroSkipState g_intro;
} // namespace

uint64_t Platform::MonotonicNanoseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

IntroSkipState& intro_skip_state() {
    return g_intro;
}

bool GetTitleBackExits() {
    return true;
}

bool verbose_enabled() {
    return false;
}

bool duskrend_gpu_overlay_modal() {
    return false;
}

bool duskrend_gpu_display_settings_open() {
    return false;
}

void duskrend_gpu_open_display_settings() {}

void duskrend_gpu_ask_exit() {}

void Overlay::OpenDisplaySettingsAt(int32_t row) {}

/*
 * Owns the process-wide settings record and works out the effective frame rate and the internal
 * render size from it. The frame rate joins the player's choice, the vsync and tearing switches
 * and a cached refresh rate of the display. The render size joins the resolution setting with the
 * aspect width. The calculations take plain arguments, and thin getters load the atomics and pass
 * them in, so the same rules can be run on other values.
 */
#include <algorithm>
#include <chrono>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/settings/settings_store.h"

namespace {

constexpr uint64_t kRefreshQueryIntervalMs = 500;
// Must stay in descending order, because CapFrameRate returns the first rate that fits. 30 is
// absent since it is the result when none does.
constexpr int32_t kCappedFrameRates[] = {240, 180, 144, 120, 90, 60};

int32_t render_lines(int32_t render_resolution) {
    return kRenderResolutionLines[std::clamp<int32_t>(render_resolution, 0,
                                                      kRenderResolutionLines.size() - 1)];
}

// An aspect width of 0 or less would divide by zero; such a width means no aspect was worked
// out, which is 16:9.
int32_t usable_aspect_width(int32_t aspect_width) {
    return aspect_width > 0 ? aspect_width : kAspectWidth16x9;
}

// Adding 7 and clearing the low three bits goes up to the next multiple of 8: 1081 becomes 1088,
// while 1080 stays.
int32_t round_up_to_8(int64_t value) {
    return static_cast<int32_t>((value + 7) & ~int64_t{7});
}

uint64_t steady_now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

SettingsStore& GetSettingsStore() {
    // Never destroyed: the window and audio threads may still read it while the process exits.
    static SettingsStore* const store = new SettingsStore;
    return *store;
}

double DisplayRefreshRateCached(SettingsStore& store, uint64_t now_ms, double (*query)()) {
    // The deadline starts at 0, so the first call always queries. Threads that pass it together
    // may each run the query, and the last result stored stays.
    if (now_ms >= store.next_refresh_query_ms.load(std::memory_order_relaxed)) {
        store.refresh_hz.store(query(), std::memory_order_relaxed);
        store.next_refresh_query_ms.store(now_ms + kRefreshQueryIntervalMs,
                                          std::memory_order_relaxed);
    }
    return store.refresh_hz.load(std::memory_order_relaxed);
}

double DisplayRefreshRateCached() {
    return DisplayRefreshRateCached(GetSettingsStore(), steady_now_ms(),
                                    duskrend_gpu_display_refresh_hz);
}

int32_t CapFrameRate(int32_t frame_rate, bool vsync, bool tearing, double refresh_hz) {
    // Without a known refresh rate, or with tearing allowed, nothing limits the rate.
    if (refresh_hz <= 0 || (!vsync && tearing)) {
        return frame_rate;
    }
    // The half hertz lets a display that reports 59.94 Hz still count as a 60 Hz one.
    const double limit = refresh_hz + 0.5;
    // With a setting of 120 on a 75 Hz display the limit is 75.5, so 240 down to 90 are passed
    // over and 60 is returned.
    for (const int32_t rate : kCappedFrameRates) {
        if (rate <= limit && rate <= frame_rate) {
            return rate;
        }
    }
    return 30;
}

int32_t EffectiveFrameRate() {
    const SettingsStore& store = GetSettingsStore();
    return CapFrameRate(store.frame_rate.load(), store.vsync.load(), store.tearing.load(),
                        DisplayRefreshRateCached());
}

int32_t GetFrameRate() {
    return EffectiveFrameRate();
}

void SetFrameRate(int32_t rate) {
    GetSettingsStore().frame_rate.store(rate);
}

bool GetSkipIntro() {
    return GetSettingsStore().skip_intro;
}

bool GetTitleBackExits() {
    return GetSettingsStore().title_back_exits.load();
}

bool GetHdrAllowed() {
    return false;
}

int32_t GetAspectWidth() {
    return GetSettingsStore().aspect_width.load();
}

void SetAspectWidth(int32_t width) {
    GetSettingsStore().aspect_width.store(width);
}

bool WantsNeoMode() {
    // Index 2 is 1440p. The value from loading is used, so changing the resolution while running
    // does not switch the mode.
    return GetSettingsStore().render_resolution_at_start >= 2;
}

int32_t RenderHeightFor(int32_t render_resolution, int32_t aspect_width) {
    const int32_t lines = render_lines(render_resolution);
    const int32_t width = usable_aspect_width(aspect_width);
    // From 16:9 upwards the height is the plain line count. An aspect width of 2880 (4:3) at 1080
    // lines gives 1080 * 3840 / 2880 = 1440.
    if (width >= kAspectWidth16x9) {
        return lines;
    }
    // Narrower than 16:9: the picture keeps the full width and grows taller.
    return round_up_to_8(static_cast<int64_t>(lines * double{kAspectWidth16x9} / width + 0.5));
}

int32_t RenderWidthFor(int32_t render_resolution, int32_t aspect_width) {
    const int32_t lines = render_lines(render_resolution);
    // Narrower pictures keep the 16:9 width here, as RenderHeightFor makes up the difference in
    // height.
    const int32_t width = std::max(usable_aspect_width(aspect_width), kAspectWidth16x9);
    // Scales the width from 2160 lines to `lines`: 5160 at 1080 lines is 2580, rounded up to 2584.
    return round_up_to_8(static_cast<int64_t>(width / 2160.0 * lines + 0.5));
}

// Follows the current setting, unlike WantsNeoMode, which stays with the value from loading.
int32_t GetRenderHeight() {
    const SettingsStore& store = GetSettingsStore();
    return RenderHeightFor(store.render_resolution.load(), store.aspect_width.load());
}

int32_t GetRenderWidth() {
    const SettingsStore& store = GetSettingsStore();
    return RenderWidthFor(store.render_resolution.load(), store.aspect_width.load());
}

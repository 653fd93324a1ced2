#pragma once
// The player's settings: settings.ini with its environment overrides, held in one process-wide
// record. Many threads (window, presenter, swapchain, overlay, VideoOut pacing, pad, game
// patches) read the atomic fields without a lock; writers store them atomically. The lists, the
// saved snapshot and every rewrite of the file belong to the settings mutex.
//
// Each function without a store argument works on GetSettingsStore(); the overloads that take
// one let a caller (a test) work on a record of its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Value names as settings.ini spells them; the index is the stored value.
inline constexpr std::array<const char*, 3> kDisplayModeNames{"windowed", "borderless", "fullscreen"};
inline constexpr std::array<const char*, 5> kAspectRatioNames{"4:3", "16:10", "16:9", "21:9", "32:9"};
inline constexpr std::array<const char*, 4> kRenderResolutionNames{"720p", "1080p", "1440p", "4k"};
inline constexpr std::array<int32_t, 4> kRenderResolutionLines{720, 1080, 1440, 2160};
inline constexpr std::array<int32_t, 7> kFrameRates{30, 60, 90, 120, 144, 180, 240};

// Picture width at 2160 lines for 16:9.
inline constexpr int32_t kAspectWidth16x9 = 3840;

struct SettingsSize {
    int32_t width = 0;
    int32_t height = 0;
    friend bool operator==(const SettingsSize&, const SettingsSize&) = default;
};

// The nine display keys with their values as saved, in the order new keys are appended.
using DisplaySnapshot = std::vector<std::pair<std::string, std::string>>;

struct SettingsStore {
    std::atomic<int32_t> display_mode{1};  // 0 windowed, 1 borderless, 2 fullscreen
    std::atomic<bool> vsync{true};
    std::atomic<bool> tearing{false};  // allow tearing presentation
    std::atomic<int32_t> monitor{-1};  // display index chosen by the player; -1 automatic
    // The monitor taken after loading; the window sets it to -1 when that display is gone.
    std::atomic<int32_t> monitor_at_start{-1};
    // Filled by the window, under the settings mutex.
    std::vector<uint32_t> monitor_indices;
    std::vector<std::string> monitor_names;
    std::atomic<int32_t> aspect_ratio{2};  // index into kAspectRatioNames
    int32_t aspect_ratio_at_start = 2;     // written only while loading
    std::atomic<uint32_t> output_width{1920};
    std::atomic<uint32_t> output_height{1080};
    // Filled and read by the window and the display-settings menu, under the settings mutex.
    std::array<std::vector<SettingsSize>, kAspectRatioNames.size()> sizes_by_aspect;
    std::vector<SettingsSize> display_modes;
    SettingsSize desktop_size;  // 0 x 0 while unknown
    SettingsSize picture_size;  // the fullscreen picture last applied; 0 x 0 before
    std::atomic<int32_t> aspect_width{kAspectWidth16x9};  // picture width at 2160 lines
    bool skip_intro = true;                               // written only while loading
    std::atomic<bool> title_back_exits{true};
    std::atomic<int32_t> frame_rate{60};
    std::atomic<int32_t> audio_channels{0};     // 0 automatic, 1 stereo, 2 5.1, 3 7.1
    std::atomic<int32_t> render_resolution{1};  // index into kRenderResolutionNames
    int32_t render_resolution_at_start = 1;     // written only while loading
    std::atomic<bool> sharpening{true};

    // Beside the record.
    std::mutex mutex;
    DisplaySnapshot saved_snapshot;  // the display values last written or read
    // Refresh rate of the window's display; updated without a lock.
    std::atomic<double> refresh_hz{0.0};
    std::atomic<uint64_t> next_refresh_query_ms{0};
};

// Created on first use and kept to the end of the process (threads may read it while exiting).
SettingsStore& GetSettingsStore();

// Reads the file and the environment overrides; once, at every start of the runtime (also
// --cpu-only), before the GPU side starts.
void LoadSettings();
void LoadSettings(SettingsStore& store);
// DUSKREND_CONFIG (when set and not empty) or "settings.ini"; when that cannot be opened for
// reading and DUSKREND_CONFIG_DEFAULT is set and not empty, DUSKREND_CONFIG_DEFAULT instead.
std::string SettingsReadPath();
// Always DUSKREND_CONFIG or "settings.ini".
std::string SettingsWritePath();

// Stores one key=value of settings.ini; unknown keys and bad values say so on standard output.
void ApplySettingsKey(std::string_view key, std::string_view value);
void ApplySettingsKey(SettingsStore& store, std::string_view key, std::string_view value);
// True for "1", "on", "yes" or "true" in any letter case.
bool ParseSettingsBool(std::string_view text);
// Width "x" height with at least 320 x 180; anything else gives 1920 x 1080.
std::pair<uint32_t, uint32_t> ParseOutputResolution(std::string_view text);
// Index of `rate` in kFrameRates, or -1.
int FindFrameRate(int32_t rate);
// 0 automatic, 1 stereo, 2 5.1, 3 7.1.
int32_t ParseAudioChannels(std::string_view text);

DisplaySnapshot BuildDisplaySnapshot();
DisplaySnapshot BuildDisplaySnapshot(const SettingsStore& store);
// settings.ini's lines with the display keys set to `snapshot`: the first line of each key is
// rewritten, every other line kept, and keys that had no line appended.
std::vector<std::string> RewriteSettingsLines(std::vector<std::string> lines,
                                              const DisplaySnapshot& snapshot);
// Rewrites the file with the current display values; the caller holds the settings mutex.
void SaveDisplaySettings();
void SaveDisplaySettings(SettingsStore& store);
// SaveDisplaySettings under the settings mutex (the display-settings menu's apply).
void SaveDisplaySettingsLocked();
// Saves only when the display values differ from those last saved (the window thread's end).
void SaveDisplaySettingsIfChanged();
void SaveDisplaySettingsIfChanged(SettingsStore& store);

// Refresh rate of the window's display in Hz, asked again at most every 500 ms.
double DisplayRefreshRateCached();
double DisplayRefreshRateCached(SettingsStore& store, uint64_t now_ms, double (*query)());
// The frame-rate setting capped to what the display can show.
int32_t EffectiveFrameRate();
int32_t GetFrameRate();
int32_t CapFrameRate(int32_t frame_rate, bool vsync, bool tearing, double refresh_hz);
void SetFrameRate(int32_t rate);

bool GetSkipIntro();
bool GetTitleBackExits();
// HDR output is never offered.
bool GetHdrAllowed();
int32_t GetAspectWidth();
void SetAspectWidth(int32_t width);
// The PS4 Pro mode: a render resolution of 1440p or 2160p.
bool WantsNeoMode();

// Internal render size for the render-resolution setting and the aspect width.
int32_t GetRenderHeight();
int32_t GetRenderWidth();
int32_t RenderHeightFor(int32_t render_resolution, int32_t aspect_width);
int32_t RenderWidthFor(int32_t render_resolution, int32_t aspect_width);

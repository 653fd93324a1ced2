/*
 * Turns the text of a setting into fields of a SettingsStore. ApplySettingsKey looks the key up in
 * a table expanded from settings_keys.inc and calls the entry's apply function; the loader walks
 * the same table for the environment overrides. A value that cannot be used becomes a fallback
 * instead of an error, so an apply function always stores something. The two at_start fields set
 * here are not atomic, so these functions belong to loading, before other threads read the store.
 */
#include "runtime/settings/settings_keys.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "common/string_util.h"
#include "runtime/settings/settings_store.h"

namespace {

// Index of `text` in `names` (exactly), or -1.
template <size_t N>
int find_name(const std::array<const char*, N>& names, std::string_view text) {
    // `text` is a string_view, so this compares characters and not the addresses of the names.
    const auto it = std::find(names.begin(), names.end(), text);
    return it != names.end() ? static_cast<int>(it - names.begin()) : -1;
}

// The leading decimal digits as a number; false when there are none or they overflow.
template <typename T>
bool leading_number(std::string_view text, T* number) {
    // Parsing stops at the first character that is not part of the number, so "60fps" gives 60. On
    // failure *number keeps its old value. A minus sign is accepted only when T is signed.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return error == std::errc{} && end != text.data();
}

// Blanks before a number are read past, as the C runtime's number reading does.
std::string_view skip_blanks(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

// The message texts print the value as it was given, which may hold a NUL byte or be long.
void print_bad_value(const char* format, std::string_view value) {
    // The copy supplies the closing NUL that %s needs and a view does not promise. `format` must
    // hold exactly one %s.
    const std::string text{value};
    std::printf(format, text.c_str());
}

void ApplyDisplayMode(SettingsStore& store, std::string_view value) {
    const int mode = find_name(kDisplayModeNames, value);
    // An unknown name silently becomes 1, borderless.
    store.display_mode.store(mode >= 0 ? mode : 1);
}

void ApplyVsync(SettingsStore& store, std::string_view value) {
    store.vsync.store(ParseSettingsBool(value));
}

void ApplyTearing(SettingsStore& store, std::string_view value) {
    store.tearing.store(ParseSettingsBool(value));
}

void ApplyMonitor(SettingsStore& store, std::string_view value) {
    int32_t monitor = -1;
    // all_digits turns away "-2" and "1abc", which leading_number alone would accept;
    // leading_number then catches numbers too large for int32_t. An empty value also ends as -1,
    // the automatic choice.
    if (!all_digits(value) || !leading_number(value, &monitor)) {
        monitor = -1;
    }
    store.monitor.store(monitor);
}

void ApplyOutputResolution(SettingsStore& store, std::string_view value) {
    const auto [width, height] = ParseOutputResolution(value);
    store.output_width.store(width);
    store.output_height.store(height);
}

void ApplyAspectRatio(SettingsStore& store, std::string_view value) {
    int ratio = find_name(kAspectRatioNames, value);
    if (ratio < 0) {
        // An empty value takes the default without a message; only a wrong one is reported.
        if (!value.empty()) {
            print_bad_value("Settings: aspect_ratio=%s is not 4:3, 16:10, 16:9, 21:9 or 32:9; "
                            "using 16:9\n",
                            value);
        }
        ratio = 2;
    }
    store.aspect_ratio.store(ratio);
    store.aspect_ratio_at_start = ratio;
}

void ApplyAudioChannels(SettingsStore& store, std::string_view value) {
    store.audio_channels.store(ParseAudioChannels(value));
}

void ApplySkipIntro(SettingsStore& store, std::string_view value) {
    store.skip_intro = ParseSettingsBool(value);
}

void ApplyFrameRate(SettingsStore& store, std::string_view value) {
    int32_t rate = 0;
    // The number must also be one of kFrameRates: 75 parses but is not listed, so it is reported
    // and replaced by 60.
    if (!leading_number(value, &rate) || FindFrameRate(rate) < 0) {
        if (!value.empty()) {
            print_bad_value("Settings: frame_rate=%s is not 30, 60, 90, 120, 144, 180 or 240; "
                            "using 60\n",
                            value);
        }
        rate = 60;
    }
    store.frame_rate.store(rate);
}

void ApplyTitleBackExits(SettingsStore& store, std::string_view value) {
    store.title_back_exits.store(ParseSettingsBool(value));
}

void ApplyRenderResolution(SettingsStore& store, std::string_view value) {
    const std::string lower = Common::ToLowerCopy(value);
    // "2160p" is a second spelling of index 3, which is saved back as "4k". Lowering the case
    // first makes "4K" match too, whereas display modes and aspect ratios must be spelled exactly.
    int resolution = lower == "2160p" ? 3 : find_name(kRenderResolutionNames, lower);
    if (resolution < 0) {
        if (!value.empty()) {
            print_bad_value("Settings: render_resolution=%s is not 720p, 1080p, 1440p or 4k; "
                            "using 1080p\n",
                            value);
        }
        resolution = 1;
    }
    store.render_resolution.store(resolution);
    store.render_resolution_at_start = resolution;
}

void ApplySharpening(SettingsStore& store, std::string_view value) {
    store.sharpening.store(ParseSettingsBool(value));
}

} // namespace

// Each SETTINGS_KEY row becomes one entry, with #key turning the key into its string. The include
// has to stay below the Apply functions that the rows refer to.
const SettingsKey kSettingsKeys[] = {
#define SETTINGS_KEY(key, environment, apply) {#key, environment, apply},
#include "runtime/settings/settings_keys.inc"
#undef SETTINGS_KEY
};
// The header declares the table without a size, so code elsewhere needs this count to loop over
// it.
const size_t kSettingsKeyCount = std::size(kSettingsKeys);

// Keys match exactly, including case and blanks. An unknown key is reported and leaves the store
// untouched.
void ApplySettingsKey(SettingsStore& store, std::string_view key, std::string_view value) {
    for (const SettingsKey& entry : kSettingsKeys) {
        if (entry.key == key) {
            entry.apply(store, value);
            return;
        }
    }
    print_bad_value("Settings: unknown key %s\n", key);
}

void ApplySettingsKey(std::string_view key, std::string_view value) {
    ApplySettingsKey(GetSettingsStore(), key, value);
}

// Everything else is false, including an empty value and a misspelled one, and no message is
// printed.
bool ParseSettingsBool(std::string_view text) {
    const std::string lower = Common::ToLowerCopy(text);
    return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::pair<uint32_t, uint32_t> ParseOutputResolution(std::string_view text) {
    constexpr std::pair<uint32_t, uint32_t> kDefault{1920, 1080};
    const size_t x = text.find('x');
    uint32_t width = 0;
    uint32_t height = 0;
    // The test for 'x' must come first, as the two substr calls rely on its position. Either side
    // failing replaces both: "640x100" gives 1920x1080, not 640x1080. A capital 'X' is not found
    // and also gives the default, while text after the height's digits is ignored.
    if (x == std::string_view::npos || !leading_number(skip_blanks(text.substr(0, x)), &width) ||
        !leading_number(skip_blanks(text.substr(x + 1)), &height) || width < 320 || height < 180) {
        return kDefault;
    }
    return {width, height};
}

int FindFrameRate(int32_t rate) {
    const auto it = std::find(kFrameRates.begin(), kFrameRates.end(), rate);
    return it != kFrameRates.end() ? static_cast<int>(it - kFrameRates.begin()) : -1;
}

// Accepts a channel count or a layout name, spelled exactly. Anything else, empty text included,
// quietly means 0, automatic.
int32_t ParseAudioChannels(std::string_view text) {
    if (text == "2" || text == "stereo" || text == "2.0") {
        return 1;
    }
    if (text == "6" || text == "5.1") {
        return 2;
    }
    if (text == "8" || text == "7.1") {
        return 3;
    }
    return 0;
}

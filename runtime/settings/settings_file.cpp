// settings.ini: reading it with the environment overrides, and rewriting its display keys while
// keeping every other line.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/replace_file.h"
#include "runtime/settings/settings_keys.h"
#include "runtime/settings/settings_store.h"

namespace {

constexpr const char* kDefaultSettingsFile = "settings.ini";

// Missing means the file could not be opened, for whatever reason; Failed means the stream broke
// while being read. Saving treats Missing as a file without lines but gives up on Failed.
enum class ReadResult { Missing, Read, Failed };

// A variable that is set but empty counts as unset, so an empty DUSKREND_CONFIG still leads to
// settings.ini.
const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool can_open_for_reading(const std::string& path) {
    return std::ifstream{path, std::ios::binary}.is_open();
}

// Whole lines without their line feed; a line of any length stays one line.
ReadResult read_lines(const std::string& path, std::vector<std::string>* lines) {
    std::ifstream in{path, std::ios::binary};
    if (!in.is_open()) {
        return ReadResult::Missing;
    }
    for (std::string line; std::getline(in, line);) {
        lines->push_back(std::move(line));
    }
    // Reaching the end of the file also stops getline with its fail bit set, so only bad() tells a
    // real read error from a normal end.
    return in.bad() ? ReadResult::Failed : ReadResult::Read;
}

ReadResult read_bytes(const std::string& path, std::string* bytes) {
    std::ifstream in{path, std::ios::binary};
    if (!in.is_open()) {
        return ReadResult::Missing;
    }
    bytes->assign(std::istreambuf_iterator<char>{in}, {});
    return in.bad() ? ReadResult::Failed : ReadResult::Read;
}

// The result is a view into `text`, which must outlive it. Text made up wholly of `characters`
// gives an empty view.
std::string_view strip_end(std::string_view text, std::string_view characters) {
    const size_t end = text.find_last_not_of(characters);
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

template <size_t N>
const char* clamped_name(const std::array<const char*, N>& names, int32_t index) {
    // An index outside the table takes the nearest end: with three names, -1 gives the first and 9
    // gives the third.
    return names[std::clamp<int32_t>(index, 0, N - 1)];
}

const char* switch_text(bool on) {
    return on ? "1" : "0";
}

// Lines are applied in file order, so a repeated key ends with the value of its last line. The
// split is at the first '=': "a=b=c" gives key "a" and value "b=c". Stripping '\r' lets files with
// CRLF line ends work, and the empty test must come before line[0] is read.
void apply_lines(SettingsStore& store, const std::vector<std::string>& lines) {
    for (const std::string& raw : lines) {
        const std::string_view line = strip_end(raw, " \t\r\n");
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string_view::npos) {
            continue;
        }
        ApplySettingsKey(store, line.substr(0, equals), line.substr(equals + 1));
    }
}

// An empty variable does not override: the value from the file, or the default, stays.
void apply_environment(SettingsStore& store) {
    for (size_t i = 0; i < kSettingsKeyCount; ++i) {
        if (const char* value = env_value(kSettingsKeys[i].environment)) {
            kSettingsKeys[i].apply(store, value);
        }
    }
}

// The player's file does not exist yet but the template was read: the template becomes it.
void copy_default_settings(const std::string& from, const std::string& to) {
    std::string bytes;
    // The bytes are copied rather than rebuilt from the store, so the template's comments and line
    // ends survive and environment overrides do not leak into the new file.
    if (read_bytes(from, &bytes) != ReadResult::Read || ReplaceFileContents(to, bytes) != 0) {
        std::printf("Settings: cannot write %s\n", to.c_str());
        return;
    }
    std::printf("Settings: copied %s to %s\n", from.c_str(), to.c_str());
}

} // namespace

std::string SettingsWritePath() {
    const char* config = env_value("DUSKREND_CONFIG");
    return config != nullptr ? config : kDefaultSettingsFile;
}

std::string SettingsReadPath() {
    std::string path = SettingsWritePath();
    if (!can_open_for_reading(path)) {
        // The fallback is returned without testing that it opens; callers learn that from
        // read_lines.
        if (const char* fallback = env_value("DUSKREND_CONFIG_DEFAULT")) {
            path = fallback;
        }
    }
    return path;
}

void LoadSettings(SettingsStore& store) {
    const std::string read_path = SettingsReadPath();
    const std::string write_path = SettingsWritePath();
    std::vector<std::string> lines;
    // A read that broke off also counts as read here, so the lines that arrived before the error
    // are still applied.
    const bool read = read_lines(read_path, &lines) != ReadResult::Missing;
    if (read) {
        apply_lines(store, lines);
        std::printf("Settings: %s\n", read_path.c_str());
        if (read_path != write_path) {
            std::printf("Settings: changes are saved to %s\n", write_path.c_str());
        }
    }
    // Runs after the file so that the overrides win over its lines.
    apply_environment(store);
    // Must follow both the file and the overrides, since either may set the monitor.
    store.monitor_at_start.store(store.monitor.load());

    // Held to the end of the function, because saved_snapshot and the SaveDisplaySettings call
    // below both need it. The snapshot is taken with the overrides applied, so an override alone
    // does not later count as a change worth saving.
    const std::lock_guard lock{store.mutex};
    store.saved_snapshot = BuildDisplaySnapshot(store);
    const char* config = env_value("DUSKREND_CONFIG");
    // A file is created at load only when DUSKREND_CONFIG names it; a missing settings.ini is left
    // missing until the first save.
    if (config != nullptr && !can_open_for_reading(config)) {
        // A template that is named but missing counts as none: the defaults make the file.
        if (read && read_path != config) {
            copy_default_settings(read_path, config);
        } else {
            // With no file to start from, the result holds just the nine display keys.
            SaveDisplaySettings(store);
        }
    }
}

void LoadSettings() {
    LoadSettings(GetSettingsStore());
}

// Each value is spelled so that its Apply function reads it back to the same setting. An automatic
// monitor (-1) becomes an empty string, which ApplyMonitor turns into -1 again.
DisplaySnapshot BuildDisplaySnapshot(const SettingsStore& store) {
    const int32_t monitor = store.monitor.load();
    return {
        {"display_mode", clamped_name(kDisplayModeNames, store.display_mode.load())},
        {"monitor", monitor >= 0 ? std::to_string(monitor) : std::string{}},
        {"aspect_ratio", clamped_name(kAspectRatioNames, store.aspect_ratio.load())},
        {"output_resolution", std::to_string(store.output_width.load()) + "x" +
                                  std::to_string(store.output_height.load())},
        {"vsync", switch_text(store.vsync.load())},
        {"tearing", switch_text(store.tearing.load())},
        {"frame_rate", std::to_string(store.frame_rate.load())},
        {"render_resolution", clamped_name(kRenderResolutionNames, store.render_resolution.load())},
        {"sharpening", switch_text(store.sharpening.load())},
    };
}

DisplaySnapshot BuildDisplaySnapshot() {
    return BuildDisplaySnapshot(GetSettingsStore());
}

std::vector<std::string> RewriteSettingsLines(std::vector<std::string> lines,
                                              const DisplaySnapshot& snapshot) {
    // Entries are erased from this copy as their lines are found, so what remains after the loop
    // is exactly what has to be appended, in snapshot order. A second line with the same key finds
    // no entry and stays as it is.
    DisplaySnapshot pending = snapshot;
    for (std::string& line : lines) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos || line.starts_with('#')) {
            continue;
        }
        std::string_view key = std::string_view{line}.substr(0, equals);
        // A "window" line is rewritten under the name output_resolution: "window=1280x720" may
        // become "output_resolution=1920x1080" in the same place, instead of a new line being
        // added at the end.
        if (key == "window") {
            key = "output_resolution";
        }
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [key](const auto& pair) { return pair.first == key; });
        if (it != pending.end()) {
            // `key` views the characters of `line` and is stale after this assignment, so the new
            // text is built from the pending entry.
            line = it->first + "=" + it->second;
            pending.erase(it);
        }
    }
    for (const auto& [key, value] : pending) {
        lines.push_back(key + "=" + value);
    }
    return lines;
}

void SaveDisplaySettings(SettingsStore& store) {
    // Taken once, then both written and remembered. If another thread changes a setting during the
    // write, the store differs from saved_snapshot and SaveDisplaySettingsIfChanged still sees the
    // change.
    DisplaySnapshot snapshot = BuildDisplaySnapshot(store);
    // The lines come from the read path and the result goes to the write path. When the template
    // stands in for an absent player's file, its comments and other keys are carried over and the
    // template itself stays unchanged.
    const std::string read_path = SettingsReadPath();
    const std::string write_path = SettingsWritePath();

    std::vector<std::string> lines;
    const ReadResult read = read_lines(read_path, &lines);
    // The file in place could not be read: writing the display keys alone would lose the rest.
    const bool unreadable_target =
        !can_open_for_reading(write_path) && std::filesystem::exists(write_path);
    if (read == ReadResult::Failed || unreadable_target) {
        std::printf("Settings: cannot write %s\n", write_path.c_str());
        return;
    }
    // Only line-end characters go, unlike in apply_lines, so blanks at the end of kept lines
    // survive. A CRLF file is written back with plain line feeds.
    for (std::string& line : lines) {
        line.resize(strip_end(line, "\r\n").size());
    }
    std::string text;
    for (const std::string& line : RewriteSettingsLines(std::move(lines), snapshot)) {
        text += line;
        text += '\n';
    }
    if (ReplaceFileContents(write_path, text) != 0) {
        std::printf("Settings: cannot write %s\n", write_path.c_str());
        return;
    }
    // Only what reached the file counts as saved, so a failed save is tried again later.
    store.saved_snapshot = std::move(snapshot);
    std::printf("Settings: saved display settings to %s\n", write_path.c_str());
}

void SaveDisplaySettings() {
    SaveDisplaySettings(GetSettingsStore());
}

// Must not be called with the settings mutex held: std::mutex cannot be locked twice by one
// thread.
void SaveDisplaySettingsLocked() {
    SettingsStore& store = GetSettingsStore();
    const std::lock_guard lock{store.mutex};
    SaveDisplaySettings(store);
}

void SaveDisplaySettingsIfChanged(SettingsStore& store) {
    const std::lock_guard lock{store.mutex};
    // The comparison includes the order of the pairs, which holds because both sides come from
    // BuildDisplaySnapshot.
    if (BuildDisplaySnapshot(store) != store.saved_snapshot) {
        SaveDisplaySettings(store);
    }
}

void SaveDisplaySettingsIfChanged() {
    SaveDisplaySettingsIfChanged(GetSettingsStore());
}

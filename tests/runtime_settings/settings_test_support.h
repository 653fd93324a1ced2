/*
 * Gives the settings tests a controlled environment and a way to compare results as text.
 * SettingsEnvironment remembers each variable before changing it and restores it when destroyed,
 * so it has to outlive the loads that depend on it. CaptureOutput returns what a call printed, and
 * Observe turns the field behind a key into a string that test tables can hold.
 */
#pragma once
// Helpers for the settings tests: a clean environment, a fresh store, captured output.

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/settings/settings_keys.h"
#include "runtime/settings/settings_store.h"

// Sets and unsets variables for one test; everything it touched is put back at the end. Starts
// with every variable the settings read unset.
class SettingsEnvironment {
public:
    SettingsEnvironment() {
        Unset("DUSKREND_CONFIG");
        Unset("DUSKREND_CONFIG_DEFAULT");
        for (size_t i = 0; i < kSettingsKeyCount; ++i) {
            Unset(kSettingsKeys[i].environment);
        }
    }
    ~SettingsEnvironment() {
        // An empty optional means the variable did not exist, which differs from one set to an
        // empty string, so it is removed again.
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    // A copy would restore the same variables a second time, possibly over later changes.
    SettingsEnvironment(const SettingsEnvironment&) = delete;
    SettingsEnvironment& operator=(const SettingsEnvironment&) = delete;

    void Set(const std::string& name, const std::string& value) {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        unsetenv(name.c_str());
    }

private:
    void Save(const std::string& name) {
        // Only the first value is kept. The constructor has already unset DUSKREND_CONFIG when a
        // test calls Set, and saving again would replace the real original with "unset".
        if (saved_.count(name) == 0) {
            const char* value = std::getenv(name.c_str());
            // The text is copied because a later setenv or unsetenv may invalidate the pointer
            // getenv returned.
            saved_[name] = value ? std::optional<std::string>{value} : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Standard output written while `run` runs.
template <typename Run>
std::string CaptureOutput(Run&& run) {
    // Captures cannot nest, so run must not start one of its own.
    testing::internal::CaptureStdout();
    run();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// What a key stored, as text: "index/plain copy" for the keys with a plain copy.
inline std::string Observe(const SettingsStore& store, const std::string& key) {
    if (key == "display_mode") return std::to_string(store.display_mode.load());
    if (key == "vsync") return std::to_string(store.vsync.load());
    if (key == "tearing") return std::to_string(store.tearing.load());
    if (key == "sharpening") return std::to_string(store.sharpening.load());
    if (key == "skip_intro") return std::to_string(store.skip_intro);
    if (key == "title_back_exits") return std::to_string(store.title_back_exits.load());
    if (key == "monitor") return std::to_string(store.monitor.load());
    if (key == "output_resolution" || key == "window") {
        return std::to_string(store.output_width.load()) + "x" +
               std::to_string(store.output_height.load());
    }
    // Both numbers are shown so that a parser which updates only one of them is caught: 21:9 has
    // to give "3/3", not "3/2".
    if (key == "aspect_ratio") {
        return std::to_string(store.aspect_ratio.load()) + "/" +
               std::to_string(store.aspect_ratio_at_start);
    }
    if (key == "frame_rate") return std::to_string(store.frame_rate.load());
    if (key == "render_resolution") {
        return std::to_string(store.render_resolution.load()) + "/" +
               std::to_string(store.render_resolution_at_start);
    }
    if (key == "audio_channels") return std::to_string(store.audio_channels.load());
    // Fails the test without stopping it, so a new key in a table also needs a branch here.
    ADD_FAILURE() << "no observation for key " << key;
    return {};
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The file a save makes from the defaults.
inline const char* const kDefaultDisplayLines =
    "display_mode=borderless\n"
    "monitor=\n"
    "aspect_ratio=16:9\n"
    "output_resolution=1920x1080\n"
    "vsync=1\n"
    "tearing=0\n"
    "frame_rate=60\n"
    "render_resolution=1080p\n"
    "sharpening=1\n";

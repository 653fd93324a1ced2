// settings.ini is the player's own text: random mutations of a real file must load into valid
// values, save without losing other lines, and read back to the same display values.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/string_util.h"
#include "settings_test_support.h"
#include "tests/common/temp_folder.h"

namespace {

// Damages a sample settings file at random, loads it, saves it, loads it again and compares the
// two stores. Mutate makes the text, ExpectValidValues checks the first load, and equal display
// snapshots show that the saved values parse back to themselves. Lines and IsDisplayLine filter
// the text before and after the save, so that the lines which must survive can be compared in
// order. Loading and saving find the file through DUSKREND_CONFIG, which has to be set before the
// first load.
const std::string kSeedFile =
    "# duskrend settings\r\n"
    "display_mode=fullscreen\n"
    "monitor=1\n"
    "aspect_ratio=21:9\n"
    "window=2560x1080\n"
    "vsync=0\n"
    "tearing=1\n"
    "frame_rate=144\n"
    "render_resolution=1440p\n"
    "sharpening=0\n"
    "audio_channels=5.1\n"
    "skip_intro=yes\n"
    "title_back_exits=off\n"
    "player_key=kept\n";

const char* const kTokens[] = {"=", "#", "\n", "\r\n", " ", "\t", "x", "X", "0", "1", "4k", "2160P",
                               "display_mode", "monitor", "window", "output_resolution", "vsync",
                               "frame_rate", "render_resolution", "aspect_ratio", "16:9", "-1",
                               "99999999999", std::string(1, '\0').c_str()};

// Makes one to six edits, each on the result of the one before, so an inserted token can itself be
// cut or overwritten.
std::string Mutate(std::string text, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the size, so text can also land after the last byte. erase
        // accepts that position too, but the overwrite below has to skip it.
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 4) {
        case 0:
            if (!text.empty() && at < text.size()) {
                text[at] = static_cast<char>(random());
            }
            break;
        case 1:
            text.erase(at, random() % 12);
            break;
        case 2: {
            const std::string token = kTokens[random() % std::size(kTokens)];
            text.insert(at, token.empty() ? std::string(1, '\0') : token);
            break;
        }
        default:
            text.insert(at, std::string(random() % 3000, static_cast<char>('a' + random() % 26)));
            break;
        }
    }
    return text;
}

// Splits the text and drops line endings: "a\r\n\nb" gives "a", "" and "b". A final newline adds
// no empty line, so a save that ends the last line with one still compares equal.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        while (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The key has to match exactly up to the first '='. With its leading blank " vsync=0" is no
// display line, so the test expects it to survive the save.
bool IsDisplayLine(const std::string& line) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line.starts_with('#')) {
        return false;
    }
    const std::string key = line.substr(0, equals);
    // The default store only supplies the key names. window is tested apart because it is a second
    // name for the output size.
    const DisplaySnapshot keys = BuildDisplaySnapshot(SettingsStore{});
    return key == "window" || std::any_of(keys.begin(), keys.end(), [&](const auto& pair) {
               return pair.first == key;
           });
}

void ExpectValidValues(const SettingsStore& store) {
    EXPECT_GE(store.display_mode.load(), 0);
    EXPECT_LE(store.display_mode.load(), 2);
    EXPECT_GE(store.monitor.load(), -1);
    EXPECT_GE(store.aspect_ratio.load(), 0);
    EXPECT_LE(store.aspect_ratio.load(), 4);
    EXPECT_GE(store.output_width.load(), 320u);
    EXPECT_GE(store.output_height.load(), 180u);
    EXPECT_GE(FindFrameRate(store.frame_rate.load()), 0);
    EXPECT_GE(store.render_resolution.load(), 0);
    EXPECT_LE(store.render_resolution.load(), 3);
    EXPECT_GE(store.audio_channels.load(), 0);
    EXPECT_LE(store.audio_channels.load(), 3);
}

TEST(SettingsFuzz, MutatedFilesLoadSaveAndReadBack) {
    TempFolder folder;
    SettingsEnvironment env;
    const std::string path = (folder.path() / "settings.ini").string();
    env.Set("DUSKREND_CONFIG", path);
    std::mt19937 random{20};
    for (int iteration = 0; iteration < 1000; ++iteration) {
        SCOPED_TRACE(iteration);
        const std::string text = Mutate(kSeedFile, random);
        folder.Write("settings.ini", text);

        SettingsStore store;
        // One capture spans both loads and the save, since gtest allows only one stdout capture at
        // a time.
        testing::internal::CaptureStdout();
        LoadSettings(store);
        ExpectValidValues(store);
        SaveDisplaySettings(store);
        const std::string saved = TempFolder::Read(path);
        SettingsStore reloaded;
        LoadSettings(reloaded);
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(BuildDisplaySnapshot(reloaded), BuildDisplaySnapshot(store));
        // Every line that is not a display key's line comes through unchanged and in order.
        std::vector<std::string> kept;
        for (const std::string& line : Lines(text)) {
            if (!IsDisplayLine(line)) {
                kept.push_back(line);
            }
        }
        std::vector<std::string> kept_after;
        for (const std::string& line : Lines(saved)) {
            if (!IsDisplayLine(line)) {
                kept_after.push_back(line);
            }
        }
        ASSERT_EQ(kept_after, kept) << "input:\n" << text;
    }
}

} // namespace

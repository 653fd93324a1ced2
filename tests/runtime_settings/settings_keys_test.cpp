// Every key of settings.ini: the values it accepts, what other values give, and which say so.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings_test_support.h"
#include "tests/common/temp_folder.h"

namespace {

// Runs a table of key and value pairs through the settings parser and compares both the stored
// value and the exact text printed. KeyCases builds the table, and the first test applies each row
// directly with ApplySettingsKey, then again through a file read by LoadSettings, with a new store
// each time. ExpectStored reads the result back with Observe; an empty stored field marks a key
// the parser does not know. Two smaller tests cover a bad value after a good one and the parse
// functions alone.
struct KeyCase {
    std::string key;
    std::string value;
    std::string stored;  // Observe() after the key alone
    std::string out;     // standard output
};

// The value appears in the message exactly as given, blanks included: " 60" is printed with its
// leading blank.
std::string FrameRateMessage(const std::string& value) {
    return "Settings: frame_rate=" + value +
           " is not 30, 60, 90, 120, 144, 180 or 240; using 60\n";
}

std::string AspectMessage(const std::string& value) {
    return "Settings: aspect_ratio=" + value +
           " is not 4:3, 16:10, 16:9, 21:9 or 32:9; using 16:9\n";
}

std::string RenderMessage(const std::string& value) {
    return "Settings: render_resolution=" + value +
           " is not 720p, 1080p, 1440p or 4k; using 1080p\n";
}

std::vector<KeyCase> KeyCases() {
    // The rows pin down how strict each key is. The output size needs at least 320x180, so 319x180
    // gives 1920x1080, while "1280 x 720" and "1280x720p" both give 1280x720. A monitor of
    // 2147483648 is one past the largest int and gives -1. "144hz" is read as 144, but " 60" is
    // refused. Only aspect_ratio, frame_rate and render_resolution report a bad value, and an
    // empty one falls back silently even there.
    std::vector<KeyCase> cases = {
        {"display_mode", "windowed", "0", ""},
        {"display_mode", "borderless", "1", ""},
        {"display_mode", "fullscreen", "2", ""},
        {"display_mode", "Fullscreen", "1", ""},
        {"display_mode", "full", "1", ""},
        {"display_mode", "", "1", ""},

        {"monitor", "0", "0", ""},
        {"monitor", "2", "2", ""},
        {"monitor", "2147483647", "2147483647", ""},
        {"monitor", "2147483648", "-1", ""},
        {"monitor", "-1", "-1", ""},
        {"monitor", "", "-1", ""},
        {"monitor", "1a", "-1", ""},
        {"monitor", " 1", "-1", ""},

        {"output_resolution", "2560x1440", "2560x1440", ""},
        {"output_resolution", "320x180", "320x180", ""},
        {"output_resolution", "319x180", "1920x1080", ""},
        {"output_resolution", "320x179", "1920x1080", ""},
        {"output_resolution", "2560X1440", "1920x1080", ""},
        {"output_resolution", "100x100", "1920x1080", ""},
        {"output_resolution", "1280x720p", "1280x720", ""},
        {"output_resolution", "1280 x 720", "1280x720", ""},
        {"output_resolution", "x720", "1920x1080", ""},
        {"output_resolution", "1280x", "1920x1080", ""},
        {"output_resolution", "99999999999x1080", "1920x1080", ""},
        {"output_resolution", "-1280x720", "1920x1080", ""},
        {"output_resolution", "", "1920x1080", ""},
        {"window", "2560x1080", "2560x1080", ""},
        {"window", "2560X1080", "1920x1080", ""},

        {"aspect_ratio", "4:3", "0/0", ""},
        {"aspect_ratio", "16:10", "1/1", ""},
        {"aspect_ratio", "16:9", "2/2", ""},
        {"aspect_ratio", "21:9", "3/3", ""},
        {"aspect_ratio", "32:9", "4/4", ""},
        {"aspect_ratio", "", "2/2", ""},
        {"aspect_ratio", "16/9", "2/2", AspectMessage("16/9")},
        {"aspect_ratio", "21:9 ", "2/2", AspectMessage("21:9 ")},

        {"frame_rate", "75", "60", FrameRateMessage("75")},
        {"frame_rate", "", "60", ""},
        {"frame_rate", "144hz", "144", ""},
        {"frame_rate", "0", "60", FrameRateMessage("0")},
        {"frame_rate", "fast", "60", FrameRateMessage("fast")},
        {"frame_rate", " 60", "60", FrameRateMessage(" 60")},
        {"frame_rate", "-60", "60", FrameRateMessage("-60")},
        {"frame_rate", "99999999999", "60", FrameRateMessage("99999999999")},

        {"render_resolution", "720p", "0/0", ""},
        {"render_resolution", "1080p", "1/1", ""},
        {"render_resolution", "1440p", "2/2", ""},
        {"render_resolution", "4k", "3/3", ""},
        {"render_resolution", "4K", "3/3", ""},
        {"render_resolution", "2160p", "3/3", ""},
        {"render_resolution", "2160P", "3/3", ""},
        {"render_resolution", "1440P", "2/2", ""},
        {"render_resolution", "", "1/1", ""},
        {"render_resolution", "8k", "1/1", RenderMessage("8k")},
        {"render_resolution", "1080", "1/1", RenderMessage("1080")},

        {"audio_channels", "2", "1", ""},
        {"audio_channels", "stereo", "1", ""},
        {"audio_channels", "2.0", "1", ""},
        {"audio_channels", "6", "2", ""},
        {"audio_channels", "5.1", "2", ""},
        {"audio_channels", "8", "3", ""},
        {"audio_channels", "7.1", "3", ""},
        {"audio_channels", "Stereo", "0", ""},
        {"audio_channels", "4", "0", ""},
        {"audio_channels", "", "0", ""},

        {"vsync ", "0", "", "Settings: unknown key vsync \n"},
        {"fps", "60", "", "Settings: unknown key fps\n"},
        {"", "1", "", "Settings: unknown key \n"},
        {"Vsync", "0", "", "Settings: unknown key Vsync\n"},
    };
    // Takes the accepted rates from the parser's own list, so a rate added there is tested here
    // without a new row.
    for (const int rate : kFrameRates) {
        cases.push_back({"frame_rate", std::to_string(rate), std::to_string(rate), ""});
    }
    // Every switch reads the same way; an empty value is off even where the default is on.
    for (const char* key : {"vsync", "tearing", "sharpening", "skip_intro", "title_back_exits"}) {
        // Five switches with seven spellings for on and ten for off add 85 rows. Case does not
        // matter, but the whole value has to match: "truee", "y" and " 1" are off, without a
        // message.
        for (const char* on : {"1", "on", "yes", "true", "TRUE", "On", "YES"}) {
            cases.push_back({key, on, "1", ""});
        }
        for (const char* off : {"0", "off", "no", "false", "", "2", "y", "t", "truee", " 1"}) {
            cases.push_back({key, off, "0", ""});
        }
    }
    return cases;
}

void ExpectStored(const SettingsStore& store, const KeyCase& c) {
    if (!c.stored.empty()) {
        EXPECT_EQ(Observe(store, c.key), c.stored);
    } else {
        // An unknown key changes nothing.
        const SettingsStore defaults;
        // Observe would report a failure for an unknown key, so the display snapshot is compared
        // with that of an untouched store instead.
        EXPECT_EQ(BuildDisplaySnapshot(store), BuildDisplaySnapshot(defaults));
    }
}

// Each case once as a single key and once as the only line of a settings.ini.
TEST(SettingsKeys, AcceptedValuesFallbacksAndMessages) {
    TempFolder folder;
    SettingsEnvironment env;
    const std::string path = (folder.path() / "settings.ini").string();
    env.Set("DUSKREND_CONFIG", path);
    for (const KeyCase& c : KeyCases()) {
        SCOPED_TRACE(c.key + "=" + c.value);
        SettingsStore store;
        // The output is compared whole, so an extra line fails the case just as a missing one
        // does.
        EXPECT_EQ(CaptureOutput([&] { ApplySettingsKey(store, c.key, c.value); }), c.out);
        ExpectStored(store, c);

        // The reader drops blanks at the end of a line, so such a value cannot come from a file.
        if (!c.value.empty() && (c.value.back() == ' ' || c.value.back() == '\t')) {
            continue;
        }
        // Blanks around the key stay in the file: the "vsync " row writes "vsync =0" and still
        // expects the unknown key message. An empty value writes "monitor=".
        folder.Write("settings.ini", c.key + "=" + c.value + "\n");
        SettingsStore loaded;
        // LoadSettings prints the path of the file it read after any message about the key, so the
        // order matters here.
        EXPECT_EQ(CaptureOutput([&] { LoadSettings(loaded); }), c.out + "Settings: " + path + "\n");
        ExpectStored(loaded, c);
    }
}

// A bad value falls back to the default, not to the value before it.
TEST(SettingsKeys, BadValueReplacesAnEarlierGoodOne) {
    struct Case {
        const char* key;
        const char* good;
        const char* bad;
        const char* stored;
    };
    // With aspect_ratio the store goes from "3/3" for 21:9 to "2/2" for 21x9, the default 16:9.
    // Switches differ: an unknown word means off, so sharpening ends at 0 although its default is
    // on.
    const Case cases[] = {
        {"display_mode", "windowed", "Windowed", "1"},
        {"monitor", "3", "x", "-1"},
        {"output_resolution", "2560x1440", "10x10", "1920x1080"},
        {"aspect_ratio", "21:9", "21x9", "2/2"},
        {"frame_rate", "144", "75", "60"},
        {"render_resolution", "4k", "5k", "1/1"},
        {"audio_channels", "5.1", "5", "0"},
        {"sharpening", "0", "maybe", "0"},
        {"skip_intro", "1", "maybe", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        SettingsStore store;
        // Captured only to keep the messages out of the test log; the text is dropped.
        CaptureOutput([&] {
            ApplySettingsKey(store, c.key, c.good);
            ApplySettingsKey(store, c.key, c.bad);
        });
        EXPECT_EQ(Observe(store, c.key), c.stored);
    }
}

TEST(SettingsKeys, ParsersOnTheirOwn) {
    // The result is an index into the list of rates, not the rate: 30 is first, 240 is seventh,
    // and -1 means not listed.
    EXPECT_EQ(FindFrameRate(30), 0);
    EXPECT_EQ(FindFrameRate(240), 6);
    EXPECT_EQ(FindFrameRate(75), -1);
    // The outer parentheses are needed because the macro would otherwise split its arguments at
    // the commas inside the braces.
    EXPECT_EQ(ParseOutputResolution("3840x2160"), (std::pair<uint32_t, uint32_t>{3840, 2160}));
    EXPECT_EQ(ParseOutputResolution("3840*2160"), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    EXPECT_TRUE(ParseSettingsBool("tRuE"));
    EXPECT_FALSE(ParseSettingsBool("enabled"));
    EXPECT_EQ(ParseAudioChannels("7.1"), 3);
    // The parser does not trim. The blank at the end is refused here, while in a file the reader
    // would have dropped it first.
    EXPECT_EQ(ParseAudioChannels("7.1 "), 0);
}

} // namespace

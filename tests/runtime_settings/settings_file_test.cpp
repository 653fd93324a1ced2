// settings.ini on disk: reading with the environment overrides, the copy of the template, the
// file made from the defaults, and the rewrite that keeps every other line.

#include <algorithm>
#include <cctype>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings_test_support.h"
#include "tests/common/file_size_limit.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Names of files and folders directly inside `folder`. They are sorted because directory_iterator
// promises no order, and the tests compare the whole list so that a leftover temporary file shows
// up under whatever name it has.
std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The cast to unsigned char matters: std::toupper is undefined for a negative char.
std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture object for each test, so store_ starts from its defaults every
// time. Naming the settings file and writing it are separate steps, which lets a test point at a
// file or folder that does not exist.
class SettingsFile : public testing::Test {
protected:
    // DUSKREND_CONFIG names `name` in the temporary folder.
    std::string UseConfig(const std::string& name = "settings.ini") {
        config_ = (folder_.path() / name).string();
        env_.Set("DUSKREND_CONFIG", config_);
        return config_;
    }
    std::string Write(const std::string& name, const std::string& text) {
        return folder_.Write(name, text).string();
    }
    // Returns what loading printed, so that the messages can be compared word for word along with
    // the values in store_.
    std::string Load() {
        return CaptureOutput([&] { LoadSettings(store_); });
    }

    TempFolder folder_;
    SettingsEnvironment env_;
    SettingsStore store_;
    std::string config_;
};

TEST_F(SettingsFile, LinesAreReadAsKeyEqualsValue) {
    const std::string path = UseConfig();
    Write("settings.ini",
          "# the player's file\r\n"
          "\n"
          "display_mode=windowed   \t\r\n"
          "vsync = 0\n"
          "#tearing=1\n"
          "no equals sign here\n"
          "  \t \n"
          "frame_rate=75\n"
          "monitor=2\n"
          "render_resolution=4K\n"
          "title_back_exits=0\n"
          "=orphan\n"
          "aspect_ratio=21:9=x\n"
          "output_resolution=2560x1440");  // no line feed at the end
    // Messages come in the order of the lines, and the path read comes last. "vsync = 0" gives the
    // key "vsync " with its blank, hence the space before the line feed in the first message.
    // "=orphan" has an empty key. The aspect ratio line is split at its first equals sign, so its
    // value is "21:9=x". Comments, blank lines and the line without an equals sign are passed over
    // silently.
    const std::string out = Load();
    EXPECT_EQ(out,
              "Settings: unknown key vsync \n"
              "Settings: frame_rate=75 is not 30, 60, 90, 120, 144, 180 or 240; using 60\n"
              "Settings: unknown key \n"
              "Settings: aspect_ratio=21:9=x is not 4:3, 16:10, 16:9, 21:9 or 32:9; using 16:9\n"
              "Settings: " + path + "\n");
    // The blanks, tab and carriage return after "windowed" are not part of the value.
    EXPECT_EQ(Observe(store_, "display_mode"), "0");
    EXPECT_EQ(Observe(store_, "vsync"), "1");  // the line with blanks set nothing
    EXPECT_EQ(Observe(store_, "tearing"), "0");
    EXPECT_EQ(Observe(store_, "frame_rate"), "60");
    EXPECT_EQ(Observe(store_, "monitor"), "2");
    // Loading also sets the monitor used at the start, not just the current one.
    EXPECT_EQ(store_.monitor_at_start.load(), 2);
    EXPECT_EQ(Observe(store_, "render_resolution"), "3/3");
    EXPECT_EQ(Observe(store_, "title_back_exits"), "0");
    EXPECT_EQ(Observe(store_, "output_resolution"), "2560x1440");
    // Nothing to create: the file exists and was not rewritten.
    EXPECT_EQ(TempFolder::Read(path).substr(0, 20), "# the player's file\r");
}

// A line longer than any buffer is still one line: its tail is not read as a key of its own.
TEST_F(SettingsFile, LongLinesStayWhole) {
    UseConfig();
    const std::string long_comment = "# " + std::string(3000, 'x') + "\n";
    // All of this is one value for display_mode, including the "vsync=0" at its end. It is not
    // accepted, so display_mode stays at 1, and the load prints no message about it.
    const std::string long_value = "display_mode=" + std::string(2000, 'y') + "vsync=0\n";
    Write("settings.ini", long_comment + "vsync=0" + std::string(1500, ' ') + "\n" + long_value);
    EXPECT_EQ(Load(), "Settings: " + config_ + "\n");
    EXPECT_EQ(Observe(store_, "vsync"), "0");
    EXPECT_EQ(Observe(store_, "display_mode"), "1");

    store_.vsync.store(true);
    CaptureOutput([&] { SaveDisplaySettings(store_); });
    // The long comment is copied whole. The vsync and display_mode lines are replaced where they
    // stand, which also removes the 1500 blanks, and the seven display keys the file lacked follow
    // at the end.
    EXPECT_EQ(TempFolder::Read(config_),
              long_comment +
                  "vsync=1\n"
                  "display_mode=borderless\n"
                  "monitor=\n"
                  "aspect_ratio=16:9\n"
                  "output_resolution=1920x1080\n"
                  "tearing=0\n"
                  "frame_rate=60\n"
                  "render_resolution=1080p\n"
                  "sharpening=1\n");
}

// Each key's override wins over the file; an empty variable does not count.
TEST_F(SettingsFile, EnvironmentOverridesEveryKey) {
    // The file and the environment give values that are stored differently, so the result tells
    // which of the two was used.
    struct Sample {
        const char* file_value;
        const char* env_value;
        const char* stored;  // with the override
        const char* stored_from_file;
    };
    const std::map<std::string, Sample> samples = {
        {"display_mode", {"windowed", "fullscreen", "2", "0"}},
        {"vsync", {"1", "0", "0", "1"}},
        {"tearing", {"0", "yes", "1", "0"}},
        {"monitor", {"1", "3", "3", "1"}},
        {"window", {"1280x720", "2560x1080", "2560x1080", "1280x720"}},
        {"output_resolution", {"1280x720", "3440x1440", "3440x1440", "1280x720"}},
        {"aspect_ratio", {"4:3", "32:9", "4/4", "0/0"}},
        {"audio_channels", {"stereo", "7.1", "3", "1"}},
        {"skip_intro", {"1", "off", "0", "1"}},
        {"frame_rate", {"30", "144", "144", "30"}},
        {"title_back_exits", {"0", "true", "1", "0"}},
        {"render_resolution", {"1080p", "1440p", "2/2", "1/1"}},
        {"sharpening", {"0", "on", "1", "0"}},
    };
    UseConfig();
    for (size_t i = 0; i < kSettingsKeyCount; ++i) {
        const std::string key{kSettingsKeys[i].key};
        SCOPED_TRACE(key);
        // The loop runs over the real key table, so a key added there without a sample fails here
        // instead of going untested.
        ASSERT_EQ(samples.count(key), 1u) << "no sample for this key";
        const Sample& sample = samples.at(key);
        // The variable's name follows from the key: frame_rate is overridden by
        // DUSKREND_FRAME_RATE.
        EXPECT_EQ(kSettingsKeys[i].environment, "DUSKREND_" + Upper(key));
        Write("settings.ini", key + "=" + sample.file_value + "\n");
        // The second pass sets the variable to an empty string rather than removing it, and the
        // file's value must come through.
        for (const bool set : {true, false}) {
            env_.Set(kSettingsKeys[i].environment, set ? sample.env_value : "");
            // A new store for each pass, so that a value left by the override cannot pass for one
            // read from the file.
            SettingsStore store;
            CaptureOutput([&] { LoadSettings(store); });
            EXPECT_EQ(Observe(store, key), set ? sample.stored : sample.stored_from_file);
        }
        env_.Unset(kSettingsKeys[i].environment);
    }
}

TEST_F(SettingsFile, OutputResolutionOverrideWinsOverTheOldName) {
    UseConfig();
    Write("settings.ini", "output_resolution=1280x720\n");
    // The file and the two variables hold three different sizes, so the one stored identifies its
    // source. DUSKREND_WINDOW belongs to the old key "window", which sets the same resolution.
    env_.Set("DUSKREND_OUTPUT_RESOLUTION", "2560x1440");
    env_.Set("DUSKREND_WINDOW", "3840x2160");
    Load();
    EXPECT_EQ(Observe(store_, "output_resolution"), "2560x1440");
}

TEST_F(SettingsFile, TemplateIsCopiedWhenThePlayersFileIsMissing) {
    const std::string config = UseConfig("player/settings.ini");
    // The folder has to be there already: loading does not create it for the copy.
    fs::create_directories(folder_.path() / "player");
    const std::string template_text = "# made by the setup program\r\nvsync=0\nextra line\n";
    const std::string default_path = Write("template.ini", template_text);
    env_.Set("DUSKREND_CONFIG_DEFAULT", default_path);
    // The two paths differ until the player's file exists: reading falls back to the template,
    // while saving already goes to the player's file.
    EXPECT_EQ(SettingsReadPath(), default_path);
    EXPECT_EQ(SettingsWritePath(), config);

    EXPECT_EQ(Load(), "Settings: " + default_path + "\nSettings: changes are saved to " + config +
                          "\nSettings: copied " + default_path + " to " + config + "\n");
    // The copy is exact, with its carriage return and the line that is no setting. It is not the
    // rewrite done by SaveDisplaySettings, which would drop the one and append the missing display
    // keys.
    EXPECT_EQ(TempFolder::Read(config), template_text);
    EXPECT_EQ(Observe(store_, "vsync"), "0");
    EXPECT_EQ(FolderEntries(folder_.path() / "player"), std::vector<std::string>{"settings.ini"});

    // From now on the player's file is the one read.
    EXPECT_EQ(SettingsReadPath(), config);
}

// The two cases fail at different points: with the folder missing the file cannot be created at
// all, and with the size limit writing stops at 16 KiB of a template a little over 64 KiB.
TEST_F(SettingsFile, TemplateCopyThatCannotBeWrittenLeavesNothing) {
    // Larger than the size limit below, which the captured output stays under.
    const std::string default_path =
        Write("template.ini", "vsync=0\n#" + std::string(64 * 1024, '-') + "\n");
    env_.Set("DUSKREND_CONFIG_DEFAULT", default_path);
    struct Case {
        const char* name;
        std::string config;
        rlim_t size_limit;  // 0: none
    };
    const Case cases[] = {
        {"FolderMissing", (folder_.path() / "missing" / "settings.ini").string(), 0},
        {"ShortWrite", (folder_.path() / "settings.ini").string(), 16 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.Set("DUSKREND_CONFIG", c.config);
        SettingsStore store;
        std::string out;
        if (c.size_limit != 0) {
            // The limit holds for this block alone, so it is gone before the results are checked.
            FileSizeLimit limit{c.size_limit};
            out = CaptureOutput([&] { LoadSettings(store); });
        } else {
            out = CaptureOutput([&] { LoadSettings(store); });
        }
        // The line about where changes are saved is printed before the copy is tried, so it
        // appears even though the copy then fails.
        EXPECT_EQ(out, "Settings: " + default_path + "\nSettings: changes are saved to " +
                           c.config + "\nSettings: cannot write " + c.config + "\n");
        EXPECT_FALSE(fs::exists(c.config));
        // Listing the folder catches a partial copy under a temporary name as well as one under
        // the final name. It also shows that the folder "missing" was not created.
        EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"template.ini"});
        EXPECT_EQ(Observe(store, "vsync"), "0");  // the values read stay
    }
}

// A template that is named but absent counts the same as none. The new file holds the values in
// force after the overrides, so DUSKREND_VSYNC=0 is written as vsync=0 and stays in the file when
// the variable is gone. Values are written in their own spelling, not the one given: 2160P becomes
// 4k.
TEST_F(SettingsFile, MadeFromTheDefaultsWhenNeitherFileExists) {
    struct Case {
        const char* name;
        const char* default_file;  // nullptr: DUSKREND_CONFIG_DEFAULT unset
        EnvList env;
        std::string text;
    };
    const Case cases[] = {
        {"NoTemplate", nullptr, {}, kDefaultDisplayLines},
        {"TemplateMissing", "nowhere.ini", {}, kDefaultDisplayLines},
        {"WithOverrides",
         nullptr,
         {{"DUSKREND_VSYNC", "0"}, {"DUSKREND_MONITOR", "1"}, {"DUSKREND_RENDER_RESOLUTION", "2160P"}},
         "display_mode=borderless\nmonitor=1\naspect_ratio=16:9\noutput_resolution=1920x1080\n"
         "vsync=0\ntearing=0\nframe_rate=60\nrender_resolution=4k\nsharpening=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty folder, because a file made by the case before would be read
        // instead of created.
        TempFolder folder;
        SettingsEnvironment env;
        const std::string config = (folder.path() / "settings.ini").string();
        env.Set("DUSKREND_CONFIG", config);
        if (c.default_file != nullptr) {
            env.Set("DUSKREND_CONFIG_DEFAULT", (folder.path() / c.default_file).string());
        }
        for (const auto& [name, value] : c.env) {
            env.Set(name, value);
        }
        SettingsStore store;
        const std::string out = CaptureOutput([&] { LoadSettings(store); });
        // No line names a path that was read, since neither file was there.
        EXPECT_EQ(out, "Settings: saved display settings to " + config + "\n");
        EXPECT_EQ(TempFolder::Read(config), c.text);
        EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"settings.ini"});
    }
}

// Without DUSKREND_CONFIG nothing is created in the working folder at load; a template is read
// and changes would go to settings.ini there.
TEST_F(SettingsFile, NoFileIsMadeWithoutAConfigPath) {
    // The template has its own folder because folder_ becomes the working folder and must still be
    // empty at the end.
    TempFolder templates;
    const std::string default_path = templates.Write("template.ini", "frame_rate=30\n").string();
    const fs::path previous = fs::current_path();
    fs::current_path(folder_.path());
    // UseConfig is not called in this test. The first load has no template either, so it reads
    // nothing, prints nothing and makes no file.
    const std::string out = Load();
    env_.Set("DUSKREND_CONFIG_DEFAULT", default_path);
    SettingsStore with_template;
    const std::string out_with_template = CaptureOutput([&] { LoadSettings(with_template); });
    // The working folder belongs to the whole process, so it is put back for the tests that
    // follow.
    fs::current_path(previous);

    EXPECT_EQ(out, "");
    EXPECT_EQ(out_with_template,
              "Settings: " + default_path + "\nSettings: changes are saved to settings.ini\n");
    EXPECT_EQ(Observe(with_template, "frame_rate"), "30");
    EXPECT_TRUE(FolderEntries(folder_.path()).empty());
    // A relative name: where a save lands depends on the working folder at that moment.
    EXPECT_EQ(SettingsWritePath(), "settings.ini");
}

// The rewrite walks the old lines in order, replaces the value of each display key at its first
// line and copies everything else. Display keys it did not meet are appended in the order of the
// snapshot.
TEST_F(SettingsFile, RewriteKeepsEveryOtherLine) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // Applied to a store that never loaded the file, so keys not listed here are saved with
        // their defaults whatever the file says.
        std::vector<std::pair<std::string, std::string>> changes;  // applied before saving
        std::string text;
    };
    // In the first case display_mode and vsync change in place and seven keys are appended, while
    // skip_intro and audio_channels stay as they were because they are not display keys. A
    // "window" line turns into output_resolution at the same spot and counts as that key, so no
    // second one is appended. A second line of a key is kept unchanged. A blank before or after
    // the key makes it a different key, so " monitor=1" is kept and a proper monitor line is
    // added. Monitor -1 is written as an empty value.
    const Case cases[] = {
        {"CommentsAndUnknownKeysKept",
         {"# display", "display_mode=windowed", "", "skip_intro=0", "player_note=hello", "[section]",
          "vsync=1", "audio_channels=5.1"},
         {{"vsync", "0"}, {"display_mode", "fullscreen"}},
         "# display\ndisplay_mode=fullscreen\n\nskip_intro=0\nplayer_note=hello\n[section]\nvsync=0\n"
         "audio_channels=5.1\nmonitor=\naspect_ratio=16:9\noutput_resolution=1920x1080\ntearing=0\n"
         "frame_rate=60\nrender_resolution=1080p\nsharpening=1\n"},
        {"OldWindowKeyRenamed",
         {"window=2560x1440"},
         {{"window", "2560x1440"}},
         "output_resolution=2560x1440\ndisplay_mode=borderless\nmonitor=\naspect_ratio=16:9\n"
         "vsync=1\ntearing=0\nframe_rate=60\nrender_resolution=1080p\nsharpening=1\n"},
        {"OnlyTheFirstLineOfAKey",
         {"display_mode=windowed", "display_mode=fullscreen"},
         {{"display_mode", "windowed"}},
         "display_mode=windowed\ndisplay_mode=fullscreen\nmonitor=\naspect_ratio=16:9\n"
         "output_resolution=1920x1080\nvsync=1\ntearing=0\nframe_rate=60\nrender_resolution=1080p\n"
         "sharpening=1\n"},
        {"BlanksMakeAnotherKey",
         {"vsync = 0", "#vsync=0", " monitor=1"},
         {},
         "vsync = 0\n#vsync=0\n monitor=1\n" + std::string{kDefaultDisplayLines}},
        {"ValuesWrittenAsSaved",
         {"render_resolution=4K", "monitor=-1", "frame_rate=144", "output_resolution=3440x1440"},
         {{"render_resolution", "2160p"}, {"monitor", "-1"}, {"frame_rate", "144"},
          {"output_resolution", "3440x1440"}, {"aspect_ratio", "21:9"}, {"sharpening", "off"},
          {"tearing", "on"}},
         "render_resolution=4k\nmonitor=\nframe_rate=144\noutput_resolution=3440x1440\n"
         "display_mode=borderless\naspect_ratio=21:9\nvsync=1\ntearing=1\nsharpening=0\n"},
        {"CarriageReturnsDropped",
         {"# note\r", "vsync=1\r\r", "other=x \r"},
         {},
         "# note\nvsync=1\nother=x \ndisplay_mode=borderless\nmonitor=\naspect_ratio=16:9\n"
         "output_resolution=1920x1080\ntearing=0\nframe_rate=60\nrender_resolution=1080p\n"
         "sharpening=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = UseConfig();
        Write("settings.ini", JoinLines(c.lines));
        SettingsStore store;
        // Captured apart from the save, so that anything printed while applying the changes stays
        // out of the text compared below.
        CaptureOutput([&] {
            for (const auto& [key, value] : c.changes) {
                ApplySettingsKey(store, key, value);
            }
        });
        const std::string out = CaptureOutput([&] {
            // The save runs while this thread holds the store's mutex, so SaveDisplaySettings has
            // to work for a caller that already has it.
            const std::lock_guard lock{store.mutex};
            SaveDisplaySettings(store);
        });
        EXPECT_EQ(out, "Settings: saved display settings to " + config + "\n");
        EXPECT_EQ(TempFolder::Read(config), c.text);
        // A successful save also records the values it wrote.
        EXPECT_EQ(store.saved_snapshot, BuildDisplaySnapshot(store));
        EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"settings.ini"});
    }
}

// A file whose only line uses the old key, loaded and saved as the window thread does at its end.
TEST_F(SettingsFile, OldKeyFileLoadedAndSaved) {
    UseConfig();
    Write("settings.ini", "window=2560x1440\n");
    Load();
    EXPECT_EQ(Observe(store_, "output_resolution"), "2560x1440");
    // Nothing changed since loading: no rewrite.
    EXPECT_EQ(CaptureOutput([&] { SaveDisplaySettingsIfChanged(store_); }), "");
    // The old key alone is no reason to write: it stays in the file until a display value changes.
    EXPECT_EQ(TempFolder::Read(config_), "window=2560x1440\n");

    store_.vsync.store(false);
    EXPECT_EQ(CaptureOutput([&] { SaveDisplaySettingsIfChanged(store_); }),
              "Settings: saved display settings to " + config_ + "\n");
    // The size read under the old key is written under the new one, on the same line.
    EXPECT_EQ(TempFolder::Read(config_),
              "output_resolution=2560x1440\ndisplay_mode=borderless\nmonitor=\naspect_ratio=16:9\n"
              "vsync=0\ntearing=0\nframe_rate=60\nrender_resolution=1080p\nsharpening=1\n");
    // The save above brought the record up to date, so the same values are not written twice.
    EXPECT_EQ(CaptureOutput([&] { SaveDisplaySettingsIfChanged(store_); }), "");
}

// The rewrite goes through a temporary file: a failed write leaves the player's file as it was.
TEST_F(SettingsFile, FailedRewriteKeepsTheOldFile) {
    UseConfig();
    // Larger than the captured output, so that only the settings file meets the size limit.
    const std::string old_text =
        "# mine\nvsync=1\nsharpening=1\nmy_key=kept\n#" + std::string(16 * 1024, '-') + "\n";
    Write("settings.ini", old_text);
    Load();
    store_.vsync.store(false);
    std::string out;
    {
        // The vsync and sharpening lines keep their length, but seven display keys are missing
        // from the old text. Appending them takes the new file past a limit equal to the old size.
        FileSizeLimit limit{old_text.size()};  // the new file is longer than this
        out = CaptureOutput([&] { SaveDisplaySettingsIfChanged(store_); });
    }
    EXPECT_EQ(out, "Settings: cannot write " + config_ + "\n");
    // The old text is complete, so the failure came before the player's file was touched, and the
    // folder listing shows that the temporary file was removed.
    EXPECT_EQ(TempFolder::Read(config_), old_text);
    EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"settings.ini"});
    EXPECT_FALSE(store_.vsync.load());  // the values in memory stay

    // Once writing works again, the change is saved.
    EXPECT_EQ(CaptureOutput([&] { SaveDisplaySettingsIfChanged(store_); }),
              "Settings: saved display settings to " + config_ + "\n");
    // Nothing in the store changed between the two calls, so the second one writes only because
    // the failed save was not recorded as done.
    EXPECT_NE(TempFolder::Read(config_).find("vsync=0\n"), std::string::npos);
}

// A file the player cannot read is not replaced by one holding only the display keys, even in a
// folder where the replacement could be made.
TEST_F(SettingsFile, UnreadableFileIsNotReplaced) {
    const std::string config = UseConfig();
    Write("settings.ini", "my_key=kept\n");
    // Anyone may create files here, so the refusal has to come from failing to read the old file
    // and not from the folder.
    fs::permissions(folder_.path(), fs::perms{0777});
    fs::permissions(config, fs::perms::none);
    // EXPECT_EXIT runs the block in a child process, so the privileges given up there are still
    // held by the test program. They have to go because root can read a file whatever its
    // permission bits. Exit code 2 means they could not be dropped, 3 that the message was
    // different.
    EXPECT_EXIT(
        {
            if (!DropPrivileges()) {
                std::_Exit(2);
            }
            const std::string out = CaptureOutput([&] { SaveDisplaySettings(store_); });
            std::_Exit(out == "Settings: cannot write " + config + "\n" ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    // Readable again, so that the check below works for a user other than root too.
    fs::permissions(config, fs::perms{0644});
    EXPECT_EQ(TempFolder::Read(config), "my_key=kept\n");
    EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"settings.ini"});
}

// Saving does not create the folder either: the message is the only result, and folder_ stays
// empty.
TEST_F(SettingsFile, RewriteIntoAMissingFolderSaysSo) {
    const std::string config = UseConfig("missing/settings.ini");
    const std::string out = CaptureOutput([&] { SaveDisplaySettings(store_); });
    EXPECT_EQ(out, "Settings: cannot write " + config + "\n");
    EXPECT_TRUE(FolderEntries(folder_.path()).empty());
}

// The snapshot names an index beyond its table by the last entry.
TEST(SettingsSnapshot, IndicesAreClamped) {
    SettingsStore store;
    // Stored directly, because values like these are meant to bypass the checks made when a
    // setting is read from text.
    store.display_mode.store(7);
    // An index below the table counts as its first entry, so -2 is saved as 4:3.
    store.aspect_ratio.store(-2);
    store.render_resolution.store(9);
    // The monitor is a number without a table of names: a negative one is saved as an empty value,
    // not raised to 0.
    store.monitor.store(-5);
    const DisplaySnapshot snapshot = BuildDisplaySnapshot(store);
    // One entry for each display key, in the order in which a new file lists them. The size is
    // asserted first because the checks below index up to 7.
    ASSERT_EQ(snapshot.size(), 9u);
    EXPECT_EQ(snapshot[0], (std::pair<std::string, std::string>{"display_mode", "fullscreen"}));
    EXPECT_EQ(snapshot[1], (std::pair<std::string, std::string>{"monitor", ""}));
    EXPECT_EQ(snapshot[2], (std::pair<std::string, std::string>{"aspect_ratio", "4:3"}));
    EXPECT_EQ(snapshot[7], (std::pair<std::string, std::string>{"render_resolution", "4k"}));
}

} // namespace

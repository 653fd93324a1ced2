/*
 * Pins down how the setup reads its state from small files: the saved folders in paths.ini, the
 * markers of a finished install, the skip-intro setting, existing saves and the update folder, and
 * also how report lines become progress lines. The file tests build what they need in a
 * TempFolder, hand its path to the setup function and compare the result, mostly over tables of
 * named cases.
 */
#include <gtest/gtest.h>

#include "setup/core/paths.h"
#include "setup/core/state_files.h"
#include "tests/setup/setup_test_support.h"

namespace {

namespace fs = std::filesystem;

// One paths.ini and what reading it gives. An expected value of nullopt means the whole file is
// refused, as when game or save is missing; an absent update is an empty string, because update is
// optional.
struct PathsCase {
    const char* name;
    std::string file;
    std::optional<setup::SavedPaths> expected; // paths relative to the setup folder start with "@/"
};

// The temporary folder's name isn't known when the table is written, so "@/" stands for it.
// substr(1) drops only the "@": with the setup folder /tmp/a, "@/dump" becomes /tmp/a/dump. Other
// values pass through unchanged.
std::string Resolve(const std::string& setup_folder, const std::string& value) {
    return value.starts_with("@/") ? setup_folder + value.substr(1) : value;
}

TEST(SetupStateFiles, PathsIniIsReadLikeTheInstallWritesIt) {
    const PathsCase cases[] = {
        {"as written, with an update",
         "; Written by duskrend-setup\r\n[paths]\r\ngame=/games/dump\r\nsave=/saves\r\nupdate=/games/patch\r\n",
         setup::SavedPaths{"/games/dump", "/saves", "/games/patch"}},
        {"only game and save", "game=/g\nsave=/s\n", setup::SavedPaths{"/g", "/s", ""}},
        {"byte-order mark", "\xEF\xBB\xBFgame=/g\r\nsave=/s\r\n", setup::SavedPaths{"/g", "/s", ""}},
        {"relative values join the setup folder", "game=dump\nsave=./save/\n",
         setup::SavedPaths{"@/dump", "@/save", ""}},
        {"quoted value with trailing separator", "game=\"/games/Dump/\"\nsave=/s", setup::SavedPaths{"/games/Dump", "/s", ""}},
        {"keys in any case, trimmed", "  GAME = /g \nSave=/s\n", setup::SavedPaths{"/g", "/s", ""}},
        {"later lines win", "game=/old\nsave=/s\ngame=/new\n", setup::SavedPaths{"/new", "/s", ""}},
        {"comments change nothing", "game=/g\nsave=/s\n;game=/old\n#save=/x\n", setup::SavedPaths{"/g", "/s", ""}},
        {"empty value is ignored", "game=/g\nsave=/s\nsave=\n", setup::SavedPaths{"/g", "/s", ""}},
        {"no save line", "game=/g\nupdate=/u\n", std::nullopt},
        {"empty save", "game=/g\nsave=\"\"\n", std::nullopt},
        {"no game line", "save=/s\n", std::nullopt},
        {"a byte-order mark inside is no mark", "game=/g\n\xEF\xBB\xBFsave=/s\n", std::nullopt},
        {"other keys ignored", "game=/g\nsave=/s\ncache=/c\n", setup::SavedPaths{"/g", "/s", ""}},
    };
    TempFolder folder;
    const std::string setup_folder = Str(folder.path());
    for (const PathsCase& c : cases) {
        folder.Write("paths.ini", c.file);
        const std::optional<setup::SavedPaths> got = setup::read_paths_ini(setup_folder);
        // This is an ASSERT because the comparisons below dereference c.expected whenever got
        // holds a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->game, Resolve(setup_folder, c.expected->game)) << c.name;
            EXPECT_EQ(got->save, Resolve(setup_folder, c.expected->save)) << c.name;
            EXPECT_EQ(got->update, Resolve(setup_folder, c.expected->update)) << c.name;
        }
    }
}

TEST(SetupStateFiles, MissingOrUnreadablePathsIni) {
    TempFolder folder;
    EXPECT_FALSE(setup::read_paths_ini(Str(folder.path())));
    // A folder of that name exists but has no lines to read, which tells a check for existence
    // from a check for a regular file.
    fs::create_directory(folder.path() / "paths.ini");
    EXPECT_FALSE(setup::read_paths_ini(Str(folder.path()))) << "a folder is not a regular file";
    EXPECT_FALSE(setup::try_read_paths_ini(Str(folder.path())));
}

// One change made to a folder that is fully set up, and whether it still counts as set up
// afterwards.
struct SetUpCase {
    const char* name;
    std::function<void(TempFolder&)> change;
    bool set_up;
};

TEST(SetupStateFiles, IsSetUpNeedsPathsRuntimeAndEqualMarkers) {
    const SetUpCase cases[] = {
        {"complete", [](TempFolder&) {}, true},
        {"no paths.ini", [](TempFolder& f) { fs::remove(f.path() / "paths.ini"); }, false},
        {"paths.ini without save", [](TempFolder& f) { f.Write("paths.ini", "game=/g\n"); }, false},
        {"no runtime", [](TempFolder& f) { fs::remove(f.path() / setup::kRuntimeProgramName); }, false},
        {"no prepared marker", [](TempFolder& f) { fs::remove(f.path() / "game/release.txt"); }, false},
        {"markers differ by one byte", [](TempFolder& f) { f.Write("game/release.txt", "release 1.0.6\r\n"); }, false},
        {"markers differ in line endings", [](TempFolder& f) { f.Write("game/release.txt", "release 1.0.5\n"); }, false},
        {"marker is a folder", [](TempFolder& f) {
             fs::remove(f.path() / "game/release.txt");
             fs::create_directory(f.path() / "game/release.txt");
         }, false},
    };
    for (const SetUpCase& c : cases) {
        // The changes delete and overwrite files, so each case starts from a new complete folder.
        TempFolder folder;
        // The two folders named here are not created. The "complete" case still expects true, so
        // the answer rests on the lines of paths.ini and not on the folders behind them.
        folder.Write("paths.ini", "game=/nowhere/dump\r\nsave=/nowhere/save\r\n");
        folder.Write(setup::kRuntimeProgramName, "runtime");
        // The two markers start out equal byte for byte. The comparison is that strict: "\n" in
        // place of "\r\n" already makes the install count as not set up.
        folder.Write("release.txt", "release 1.0.5\r\n");
        folder.Write("game/release.txt", "release 1.0.5\r\n");
        c.change(folder);
        EXPECT_EQ(setup::is_set_up(Str(folder.path())), c.set_up) << c.name;
    }
}

struct SkipIntroCase {
    const char* name;
    std::optional<std::string> setup_settings;
    std::optional<std::string> save_settings;
    bool skip;
};

// With "volume=3" in the save folder the setup folder's skip_intro=0 is not consulted, and the
// default, on, applies. Once the key is present, an unknown value such as "2" or an empty one
// means off.
TEST(SetupStateFiles, SkipIntroComesFromOneSettingsFile) {
    const SkipIntroCase cases[] = {
        {"no settings at all", std::nullopt, std::nullopt, true},
        {"setup folder says off", "skip_intro=0\r\n", std::nullopt, false},
        {"save folder wins, and only it is read", "skip_intro=0\r\n", "volume=3\r\n", true},
        {"save folder says off", "skip_intro=1\r\n", "skip_intro=0\r\n", false},
        {"Yes", "skip_intro = Yes\r\n", std::nullopt, true},
        {"ON", "skip_intro=ON", std::nullopt, true},
        {"true", "skip_intro=\"true\"", std::nullopt, true},
        {"2", "skip_intro=2\r\n", std::nullopt, false},
        {"empty", "skip_intro=\r\n", std::nullopt, false},
    };
    for (const SkipIntroCase& c : cases) {
        TempFolder folder;
        if (c.setup_settings) folder.Write("settings.ini", *c.setup_settings);
        if (c.save_settings) folder.Write("save/settings.ini", *c.save_settings);
        EXPECT_EQ(setup::read_skip_intro(Str(folder.path()), Str(folder.path() / "save")), c.skip) << c.name;
    }
}

// The steps go from no savedata, through a file of that name and an empty folder, to a folder with
// one entry; only the last counts as saves.
TEST(SetupStateFiles, HasSavesNeedsANonEmptySavedataFolder) {
    TempFolder folder;
    const std::string save = Str(folder.path());
    EXPECT_FALSE(setup::has_saves(save));
    folder.Write("savedata", "a file, not a folder");
    EXPECT_FALSE(setup::has_saves(save));
    fs::remove(folder.path() / "savedata");
    fs::create_directory(folder.path() / "savedata");
    EXPECT_FALSE(setup::has_saves(save));
    folder.Write("savedata/SLOT0/sce_sys/param.sfo", "x");
    EXPECT_TRUE(setup::has_saves(save));
}

TEST(SetupStateFiles, PrepareUpdateFolderFindsTheUpdateOrOneLevelBelow) {
    TempFolder folder;
    const std::string update_root = Str(folder.path() / "update");
    EXPECT_EQ(setup::prepare_update_folder(""), "");
    EXPECT_EQ(setup::prepare_update_folder(update_root), "") << "missing folder";
    fs::create_directories(folder.path() / "update/notes");
    folder.Write("update/readme.txt", "x");
    EXPECT_EQ(setup::prepare_update_folder(update_root), "") << "nothing qualifies";
    folder.Write("update/deeper/CUSA98765-patch/eboot.bin", "x");
    folder.Write("update/deeper/CUSA98765-patch/sce_sys/param.sfo", "x");
    EXPECT_EQ(setup::prepare_update_folder(update_root), "") << "only entries directly inside count";
    folder.Write("update/CUSA98765-patch/eboot.bin", "x");
    folder.Write("update/CUSA98765-patch/sce_sys/param.sfo", "x");
    EXPECT_EQ(setup::prepare_update_folder(update_root), update_root + "/CUSA98765-patch");
    const std::string patch = update_root + "/CUSA98765-patch";
    EXPECT_EQ(setup::prepare_update_folder(patch), patch) << "an update folder is its own answer";
    // folder.path() now holds "update", which has no eboot.bin of its own, and the link. The link
    // is the entry that qualifies, and the answer is the link's path and not its target.
    fs::create_directory_symlink(patch, folder.path() / "linked");
    EXPECT_EQ(setup::prepare_update_folder(Str(folder.path())), Str(folder.path()) + "/linked")
        << "links are followed";
}

// A report line is matched from its first character, indentation included: two spaces belong to "
// Linked modules", while a tab or a lower-case letter there breaks the match. A bare "prepared"
// without a path isn't a step either, and an empty result means no progress to report.
TEST(SetupStateFiles, ProgressLinesForReportLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"Preparing the game from /games/dump", "progress 0.05 Reading your copy"},
        {"  AppContent profile: 12 entries", "progress 0.45 Linking the game"},
        {"  Linked modules: 7", "progress 0.75 Checking your CPU"},
        {"prepared /opt/duskrend/game", "progress 0.9 Writing the settings"},
        {"wrote    paths.ini (game /g, save /s)", "progress 1 Ready"},
        {"wrote    settings.ini", ""},
        // An outside program's lines come indented: it cannot mark the setup's own steps.
        {"  wrote    paths.ini (game /g, save /s)", ""},
        {"  Preparing the game from /games/dump", ""},
        {"  prepared /opt/duskrend/game", ""},
        {"  progress 1 Ready", ""},
        {"wrote paths.ini", ""},
        {"\tLinked modules", ""},
        {"linked modules", ""},
        {"prepared", ""},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [line, progress] : cases) {
        EXPECT_EQ(setup::progress_line_for(line), progress) << line;
    }
}

// Both sides depend on where the test program lies, so the test checks the relation and no fixed
// path.
TEST(SetupStateFiles, DefaultSaveFolderLiesBesideTheProgram) {
    EXPECT_EQ(setup::default_save_folder(), setup::own_folder() + "/save");
}

} // namespace

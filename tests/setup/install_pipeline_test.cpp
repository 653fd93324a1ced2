// The install pipeline in this process, over a temporary tree with stub child programs.
#include <gtest/gtest.h>

#include <unistd.h>

#include "setup/core/setup_error.h"
#include "setup/install/folder_checks.h"
#include "setup/install/install_pipeline.h"
#include "setup/install/python_command.h"
#include "tests/setup/setup_tree.h"

namespace {

namespace fs = std::filesystem;
using setup_tree::SetupTree;

struct InstallRun {
    // Filled while the install runs, so after a failure it still holds the lines reported up to
    // that point.
    std::vector<std::string> log;
    std::string error; // the setup error's message; empty on success
};

// Turns a thrown setup::Error into text, so that a test can compare the message and still look at
// the log. Other exceptions pass through and fail the test.
InstallRun Install(const setup::InstallRequest& request) {
    InstallRun run;
    try {
        setup::run_install(request, [&](const std::string& line) { run.log.push_back(line); });
    } catch (const setup::Error& e) {
        run.error = e.message;
    }
    return run;
}

// Names only the three folders. The update, the skip-intro choice and the copying of saves stay at
// the request's defaults, and a test sets the ones it examines.
setup::InstallRequest RequestFor(const SetupTree& tree) {
    setup::InstallRequest request;
    request.setup_dir = tree.release();
    request.game = tree.dump();
    request.save = tree.saves();
    return request;
}

// Matches a whole line exactly, so a false result rules out only that very text.
bool Logged(const InstallRun& run, const std::string& line) {
    return std::find(run.log.begin(), run.log.end(), line) != run.log.end();
}

// Dots are removed first, by text alone, and links are followed after that, as far as the path
// exists. So `other/link/new/deeper` becomes `dump/sce_sys/new/deeper` and lies in the dump, while
// `other/link/../x` is just `other/x`. A folder counts as within itself, and the `dumpling` row
// shows that a shared beginning of a name is not enough.
TEST(SetupFolderChecks, WithinComparesPlacedFolders) {
    TempFolder t;
    fs::create_directories(t.path() / "dump/sce_sys");
    fs::create_directories(t.path() / "other");
    fs::create_directory_symlink(t.path() / "dump/sce_sys", t.path() / "other/link");
    // A relative link is read from the folder that holds it, so `../dump` in `other` leads to the
    // same `dump`.
    fs::create_directory_symlink("../dump", t.path() / "other/relative-link");
    const std::string root = Str(t.path());
    const struct {
        std::string a, b;
        bool within;
    } cases[] = {
        {root + "/dump", root + "/dump", true},
        {root + "/dump/", root + "/dump", true},
        {root + "/dump/sce_sys", root + "/dump", true},
        {root + "/dump/not/made/yet", root + "/dump", true},
        {root + "/dump", root + "/dump/sce_sys", false},
        {root + "/dumpling", root + "/dump", false},
        {root + "/Dump", root + "/dump", false},  // file names differ in letter case here
        {root + "/other/link", root + "/dump", true},
        {root + "/other/link/new/deeper", root + "/dump", true},
        {root + "/other/relative-link/x", root + "/dump", true},
        {root + "/other/link/../x", root + "/dump", false},  // lexically other/x
        {root + "/other", root + "/dump", false},
        {root + "/anything", "/", true},
        {"/", root, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setup::is_within(c.a, c.b), c.within) << c.a << " in " << c.b;
    }
    EXPECT_TRUE(setup::same_place(root + "/other/relative-link", root + "/dump/"));
    // The link lands in `dump/sce_sys`, which is inside the dump but is not the dump itself.
    EXPECT_FALSE(setup::same_place(root + "/other/link", root + "/dump"));
}

// Line breaks are found anywhere in a path, but the trimming check looks at the end alone:
// `/"a"/b` and ` /a` pass, and `/a b\t` does not. Empty items are kept when a list is joined,
// which is why the third list starts with a comma.
TEST(SetupFolderChecks, ListsAndLineBreaks) {
    EXPECT_EQ(setup::join_with_commas({}), "");
    EXPECT_EQ(setup::join_with_commas({"a"}), "a");
    EXPECT_EQ(setup::join_with_commas({"", "b", "c"}), ", b, c");
    for (const char* path : {"/a\nb", "/a\rb", "\n", "/a\r\n"}) {
        EXPECT_TRUE(setup::has_line_break(path)) << path;
    }
    EXPECT_FALSE(setup::has_line_break("/a\tb c"));
    for (const char* path : {"/a ", "/a\t", "/a\"", "/a b\t"}) {
        EXPECT_TRUE(setup::has_trimmed_end(path)) << path;
    }
    for (const char* path : {"", "/a b", "/\"a\"/b", " /a"}) {
        EXPECT_FALSE(setup::has_trimmed_end(path)) << path;
    }
}

TEST(SetupPython, OnlyAbsoluteSearchPathEntriesCount) {
    TempFolder t;
    const auto program = [&](const std::string& relative, fs::perms mode = fs::perms{0755}) {
        const fs::path file = t.Write(relative, "#!/bin/sh\n");
        fs::permissions(file, mode);
        return Str(file);
    };
    const std::string root = Str(t.path());
    // These two can be reached only through an empty entry, `.` or `bin`, read against the working
    // folder. The test moves into `cwd` so that such a lookup would succeed and be noticed.
    program("cwd/python3");
    program("cwd/bin/python3");
    const std::string first = program("first/python");
    const std::string second = program("second/python3");
    // Neither of the next two may be taken: the file has no execute permission, and the other
    // `python3` is a folder, whose execute bits mean something else.
    program("plain/python3", fs::perms{0644});
    fs::create_directories(t.path() / "folder/python3");

    // The working folder belongs to the whole process, so it is put back at the end for the tests
    // that follow.
    const fs::path before = fs::current_path();
    fs::current_path(t.path() / "cwd");
    // In the second row the empty entry, `.` and `bin` are passed over and `second` supplies
    // python3. In the fifth, `cwd/../second` must come back as plain `second/python3`, so the
    // result is in normal form.
    const struct {
        std::string search_path;
        std::string python3, python;
    } cases[] = {
        {"", "", ""},
        {":.:bin:" + root + "/second", second, ""},
        {root + "/plain:" + root + "/folder:" + root + "/second::", second, ""},
        {root + "/first:" + root + "/second", second, first},
        {root + "/first/:" + root + "/cwd/../second", second, first},
        {"::", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setup::find_on_search_path("python3", c.search_path), c.python3) << c.search_path;
        EXPECT_EQ(setup::find_on_search_path("python", c.search_path), c.python) << c.search_path;
    }
    // python3 wins over python, whatever the order of their folders.
    EXPECT_EQ(setup::python_command(root + "/prepare", root + "/first:" + root + "/second"),
              std::vector<std::string>{second});
    EXPECT_EQ(setup::python_command(root + "/prepare", root + "/first"), std::vector<std::string>{first});
    // An empty list, not an error, says that no interpreter was found.
    EXPECT_TRUE(setup::python_command(root + "/prepare", ".:bin").empty());
    // The release's own interpreter comes first.
    const std::string own = program("prepare/python/bin/python3");
    EXPECT_EQ(setup::private_python_of(root + "/prepare"), own);
    EXPECT_EQ(setup::python_command(root + "/prepare", root + "/second"), std::vector<std::string>{own});
    fs::current_path(before);
}

TEST(SetupInstall, ReportsEachStepAndReturnsTheRuntime) {
    SetupTree tree;
    setup::InstallRequest request = RequestFor(tree);
    // False is a choice of its own and writes `skip_intro=0`; a request that leaves the field
    // alone writes no value.
    request.skip_intro = false;
    std::vector<std::string> log;
    const std::string runtime =
        setup::run_install(request, [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(runtime, tree.runtime());
    // The order is part of the check: paths.ini is written last, after everything that can still
    // fail. Lines indented by two blanks come from the child programs, and the setup's own lines
    // start in the first column.
    const std::vector<std::string> expected = {
        "Preparing the game from " + tree.dump(),
        "  reading " + tree.dump(),
        "  AppContent profile written",
        "  Linked modules: 3",
        "  encoding utf-8",
        "  CPU: complete",
        "prepared " + tree.prepared(),
        "wrote    settings.ini",
        "set      skip_intro=0 in " + tree.release() + "/settings.ini",
        "wrote    paths.ini (game " + tree.dump() + ", save " + tree.saves() + ")",
    };
    EXPECT_EQ(log, expected);
    const std::string paths = tree.Read("release/paths.ini");
    EXPECT_EQ(paths, setup::paths_ini_text(tree.dump(), tree.saves(), ""));
    // Five comment lines, the section header, `game` and `save` make eight. Without an update
    // there is no ninth line.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), '\n'), 8);
}

TEST(SetupInstall, SettingsFilesAndTheSkipIntroChoice) {
    SetupTree tree;
    setup::InstallRequest request = RequestFor(tree);

    // No choice: neither file is touched.
    InstallRun run = Install(request);
    ASSERT_EQ(run.error, "");
    // The file was made from the template, whose own `skip_intro=0` stays when no choice is given.
    EXPECT_EQ(tree.Read("release/settings.ini"), "; settings\r\nskip_intro=0\r\nvsync=1\r\n");
    EXPECT_FALSE(Logged(run, "set      skip_intro=1 in " + tree.release() + "/settings.ini"));

    // A second run keeps the existing settings.ini; the save folder's own file gets the value too.
    tree.Write("release/settings.ini", "vsync=0\n");
    tree.Write("saves/settings.ini", "skip_intro=0\r\n");
    request.skip_intro = true;
    run = Install(request);
    ASSERT_EQ(run.error, "");
    EXPECT_FALSE(Logged(run, "wrote    settings.ini"));
    // The rewritten file had no such key, so the line is appended, with CR LF although the line
    // before it ends in a line feed alone.
    EXPECT_EQ(tree.Read("release/settings.ini"), "vsync=0\nskip_intro=1\r\n");
    EXPECT_EQ(tree.Read("saves/settings.ini"), "skip_intro=1\r\n");
    EXPECT_TRUE(Logged(run, "set      skip_intro=1 in " + tree.release() + "/settings.ini"));
    EXPECT_TRUE(Logged(run, "set      skip_intro=1 in " + tree.saves() + "/settings.ini"));
}

// The copy merges file by file into a savedata folder that may already be there: slot0 is missing
// and arrives, slot1 exists and keeps its text. Running the install again therefore does not put
// an older save over a newer one.
TEST(SetupInstall, OldSavesAreCopiedWithoutOverwriting) {
    SetupTree tree;
    tree.Write("old/savedata/slot0/data.bin", "old save");
    tree.Write("old/savedata/slot1/data.bin", "old other");
    tree.Write("saves/savedata/slot1/data.bin", "newer");
    setup::InstallRequest request = RequestFor(tree);
    request.copy_saves = true;
    request.copy_from = Str(tree.root() / "old");
    InstallRun run = Install(request);
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(Logged(run, "copied   saves from " + request.copy_from));
    EXPECT_EQ(tree.Read("saves/savedata/slot0/data.bin"), "old save");
    EXPECT_EQ(tree.Read("saves/savedata/slot1/data.bin"), "newer");

    // The same folder: nothing to copy and nothing said.
    request.copy_from = tree.saves() + "/";
    // The added separator makes the two texts differ, so a plain comparison of strings would take
    // them for two folders.
    run = Install(request);
    ASSERT_EQ(run.error, "");
    EXPECT_FALSE(Logged(run, "copied   saves from " + request.copy_from));

    // An old folder without saves: nothing copied, the line still says where from.
    request.copy_from = Str(tree.root() / "empty-old");
    run = Install(request);
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(Logged(run, "copied   saves from " + request.copy_from));
}

// An update may lie inside the dump but may not be the dump, and it may lie inside the release
// only in launcher mode. The third and fourth rows name the same folder and differ in prepare_mode
// alone.
TEST(SetupInstall, UpdatePlacement) {
    SetupTree tree;
    tree.MakeDump(tree.release() + "/update/patch", "01.03");
    tree.MakeDump(tree.dump() + "/patch", "01.03");
    tree.MakeDump(Str(tree.root() / "outside-patch"), "01.03");
    const std::string kApart = "Keep the update folder apart from the game folder and this folder.";
    const struct {
        std::string update;
        bool prepare_mode;
        std::string error;
    } cases[] = {
        {Str(tree.root() / "outside-patch"), false, ""},
        {tree.dump() + "/patch", false, ""},  // inside the dump: served over it
        {tree.release() + "/update/patch", true, ""},
        {tree.release() + "/update/patch", false, kApart},
        {tree.dump(), false, kApart},
    };
    for (const auto& c : cases) {
        setup::InstallRequest request = RequestFor(tree);
        request.update = c.update;
        request.prepare_mode = c.prepare_mode;
        const InstallRun run = Install(request);
        EXPECT_EQ(run.error, c.error) << c.update;
        // `front` and `back` need at least one line in the log, which a refused request need not
        // have written.
        if (c.error.empty()) {
            EXPECT_EQ(run.log.front(), "Preparing the game from " + tree.dump() + " with the update " + c.update);
            EXPECT_TRUE(run.log.back().ends_with(", update " + c.update + ")"));
            EXPECT_TRUE(tree.Read("release/paths.ini").ends_with("\r\nupdate=" + c.update + "\r\n"));
        }
    }
}

// The first install succeeds, so there is a marker and a paths.ini for the second run to spoil.
// The old marker has to go when the preparation fails, or a half-prepared folder would still count
// as set up.
TEST(SetupInstall, AFailedPreparationLeavesTheFolderUnmarkedAndPathsIniAlone) {
    SetupTree tree;
    ASSERT_EQ(Install(RequestFor(tree)).error, "");
    const std::string paths = tree.Read("release/paths.ini");
    ASSERT_TRUE(tree.Exists("release/game/release.txt"));

    // Replaces the working script by one that ends with code 2, the number expected in the
    // message.
    tree.Script("release/prepare/run.py", "echo half done\nexit 2\n");
    setup::InstallRequest request = RequestFor(tree);
    request.save = Str(tree.root() / "other-saves");
    const InstallRun run = Install(request);
    EXPECT_EQ(run.error, "Preparing the game failed (exit code 2). The log says why.");
    EXPECT_FALSE(tree.Exists("release/game/release.txt"));
    EXPECT_FALSE(setup::is_set_up(tree.release()));
    EXPECT_EQ(tree.Read("release/paths.ini"), paths);
    // The save folder named in the failed request must not be left behind.
    EXPECT_FALSE(tree.Exists("other-saves"));
}

TEST(SetupInstall, LineBreaksInFolderPathsAreRefused) {
    SetupTree tree;
    // Pointers to members let one loop spoil each path field in turn while the other two stay
    // good.
    for (const auto& [field, what] : {std::pair{&setup::InstallRequest::save, "The save folder's path"},
                                      std::pair{&setup::InstallRequest::game, "The game folder's path"},
                                      std::pair{&setup::InstallRequest::update, "The update folder's path"}}) {
        setup::InstallRequest request = RequestFor(tree);
        // Written out as it is, the added text would become a `save=` line of its own in
        // paths.ini, and the last matching line wins when the file is read.
        request.*field += "\nsave=/tmp";
        EXPECT_EQ(Install(request).error,
                  std::string{what} + " contains a line break, which paths.ini cannot hold. Rename the folder, or "
                                      "choose another one.");
    }
    EXPECT_FALSE(tree.Exists("release/paths.ini"));
    // The stub preparation writes prepare-args, so its absence shows that the request was refused
    // before that child program ran.
    EXPECT_FALSE(tree.Exists("prepare-args"));
}

} // namespace

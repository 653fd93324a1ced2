// The command-line options and the install request they make.
#include <gtest/gtest.h>

#include <random>

#include "setup/cli/command_line.h"
#include "tests/setup/setup_tree.h"

namespace {

namespace fs = std::filesystem;
using setup::CommandLineOptions;

// A usage error is recorded as a failure but does not stop the test; the options are returned all
// the same.
CommandLineOptions Parse(const std::vector<std::string>& args) {
    const setup::ParsedCommandLine parsed = setup::parse_command_line(args);
    EXPECT_EQ(parsed.usage_error, "") << testing::PrintToString(args);
    return parsed.options;
}

TEST(SetupCommandLine, ValuesAndFlags) {
    CommandLineOptions o = Parse({"--game", "--prepare"});
    EXPECT_EQ(o.game, "--prepare") << "a value is taken whatever it looks like";
    // The word was used up as the value of --game, so it does not count as a flag too.
    EXPECT_FALSE(o.prepare);

    // A repeated option keeps its last value.
    o = Parse({"--game", "/a", "--game", "/b", "--save", "/s1", "--save", "/s2"});
    EXPECT_EQ(o.game, "/b");
    EXPECT_EQ(o.save, "/s2");

    // The setting has three states: the later of the two flags wins, and with neither it stays
    // empty, which differs from false.
    EXPECT_EQ(Parse({"--game", "/g", "--skip-intro", "--play-intro"}).skip_intro, false);
    EXPECT_EQ(Parse({"--game", "/g", "--play-intro", "--skip-intro"}).skip_intro, true);
    EXPECT_EQ(Parse({"--game", "/g"}).skip_intro, std::nullopt);

    // The parser keeps both --no-update and --update as given. Which one wins is decided later, in
    // install_request_for.
    o = Parse({"--copy-saves", "--no-update", "--update", "/u", "--shortcut", "desktop", "--prepare", "--game", "/g"});
    EXPECT_TRUE(o.copy_saves);
    EXPECT_TRUE(o.no_update);
    EXPECT_TRUE(o.prepare);
    EXPECT_EQ(o.update, "/u");
    EXPECT_EQ(o.shortcut, "desktop");
}

// One run of install_request_for: the arguments after --game, the contents of paths.ini (empty
// means that no file is written) and the save and update folders expected in the request.
struct RequestCase {
    const char* name;
    std::vector<std::string> args;
    std::string paths_ini;  // "@" stands for the tree's root
    std::string save, update;
};

TEST(SetupCommandLine, RequestFromOptionsAndPathsIni) {
    setup_tree::SetupTree tree;
    const std::string root = Str(tree.root());
    // The update lies one level below upd, so a search below the folder gives a different path
    // from the folder itself.
    tree.MakeDump(root + "/upd/CUSA98765-patch", "01.03");
    // Options beat paths.ini, which beats the default save folder. Only launcher mode (--prepare)
    // searches: there @/upd becomes @/upd/CUSA98765-patch and @/release, which holds no update,
    // becomes empty. Without --prepare, @/upd from paths.ini is passed on unchanged.
    const RequestCase cases[] = {
        {"defaults without paths.ini", {}, "", "@/release/save", ""},
        {"paths.ini's folders", {}, "game=/g\nsave=@/old\nupdate=@/upd\n", "@/old", "@/upd"},
        {"options win", {"--save", "@/new", "--update", "/u"}, "game=/g\nsave=@/old\nupdate=@/upd\n", "@/new", "/u"},
        {"an empty --save is none", {"--save", ""}, "game=/g\nsave=@/old\n", "@/old", ""},
        {"--no-update wins over --update", {"--update", "/u", "--no-update"}, "game=/g\nsave=@/old\nupdate=@/upd\n",
         "@/old", ""},
        {"launcher mode ignores paths.ini's update", {"--prepare"}, "game=/g\nsave=@/old\nupdate=@/upd\n", "@/old",
         ""},
        {"launcher mode finds the update below the folder", {"--prepare", "--update", "@/upd"}, "",
         "@/release/save", "@/upd/CUSA98765-patch"},
        {"launcher mode: a folder without an update is none", {"--prepare", "--update", "@/release"}, "",
         "@/release/save", ""},
    };
    // Replaces until no "@" is left, so the root itself must not contain one or the loop would not
    // end.
    const auto at = [&](std::string text) {
        for (size_t p; (p = text.find('@')) != std::string::npos;) {
            text.replace(p, 1, root);
        }
        return text;
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is shared by the cases, so the file of the case before has to go first.
        // Removing a file that does not exist is no error.
        fs::remove(tree.release() + "/paths.ini");
        if (!c.paths_ini.empty()) {
            tree.Write("release/paths.ini", at(c.paths_ini));
        }
        // Every case needs a game, since the parser refuses a run without one.
        std::vector<std::string> args = {"--game", "/g"};
        for (const std::string& arg : c.args) {
            args.push_back(at(arg));
        }
        const setup::InstallRequest request = setup::install_request_for(Parse(args), tree.release());
        EXPECT_EQ(request.setup_dir, tree.release());
        EXPECT_EQ(request.game, "/g");
        EXPECT_EQ(request.save, at(c.save));
        EXPECT_EQ(request.update, at(c.update));
        EXPECT_EQ(request.prepare_mode, std::find(args.begin(), args.end(), "--prepare") != args.end());
        EXPECT_FALSE(request.copy_saves);
    }
}

// The steps build on each other: the tree gains saves in the old folder, then in the new one, and
// each answer depends on what was written before it.
TEST(SetupCommandLine, CopySavesSource) {
    setup_tree::SetupTree tree;
    const std::string root = Str(tree.root());
    tree.Write("release/paths.ini", "game=/g\nsave=" + root + "/old\n");
    const auto source = [&](const std::string& save) { return setup::copy_saves_source(tree.release(), save); };
    EXPECT_EQ(source(root + "/new"), std::nullopt) << "the old folder has no saves";
    tree.Write("old/savedata/slot0/data.bin", "x");
    EXPECT_EQ(source(root + "/new"), root + "/old");
    // The trailing slash makes the text differ from paths.ini, so the folders cannot be compared
    // as plain strings.
    EXPECT_EQ(source(root + "/old/"), std::nullopt) << "the same folder";
    tree.Write("new/savedata/slot9/data.bin", "y");
    EXPECT_EQ(source(root + "/new"), std::nullopt) << "the new folder has saves of its own";
    fs::remove(tree.release() + "/paths.ini");
    EXPECT_EQ(source(root + "/other"), std::nullopt) << "no paths.ini";

    tree.Write("release/paths.ini", "game=/g\nsave=" + root + "/old\n");
    // The same rule seen through the whole request: /other has no saves and /old has some, so
    // copy_from names the old folder.
    const setup::InstallRequest request =
        setup::install_request_for(Parse({"--game", "/g", "--save", root + "/other", "--copy-saves"}), tree.release());
    EXPECT_TRUE(request.copy_saves);
    EXPECT_EQ(request.copy_from, root + "/old");
}

// Random argument lists from the option words and odd values: the parser never fails
// to decide, and a run it lets through always has a game.
TEST(SetupCommandLine, RandomArgumentListsAreAlwaysDecided) {
    // The one-byte string needs the count constructor, since a "\0" literal would turn into an
    // empty string. The last entry is not valid UTF-8.
    const std::vector<std::string> words = {"--game", "--update", "--no-update", "--save", "--copy-saves",
                                            "--skip-intro", "--play-intro", "--shortcut", "--prepare", "--help",
                                            "-h", "", "-", "--", "--GAME", "x", "/a b", "\n", "desktop",
                                            std::string(1, '\0'), "\xFF\xFE"};
    // The seed is fixed and the standard defines the generator's output, so a failing list comes
    // back on the next run.
    std::mt19937 random{37};
    for (int round = 0; round < 20000; ++round) {
        // Lists have 0 to 6 words, so the empty command line is covered too.
        std::vector<std::string> args(random() % 7);
        for (std::string& arg : args) {
            arg = words[random() % words.size()];
        }
        const setup::ParsedCommandLine parsed = setup::parse_command_line(args);
        // No third outcome is allowed. A lone --help has no game, so it must come back with the
        // usage text in usage_error as well.
        if (parsed.usage_error.empty()) {
            ASSERT_TRUE(parsed.options.game && !parsed.options.game->empty()) << testing::PrintToString(args);
        } else {
            ASSERT_TRUE(parsed.usage_error.starts_with(setup::usage_text())) << testing::PrintToString(args);
        }
    }
}

} // namespace

// duskrend-setup itself, copied into a temporary release folder (it sets up the folder its
// own file lies in), with a crafted dump and stub child programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "setup/cli/command_line.h"
#include "setup/core/version_check.h"
#include "tests/setup/setup_tree.h"
#include "tests/support/run_duskrend.h"

namespace {

namespace fs = std::filesystem;
using setup_tree::SetupTree;

// The program is hard-linked or copied, never symlinked: it finds its folder through its
// own file.
std::string InstallSetupProgram(const SetupTree& tree) {
    const std::string program = tree.release() + "/duskrend-setup";
    // A test may run the setup several times on one tree; later runs use the file that is already
    // there.
    if (!fs::exists(program)) {
        std::error_code ec;
        // A hard link cannot cross file systems, so it fails when the temporary folder and the
        // build lie on different ones. The error_code form reports that without throwing, and the
        // copy takes over.
        fs::create_hard_link(DUSKREND_SETUP_BINARY, program, ec);
        if (ec) {
            fs::copy_file(DUSKREND_SETUP_BINARY, program);
        }
    }
    return program;
}

// Puts the program into the tree on first use, runs it to its end and returns its exit code and
// both output streams.
RunResult RunSetup(const SetupTree& tree, const std::vector<std::string>& args, const EnvList& env = {}) {
    return RunProgram(InstallSetupProgram(tree), args, env);
}

// What the command-line mode writes before the install when the versions are not the
// tested ones (the crafted dump never is).
std::string WarningsFor(const std::string& game, const std::string& update) {
    // The wording comes from version_warnings itself, so these tests check where the warning
    // appears and not what it says. No text means no heading either.
    const std::string text = setup::version_warnings(game, update);
    return text.empty() ? std::string{} : "Warning:\n" + text + "\n\n";
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(SetupProgram, PreparesTheGameForALauncher) {
    SetupTree tree;
    const std::string g = tree.dump();
    const std::string v = tree.saves();
    const RunResult r = RunSetup(tree, {"--game", g, "--save", v, "--skip-intro", "--prepare"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Compared as one text, which fixes the places of the progress lines as well as their numbers:
    // 0.05 follows the opening line, 0.9 follows `prepared`, and 1 follows the line about
    // paths.ini.
    EXPECT_EQ(r.out, Lines({
                         "Preparing the game from " + g,
                         "progress 0.05 Reading your copy",
                         "  reading " + g,
                         "  AppContent profile written",
                         "progress 0.45 Linking the game",
                         "  Linked modules: 3",
                         "progress 0.75 Checking your CPU",
                         "  encoding utf-8",
                         "  CPU: complete",
                         "prepared " + tree.prepared(),
                         "progress 0.9 Writing the settings",
                         "wrote    settings.ini",
                         "set      skip_intro=1 in " + tree.release() + "/settings.ini",
                         "wrote    paths.ini (game " + g + ", save " + v + ")",
                         "progress 1 Ready",
                         "",
                         "Done. Run " + tree.runtime(),
                     }));
    // Warnings go to the error stream and leave the exit code at 0, so a launcher reading standard
    // output does not meet them.
    EXPECT_EQ(r.err, WarningsFor(g, ""));
    EXPECT_EQ(tree.Read("release/paths.ini"),
              "; Written by duskrend-setup. Run it again to change these folders.\r\n"
              "; game: your dump (eboot.bin, sce_module, sce_sys, stream.dat). It is only ever read.\r\n"
              "; save: your saves, and duskrend.log in its log folder.\r\n"
              "; update: optional, the decrypted update (patch); its files replace the dump's.\r\n"
              "; Shader caches are kept in shaders/ next to the game (cache=<folder> moves them).\r\n"
              "[paths]\r\n"
              "game=" + g + "\r\n"
              "save=" + v + "\r\n");
    EXPECT_EQ(tree.Read("release/settings.ini"), "; settings\r\nskip_intro=1\r\nvsync=1\r\n");
    EXPECT_EQ(tree.Read("release/game/release.txt"), "duskrend 1.0.5\r\n");
    // The stub preparation records its arguments one to a line. There is no `--update` pair
    // because no update was given.
    EXPECT_EQ(tree.Read("prepare-args"),
              Lines({"prepare", "--game", g, "--out", tree.prepared()}));
    EXPECT_TRUE(fs::is_directory(v));
    // The stub rewrite script writes this file, so its absence shows that the step was skipped for
    // a complete CPU.
    EXPECT_FALSE(tree.Exists("rewrite-args"));
    EXPECT_TRUE(setup::is_set_up(tree.release()));
}

// A preparation that prints what looks like the setup's own steps, or progress lines
// themselves: the launcher's progress still comes from the setup's steps alone, in order.
TEST(SetupProgram, PrepareProgressComesOnlyFromTheSetupsOwnSteps) {
    SetupTree tree;
    // The misleading echoes stand in front of the normal preparation script, so the run still
    // succeeds after them.
    tree.Script("release/prepare/run.py",
                std::string{"echo 'wrote    paths.ini (game elsewhere)'\n"
                            "echo 'prepared elsewhere'\n"
                            "echo 'Preparing the game again'\n"
                            "echo 'progress 1 Ready'\n"} +
                    setup_tree::kPrepareScript);
    const RunResult r = RunSetup(tree, {"--game", tree.dump(), "--save", tree.saves(), "--prepare"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> progress;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Only `progress ` in the first column counts. The child's `progress 1 Ready` comes out
        // with two blanks in front, and that indent is what keeps it apart from the setup's own
        // last step.
        if (line.rfind("progress ", 0) == 0) {
            progress.push_back(line);
        }
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"progress 0.05 Reading your copy", "progress 0.45 Linking the game",
                                                  "progress 0.75 Checking your CPU",
                                                  "progress 0.9 Writing the settings", "progress 1 Ready"}))
        << r.out;
    EXPECT_NE(r.out.find("  wrote    paths.ini (game elsewhere)\n  prepared elsewhere\n"
                         "  Preparing the game again\n  progress 1 Ready\n  reading "),
              std::string::npos)
        << "the preparation's own lines are reported as they are\n"
        << r.out;
}

// The processor check with the real runtime: this machine has every instruction set, so
// no rewrite runs and a table left by an earlier run goes.
TEST(SetupProgram, ProcessorCheckWithTheRealRuntime) {
    SetupTree tree;
    // Replaces the stub runtime by the real program, so the answer depends on the machine that
    // runs the test.
    fs::copy_file(DuskrendBinaryPath(), tree.runtime(), fs::copy_options::overwrite_existing);
    tree.Write("release/game/isa-rewrite.bin", "old table");
    // The game is given as the path of its eboot.bin; paths.ini must name the folder all the same,
    // as the last check requires.
    const RunResult r = RunSetup(tree, {"--game", tree.dump() + "/eboot.bin", "--save", tree.saves()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n  CPU: complete\nprepared " + tree.prepared() + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(tree.Exists("release/game/isa-rewrite.bin"));
    EXPECT_FALSE(tree.Exists("rewrite-args"));
    EXPECT_NE(tree.Read("release/paths.ini").find("\r\ngame=" + tree.dump() + "\r\n"), std::string::npos);
}

struct CpuAnswer {
    const char* name;
    // Shell text that plays the runtime. Its output and its exit code are what the setup judges
    // the CPU by.
    const char* runtime;
    int exit_code;
    std::string message; // empty: the run succeeds
    bool rewrite_runs;
};

// The exit code decides first. With 0 the output is searched for `CPU: missing`, in that letter
// case, to see whether a rewrite is needed; 20 means an unsupported CPU; another code is taken for
// an incomplete release. A runtime ended by a signal counts as 128 plus its number, so SIGTERM,
// 15, gives 143.
TEST(SetupProgram, ProcessorCheckAnswers) {
    // The unsupported row prints CR LF after its first line, and the message has a plain line feed
    // there. That message ends in two line feeds: one is the stub's own, the other is added after
    // the error text.
    const CpuAnswer answers[] = {
        {"complete", "echo 'CPU: complete'", 0, "", false},
        {"missing sets: the rewrite runs", "echo 'CPU: missing F16C, MOVBE'", 0, "", true},
        {"missing text anywhere in the output", "echo note; echo 'x CPU: missing LZCNT y'", 0, "", true},
        {"other letter case is no request", "echo 'cpu: missing F16C'", 0, "", false},
        {"unsupported: its own output is the reason", "printf 'STOP: no AVX\\r\\nsecond\\n'; exit 20", 1,
         "This PC's CPU cannot run the game:\nSTOP: no AVX\nsecond\n\n", false},
        {"any other failure", "echo broken; exit 3", 1,
         "The game does not start (exit code 3).\n\nThis folder is incomplete: unpack the whole release again.\n",
         false},
        {"killed", "kill -TERM $$", 1,
         "The game does not start (exit code 143).\n\nThis folder is incomplete: unpack the whole release again.\n",
         false},
    };
    for (const CpuAnswer& a : answers) {
        SCOPED_TRACE(a.name);
        SetupTree tree;
        // The stub insists on `--cpu-features` as its single argument. Called in another way it
        // ends with 99, which would show up as a wrong exit code in the message.
        tree.Runtime(std::string{"[ \"$1\" = --cpu-features ] && [ $# = 1 ] || exit 99\n"} + a.runtime + "\n");
        // Each row starts with an old table. The rewrite replaces it with `table`, and a CPU that
        // needs no rewrite has it removed. For a failed check the test leaves its fate open.
        tree.Write("release/game/isa-rewrite.bin", "old table");
        const RunResult r = RunSetup(tree, {"--game", tree.dump(), "--save", tree.saves()});
        EXPECT_EQ(r.exit_code, a.exit_code);
        EXPECT_EQ(r.err, WarningsFor(tree.dump(), "") + a.message);
        EXPECT_EQ(tree.Exists("rewrite-args"), a.rewrite_runs);
        if (a.rewrite_runs) {
            // The rewrite takes the linked image from the prepared folder and gets that same
            // folder as its output.
            EXPECT_EQ(tree.Read("rewrite-args"), Lines({tree.prepared() + "/boot-linked.bin", "--out", tree.prepared()}));
            EXPECT_EQ(tree.Read("release/game/isa-rewrite.bin"), "table");
            EXPECT_NE(r.out.find("\n  rewrote 2 sites\nprepared "), std::string::npos) << r.out;
        } else if (a.exit_code == 0) {
            EXPECT_FALSE(tree.Exists("release/game/isa-rewrite.bin"));
        }
        // The marker is written only after the check passed.
        EXPECT_EQ(tree.Exists("release/game/release.txt"), a.exit_code == 0);
    }
}

struct FailureRow {
    const char* name;
    // Changes the tree and the arguments; returns the message expected after the warnings.
    std::function<std::string(SetupTree&, std::vector<std::string>&)> arrange;
    // Empty unless a row needs it. The Python row points PATH at a folder that does not exist, so
    // an interpreter installed on the host is not found.
    EnvList env = {};
};

const std::string kIncomplete = "\n\nThis folder is incomplete: unpack the whole release again.";

// Returns the value after the first occurrence of the option, or an empty string when it is
// absent, which WarningsFor takes as no update. The bound `i + 1` keeps an option at the very end
// from being read past the list.
std::string ArgAfter(const std::vector<std::string>& args, const std::string& option) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) {
            return args[i + 1];
        }
    }
    return {};
}

// Replaces the value in place, so an option that is already there is not given twice. One that is
// absent, such as `--update`, is appended together with its value.
void SetArg(std::vector<std::string>& args, const std::string& option, const std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) {
            args[i + 1] = value;
            return;
        }
    }
    args.insert(args.end(), {option, value});
}

// Each row gets a good tree and good arguments, spoils them in one way and returns the message it
// expects. The loop then checks that message, exit code 1, and that an existing paths.ini is
// unchanged. The beginning and the end of the message also steer the comparison, so keep `The --`
// and a final `: ` for the cases described in the loop.
TEST(SetupProgram, EveryFailureEndsWithItsMessageAndCodeOne) {
    TempFolder elsewhere;
    // Needed by the row that takes the whole tree as the game folder: the usual save folder lies
    // inside that tree and would break a second rule.
    const std::string outside_saves = Str(elsewhere.path() / "saves");
    const FailureRow rows[] = {
        {"save folder is the dump",
         [](SetupTree& t, std::vector<std::string>& a) {
             SetArg(a, "--save", t.dump());
             return "Choose a save folder outside the game folder. Setup never writes into the game folder.";
         }},
        {"save folder inside the dump",
         [](SetupTree& t, std::vector<std::string>& a) {
             // The path enters sce_sys and leaves it again, so it comes down to `saves` in the
             // dump.
             SetArg(a, "--save", t.dump() + "/sce_sys/../saves/");
             return "Choose a save folder outside the game folder. Setup never writes into the game folder.";
         }},
        {"save folder reached through a link into the dump, not made yet",
         [](SetupTree& t, std::vector<std::string>& a) {
             // The last two parts do not exist. The check has to follow `link`, which does, and
             // add the rest, which gives `sce_module/new/deeper` in the dump.
             fs::create_directory_symlink(t.dump() + "/sce_module", t.root() / "link");
             SetArg(a, "--save", Str(t.root() / "link/new/deeper"));
             return "Choose a save folder outside the game folder. Setup never writes into the game folder.";
         }},
        {"dump inside the release",
         [](SetupTree& t, std::vector<std::string>& a) {
             // A complete dump is made there, so its place is the only thing wrong.
             t.MakeDump(t.release() + "/dump");
             SetArg(a, "--game", t.release() + "/dump");
             return "Keep the game folder and this folder apart (neither inside the other).";
         }},
        {"release inside the dump",
         [outside_saves](SetupTree& t, std::vector<std::string>& a) {
             // The tree's root is not a dump itself, yet the message is about its place: positions
             // are judged before the contents of the folder.
             SetArg(a, "--game", Str(t.root()));
             SetArg(a, "--save", outside_saves);
             return "Keep the game folder and this folder apart (neither inside the other).";
         }},
        {"dump linked into the release",
         [](SetupTree& t, std::vector<std::string>& a) {
             fs::create_directory_symlink(t.release(), t.root() / "release-link");
             // By its text this path lies beside the release; following the link puts it into
             // `release/prepare`.
             SetArg(a, "--game", Str(t.root() / "release-link/prepare"));
             return "Keep the game folder and this folder apart (neither inside the other).";
         }},
        {"update folder without an update",
         [](SetupTree& t, std::vector<std::string>& a) {
             // Only one of the two required files is written, so param.sfo is what is lacking.
             t.Write("patch/eboot.bin", "x");
             SetArg(a, "--update", Str(t.root() / "patch"));
             return "This folder isn't a decrypted Duskrend update (eboot.bin and sce_sys/param.sfo):\n" +
                    Str(t.root() / "patch") +
                    "\n\nChoose another one, or leave it empty to play the dump's own version.";
         }},
        {"update inside the release outside launcher mode",
         [](SetupTree& t, std::vector<std::string>& a) {
             // The update itself is complete. The same place is accepted with `--prepare`, which
             // this run does not have.
             t.MakeDump(t.release() + "/update", "01.03");
             SetArg(a, "--update", t.release() + "/update");
             return "Keep the update folder apart from the game folder and this folder.";
         }},
        {"update is the dump",
         [](SetupTree& t, std::vector<std::string>& a) {
             SetArg(a, "--update", t.dump() + "/");
             return "Keep the update folder apart from the game folder and this folder.";
         }},
        {"update is the dump through a link",
         [](SetupTree& t, std::vector<std::string>& a) {
             fs::create_directory_symlink(t.dump(), t.root() / "dump-link");
             SetArg(a, "--update", Str(t.root() / "dump-link"));
             return "Keep the update folder apart from the game folder and this folder.";
         }},
        {"dump files missing",
         [](SetupTree& t, std::vector<std::string>& a) {
             // Two files go, and the message must name both in one list and leave out those that
             // are still there.
             fs::remove(t.dump() + "/eboot.bin");
             fs::remove(t.dump() + "/sce_module/libSceFios2.prx");
             return "This folder isn't a decrypted Duskrend dump:\n" + t.dump() +
                    "\n\nMissing: eboot.bin, sce_module/libSceFios2.prx";
         }},
        {"runtime missing",
         [](SetupTree& t, std::vector<std::string>& a) {
             fs::remove(t.runtime());
             return t.runtime() + " is missing." + kIncomplete;
         }},
        {"preparation script missing",
         [](SetupTree& t, std::vector<std::string>& a) {
             fs::remove(t.release() + "/prepare/run.py");
             return t.release() + "/prepare/run.py is missing." + kIncomplete;
         }},
        {"release marker missing",
         [](SetupTree& t, std::vector<std::string>& a) {
             fs::remove(t.release() + "/release.txt");
             return t.release() + "/release.txt is missing." + kIncomplete;
         }},
        {"no Python anywhere on an absolute search path",
         [](SetupTree& t, std::vector<std::string>& a) {
             // The release's own interpreter has to go as well, because it is tried before the
             // search path.
             fs::remove(t.release() + "/prepare/python/bin/python3");
             return std::string{"Setup needs Python 3.10 or newer to prepare the game. Install it from your "
                                "distribution's packages (python3), then run setup again."};
         },
         {{"PATH", "/nonexistent-bin"}}},
        {"preparation fails",
         [](SetupTree& t, std::vector<std::string>& a) {
             t.Script("release/prepare/run.py", "echo 'no eboot'\nexit 7\n");
             return "Preparing the game failed (exit code 7). The log says why.";
         }},
        {"preparation killed",
         [](SetupTree& t, std::vector<std::string>& a) {
             // SIGKILL is signal 9, and 128 + 9 gives the 137 in the message.
             t.Script("release/prepare/run.py", "kill -KILL $$\n");
             return "Preparing the game failed (exit code 137). The log says why.";
         }},
        {"rewrite fails",
         [](SetupTree& t, std::vector<std::string>& a) {
             // The runtime has to ask for a rewrite, or the failing script would not be run at
             // all.
             t.Runtime("echo 'CPU: missing F16C'\n");
             t.Script("release/prepare/scripts/isa_rewrite.py", "echo 'No module named iced_x86'\nexit 1\n");
             return "This CPU lacks instructions the game uses, and rewriting them failed. That step needs the "
                    "Python package iced-x86 (pip install iced-x86); the log says more.";
         }},
        {"runtime cannot be started",
         [](SetupTree& t, std::vector<std::string>& a) {
             // The file is still there, so it passes the check for missing files and fails only
             // when it is started.
             fs::permissions(t.runtime(), fs::perms{0644});
             return "cannot start " + t.runtime() + " --cpu-features";
         }},
        {"prepared folder cannot take the marker",
         [](SetupTree& t, std::vector<std::string>& a) {
             // This preparation reports success without making the prepared folder, so the marker
             // has no folder to go into.
             t.Script("release/prepare/run.py", "echo 'wrote nothing'\n");
             return "cannot write " + t.prepared() + "/release.txt\nIf the game is running, close it and try again.";
         }},
        {"settings template missing",
         [](SetupTree& t, std::vector<std::string>& a) {
             // settings.ini is made from this template when the release has none, which is why the
             // message names the file that could not be written.
             fs::remove(t.release() + "/prepare/settings.example.ini");
             return "cannot write " + t.release() + "/settings.ini";
         }},
        {"save folder cannot be made",
         [](SetupTree& t, std::vector<std::string>& a) {
             // A plain file stands where a parent folder is needed, so making the folder fails
             // even for root.
             t.Write("a-file", "x");
             SetArg(a, "--save", Str(t.root() / "a-file/saves"));
             return "Cannot create the save folder " + Str(t.root() / "a-file/saves");
         }},
        {"old saves cannot be copied",
         [](SetupTree& t, std::vector<std::string>& a) {
             t.Write("old/savedata/slot0/data.bin", "save");
             // The old save folder is the one that paths.ini names, so the row writes that file
             // before it asks for the copy. A plain file called savedata then blocks the target.
             t.Write("release/paths.ini", "game=" + t.dump() + "\r\nsave=" + Str(t.root() / "old") + "\r\n");
             t.Write("saves/savedata", "a file where the folder goes");
             a.push_back("--copy-saves");
             return "Cannot copy " + Str(t.root() / "old/savedata") + " to " + t.saves() + ": ";
         }},
        {"paths.ini cannot be replaced",
         [](SetupTree& t, std::vector<std::string>& a) {
             // A folder that is not empty sits under the file's name, so a file can neither be
             // written there nor renamed over it.
             fs::create_directories(t.release() + "/paths.ini/inside");
             return "cannot write " + t.release() + "/paths.ini\nIf the game is running, close it and try again.";
         }},
        {"line feed in the save path",
         [](SetupTree& t, std::vector<std::string>& a) {
             // Left in, the text after the line feed would be a `game=` line of its own and name
             // another folder.
             SetArg(a, "--save", t.saves() + "\ngame=/elsewhere");
             return std::string{"The --save path contains a line break, which paths.ini cannot hold. Rename the "
                                "folder, or choose another one."};
         }},
        // paths.ini values are read back trimmed: another folder would be used.
        {"blank at the end of the save folder's name",
         [](SetupTree& t, std::vector<std::string>& a) {
             // As typed, the path ends in a separator. Once that is dropped it ends in the blank,
             // so the check has to look at the normal form.
             SetArg(a, "--save", t.saves() + " /");
             return std::string{"The save folder's path ends in a blank, a tab or a double quote, which "
                                "paths.ini cannot keep. Rename the folder, or choose another one."};
         }},
        {"tab at the end of the game folder's name",
         [](SetupTree& t, std::vector<std::string>& a) {
             // The dump is really renamed, so the folder exists and its name is the only fault.
             fs::rename(t.dump(), t.dump() + "\t");
             SetArg(a, "--game", t.dump() + "\t");
             return std::string{"The game folder's path ends in a blank, a tab or a double quote, which "
                                "paths.ini cannot keep. Rename the folder, or choose another one."};
         }},
        {"double quote at the end of the update folder's name",
         [](SetupTree& t, std::vector<std::string>& a) {
             t.MakeDump(Str(t.root() / "patch\""), "01.03");
             SetArg(a, "--update", Str(t.root() / "patch\""));
             return std::string{"The update folder's path ends in a blank, a tab or a double quote, which "
                                "paths.ini cannot keep. Rename the folder, or choose another one."};
         }},
        {"carriage return in the game path",
         [](SetupTree& t, std::vector<std::string>& a) {
             SetArg(a, "--game", t.dump() + "\r");
             return std::string{"The --game path contains a line break, which paths.ini cannot hold. Rename the "
                                "folder, or choose another one."};
         }},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows delete, replace and rename files, so each one needs a tree of its own.
        SetupTree tree;
        std::vector<std::string> args = {"--game", tree.dump(), "--save", tree.saves()};
        const std::string message = row.arrange(tree, args);
        // A line break in an option is refused before the versions are compared, so no warning
        // comes first. Only those rows have a message that starts with `The --`; the similar ones
        // begin `The save folder's path` and the like.
        const bool refused_early = message.starts_with("The --");
        // Before the run paths.ini may be absent, a file, or in one row a folder, which cannot be
        // read as text. The first and the last count as empty.
        const std::string paths_before = tree.Exists("release/paths.ini") && fs::is_regular_file(tree.release() + "/paths.ini")
                                             ? tree.Read("release/paths.ini")
                                             : "";
        const RunResult r = RunSetup(tree, args, row.env);
        EXPECT_EQ(r.exit_code, 1);
        // Worked out from the arguments as the row left them, because the warning depends on the
        // folders that were really given.
        const std::string warnings =
            refused_early ? "" : WarningsFor(ArgAfter(args, "--game"), ArgAfter(args, "--update"));
        if (message.ends_with(": ")) {
            // The system's own reason follows.
            EXPECT_TRUE(r.err.starts_with(warnings + message)) << r.err;
            // The extra 1 is the line feed at the end, so at least one character of a reason must
            // stand between the two.
            EXPECT_GT(r.err.size(), warnings.size() + message.size() + 1) << r.err;
        } else {
            EXPECT_EQ(r.err, warnings + message + "\n");
        }
        EXPECT_EQ(r.out.find("Done."), std::string::npos);
        // paths.ini changes last: a failed run leaves it as it was.
        if (fs::is_regular_file(tree.release() + "/paths.ini")) {
            EXPECT_EQ(tree.Read("release/paths.ini"), paths_before);
        }
    }
}

// duskrend-setup started without waiting: its output is read line by line.
class RunningSetup {
public:
    // Starts the program with its standard output in a pipe. If the pipe cannot be made, both
    // members stay at -1 and LineStartingWith returns an empty line at once.
    RunningSetup(const SetupTree& tree, const std::vector<std::string>& args) {
        const std::string program = InstallSetupProgram(tree);
        // The list points into `program` and `args`, so neither may change before the fork; the
        // child then works on its own copy of the memory. execv does not write to the strings,
        // which makes the const_cast harmless.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        int ends[2];
        // With O_CLOEXEC both ends close by themselves at execv. The copy that dup2 puts on
        // standard output does not take over the flag, so it is the one end of the pipe that the
        // program keeps.
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ends[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit ends the forked copy without running the test
            // program's exit handlers or writing out its buffered text a second time.
            _exit(127);
        }
        // The parent has to give up its writing end, or read would not report the end of the
        // output once the setup and its children are gone.
        close(ends[1]);
        output_ = ends[0];
    }
    // Ends a setup that the test did not end itself, for example after a failed ASSERT. The check
    // for a positive number matters: kill with -1 would go to every process this user may signal.
    ~RunningSetup() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            close(output_);
        }
    }

    // The first output line that starts with `prefix`; empty when none comes within 10 s.
    std::string LineStartingWith(const std::string& prefix) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output_ >= 0) {
            // One read can bring several lines or part of one. Whole lines are taken out of
            // pending_ here, and an unfinished one waits for the next read. Lines that do not
            // match are dropped, so a later call sees only what came after them.
            for (size_t feed; (feed = pending_.find('\n')) != std::string::npos;) {
                const std::string line = pending_.substr(0, feed);
                pending_.erase(0, feed + 1);
                if (line.starts_with(prefix)) {
                    return line;
                }
            }
            // Worked out anew on each round, so a program that keeps printing other lines cannot
            // stretch the wait past the ten seconds.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd entry{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1) {
                break;
            }
            char chunk[512];
            const ssize_t got = read(output_, chunk, sizeof(chunk));
            // Zero means that the writing end is closed, so no further line can come.
            if (got <= 0) {
                break;
            }
            pending_.append(chunk, static_cast<size_t>(got));
        }
        return {};
    }

    // Ends the setup with the signal; its wait status.
    int EndWith(int signal_number) {
        // pid_ must be a started process, which the test makes sure of by waiting for an output
        // line first.
        kill(pid_, signal_number);
        int status = 0;
        waitpid(pid_, &status, 0);
        // The process has been collected and its number may be given to another one, so the
        // destructor must not signal it.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

// A setup that is ended leaves no preparation running: killed, its child dies with it; told
// to end, it ends the child and whatever the child started.
TEST(SetupProgram, EndingTheSetupEndsThePreparation) {
    const struct {
        const char* name;
        int signal_number;
        // Prints the script's own number and that of the process it started, `$!`. The killed row
        // starts no second process, since only the direct child dies with the setup: it prints
        // `$$` twice, and `exec` keeps that number while the shell turns into sleep.
        const char* script;
    } rows[] = {
        {"killed", SIGKILL, "echo \"started $$ $$\"\nexec sleep 60\n"},
        {"terminated", SIGTERM, "sleep 60 &\necho \"started $$ $!\"\nwait\n"},
        {"interrupted", SIGINT, "sleep 60 &\necho \"started $$ $!\"\nwait\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetupTree tree;
        tree.Script("release/prepare/run.py", row.script);
        RunningSetup setup(tree, {"--game", tree.dump(), "--save", tree.saves()});
        const std::string line = setup.LineStartingWith("  started ");
        pid_t child = 0;
        pid_t grandchild = 0;
        // Without both numbers the row must stop here: they would still be 0, and kill with 0
        // signals the test's own process group.
        ASSERT_EQ(std::sscanf(line.c_str(), "  started %d %d", &child, &grandchild), 2) << line;
        const int status = setup.EndWith(row.signal_number);
        // The setup must be seen to die by that very signal. If it catches SIGTERM or SIGINT to
        // end its children, it may not finish with an ordinary exit code.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal_number) << status;
        EXPECT_TRUE(EndsWithin(child, 5000));
        EXPECT_TRUE(EndsWithin(grandchild, 5000));
        // A process that outlived the checks would otherwise sleep on for up to a minute.
        kill(child, SIGKILL);
        kill(grandchild, SIGKILL);
    }
}

struct UsageRow {
    std::vector<std::string> args;
    std::string err;
};

TEST(SetupProgram, BadUsageEndsWithTheUsageTextAndCodeTwo) {
    const std::string usage =
        "usage: duskrend-setup --game <dump or eboot.bin> [--update <folder>|--no-update]\n"
        "                         [--save <folder>] [--copy-saves] [--skip-intro|--play-intro]\n"
        "                         [--shortcut <folder>|desktop] [--prepare]\n"
        "  --game        the decrypted game dump (eboot.bin, sce_module, sce_sys, stream.dat); only ever read\n"
        "  --update      the decrypted update (patch, e.g. CUSA98765-patch), served over the dump; its\n"
        "                version is the one played (default: the one paths.ini names); --no-update plays\n"
        "                the dump's own version\n"
        "  --save        where your saves go (default: the one paths.ini names, else save/ here)\n"
        "  --copy-saves  when --save changes, copy the saves from the old save folder\n"
        "  --skip-intro, --play-intro\n"
        "                skip the start-up logos and notices, or show them again\n"
        "                (settings.ini skip_intro; default: leave it as it is)\n"
        "  --shortcut    also write the game's shortcut into this folder, or onto the Desktop\n"
        "  --prepare     for launchers: also print \"progress <0..1> <step>\" lines; the\n"
        "                update is only --update's folder, if it exists (it may be update/ here)\n"
        "Sets up the folder this program is in. With no arguments, opens the setup window.";
    EXPECT_EQ(setup::usage_text(), usage);
    // An option that lacks its value is reported like an unknown one. Arguments are taken in
    // order, so `-h` gives the usage before `--bogus` is looked at, and asking for help also ends
    // with code 2. An empty `--game` value counts as none.
    const UsageRow rows[] = {
        {{}, "There is no desktop display for the setup window: run duskrend-setup with options.\n\n" + usage + "\n"},
        {{"--game"}, usage + "\n\nunexpected: --game\n"},
        {{"--GAME", "/g"}, usage + "\n\nunexpected: --GAME\n"},
        {{"--game", "/g", "--sav", "/s"}, usage + "\n\nunexpected: --sav\n"},
        {{"--game", "/g", "--save"}, usage + "\n\nunexpected: --save\n"},
        {{""}, usage + "\n\nunexpected: \n"},
        {{"--help"}, usage + "\n"},
        {{"-h", "--bogus"}, usage + "\n"},
        {{"--game", "/g", "--help"}, usage + "\n"},
        {{"--skip-intro", "--prepare"}, usage + "\n\n--game is required\n"},
        {{"--game", ""}, usage + "\n\n--game is required\n"},
    };
    // One tree serves all the rows, because a run with bad usage must change nothing in it.
    SetupTree tree;
    for (const UsageRow& row : rows) {
        // No desktop: without arguments the program says so instead of opening its window.
        const RunResult r = RunSetup(tree, row.args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(row.args);
        EXPECT_EQ(r.err, row.err) << testing::PrintToString(row.args);
        EXPECT_EQ(r.out, "");
    }
    // Fifteen line feeds make sixteen lines. None follows the last one, so whoever prints the text
    // adds it.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 15);
    EXPECT_FALSE(usage.ends_with("\n"));
    EXPECT_FALSE(tree.Exists("release/paths.ini"));
}

TEST(SetupProgram, ShortcutIntoTheChosenFolder) {
    SetupTree tree;
    // `Desk` is the desktop that XDG_DESKTOP_DIR names, and `Desktop` is an ordinary folder with a
    // tempting name. Both exist, so a shortcut in the wrong one would not fail by itself.
    fs::create_directories(tree.root() / "links");
    fs::create_directories(tree.root() / "Desk");
    fs::create_directories(tree.root() / "Desktop");
    const struct {
        std::string value;
        std::string link;
    } cases[] = {
        {Str(tree.root() / "links"), Str(tree.root() / "links/duskrend.desktop")},
        {"desktop", Str(tree.root() / "Desk/duskrend.desktop")},
        // Only the exact word means the desktop: another spelling is a folder here.
        {"Desktop", "Desktop/duskrend.desktop"},
    };
    const fs::path before = fs::current_path();
    // The last row's folder is relative, so the child has to start in the tree's root, and the
    // path is reported as it was given. The shortcut is read back by the same relative path, so
    // the working folder may be restored only after the loop.
    fs::current_path(tree.root());
    for (const auto& c : cases) {
        const RunResult r = RunSetup(tree, {"--game", tree.dump(), "--save", tree.saves(), "--shortcut", c.value},
                                     {{"XDG_DESKTOP_DIR", Str(tree.root() / "Desk")}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("\nshortcut " + c.link + "\n\nDone. Run " + tree.runtime() + "\n")) << r.out;
        EXPECT_NE(TempFolder::Read(fs::path{c.link}).find(tree.runtime()), std::string::npos) << c.link;
    }
    fs::current_path(before);
}

TEST(SetupProgram, LauncherModeTakesOnlyTheNamedUpdate) {
    SetupTree tree;
    // paths.ini names an update that a launcher run must not use.
    tree.MakeDump(Str(tree.root() / "old-patch"), "01.02");
    tree.Write("release/paths.ini", "game=" + tree.dump() + "\r\nsave=" + tree.saves() + "\r\nupdate=" +
                                        Str(tree.root() / "old-patch") + "\r\n");
    // Lies inside the release, which launcher mode allows, and one level below the folder that the
    // second run names.
    tree.MakeDump(tree.release() + "/update/CUSA98765-patch", "01.03");
    const std::string u = tree.release() + "/update/CUSA98765-patch";

    // No `--save` is given: the save folder still comes from paths.ini, and only its update is
    // ignored.
    RunResult r = RunSetup(tree, {"--game", tree.dump(), "--prepare"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tree.Read("prepare-args"), Lines({"prepare", "--game", tree.dump(), "--out", tree.prepared()}));

    // The update folder's parent is searched for the update in launcher mode.
    r = RunSetup(tree, {"--game", tree.dump(), "--prepare", "--update", tree.release() + "/update"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Preparing the game from " + tree.dump() + " with the update " + u + "\n"));
    EXPECT_EQ(tree.Read("prepare-args"),
              Lines({"prepare", "--game", tree.dump(), "--out", tree.prepared(), "--update", u}));
    EXPECT_TRUE(tree.Read("release/paths.ini").ends_with("\r\nsave=" + tree.saves() + "\r\nupdate=" + u + "\r\n"));

    // Without launcher mode paths.ini's update is played, unless --no-update says otherwise.
    r = RunSetup(tree, {"--game", tree.dump(), "--update", Str(tree.root() / "old-patch"), "--no-update"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Ending at the save line shows that the update line of the run before is gone. `--no-update`
    // wins here although a folder was named in front of it.
    EXPECT_TRUE(tree.Read("release/paths.ini").ends_with("\r\nsave=" + tree.saves() + "\r\n"));
}

} // namespace

// Launcher mode over prepared folders: its refusals, the environment and argument list it hands
// to the start-up, and the watched child on a start without a terminal.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/message_box.h"
#include "runtime/launcher/launcher.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A program folder as the setup program leaves it.
void Prepare(const fs::path& folder, const std::string& paths_ini) {
    fs::create_directories(folder / "game");
    fs::create_directories(folder / "dump");
    std::ofstream(folder / "paths.ini") << paths_ini;
    std::ofstream(folder / "game" / "boot-linked.bin") << "boot";
    std::ofstream(folder / "game" / "content.bin") << "profile";
    // The two release files differ on purpose in quotes, trailing blanks and line ends, yet an
    // undamaged folder must count as the same release 1.2.0.
    std::ofstream(folder / "game" / "release.txt") << "1.2.0  \r\n";
    std::ofstream(folder / "release.txt") << "\"1.2.0\"\n";
    std::ofstream(folder / "dump" / "eboot.bin") << "eboot";
}

// Variables from the shell or an earlier test would change what the launcher passes on, so each
// test starts by removing them.
void ClearEnvironment() {
    for (const char* name : {"DUSKREND_CONFIG", "DUSKREND_CONFIG_DEFAULT", "DUSKREND_GPU_USER_DIR",
                             "DUSKREND_SAVE_DIR", "DUSKREND_DLC_DIR", "DUSKREND_CRASH_WATCH"}) {
        unsetenv(name);
    }
}

// The boxes a test's launcher showed, answered No.
struct ShownBox {
    std::string title;
    std::string message;
    Platform::MessageBoxButtons buttons;
};
// RecordBox gets no context argument, so its records go to a global. A test that counts boxes must
// clear it before each launch.
std::vector<ShownBox> g_boxes;

Platform::MessageBoxAnswer RecordBox(const char* title, const char* message,
                                     Platform::MessageBoxButtons buttons) {
    g_boxes.push_back({title, message, buttons});
    return Platform::MessageBoxAnswer::No;
}

struct Refusal {
    const char* name;
    // Runs on a freshly prepared folder, so each case has one fault and its message can be tied to
    // that fault.
    std::function<void(const fs::path&)> damage;
    // The expected stderr text. An @ stands for the temporary folder, whose path is known only
    // during the run.
    std::string error;
};

const std::string kNotSetUp =
    "ERROR: The game is not set up yet.\n\nRun duskrend-setup (in the game's folder) to set the game up.\n";
const std::string kVersionNotSetUp = "ERROR: This version of the game is not set up yet.\n\nRun "
                                     "duskrend-setup (in the game's folder) to set the game up.\n";

TEST(Launcher, RefusesAFolderThatIsNotSetUp) {
    const Refusal refusals[] = {
        {"no paths.ini", [](const fs::path& f) { fs::remove(f / "paths.ini"); }, kNotSetUp},
        {"no save line", [](const fs::path& f) { std::ofstream(f / "paths.ini") << "game=dump\n"; },
         kNotSetUp},
        {"no boot image", [](const fs::path& f) { fs::remove(f / "game" / "boot-linked.bin"); },
         kVersionNotSetUp},
        {"release lines differ",
         [](const fs::path& f) { std::ofstream(f / "release.txt") << "1.3.0\n"; }, kVersionNotSetUp},
        {"release file missing in the game folder",
         [](const fs::path& f) { fs::remove(f / "game" / "release.txt"); }, kVersionNotSetUp},
        {"game folder without eboot.bin",
         [](const fs::path& f) { fs::remove(f / "dump" / "eboot.bin"); },
         "ERROR: The game folder is gone or has no eboot.bin:\n@/dump\n\nRun duskrend-setup (in the "
         "game's folder) to set the game up.\n"},
    };
    Platform::SetMessageBoxPresenterForTest(RecordBox);
    for (const Refusal& r : refusals) {
        // Only a start without a terminal shows the message in a box as well.
        for (const bool gui_start : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (gui_start ? ", no terminal" : ", terminal"));
            ClearEnvironment();
            g_boxes.clear();
            TempFolder folder;
            // Both values are relative, so game=dump means the dump folder beside paths.ini, where
            // Prepare wrote eboot.bin.
            Prepare(folder.path(), "[paths]\ngame=dump\nsave=save\n");
            r.damage(folder.path());
            const char* args[] = {"duskrend", nullptr};
            int argc = 1;
            const char* const* argv = args;
            testing::internal::CaptureStderr();
            EXPECT_EQ(launcher_main_with((folder.path() / "duskrend").string(), gui_start, &argc, &argv), 1);
            std::string expected = r.error;
            const size_t at = expected.find('@');
            // Only the first @ is replaced, which is enough because a message holds at most one.
            if (at != std::string::npos) {
                expected.replace(at, 1, folder.path().string());
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
            // A refused start must leave the caller's argument pointer as it was.
            EXPECT_EQ(argv, args);
            if (gui_start) {
                // Stops the test here if no box was recorded, since the next checks read
                // g_boxes[0].
                ASSERT_EQ(g_boxes.size(), 1u);
                EXPECT_EQ(g_boxes[0].title, "DuskRend");
                // The box carries the same message as stderr, but without the ERROR: prefix and
                // the final line end.
                EXPECT_EQ("ERROR: " + g_boxes[0].message + "\n", expected);
                EXPECT_EQ(g_boxes[0].buttons, Platform::MessageBoxButtons::Ok);
            } else {
                EXPECT_TRUE(g_boxes.empty());
            }
        }
    }
    // Takes RecordBox out again so later tests in this process do not go through it.
    Platform::SetMessageBoxPresenterForTest(nullptr);
}

TEST(Launcher, ConsoleStartSetsTheEnvironmentAndTheArgumentList) {
    ClearEnvironment();
    TempFolder folder;
    const std::string f = folder.path().string();
    // A BOM and CRLF line ends must not spoil the first key or the values. The dlc path is
    // absolute, so it is expected unchanged, while dump and save land below the folder.
    Prepare(folder.path(), "\xEF\xBB\xBFgame=dump\r\nsave=save\r\ndlc=/extra\r\n");
    std::ofstream(folder.path() / "game" / "isa-rewrite.bin") << "table";
    // A setting the player already made must survive. The launcher's own path is expected in
    // DUSKREND_CONFIG_DEFAULT instead.
    setenv("DUSKREND_CONFIG", "/mine/settings.ini", 1);
    std::vector<std::string> given = {"duskrend", "--console", "--cpu-only"};
    // Seventy extra arguments overfill the launcher's list, so the test reaches the point where it
    // cuts them off.
    for (int i = 0; i < 70; ++i) {
        given.push_back("--x" + std::to_string(i));
    }
    std::vector<const char*> args;
    // Collected only after given is complete: a later push_back could move the strings and leave
    // these pointers dangling.
    for (const std::string& arg : given) {
        args.push_back(arg.c_str());
    }
    args.push_back(nullptr);
    int argc = static_cast<int>(given.size());
    const char* const* argv = args.data();
    testing::internal::CaptureStdout();
    ASSERT_EQ(launcher_main_with(f + "/duskrend", false, &argc, &argv), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Launch: " + f + "/paths.ini (1.2.0)\nLaunch: game " + f + "/dump\nLaunch: save " + f +
                       "/save\nLaunch: cache " + f + "/shaders\nLaunch: dlc /extra\n");
    // The launcher's own 14 entries come first, then the player's arguments in order. --console is
    // used up by the launcher and must not appear.
    const std::vector<std::string> head = {"duskrend", f + "/game/boot-linked.bin", "--content-profile",
                                           f + "/game/content.bin", "--app0", f + "/dump", "--user",
                                           f + "/save", "--dlc", "/extra", "--timeout", "0",
                                           "--isa-rewrite", f + "/game/isa-rewrite.bin", "--cpu-only",
                                           "--x0"};
    // 14 entries of the launcher, --cpu-only and --x0 to --x47 make 14 + 1 + 48 = 63. The other 22
    // extra arguments are dropped, and slot 63 holds the closing null.
    ASSERT_EQ(argc, 63);
    for (size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(argv[i], head[i]) << i;
    }
    EXPECT_STREQ(argv[62], "--x47");
    EXPECT_EQ(argv[63], nullptr);
    // Prepare made no save folder, so the launcher must have created it. A console start leaves
    // out the log folder.
    EXPECT_TRUE(fs::is_directory(folder.path() / "save"));
    EXPECT_FALSE(fs::exists(folder.path() / "save" / "log"));
    EXPECT_STREQ(std::getenv("DUSKREND_CONFIG"), "/mine/settings.ini");
    EXPECT_EQ(std::string(std::getenv("DUSKREND_CONFIG_DEFAULT")), f + "/settings.ini");
    EXPECT_EQ(std::string(std::getenv("DUSKREND_GPU_USER_DIR")), f + "/shaders");
    ClearEnvironment();
}

TEST(LauncherDeathTest, StartWithoutTerminalRunsTheGameAsAWatchedChild) {
    ClearEnvironment();
    TempFolder folder;
    Prepare(folder.path(), "game=dump\nsave=save\n");
    // The fake program is run again as the child: it writes the log and stops like the runtime.
    const fs::path program = folder.path() / "duskrend";
    // The script exits with 99 unless DUSKREND_CRASH_WATCH is 0, so a child started without that
    // variable fails the check for exit code 20.
    std::ofstream(program) << "#!/bin/sh\ntest \"$DUSKREND_CRASH_WATCH\" = 0 || exit 99\n"
                              "echo 'STOP: fake' > \"$(dirname \"$0\")/save/log/duskrend.log\"\nexit 20\n";
    fs::permissions(program, fs::perms::owner_all);
    // The script's redirection cannot create folders, so the log folder has to exist before the
    // child runs.
    fs::create_directories(folder.path() / "save" / "log");
    const char* args[] = {"duskrend", nullptr};
    Platform::SetMessageBoxPresenterForTest(RecordBox);
    // The statement runs in a process of its own and must end it with the child's code 20; a plain
    // return fails the test. Changes to memory are lost here, so the checks below look at files on
    // disk.
    EXPECT_EXIT(
        {
            int argc = 1;
            const char* const* argv = args;
            launcher_main_with(program.string(), true, &argc, &argv);
        },
        testing::ExitedWithCode(20), "the runtime stopped, see the STOP: line");
    const fs::path log = folder.path() / "save" / "log";
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(log)) {
        // rfind with position 0 matches only at the start of the name, so duskrend.log itself is
        // not counted.
        if (entry.path().filename().string().rfind("crash-", 0) == 0) {
            ++kept;
            std::ifstream in(entry.path());
            std::string first;
            std::getline(in, first);
            EXPECT_EQ(first, "STOP: fake");
        }
    }
    // One stop must leave exactly one kept file, and its first line must be the one the child
    // logged.
    EXPECT_EQ(kept, 1);
    Platform::SetMessageBoxPresenterForTest(nullptr);
}

} // namespace

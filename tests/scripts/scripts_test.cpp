// scripts/debian-archive.sh on made-up apt configurations, and scripts/run-sample.sh's verdict
// on stand-in runtimes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"

using ::testing::HasSubstr;

namespace {

const std::string kScripts = std::string(DUSKREND_SOURCE_DIR) + "/scripts/";

RunResult RunScript(const std::string& name, const std::vector<std::string>& args,
                    const EnvList& env = {}) {
    std::vector<std::string> all{kScripts + name};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/bin/bash", all, env, 60);
}

// The test archives use file: addresses, which name no host.
TEST(DebianArchive, TakenFromTheAptConfiguration) {
    struct Case {
        const char* name;
        std::string sources;  // sources.list.d/debian.sources
        std::string list;     // sources.list.d/extra.list
        std::string main;     // sources.list
        std::string archive;  // expected output; empty: refused
    };
    const std::string security =
        "Types: deb\nURIs: file:///srv/security\nSuites: bookworm-security\nComponents: main\n\n";
    const Case cases[] = {
        {"Deb822AfterTheSecurityStanza",
         security + "Types: deb\n# a comment inside the stanza\nURIs: file:///srv/debian/\n"
                    "Suites: bookworm bookworm-updates\nComponents: main\n",
         "", "", "file:///srv/debian"},
        {"FirstOfSeveralUris",
         "Types: deb-src deb\nURIs: file:///srv/a file:///srv/b\nSuites: bookworm\n", "", "",
         "file:///srv/a"},
        {"DisabledStanzaSkipped",
         "Enabled: no\nTypes: deb\nURIs: file:///srv/off\nSuites: bookworm\n", "", 
         "deb file:///srv/list bookworm main\n", "file:///srv/list"},
        {"SourceOnlyStanzaSkipped", "Types: deb-src\nURIs: file:///srv/src\nSuites: bookworm\n", "",
         "", ""},
        {"OneLineWithOptions", "", "",
         "# deb file:///srv/commented bookworm main\n"
         "deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] file:///srv/opt/ bookworm main\n",
         "file:///srv/opt"},
        {"ListFileInTheFolder", "", "deb file:///srv/backports bookworm-backports main\n", "",
         "file:///srv/backports"},
        {"OnlyOtherDistributions",
         "Types: deb\nURIs: file:///srv/node\nSuites: nodistro\n", "",
         "deb file:///srv/security bookworm-security main\n", ""},
        {"NothingConfigured", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder apt;
        std::filesystem::create_directories(apt.path() / "sources.list.d");
        if (!c.sources.empty()) apt.Write("sources.list.d/debian.sources", c.sources);
        if (!c.list.empty()) apt.Write("sources.list.d/extra.list", c.list);
        if (!c.main.empty()) apt.Write("sources.list", c.main);
        const RunResult r = RunScript("debian-archive.sh", {(apt.path() / "sources.list.d").string(),
                                                            (apt.path() / "sources.list").string()});
        if (c.archive.empty()) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_THAT(r.err, HasSubstr("no Debian bookworm source found"));
            EXPECT_THAT(r.err, HasSubstr("set DUSKREND_DEBIAN_MIRROR"));
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, c.archive + "\n");
        }
    }
}

// The script's verdict on stand-in runtimes (the real run is in tests/sample): only a run that
// ends with 0, prints the sample's frame line and leaves the PNG counts as the sample's end.
TEST(RunSample, OnlyTheSamplesOwnEndCountsAsWorking) {
    struct Case {
        const char* name;
        const char* runtime;  // body of a stand-in runtime/duskrend; null: none
        int exit_code;
        const char* message;  // on stdout for a success, else on stderr
    };
    const std::string frames = "echo 'duskrend sample: 8 frames drawn and flipped'";
    const std::string picture = frames + "; printf png > \"$DUSKREND_CAPTURE_PNG\"";
    const std::string picture_then_error = picture + "; exit 23";
    const Case cases[] = {
        {"FramesAndPicture", picture.c_str(), 0,
         "run-sample: 8 frames drawn and presented; the last one is "},
        {"ZeroWithoutTheFrameLine", "exit 0", 1,
         "run-sample: FAILED: the sample ended without its frame line\n"},
        {"NoPicture", frames.c_str(), 1, "run-sample: FAILED: no picture was written to "},
        {"PictureButAnErrorExit", picture_then_error.c_str(), 1,
         "run-sample: FAILED: duskrend exited with code 23 before the sample's end\n"},
        {"TheOldSamplesCode", "exit 7", 1,
         "run-sample: FAILED: duskrend exited with code 7 before the sample's end\n"},
        {"Crash", "kill -SEGV $$", 1,
         "run-sample: FAILED: duskrend exited with code 139 before the sample's end\n"},
        {"NoRuntime", nullptr, 1,
         "run-sample: FAILED: duskrend exited with code 127 before the sample's end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder build;
        if (c.runtime != nullptr) {
            const auto runtime =
                build.Write("runtime/duskrend", std::string("#!/bin/sh\n") + c.runtime + "\n");
            std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        }
        const RunResult r = RunScript(
            "run-sample.sh", {},
            {{"DUSKREND_SKIP_BUILD", "1"}, {"DUSKREND_BUILD_DIR", build.path()},
             {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        if (c.exit_code == 0) {
            EXPECT_THAT(r.out, HasSubstr(c.message));
            EXPECT_TRUE(std::filesystem::exists(build.path() / "samples/sample-last-frame.png"));
        } else {
            EXPECT_THAT(r.err, HasSubstr(c.message));
            EXPECT_THAT(r.out, ::testing::Not(HasSubstr("drawn and presented")));
        }
    }
}

// The load harness on stand-in commands: every run's exit code is printed and counted, a run
// past its time limit counts as 124, and only all-zero runs make the harness succeed.
TEST(LoadHarness, CountsEachRunsExitCode) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"AllSucceed", {"-n", "1", "-k", "2", "--", "true"}, 0,
         {"run 1: exit 0, ", "run 2: exit 0, ", "load-harness: exit 0: 2 of 2",
          "load-harness: 0 of 2 runs failed"}},
        {"EachFails", {"-n", "2", "-k", "3", "--", "sh", "-c", "exit 3"}, 1,
         {"run 3: exit 3, ", "load-harness: exit 3: 3 of 3", "load-harness: 3 of 3 runs failed"}},
        {"TooSlow", {"-n", "1", "-k", "1", "-t", "1", "--", "sleep", "30"}, 1,
         {"run 1: exit 124, ", "load-harness: 1 of 1 runs failed"}},
        {"NoCommand", {"-k", "1"}, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunScript("load-harness.sh", c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        for (const char* line : c.lines) {
            EXPECT_THAT(r.out, HasSubstr(line));
        }
    }
}

// A run whose threads all block (here a sleep, ended by the time limit) is a stall: its stacks
// are written once, while it still runs, where --stacks says.
TEST(LoadHarness, WritesTheStacksOfAStalledRun) {
    TempFolder folder;
    const std::string out = (folder.path() / "stacks").string();
    const RunResult r = RunScript("load-harness.sh", {"-n", "1", "-k", "1", "-t", "6", "-s", "1",
                                                      "--stacks", out, "--", "sleep", "60"});
    EXPECT_THAT(r.out, HasSubstr("run 1: exit 124, ")) << r.err;
    if (r.out.find("no gdb for the stacks") != std::string::npos) {
        GTEST_SKIP() << "no gdb on this host";
    }
    EXPECT_THAT(r.out, HasSubstr("s into the run: stacks in " + out + "/run-1.stacks"));
    std::ifstream stacks(out + "/run-1.stacks");
    const std::string text{std::istreambuf_iterator<char>(stacks), {}};
    EXPECT_THAT(text, HasSubstr("nanosleep"));
}

// gdb on a busy machine may take longer than the run has left: the stacks are still written,
// and the time limit ends the run after them. A stand-in gdb takes longer than the limit.
TEST(LoadHarness, StacksTakenPastTheTimeLimitAreStillWritten) {
    TempFolder folder;
    const std::filesystem::path bin = folder.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream gdb(bin / "gdb");
        gdb << "#!/bin/sh\nsleep 9\necho '#0 stand-in nanosleep'\n";
    }
    std::filesystem::permissions(bin / "gdb", std::filesystem::perms::owner_all);
    const std::string out = (folder.path() / "stacks").string();
    const RunResult r = RunScript(
        "load-harness.sh",
        {"-n", "1", "-k", "1", "-t", "8", "-s", "1", "--stacks", out, "--", "sleep", "60"},
        {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    EXPECT_THAT(r.out, HasSubstr("run 1: exit 124, ")) << r.err;
    EXPECT_THAT(r.out, HasSubstr("s into the run: stacks in " + out + "/run-1.stacks")) << r.err;
    std::ifstream stacks(out + "/run-1.stacks");
    const std::string text{std::istreambuf_iterator<char>(stacks), {}};
    EXPECT_THAT(text, HasSubstr("stand-in nanosleep"));
}

} // namespace

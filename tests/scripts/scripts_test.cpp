// scripts/debian-archive.sh on made-up apt configurations, and scripts/run-sample.sh on the
// built tree and on a runtime that fails.

#include <filesystem>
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

TEST(RunSample, TheSamplesOwnExitCodeMeansItWorked) {
    const RunResult r = RunScript("run-sample.sh", {},
                                  {{"DUSKREND_SKIP_BUILD", "1"}, {"DUSKREND_BUILD_DIR", DUSKREND_BUILD_DIR}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("duskrend sample: hello from guest code running natively\n"));
    EXPECT_THAT(r.out, HasSubstr("run-sample: the sample ran and ended with its own exit code 7: "
                                 "duskrend works\n"));
}

TEST(RunSample, AnyOtherExitCodeFails) {
    struct Case {
        const char* name;
        const char* runtime;  // body of a stand-in runtime/duskrend; null: none
        const char* code;
    };
    const Case cases[] = {
        {"ZeroIsNotTheSamplesCode", "exit 0", "0"},
        {"Crash", "kill -SEGV $$", "139"},
        {"ErrorExit", "echo 'ERROR: bad boot file signature' >&2; exit 1", "1"},
        {"NoRuntime", nullptr, "127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder build;
        if (c.runtime != nullptr) {
            const auto runtime = build.Write("runtime/duskrend", std::string("#!/bin/sh\n") + c.runtime + "\n");
            std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        }
        const RunResult r = RunScript("run-sample.sh", {},
                                      {{"DUSKREND_SKIP_BUILD", "1"}, {"DUSKREND_BUILD_DIR", build.path()}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, HasSubstr(std::string("run-sample: FAILED: duskrend exited with code ") +
                                     c.code + "; the sample ends with 7\n"));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("works")));
    }
}

} // namespace

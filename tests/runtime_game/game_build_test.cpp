// The build is found from the digest the setup program wrote beside the boot image; the GPU's
// title record comes from the game folder's param.sfo.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gpu/shim/gpu_bridge.h"
#include "psf_builder.h"
#include "runtime/game/game_build.h"
#include "runtime/startup/game_param_sfo.h"
#include "runtime/startup/runtime_options.h"
#include "tests/common/temp_folder.h"

namespace {

const std::string kDigest(64, 'a');
// The second digest is the one in the "known digest" case, and its label is the version that case
// selects.
const KnownBuild kTestBuilds[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "01.00"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "01.03"},
};

// One analysis.json and what must follow from it: the build that is selected and the complete line
// on standard output.
struct AnalysisCase {
    const char* name;
    const char* analysis; // nullptr: no file
    const char* version;  // selected build, or nullptr
    const char* line;
};

// Three outcomes are covered. A listed digest selects its build; a well-formed digest that is not
// listed is printed but selects none; a missing file, or a value that is not 64 lower-case
// hexadecimal digits, prints "unknown".
const AnalysisCase kAnalysisCases[] = {
    {"known digest", "{\n  \"source_sha256\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n}",
     "01.03",
     "Game: CUSA1 version 01.03, eboot.bin sha256 "
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa (known build 01.03)\n"},
    {"unknown digest",
     "{\"source_sha256\": \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"}", nullptr,
     "Game: CUSA1 version 01.03, eboot.bin sha256 "
     "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb (a build the runner was "
     "not checked with)\n"},
    {"no analysis.json", nullptr, nullptr,
     "Game: CUSA1 version 01.03, eboot.bin sha256 unknown (a build the runner was not checked "
     "with)\n"},
    {"digest too short", "{\"source_sha256\": \"aaaa\"}", nullptr,
     "Game: CUSA1 version 01.03, eboot.bin sha256 unknown (a build the runner was not checked "
     "with)\n"},
    {"upper-case digits are not a digest",
     "{\"source_sha256\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}",
     nullptr,
     "Game: CUSA1 version 01.03, eboot.bin sha256 unknown (a build the runner was not checked "
     "with)\n"},
};

TEST(GameBuild, IdentifiedFromTheAnalysisBesideTheBootImage) {
    // The table is process-wide, so it is replaced before the first call and emptied again at the
    // end of the test.
    set_known_game_builds_for_test(kTestBuilds);
    for (const AnalysisCase& c : kAnalysisCases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (c.analysis != nullptr) {
            std::ofstream(folder.path() / "analysis.json") << c.analysis;
        }
        // This file is not created: the path serves to find the folder in which analysis.json is
        // looked for.
        const std::string boot = (folder.path() / "boot-linked.bin").string();
        testing::internal::CaptureStdout();
        identify_game_build("CUSA1", "01.03", folder.path().c_str(), boot.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        if (c.version == nullptr) {
            // The first case selects a build and the next expects none, so a call that finds no
            // match has to clear the earlier selection.
            EXPECT_EQ(selected_game_build(), nullptr);
        } else {
            ASSERT_NE(selected_game_build(), nullptr);
            EXPECT_STREQ(selected_game_build()->version_label, c.version);
        }
    }
    testing::internal::CaptureStdout();
    // An empty title id prints as "?" and an empty version as "unknown". The comparison stops
    // before the digest, since the path has no folder and the result would depend on the working
    // folder.
    identify_game_build("", "", nullptr, "boot.bin");
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Game: ? version unknown,", 0), 0u);
    set_known_game_builds_for_test({});
}

TEST(GameParamSfo, FillsTheGpuTitleRecordFromTheWorkingFolder) {
    TempFolder folder;
    std::filesystem::create_directories(folder.path() / "sce_sys");
    // The strings are built with explicit lengths to keep their closing NUL: 10 characters plus 1
    // make 11, and 16 plus 1 make 17. Without a length the string would stop before the NUL.
    const std::vector<uint8_t> bytes = BuildPsf({
        {"ATTRIBUTE", 0x0404, Number(0x20)},
        {"TITLE", 0x0204, std::string("Night Game\0", 11)},
        {"TITLE_ID", 0x0204, std::string("CUSA0123456789AB\0", 17)},
    });
    std::ofstream(folder.path() / "sce_sys" / "param.sfo", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    // The working folder belongs to the whole process. It is put back right after the read, so
    // that later relative paths, and the second read below, do not use the temporary folder.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    duskrend_gpu_start_params params{};
    // Defaults go in first, so the checks below show that the values from the file replace them.
    std::snprintf(params.title, sizeof(params.title), "Duskrend");
    std::snprintf(params.title_id, sizeof(params.title_id), "UNKNOWN");
    read_param_sfo_for_gpu(RuntimeOptions{}, &params);
    std::filesystem::current_path(previous);
    EXPECT_STREQ(params.title, "Night Game");
    // A title id longer than the field is cut, and still ends with its NUL.
    EXPECT_STREQ(params.title_id, "CUSA0123456789A");
    EXPECT_EQ(params.attribute, 0x20u);

    // Without a file the title set beforehand must stay as it is.
    duskrend_gpu_start_params untouched{};
    std::snprintf(untouched.title, sizeof(untouched.title), "Duskrend");
    read_param_sfo_for_gpu(RuntimeOptions{}, &untouched); // no param.sfo here
    EXPECT_STREQ(untouched.title, "Duskrend");
}

} // namespace

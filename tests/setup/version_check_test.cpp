/*
 * Compares the warning text for a chosen dump and update with its exact wording. The fixture
 * builds a small dump and update and takes their sha256sum digests as the tested ones; the tests
 * then change a part, such as an eboot.bin, a param.sfo or the digests, and ask for the warnings.
 * Title, build and update can each add a line, a closing sentence follows them, and a fully tested
 * pair gives an empty string.
 */
#include <gtest/gtest.h>

#include "setup/core/sha256_file.h"
#include "setup/core/version_check.h"
#include "tests/setup/setup_test_support.h"
#include "tests/setup/sfo_builder.h"

namespace {

namespace fs = std::filesystem;

// Each warning ends its own line, so the leading line break here leaves a blank line before the
// closing sentence.
const std::string kClosing = "\nThe game may crash or misbehave with a version it wasn't tested with.";
const std::string kNoUpdate =
    "- You haven't chosen an update folder. This release was tested with update 1.03 (e.g. CUSA98765-patch); "
    "without it you play the dump's own version.\n";

std::string UpdateWarning(const std::string& version) {
    return "- Your update is version " + version +
           ", but this release was tested with 1.03 (or its eboot.bin differs from the tested one).\n";
}

// A dump and an update with the tested eboot.bin files; the tested digests come from
// sha256sum, never from the code under test.
class VersionWarnings : public ::testing::Test {
protected:
    void SetUp() override {
        dump = Str(folder.path() / "dump");
        update = Str(folder.path() / "CUSA98765-patch");
        // The eboot.bin files are plain text; only their bytes matter, since a build is recognised
        // by its digest.
        folder.Write("dump/eboot.bin", "tested 1.00 eboot");
        folder.Write("CUSA98765-patch/eboot.bin", "tested 1.03 eboot");
        WriteSfo("dump", "CUSA98765", "01.00");
        WriteSfo("CUSA98765-patch", "CUSA98765", "01.03");
        tested.title_id = "CUSA98765";
        tested.dump_digest = RunTool(std::string{SHA256SUM} + " '" + dump + "/eboot.bin'").substr(0, 64);
        tested.update_digest = RunTool(std::string{SHA256SUM} + " '" + update + "/eboot.bin'").substr(0, 64);
        tested.update_version = "1.03";
    }
    // The versions are written with a leading zero, as "01.03", while the messages show "1.03", so
    // the shaping is covered here too.
    void WriteSfo(const std::string& where, const std::string& title, const std::string& version) {
        folder.Write(where + "/sce_sys/param.sfo",
                     SfoBuilder{}.Text("APP_VER", version).Text("TITLE_ID", title).Build());
    }
    std::string Warnings(const std::string& game, const std::string& upd) {
        return setup::version_warnings_for(game, upd, tested);
    }

    TempFolder folder;
    std::string dump;
    std::string update;
    setup::TestedBuild tested;
};

TEST_F(VersionWarnings, TestedBuildsGiveNoWarning) {
    ASSERT_EQ(tested.dump_digest.size(), 64u);
    EXPECT_EQ(Warnings(dump, update), "");
    EXPECT_EQ(Warnings(dump + "/eboot.bin", update), "") << "the eboot.bin path stands for the dump";
}

TEST_F(VersionWarnings, WithoutUpdateTheTestedDumpGetsOnlyTheNoUpdateWarning) {
    EXPECT_EQ(Warnings(dump, ""), kNoUpdate + kClosing);
    fs::remove(folder.path() / "dump/sce_sys/param.sfo");
    EXPECT_EQ(Warnings(dump, ""), kNoUpdate + kClosing) << "a missing param.sfo gives no title warning";
}

TEST_F(VersionWarnings, AnotherRegionReplacesTheBuildWarning) {
    WriteSfo("dump", "CUSA00001", "01.00");
    // The eboot.bin no longer matches the tested digest either, yet the expected text has no line
    // about it, only the title and the missing update.
    folder.Write("dump/eboot.bin", "another region's eboot");
    EXPECT_EQ(Warnings(dump, ""),
              "- Your dump is CUSA00001, but this release was tested with CUSA98765 (other regions may differ).\n" +
                  kNoUpdate + kClosing);
}

TEST_F(VersionWarnings, AnotherDumpBuildIsNamedByItsShapedVersion) {
    // The new bytes change the digest, which sets off the warning; the version in it comes from
    // param.sfo, where 01.02 is shaped to 1.02.
    folder.Write("dump/eboot.bin", "version 1.02 eboot");
    WriteSfo("dump", "CUSA98765", "01.02");
    EXPECT_EQ(Warnings(dump, ""),
              "- Your dump's eboot.bin (version 1.02) isn't the 1.00 one this release was tested with.\n" +
                  kNoUpdate + kClosing);
    // With an update chosen, the dump's own eboot.bin is not examined.
    EXPECT_EQ(Warnings(dump, update), "");
}

TEST_F(VersionWarnings, UpdateWithoutEbootOrParamSfo) {
    // param.sfo is still there at first, so the warning names version 1.03 even though it equals
    // the tested one; the missing eboot.bin is what sets it off. Without param.sfo the version
    // reads "unknown".
    fs::remove(folder.path() / "CUSA98765-patch/eboot.bin");
    EXPECT_EQ(Warnings(dump, update), UpdateWarning("1.03") + kClosing);
    fs::remove(folder.path() / "CUSA98765-patch/sce_sys/param.sfo");
    EXPECT_EQ(Warnings(dump, update), UpdateWarning("unknown") + kClosing);
}

// A release that carries no digests cannot tell one build from another: it warns about no
// eboot.bin, while the title and the missing update are still named.
TEST_F(VersionWarnings, WithoutTestedDigestsNoBuildIsWarnedAbout) {
    folder.Write("dump/eboot.bin", "version 1.02 eboot");
    folder.Write("CUSA98765-patch/eboot.bin", "version 1.04 eboot");
    tested.dump_digest = "";
    tested.update_digest = "";
    EXPECT_EQ(Warnings(dump, update), "");
    EXPECT_EQ(Warnings(dump, ""), kNoUpdate + kClosing);
    WriteSfo("dump", "CUSA00001", "01.00");
    EXPECT_EQ(Warnings(dump, update),
              "- Your dump is CUSA00001, but this release was tested with CUSA98765 (other regions may differ).\n" +
                  kClosing);
}

TEST_F(VersionWarnings, AnUnreadableEbootNeverMatchesTheTestedDigest) {
    // param.sfo stays, which is where the 1.00 in the expected text comes from. Only part of the
    // text is searched for, as the missing update adds its own line.
    fs::remove(folder.path() / "dump/eboot.bin");
    EXPECT_NE(Warnings(dump, "").find("Your dump's eboot.bin (version 1.00)"), std::string::npos);
}

// One leading zero goes when a digit follows it, so "01.03" gives "1.03" and "00" gives "0", while
// "0.5" keeps its zero. Zeros after the point stay: "0.50" isn't shortened.
TEST(SetupVersionCheck, VersionsAreShapedForMessages) {
    const std::pair<std::string, std::string> cases[] = {
        {"01.03", "1.03"}, {"1.00", "1.00"}, {"0.5", "0.5"}, {"0.50", "0.50"},
        {"0", "0"},        {"00", "0"},      {"", "unknown"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(setup::shaped_version(in), out) << in;
    }
    EXPECT_EQ(setup::tested_build().title_id, "CUSA98765");
    EXPECT_EQ(setup::tested_build().update_version, "1.03");
}

} // namespace

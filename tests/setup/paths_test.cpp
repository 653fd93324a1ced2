/*
 * Checks the setup's path rules: how a path is brought to its normal form, when two paths count as
 * the same, how parts are joined, and what makes a folder a dump or an update. Normal forms come
 * from the text and the working folder alone, while the dump and update tests build real files in
 * a temporary folder. Tests that need relative paths switch the working folder for the rest of
 * their body.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "setup/core/paths.h"
#include "tests/setup/setup_test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the test body with the working folder set to `folder`.
class InFolder {
public:
    // The old folder is saved before the switch, and the destructor goes back to it even when an
    // ASSERT leaves the test early. Declare it after the TempFolder: destruction runs in reverse
    // order, so the folder is left before TempFolder's destructor runs.
    explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// The `/games` folders need not exist. An empty path stays empty and does not turn into the
// working folder, so "no folder given" is still visible afterwards. A `..` above the root is
// dropped, and only the root keeps its separator.
TEST(SetupPaths, NormalPathIsAbsoluteLexicalAndWithoutTrailingSeparator) {
    TempFolder folder;
    InFolder here{folder.path()};
    const std::string cwd = Str(folder.path());
    const std::pair<std::string, std::string> cases[] = {
        {"/games/dump/", "/games/dump"},
        {"/games//dump///", "/games/dump"},
        {"/games/./save/../dump", "/games/dump"},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"dump", cwd + "/dump"},
        {"./dump/../save/", cwd + "/save"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(setup::normal_path(in), out) << in;
    }
}

TEST(SetupPaths, SamePathComparesNormalFormsExactly) {
    EXPECT_TRUE(setup::same_path("/games/save/", "/games/./save"));
    EXPECT_TRUE(setup::same_path("/games/x/../save", "/games/save"));
    // The host's names are case-sensitive: these are two different folders.
    EXPECT_FALSE(setup::same_path("/Games/Save/", "/games/save"));
    EXPECT_FALSE(setup::same_path("/games/save", "/games/saves"));
}

TEST(SetupPaths, JoinTakesAbsolutePartsAsTheyAre) {
    EXPECT_EQ(setup::join_path("/setup", "dump"), "/setup/dump");
    EXPECT_EQ(setup::join_path("/setup/", "dump"), "/setup/dump");
    EXPECT_EQ(setup::join_path("/setup", "/games/dump"), "/games/dump");
    EXPECT_EQ(setup::join_path("", "eboot.bin"), "eboot.bin");
}

TEST(SetupPaths, MissingDumpFilesInTableOrderAndAnEbootPathStandsForItsFolder) {
    TempFolder folder;
    const fs::path dump = folder.path() / "dump";
    fs::create_directories(dump);
    EXPECT_EQ(setup::missing_dump_files(Str(dump)),
              (std::vector<std::string>{"eboot.bin", "sce_sys/param.sfo", "sce_module/libc.prx",
                                        "sce_module/libSceFios2.prx"}));
    folder.Write("dump/eboot.bin", "elf");
    folder.Write("dump/sce_module/libc.prx", "prx");
    fs::create_directories(dump / "sce_sys" / "param.sfo"); // a folder of that name is no file
    EXPECT_EQ(setup::missing_dump_files(Str(dump / "eboot.bin")),
              (std::vector<std::string>{"sce_sys/param.sfo", "sce_module/libSceFios2.prx"}));
    // The folder has to go first, because a file of the same name cannot be written while it is
    // there.
    fs::remove(dump / "sce_sys" / "param.sfo");
    folder.Write("dump/sce_sys/param.sfo", "sfo");
    folder.Write("dump/sce_module/libSceFios2.prx", "prx");
    EXPECT_TRUE(setup::missing_dump_files(Str(dump) + "/").empty());
    EXPECT_EQ(setup::dump_folder_of(Str(dump / "eboot.bin")), Str(dump));
    EXPECT_EQ(setup::dump_folder_of(Str(dump) + "/./"), Str(dump));
}

TEST(SetupPaths, UpdateFolderNeedsEbootAndParamSfoAndIsTakenAsWritten) {
    TempFolder folder;
    folder.Write("patch/eboot.bin", "elf");
    EXPECT_FALSE(setup::is_update_folder(Str(folder.path() / "patch")));
    folder.Write("patch/sce_sys/param.sfo", "sfo");
    EXPECT_TRUE(setup::is_update_folder(Str(folder.path() / "patch")));
    InFolder here{folder.path()};
    EXPECT_TRUE(setup::is_update_folder("patch")) << "relative to the working folder";
    EXPECT_FALSE(setup::is_update_folder("")) << "the working folder itself holds no eboot.bin";
}

TEST(SetupPaths, OwnFolderHoldsThisTestProgram) {
    const std::string folder = setup::own_folder();
    ASSERT_FALSE(folder.empty());
    // Ties the test to the name of the test binary: built under another name, it fails even though
    // own_folder is right.
    EXPECT_TRUE(fs::is_regular_file(fs::path{folder} / "setup_tests"));
}

} // namespace

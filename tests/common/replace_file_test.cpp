/*
 * Checks that ReplaceFileContents either puts the new bytes in place or leaves what was there, and
 * returns 0 or an errno value to match. Each test works in a TempFolder of its own. Apart from the
 * permissions test they also list that folder afterwards, so a temporary left beside the target
 * shows up as an extra entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/replace_file.h"
#include "file_size_limit.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator promises no order. Hidden files are listed too, so a temporary
// whose name starts with a dot is not missed.
std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFileContents, WritesNewAndReplacesOldLeavingNoTemporary) {
    struct Case {
        const char* name;
        const char* old_bytes;  // nullptr: no file before
        std::string new_bytes;
    };
    // ShorterThanOld catches old bytes left behind the new end. BinaryBytes gives its length of 4
    // because the text starts with a NUL, where a plain literal would end.
    const Case cases[] = {
        {"NewFile", nullptr, "a=1\n"},
        {"LongerThanOld", "a=1\n", "a=1\nb=2\nc=3\n"},
        {"ShorterThanOld", "a=1\nb=2\nc=3\n", "x\n"},
        {"Empty", "a=1\n", ""},
        {"BinaryBytes", "old", std::string("\0\xff\r\n", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const fs::path path = temp.path() / "settings.ini";
        if (c.old_bytes != nullptr) {
            temp.Write("settings.ini", c.old_bytes);
        }
        EXPECT_EQ(ReplaceFileContents(path, c.new_bytes), 0);
        EXPECT_EQ(TempFolder::Read(path), c.new_bytes);
        EXPECT_EQ(FolderEntries(temp.path()), std::vector<std::string>{"settings.ini"});
    }
}

TEST(ReplaceFileContents, KeepsThePermissionsOfTheOldFile) {
    TempFolder temp;
    const fs::path path = temp.Write("paths.ini", "old\n");
    // A new file usually gets 0644 under the common umask 022, so 0600 can only come from the old
    // file.
    fs::permissions(path, fs::perms{0600});
    ASSERT_EQ(ReplaceFileContents(path, "new\n"), 0);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms{0600});
    EXPECT_EQ(TempFolder::Read(path), "new\n");
}

// Every failure before the rename: the old file is untouched and no temporary stays behind.
TEST(ReplaceFileContents, FailureBeforeTheRenameKeepsTheOldFile) {
    TempFolder temp;
    const std::string old_bytes = "display_mode=windowed\n# the player's comment\n";
    const fs::path path = temp.Write("settings.ini", old_bytes);
    {
        // 64 bytes against a limit of 8. The inner scope ends the limit object before the checks
        // below.
        FileSizeLimit limit{8};  // the new bytes cannot all be written
        EXPECT_EQ(ReplaceFileContents(path, std::string(64, 'x')), EFBIG);
    }
    EXPECT_EQ(TempFolder::Read(path), old_bytes);
    EXPECT_EQ(FolderEntries(temp.path()), std::vector<std::string>{"settings.ini"});

    // A missing parent folder is reported, not created; the listing after it confirms that nothing
    // new appeared.
    EXPECT_EQ(ReplaceFileContents(temp.path() / "missing" / "settings.ini", "x"), ENOENT);
    EXPECT_EQ(FolderEntries(temp.path()), std::vector<std::string>{"settings.ini"});
}

// A folder in the target's place cannot be replaced: the rename fails after the write and the
// temporary is removed.
TEST(ReplaceFileContents, FailedRenameRemovesTheTemporary) {
    TempFolder temp;
    // The folder is not empty, so its inner folder also shows that the failed call left the
    // contents alone.
    fs::create_directories(temp.path() / "settings.ini" / "inner");
    // Any error will do here; the test does not depend on which errno value the rename gives.
    EXPECT_NE(ReplaceFileContents(temp.path() / "settings.ini", "x\n"), 0);
    EXPECT_EQ(FolderEntries(temp.path()), std::vector<std::string>{"settings.ini"});
    EXPECT_TRUE(fs::is_directory(temp.path() / "settings.ini" / "inner"));
}

} // namespace

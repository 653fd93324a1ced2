/*
 * Checks the map of user folders, the path length check, the conversion to UTF-8 and the search
 * for a game's eboot.bin. The map takes its root from an environment variable or the working
 * folder at its first use, so the start-up cases run in death-test children that report through
 * their exit code. The other map tests share one map in the test process, whose root the suite
 * set-up puts in the environment before the first lookup.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <unistd.h>

#include "common/path_util.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Looks on the disk, because a path returned by UserPathFor does not prove that the folder was
// created.
bool HasUserFolders(const fs::path& root) {
    for (const char* name : {"log", "screenshots", "shader", "cache"}) {
        if (!fs::is_directory(root / name)) {
            return false;
        }
    }
    return true;
}

// Ends a start-up case; the started copy made its own temporary folder, so it
// removes it itself.
[[noreturn]] void Finish(const TempFolder& temp, bool ok) {
    // Error codes instead of exceptions: trouble while cleaning up must not change the result. The
    // working folder is left first, since it may be the one being deleted.
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(temp.path(), ec);
    // _exit runs no destructors, so ~TempFolder would never clean up here. Code 0 is what the
    // EXPECT_EXIT lines wait for.
    _exit(ok ? 0 : 1);
}

// The folder map is built once per process, so each start-up case runs in a
// freshly started copy of this test program.
class UserPathStartDeathTest : public testing::Test {
protected:
    void SetUp() override {
        // The "threadsafe" style starts the program again and runs the test body anew up to
        // EXPECT_EXIT. The "fast" style only forks, and the child would inherit a map that this
        // process had already built.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(UserPathStartDeathTest, RootFromWorkingFolder) {
    TempFolder temp;
    const auto start = [&] {
        // With the variable unset the root is "user" under the working folder, so both must be
        // settled before the first UserPathFor call builds the map.
        unsetenv("DUSKREND_GPU_USER_DIR");
        fs::current_path(temp.path());
        const fs::path root = temp.path() / "user";
        const bool ok = UserPathFor(UserPathKind::Root) == root &&
                        UserPathFor(UserPathKind::Cache) == root / "cache" &&
                        UserPathFor(UserPathKind::Screenshots) == root / "screenshots" &&
                        UserPathStringFor(UserPathKind::Log) == (root / "log").string() &&
                        HasUserFolders(root);
        Finish(temp, ok);
    };
    EXPECT_EXIT(start(), testing::ExitedWithCode(0), "");
}

TEST_F(UserPathStartDeathTest, RootFromEnvironmentWithMissingLevels) {
    TempFolder temp;
    // Neither "a" nor "b" exists yet, so the first lookup has to create several levels, not just
    // the last one.
    const fs::path root = temp.path() / "a" / "b";
    const auto start = [&] {
        setenv("DUSKREND_GPU_USER_DIR", root.c_str(), 1);
        Finish(temp, UserPathFor(UserPathKind::Shader) == root / "shader" && HasUserFolders(root));
    };
    EXPECT_EXIT(start(), testing::ExitedWithCode(0), "");
}

TEST_F(UserPathStartDeathTest, EmptyVariableMeansWorkingFolder) {
    TempFolder temp;
    const auto start = [&] {
        // Set but empty differs from unset: getenv returns a pointer to an empty string here, not
        // null. Both must lead to the same root.
        setenv("DUSKREND_GPU_USER_DIR", "", 1);
        fs::current_path(temp.path());
        Finish(temp, UserPathFor(UserPathKind::Root) == temp.path() / "user" &&
                         HasUserFolders(temp.path() / "user"));
    };
    EXPECT_EXIT(start(), testing::ExitedWithCode(0), "");
}

TEST_F(UserPathStartDeathTest, CreationFailureIsThrownAndRetried) {
    TempFolder temp;
    // A plain file in the middle of the path makes folder creation fail whatever rights the user
    // has, root included.
    const fs::path blocker = temp.Write("blocker", "a file where a folder should be");
    const fs::path root = blocker / "user";
    const auto start = [&] {
        setenv("DUSKREND_GPU_USER_DIR", root.c_str(), 1);
        bool thrown = false;
        try {
            UserPathFor(UserPathKind::Root);
        } catch (const fs::filesystem_error&) {
            thrown = true;
        }
        // Once the file is gone the same root can be created. The next lookup must build the map
        // again, so a failed first attempt may not leave a half-built map behind.
        fs::remove(blocker);
        Finish(temp, thrown && UserPathFor(UserPathKind::Cache) == root / "cache");
    };
    EXPECT_EXIT(start(), testing::ExitedWithCode(0), "");
}

// The rest shares one map, rooted in a folder of its own.
class UserPathTest : public testing::Test {
protected:
    // Runs once before the suite's first test. The variable must be set before the UserPathFor
    // call, which builds the map that the tests below share.
    static void SetUpTestSuite() {
        root_folder = new TempFolder;
        setenv("DUSKREND_GPU_USER_DIR", root_folder->path().c_str(), 1);
        UserPathFor(UserPathKind::Root);
    }
    static void TearDownTestSuite() {
        delete root_folder;
        unsetenv("DUSKREND_GPU_USER_DIR");
    }
    static TempFolder* root_folder;
};

TempFolder* UserPathTest::root_folder = nullptr;

TEST_F(UserPathTest, UnknownKindThrows) {
    // None of these values has an entry, and the lookup must throw rather than add one. The
    // message is compared whole, so another container or lookup in the map's code would change
    // this test.
    for (const int32_t kind : {4, 13, 15, -1}) {
        try {
            UserPathFor(static_cast<UserPathKind>(kind));
            ADD_FAILURE() << "kind " << kind << " did not throw";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "unordered_map::at: key not found");
        }
    }
}

TEST_F(UserPathTest, SetUserPathTakesOnlyFolders) {
    // Held by value, so it still names the old folder after the entry has been changed.
    const fs::path before = UserPathFor(UserPathKind::Screenshots);
    const fs::path file = root_folder->Write("not_a_folder", "x");
    // An existing file and a missing path are refused alike: one logged message, no exception, and
    // the entry stays as it was.
    for (const fs::path& refused : {file, root_folder->path() / "missing"}) {
        testing::internal::CaptureStderr();
        SetUserPath(UserPathKind::Screenshots, refused);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Filesystem object at new_path=" + refused.string() + " is not a directory"),
                  std::string::npos)
            << log;
        EXPECT_EQ(UserPathFor(UserPathKind::Screenshots), before);
    }
    const fs::path pictures = root_folder->path() / "pictures";
    fs::create_directory(pictures);
    SetUserPath(UserPathKind::Screenshots, pictures);
    EXPECT_EQ(UserPathFor(UserPathKind::Screenshots), pictures);
    // Other tests of the suite see the same map, so the old folder goes back in.
    SetUserPath(UserPathKind::Screenshots, before);
}

TEST(PathUtil, ValidatePathCountsUtf16Units) {
    const auto repeat = [](std::string_view piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += piece;
        }
        return text;
    };
    struct Case {
        std::string path;
        bool valid;
        const char* log; // part of the logged line, null: nothing logged
    };
    // The limit is 259 UTF-16 units. A two-byte character counts as one unit and a four-byte one
    // as two, so 129 of the latter plus "a" make 2 * 129 + 1 = 259 and pass, while 130 make 260
    // and fail.
    const Case cases[] = {
        {"", false, "Input path is empty, path=\n"},
        {repeat("a", 259), true, nullptr},
        {repeat("a", 260), false, "Input path is too long, path=aaaa"},
        {repeat("\xC3\xA9", 259), true, nullptr},                     // 518 bytes, 259 units
        {repeat("\xF0\x9F\x98\x80", 129) + "a", true, nullptr},       // surrogate pairs: 259 units
        {repeat("\xF0\x9F\x98\x80", 130), false, "Input path is too long"},
        {repeat("\xFF", 300), false, "Input path is too long"},         // not UTF-8: counted by bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(ValidatePath(c.path), c.valid);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            EXPECT_NE(log.find("GPU [Common.Filesystem] <Error> path_util.cpp:"), std::string::npos);
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// The two bytes C3 A4 must come back as they went in, without any re-encoding.
TEST(PathUtil, PathToUtf8KeepsBytes) {
    EXPECT_EQ(PathToUtf8(fs::path{"/tmp/Bild\xC3\xA4/x.png"}), "/tmp/Bild\xC3\xA4/x.png");
    EXPECT_EQ(PathToUtf8(fs::path{}), "");
}

TEST(PathUtil, FindGameFolder) {
    TempFolder temp;
    const fs::path root = temp.path() / "games";
    const auto game = [&](const std::string& folder) {
        temp.Write("games/" + folder + "/sce_sys/param.sfo", "sfo");
        temp.Write("games/" + folder + "/eboot.bin", "elf");
    };
    game("CUSA00001");
    game("CUSA00002.zar");
    game("nested/CUSA00003");
    game("deep/er/CUSA00004");
    game("CUSA00007");
    game("CUSA00007.zar");
    game("CUSA00008.zar");
    game("a_sub/CUSA00008");
    // Neither of these two is a game: CUSA00005 lacks param.sfo and CUSA00006 is no folder, so
    // even a deep search must pass over them.
    temp.Write("games/CUSA00005/eboot.bin", "no param.sfo");
    temp.Write("games/CUSA00006", "a file");

    struct Case {
        fs::path start;
        const char* title;
        int depth;
        const char* found; // relative to root, null: nothing
    };
    // The depth says how many levels below the start may be entered. CUSA00003 lies in "nested",
    // so depth 0 misses it and 1 finds it; CUSA00004 lies two levels down and needs 2. A negative
    // depth finds nothing, even directly under the start. The start may also be the game folder
    // itself.
    const Case cases[] = {
        {root, "CUSA00001", 0, "CUSA00001"},
        {root, "CUSA00002", 0, "CUSA00002.zar"},
        {root / "CUSA00001", "CUSA00001", 0, "CUSA00001"},
        {root / "CUSA00001/", "CUSA00001", 0, "CUSA00001"},
        {root, "CUSA00003", 0, nullptr},
        {root, "CUSA00003", 1, "nested/CUSA00003"},
        {root, "CUSA00004", 1, nullptr},
        {root, "CUSA00004", 2, "deep/er/CUSA00004"},
        {root, "CUSA00001", -1, nullptr},
        {root, "CUSA00005", 3, nullptr},
        {root, "CUSA00006", 3, nullptr},
        {root / "missing", "CUSA00001", 3, nullptr},
        // The plain folder comes before the archive folder, both before sub-folders.
        {root, "CUSA00007", 2, "CUSA00007"},
        {root, "CUSA00008", 2, "CUSA00008.zar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.title << " depth " << c.depth);
        const auto found = FindGameFolder(c.start, c.title, c.depth);
        ASSERT_EQ(found.has_value(), c.found != nullptr);
        if (c.found) {
            // One start path ends in a slash, so the result is normalised before it is compared.
            EXPECT_EQ(fs::weakly_canonical(*found), root / c.found / "eboot.bin");
        }
    }
}

} // namespace

/*
 * Checks how files are read and written whole, above all that a failed write changes nothing. The
 * tests look at the target and, through OtherEntries, at its folder, where a left-over temporary
 * file would show. ErrorOf turns a setup::Error into its text, so failures can be compared as
 * strings.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup/core/files.h"
#include "setup/core/setup_error.h"
#include "tests/setup/setup_test_support.h"

namespace {

namespace fs = std::filesystem;

// Ends the message of a failed write only; a failed read gives just the path.
const std::string kHint = "\nIf the game is running, close it and try again.";

// The fixed text for success makes a missing error show up as a plain mismatch. Exceptions of
// other types pass through and fail the test.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const setup::Error& e) {
        return e.message;
    }
    return "(no error)";
}

// Names in the folder other than the given one: a left-over temporary file shows here.
std::vector<std::string> OtherEntries(const fs::path& folder, const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder}) {
        if (entry.path().filename() != keep) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

TEST(SetupFiles, ReadAndWriteKeepRawBytes) {
    TempFolder folder;
    const std::string path = Str(folder.path() / "paths.ini");
    // The length is given because the text contains a zero byte; without it the string would end
    // after 5 of the 8 bytes.
    const std::string bytes = std::string("a\r\nb\n\0c\xFF", 8);
    setup::write_file_bytes(path, bytes);
    EXPECT_EQ(setup::read_file_bytes(path), bytes);
    setup::write_file_bytes(path, "x");
    EXPECT_EQ(TempFolder::Read(path), "x") << "a shorter write leaves nothing of the longer file";
    EXPECT_TRUE(OtherEntries(folder.path(), "paths.ini").empty());
}

TEST(SetupFiles, FailuresNameThePath) {
    TempFolder folder;
    const std::string missing = Str(folder.path() / "none.txt");
    EXPECT_EQ(ErrorOf([&] { setup::read_file_bytes(missing); }), "cannot read " + missing);
    // Linux lets a folder be opened for reading and fails only at the read, so this reaches a
    // later error than the missing file does.
    EXPECT_EQ(ErrorOf([&] { setup::read_file_bytes(Str(folder.path())); }), "cannot read " + Str(folder.path()));
    const std::string in_missing_folder = Str(folder.path() / "no" / "paths.ini");
    EXPECT_EQ(ErrorOf([&] { setup::write_file_bytes(in_missing_folder, "x"); }),
              "cannot write " + in_missing_folder + kHint);
    // A file cannot replace a folder, so the write fails at its target. The folder must survive
    // and the temporary file must be gone.
    fs::create_directory(folder.path() / "taken");
    const std::string over_folder = Str(folder.path() / "taken");
    EXPECT_EQ(ErrorOf([&] { setup::write_file_bytes(over_folder, "x"); }), "cannot write " + over_folder + kHint);
    EXPECT_TRUE(fs::is_directory(over_folder));
    EXPECT_EQ(OtherEntries(folder.path(), "taken").size(), 0u) << "no temporary file left behind";
}

TEST(SetupFiles, InterruptedWriteLeavesTheOldFileWhole) {
    TempFolder folder;
    const std::string old_text = "; Written by duskrend-setup\r\n[paths]\r\ngame=/games/dump\r\nsave=/saves\r\n";
    const std::string path = Str(folder.Write("paths.ini", old_text));
    // The child may write only 16 bytes per file: the new contents break off midway,
    // as on a full disk. SIGXFSZ keeps its default action, which would end the child.
    const std::string new_text(64 * 1024, 'n');
    // A separate process takes the limit and the signal change, so neither affects the other
    // tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An ignored signal would be inherited through fork and hide the case. With the default
        // action, a write that does not guard against the signal kills the child, and WIFEXITED
        // below is then false.
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string message = ErrorOf([&] { setup::write_file_bytes(path, new_text); });
        // _exit leaves at once: the child must not run the rest of the test, its destructors or
        // the remaining tests a second time.
        _exit(message == "cannot write " + path + kHint ? 0 : 1);
    }
    int status = 0;
    // The file may be inspected only after the child has ended.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write is reported as such";
    EXPECT_EQ(TempFolder::Read(path), old_text);
    EXPECT_TRUE(OtherEntries(folder.path(), "paths.ini").empty());
}

TEST(SetupFiles, ReplacementKeepsPermissionsAndWritesThroughLinks) {
    TempFolder folder;
    const fs::path real = folder.Write("real/settings.ini", "old");
    // 0640 differs from the 0644 a new file gets under the common umask 022, so lost permissions
    // would show.
    fs::permissions(real, fs::perms{0640});
    const fs::path link = folder.path() / "settings.ini";
    fs::create_symlink(real, link);
    // Replacing the link itself would leave a plain file here and "old" in the real one.
    setup::write_file_bytes(Str(link), "new");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(TempFolder::Read(real), "new");
    EXPECT_EQ(fs::status(real).permissions(), fs::perms{0640});
}

TEST(SetupFiles, FileTestsNeverThrow) {
    TempFolder folder;
    const fs::path file = folder.Write("a/file", "x");
    EXPECT_TRUE(setup::is_regular_file(Str(file)));
    EXPECT_FALSE(setup::is_regular_file(Str(folder.path() / "a")));
    EXPECT_TRUE(setup::is_folder(Str(folder.path() / "a")));
    EXPECT_FALSE(setup::is_folder(Str(file)));
    // Looking below a regular file fails with "not a directory" instead of "no such file"; the
    // answer is still a plain false.
    EXPECT_FALSE(setup::is_regular_file(Str(file / "below")));
    EXPECT_FALSE(setup::is_folder(""));
}

} // namespace

// Fake children stand in for the game: their exit codes and signals are reported with the log
// kept beside the original.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "platform/message_box.h"
#include "platform/open_folder.h"
#include "runtime/launcher/crash_watch.h"
#include "tests/common/temp_folder.h"

namespace {

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, so a missing
// log fails a comparison with expected text.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The question the report asked, and the answer given.
std::string g_question;
Platform::MessageBoxButtons g_buttons = Platform::MessageBoxButtons::Ok;
Platform::MessageBoxAnswer g_answer = Platform::MessageBoxAnswer::No;

// The presenter is a plain function, so the question and the answer pass through the globals
// above. Title and message are joined with '|', and the tests split them at the first one.
Platform::MessageBoxAnswer Answer(const char* title, const char* message,
                                  Platform::MessageBoxButtons buttons) {
    g_question = std::string(title) + "|" + message;
    g_buttons = buttons;
    return g_answer;
}

// Boxes are answered by the test for the whole test, never by a player.
class ScopedAnswer {
public:
    // The answer is set and the old question cleared before the presenter goes in, so a question
    // found later was asked during this object's life. Two of these must not overlap, because the
    // first to end removes the presenter for both.
    explicit ScopedAnswer(Platform::MessageBoxAnswer answer) {
        g_answer = answer;
        g_question.clear();
        Platform::SetMessageBoxPresenterForTest(Answer);
    }
    ~ScopedAnswer() { Platform::SetMessageBoxPresenterForTest(nullptr); }
};

struct ChildCase {
    const char* name;
    const char* script;
    // What the watch must return: the child's own exit code, or 128 plus the signal number if a
    // signal ended it, so SIGSEGV gives 139.
    int exit_code;
    const char* reason; // nullptr: none
};

// In the signal cases $$ is the shell's own process id, so the shell that the watch started is
// itself the process that dies.
const ChildCase kChildren[] = {
    {"stopped", "exit 20", 20, "the runtime stopped, see the STOP: line"},
    {"fault", "exit 3", 3, "a fault the runtime reported, see the Fault: lines, or abort()"},
    {"error", "exit 1", 1, "an error, see the ERROR: line"},
    {"segmentation fault", "kill -SEGV $$", 128 + 11, "access violation"},
    {"illegal instruction", "kill -ILL $$", 128 + 4, "illegal instruction"},
    {"abort", "kill -ABRT $$", 128 + 6, "fast fail: a security check or abort()"},
    {"other code", "exit 42", 42, nullptr},
};

TEST(CrashWatch, FakeChildrenAreReportedWithTheirLogKept) {
    ScopedAnswer no(Platform::MessageBoxAnswer::No);
    for (const ChildCase& c : kChildren) {
        SCOPED_TRACE(c.name);
        // Removed first, so that the 0 the child looks for must come from the call under test.
        unsetenv("DUSKREND_CRASH_WATCH");
        int exit_code = -1;
        // A child that does not find the variable set to 0 exits with 99, a code no case expects,
        // so a missing setting shows up as a wrong exit code.
        const std::string check = std::string("test \"$DUSKREND_CRASH_WATCH\" = 0 || exit 99; ") + c.script;
        ASSERT_TRUE(run_under_crash_watch({"/bin/sh", "-c", check}, &exit_code));
        EXPECT_EQ(exit_code, c.exit_code);

        TempFolder save;
        const std::filesystem::path log_folder = save.path() / "log";
        std::filesystem::create_directories(log_folder);
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the report adds its line.
        std::ofstream(log_folder / "duskrend.log") << "Runtime: started\n";
        testing::internal::CaptureStderr();
        const std::string kept = report_crash_exit(log_folder.string(), exit_code);
        const std::string err = testing::internal::GetCapturedStderr();

        char code[64];
        std::snprintf(code, sizeof(code), "%d (0x%08x)", c.exit_code, c.exit_code);
        const std::string reason = c.reason != nullptr ? std::string(": ") + c.reason : "";
        // For exit code 139 this reads "139 (0x0000008b): access violation"; a code without a
        // known reason ends after the bracket.
        const std::string line = std::string("Launcher: the game ended with exit code ") + code + reason + "\n";
        EXPECT_EQ(ReadAll(log_folder / "duskrend.log"), "Runtime: started\n" + line);
        EXPECT_EQ(std::filesystem::path(kept).parent_path(), log_folder);
        EXPECT_EQ(std::filesystem::path(kept).filename().string().rfind("crash-", 0), 0u);
        // The kept copy holds the report line as well, so the line must be added to the log before
        // the copy is made.
        EXPECT_EQ(ReadAll(kept), "Runtime: started\n" + line);
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%08x", c.exit_code);
        EXPECT_EQ(err, "ERROR: The game closed unexpectedly (exit code " + std::string(hex) + reason +
                           ").\n\nIts log was kept as:\n" + kept +
                           "\n\nPlease attach that file when you report the problem.\n");
    }
}

// Codes 130 and 129 are an end by SIGINT or SIGHUP, which count as someone closing the game and
// not as a crash.
TEST(CrashWatch, NormalAndInterruptedEndsAreNotReported) {
    const std::pair<int, bool> cases[] = {{0, false}, {128 + 2, false}, {128 + 1, false},
                                          {1, true},  {20, true},       {128 + 11, true}};
    for (const auto& [code, reported] : cases) {
        EXPECT_EQ(crash_exit_is_reported(code), reported) << code;
    }
}

TEST(CrashWatch, AChildThatCannotStartIsNoWatch) {
    unsetenv("DUSKREND_CRASH_WATCH");
    int exit_code = -1;
    EXPECT_FALSE(run_under_crash_watch({"/nonexistent/duskrend"}, &exit_code));
    // A failed start must not leave the variable behind in this process, where code that reads it
    // later would find it.
    EXPECT_EQ(std::getenv("DUSKREND_CRASH_WATCH"), nullptr);
}

TEST(CrashWatch, LogThatCannotBeCopiedIsPointedToItself) {
    ScopedAnswer no(Platform::MessageBoxAnswer::No);
    TempFolder save;
    const std::string log_folder = (save.path() / "log").string();
    std::filesystem::create_directories(log_folder);
    // Without write permission on the folder no copy can be created in it, and the path of the log
    // itself comes back instead.
    std::filesystem::permissions(log_folder, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
    testing::internal::CaptureStderr();
    const std::string kept = report_crash_exit(log_folder, 20);
    testing::internal::GetCapturedStderr();
    // Root may write despite the permissions, so the result is checked for other users alone.
    if (geteuid() != 0) {
        EXPECT_EQ(kept, log_folder + "/duskrend.log");
    }
}

TEST(CrashWatch, ThePlayerIsAskedToOpenTheLogsFolder) {
    TempFolder folder;
    const std::filesystem::path opener = folder.path() / "opener";
    const std::filesystem::path record = folder.path() / "opened.txt";
    // The script writes its arguments with '|' after each one, which shows how many it got. The
    // stream closes with this statement; Linux refuses to run a program file that is still open
    // for writing.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    Platform::SetFolderOpenerForTest(opener.c_str());
    for (const auto answer : {Platform::MessageBoxAnswer::Yes, Platform::MessageBoxAnswer::No,
                              Platform::MessageBoxAnswer::NotShown}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // A record left from the Yes round would otherwise look like an opened folder in the
        // rounds after it.
        std::filesystem::remove(record);
        ScopedAnswer given(answer);
        TempFolder save;
        // The space in the name checks that the path reaches the opener as one argument; a split
        // path would be recorded with a second '|'.
        const std::string log_folder = (save.path() / "log folder").string();
        testing::internal::CaptureStderr();
        const std::string kept = report_crash_exit(log_folder, 3);
        const std::string err = testing::internal::GetCapturedStderr();
        // The box holds the standard-error report and the question.
        EXPECT_EQ("ERROR: " + g_question.substr(g_question.find('|') + 1),
                  err.substr(0, err.size() - 1) + "\n\nOpen the log's folder now?");
        EXPECT_EQ(g_question.substr(0, g_question.find('|')), "DuskRend");
        EXPECT_EQ(g_buttons, Platform::MessageBoxButtons::YesNo);
        // The opener is the only child this test starts: reaping any child waits for it.
        int status = 0;
        // After Yes this also waits until the script has finished writing its record. With no
        // child to wait for, waitpid returns -1 at once, which shows that No and NotShown start
        // nothing.
        const pid_t reaped = waitpid(-1, &status, 0);
        if (answer == Platform::MessageBoxAnswer::Yes) {
            ASSERT_GT(reaped, 0);
            EXPECT_EQ(ReadAll(record), log_folder + "|");
        } else {
            EXPECT_EQ(reaped, -1);
            EXPECT_FALSE(std::filesystem::exists(record));
        }
    }
    Platform::SetFolderOpenerForTest(nullptr);
}

} // namespace

/*
 * Runs small shell scripts through setup::run_child and checks the three things that come back:
 * the lines given to the callback, the optional capture and the exit code. RunShell gathers them
 * in one ChildRun. The callback gets each line with a two-space indent, while the capture holds
 * the same text without it. A child that starts ends in a code, even when a signal kills it; one
 * that cannot start raises setup::Error, whose message shows the arguments quoted as in the
 * command_line_of cases.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "setup/core/child_process.h"
#include "setup/core/setup_error.h"
#include "tests/setup/setup_test_support.h"

namespace {

struct ChildRun {
    uint32_t code = 0;
    std::vector<std::string> lines;
    std::string capture;
};

ChildRun RunShell(const std::string& script, const std::string& folder = "/", bool capture = true) {
    ChildRun run;
    const setup::LineCallback log = [&](const std::string& line) { run.lines.push_back(line); };
    // With capture false a null pointer goes in, so run.capture stays empty whatever the child
    // prints.
    run.code = setup::run_child({"/bin/sh", "-c", script}, folder, log, capture ? &run.capture : nullptr);
    return run;
}

TEST(SetupChildProcess, CommandLinesQuoteWhatNeedsIt) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"C:\\Program Files\\x.exe", "-3", ""}, "\"C:\\Program Files\\x.exe\" -3 \"\""},
        {{"/usr/bin/python3", "D:\\My Games\\"}, "/usr/bin/python3 \"D:\\My Games\\\\\""},
        {{"a\\\\b", "say \"hi\""}, "a\\\\b \"say \\\"hi\\\"\""},
        {{"x", "a\\\"b"}, "x \"a\\\\\\\"b\""},
        {{"tab\there", "line\nfeed"}, "\"tab\there\" line\nfeed"},
        {{"/bin/prog"}, "/bin/prog"},
    };
    for (const auto& [args, line] : cases) {
        EXPECT_EQ(setup::command_line_of(args), line);
    }
}

TEST(SetupChildProcess, LinesArriveWholeWithoutCarriageReturns) {
    // A 10000-byte line crosses the 4096-byte reads; a euro sign is cut at a read boundary.
    const std::string long_line = std::string(4094, 'a') + "\xE2\x82\xAC" + std::string(5903, 'b');
    // A read that starts with the long line ends after 4094 letters and two of the euro sign's
    // three bytes, so decoding each read by itself would damage it. The three printf calls around
    // "third" must join into one line.
    const ChildRun run = RunShell(
        "printf 'first\\r\\nsecond\\r\\r\\n\\nthird'; printf 'half'; printf ' done\\n'; "
        "printf '%s\\n' '" + long_line + "'; printf 'last without line feed'");
    EXPECT_EQ(run.code, 0u);
    const std::vector<std::string> expected = {"  first", "  second", "  ", "  thirdhalf done", "  " + long_line,
                                               "  last without line feed"};
    EXPECT_EQ(run.lines, expected);
    // The capture ends in a line feed although the child's last line had none.
    EXPECT_EQ(run.capture, "first\nsecond\n\nthirdhalf done\n" + long_line + "\nlast without line feed\n");
}

TEST(SetupChildProcess, ErrorOutputJoinsTheSamePipeInOrder) {
    const ChildRun run = RunShell("echo one; echo two >&2; echo three; exit 3");
    EXPECT_EQ(run.code, 3u);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"  one", "  two", "  three"}));
}

TEST(SetupChildProcess, ChildRunsInTheFolderWithEmptyInputAndTheParentsEnvironment) {
    TempFolder folder;
    setenv("DUSKREND_SETUP_TEST_VALUE", "inherited", 1);
    // cat ends at once and prints nothing only because its input is empty; an open terminal would
    // make it wait.
    const ChildRun run = RunShell("pwd; cat; echo \"[$DUSKREND_SETUP_TEST_VALUE]\"", Str(folder.path()));
    unsetenv("DUSKREND_SETUP_TEST_VALUE");
    EXPECT_EQ(run.code, 0u);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"  " + Str(folder.path()), "  [inherited]"}));
}

TEST(SetupChildProcess, InvalidUtf8IsReplacedAndCaptureIsOptional) {
    // Octal 377 is the byte 0xFF, which no valid UTF-8 contains; U+FFFD takes its place.
    const ChildRun run = RunShell("printf 'bad \\377 byte\\n'", "/", false);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"  bad \xEF\xBF\xBD byte"}));
    EXPECT_EQ(run.capture, "");
}

TEST(SetupChildProcess, ASignalDeathGives128PlusTheSignal) {
    // Ignored signals in this process must not reach the child.
    signal(SIGTERM, SIG_IGN);
    // An ignored signal stays ignored across exec, so without a reset in the child the shell would
    // survive and print "after". SIGTERM is 15, which gives 143.
    const ChildRun term = RunShell("echo before; kill -TERM $$; echo after");
    signal(SIGTERM, SIG_DFL);
    EXPECT_EQ(term.code, 128u + SIGTERM);
    EXPECT_EQ(term.lines, (std::vector<std::string>{"  before"}));
    EXPECT_EQ(RunShell("kill -KILL $$").code, 128u + SIGKILL);
    EXPECT_EQ(RunShell("exit 255").code, 255u);
}

TEST(SetupChildProcess, AProgramThatCannotStartIsAnErrorNotAnExitCode) {
    TempFolder folder;
    const setup::LineCallback log = [](const std::string&) {};
    // Each case runs with the missing working folder, but only the last names a program that could
    // start, so it alone shows that the folder is enough to fail.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{Str(folder.path() / "no such.exe"), "-3", ""},
         "cannot start \"" + Str(folder.path() / "no such.exe") + "\" -3 \"\""},
        {{Str(folder.path())}, "cannot start " + Str(folder.path())},
        {{"/bin/sh", "-c", "true"}, "cannot start /bin/sh -c true"}, // with a missing working folder
    };
    for (const auto& [args, message] : cases) {
        try {
            setup::run_child(args, Str(folder.path() / "missing folder"), log, nullptr);
            ADD_FAILURE() << "started: " << message;
        } catch (const setup::Error& e) {
            EXPECT_EQ(e.message, message);
        }
    }
}

TEST(SetupChildProcess, AThrowingCallbackLeavesNoChildBehind) {
    // The child's own children go too: an abandoned preparation writes nothing more.
    pid_t child = 0;
    pid_t grandchild = 0;
    const setup::LineCallback log = [&](const std::string& line) {
        std::sscanf(line.c_str(), "  %d %d", &child, &grandchild);
        throw std::runtime_error("stop");
    };
    // The shell prints its own process id and that of the sleep, then waits, so both are alive
    // when the callback throws.
    EXPECT_THROW(setup::run_child({"/bin/sh", "-c", "sleep 60 & echo $$ $!; wait"}, "/", log, nullptr),
                 std::runtime_error);
    // Both ids must be real before they are used: kill with 0 would signal the test's own process
    // group.
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(EndsWithin(child, 5000));
    EXPECT_TRUE(EndsWithin(grandchild, 5000));
    kill(grandchild, SIGKILL);
}

} // namespace

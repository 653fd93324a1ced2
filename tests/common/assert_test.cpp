/*
 * Checks how a failed assertion ends the process: what it prints to standard error, that it exits
 * with code 23, and what is skipped or flushed on the way out. A table pairs small functions that
 * each stop in one way with the pattern expected of them, and every stop runs in a death test's
 * child process so that the test program itself survives.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "common/assert.h"

namespace {

struct StopCase {
    const char* name;
    void (*fire)();
    const char* pattern; // what standard error must hold
};

#define STOP_LINE "\nSTOP: GPU library assertion failed \\(see GPU log above\\)\n$"
// Matches the log prefix with any line number. The file and function names are literal, so
// renaming this file or a Fire function breaks the patterns that use it.
#define SITE(function) "GPU \\[Debug\\] <Critical> assert_test\\.cpp:[0-9]+ " function ": "

void FireAssert() {
    const int value = 3;
    ASSERT(value == 4);
}
void FireAssertMsg() {
    ASSERT_MSG(false, "bad value {} at {:#x}", 7, 0x40);
}
void FireUnreachable() {
    UNREACHABLE();
}
void FireUnreachableMsg() {
    UNREACHABLE_MSG("Impossible SeekOrigin {}", 9);
}
void FireDebugMsg() {
    assert_fail_debug_msg("free text");
}
void FireStopOnly() {
    assert_fail_stop();
}
void FireUnreachableStopOnly() {
    unreachable_stop();
}

// Most patterns are anchored at both ends, so extra output fails them. The two stop-only calls log
// nothing first, hence STOP right after the anchor; assert_fail_debug_msg reports its own place in
// assert.cpp, not the caller's.
const StopCase kStops[] = {
    {"ASSERT", FireAssert, "^" SITE("FireAssert") "Assertion Failed!" STOP_LINE},
    {"ASSERT_MSG", FireAssertMsg,
     "^" SITE("FireAssertMsg") "Assertion Failed!\nbad value 7 at 0x40" STOP_LINE},
    {"UNREACHABLE", FireUnreachable, "^" SITE("FireUnreachable") "Unreachable code!" STOP_LINE},
    {"UNREACHABLE_MSG", FireUnreachableMsg,
     "^" SITE("FireUnreachableMsg") "Unreachable code!\nImpossible SeekOrigin 9" STOP_LINE},
    {"assert_fail_debug_msg", FireDebugMsg, "<Critical> assert\\.cpp:[0-9]+ assert_fail_debug_msg: "
                                            "Assertion Failed!\nfree text" STOP_LINE},
    {"assert_fail_stop", FireStopOnly, "^STOP: GPU library assertion failed \\(see GPU log above\\)\n$"},
    {"unreachable_stop", FireUnreachableStopOnly,
     "^STOP: GPU library assertion failed \\(see GPU log above\\)\n$"},
};

TEST(AssertDeathTest, StopsLogAndExitWith23) {
    for (const StopCase& c : kStops) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.fire(), testing::ExitedWithCode(23), c.pattern);
    }
}

TEST(AssertDeathTest, PassingChecksContinue) {
    ASSERT(1 + 1 == 2);
    ASSERT_MSG(true, "never formatted {}", 1);
}

void ExitHandlerChangesCode() {
    _exit(99);
}

struct DestructorChangesCode {
    ~DestructorChangesCode() {
        _exit(98);
    }
};

// Each way out has its own code, so a failure shows what ran: 99 for the exit handler, 98 for the
// static's destructor. Both are set up only in the child.
TEST(AssertDeathTest, StopRunsNoExitHandlersOrDestructors) {
    EXPECT_EXIT(
        {
            std::atexit(ExitHandlerChangesCode);
            static DestructorChangesCode on_exit;
            (void)on_exit;
            FireAssert();
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

// The child points its standard output at the file with a 64 KiB full buffer, so the short line
// reaches the file only if the stop flushes it. The earlier flush keeps inherited text out of the
// file.
TEST(AssertDeathTest, StopFlushesStandardOutputFirst) {
    char path[] = "/tmp/duskrend-stdout-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(fd, STDOUT_FILENO);
            std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            std::fputs("buffered line\n", stdout);
            FireAssert();
        },
        testing::ExitedWithCode(23), "");
    close(fd);
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    EXPECT_EQ(text.str(), "buffered line\n");
}

} // namespace

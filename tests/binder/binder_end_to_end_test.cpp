// duskrend started on guest programs packed at build time: an exit through the import slot,
// an import nobody provides, and the --check-imports report.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Steps one character past each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

TEST(BinderEndToEnd, ExitThroughTheImportSlotEndsWithTheGuestStatus) {
    const RunResult r = RunDuskrend({EXIT42_IMAGE, "--cpu-only"}, {}, 20);
    // The guest's status becomes the status of the whole process. Standard error is attached to
    // the failure message.
    EXPECT_EQ(r.exit_code, 42) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Entering original x86-64 code at guest offset 0x"));
    EXPECT_THAT(r.out, HasSubstr("Runtime: guest requested exit(42)\n"));
    // Without DUSKREND_VERBOSE a normal exit prints no statistics; the next test runs the same
    // image with the variable set.
    EXPECT_THAT(r.out, Not(HasSubstr("Runtime: _init_env=")));
    EXPECT_EQ(r.err, "");
}

TEST(BinderEndToEnd, VerboseExitPrintsTheStatisticsAfterTheExitLine) {
    const RunResult r = RunDuskrend({EXIT42_IMAGE, "--cpu-only"}, {{"DUSKREND_VERBOSE", "1"}}, 20);
    EXPECT_EQ(r.exit_code, 42) << r.err;
    const size_t exit_line = r.out.find("Runtime: guest requested exit(42)\n");
    const size_t stats = r.out.find("Runtime: _init_env=0, atexit=0, __cxa_atexit=0, registered handlers=0\n");
    // Both lines must be found before their positions are compared. A missing statistics line
    // would give npos, the largest value, and the order check below would pass by mistake.
    ASSERT_NE(exit_line, std::string::npos) << r.out;
    ASSERT_NE(stats, std::string::npos) << r.out;
    EXPECT_LT(exit_line, stats);
    // The thread and lock modules' lines sit between the C-runtime lines and the memory line,
    // the linked modules' line last before it.
    EXPECT_THAT(r.out, ContainsRegex("Runtime: static guards acquired=0, released=0\n"
                                     "Runtime: guest threads created=0, exited=0, joined=0\n"
                                     "([^\n]*\n)*"
                                     "Runtime: mutexes created=0, locks=0, unlocks=0\n"
                                     "Runtime: condition variables created=0, waits=0, wakeups=0\n"
                                     "Runtime: rwlocks created=0, reads=0, writes=0, unlocks=0\n"
                                     "Runtime: semaphores created=0, deleted=0, acquired=0, signals=0, timeouts=0\n"
                                     "Runtime: event flags created=0, deleted=0, blocking waits=0, sets=0, timeouts=0\n"
                                     "Runtime: AppContent references=0, initialized=0, queries=0\n"
                                     "Runtime: direct memory allocations=0, maps=0, live=0, budget=[0-9]+\n"
                                     "Runtime: flexible maps=0, in use=0, protects=0, queries=0, regions=[0-9]+\n"
                                     "Runtime: fixed maps over mapped memory=0, file maps=0 \\(0 bytes\\)\n"
                                     "Runtime: audio ports opened=0, buffers output=0\n"
                                     "Runtime: pad reads=0, vibrations=0, gamepad=none; over 2 "
                                     "ms: reads 0 \\(max 0\\.0 ms\\), vibrations 0 \\(max "
                                     "0\\.0 ms\\), info 0 \\(max 0\\.0 ms\\), host samples 0 "
                                     "\\(max 0\\.0 ms\\)\n"
                                     "Runtime: save data mounts=0, memory writes=0, backups=0\n"
                                     "Runtime: files opened=0, reads=0 \\(0 bytes\\), writes=0, not found=0\n"
                                     "Runtime: modules linked=1 \\(deferred=0\\), running=1, run-time "
                                     "starts=0, dlsym=0 \\(0 not found\\)\n"
                                     "Runtime: memory operations=0\n"));
}

// Guards, memory routines, data imports and exit handlers called back into guest code.
TEST(BinderEndToEnd, CRuntimeNativesServeGuestCode) {
    // The guest exits with 40 plus the number of its failed checks, so a status of 43 is reported
    // as three failures.
    const RunResult r = RunDuskrend({BINDER_CRT_IMAGE, "--cpu-only"}, {{"DUSKREND_VERBOSE", "1"}}, 20);
    EXPECT_EQ(r.exit_code, 40) << "failed checks: " << (r.exit_code - 40) << "\n" << r.err;
    // One unbroken block fixes the order: the exit line, then the two guest handlers, then the
    // statistics that count them. Handlers run newest first, so the atexit handler, printed first,
    // was the later one to register.
    EXPECT_THAT(r.out, HasSubstr("Runtime: guest requested exit(40)\n"
                                 "guest: atexit handler\n"
                                 "guest: cxa handler\n"
                                 "Runtime: _init_env=0, atexit=1, __cxa_atexit=1, registered handlers=2\n"
                                 "Runtime: static guards acquired=1, released=1\n"));
    // The lines must follow each other directly, so a new statistics line in this stretch needs an
    // entry here. Values that this test does not fix, such as the budget and the region count, are
    // left open. Literal parentheses and dots are escaped because they have a meaning in the
    // pattern. The guest's three memory operations show that its calls reached the natives.
    EXPECT_THAT(r.out, ContainsRegex("Runtime: condition variables created=0, waits=0, wakeups=0\n"
                                     "Runtime: rwlocks created=0[^\n]*\n"
                                     "Runtime: semaphores created=0[^\n]*\n"
                                     "Runtime: event flags created=0[^\n]*\n"
                                     "Runtime: AppContent references=0, initialized=0, queries=0\n"
                                     "Runtime: direct memory allocations=0, maps=0, live=0, budget=[0-9]+\n"
                                     "Runtime: flexible maps=0, in use=0, protects=0, queries=0, regions=[0-9]+\n"
                                     "Runtime: fixed maps over mapped memory=0, file maps=0 \\(0 bytes\\)\n"
                                     "Runtime: audio ports opened=0, buffers output=0\n"
                                     "Runtime: pad reads=0, vibrations=0, gamepad=none; over 2 "
                                     "ms: reads 0 \\(max 0\\.0 ms\\), vibrations 0 \\(max "
                                     "0\\.0 ms\\), info 0 \\(max 0\\.0 ms\\), host samples 0 "
                                     "\\(max 0\\.0 ms\\)\n"
                                     "Runtime: save data mounts=0, memory writes=0, backups=0\n"
                                     "Runtime: files opened=0, reads=0 \\(0 bytes\\), writes=0, not found=0\n"
                                     "Runtime: modules linked=1 \\(deferred=0\\), running=1, run-time "
                                     "starts=0, dlsym=0 \\(0 not found\\)\n"
                                     "Runtime: memory operations=3\n"));
}

// The flag leaves even the natives unbound, so the image that otherwise ends with 42 stops at its
// call to exit with status 20. The statistics are expected here although DUSKREND_VERBOSE is not
// set, unlike after a normal exit. Their list goes straight from the files line to the memory
// line, so a line about linked modules between them would fail the match.
TEST(BinderEndToEnd, StrictImportsLeaveEvenExitOnItsTrapStub) {
    const RunResult r = RunDuskrend({EXIT42_IMAGE, "--cpu-only", "--strict-imports"}, {}, 20);
    EXPECT_EQ(r.exit_code, 20) << r.err;
    // An import is shown as its encoded name and library; the API line below gives the readable
    // name.
    EXPECT_THAT(r.out, ContainsRegex("STOP: first unsupported PS4 import: uMei1W9uyNo#libc \\(index 0\\)\n"
                                     "API: exit\n"));
    EXPECT_THAT(r.out, HasSubstr("Original guest entry instructions executed; game initialization is incomplete.\n"));
    // The native exit prints this text, so its absence shows that the trap was reached instead.
    EXPECT_THAT(r.out, Not(HasSubstr("guest requested exit")));
    // Without native binding the thread and lock modules still report their counters.
    EXPECT_THAT(r.out, ContainsRegex("Runtime: static guards acquired=0, released=0\n"
                                     "Runtime: guest threads created=0, exited=0, joined=0\n"
                                     "([^\n]*\n)*"
                                     "Runtime: mutexes created=0, locks=0, unlocks=0\n"
                                     "Runtime: condition variables created=0, waits=0, wakeups=0\n"
                                     "Runtime: rwlocks created=0, reads=0, writes=0, unlocks=0\n"
                                     "Runtime: semaphores created=0, deleted=0, acquired=0, signals=0, timeouts=0\n"
                                     "Runtime: event flags created=0, deleted=0, blocking waits=0, sets=0, timeouts=0\n"
                                     "Runtime: AppContent references=0, initialized=0, queries=0\n"
                                     "Runtime: direct memory allocations=0, maps=0, live=0, budget=[0-9]+\n"
                                     "Runtime: flexible maps=0, in use=0, protects=0, queries=0, regions=[0-9]+\n"
                                     "Runtime: fixed maps over mapped memory=0, file maps=0 \\(0 bytes\\)\n"
                                     "Runtime: audio ports opened=0, buffers output=0\n"
                                     "Runtime: pad reads=0, vibrations=0, gamepad=none; over 2 "
                                     "ms: reads 0 \\(max 0\\.0 ms\\), vibrations 0 \\(max "
                                     "0\\.0 ms\\), info 0 \\(max 0\\.0 ms\\), host samples 0 "
                                     "\\(max 0\\.0 ms\\)\n"
                                     "Runtime: save data mounts=0, memory writes=0, backups=0\n"
                                     "Runtime: files opened=0, reads=0 \\(0 bytes\\), writes=0, not found=0\n"
                                     "Runtime: memory operations=0\n"));
}

// The image has two imports that nobody provides, as the --check-imports test below shows, but a
// run ends at the first one the guest calls and reports just that one.
TEST(BinderEndToEnd, FirstUnsupportedImportStopsWithItsNameHintAndCaller) {
    const RunResult r = RunDuskrend({BINDER_MISSING_IMPORT_IMAGE, "--cpu-only"}, {}, 20);
    EXPECT_EQ(r.exit_code, 20) << r.err;
    // The import index and the return offset depend on how the image was built, so they are
    // matched by form only. The argument 0x5eed is the value the guest passed, which shows that
    // the stub reports the caller's first argument unchanged.
    EXPECT_THAT(r.out, ContainsRegex("STOP: first unsupported PS4 import: zwY0YV91TTI#libSceGnmDriver "
                                     "\\(index [0-9]+\\)\n"
                                     "API: sceGnmSubmitCommandBuffers\n"
                                     "Caller return offset: 0x[0-9a-f]+; first argument: 0x5eed\n"));
    // The runtime statistics come before the closing line.
    EXPECT_THAT(r.out, ContainsRegex("Runtime: memory operations=0\n"
                                     "Original guest entry instructions executed; "
                                     "game initialization is incomplete.\n$"));
    EXPECT_THAT(r.out, Not(HasSubstr("Caller in linked module")));
}

// Here the same image is only inspected. The report names both missing imports, where the run
// above stopped at one, and a missing import makes the status 1 instead of 20.
TEST(BinderEndToEnd, CheckImportsListsEachMissingImportOnce) {
    const RunResult r = RunDuskrend({BINDER_MISSING_IMPORT_IMAGE, "--cpu-only", "--check-imports"}, {}, 20);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Counted rather than searched for, because a second copy of the same line must fail the test.
    EXPECT_EQ(CountOf(r.out, "MISSING: zwY0YV91TTI#libSceGnmDriver (sceGnmSubmitCommandBuffers)\n"), 1u) << r.out;
    // This import has no known name, so its encoded form is matched by length and alphabet, and
    // the report must say that the name was not resolved.
    EXPECT_THAT(r.out, ContainsRegex("MISSING: [A-Za-z0-9+-]{11}#libkernel "
                                     "\\(name not resolved; see analysis.json import_name_hints\\)\n"));
    // Catches a third missing import that the two checks above would not notice. The summary line
    // writes "missing" in lower case and so adds nothing to this count.
    EXPECT_EQ(CountOf(r.out, "MISSING: "), 2u);
    EXPECT_THAT(r.out, HasSubstr("Imports: 2 missing\n"));
    // The line printed on entering guest code must be absent: the report is made without running
    // the guest.
    EXPECT_THAT(r.out, Not(HasSubstr("Entering original")));
}

// The status is that of the report, not of the guest: this image would end with 42 if it were run.
TEST(BinderEndToEnd, CheckImportsWithEverythingBoundExitsZero) {
    const RunResult r = RunDuskrend({EXIT42_IMAGE, "--cpu-only", "--check-imports"}, {}, 20);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Imports: 0 missing\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("MISSING")));
}

// The same image as in the test above, with one flag more: exit has a native, but under strict
// imports it counts as missing and turns the status from 0 to 1. The summary must follow its line
// directly, so exit is the last import listed.
TEST(BinderEndToEnd, CheckImportsUnderStrictImportsReportsTheNativesAsMissing) {
    const RunResult r = RunDuskrend({EXIT42_IMAGE, "--cpu-only", "--check-imports", "--strict-imports"}, {}, 20);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.out, HasSubstr("MISSING: uMei1W9uyNo#libc (exit)\nImports: 1 missing\n"));
}

} // namespace

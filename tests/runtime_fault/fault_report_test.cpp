// Guest programs that fault or spin, run through duskrend: the fault report with its exit code,
// and the watchdog's end of a run that never finishes. The frame chain starts in the game's
// code and reaches the runtime's call of the entry.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRegisters =
    "\n  rax=[0-9a-f]{16} rbx=[0-9a-f]{16} rcx=[0-9a-f]{16} rdx=[0-9a-f]{16}\n"
    "  rsi=[0-9a-f]{16} rdi=[0-9a-f]{16} rbp=[0-9a-f]{16} rsp=[0-9a-f]{16}\n"
    "  #0 guest offset 0x[0-9a-f]+\n  #1 duskrend\\+0x[0-9a-f]+\n";

TEST(FaultReport, GuestFaultsEndWithTheReportAndExitCode3) {
    struct Case {
        const char* name;
        const char* image;
        std::string first_line;  // regex
    };
    const Case cases[] = {
        {"Ud2", FAULT_GUEST_UD2, "^Fault: exception 0xc000001d at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        {"DivideByZero", FAULT_GUEST_DIVIDE,
         "^Fault: exception 0xc0000094 at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        {"UnmappedWrite", FAULT_GUEST_UNMAPPED_WRITE,
         "^Fault: write access to 0x10 at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        // The call lands on the no-access data page itself: rip is the page.
        {"CallThroughDataImport", FAULT_GUEST_DATA_CALL,
         "^Fault: execute access to 0x[0-9a-f]+ at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        // The handler itself must not fault on the flag the game left set.
        {"MisalignedWithAlignmentCheck", FAULT_GUEST_ALIGNMENT,
         "^Fault: exception 0x80000002 at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        {"Hlt", FAULT_GUEST_HLT,
         "^Fault: exception 0xc0000096 at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        {"PortInput", FAULT_GUEST_PORT_IN,
         "^Fault: exception 0xc0000096 at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
        {"NonCanonicalRead", FAULT_GUEST_NON_CANONICAL,
         "^Fault: read access to 0xffffffffffffffff at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunDuskrend({c.image, "--cpu-only"});
        EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
        EXPECT_THAT(r.err, ContainsRegex(c.first_line + "\n  rax="));
        EXPECT_THAT(r.err, ContainsRegex(std::string("\\)") + kRegisters));
        EXPECT_THAT(r.out, HasSubstr("Entering original x86-64 code"));
    }
}

TEST(FaultReport, FrameChainStopsAfter24Frames) {
    const RunResult r = RunDuskrend({FAULT_GUEST_DEEP, "--cpu-only"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_THAT(r.err, StartsWith("Fault: exception 0xc000001d at guest offset 0x"));
    EXPECT_THAT(r.err, ContainsRegex("\n  #23 guest offset 0x[0-9a-f]+\n$"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("#24")));
}

TEST(Watchdog, SpinningGuestEndsWith142AndEveryThreadsStack) {
    const RunResult r = RunDuskrend({FAULT_GUEST_SPIN, "--cpu-only", "--timeout", "1"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 142) << r.err;
    EXPECT_THAT(r.err, StartsWith("STOP: watchdog timeout after 1 s; thread stacks:\n"));
    // Both spinning guest threads, caught in the game's code with their callers.
    EXPECT_THAT(r.err, ContainsRegex("\nHang:   'main' \\(tid [0-9]+, [0-9]+ ms CPU\\): guest offset "
                                     "0x[0-9a-f]+ < guest offset 0x[0-9a-f]+"));
    EXPECT_THAT(r.err, ContainsRegex("\nHang:   'Spinner' \\(tid [0-9]+, [0-9]+ ms CPU\\): guest "
                                     "offset 0x[0-9a-f]+"));
    // The kernel-service thread waits in the host's code.
    EXPECT_THAT(r.err, ContainsRegex("\nHang:   'duskrend:kernel_service' \\(tid [0-9]+"));
    // The statistics follow the stacks.
    EXPECT_THAT(r.out, HasSubstr("Runtime: "));
}

} // namespace

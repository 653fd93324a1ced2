// The JSON guest program run through duskrend: mangled-name imports bound to the library, the
// program's own null-access callback called from the library, the deepest document on a guest
// thread with a 64 KiB stack.
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

TEST(JsonGuestRun, CallbackAndDeepDocumentFromGuestCode) {
    const RunResult run = RunDuskrend({JSON_GUEST_IMAGE, "--cpu-only", "--timeout", "20"},
                                      {{"DUSKREND_VERBOSE", "1"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << "failed check " << run.exit_code << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("Runtime: Json parse failed at byte 0 of 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Runtime: Json parse failed at byte 512 of 1026\n"), std::string::npos) << run.out;
}

} // namespace

// Runs images made by the tools through duskrend: the sample and the builder's exit images of
// every version must be accepted by the runtime's reader and reach their guest code.

#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"
#include "tools/bootimage/boot_image_builder.h"

namespace {

// The sample draws through VideoOut and GnmDriver: without the GPU side it stops at its first
// GPU import, naming it, with the unsupported-import code.
TEST(GuestRun, SampleWithoutTheGpuSideStopsAtItsFirstVideoOutImport) {
    const RunResult run = RunDuskrend({SAMPLE_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_EQ(run.exit_code, 20) << run.out << run.err;
    EXPECT_NE(run.out.find("STOP: first unsupported PS4 import: Up36PTk687E#libSceVideoOut"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("API: sceVideoOutOpen\n"), std::string::npos) << run.out;
}

// exit reached only by `jmp *slot(%rip)` must be bound as a function, or the guest jumps into
// a no-access data page.
TEST(GuestRun, GuestBuiltWithoutPltExitsThroughItsImport) {
    const RunResult run = RunDuskrend({TOOLS_NO_PLT_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_EQ(run.exit_code, 42) << run.out << run.err;
    EXPECT_NE(run.out.find("Runtime: guest requested exit(42)\n"), std::string::npos) << run.out;
}

TEST(GuestRun, ExitImageOfEveryVersionRuns) {
    for (int version = 1; version <= 7; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        const TempFile image(BootImageTools::WriteBootImage(BootImageTools::MakeExitImage(version, 40 + version)));
        const RunResult run = RunDuskrend({image.path(), "--cpu-only", "--timeout", "20"});
        EXPECT_EQ(run.exit_code, 40 + version) << run.err;
    }
}

}  // namespace

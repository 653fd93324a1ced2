// The --gamepad report: in this process with virtual controllers, and the program without one.
#include <cstdio>

#include "tests/services_pad/pad_fixture.h"
#include "tests/support/run_duskrend.h"

namespace {

// Attaches virtual controllers and compares the complete line the report prints for each, then
// runs the program itself for the case with no gamepad. The suite starts SDL's controller
// subsystem once, before the first case.
class GamepadReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
};

TEST_F(GamepadReportTest, TypeAndLabelsFollowTheController) {
    struct Case {
        uint16_t vendor;
        uint16_t product;
        const char* line;
    };
    const Case cases[] = {
        {0x054C, 0x09CC,
         "Gamepad: type=ps4 south=cross east=circle west=square north=triangle name=report pad\n"},
        {0x054C, 0x0CE6,
         "Gamepad: type=ps5 south=cross east=circle west=square north=triangle name=report pad\n"},
        {0x057E, 0x2009, "Gamepad: type=switchpro south=b east=a west=y north=x name=report pad\n"},
        {0, 0, "Gamepad: type=virtual south=a east=b west=x north=y name=report pad\n"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the previous controller is gone before the next is
        // attached.
        VirtualController pad(c.vendor, c.product, "report pad");
        // Flushing first keeps earlier buffered output out of the capture, and the flush after the
        // report pushes its line into the capture before it is read.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        const bool found = print_gamepad_report();
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        EXPECT_TRUE(found);
    }
}

TEST(GamepadReportProgram, WithoutAGamepadSaysNoneAndSucceeds) {
    const RunResult run = RunDuskrend({"--gamepad"}, {{"SDL_JOYSTICK_DISABLE_UDEV", "1"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Gamepad: none\n");
}

} // namespace

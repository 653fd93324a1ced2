#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>

#include "tests/window/xvfb_environment.h"

namespace {

int g_result = 1;

// The bridge's window thread lives until the process ends; when the display goes under it,
// Xlib's default handler would end the process with 1 whatever the tests said.
int EndWithTheTestsResult(Display*) {
    std::fflush(stdout);
    std::_Exit(g_result);
}

// Torn down before the display (environments are torn down in reverse order).
class WindowThreadEnvironment : public testing::Environment {
public:
    void TearDown() override {
        g_result = testing::UnitTest::GetInstance()->Passed() ? 0 : 1;
        XSetIOErrorHandler(EndWithTheTestsResult);
    }
};

const auto* const g_display =
    testing::AddGlobalTestEnvironment(new WindowTest::XvfbEnvironment);
const auto* const g_window_thread =
    testing::AddGlobalTestEnvironment(new WindowThreadEnvironment);

} // namespace

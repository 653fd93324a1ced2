#include "tests/window/xvfb_environment.h"

// One private display for the whole program.
namespace {
const auto* const kSetupWindowXvfb = ::testing::AddGlobalTestEnvironment(new WindowTest::XvfbEnvironment);
} // namespace

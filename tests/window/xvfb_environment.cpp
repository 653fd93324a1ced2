/*
 * Registers the shared Xvfb environment with GoogleTest during static initialisation.
 */
#include "tests/window/xvfb_environment.h"

namespace {
const auto* const g_environment =
    testing::AddGlobalTestEnvironment(new WindowTest::XvfbEnvironment);
} // namespace

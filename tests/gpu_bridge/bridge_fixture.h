#pragma once
// The bridge's window, started once per test process under the Xvfb display: the window thread
// is detached and ends only with the process.
#include <gtest/gtest.h>

#include "gpu/shim/duskrend_gpu_window.h"
#include "gpu/shim/gpu_bridge.h"
#include "tests/window/xvfb_environment.h"

namespace BridgeTest {

class WindowBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WindowTest::XvfbReady());
        if (duskrend_gpu_window() == nullptr) {
            duskrend_gpu_start_window_thread("Duskrend", 320, 180);
        }
        duskrend_gpu_wait_for_window();
    }
};

} // namespace BridgeTest

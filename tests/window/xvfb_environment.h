#pragma once
// One Xvfb display for the whole test program: SDL's video, once started, stays connected to
// the display it found. The display goes when the program's tests are done. A death test's
// child uses its parent's display: an Xvfb of its own would outlive the child's exit.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "tests/vulkan/harness/xvfb_display.h"

namespace WindowTest {

class XvfbEnvironment : public testing::Environment {
public:
    void SetUp() override {
        if (!GTEST_FLAG_GET(internal_run_death_test).empty() && std::getenv("DISPLAY")) {
            inherited = true;
            return;
        }
        display = std::make_unique<VulkanTest::XvfbDisplay>();
    }
    void TearDown() override { display.reset(); }
    static inline std::unique_ptr<VulkanTest::XvfbDisplay> display;
    static inline bool inherited = false;
};

inline bool XvfbReady() {
    return XvfbEnvironment::inherited ||
           (XvfbEnvironment::display && XvfbEnvironment::display->Ready());
}

} // namespace WindowTest

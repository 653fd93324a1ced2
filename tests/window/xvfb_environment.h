#pragma once
// One Xvfb display for the whole test program: SDL's video, once started, stays connected to
// the display it found. The display goes when the program's tests are done.
#include <gtest/gtest.h>

#include "tests/vulkan/harness/vulkan_harness.h"

namespace WindowTest {

class XvfbEnvironment : public testing::Environment {
public:
    void SetUp() override { display = new VulkanTest::XvfbDisplay; }
    void TearDown() override {
        delete display;
        display = nullptr;
    }
    static inline VulkanTest::XvfbDisplay* display = nullptr;
};

inline bool XvfbReady() {
    return XvfbEnvironment::display && XvfbEnvironment::display->Ready();
}

} // namespace WindowTest

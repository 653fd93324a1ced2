// Naming and cutting sizes by shape, and the fullscreen picture rule, over hand-worked cases.
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/overlay/display_shape.h"

namespace {

using Frontend::AspectIndex;
using Frontend::AspectName;

struct ShapeCase {
    int32_t width, height;
    const char* name;
    int32_t index;
};

TEST(DisplayShape, NamesAndIndicesOfSizes) {
    const ShapeCase cases[] = {
        {1920, 1080, "16:9", 2},   {1366, 768, "16:9", 2},    {1760, 1000, "16:9", 2},
        {1024, 768, "4:3", 0},     {1680, 1050, "16:10", 1},  {2560, 1080, "21:9", 3},
        {3440, 1440, "21:9", 3},   {5120, 1440, "32:9", 4},   {3840, 1200, "32:10", -1},
        {1280, 1024, "5:4", -1},   {1290, 1000, "1.29:1", -1}, {1000, 1000, "1.00:1", -1},
        {1000, 100, "10.00:1", -1}, {0, 1080, "", -1},          {1920, -1, "", -1},
    };
    for (const ShapeCase& c : cases) {
        EXPECT_EQ(AspectName(c.width, c.height), c.name) << c.width << "x" << c.height;
        EXPECT_EQ(AspectIndex(c.width, c.height), c.index) << c.width << "x" << c.height;
    }
}

TEST(DisplayShape, CutRoundsTheChangedSideToEven) {
    struct Case {
        SettingsSize in;
        int32_t aspect;
        SettingsSize out;
    };
    const Case cases[] = {
        {{1280, 720}, 0, {960, 720}},     // wider than 4:3: width from the height
        {{2560, 1440}, 3, {2560, 1098}},  // 548.6 x 2 rounds to the even 1098
        {{1920, 1080}, 4, {1920, 540}},
        {{1366, 768}, 1, {1228, 768}},    // 1228.8 goes to the nearer even 1228
        {{1920, 1080}, 2, {1920, 1080}},  // already the shape
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Frontend::CutToAspect(c.in, Frontend::kAspectRatioValues[c.aspect]), c.out)
            << c.in.width << "x" << c.in.height << " to " << c.aspect;
    }
}

TEST(DisplayShape, FullscreenPicture) {
    const std::vector<SettingsSize> modes{
        {3840, 2160}, {3440, 1440}, {2560, 1080}, {1920, 1080}, {1600, 1200}};
    const SettingsSize desktop{3840, 2160};
    struct Case {
        int32_t mode, aspect;
        SettingsSize desktop;
        SettingsSize out;
    };
    const Case cases[] = {
        {2, 3, desktop, {3440, 1440}},  // the largest 21:9 mode
        {2, 0, desktop, {1600, 1200}},  // 4:3 has one mode
        {2, 4, desktop, {3840, 1080}},  // no 32:9 mode: the desktop cut
        {1, 3, desktop, {3840, 1646}},  // borderless never takes a mode
        {1, 2, desktop, {3840, 2160}},  // the desktop has the shape
        {1, 3, {0, 0}, {0, 0}},         // unknown desktop
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Frontend::FullscreenPictureSize(c.mode, c.aspect, modes, c.desktop), c.out)
            << "mode " << c.mode << " aspect " << c.aspect;
    }
    // Equal areas: the first in list order.
    const std::vector<SettingsSize> ties{{2560, 1440}, {2560, 1440}, {1920, 1080}};
    EXPECT_EQ(Frontend::FullscreenPictureSize(2, 2, ties, desktop), (SettingsSize{2560, 1440}));
}

} // namespace

/*
 * Checks the arithmetic that turns display modes, a desktop size, an output size and an
 * environment value into the sizes and the monitor a window uses, on plain values with no window
 * opened. Modes, desktop and output go into BuildSizeLists, which gives one list per aspect ratio,
 * and NearestHeight picks from such a list. The other functions are checked on their own, mostly
 * through tables of cases, and no state passes between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/shim/window/window_sizes.h"

namespace {

using Frontend::SizeLists;
using testing::ElementsAre;

// These values index SizeLists and are also the ratio argument of PictureSizeFor, so they have to
// keep the order of the lists.
constexpr int32_t k4x3 = 0;
constexpr int32_t k16x10 = 1;
constexpr int32_t k16x9 = 2;
constexpr int32_t k21x9 = 3;
constexpr int32_t k32x9 = 4;

// Works on any value with width and height. The empty description makes gmock build the failure
// text from the matcher's name and its two numbers.
MATCHER_P2(Size, w, h, "") {
    return arg.width == w && arg.height == h;
}

TEST(FullscreenModes, DropsSmallModesSortsLargestFirstAndMergesRepeats) {
    // SDL lists one entry per refresh rate, so sizes repeat.
    const std::vector<SettingsSize> sdl{{1280, 720}, {2560, 1440}, {640, 359}, {2560, 1440},
                                        {639, 480},  {1920, 1200}, {1920, 1080}, {640, 360}};
    // The floor is 640x360 and both sides must reach it: 640x359 fails on height and 639x480 on
    // width, while 640x360 itself stays. Equal widths are ordered by height, so 1920x1200 precedes
    // 1920x1080.
    EXPECT_THAT(Frontend::FullscreenModes(sdl),
                ElementsAre(Size(2560, 1440), Size(1920, 1200), Size(1920, 1080), Size(1280, 720),
                            Size(640, 360)));
}

TEST(BuildSizeLists, WideAspectOnA16x9DesktopKeepsOnlySizesThatFit) {
    const std::vector<SettingsSize> modes{{2560, 1440}, {1920, 1080}, {1280, 720}};
    const SizeLists lists = Frontend::BuildSizeLists(modes, {2560, 1440}, {1920, 1080});
    // 2560x1080 is 2.37:1 and 1720x720 is 2.39:1, while 21/9 is 2.33, so a size does not need the
    // exact ratio to be listed.
    EXPECT_THAT(lists[k21x9], ElementsAre(Size(2560, 1080), Size(1720, 720)));
    // 1600x900 is neither a mode nor the output here; it comes from the fixed sizes that are
    // merged in.
    EXPECT_THAT(lists[k16x9], ElementsAre(Size(2560, 1440), Size(1920, 1080), Size(1600, 900),
                                          Size(1280, 720)));
    EXPECT_THAT(lists[k32x9], ElementsAre(Size(2560, 720), Size(1920, 540)));
    // The nearest height decides the output resolution when its shape is not the setting's.
    EXPECT_EQ(Frontend::NearestHeight(lists[k21x9], 1080), (SettingsSize{2560, 1080}));
}

TEST(BuildSizeLists, AnEmptyListGetsTheDesktopCutToItsRatio) {
    // No 4:3 fixed size fits 1280x720, and the display offers none.
    const SizeLists lists = Frontend::BuildSizeLists({}, {1280, 720}, {1280, 720});
    // The cut keeps the full height where the desktop is the wider shape: 720 * 4 / 3 = 960, and
    // 720 * 16 / 10 = 1152.
    EXPECT_THAT(lists[k4x3], ElementsAre(Size(960, 720)));
    EXPECT_THAT(lists[k16x10], ElementsAre(Size(1152, 720)));
    EXPECT_THAT(lists[k16x9], ElementsAre(Size(1280, 720)));
}

TEST(BuildSizeLists, UnknownDesktopKeepsEveryFixedSizeAndOddOutputs) {
    const SizeLists lists = Frontend::BuildSizeLists({}, {0, 0}, {1000, 1000});
    // A 0x0 desktop stands for an unknown one, so no size is dropped for being too large.
    EXPECT_EQ(lists[k32x9].front(), (SettingsSize{7680, 2160}));
    // The last resort is 1920x1080 even though it is not 16:10, which keeps the list from being
    // empty.
    EXPECT_EQ(lists[k16x10].front(), (SettingsSize{1920, 1080}))
        << "no 16:10 candidate and no desktop to cut";
    for (const auto& list : lists) {
        // 1000x1000 matches none of the ratios, so the output is left out of every list.
        EXPECT_EQ(std::count(list.begin(), list.end(), SettingsSize{1000, 1000}), 0);
    }
    // The output resolution joins its own list once, even when it repeats a fixed size.
    const std::vector<SettingsSize> modes{{1920, 1080}};
    const SizeLists again = Frontend::BuildSizeLists(modes, {}, {1920, 1080});
    EXPECT_EQ(std::count(again[k16x9].begin(), again[k16x9].end(), SettingsSize{1920, 1080}), 1);
}

TEST(NearestHeight, TieTakesTheFirstAndEmptyGivesNone) {
    const std::vector<SettingsSize> list{{2560, 1080}, {1720, 720}};
    // 900 is 180 lines away from both 1080 and 720; the earlier entry wins, which in a list sorted
    // largest first is the larger size.
    EXPECT_EQ(Frontend::NearestHeight(list, 900), (SettingsSize{2560, 1080}));
    EXPECT_EQ(Frontend::NearestHeight({}, 900), std::nullopt);
}

TEST(AspectWidth, PictureWidthAtTwoThousandLines) {
    struct Case {
        SettingsSize picture;
        int32_t width;
        bool wider;
    };
    // The width is 2160 * width / height, so 1680x1050 gives 3456. It is held between 2880
    // (1000x1000 would give 2160) and 7680 (7680x1080 would give 15360). 1760x1000 works out at
    // 3801.6 but is treated as 16:9 and gets 3840, as does a picture with a zero or negative side.
    const Case cases[] = {
        {{2560, 1080}, 5120, true},  {{1920, 1080}, 3840, false}, {{1760, 1000}, 3840, false},
        {{1000, 1000}, 2880, false}, {{1024, 768}, 2880, false},  {{7680, 1080}, 7680, true},
        {{0, 1080}, 3840, false},    {{1920, -1}, 3840, false},   {{1680, 1050}, 3456, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.picture.width << "x" << c.picture.height);
        EXPECT_EQ(Frontend::AspectWidthFor(c.picture), c.width);
        const std::string line = Frontend::DisplayPictureLine(true, c.picture, c.width);
        EXPECT_EQ(line.find(", wider than the PS4's") != std::string::npos, c.wider) << line;
    }
    EXPECT_EQ(Frontend::DisplayPictureLine(false, {2560, 1080}, 5120),
              "Display: window 2560x1080 (21:9): the game's picture is 5120x2160, wider than the "
              "PS4's\n");
}

TEST(PictureSize, WindowedTakesTheOutputOthersTheFullscreenPicture) {
    const std::vector<SettingsSize> modes{{3440, 1440}, {2560, 1440}, {1920, 1080}};
    const SettingsSize desktop{2560, 1440};
    // Windowed mode returns the output unchanged, although 1280x720 is not 21:9.
    EXPECT_EQ(Frontend::PictureSizeFor(0, k21x9, {1280, 720}, modes, desktop),
              (SettingsSize{1280, 720}));
    // Borderless cuts the desktop: 2560 * 9 / 21 is 1097.1, and the nearest even number is 1098.
    EXPECT_EQ(Frontend::PictureSizeFor(1, k21x9, {1280, 720}, modes, desktop),
              (SettingsSize{2560, 1098}));
    // Fullscreen takes a mode of the wanted ratio, even one wider than the desktop.
    EXPECT_EQ(Frontend::PictureSizeFor(2, k21x9, {1280, 720}, modes, desktop),
              (SettingsSize{3440, 1440}));
}

TEST(CreationSize, FitsTheUsableAreaAndNeverGoesBelowTheFloor) {
    struct Case {
        SettingsSize output;
        std::optional<SettingsSize> usable;
        SettingsSize size;
        bool maximized;
    };
    // The title bar takes 48 lines of the usable height. 1920 * 1032 / 1080 is 1834.7, made even
    // as 1834. A usable width of 960 halves both sides. 400x200 leaves 152 lines, which would give
    // about 270x152, so the 320x180 floor applies.
    const Case cases[] = {
        {{1920, 1080}, SettingsSize{2560, 1400}, {1920, 1080}, false},
        {{1920, 1080}, std::nullopt, {1920, 1080}, false},
        // 1032 lines usable below the title bar: scale 1032/1080.
        {{1920, 1080}, SettingsSize{1920, 1080}, {1834, 1032}, true},
        {{1920, 1080}, SettingsSize{960, 1080}, {960, 540}, true},
        {{1920, 1080}, SettingsSize{400, 200}, {320, 180}, true},
        // An area without room for the title bar is not read.
        {{1920, 1080}, SettingsSize{400, 48}, {1920, 1080}, false},
        {{200, 100}, SettingsSize{2560, 1400}, {320, 180}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.output.width << "x" << c.output.height);
        const Frontend::CreationSize fitted = Frontend::FitToUsableArea(c.output, c.usable);
        EXPECT_EQ(fitted.size, c.size);
        // Set when the output had to shrink to fit; raising a small output to the floor, as in the
        // last case, does not set it.
        EXPECT_EQ(fitted.maximized, c.maximized);
    }
}

TEST(ChooseMonitor, EnvironmentValues) {
    struct Case {
        const char* text;
        int32_t display_count;
        // The displays that may be chosen. There can be fewer than display_count, and the warning
        // still quotes the full count.
        std::vector<uint32_t> usable;
        int32_t display;
        // True only for a well-formed number that names no usable display. Malformed text, a
        // number too large to read and having no displays at all give a warning with this left
        // false.
        bool out_of_range;
        const char* warning;
    };
    // Unset and empty both mean the primary display without a warning. The whole text has to be
    // digits, so a sign or a trailing letter is refused.
    const Case cases[] = {
        {nullptr, 2, {0, 1}, 0, false, ""},
        {"", 2, {0, 1}, 0, false, ""},
        {"1", 2, {0, 1}, 1, false, ""},
        {"1a", 2, {0, 1}, 0, false,
         "DUSKREND_MONITOR \"1a\" is not a monitor index; using the primary display"},
        {"-1", 2, {0, 1}, 0, false,
         "DUSKREND_MONITOR \"-1\" is not a monitor index; using the primary display"},
        {"+1", 2, {0, 1}, 0, false,
         "DUSKREND_MONITOR \"+1\" is not a monitor index; using the primary display"},
        {"99999999999", 2, {0, 1}, 0, false,
         "DUSKREND_MONITOR \"99999999999\" is not a monitor index; using the primary display"},
        {"0", 0, {}, 0, false, "No displays available; using the primary display"},
        {"2", 2, {0, 1}, 0, true,
         "DUSKREND_MONITOR 2 is out of range for 2 display(s); using the primary display"},
        // A display whose bounds cannot be read is not offered.
        {"1", 2, {0}, 0, true,
         "DUSKREND_MONITOR 1 is out of range for 2 display(s); using the primary display"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        const Frontend::MonitorChoice choice =
            Frontend::ChooseMonitor(c.text, c.display_count, c.usable);
        EXPECT_EQ(choice.display, c.display);
        EXPECT_EQ(choice.out_of_range, c.out_of_range);
        EXPECT_EQ(choice.warning, c.warning);
    }
}

} // namespace

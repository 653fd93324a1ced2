// The window's geometry as pure arithmetic, at 96 and 144 DPI.
#include <limits>

#include <gtest/gtest.h>

#include "setup/window/window_layout.h"

namespace {

using namespace setup::window;

// mul_div rounds to the nearest integer and sends halves away from zero: 7 * 144 / 96 is 10.5 and
// gives 11, and -1.5 gives -2. A zero denominator returns -1 instead of dividing. In the last case
// the product is 2^32, so it needs an intermediate wider than 32 bits although the result, 2^29,
// fits.
TEST(SetupWindowLayout, MulDivRoundsHalvesAwayFromZero) {
    const struct {
        int value, numerator, denominator, expected;
    } cases[] = {
        {1, 144, 96, 2},  {2, 144, 96, 3},    {7, 144, 96, 11},   {-1, 144, 96, -2},
        {1, 120, 96, 1},  {3, 120, 96, 4},    {5, 72, 96, 4},     {720, 144, 96, 1080},
        {0, 144, 96, 0},  {1, 144, 0, -1},    {1 << 30, 4, 8, 1 << 29},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mul_div(c.value, c.numerator, c.denominator), c.expected)
            << c.value << "*" << c.numerator << "/" << c.denominator;
    }
}

// Edges that fall on half a pixel round up: the update status top, 169 * 1.5 = 253.5, becomes 254.
// The game edit field cannot be had by scaling its 96 DPI pixels: its right edge 547 would give
// 820.5 and round to 821, but 820 is expected.
TEST(SetupWindowLayout, RectanglesAt96And144Dpi) {
    const struct {
        const char* name;
        Rect at96, at144;
        Rect actual96, actual144;
    } cases[] = {
        {"client", {0, 0, 720, 492}, {0, 0, 1080, 738}, scaled(kClientUnits, 96), scaled(kClientUnits, 144)},
        {"panel", {28, 72, 692, 370}, {42, 108, 1038, 555}, scaled(kPanelUnits, 96), scaled(kPanelUnits, 144)},
        {"game band", {40, 86, 680, 158}, {60, 129, 1020, 237}, scaled(row_units(RowKind::Game).band, 96),
         scaled(row_units(RowKind::Game).band, 144)},
        {"update status", {358, 169, 664, 197}, {537, 254, 996, 296},
         scaled(row_units(RowKind::Update).status, 96), scaled(row_units(RowKind::Update).status, 144)},
        {"save edit frame", {58, 278, 554, 306}, {87, 417, 831, 459},
         scaled(row_units(RowKind::Save).edit_frame, 96), scaled(row_units(RowKind::Save).edit_frame, 144)},
        {"game edit field", {65, 126, 547, 146}, {98, 189, 820, 219}, control_rect(Control::GameEdit, 96),
         control_rect(Control::GameEdit, 144)},
        {"save BROWSE", {564, 277, 668, 307}, {846, 416, 1002, 461}, control_rect(Control::SaveBrowse, 96),
         control_rect(Control::SaveBrowse, 144)},
        {"Skip intro", {40, 320, 680, 360}, {60, 480, 1020, 540}, control_rect(Control::SkipIntro, 96),
         control_rect(Control::SkipIntro, 144)},
        {"PLAY GAME", {352, 439, 460, 471}, {528, 659, 690, 707}, control_rect(Control::PlayGame, 96),
         control_rect(Control::PlayGame, 144)},
        {"INSTALL", {468, 439, 576, 471}, {702, 659, 864, 707}, control_rect(Control::Install, 96),
         control_rect(Control::Install, 144)},
        {"EXIT", {584, 439, 692, 471}, {876, 659, 1038, 707}, control_rect(Control::Exit, 96),
         control_rect(Control::Exit, 144)},
        {"status band", {40, 380, 680, 428}, {60, 570, 1020, 642}, scaled(kStatusUnits, 96),
         scaled(kStatusUnits, 144)},
        {"footer", {28, 432, 720, 478}, {42, 648, 1080, 717}, scaled(kFooterUnits, 96), scaled(kFooterUnits, 144)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual96, c.at96) << c.name << " at 96 DPI";
        EXPECT_EQ(c.actual144, c.at144) << c.name << " at 144 DPI";
    }
}

// A line of half a pixel must still be drawn: 1 unit at 48 DPI and 2 units at 24 DPI both come to
// 0.5 and give 1, where cutting off the fraction would make the line vanish.
TEST(SetupWindowLayout, LinesStayAtLeastOnePixel) {
    EXPECT_EQ(line_width(1, 96), 1);
    EXPECT_EQ(line_width(2, 96), 2);
    EXPECT_EQ(line_width(1, 144), 2);
    EXPECT_EQ(line_width(2, 144), 3);
    EXPECT_EQ(line_width(1, 48), 1);
    EXPECT_EQ(line_width(2, 24), 1);
}

TEST(SetupWindowLayout, DisplayDpiFallsBackTo96) {
    EXPECT_EQ(layout_dpi(144.0f), 144);
    EXPECT_EQ(layout_dpi(95.6f), 96);
    EXPECT_EQ(layout_dpi(0.0f), 96);
    EXPECT_EQ(layout_dpi(-3.0f), 96);
    // NaN compares false with every number, so a plain check for dpi <= 0 would let it through; it
    // has to end at 96 as well.
    EXPECT_EQ(layout_dpi(std::numeric_limits<float>::quiet_NaN()), 96);
}

TEST(SetupWindowLayout, SwitchPartsAndChevrons) {
    // 40 units high at 96 DPI: dx = ((40*34/100)*28)/100 = 3, dy = 40*34/200 = 6.
    const Rect item = control_rect(Control::SkipIntro, 96);
    // The second argument is the width in pixels that the value takes, so its left edge is 640 -
    // 20 = 620. The description ends 40 before that, at 580, and the chevrons lie outside the
    // value at 604 and 660.
    const SwitchParts parts = switch_parts(item, 20, 96);
    EXPECT_EQ(parts.label, (Rect{58, 320, 680, 360}));
    EXPECT_EQ(parts.value, (Rect{620, 320, 640, 360}));
    EXPECT_EQ(parts.description, (Rect{170, 320, 580, 360}));
    EXPECT_EQ(parts.chevron_dx, 3);
    // Chevron sizes are cut, not rounded: 40 * 34 / 200 is 6.8 and gives 6, while mul_div would
    // give 7.
    EXPECT_EQ(parts.chevron_dy, 6);
    EXPECT_EQ(parts.centre_y, 340);
    EXPECT_EQ(parts.left_chevron_x, 604);
    EXPECT_EQ(parts.right_chevron_x, 660);
    // 60 pixels high at 144 DPI: dx = ((60*34/100)*28)/100 = 5, dy = 10.
    const SwitchParts big = switch_parts(control_rect(Control::SkipIntro, 144), 30, 144);
    EXPECT_EQ(big.chevron_dx, 5);
    EXPECT_EQ(big.chevron_dy, 10);
    EXPECT_EQ(big.value, (Rect{930, 480, 960, 540}));
}

// PLAY GAME is primary only when the folder is set up and INSTALL is disabled; an enabled INSTALL
// wins even over a finished setup.
TEST(SetupWindowLayout, PrimaryButtonRule) {
    EXPECT_EQ(primary_button(/*set_up=*/true, /*install_enabled=*/false), Control::PlayGame);
    EXPECT_EQ(primary_button(true, true), Control::Install);
    EXPECT_EQ(primary_button(false, false), Control::Install);
    EXPECT_EQ(primary_button(false, true), Control::Install);
}

TEST(SetupWindowLayout, TabOrderWraps) {
    EXPECT_EQ(next_control(Control::GameEdit, false), Control::GameBrowse);
    EXPECT_EQ(next_control(Control::SaveBrowse, false), Control::SkipIntro);
    EXPECT_EQ(next_control(Control::Exit, false), Control::GameEdit);
    EXPECT_EQ(next_control(Control::GameEdit, true), Control::Exit);
    RowKind row{};
    // row_of answers through its out parameter and returns false for a control outside the three
    // folder rows, so row is read only after a true result.
    ASSERT_TRUE(row_of(Control::UpdateBrowse, row));
    EXPECT_EQ(row, RowKind::Update);
    EXPECT_FALSE(row_of(Control::SkipIntro, row));
}

} // namespace

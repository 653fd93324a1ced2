/*
 * Turns the window's fixed 96-DPI measurements into pixel rectangles and maps controls to rows and
 * along the TAB order. Sizes given in units become pixels through scaled, which rests on mul_div;
 * switch_parts takes an item already in pixels, so only the offsets it adds are scaled. The
 * mappings are arithmetic on the Control and RowKind values, so reordering those enums breaks
 * them.
 */
#include "setup/window/window_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace setup::window {

int mul_div(int value, int numerator, int denominator) {
    if (denominator == 0) {
        return -1;
    }
    const int64_t product = int64_t{value} * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    const int64_t magnitude = std::llabs(product);
    const int64_t divisor = std::llabs(int64_t{denominator});
    // Half the divisor is added to the magnitude, so 5 units at 144 DPI give (720 + 48) / 96 = 8,
    // and -5 give -8 as the sign is put back afterwards.
    const int64_t rounded = (magnitude + divisor / 2) / divisor;
    return static_cast<int>(negative ? -rounded : rounded);
}

int scaled(int units, int dpi) {
    return mul_div(units, dpi, kUnitDpi);
}

Rect scaled(const Rect& units, int dpi) {
    return {scaled(units.left, dpi), scaled(units.top, dpi), scaled(units.right, dpi),
            scaled(units.bottom, dpi)};
}

int line_width(int units, int dpi) {
    return std::max(1, scaled(units, dpi));
}

int layout_dpi(float display_dpi) {
    // The negated test also turns away NaN; a value under 1 could round to a DPI of 0 and collapse
    // the layout.
    if (!(display_dpi >= 1.0f) || display_dpi > 4.0f * 960) {
        return kUnitDpi;
    }
    return static_cast<int>(std::lround(display_dpi));
}

Control next_control(Control from, bool backwards) {
    // Going back adds 9 instead of subtracting 1, so the remainder can't be negative: from
    // GameEdit, (0 + 9) % 10 is Exit.
    const int step = backwards ? kControlCount - 1 : 1;
    return static_cast<Control>((static_cast<int>(from) + step) % kControlCount);
}

bool row_of(Control control, RowKind& row) {
    const int index = static_cast<int>(control);
    if (index >= static_cast<int>(Control::SkipIntro)) {
        return false;
    }
    // Edit and browse values alternate in pairs, so UpdateBrowse, 3, gives 3 / 2 = 1, Update.
    row = static_cast<RowKind>(index / 2);
    return true;
}

Control edit_of(RowKind row) {
    return static_cast<Control>(static_cast<int>(row) * 2);
}

Control browse_of(RowKind row) {
    return static_cast<Control>(static_cast<int>(row) * 2 + 1);
}

int row_top(RowKind row) {
    constexpr int kTops[kRowCount] = {86, 164, 242};
    return kTops[static_cast<int>(row)];
}

RowUnits row_units(RowKind row) {
    const int y = row_top(row);
    return {
        .band = {40, y, 680, y + 72},
        .label = {58, y + 5, 358, y + 33},
        .status = {358, y + 5, 664, y + 33},
        .edit_frame = {58, y + 36, 554, y + 64},
        .browse = {564, y + 35, 668, y + 65},
    };
}

Rect edit_field_rect(RowKind row, int dpi) {
    const int y = row_top(row);
    // At 120 DPI this is 73 + 9 = 82, where scaling 65 units at once would give 81.
    const int left = scaled(58, dpi) + scaled(7, dpi);
    const int width = scaled(554, dpi) - scaled(58, dpi) - scaled(7, dpi) - scaled(7, dpi);
    const int height = scaled(20, dpi);
    const int top = (scaled(y + 36, dpi) + scaled(y + 64, dpi) - height) / 2;
    return {left, top, left + width, top + height};
}

Rect control_rect(Control control, int dpi) {
    RowKind row{};
    if (row_of(control, row)) {
        return control == edit_of(row) ? edit_field_rect(row, dpi) : scaled(row_units(row).browse, dpi);
    }
    switch (control) {
    case Control::SkipIntro:
        return scaled(kSkipIntroUnits, dpi);
    case Control::PlayGame:
        return scaled(kPlayGameUnits, dpi);
    case Control::Install:
        return scaled(kInstallUnits, dpi);
    default:
        return scaled(kExitUnits, dpi);
    }
}

SwitchParts switch_parts(const Rect& item, int value_width, int dpi) {
    SwitchParts parts;
    parts.label = {item.left + scaled(18, dpi), item.top, item.right, item.bottom};
    const int value_right = item.right - scaled(40, dpi);
    parts.value = {value_right - value_width, item.top, value_right, item.bottom};
    parts.description = {item.left + scaled(130, dpi), item.top, parts.value.left - scaled(40, dpi),
                         item.bottom};
    const int h = item.height();
    parts.centre_y = (item.top + item.bottom) / 2;
    // Integer division truncates at each step: a height of 40 gives 13, then 364 / 100 = 3 across,
    // and 1360 / 200 = 6 down.
    parts.chevron_dx = ((h * 34 / 100) * 28) / 100;
    parts.chevron_dy = h * 34 / 200;
    parts.left_chevron_x = parts.value.left - scaled(16, dpi);
    parts.right_chevron_x = item.right - scaled(20, dpi);
    return parts;
}

Control primary_button(bool set_up, bool install_enabled) {
    return set_up && !install_enabled ? Control::PlayGame : Control::Install;
}

Rect question_button_rect(int index, int count, int dpi) {
    // Counts back from the last button: with two, the first ends at 672 - 116 = 556 and the second
    // at 672.
    const int right = kQuestionTextUnits.right - (count - 1 - index) * (kQuestionButtonWidth + kQuestionButtonGap);
    return scaled({right - kQuestionButtonWidth, kQuestionButtonTop, right, kQuestionButtonTop + kQuestionButtonHeight},
                  dpi);
}

} // namespace setup::window

#pragma once
// Where everything of the setup window lies: rectangles in 96-DPI units, scaled to pixels
// for the display's DPI. Pure arithmetic, shared by the painting, the hit tests and the
// tests.
#include <array>

namespace setup::window {

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const Rect&) const = default;
};

inline constexpr int kUnitDpi = 96;
inline constexpr Rect kClientUnits{0, 0, 720, 492};

// value * numerator / denominator rounded to the nearest integer, halves away from zero;
// -1 for a zero denominator.
int mul_div(int value, int numerator, int denominator);
// A 96-DPI size or position in pixels at `dpi`.
int scaled(int units, int dpi);
// Each coordinate scaled on its own.
Rect scaled(const Rect& units, int dpi);
// A line of `units` pixels at 96 DPI: at least one pixel at any DPI.
int line_width(int units, int dpi);
// The DPI to lay out with for the display's reported DPI: 96 when it reports none.
int layout_dpi(float display_dpi);

// The window's controls in creation order, which is also the TAB order.
enum class Control {
    GameEdit,
    GameBrowse,
    UpdateEdit,
    UpdateBrowse,
    SaveEdit,
    SaveBrowse,
    SkipIntro,
    PlayGame,
    Install,
    Exit,
};
inline constexpr int kControlCount = 10;
// The next control in TAB order (or the previous one going back), wrapping around.
Control next_control(Control from, bool backwards);

enum class RowKind { Game, Update, Save };
inline constexpr int kRowCount = 3;
// The row an edit field or BROWSE button belongs to; false for the other controls.
bool row_of(Control control, RowKind& row);
Control edit_of(RowKind row);
Control browse_of(RowKind row);
int row_top(RowKind row);

// The parts of a folder row, in units, for the row's top.
struct RowUnits {
    Rect band;
    Rect label;
    Rect status;
    Rect edit_frame;
    Rect browse;
};
RowUnits row_units(RowKind row);

// The edit field inside its frame, in pixels: inset 7 units, 20 units high, centred
// vertically in the frame, each term scaled on its own.
Rect edit_field_rect(RowKind row, int dpi);

// Fixed parts of the window, in units.
inline constexpr Rect kHeadingUnits{30, 2, 694, 66};
inline constexpr Rect kPanelUnits{28, 72, 692, 370};
inline constexpr int kPanelInsetUnits = 4;
inline constexpr Rect kStatusUnits{40, 380, 680, 428};
inline constexpr Rect kFooterUnits{28, 432, 720, 478};
inline constexpr Rect kLegendUnits{42, 432, 322, 478};
inline constexpr Rect kSkipIntroUnits{40, 320, 680, 360};
inline constexpr Rect kPlayGameUnits{352, 439, 460, 471};
inline constexpr Rect kInstallUnits{468, 439, 576, 471};
inline constexpr Rect kExitUnits{584, 439, 692, 471};

// A question the window asks inside itself covers the panel: its text, then its buttons in a
// row ending at the text's right edge.
inline constexpr Rect kQuestionTextUnits{48, 92, 672, 310};
inline constexpr int kQuestionButtonTop = 322;
inline constexpr int kQuestionButtonWidth = 108;
inline constexpr int kQuestionButtonHeight = 32;
inline constexpr int kQuestionButtonGap = 8;
// Button `index` of `count`, in pixels.
Rect question_button_rect(int index, int count, int dpi);

// The rectangle of a control in pixels (the edit field's own, not its frame).
Rect control_rect(Control control, int dpi);

// The parts of the Skip intro switch, in pixels, for its item rectangle and the width of
// the value text ("On" or "Off") in pixels.
struct SwitchParts {
    Rect label;
    Rect value;
    Rect description;
    int left_chevron_x = 0;   // the centre of the left-pointing chevron
    int right_chevron_x = 0;  // the centre of the right-pointing chevron
    int chevron_dx = 0;
    int chevron_dy = 0;
    int centre_y = 0;
};
SwitchParts switch_parts(const Rect& item, int value_width, int dpi);

// The button that carries the red accent: PLAY GAME when the folder is set up and
// INSTALL is disabled, else INSTALL.
Control primary_button(bool set_up, bool install_enabled);

} // namespace setup::window

#pragma once
// Painting the setup window with Dear ImGui draw lists: the background, heading, panel,
// folder rows, status band and footer, and the owner-drawn buttons and switch.
#include <cstdint>
#include <string_view>

#include "setup/window/window_layout.h"
#include "setup/window/window_model.h"

struct ImDrawList;
struct ImFont;

namespace setup::window {

struct WindowFonts {
    ImFont* text = nullptr;    // bold 16: fields, statuses, descriptions
    ImFont* label = nullptr;   // bold 20: row labels, captions, On/Off
    ImFont* title = nullptr;   // bold 46: the heading
    ImFont* footer = nullptr;  // light 16: the key legend
};

// Colours as 0xRRGGBB.
namespace colour {
inline constexpr uint32_t kBackground = 0x0a0a0a;
inline constexpr uint32_t kPanel = 0x0d0d0d;
inline constexpr uint32_t kFooter = 0x080808;
inline constexpr uint32_t kDark = 0x181818;
inline constexpr uint32_t kLine = 0x5a5a5a;
inline constexpr uint32_t kGreyText = 0x4f4f4f;
inline constexpr uint32_t kLegend = 0xc4c4c4;
inline constexpr uint32_t kLight = 0xd6d6d6;
inline constexpr uint32_t kWhite = 0xffffff;
inline constexpr uint32_t kRedText = 0xff6e6e;
inline constexpr uint32_t kPaleRed = 0xffc8c8;
inline constexpr uint32_t kFocus = 0xff9696;
inline constexpr uint32_t kError = 0xe83838;
inline constexpr uint32_t kPressed = 0x6e0000;
inline constexpr uint32_t kBackdropLeft = 0x460000;   // the background's left edge, to black
inline constexpr uint32_t kPanelTop = 0xdcdcdc;       // the panel's frame gradient
inline constexpr uint32_t kPanelBottom = 0x8a8a8a;
inline constexpr uint32_t kAccentTop = 0x9a0000;      // the red accent's three stops
inline constexpr uint32_t kAccentMiddle = 0xd81010;
inline constexpr uint32_t kAccentBottom = 0x6e0000;
inline constexpr uint32_t kGreyTop = 0x3c3c3c;        // the grey fill, to dark
} // namespace colour

// How a text is placed in its rectangle.
enum TextFormat : unsigned {
    kTextLeft = 0,
    kTextCentre = 1u << 0,
    kTextRight = 1u << 1,
    kTextVCentre = 1u << 2,
    kTextBottom = 1u << 3,
    kTextSingleLine = 1u << 4,
    kTextWordBreak = 1u << 5,
    kTextEndEllipsis = 1u << 6,
};

// The text cut so that it fits `width` pixels, ending in "..." when cut.
std::string fit_with_ellipsis(ImFont* font, std::string_view text, float width);

// A text in the rectangle, clipped to it; with a shadow first drawn in black one pixel right
// and down.
void draw_label(ImDrawList* list, ImFont* font, std::string_view text, const Rect& rect, uint32_t rgb,
                unsigned format, bool shadow);

// The window behind the controls: everything but the buttons and the switch.
void paint_window(ImDrawList* list, const WindowFonts& fonts, const WindowModel& model, int dpi);

// An owner-drawn control (a button or the Skip intro switch) at its pixel rectangle.
void paint_control(ImDrawList* list, const WindowFonts& fonts, const WindowModel& model, Control control,
                   bool pressed, int dpi);

// A question asked inside the window, over the panel: its text and its buttons, the selected
// one with the red accent and `pressed` (or none: -1) drawn held down.
void paint_question(ImDrawList* list, const WindowFonts& fonts, const WindowQuestion& question, int pressed,
                    int dpi);

// The caption of a button.
const char* button_caption(Control control);

} // namespace setup::window

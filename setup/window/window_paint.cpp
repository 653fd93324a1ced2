/*
 * Turns the state of a WindowModel into filled rectangles, gradients, lines and clipped text on an
 * ImGui draw list. paint_window lays the ground, paint_control adds one button or the switch on
 * top of it, and paint_question covers the panel with a question, so they must run in that order
 * for the layers to come out right. Text goes through draw_label, which splits or shortens it and
 * hands each line to draw_line. Nothing is kept between calls: focus, enabling and the primary
 * button are read from the model each time, and a held button comes in as an argument.
 */
#include "setup/window/window_paint.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <imgui.h>

#include "setup/window/folder_rows.h"

namespace setup::window {

namespace {

// Splits 0xRRGGBB into bytes and packs them in ImGui's own channel order with full alpha. 0xd81010
// becomes red 0xd8, green 0x10, blue 0x10.
ImU32 opaque(uint32_t rgb) {
    return IM_COL32((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff, 0xff);
}

ImVec2 top_left(const Rect& r) {
    return {static_cast<float>(r.left), static_cast<float>(r.top)};
}

ImVec2 bottom_right(const Rect& r) {
    return {static_cast<float>(r.right), static_cast<float>(r.bottom)};
}

void fill(ImDrawList* list, const Rect& r, uint32_t rgb) {
    list->AddRectFilled(top_left(r), bottom_right(r), opaque(rgb));
}

// ImGui takes the corner colours clockwise from the upper left, so the top colour is given twice
// and then the bottom one twice.
void vertical_gradient(ImDrawList* list, const Rect& r, uint32_t top, uint32_t bottom) {
    list->AddRectFilledMultiColor(top_left(r), bottom_right(r), opaque(top), opaque(top), opaque(bottom),
                                  opaque(bottom));
}

// A border of `width` pixels inside the rectangle.
void frame_inside(ImDrawList* list, const Rect& r, int width, uint32_t rgb) {
    // The width is held to half the shorter side so that opposite strips never overlap: 4 asked
    // for in a rectangle 5 wide and 20 high gives 2. A side under two pixels gives 0, and no
    // border is drawn.
    const int w = std::min({width, r.width() / 2, r.height() / 2});
    if (w <= 0) {
        return;
    }
    fill(list, {r.left, r.top, r.right, r.top + w}, rgb);
    fill(list, {r.left, r.bottom - w, r.right, r.bottom}, rgb);
    // The side strips run between the top and bottom strips, so the corners are painted once.
    fill(list, {r.left, r.top + w, r.left + w, r.bottom - w}, rgb);
    fill(list, {r.right - w, r.top + w, r.right, r.bottom - w}, rgb);
}

// The line is cut at the bottom edge, so a rectangle lower than the line is not overrun.
void top_line(ImDrawList* list, const Rect& r, uint32_t rgb, int dpi) {
    fill(list, {r.left, r.top, r.right, std::min(r.bottom, r.top + line_width(1, dpi))}, rgb);
}

// The red accent: two gradients meeting two fifths down, and a focus-coloured top line.
void fill_accent(ImDrawList* list, const Rect& r, int dpi) {
    // Whole-number arithmetic: a height of 50 puts the join 20 pixels down. Both gradients use
    // this same edge and the same middle colour, so no gap or step shows between them.
    const int middle = r.top + (2 * (r.bottom - r.top)) / 5;
    vertical_gradient(list, {r.left, r.top, r.right, middle}, colour::kAccentTop, colour::kAccentMiddle);
    vertical_gradient(list, {r.left, middle, r.right, r.bottom}, colour::kAccentMiddle, colour::kAccentBottom);
    // Comes after the gradients, which would otherwise cover it.
    top_line(list, r, colour::kFocus, dpi);
}

void fill_grey(ImDrawList* list, const Rect& r, int dpi) {
    vertical_gradient(list, r, colour::kGreyTop, colour::kDark);
    top_line(list, r, colour::kLine, dpi);
}

// FLT_MAX and a wrap width of 0 turn off both the width limit and wrapping, so this is the full
// unwrapped width. The end pointer is passed because a string_view need not end in a zero byte.
float text_width(ImFont* font, std::string_view text) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// The start of the UTF-8 character before `end`.
size_t previous_character(std::string_view text, size_t end) {
    // Steps back over continuation bytes, whose top two bits are 10. For the two bytes c3 a9,
    // starting at 2, a9 is passed over and c3 stops the search at 0. An `end` of 0 gives 0.
    size_t at = end;
    while (at > 0) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80) {
            break;
        }
    }
    return at;
}

// Right alignment is tested before centring and wins if both are set. A line wider than the
// rectangle then starts left of it, and the clip rectangle cuts what sticks out. The position is
// floored so that glyphs start on whole pixels.
void draw_line(ImDrawList* list, ImFont* font, std::string_view line, const Rect& rect, float y, ImU32 col,
               unsigned format, const ImVec4& clip) {
    const float width = text_width(font, line);
    float x = static_cast<float>(rect.left);
    if (format & kTextRight) {
        x = rect.right - width;
    } else if (format & kTextCentre) {
        x = rect.left + (rect.width() - width) / 2.0f;
    }
    list->AddText(font, font->FontSize, {std::floor(x), std::floor(y)}, col, line.data(),
                  line.data() + line.size(), 0.0f, &clip);
}

// The lines of a word-wrapped text that fit the rectangle; the last shown line ends in an
// ellipsis when text was left over.
std::vector<std::string> wrapped_lines(ImFont* font, std::string_view text, const Rect& rect, bool ellipsis) {
    std::vector<std::string> lines;
    // A height of 50 with a 16 pixel font gives 3 lines. At least one line is kept even when the
    // rectangle is lower than the font; the clip in draw_line trims it.
    const int fit = std::max(1, static_cast<int>(rect.height() / font->FontSize));
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        const char* newline = std::find(at, end, '\n');
        // The search ends at the next newline, so a line breaks there even when more text would
        // fit.
        const char* wrap = font->CalcWordWrapPositionA(1.0f, at, newline, static_cast<float>(rect.width()));
        if (wrap == at) {
            wrap = at + 1;  // a word wider than the band: one character at least
        }
        // Reached with text still left over, since the loop ends once `at` meets `end`. The
        // remainder is joined to the last line to make it too wide, which is what makes
        // fit_with_ellipsis cut it and add the dots. A short remainder that followed a newline may
        // still fit, and is then shown without dots.
        if (static_cast<int>(lines.size()) == fit) {
            if (ellipsis && !lines.empty()) {
                lines.back() = fit_with_ellipsis(font, lines.back() + " " + std::string{at, end},
                                                 static_cast<float>(rect.width()));
            }
            break;
        }
        lines.emplace_back(at, wrap);
        at = wrap;
        // Drops the spaces at the break so that the next line does not begin with them. It stops
        // after one newline, so spaces that indent the following line are kept.
        while (at < end && (*at == ' ' || *at == '\n')) {
            if (*at++ == '\n') {
                break;
            }
        }
    }
    return lines;
}

// Draws the background by focus, then the three texts, then the chevrons on top. In the text
// colours disabled is tested before focused, so a disabled switch has grey text without a shadow
// even while it holds the focus.
void paint_switch(ImDrawList* list, const WindowFonts& fonts, const WindowModel& model, int dpi) {
    const Rect item = control_rect(Control::SkipIntro, dpi);
    const bool focused = model.focused() == Control::SkipIntro;
    const bool disabled = !model.enabled(Control::SkipIntro);
    if (focused) {
        fill_accent(list, item, dpi);
    } else {
        fill_grey(list, item, dpi);
    }
    const char* value = model.skip_intro() ? "On" : "Off";
    // The value is measured in the same font it is drawn with, because switch_parts lays out the
    // row from that width.
    const SwitchParts parts =
        switch_parts(item, static_cast<int>(std::lround(text_width(fonts.label, value))), dpi);
    const unsigned line = kTextSingleLine | kTextVCentre;
    draw_label(list, fonts.label, "Skip intro", parts.label, disabled ? colour::kGreyText : colour::kWhite, line,
               !disabled);
    draw_label(list, fonts.label, value, parts.value,
               disabled ? colour::kGreyText : focused ? colour::kWhite : colour::kLight, line, !disabled);
    draw_label(list, fonts.text, "Start at the main menu: no logos, notices or intro movie", parts.description,
               disabled ? colour::kGreyText : focused ? colour::kWhite : colour::kLegend,
               line | kTextEndEllipsis, !disabled);
    if (focused) {
        const float thickness = static_cast<float>(line_width(2, dpi));
        const float dx = static_cast<float>(parts.chevron_dx);
        const float dy = static_cast<float>(parts.chevron_dy);
        const float cy = static_cast<float>(parts.centre_y);
        const float x0 = static_cast<float>(parts.left_chevron_x);
        const float x1 = static_cast<float>(parts.right_chevron_x);
        // Each chevron is an open line through three points with the tip pointing outwards. With
        // x0 100, dx 4, dy 6 and cy 20 the left one runs (104,14), (96,20), (104,26).
        const ImVec2 left[3] = {{x0 + dx, cy - dy}, {x0 - dx, cy}, {x0 + dx, cy + dy}};
        const ImVec2 right[3] = {{x1 - dx, cy - dy}, {x1 + dx, cy}, {x1 - dx, cy + dy}};
        list->AddPolyline(left, 3, opaque(colour::kWhite), 0, thickness);
        list->AddPolyline(right, 3, opaque(colour::kWhite), 0, thickness);
    }
}

} // namespace

// Removes one whole UTF-8 character at a time from the end and measures the rest together with the
// dots: "Folder" is tried as "Folde...", then "Fold...". Text that already fits comes back
// unchanged. When not even the dots fit they are returned anyway, so the result can be wider than
// `width` and the caller has to clip it.
std::string fit_with_ellipsis(ImFont* font, std::string_view text, float width) {
    if (text_width(font, text) <= width) {
        return std::string{text};
    }
    size_t end = text.size();
    while (end > 0) {
        end = previous_character(text, end);
        std::string cut{text.substr(0, end)};
        cut += "...";
        if (text_width(font, cut) <= width) {
            return cut;
        }
    }
    return "...";
}

// Builds the lines first, then places them vertically as one block, then draws them in one or two
// passes. Empty text with word wrap gives no lines and draws nothing.
void draw_label(ImDrawList* list, ImFont* font, std::string_view text, const Rect& rect, uint32_t rgb,
                unsigned format, bool shadow) {
    std::vector<std::string> lines;
    if (format & kTextWordBreak) {
        lines = wrapped_lines(font, text, rect, format & kTextEndEllipsis);
    } else {
        // Without word wrap just the part before the first newline is shown. With no newline, find
        // gives npos and the minimum turns that into the full length.
        std::string line{text.substr(0, std::min(text.find('\n'), text.size()))};
        if (format & kTextEndEllipsis) {
            line = fit_with_ellipsis(font, line, static_cast<float>(rect.width()));
        }
        lines.push_back(std::move(line));
    }
    // The whole block is aligned, not each line: one 20 pixel line centred in a rectangle 40 high
    // starts 10 below its top. A block taller than the rectangle starts above it and is clipped.
    const float height = font->FontSize * static_cast<float>(lines.size());
    float y = static_cast<float>(rect.top);
    if (format & kTextBottom) {
        y = rect.bottom - height;
    } else if (format & kTextVCentre) {
        y = rect.top + (rect.height() - height) / 2.0f;
    }
    // Pass 0 is the shadow and pass 1 the text, so the text lands on top; without a shadow the
    // loop starts at 1. The clip rectangle moves with the shadow, which may therefore reach one
    // pixel past the right and bottom edges. `y` comes from the unmoved rectangle and so needs the
    // offset added separately.
    for (int pass = shadow ? 0 : 1; pass < 2; ++pass) {
        const int offset = pass == 0 ? 1 : 0;
        const Rect at{rect.left + offset, rect.top + offset, rect.right + offset, rect.bottom + offset};
        const ImVec4 clip{static_cast<float>(at.left), static_cast<float>(at.top), static_cast<float>(at.right),
                          static_cast<float>(at.bottom)};
        const ImU32 col = pass == 0 ? IM_COL32(0, 0, 0, 255) : opaque(rgb);
        for (size_t i = 0; i < lines.size(); ++i) {
            draw_line(list, font, lines[i], at, y + offset + font->FontSize * static_cast<float>(i), col, format,
                      clip);
        }
    }
}

// The default arm answers for every control without a case of its own, so a new button reads
// BROWSE until it is given one.
const char* button_caption(Control control) {
    switch (control) {
    case Control::PlayGame:
        return "PLAY GAME";
    case Control::Install:
        return "INSTALL";
    case Control::Exit:
        return "EXIT";
    case Control::SkipIntro:
        return "Skip intro";
    default:
        return "BROWSE";
    }
}

namespace {

// The flags are independent and several may be set at once; paint_button decides which of them
// wins.
struct ButtonLook {
    bool disabled = false;
    bool pressed = false;
    bool primary = false;  // the red accent
    bool focused = false;
    bool framed = false;   // a grey frame even when enabled and not focused
};

// For the fill, disabled beats pressed and pressed beats primary, so a disabled primary button
// shows no red. For the border, focus beats the grey frame. A disabled button and a held ordinary
// one share the same dark fill and differ in caption colour and shadow.
void paint_button(ImDrawList* list, const WindowFonts& fonts, const Rect& r, const char* caption,
                  const ButtonLook& look, int dpi) {
    if (look.disabled) {
        fill(list, r, colour::kDark);
    } else if (look.pressed) {
        fill(list, r, look.primary ? colour::kPressed : colour::kDark);
    } else if (look.primary) {
        fill_accent(list, r, dpi);
    } else {
        fill_grey(list, r, dpi);
    }
    if (look.focused) {
        frame_inside(list, r, line_width(2, dpi), colour::kFocus);
    } else if (look.framed || look.disabled) {
        // One pixel at any dpi, unlike the focus frame, whose width comes from line_width.
        frame_inside(list, r, 1, colour::kLine);
    }
    draw_label(list, fonts.label, caption, r, look.disabled ? colour::kGreyText : colour::kWhite,
               kTextCentre | kTextVCentre | kTextSingleLine, !look.disabled);
}

void paint_panel(ImDrawList* list, int dpi) {
    const Rect panel = scaled(kPanelUnits, dpi);
    // Fills the whole panel with the frame's gradient; the inner fill below covers all but the
    // inset, and what stays visible is the frame. Swapping the two fills would hide the inside.
    vertical_gradient(list, panel, colour::kPanelTop, colour::kPanelBottom);
    const Rect inner = scaled({kPanelUnits.left + kPanelInsetUnits, kPanelUnits.top + kPanelInsetUnits,
                               kPanelUnits.right - kPanelInsetUnits, kPanelUnits.bottom - kPanelInsetUnits},
                              dpi);
    fill(list, inner, colour::kPanel);
    frame_inside(list, inner, line_width(1, dpi), 0);
}

} // namespace

// Draws its own panel over the folder rows, so it has to come after paint_window, whose backdrop
// and panel would otherwise cover it.
void paint_question(ImDrawList* list, const WindowFonts& fonts, const WindowQuestion& question, int pressed,
                    int dpi) {
    paint_panel(list, dpi);
    draw_label(list, fonts.text, question.text, scaled(kQuestionTextUnits, dpi),
               question.kind == BoxKind::Error ? colour::kPaleRed : colour::kWhite, kTextWordBreak | kTextEndEllipsis,
               true);
    const std::vector<BoxButton>& buttons = box_shape(question.kind).buttons;
    const int count = static_cast<int>(buttons.size());
    for (int i = 0; i < count; ++i) {
        // The selected button carries the accent and the focus frame.
        const bool selected = static_cast<size_t>(i) == question.selected;
        // A `pressed` of -1 matches no index, as `i` starts at 0. A selected button that is held
        // gets the flat pressed red and keeps its focus frame.
        paint_button(list, fonts, question_button_rect(i, count, dpi), buttons[static_cast<size_t>(i)].caption,
                     {.pressed = i == pressed, .primary = selected, .focused = selected}, dpi);
    }
}

void paint_window(ImDrawList* list, const WindowFonts& fonts, const WindowModel& model, int dpi) {
    const Rect client = scaled(kClientUnits, dpi);
    // The left corners are the first and last arguments, so the gradient runs sideways from the
    // left colour to black. It covers the client area and must be drawn before everything else.
    list->AddRectFilledMultiColor(top_left(client), bottom_right(client), opaque(colour::kBackdropLeft),
                                  opaque(0), opaque(0), opaque(colour::kBackdropLeft));
    draw_label(list, fonts.title, "DUSKREND SETUP", scaled(kHeadingUnits, dpi), colour::kWhite,
               kTextSingleLine | kTextBottom, true);

    paint_panel(list, dpi);

    // The cast needs the RowKind values to run from 0 without gaps; WindowModel::row indexes its
    // array by the same numbers.
    for (int i = 0; i < kRowCount; ++i) {
        const RowKind row = static_cast<RowKind>(i);
        const RowUnits units = row_units(row);
        const FolderRowState& state = model.row(row);
        const bool focused = model.row_focused(row);
        const Rect band = scaled(units.band, dpi);
        if (focused) {
            fill_accent(list, band, dpi);
        } else {
            fill_grey(list, band, dpi);
        }
        const unsigned line = kTextSingleLine | kTextVCentre;
        draw_label(list, fonts.label, row_label(row), scaled(units.label, dpi), colour::kWhite, line, true);
        // A focused row has the red accent behind its status, so the paler shade of each pair is
        // used there: a row that is not ok shows kPaleRed with focus and kRedText without.
        const uint32_t status_rgb = state.ok ? (focused ? colour::kWhite : colour::kLight)
                                             : (focused ? colour::kPaleRed : colour::kRedText);
        draw_label(list, fonts.text, state.status, scaled(units.status, dpi), status_rgb,
                   line | kTextRight | kTextEndEllipsis, true);
        const Rect frame = scaled(units.edit_frame, dpi);
        // Draws just the field's ground and border over the band; the typed text in `state.text`
        // is not drawn here.
        fill(list, frame, colour::kBackground);
        frame_inside(list, frame, 1, focused ? colour::kFocus : colour::kLine);
    }

    draw_label(list, fonts.text, model.status(), scaled(kStatusUnits, dpi),
               model.status_kind() == StatusKind::Error ? colour::kError : colour::kLegend,
               kTextWordBreak | kTextEndEllipsis, true);

    fill(list, scaled(kFooterUnits, dpi), colour::kFooter);
    draw_label(list, fonts.footer, "TAB  MOVE    ENTER  INSTALL    ESC  EXIT", scaled(kLegendUnits, dpi),
               colour::kLegend, kTextSingleLine | kTextVCentre, true);
}

// The switch has its own painter and does not use `pressed`. For a button the model's answers are
// turned into a ButtonLook, and since focus and primary are compared separately, a button can have
// the focus frame without the accent, or the accent without the frame.
void paint_control(ImDrawList* list, const WindowFonts& fonts, const WindowModel& model, Control control,
                   bool pressed, int dpi) {
    if (control == Control::SkipIntro) {
        paint_switch(list, fonts, model, dpi);
        return;
    }
    const Rect r = control_rect(control, dpi);
    const bool disabled = !model.enabled(control);
    const bool focused = model.focused() == control;
    const bool primary = model.primary() == control;
    // row_of needs somewhere to put the row, but just its yes or no is used, to give the button a
    // grey frame when it is not focused.
    RowKind row{};
    const bool browse = row_of(control, row);
    paint_button(list, fonts, r, button_caption(control),
                 {.disabled = disabled, .pressed = pressed, .primary = primary, .focused = focused, .framed = browse},
                 dpi);
}

} // namespace setup::window

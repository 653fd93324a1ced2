/*
 * Draws the settings screen into an ImGui draw list: a backdrop, a title, a panel of rows, an info
 * panel for the selected row and a bar of button hints. DrawSettingsPanel works out the layout and
 * passes rectangles and a scale to the smaller helpers. Later shapes cover earlier ones, so the
 * order of the calls is part of the picture. Measures are written for a height of 1080 and
 * multiplied by that scale, with lower limits on line widths so thin lines survive on small
 * screens.
 */
#include "gpu/shim/overlay/settings_panel.h"

#include <algorithm>
#include <cctype>

namespace Overlay {

// The colours are given by position, so an inserted or swapped entry changes what the PanelColor
// lookups return from there on.
PanelTheme PanelTheme::Default() {
    return {{
        IM_COL32(16, 0, 0, 244),     IM_COL32(0, 0, 0, 250),      IM_COL32(1, 1, 1, 240),
        IM_COL32(180, 180, 180, 255), IM_COL32(64, 64, 64, 255),  IM_COL32(14, 14, 14, 240),
        IM_COL32(2, 2, 2, 240),      IM_COL32(28, 28, 28, 255),   IM_COL32(80, 0, 0, 255),
        IM_COL32(176, 2, 2, 255),    IM_COL32(40, 0, 0, 255),     IM_COL32(255, 48, 48, 255),
        IM_COL32(255, 255, 255, 255), IM_COL32(168, 168, 168, 255), IM_COL32(20, 20, 20, 255),
        IM_COL32(208, 10, 10, 255),  IM_COL32(138, 138, 138, 255), IM_COL32(0, 0, 0, 192),
        IM_COL32(0, 0, 0, 208),
    }};
}

// Returns the first font baked at the wanted size or above, so glyphs are shrunk rather than
// enlarged where possible. This needs the sizes in ascending order: with 20, 40 and 80 baked, 38
// gets the 40 font. Larger requests get the last font, and an empty family gives null.
ImFont* FontFamily::For(float pixels) const {
    for (ImFont* font : sizes) {
        if (font->FontSize >= pixels) {
            return font;
        }
    }
    return sizes.empty() ? nullptr : sizes.back();
}

namespace {

// Without a font the text counts as zero wide and one line high, which keeps the layout sums
// usable. A wrap of 0 means no wrapping.
ImVec2 TextSize(ImFont* font, float size, const char* text, float wrap = 0.0f) {
    if (!font) {
        return {0.0f, size};
    }
    return font->CalcTextSizeA(size, FLT_MAX, wrap, text);
}

// A chevron pointing left (-1) or right (+1) with its tip at `tip`.
void Chevron(ImDrawList* list, ImVec2 tip, float height, float direction, float thickness) {
    // Both arms end half the height behind the tip, which makes a right angle. With height 20,
    // direction +1 and the tip at x = 100, they start at x = 90, above and below it.
    const float reach = height * 0.5f;
    const ImVec2 points[3] = {{tip.x - direction * reach, tip.y - reach},
                              tip,
                              {tip.x - direction * reach, tip.y + reach}};
    list->AddPolyline(points, 3, IM_COL32_WHITE, ImDrawFlags_None, thickness);
}

} // namespace

void ShadowedText(ImDrawList* list, const PanelTheme& theme, ImFont* font, float size, ImVec2 pos,
                  ImU32 color, const char* text, float wrap_width) {
    // The shadow lies 5% of the text size down and to the right, but at least one pixel: size 40
    // gives 2, while size 12 would give 0.6 and gets 1. It is drawn first so that the text covers
    // it.
    const float offset = std::max(1.0f, 0.05f * size);
    list->AddText(font, size, {pos.x + offset, pos.y + offset}, theme[PanelColor::Shadow], text,
                  nullptr, wrap_width);
    list->AddText(font, size, pos, color, text, nullptr, wrap_width);
}

void VerticalGradient(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 top, ImU32 bottom) {
    // ImGui takes the corner colours clockwise from the top left, so the first two are the top
    // edge and the last two the bottom edge.
    list->AddRectFilledMultiColor(min, max, top, top, bottom, bottom);
}

void DrawPanelFrame(ImDrawList* list, const PanelTheme& theme, ImVec2 min, ImVec2 max, float d) {
    VerticalGradient(list, min, max, theme[PanelColor::FrameTop], theme[PanelColor::FrameBottom]);
    // The gradient covers the whole rectangle and the fill leaves a margin of it showing, which
    // forms the frame. The margin is 8 units wide and keeps at least 2 pixels at small scales.
    const float inset = std::max(8.0f * d, 2.0f);
    const ImVec2 inner_min{min.x + inset, min.y + inset};
    const ImVec2 inner_max{max.x - inset, max.y - inset};
    list->AddRectFilled(inner_min, inner_max, theme[PanelColor::PanelFill]);
    list->AddRect(inner_min, inner_max, theme[PanelColor::Shadow], 0.0f, ImDrawFlags_None,
                  std::max(1.5f * d, 1.0f));
}

void DrawPanelRow(ImDrawList* list, const PanelTheme& theme, ImVec2 min, ImVec2 max, bool selected,
                  float d) {
    if (selected) {
        // Two gradients meet 40% of the way down and share the middle colour there, so the seam
        // does not show. A row 64 high splits at 25.6.
        const float split = min.y + (max.y - min.y) * 0.4f;
        VerticalGradient(list, min, {max.x, split}, theme[PanelColor::SelectedTop],
                         theme[PanelColor::SelectedMiddle]);
        VerticalGradient(list, {min.x, split}, max, theme[PanelColor::SelectedMiddle],
                         theme[PanelColor::SelectedBottom]);
        list->AddRect(min, max, theme[PanelColor::SelectedBorder], 0.0f, ImDrawFlags_None,
                      std::max(1.5f * d, 1.0f));
    } else {
        VerticalGradient(list, min, max, theme[PanelColor::RowTop], theme[PanelColor::RowBottom]);
        list->AddRect(min, max, theme[PanelColor::RowBorder], 0.0f, ImDrawFlags_None,
                      std::max(1.0f * d, 1.0f));
    }
}

void DrawButtonGlyph(ImDrawList* list, const PanelTheme& theme, ImVec2 centre, float radius,
                     Glyph glyph, float scale) {
    const float thickness = std::max(1.0f, 2.2f * scale);
    list->AddCircle(centre, radius, IM_COL32_WHITE, 32, thickness);
    switch (glyph) {
    case Glyph::Cross: {
        // The ends of the strokes lie at about 0.64 of the radius from the centre (0.45 times the
        // root of 2), so the cross stays clear of the ring.
        const float r = 0.45f * radius;
        list->AddLine({centre.x - r, centre.y - r}, {centre.x + r, centre.y + r}, IM_COL32_WHITE,
                      thickness);
        list->AddLine({centre.x - r, centre.y + r}, {centre.x + r, centre.y - r}, IM_COL32_WHITE,
                      thickness);
        break;
    }
    case Glyph::Circle:
        list->AddCircle(centre, 0.5f * radius, IM_COL32_WHITE, 24, thickness);
        break;
    case Glyph::DPad: {
        // Draws only an up and a down triangle. Each base sits slightly off the centre line,
        // leaving a gap of 0.135 of the radius between them.
        const float half = 0.36f * radius;
        const float apex = 0.54f * radius;
        const float base = 0.0675f * radius;
        list->AddTriangleFilled({centre.x, centre.y - apex}, {centre.x + half, centre.y - base},
                                {centre.x - half, centre.y - base}, IM_COL32_WHITE);
        list->AddTriangleFilled({centre.x, centre.y + apex}, {centre.x - half, centre.y + base},
                                {centre.x + half, centre.y + base}, IM_COL32_WHITE);
        break;
    }
    }
}

void DrawHintBar(ImDrawList* list, const PanelTheme& theme, const PanelFonts& fonts, ImVec2 pos,
                 ImVec2 size, float a, const std::vector<Hint>& hints, const char* keyboard) {
    // The bar starts 110 units above the bottom edge and is 54 high, so 56 units stay free below
    // it.
    const float bar_top = pos.y + size.y - 110.0f * a;
    const float bar_height = 54.0f * a;
    list->AddRectFilled({pos.x + 80.0f * a, bar_top}, {pos.x + size.x - 40.0f * a, bar_top + bar_height},
                        theme[PanelColor::HintBar]);
    const float label_size = 36.0f * a;
    ImFont* light = fonts.light.For(label_size);
    const float label_top = bar_top + (bar_height - label_size) * 0.5f;
    const float radius = 16.0f * a;

    // First pass: the labels are converted and measured so that the whole group can be aligned to
    // the right. Capitals differ in width from small letters, so the conversion must come before
    // measuring. Each hint takes its label, 8 units of space and the glyph's diameter.
    std::vector<std::string> labels;
    float total = 0.0f;
    for (const Hint& hint : hints) {
        std::string label = hint.label ? hint.label : "";
        // Passing a negative char to toupper is undefined, hence the unsigned parameter.
        std::transform(label.begin(), label.end(), label.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        total += TextSize(light, label_size, label.c_str()).x + 8.0f * a + 2.0f * radius;
        labels.push_back(std::move(label));
    }
    // The size is unsigned, so subtracting 1 from an empty list would give a huge number. There is
    // one gap fewer than there are hints.
    if (!hints.empty()) {
        total += 36.0f * a * static_cast<float>(hints.size() - 1);
    }
    // Places the last glyph's right edge 100 units from the screen's edge. The advances in the
    // loop below must add up to the same widths as the first pass, or the group drifts from that
    // line.
    float x = pos.x + size.x - 100.0f * a - total;
    for (size_t i = 0; i < hints.size(); ++i) {
        ShadowedText(list, theme, light, label_size, {x, label_top}, theme[PanelColor::Text],
                     labels[i].c_str());
        x += TextSize(light, label_size, labels[i].c_str()).x + 8.0f * a;
        DrawButtonGlyph(list, theme, {x + radius, label_top + 0.52f * label_size}, radius,
                        hints[i].glyph, a);
        x += 2.0f * radius + 36.0f * a;
    }
    if (keyboard && *keyboard) {
        const float keyboard_size = 0.7f * label_size;
        ShadowedText(list, theme, fonts.bold.For(keyboard_size), keyboard_size,
                     {pos.x + 110.0f * a, label_top + 0.16f * label_size},
                     theme[PanelColor::KeyboardText], keyboard);
    }
}

void DrawSettingsPanel(ImDrawList* list, const PanelTheme& theme, const PanelFonts& fonts,
                       ImVec2 pos, ImVec2 size, const char* title,
                       const std::vector<PanelRow>& rows, int32_t selected,
                       const std::string& help, const std::vector<Hint>& hints,
                       const char* keyboard, std::vector<PanelRect>* row_rects) {
    // One layout unit in pixels: 1 at a height of 1080, 2 at 2160. Width does not enter here, so
    // wide screens get more space at the sides, not larger text.
    const float d = size.y / 1080.0f;
    const float n = static_cast<float>(rows.size());
    list->AddRectFilledMultiColor(pos, {pos.x + size.x, pos.y + size.y},
                                  theme[PanelColor::ScreenLeft], theme[PanelColor::ScreenRight],
                                  theme[PanelColor::ScreenRight], theme[PanelColor::ScreenLeft]);
    // Rows are 64 units high unless too many must share the height. At 1080, eight rows have 56 of
    // gaps and 658 left, or 82.25 each, so the limit of 64 applies; twelve rows would get about
    // 52. The lower bound of 1 avoids dividing by zero without rows.
    const float gaps = std::max(n - 1.0f, 0.0f) * 8.0f * d;
    const float h = std::min(
        (size.y - 110.0f * d - 30.0f * d - 190.0f * d - 36.0f * d - gaps) / std::max(n, 1.0f),
        64.0f * d);
    // The fractions of the width take over on narrow pictures. At 1920 x 1080 the panels are
    // 1075.2 and 537.6 wide; with the gap of 40 that makes 1652.8, so the left margin is 133.6.
    const float w1 = std::min(1080.0f * d, 0.56f * size.x);
    const float w2 = std::min(540.0f * d, 0.28f * size.x);
    const float left = pos.x + (size.x - (w1 + 40.0f * d + w2)) * 0.5f;
    const float right = left + w1 + 40.0f * d;
    const float panel_height = n * h + 36.0f * d + gaps;
    // Centres the panels but keeps 190 units above them, because the title is drawn 100 units over
    // their top. Eight full rows at 1080 make a panel of 604, so top is 238.
    const float top = pos.y + std::max((size.y - panel_height) * 0.5f, 190.0f * d);

    const float title_size = 84.0f * d;
    ShadowedText(list, theme, fonts.bold.For(title_size), title_size,
                 {left + 4.0f * d, top - 100.0f * d}, theme[PanelColor::Text], title);
    DrawPanelFrame(list, theme, {left, top}, {left + w1, top + panel_height}, d);
    DrawPanelFrame(list, theme, {right, top}, {right + w2, top + panel_height}, d);

    // Text follows the row height rather than the screen scale, so it shrinks along with squeezed
    // rows.
    const float label_size = 38.0f * h / 64.0f;
    const float value_size = 32.0f * h / 64.0f;
    ImFont* label_font = fonts.bold.For(label_size);
    ImFont* value_font = fonts.bold.For(value_size);
    // The caller's list is emptied and then filled with one rectangle per row, disabled rows
    // included, so its indices match those of rows.
    if (row_rects) {
        row_rects->clear();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const PanelRow& row = rows[i];
        const bool is_selected = static_cast<int32_t>(i) == selected;
        const ImVec2 min{left + 18.0f * d, top + 18.0f * d + static_cast<float>(i) * (h + 8.0f * d)};
        const ImVec2 max{left + w1 - 18.0f * d, min.y + h};
        if (row_rects) {
            row_rects->push_back({min, max});
        }
        DrawPanelRow(list, theme, min, max, is_selected, d);
        const ImVec2 label_pos{min.x + 24.0f * d, min.y + (h - label_size) * 0.5f};
        if (row.enabled) {
            ShadowedText(list, theme, label_font, label_size, label_pos, theme[PanelColor::Text],
                         row.label.c_str());
        } else {
            list->AddText(label_font, label_size, label_pos, theme[PanelColor::DisabledText],
                          row.label.c_str());
        }
        // Values are aligned to the right and end at a fixed place, leaving 56 units for the right
        // chevron. At full height its tip reaches about 27 units into that space.
        const float value_width = TextSize(value_font, value_size, row.value.c_str()).x;
        const float value_end = max.x - 56.0f * d;
        const ImVec2 value_pos{value_end - value_width, min.y + (h - value_size) * 0.5f};
        if (!row.enabled) {
            list->AddText(value_font, value_size, value_pos, theme[PanelColor::DisabledText],
                          row.value.c_str());
            // A disabled row ends here with plain grey text, so it gets no chevrons even when
            // selected.
            continue;
        }
        ShadowedText(list, theme, value_font, value_size, value_pos,
                     is_selected ? theme[PanelColor::Text] : theme[PanelColor::ValueText],
                     row.value.c_str());
        if (is_selected) {
            const float chevron = 0.34f * h;
            const float middle = min.y + h * 0.5f;
            // The left chevron moves with the width of the value, while the right one stays at the
            // same place for every value.
            Chevron(list, {value_pos.x - 16.0f * d - chevron * 0.5f, middle}, chevron, -1.0f,
                    3.0f * d);
            Chevron(list, {value_end + 16.0f * d + chevron * 0.5f, middle}, chevron, 1.0f,
                    3.0f * d);
        }
    }

    // An index outside the rows, such as -1, leaves the info panel an empty frame and protects the
    // lookups below.
    if (selected >= 0 && selected < static_cast<int32_t>(rows.size())) {
        const float info_size = 42.0f * d;
        float y = top + 32.0f * d;
        const float x = right + 32.0f * d;
        const float inner_width = w2 - 64.0f * d;
        ImFont* info_font = fonts.bold.For(info_size);
        ShadowedText(list, theme, info_font, info_size, {x, y}, theme[PanelColor::Text],
                     rows[selected].label.c_str());
        // The measured height moves the heading down, so a label containing line breaks would not
        // run into it.
        y += TextSize(info_font, info_size, rows[selected].label.c_str()).y + 12.0f * d;
        const float heading_size = 26.0f * d;
        ShadowedText(list, theme, fonts.bold.For(heading_size), heading_size, {x, y},
                     theme[PanelColor::Accent], "SETTING INFO");
        y += heading_size + 16.0f * d;
        // The help text wraps at the panel's inner width, but its height is not limited here, so
        // long texts need checking against the panel's height.
        const float help_size = 27.0f * d;
        ShadowedText(list, theme, fonts.light.For(help_size), help_size, {x, y},
                     theme[PanelColor::ValueText], help.c_str(), inner_width);
    }
    DrawHintBar(list, theme, fonts, pos, size, d, hints, keyboard);
}

} // namespace Overlay

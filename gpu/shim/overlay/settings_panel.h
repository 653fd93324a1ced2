#pragma once
// The look of the display-settings menu and the exit prompt: a full-screen gradient, framed
// panels with red-selected rows, and a footer of button hints. Everything is drawn into a Dear
// ImGui draw list at sizes scaled by the viewport's height / 1080.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

namespace Overlay {

// Colours by role (RGBA, 0 to 255).
enum class PanelColor : uint32_t {
    ScreenLeft, ScreenRight, PanelFill, FrameTop, FrameBottom, RowTop, RowBottom, RowBorder,
    SelectedTop, SelectedMiddle, SelectedBottom, SelectedBorder, Text, ValueText, DisabledText,
    Accent, KeyboardText, HintBar, Shadow,
};

struct PanelTheme {
    std::array<ImU32, 19> colors;
    ImU32 operator[](PanelColor role) const { return colors[static_cast<uint32_t>(role)]; }
    static PanelTheme Default();
};

// A font baked at several pixel sizes: the one drawn with is the smallest at least as large as
// the size asked for, so big titles stay sharp.
struct FontFamily {
    std::vector<ImFont*> sizes;  // ascending by baked size
    ImFont* For(float pixels) const;
};

struct PanelFonts {
    FontFamily light;  // Roboto Condensed 300
    FontFamily bold;   // Roboto Condensed 700
};

enum class Glyph : int32_t { Cross = 0, Circle = 1, DPad = 2 };

struct Hint {
    Glyph glyph;
    const char* label;
};

struct PanelRow {
    std::string label;
    std::string value;
    bool enabled = true;
};

struct PanelRect {
    ImVec2 min, max;
};

void DrawButtonGlyph(ImDrawList* list, const PanelTheme& theme, ImVec2 centre, float radius,
                     Glyph glyph, float scale);
void DrawHintBar(ImDrawList* list, const PanelTheme& theme, const PanelFonts& fonts, ImVec2 pos,
                 ImVec2 size, float scale, const std::vector<Hint>& hints, const char* keyboard);
// `help` is the selected row's help text; `row_rects`, when given, receives each row's rectangle.
void DrawSettingsPanel(ImDrawList* list, const PanelTheme& theme, const PanelFonts& fonts,
                       ImVec2 pos, ImVec2 size, const char* title,
                       const std::vector<PanelRow>& rows, int32_t selected,
                       const std::string& help, const std::vector<Hint>& hints,
                       const char* keyboard, std::vector<PanelRect>* row_rects = nullptr);

// Text drawn first as a shadow offset by max(1, 0.05 x size), then in its colour.
void ShadowedText(ImDrawList* list, const PanelTheme& theme, ImFont* font, float size, ImVec2 pos,
                  ImU32 color, const char* text, float wrap_width = 0.0f);
// A rectangle in a vertical gradient from `top` to `bottom`.
void VerticalGradient(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 top, ImU32 bottom);
// The frame of a panel: gradient, inner fill inset by max(8 d, 2), border max(1.5 d, 1) thick.
void DrawPanelFrame(ImDrawList* list, const PanelTheme& theme, ImVec2 min, ImVec2 max, float d);
// A row: plain gradient and border, or the selected red gradient (top 40 % and below).
void DrawPanelRow(ImDrawList* list, const PanelTheme& theme, ImVec2 min, ImVec2 max, bool selected,
                  float d);

} // namespace Overlay

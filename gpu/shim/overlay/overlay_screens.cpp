// The overlay's screens, each a Dear ImGui window of its own, drawn by Draw under the mutex.
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cmath>
#include <string>

#include <imgui.h>

#include "gpu/shim/overlay/overlay_renderer.h"
#include "gpu/shim/overlay/overlay_state.h"

namespace Overlay {

namespace {

// Windows with these flags take no mouse, keyboard or gamepad navigation, store nothing in the ini
// file and stay where the code puts them, so showing one does not move focus.
constexpr ImGuiWindowFlags kPlain = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                    ImGuiWindowFlags_NoSavedSettings |
                                    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                    ImGuiWindowFlags_NoMove;
// The size follows the content, within any size or constraint set just before Begin.
constexpr ImGuiWindowFlags kAutoSized = kPlain | ImGuiWindowFlags_AlwaysAutoResize;
// The full-screen panels paint their own background, and the window keeps its place in the display
// order even if it is focused.
constexpr ImGuiWindowFlags kFullScreen = kPlain | ImGuiWindowFlags_NoBackground |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

constexpr ImU32 kRowText = IM_COL32(232, 234, 238, 255);
constexpr ImU32 kRowDim = IM_COL32(140, 147, 160, 255);
constexpr ImU32 kBorder = IM_COL32(46, 52, 63, 255);

// Text of one size drawn with the best-fitting baked font of a family.
struct SizedFont {
    // The baked font nearest to `size`, whose own size may differ, so both are passed together to
    // the draw list's text calls.
    ImFont* font;
    float size;
};

SizedFont Sized(const FontFamily& family, float size) {
    return {family.For(size), size};
}

// Runs `body` with the window's text at `size` pixels.
template <typename Body>
void WithTextSize(const FontFamily& family, float size, Body&& body) {
    ImFont* font = family.For(size);
    ImGui::PushFont(font);
    // The window scale makes up the difference between the baked and the wanted size: a font baked
    // at 32 and shown at 24 gets 0.75.
    ImGui::SetWindowFontScale(size / font->FontSize);
    body();
    // The scale belongs to the window and not to the font stack, so PopFont would leave it in
    // place. It goes back to 1, not to its former value, so these calls must not be nested.
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
}

// Gives one entry more than there are newlines: "a\nb" gives two, "a\n" gives "a" and an empty
// line, and an empty text gives one empty line. A row therefore always has a first line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// Opens a borderless window over the whole viewport and leaves two steps to the caller, in this
// order: PopClipRect on the window's draw list, then ImGui::End.
void FullViewportWindow(const char* name) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    // Begin reads the border size, so the style must be pushed before it; popping it straight
    // afterwards does not bring the border back to this window.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin(name, nullptr, kFullScreen);
    ImGui::PopStyleVar();
    // The window clips its contents inside its padding; the panels cover the whole screen.
    ImGui::GetWindowDrawList()->PushClipRectFullScreen();
}

} // namespace

// Draws only while the splash is shown (1) or fading (2) and its texture exists. The background
// draw list lies behind all ImGui windows, so the loading screen and the notices appear on top of
// the picture.
void OverlayState::DrawSplash() {
    const int32_t state = splash_state.load();
    if ((state != 1 && state != 2) || !splash_texture) {
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The smaller ratio keeps the whole picture visible and its shape intact. A 1024x1024 picture
    // on a 1920x1080 screen gets 1080/1024, becomes 1080x1080 and starts 420 pixels from the left.
    const float fit = std::min(viewport->Size.x / static_cast<float>(splash_texture->width),
                               viewport->Size.y / static_cast<float>(splash_texture->height));
    const ImVec2 size{splash_texture->width * fit, splash_texture->height * fit};
    const ImVec2 min{viewport->Pos.x + (viewport->Size.x - size.x) * 0.5f,
                     viewport->Pos.y + (viewport->Size.y - size.y) * 0.5f};
    int alpha = 255;
    if (state == 2) {
        // The fade runs for 400 ms: after 100 ms the factor is 0.75 and alpha is 191. The clamp
        // holds alpha at 0 if a frame comes later than that, until AdvanceSplash ends the state.
        const float faded = 1.0f - static_cast<float>(Now() - splash_fade_at.load()) / 400.0f;
        alpha = static_cast<int>(std::clamp(faded, 0.0f, 1.0f) * 255.0f + 0.5f);
    }
    ImGui::GetBackgroundDrawList()->AddImage(splash_texture, min, {min.x + size.x, min.y + size.y},
                                             {0, 0}, {1, 1}, IM_COL32(255, 255, 255, alpha));
}

void OverlayState::DrawLoadingScreen() {
    if (!loading_visible.load()) {
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, {0.5f, 0.5f});
    // A height of 0 leaves that axis to auto-resizing, while the width stays at 40% of the screen
    // and gives the progress bar a fixed length to fill.
    ImGui::SetNextWindowSize({viewport->Size.x * 0.4f, 0.0f});
    ImGui::SetNextWindowBgAlpha(0.0f);
    ImGui::Begin("##loading", nullptr, kPlain | ImGuiWindowFlags_AlwaysAutoResize);
    const uint32_t done = loading_done.load();
    const uint32_t total = loading_total.load();
    // GetFontSize is evaluated before WithTextSize pushes its font, so the factor applies to the
    // window's normal text size.
    WithTextSize(text_fonts, ImGui::GetFontSize() * 1.6f, [&] {
        ImGui::TextUnformatted(total != 0 ? "Loading shader cache..." : "Preparing graphics...");
    });
    // A total of 0 means there is nothing to count yet: only the heading is shown, and the
    // divisions below are never reached with a zero divisor.
    if (total != 0) {
        char text[64];
        // The product is taken in 64 bits because done * 100 passes the 32-bit range once done
        // exceeds about 42.9 million.
        std::snprintf(text, sizeof(text), "%u / %u (%u%%)", done, total,
                      static_cast<uint32_t>(uint64_t{done} * 100 / total));
        ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(total), {-1.0f, 0.0f},
                           text);
    }
    ImGui::End();
}

// Takes the mutex itself, so it is for callers that do not hold it. Drawing already runs under the
// mutex and uses CornerWindowsLocked directly.
std::vector<OverlayState::CornerWindow> OverlayState::CornerWindows() {
    std::scoped_lock lock{mutex};
    return CornerWindowsLocked(Now());
}

// Lists the windows from the bottom of the screen upwards, the notice first. The caller holds the
// mutex and notice_mutex is taken inside it, so code that needs both must lock them in that order.
std::vector<OverlayState::CornerWindow> OverlayState::CornerWindowsLocked(int64_t now) {
    std::vector<CornerWindow> windows;
    const auto format = [](const char* pattern, auto... values) {
        // snprintf cuts a longer line at 127 characters. The notice text does not pass through
        // here and keeps its full length.
        char text[128];
        std::snprintf(text, sizeof(text), pattern, values...);
        return std::string{text};
    };
    {
        std::scoped_lock lock{notice_mutex};
        // An open menu or exit prompt hides the notice without stopping its clock, so a short
        // notice can run out unseen.
        if (now < notice_until && !menu_open.load() && !exit_prompt_open.load()) {
            windows.push_back({"##notice", 0.6f, {notice_text}});
        }
    }
    // The notice above is independent of this switch; the shader lines below need it, and they
    // also give way to the loading screen.
    if (!env.shader_notes || loading_visible.load()) {
        return windows;
    }
    const uint32_t read = prefetch_read.load();
    const uint32_t total = prefetch_total.load();
    // While reading, 30 of 120 gives "25%" and a bar at 0.25. At 120 of 120 this test fails and
    // the ready line takes over until its deadline.
    if (total != 0 && read < total) {
        windows.push_back({"##shader_prefetch", 0.35f,
                           {format("Reading shader cache %u%% (%u/%u)",
                                   static_cast<uint32_t>(uint64_t{read} * 100 / total), read, total)},
                           static_cast<float>(read) / static_cast<float>(total)});
    } else if (total != 0 && now < prefetch_ready_until.load()) {
        windows.push_back({"##shader_prefetch", 0.35f, {format("Shader cache ready (%u)", total)}});
    }
    const uint32_t left = compiles_left.load();
    // The window outlives the last build by the time set in NoteShaderCompiles, so that the
    // summary line can be read after the countdown reaches zero.
    if (left != 0 || now < compiles_until.load()) {
        CornerWindow window{"##shader_compiles", 0.35f, {}};
        if (left != 0) {
            window.lines.push_back(format("Compiling shaders (%u left)", left));
        } else {
            const uint32_t done = compiles_done.load();
            window.lines.push_back(format("Compiled %u new shader%s", done, done == 1 ? "" : "s"));
        }
        // Read once into a local, so that the test, the number and the plural agree even if
        // another thread adds to the counter meanwhile.
        if (const uint32_t waited = compiles_waited.load(); waited != 0) {
            window.lines.push_back(format("Waited for %u build%s", waited, waited == 1 ? "" : "s"));
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

void OverlayState::DrawCornerNotices() {
    const float s = ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot {1, 1} used below puts each window's bottom right corner at this point, so windows
    // grow up and to the left as their text gets longer.
    ImVec2 corner{viewport->Pos.x + viewport->Size.x - 12.0f * s,
                  viewport->Pos.y + viewport->Size.y - 12.0f * s};
    for (const CornerWindow& window : CornerWindowsLocked(Now())) {
        ImGui::SetNextWindowPos(corner, ImGuiCond_Always, {1.0f, 1.0f});
        ImGui::SetNextWindowBgAlpha(window.alpha);
        ImGui::Begin(window.name, nullptr, kAutoSized);
        for (size_t i = 0; i < window.lines.size(); ++i) {
            ImGui::TextUnformatted(window.lines[i].c_str());
            // The bar goes under the first line, and a negative progress means no bar. The empty
            // overlay text keeps ImGui from writing its own percentage into the thin bar.
            if (i == 0 && window.progress >= 0.0f) {
                ImGui::ProgressBar(window.progress, {-1.0f, 4.0f * s}, "");
            }
        }
        // GetWindowHeight refers to the current window, so it has to be read before End. At scale
        // 1 a window 40 pixels high moves the next one up by 46.
        corner.y -= ImGui::GetWindowHeight() + 6.0f * s;
        ImGui::End();
    }
}

void OverlayState::DrawWarmUp() {
    const uint32_t total = warmup_total.load();
    // A total of 0 is how SetWarmUpProgress says that no warm-up is running. The loading screen,
    // when visible, takes the place of this line.
    if (total == 0 || loading_visible.load()) {
        return;
    }
    const float s = ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos({viewport->Pos.x + 12.0f * s, viewport->Pos.y + viewport->Size.y - 12.0f * s},
                            ImGuiCond_Always, {0.0f, 1.0f});
    ImGui::SetNextWindowBgAlpha(0.35f);
    ImGui::Begin("##background_loading", nullptr, kAutoSized);
    ImGui::Text("Loading shader cache %u%%",
                static_cast<uint32_t>(uint64_t{warmup_done.load()} * 100 / std::max(total, 1u)));
    ImGui::End();
}

void OverlayState::DrawTextPrompt() {
    if (!text_prompt_open) {
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos({viewport->Pos.x + viewport->Size.x * 0.5f,
                             viewport->Pos.y + viewport->Size.y * 0.42f},
                            ImGuiCond_Always, {0.5f, 0.5f});
    // The window grows with the typed text between these limits, on a 1920 pixel screen from about
    // 614 to 1536 pixels.
    ImGui::SetNextWindowSizeConstraints({viewport->Size.x * 0.32f, 0.0f},
                                        {viewport->Size.x * 0.8f, FLT_MAX});
    ImGui::SetNextWindowBgAlpha(0.92f);
    ImGui::Begin("##text_entry", nullptr, kAutoSized);
    ImGui::TextUnformatted(text_prompt_title.c_str());
    ImGui::Separator();
    // The text is passed as an argument to "%s", so a percent sign typed by the user is shown as
    // it is. The underscore stands in for a cursor.
    WithTextSize(text_fonts, ImGui::GetFontSize() * 1.4f,
                 [&] { ImGui::Text("%s_", text_prompt_text.c_str()); });
    ImGui::Separator();
    ImGui::TextDisabled("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel");
    ImGui::TextDisabled("Controller: Cross (A) = OK, Circle (B) = cancel");
    ImGui::End();
}

// Lays out one row, and paints it only if `draw` is true; either way it returns the height.
// DrawChoiceList first measures all rows and then draws them, so both calls need the same label,
// width and picture_column, or the list's total height and scroll position no longer fit the rows.
float OverlayState::ChoiceRow(const std::string& label, Texture* texture, bool picture_column,
                              bool selected, float width, bool draw) {
    const float s = ui_scale;
    const float font_size = ImGui::GetFontSize();
    // With a picture column the text starts after a 12 margin, the 192 wide picture and a 16 gap,
    // thus at 220 for scale 1; otherwise it starts right after the margin.
    const float text_x = picture_column ? 12.0f * s + 16.0f * s + 192.0f * s : 12.0f * s;
    // The lower bound keeps the wrap width positive when the row is narrower than the picture and
    // margins together.
    const float text_width = std::max(width - text_x - 12.0f * s, 40.0f * s);
    const std::vector<std::string> lines = SplitLines(label);
    std::vector<SizedFont> fonts;
    std::vector<float> heights;
    float text_height = 0.0f;
    for (size_t i = 0; i < lines.size(); ++i) {
        const SizedFont font = Sized(text_fonts, i == 0 ? font_size * 1.15f : font_size);
        const float height =
            font.font->CalcTextSizeA(font.size, FLT_MAX, text_width, lines[i].c_str()).y;
        fonts.push_back(font);
        heights.push_back(height);
        // The first line is a heading and gets a wider gap if more lines follow. The drawing loop
        // below must advance by the same amounts, or the text is no longer centred.
        text_height += height + (i == 0 && lines.size() > 1 ? 4.0f * s : s);
    }
    // Margins of 12 above and below, around the taller of text and picture. At scale 1 a text of
    // 48 gives a row of 72, or of 132 with the picture column.
    const float height = 24.0f * s + std::max(text_height, picture_column ? 108.0f * s : 0.0f);
    if (!draw) {
        return height;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max{min.x + width, min.y + height};
    if (selected) {
        list->AddRectFilled(min, max, IM_COL32(28, 51, 85, 255), 6.0f * s);
        list->AddRect(min, max, IM_COL32(61, 124, 217, 255), 6.0f * s, ImDrawFlags_None, 2.0f * s);
    } else {
        list->AddRectFilled(min, max, IM_COL32(31, 35, 43, 255), 6.0f * s);
        list->AddRect(min, max, kBorder, 6.0f * s, ImDrawFlags_None, 1.0f * s);
    }
    // The column depends on the list and not on this row, so a row without a texture gets an empty
    // frame and its text still lines up with the others.
    if (picture_column) {
        const ImVec2 picture_min{min.x + 12.0f * s, min.y + (height - 108.0f * s) * 0.5f};
        const ImVec2 picture_max{picture_min.x + 192.0f * s, picture_min.y + 108.0f * s};
        if (texture) {
            list->AddImageRounded(texture, picture_min, picture_max, {0, 0}, {1, 1},
                                  IM_COL32_WHITE, 4.0f * s);
        } else {
            list->AddRectFilled(picture_min, picture_max, IM_COL32(24, 27, 33, 255), 4.0f * s);
        }
        list->AddRect(picture_min, picture_max, kBorder, 4.0f * s);
    }
    float y = min.y + (height - text_height) * 0.5f;
    for (size_t i = 0; i < lines.size(); ++i) {
        list->AddText(fonts[i].font, fonts[i].size, {min.x + text_x, y}, i == 0 ? kRowText : kRowDim,
                      lines[i].c_str(), nullptr, text_width);
        y += heights[i] + (i == 0 && lines.size() > 1 ? 4.0f * s : s);
    }
    // Draw list calls do not move ImGui's cursor; this empty item reserves the row's space, so
    // that the next row starts below it and the window can measure its content.
    ImGui::Dummy({width, height});
    return height;
}

// Does not test choice_open, so the caller decides whether the list is shown. The heading and
// detail stay in place while the rows sit in a child window that scrolls with the selection.
void OverlayState::DrawChoiceList() {
    const float s = ui_scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float width = std::min(viewport->Size.x * 0.92f, 760.0f * s);
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, {0.5f, 0.5f});
    ImGui::SetNextWindowSizeConstraints({width, 0.0f}, {width, FLT_MAX});
    ImGui::SetNextWindowBgAlpha(0.97f);
    ImGui::Begin("##choice", nullptr, kAutoSized);
    // The first empty line divides the title: "Load\n\nPick one" gives the heading "Load" and the
    // rest "Pick one". Without an empty line the whole title is the heading.
    const size_t blank = choice_title.find("\n\n");
    const std::string heading = choice_title.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : choice_title.substr(blank + 2);
    WithTextSize(text_fonts, ImGui::GetFontSize() * 1.5f,
                 [&] { ImGui::TextWrapped("%s", heading.c_str()); });
    const float inner = ImGui::GetContentRegionAvail().x;
    const size_t count = choice_labels.size();
    if (!choice_detail.empty()) {
        // The detail's picture comes after those of the rows, at index `count`, as BeginChoice
        // lays them out. The texture list can be shorter, for instance just after it was cleared,
        // and then the row shows an empty frame.
        Texture* detail = count < choice_textures.size() ? choice_textures[count] : nullptr;
        ChoiceRow(choice_detail + "\n" + rest, detail, true, false, inner, true);
    }
    bool any_picture = false;
    for (size_t i = 0; i < count && i < choice_textures.size(); ++i) {
        any_picture = any_picture || choice_textures[i] != nullptr;
    }
    // With a detail row, that row carries the picture and the choices below it are text only.
    const bool picture_column = choice_detail.empty() && any_picture;
    std::vector<float> heights(count);
    float total = 0.0f;
    float selected_top = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        // The measuring pass: the child's height and scroll position depend on all rows and must
        // be known before the first is drawn.
        heights[i] = ChoiceRow(choice_labels[i], nullptr, picture_column, false, inner, false);
        if (static_cast<int32_t>(i) == choice_selection) {
            selected_top = total;
        }
        // Gaps of 8 lie between rows and not after the last: at scale 1 three rows of 72 make 232,
        // and the third starts at 160.
        total += heights[i] + (i + 1 < count ? 8.0f * s : 0.0f);
    }
    const float above = ImGui::GetCursorPosY();
    // What remains of 86% of the screen height below the heading and detail, but at least 120
    // scaled pixels, so that some of the list stays visible on a small screen.
    const float limit = std::max(120.0f * s, viewport->Size.y * 0.86f - above -
                                                 2.0f * ImGui::GetStyle().WindowPadding.y);
    const float child_height = std::min(total, limit);
    // The rows and the gaps counted in `total` are the only spacing wanted; ImGui's own spacing
    // between items would make the content taller than measured.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0.0f, 0.0f});
    ImGui::BeginChild("##saves", {inner, child_height}, false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoInputs |
                          ImGuiWindowFlags_NoNav);
    for (size_t i = 0; i < count; ++i) {
        Texture* texture = i < choice_textures.size() ? choice_textures[i] : nullptr;
        ChoiceRow(choice_labels[i], texture, picture_column,
                  static_cast<int32_t>(i) == choice_selection, inner, true);
        if (i + 1 < count) {
            ImGui::Dummy({inner, 8.0f * s});
        }
    }
    // An empty list still has a selection of 0, so heights must not be indexed then.
    if (count > 0) {
        const float middle = selected_top + heights[choice_selection] * 0.5f;
        // Centres the selected row and stops at either end. With a total of 232, a child of 120
        // and the third row selected, 196 - 60 = 136 is limited to 112. It must come before
        // EndChild, as it acts on the current window.
        ImGui::SetScrollY(std::clamp(middle - child_height * 0.5f, 0.0f,
                                     std::max(total - child_height, 0.0f)));
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::TextDisabled("Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel");
    ImGui::End();
}

// Rebuilds the rows from the settings and the menu state on each frame, so a change shows at once
// with no cached copy to refresh. Whether the menu is open is for the caller to test.
void OverlayState::DrawMenu() {
    const MenuContext context{*env.settings, menu, env.vblank_hz_override,
                              env.refresh_hz ? env.refresh_hz() : 0.0};
    std::vector<PanelRow> rows;
    std::string help;
    for (int32_t i = 0; i < kMenuRows; ++i) {
        MenuRow row = MenuRow::Build(i, context);
        if (i == menu.row) {
            help = row.help;
        }
        rows.push_back({row.label, std::move(row.value), row.enabled});
    }
    FullViewportWindow("##display_settings");
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    DrawSettingsPanel(ImGui::GetWindowDrawList(), PanelTheme::Default(), panel_fonts,
                      viewport->Pos, viewport->Size, "DISPLAY SETTINGS", rows, menu.row, help,
                      {{Glyph::DPad, "Move"}, {Glyph::Cross, "Change"}, {Glyph::Circle, "Back"}},
                      "Keyboard: arrows, Enter, Esc  |  Hold Select or F10 to close");
    // Balances the clip rectangle that FullViewportWindow pushed, while this window is still the
    // current one.
    ImGui::GetWindowDrawList()->PopClipRect();
    ImGui::End();
}

void OverlayState::DrawExitPrompt() {
    FullViewportWindow("##exit_prompt");
    ImDrawList* list = ImGui::GetWindowDrawList();
    const PanelTheme theme = PanelTheme::Default();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 pos = viewport->Pos;
    const ImVec2 size = viewport->Size;
    // Lengths are given for a screen 1080 pixels high and scaled by its height alone: at 2160 a
    // row of 68 becomes 136.
    const float l = size.y / 1080.0f;
    // The corners go clockwise from the top left, so this order makes a gradient from left to
    // right.
    list->AddRectFilledMultiColor(pos, {pos.x + size.x, pos.y + size.y},
                                  theme[PanelColor::ScreenLeft], theme[PanelColor::ScreenRight],
                                  theme[PanelColor::ScreenRight], theme[PanelColor::ScreenLeft]);
    const float width = std::min(620.0f * l, size.x - 80.0f * l);
    // Two margins of 18, two rows of 68 and a gap of 8 make 180. The row step of 76 in the loop is
    // 68 + 8, so a change to one number needs the others changed too.
    const float height = 2.0f * 18.0f * l + 2.0f * 68.0f * l + 8.0f * l;
    const ImVec2 min{pos.x + (size.x - width) * 0.5f, pos.y + (size.y - height) * 0.5f};
    const ImVec2 max{min.x + width, min.y + height};
    const float title_size = 84.0f * l;
    ShadowedText(list, theme, panel_fonts.bold.For(title_size), title_size,
                 {min.x + 4.0f * l, min.y - 100.0f * l}, theme[PanelColor::Text], "EXIT DUSKREND?");
    DrawPanelFrame(list, theme, min, max, l);
    // The order gives exit_selection its meaning: 0 is No, which OpenExitPrompt selects at first,
    // and 1 is Yes.
    const char* labels[2] = {"No", "Yes"};
    const float label_size = 42.0f * l;
    for (int32_t i = 0; i < 2; ++i) {
        const ImVec2 row_min{min.x + 18.0f * l, min.y + 18.0f * l + static_cast<float>(i) * 76.0f * l};
        const ImVec2 row_max{max.x - 18.0f * l, row_min.y + 68.0f * l};
        DrawPanelRow(list, theme, row_min, row_max, i == exit_selection, l);
        ShadowedText(list, theme, panel_fonts.bold.For(label_size), label_size,
                     {row_min.x + 24.0f * l, row_min.y + (68.0f * l - label_size) * 0.5f},
                     theme[PanelColor::Text], labels[i]);
    }
    DrawHintBar(list, theme, panel_fonts, pos, size, l,
                {{Glyph::DPad, "Move"}, {Glyph::Cross, "Select"}, {Glyph::Circle, "Back"}},
                "Keyboard: arrows, Enter, Esc");
    list->PopClipRect();
    ImGui::End();
}

} // namespace Overlay

// Text fitting of the painted window with the embedded font, without a display.
#include <cfloat>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "common/embedded_fonts.h"
#include "setup/core/text.h"
#include "setup/window/font_metrics.h"
#include "setup/window/window_paint.h"

namespace {

using setup::window::fit_with_ellipsis;

// Checks text shortening and font sizing against real glyph widths from the embedded font. The
// fixture builds an ImGui context and font atlas for each test, and no frame is ever started.
// Tests measure through the same font they pass to the fitting function, so expected widths follow
// the font instead of being hard-coded. The line-height test needs no context and stands outside
// the fixture.
class SetupWindowTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImFontConfig config;
        // The bytes are embedded in the program; by default the atlas would take ownership and
        // free them.
        config.FontDataOwnedByAtlas = false;
        const auto ttf = Common::Fonts::RobotoCondensedBold();
        // Static because ImGui keeps the pointer until the atlas is built; inclusive pairs ended
        // by 0.
        static constexpr ImWchar kRanges[] = {0x0020, 0x024f, 0};
        font_ = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()),
                                                           static_cast<int>(ttf.size()),
                                                           setup::window::line_height_for_em(ttf, 16), &config,
                                                           kRanges);
        ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    float Width(const std::string& text) const {
        // A wrap width of 0 keeps the text on one line.
        return font_->CalcTextSizeA(font_->FontSize, FLT_MAX, 0.0f, text.c_str()).x;
    }

    ImGuiContext* context_ = nullptr;
    ImFont* font_ = nullptr;
};

TEST_F(SetupWindowTextTest, LongTextEndsInAnEllipsisWithinTheWidth) {
    const std::string fits = "Folder found";
    EXPECT_EQ(fit_with_ellipsis(font_, fits, Width(fits)), fits);
    const std::string status = "Not a Duskrend dump: no sce_module\\libSceFios2.prx";
    for (float width : {200.0f, 80.0f, 30.0f}) {
        const std::string cut = fit_with_ellipsis(font_, status, width);
        EXPECT_TRUE(cut.ends_with("...")) << cut;
        EXPECT_LE(Width(cut), width) << cut;
        // Without its three dots, the result must be an unchanged prefix of the status.
        EXPECT_EQ(status.compare(0, cut.size() - 3, cut, 0, cut.size() - 3), 0) << cut;
    }
    // Even when the dots themselves are too wide, they are returned whole.
    EXPECT_EQ(fit_with_ellipsis(font_, status, 1.0f), "...");
}

TEST_F(SetupWindowTextTest, CutsBetweenCharactersNeverInsideOne) {
    // Eight two-byte characters: a cut after an odd byte count would leave a lone lead byte.
    const std::string accented = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    for (float width = 5.0f; width < Width(accented); width += 3.0f) {
        const std::string cut = fit_with_ellipsis(font_, accented, width);
        EXPECT_EQ(setup::valid_utf8(cut), cut) << width;
    }
}

TEST(SetupWindowFontMetrics, EmSizeBecomesLineHeight) {
    // Roboto's line (ascent + descent) is taller than its em.
    const float line = setup::window::line_height_for_em(Common::Fonts::RobotoCondensedBold(), 16.0f);
    EXPECT_GT(line, 17.0f);
    EXPECT_LT(line, 21.0f);
    // Empty font data falls back to the em size itself.
    EXPECT_EQ(setup::window::line_height_for_em({}, 16.0f), 16.0f);
}

} // namespace

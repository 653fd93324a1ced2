// The overlay's screens drawn on lavapipe: PNGs under the test's output folder (looked at once,
// kept as loose references) and probe pixels whose colours the layout fixes.
#include <cmath>
#include <filesystem>
#include <string>

#include <imgui.h>

#include "gpu/shim/overlay/overlay_picture.h"
#include "tests/overlay/gpu_fixture.h"

namespace {

using namespace OverlayTest;
using Pixel = std::array<uint8_t, 4>;

class OverlayScreens : public OverlayGpuTest {
protected:
    // The rig is owned by the fixture's list through a pointer, so the returned reference stays
    // valid when more rigs are added. A failed Init is only recorded, because a fatal assertion
    // cannot be used in a function that returns a value.
    OverlayRig& MakeOverlay(bool shader_notes = false) {
        rigs.push_back(std::make_unique<OverlayRig>(shader_notes));
        OverlayRig& rig = *rigs.back();
        EXPECT_TRUE(rig.overlay->Init(*instance, vk::Format::eR8G8B8A8Unorm, 3));
        return rig;
    }
    // A few frames: windows that size themselves show from their second frame.
    std::vector<uint8_t> Settle(GpuTarget& target, OverlayRig& rig, const char* png) {
        std::vector<uint8_t> pixels;
        for (int i = 0; i < 3; ++i) {
            // The clock moves 48 in all over the three frames. Tests that time a notice or a fade
            // must count this in.
            rig.now += 16;
            pixels = target.DrawOverlay(*rig.overlay);
        }
        EXPECT_TRUE(VulkanTest::WritePng(std::string{OVERLAY_OUTPUT} + "/" + png, target.Width(),
                                         target.Height(), pixels));
        // A fatal mismatch ends only the comparison; the pixels are still returned and the
        // caller's probes still run.
        CompareWithReference(png, target, pixels);
        return pixels;
    }
    // The pictures looked at once and kept: a loose match (text rasterising may move a little),
    // so that a change of the look is noticed.
    static void CompareWithReference(const char* png, const GpuTarget& target,
                                     const std::vector<uint8_t>& pixels) {
        const std::string path = std::string{OVERLAY_REFERENCES} + "/" + png;
        // A screen without a stored reference is not compared, so a new one can be added before
        // its picture is kept.
        if (!std::filesystem::exists(path)) {
            return;
        }
        Overlay::Picture reference;
        ASSERT_TRUE(Overlay::LoadPicture(path.c_str(), reference)) << path;
        // The sizes must agree first, because ComparePixels walks both buffers with the target's
        // width and height.
        ASSERT_EQ(reference.width, static_cast<int32_t>(target.Width())) << path;
        ASSERT_EQ(reference.height, static_cast<int32_t>(target.Height())) << path;
        // Up to one pixel in a hundred may differ by more than 32; at 1920 x 1080 that is 20736
        // pixels.
        const VulkanTest::PixelDifference difference = VulkanTest::ComparePixels(
            target.Width(), target.Height(), pixels, reference.pixels, 32);
        EXPECT_LE(difference.over_tolerance, uint64_t{target.Width()} * target.Height() / 100)
            << png << ": first at " << difference.first_x << "," << difference.first_y;
    }
    // Counts pixels whose red, green and blue each lie within the tolerance. Alpha is ignored.
    static uint64_t CountNear(const std::vector<uint8_t>& pixels, Pixel colour, int tolerance) {
        uint64_t count = 0;
        for (size_t i = 0; i < pixels.size(); i += 4) {
            bool near = true;
            for (int c = 0; c < 3; ++c) {
                near = near && std::abs(int{pixels[i + c]} - int{colour[c]}) <= tolerance;
            }
            count += near;
        }
        return count;
    }
};

// Accepts various strengths of red but hardly any green or blue, so white text or a grey frame
// under the probe fails.
bool IsRed(Pixel p) {
    return p[0] > 150 && p[1] < 12 && p[2] < 12;
}
bool IsDark(Pixel p) {
    return p[0] < 30 && p[1] < 30 && p[2] < 30;
}
bool IsGrey(Pixel p, int level) {
    return std::abs(p[0] - level) <= 4 && std::abs(p[1] - level) <= 4 && std::abs(p[2] - level) <= 4;
}

TEST_F(OverlayScreens, MenuAtThreeHeights) {
    struct Size {
        uint32_t width, height;
        float scale;
        const char* png;
    };
    // At 600 lines the plain ratio would be 600 / 1080 = 0.56, yet 0.75 is expected: the interface
    // scale has a lower bound, while the panel positions below follow the plain ratio.
    const Size sizes[] = {{3840, 2160, 2.0f, "menu_2160.png"},
                          {1920, 1080, 1.0f, "menu_1080.png"},
                          {1067, 600, 0.75f, "menu_600.png"}};
    for (const Size& size : sizes) {
        GpuTarget& target = Target(size.width, size.height);
        OverlayRig& rig = MakeOverlay();
        rig.store.display_mode = 1;
        rig.overlay->OpenDisplaySettings();
        const std::vector<uint8_t> pixels = Settle(target, rig, size.png);
        EXPECT_FLOAT_EQ(rig.overlay->UiScale(), size.scale) << size.png;

        // Where the layout puts the left panel and its first rows.
        const float d = size.height / 1080.0f;
        // Traced at 1920 x 1080, where d is 1: rows are 64 high, the panels 1075.2 and 537.6 wide
        // with 40 between them, and the left edge falls at 133.6.
        const float h = 64.0f * d;
        const float w1 = std::min(1080.0f * d, 0.56f * size.width);
        const float w2 = std::min(540.0f * d, 0.28f * size.width);
        const float left = (size.width - (w1 + 40.0f * d + w2)) / 2.0f;
        // Eight rows, seven gaps of 8 between them, and 18 of padding above and below: 512 + 56 +
        // 36 = 604 at 1080 lines.
        const float panel_height = 8 * h + 36.0f * d + 7 * 8.0f * d;
        // Centred, but never above 190 scaled lines. At 1080 lines the centred value of 238 wins,
        // so the first row starts at 256.
        const float top = std::max((size.height - panel_height) / 2.0f, 190.0f * d);
        const auto at = [&](float x, float y) {
            return PixelAt(pixels, size.width, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        };
        const float row0 = top + 18.0f * d;
        EXPECT_TRUE(IsRed(at(left + 30.0f * d, row0 + 0.4f * h))) << size.png << ": selected row";
        EXPECT_TRUE(IsDark(at(left + 30.0f * d, row0 + h + 8.0f * d + 0.5f * h)))
            << size.png << ": plain row";
        // The frame's gradient, halfway down: grey 122 between 180 and 64.
        EXPECT_TRUE(IsGrey(at(left + 2.0f, top + panel_height / 2.0f), 122))
            << size.png << ": panel frame";
        // The information panel starts 40 scaled pixels after the first one and has the same
        // height, so the same half-way grey applies.
        EXPECT_TRUE(IsGrey(at(left + w1 + 40.0f * d + 2.0f, top + panel_height / 2.0f), 122))
            << size.png << ": info panel frame";
        // The screen gradient covers the game's picture.
        EXPECT_NE(at(size.width - 2, 2), kBackground);
    }
}

// The panel's corner is at (650, 450). The first row covers 468 to 536 and the second 544 to 612,
// so y = 495 and 580 probe one row each. The frame probe is 2 inside the left edge, half-way down.
TEST_F(OverlayScreens, ExitPrompt) {
    GpuTarget& target = Target(1920, 1080);
    OverlayRig& rig = MakeOverlay();
    rig.overlay->OpenExitPrompt();
    std::vector<uint8_t> pixels = Settle(target, rig, "exit_prompt.png");
    // A 620 x 180 panel in the middle; rows 68 high from 18 inside.
    EXPECT_TRUE(IsRed(PixelAt(pixels, 1920, 690, 495))) << "No is selected";
    EXPECT_TRUE(IsDark(PixelAt(pixels, 1920, 690, 580)));
    EXPECT_TRUE(IsGrey(PixelAt(pixels, 1920, 652, 540), 122));
    // The key moves the selection from No to Yes, so the two rows must swap colours in the next
    // picture.
    rig.overlay->HandleEvent(KeyDown(SDLK_DOWN));
    pixels = Settle(target, rig, "exit_prompt_yes.png");
    EXPECT_TRUE(IsDark(PixelAt(pixels, 1920, 690, 500)));
    EXPECT_TRUE(IsRed(PixelAt(pixels, 1920, 690, 571)));
}

TEST_F(OverlayScreens, LoadingScreenNoticeAndTextPrompt) {
    GpuTarget& target = Target(1280, 720);
    OverlayRig& rig = MakeOverlay();
    rig.overlay->SetLoadingScreen(true, 30, 120);
    std::vector<uint8_t> pixels = Settle(target, rig, "loading.png");
    // The progress bar's fill, a quarter of 40 % of the width less the window padding.
    const uint64_t fill = CountNear(pixels, {61, 124, 217, 255}, 3);
    // A quarter of 512 is 128 wide before padding, so these bounds accept a bar roughly 8 to 31
    // lines high.
    EXPECT_GT(fill, 1000u);
    EXPECT_LT(fill, 4000u);
    EXPECT_EQ(PixelAt(pixels, 1280, 5, 5), kBackground) << "the loading window has no background";

    // The loading screen is taken away first, so that only the notice can change pixels in the
    // checks that follow.
    rig.overlay->SetLoadingScreen(false, 0, 0);
    rig.overlay->ShowNotice("Screenshot: duskrend_0001.png", 1500);
    pixels = Settle(target, rig, "notice.png");
    uint64_t corner = 0;
    // The searched area ends 12 pixels short of the right and bottom edges and holds 368 x 108 =
    // 39744 pixels, of which over 2000 must differ from the background.
    for (uint32_t y = 600; y < 708; ++y) {
        for (uint32_t x = 900; x < 1268; ++x) {
            corner += PixelAt(pixels, 1280, x, y) != kBackground;
        }
    }
    EXPECT_GT(corner, 2000u) << "the notice sits in the bottom-right corner";
    EXPECT_EQ(PixelAt(pixels, 1280, 640, 360), kBackground);

    // Moves the clock past the notice's 1500, so the corner must be background again while the
    // prompt is shown.
    rig.now += 2000;
    rig.overlay->SetTextPrompt(true, "Name your save", "Traveller");
    pixels = Settle(target, rig, "text_prompt.png");
    EXPECT_NE(PixelAt(pixels, 1280, 640, 302), kBackground);
    EXPECT_EQ(PixelAt(pixels, 1280, 1270, 710), kBackground) << "the notice is gone";
}

Overlay::Picture Solid(int32_t width, int32_t height, Pixel colour) {
    Overlay::Picture picture{width, height, {}};
    for (int32_t i = 0; i < width * height; ++i) {
        picture.pixels.insert(picture.pixels.end(), colour.begin(), colour.end());
    }
    return picture;
}

TEST_F(OverlayScreens, ChoiceListsWithPicturesAndTheirRelease) {
    GpuTarget& target = Target(1280, 720);
    OverlayRig& rig = MakeOverlay();
    std::vector<Overlay::Picture> pictures;
    pictures.push_back(Solid(32, 18, {255, 0, 0, 255}));
    // An entry without a picture. Only two of the three rows have one, which is why two textures
    // are freed further down.
    pictures.push_back({});
    pictures.push_back(Solid(16, 9, {0, 255, 0, 255}));
    rig.overlay->BeginChoice("Load a save\n\nChoose the save to continue from.",
                             {"New save", "Chapter 2\nSaved 12 May", "Chapter 5\nSaved 3 June"},
                             std::move(pictures), 1, "", {});
    std::vector<uint8_t> pixels = Settle(target, rig, "choice_rows.png");
    // Pictures 192 x 108 at scale 0.75 (720 lines): 144 x 81, less the rounded corners.
    const uint64_t red = CountNear(pixels, {255, 0, 0, 255}, 2);
    const uint64_t green = CountNear(pixels, {0, 255, 0, 255}, 2);
    // Both pictures have the 16:9 shape of their 144 x 81 frame and fill its 11664 pixels. Nine
    // tenths, 10497, leaves room for the rounded corners.
    EXPECT_GT(red, 144u * 81 * 9 / 10);
    EXPECT_LE(red, 144u * 81);
    EXPECT_GT(green, 144u * 81 * 9 / 10);
    // Later checks count from here, so textures freed earlier do not matter.
    const uint64_t textures_before = rig.overlay->TexturesFreed();

    // Closed: the textures go only once the GPU has passed the last frame that drew them.
    const uint64_t last_drawn = target.Tick();
    rig.overlay->HandleEvent(KeyDown(SDLK_ESCAPE));
    EXPECT_EQ(rig.overlay->ChoiceResult(), -2);
    // Although the choice is closed, the overlay still reports content, because its textures are
    // released in later Draw calls and those must keep coming.
    EXPECT_TRUE(rig.overlay->HasContent());
    target.Frame(
        [&](vk::CommandBuffer cmd, vk::ImageView view, Overlay::FrameTicks ticks) {
            rig.overlay->Draw(cmd, view, {1280, 720}, ticks);
        },
        last_drawn - 1);
    // The GPU is reported one tick short of the last frame that drew the pictures, so nothing may
    // be freed yet.
    EXPECT_EQ(rig.overlay->TexturesFreed(), textures_before);
    EXPECT_TRUE(rig.overlay->ReleasePending());
    EXPECT_TRUE(rig.overlay->HasContent());
    target.Frame(
        [&](vk::CommandBuffer cmd, vk::ImageView view, Overlay::FrameTicks ticks) {
            rig.overlay->Draw(cmd, view, {1280, 720}, ticks);
        },
        last_drawn);
    // With that tick reached, both pictures go in the same Draw, and the overlay then has nothing
    // left to draw or release.
    EXPECT_EQ(rig.overlay->TexturesFreed(), textures_before + 2);
    EXPECT_FALSE(rig.overlay->ReleasePending());
    EXPECT_FALSE(rig.overlay->HasContent());

    // The overwrite question: two rows and the save's picture beside the detail text.
    rig.overlay->BeginChoice("Overwrite this save?\n\nThe old save is lost.", {"Yes", "No"}, {},
                             1, "Chapter 5\nSaved 3 June", Solid(8, 8, {0, 0, 255, 255}));
    pixels = Settle(target, rig, "choice_detail.png");
    const uint64_t blue = CountNear(pixels, {0, 0, 255, 255}, 2);
    // The source is square but must fill the 16:9 frame. Fitted inside it, the picture would cover
    // only 81 x 81 = 6561 pixels and fail this bound.
    EXPECT_GT(blue, 144u * 81 * 9 / 10);
    EXPECT_LE(blue, 144u * 81);
}

TEST_F(OverlayScreens, SplashFadesOverTheGamePicture) {
    GpuTarget& target = Target(320, 180);
    OverlayRig& rig = MakeOverlay();
    rig.overlay->SetSplashPicture(Solid(16, 16, {255, 255, 255, 255}));
    std::vector<uint8_t> pixels = Settle(target, rig, "splash.png");
    // Fit by height and centred: a 180 x 180 square in the middle.
    EXPECT_EQ(PixelAt(pixels, 320, 160, 90), (Pixel{255, 255, 255, 255}));
    // The square spans x = 70 to 250, so x = 60 is just outside it and must show the game's
    // picture untouched.
    EXPECT_EQ(PixelAt(pixels, 320, 60, 90), kBackground);
    // Whatever the two calls print is captured and dropped, which keeps it out of the test's
    // output.
    testing::internal::CaptureStdout();
    rig.overlay->NoteGamePicture(true);
    rig.overlay->NoteGamePicture(true);
    testing::internal::GetCapturedStdout();
    rig.now += 200;
    // Drawn once and not through Settle, which would move the clock on by another 48 and past the
    // half-way point.
    pixels = target.DrawOverlay(*rig.overlay);
    const Pixel half = PixelAt(pixels, 320, 160, 90);
    // White at half strength gives about 128 where the background has little colour. Blue ends
    // higher than red because more of it shows through from the background.
    EXPECT_NEAR(half[0], 128, 3) << "half-way through the fade";
    EXPECT_NEAR(half[2], 160, 3);
}

TEST_F(OverlayScreens, StyleReturnsToItsBaseValues) {
    OverlayRig& rig = MakeOverlay();
    ImGuiStyle base;
    Overlay::OverlayState::ApplyBaseStyle(base);
    ASSERT_EQ(base.WindowPadding.x, 20.0f);
    // One overlay goes through all four heights, down, up and back to the start, so errors from
    // repeated scaling would build up.
    const std::pair<uint32_t, float> heights[] = {{1080, 1.0f}, {600, 0.75f}, {2160, 2.0f},
                                                  {1080, 1.0f}};
    for (const auto& [height, scale] : heights) {
        GpuTarget& target = Target(height * 16 / 9, height);
        target.DrawOverlay(*rig.overlay);
        EXPECT_FLOAT_EQ(rig.overlay->UiScale(), scale);
        const ImGuiStyle style = rig.overlay->CurrentStyle();
        EXPECT_FLOAT_EQ(style.WindowPadding.x, std::floor(20.0f * scale)) << height;
        EXPECT_FLOAT_EQ(style.WindowRounding, std::floor(10.0f * scale)) << height;
        // Each size must come from the base value, not from the one before. At 0.75, 7 becomes 5;
        // scaling that 5 on to 2.0 would give 13, where the base gives 14.
        EXPECT_FLOAT_EQ(style.ItemSpacing.y, std::floor(7.0f * scale)) << height;
        EXPECT_FLOAT_EQ(style.FrameRounding, std::floor(5.0f * scale)) << height;
    }
    const ImGuiStyle last = rig.overlay->CurrentStyle();
    // Back at scale 1 nothing is rounded, so the values must equal the base exactly.
    EXPECT_EQ(last.WindowPadding.x, base.WindowPadding.x);
    EXPECT_EQ(last.WindowPadding.y, base.WindowPadding.y);
    EXPECT_EQ(last.ItemSpacing.y, base.ItemSpacing.y);
    EXPECT_EQ(last.ChildRounding, base.ChildRounding);
    EXPECT_EQ(last.WindowBorderSize, base.WindowBorderSize);
}

} // namespace

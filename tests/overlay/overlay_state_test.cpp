// The overlay's timed state with an injected clock: the splash, notices, shader-cache and
// compile counts, and what keeps frames coming.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/overlay/overlay_fixture.h"

namespace {

using namespace OverlayTest;

// Exercises an overlay without a renderer by moving rig.now by hand and checking what the overlay
// then reports: splash state, notice text, corner windows and HasContent. The Splash fixture shows
// a one-pixel picture before each of its tests; the remaining tests build their own OverlayRig,
// whose bool argument turns the shader notes on. Several checks call HasContent right after the
// clock moves, with no advance between, so expiry has to be judged from the clock at the moment of
// the query. CornerLines reduces the corner windows to text so that whole stacks can be compared
// at once.
Overlay::Picture Pixel() {
    return {1, 1, {255, 0, 0, 255}};
}

class Splash : public ::testing::Test {
protected:
    void SetUp() override {
        rig.overlay->InitWithoutRendererForTesting();
        rig.overlay->SetSplashPicture(Pixel());
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a splash
        // that was not shown.
        ASSERT_TRUE(rig.overlay->IsSplashShown());
    }
    // The clock moves before the advance, so the overlay judges its time limits at the new time.
    // Calling this with the last value inside a limit and then with 1 probes the boundary exactly.
    void Advance(int64_t ms) {
        rig.now += ms;
        rig.overlay->AdvanceWithoutDrawing();
    }
    OverlayRig rig;
};

TEST_F(Splash, SecondGamePictureInARowFadesIt) {
    // The captured text is later compared as a whole, so an extra or repeated log line fails the
    // test too.
    testing::internal::CaptureStdout();
    rig.overlay->NoteGamePicture(true);
    rig.overlay->NoteGamePicture(false);  // resets the count
    rig.overlay->NoteGamePicture(true);
    Advance(10'000);
    EXPECT_EQ(rig.overlay->SplashState(), 1) << "one real picture alone keeps the splash";
    // Only the clock moves here, so the next picture itself must start the fade. The total of
    // 10000 + 2500 ms is the 12.5 s in the log line.
    rig.now += 2'500;
    rig.overlay->NoteGamePicture(true);
    EXPECT_EQ(rig.overlay->SplashState(), 2);
    EXPECT_FALSE(rig.overlay->IsSplashShown());
    rig.overlay->NoteGamePicture(true);  // fades only once
    // The fade takes 400 ms: state 2 at 399, state 3 one millisecond later. While it runs,
    // HasContent stays true although IsSplashShown is already false, which keeps frames coming
    // until the picture is gone.
    Advance(399);
    EXPECT_EQ(rig.overlay->SplashState(), 2);
    EXPECT_TRUE(rig.overlay->HasContent());
    Advance(1);
    EXPECT_EQ(rig.overlay->SplashState(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Splash: game picture after 12.5 s\n");
    EXPECT_FALSE(rig.overlay->HasContent());
}

TEST_F(Splash, SixtySecondsWithoutAGamePictureHideIt) {
    testing::internal::CaptureStdout();
    // The limit is strict: at exactly 60000 ms the splash stays, at 60001 it starts to fade. The
    // logged time is rounded to a tenth, so 60.001 s reads 60.0.
    Advance(60'000);
    EXPECT_EQ(rig.overlay->SplashState(), 1);
    Advance(1);
    EXPECT_EQ(rig.overlay->SplashState(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Splash: no game picture yet, hidden after 60.0 s\n");
}

TEST_F(Splash, NeverShownTwice) {
    // Two advances are needed: the first starts the fade and the second, 400 ms later, completes
    // it. State 3 is final, so a new picture does not bring the splash back.
    Advance(60'001);
    Advance(400);
    ASSERT_EQ(rig.overlay->SplashState(), 3);
    rig.overlay->SetSplashPicture(Pixel());
    EXPECT_EQ(rig.overlay->SplashState(), 3);

    OverlayRig fresh;
    fresh.overlay->SetSplashPicture({});
    EXPECT_EQ(fresh.overlay->SplashState(), 0) << "an empty picture is no splash";
}

TEST(OverlayNotices, NoticesAndTrophies) {
    OverlayRig rig;
    rig.overlay->InitWithoutRendererForTesting();
    EXPECT_FALSE(rig.overlay->HasContent());
    // Null and empty texts are ignored, not shown as blank notices, so HasContent stays false.
    rig.overlay->ShowNoticeText(nullptr, 1000);
    rig.overlay->ShowNoticeText("", 1000);
    rig.overlay->ShowTrophyNotice(nullptr);
    EXPECT_FALSE(rig.overlay->HasContent());
    rig.overlay->ShowTrophyNotice("Night Owl");
    EXPECT_EQ(rig.overlay->NoticeText(), "Trophy: Night Owl");
    // A trophy notice lasts 5000 ms and its end is exclusive: visible at 4999, gone at 5000.
    rig.now += 4999;
    EXPECT_TRUE(rig.overlay->HasContent());
    rig.now += 1;
    EXPECT_FALSE(rig.overlay->HasContent());
    rig.overlay->ShowNoticeText("Screenshot: shot.png", 1500);
    EXPECT_EQ(rig.overlay->NoticeText(), "Screenshot: shot.png");
}

TEST(OverlayNotices, ShaderNotesNeedTheVariable) {
    for (const bool notes : {false, true}) {
        OverlayRig rig{notes};
        rig.overlay->InitWithoutRendererForTesting();
        rig.overlay->SetPrefetchProgress(3, 10);
        EXPECT_EQ(rig.overlay->HasContent(), notes) << "prefetch, notes " << notes;
        rig.overlay->SetPrefetchProgress(10, 10);
        // The ready line has a 2000 ms life with an exclusive end. The step of 1 below removes it,
        // so the compile check starts with nothing on screen.
        rig.now += 1999;
        EXPECT_EQ(rig.overlay->HasContent(), notes) << "ready line, notes " << notes;
        rig.now += 1;
        EXPECT_FALSE(rig.overlay->HasContent());
        rig.overlay->NoteShaderCompiles(2, 1, 0);
        EXPECT_EQ(rig.overlay->HasContent(), notes) << "compiles, notes " << notes;
        rig.overlay->NoteShaderCompiles(0, 2, 1);
        rig.now += 2001;
        EXPECT_FALSE(rig.overlay->HasContent());
        // The warm-up line shows with or without the variable.
        rig.overlay->SetWarmUpProgress(1, 4);
        EXPECT_TRUE(rig.overlay->HasContent());
    }
}

TEST(OverlayNotices, PrefetchOfNothingIsNeverReady) {
    OverlayRig rig{true};
    rig.overlay->InitWithoutRendererForTesting();
    // Both counts are equal, as in a finished prefetch, but a total of zero must not produce a
    // ready line.
    rig.overlay->SetPrefetchProgress(0, 0);
    EXPECT_FALSE(rig.overlay->HasContent());
}

TEST(OverlayNotices, HasContentForEachSurface) {
    OverlayRig rig;
    rig.overlay->InitWithoutRendererForTesting();
    rig.overlay->SetLoadingScreen(true, 0, 0);
    EXPECT_TRUE(rig.overlay->HasContent());
    // Each surface is closed before the next opens, so each true result comes from one surface
    // alone. The false at the end shows that none was left open.
    rig.overlay->SetLoadingScreen(false, 0, 0);
    rig.overlay->SetTextPrompt(true, "Name", "");
    EXPECT_TRUE(rig.overlay->HasContent());
    rig.overlay->SetTextPrompt(false, "", "");
    rig.overlay->OpenExitPrompt();
    EXPECT_TRUE(rig.overlay->HasContent());
    rig.overlay->HandleEvent(KeyDown(SDLK_ESCAPE));
    rig.overlay->OpenDisplaySettings();
    EXPECT_TRUE(rig.overlay->HasContent());
    rig.overlay->HandleEvent(KeyDown(SDLK_ESCAPE));
    rig.overlay->BeginChoice("t", {"a"}, {}, 0, "", {});
    EXPECT_TRUE(rig.overlay->HasContent());
    rig.overlay->HandleEvent(KeyDown(SDLK_ESCAPE));
    EXPECT_FALSE(rig.overlay->HasContent());
}

} // namespace

namespace {

using Lines = std::vector<std::vector<std::string>>;

// Keeps one inner list per window, so the comparison covers the number and order of windows as
// well as their text.
Lines CornerLines(Overlay::OverlayState& overlay) {
    Lines lines;
    for (const auto& window : overlay.CornerWindows()) {
        lines.push_back(window.lines);
    }
    return lines;
}

TEST(OverlayCorner, CompileBurstsAddUpAndRestart) {
    OverlayRig rig{true};
    rig.overlay->InitWithoutRendererForTesting();
    // The arguments are the jobs left, the newly compiled and the waits. While jobs are left the
    // window shows that count; at zero left it shows the sums, here 1 + 2 = 3 compiled.
    rig.overlay->NoteShaderCompiles(3, 1, 0);
    EXPECT_EQ(CornerLines(*rig.overlay), (Lines{{"Compiling shaders (3 left)"}}));
    rig.now += 1500;
    rig.overlay->NoteShaderCompiles(0, 2, 1);
    EXPECT_EQ(CornerLines(*rig.overlay),
              (Lines{{"Compiled 3 new shaders", "Waited for 1 build"}}));
    // The notice runs 2000 ms from the latest report, so at 1999 the sums go on: 3 + 1 = 4 shaders
    // and 1 + 1 = 2 waits.
    rig.now += 1999;
    rig.overlay->NoteShaderCompiles(0, 1, 1);  // still within the notice: adds up
    EXPECT_EQ(CornerLines(*rig.overlay),
              (Lines{{"Compiled 4 new shaders", "Waited for 2 builds"}}));
    rig.now += 2001;
    EXPECT_EQ(CornerLines(*rig.overlay), Lines{});
    rig.overlay->NoteShaderCompiles(0, 1, 0);  // a new burst starts from 0
    EXPECT_EQ(CornerLines(*rig.overlay), (Lines{{"Compiled 1 new shader"}}));
}

TEST(OverlayCorner, PrefetchNoticeAndStacking) {
    OverlayRig rig{true};
    rig.overlay->InitWithoutRendererForTesting();
    rig.overlay->SetPrefetchProgress(3, 10);
    rig.overlay->ShowNotice("Sharpening: On", 1500);
    const auto windows = rig.overlay->CornerWindows();
    // Fatal because the lines below index both windows.
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_STREQ(windows[0].name, "##notice");
    EXPECT_EQ(windows[1].lines, (std::vector<std::string>{"Reading shader cache 30% (3/10)"}));
    EXPECT_FLOAT_EQ(windows[1].progress, 0.3f);
    // The ready line replaces the progress line in the same place, with the notice still first.
    rig.overlay->SetPrefetchProgress(10, 10);
    EXPECT_EQ(CornerLines(*rig.overlay),
              (Lines{{"Sharpening: On"}, {"Shader cache ready (10)"}}));
    // The menu hides the notice; the loading screen hides the shader lines.
    rig.overlay->OpenDisplaySettings();
    EXPECT_EQ(CornerLines(*rig.overlay), (Lines{{"Shader cache ready (10)"}}));
    rig.overlay->SetLoadingScreen(true, 1, 2);
    EXPECT_EQ(CornerLines(*rig.overlay), Lines{});

    OverlayRig quiet;
    quiet.overlay->InitWithoutRendererForTesting();
    quiet.overlay->SetPrefetchProgress(3, 10);
    quiet.overlay->NoteShaderCompiles(2, 0, 0);
    EXPECT_EQ(CornerLines(*quiet.overlay), Lines{}) << "without DUSKREND_SHADER_NOTES";
}

} // namespace

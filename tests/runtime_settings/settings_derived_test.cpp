// What other subsystems ask of the settings: the effective frame rate, the refresh-rate cache,
// the internal render size and the PS4 Pro wish.

#include <gtest/gtest.h>

#include "settings_test_support.h"
#include "tests/common/temp_folder.h"

namespace {

TEST(SettingsDerived, FrameRateIsCappedToTheDisplay) {
    struct Case {
        double refresh_hz;
        bool vsync;
        bool tearing;
        int32_t frame_rate;
        int32_t effective;
    };
    const Case cases[] = {
        {59.94, true, false, 144, 60},
        {143.9, true, false, 144, 144},
        {143.4, true, false, 144, 120},
        {239.8, true, false, 240, 240},
        {165.0, true, false, 240, 144},
        {75.0, true, false, 60, 60},
        {50.0, true, false, 60, 30},  // no rate fits under 50.5
        {144.0, true, false, 30, 30},
        {144.0, true, false, 90, 90},
        // vsync off without tearing is still capped; with tearing it is not.
        {59.94, false, false, 144, 60},
        {59.94, false, true, 144, 144},
        {0.0, false, true, 144, 144},
        // vsync on: tearing does not lift the cap.
        {59.94, true, true, 144, 60},
        // No known refresh rate: the setting as it is.
        {0.0, true, false, 144, 144},
        {-1.0, true, false, 240, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.refresh_hz << " Hz, vsync " << c.vsync << ", tearing "
                                        << c.tearing << ", " << c.frame_rate);
        EXPECT_EQ(CapFrameRate(c.frame_rate, c.vsync, c.tearing, c.refresh_hz), c.effective);
    }
}

double g_refresh_hz = 0;
int g_queries = 0;
double CountingQuery() {
    ++g_queries;
    return g_refresh_hz;
}

TEST(SettingsDerived, RefreshRateIsAskedAtMostEvery500Ms) {
    SettingsStore store;
    struct Step {
        uint64_t now_ms;
        double display_hz;  // what the display answers now
        double cached;
        int queries;        // total so far
    };
    const Step steps[] = {
        {0, 60.0, 60.0, 1},        // the first call always asks
        {1, 144.0, 60.0, 1},
        {499, 144.0, 60.0, 1},
        {500, 144.0, 144.0, 2},
        {999, 75.0, 144.0, 2},
        {1000, 75.0, 75.0, 3},
        {5000, 0.0, 0.0, 4},
    };
    g_queries = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now_ms);
        g_refresh_hz = step.display_hz;
        EXPECT_EQ(DisplayRefreshRateCached(store, step.now_ms, CountingQuery), step.cached);
        EXPECT_EQ(g_queries, step.queries);
    }
}

TEST(SettingsDerived, RenderSizeFollowsResolutionAndAspect) {
    struct Case {
        int32_t render_resolution;
        int32_t aspect_width;
        int32_t width;
        int32_t height;
    };
    const Case cases[] = {
        {1, 3840, 1920, 1080},
        {0, 3840, 1280, 720},
        {2, 3840, 2560, 1440},
        {3, 3840, 3840, 2160},
        {1, 2880, 1920, 1440},  // 4:3: taller, not narrower
        {3, 2880, 3840, 2880},
        {1, 3456, 1920, 1200},  // 16:10
        {1, 5040, 2520, 1080},  // 21:9: wider
        {1, 7680, 3840, 1080},  // 32:9
        {0, 5120, 1712, 720},   // 1706.67 rounds to 1707, then up to a multiple of 8
        {1, 3808, 1920, 1096},  // 1089.08 up to a multiple of 8
        // Indices beyond the table count as its ends.
        {-4, 3840, 1280, 720},
        {9, 3840, 3840, 2160},
        // An aspect width never worked out counts as 16:9 instead of dividing by zero.
        {1, 0, 1920, 1080},
        {1, -100, 1920, 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.render_resolution << " at " << c.aspect_width);
        EXPECT_EQ(RenderWidthFor(c.render_resolution, c.aspect_width), c.width);
        EXPECT_EQ(RenderHeightFor(c.render_resolution, c.aspect_width), c.height);
    }
}

// The process-wide record, as the start-up and the GPU side see it.
TEST(SettingsDerived, ProcessWideRecordAfterLoading) {
    TempFolder folder;
    SettingsEnvironment env;
    env.Set("DUSKREND_CONFIG", folder.Write("settings.ini", "render_resolution=4K\nframe_rate=144\n"
                                                             "skip_intro=0\ntitle_back_exits=no\n")
                                   .string());
    env.Set("DUSKREND_VSYNC", "0");
    env.Set("DUSKREND_TEARING", "1");
    CaptureOutput([] { LoadSettings(); });
    EXPECT_TRUE(WantsNeoMode());
    EXPECT_EQ(GetRenderWidth(), 3840);
    EXPECT_EQ(GetRenderHeight(), 2160);
    EXPECT_FALSE(GetSkipIntro());
    EXPECT_FALSE(GetTitleBackExits());
    EXPECT_FALSE(GetHdrAllowed());
    // vsync off with tearing allowed: the display does not cap the rate.
    EXPECT_EQ(EffectiveFrameRate(), 144);
    EXPECT_EQ(GetFrameRate(), 144);
    SetFrameRate(30);
    EXPECT_EQ(GetFrameRate(), 30);

    EXPECT_EQ(GetAspectWidth(), 3840);
    SetAspectWidth(2880);
    EXPECT_EQ(GetAspectWidth(), 2880);
    EXPECT_EQ(GetRenderHeight(), 2880);
    EXPECT_EQ(&GetSettingsStore(), &GetSettingsStore());
}

} // namespace

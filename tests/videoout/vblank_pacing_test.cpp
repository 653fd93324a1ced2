// The emulated display's rate and period, the pacing timer and the vblank ticker on an injected
// clock whose sleeps, display waits and work advance it by exact amounts.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/videoout/vblank_pacing.h"

namespace {

using Libraries::VideoOut::NominalVblankRate;
using Libraries::VideoOut::PacingTimer;
using Libraries::VideoOut::ReadVblankOverride;
using Libraries::VideoOut::VblankIntervalFor;
using Libraries::VideoOut::VblankIntervalNs;
using Libraries::VideoOut::VblankSources;
using Libraries::VideoOut::VblankTicker;

TEST(VblankPacing, TheNominalRate) {
    const struct {
        int32_t override_hz, frame_rate, expected;
    } rows[] = {
        {-1, 30, 60}, {-1, 60, 60}, {-1, 61, 61}, {-1, 120, 120},
        {0, 120, 120},  // garbage parses as 0: the frame rate decides
        {30, 30, 30},   {144, 60, 144},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(NominalVblankRate(row.override_hz, row.frame_rate), row.expected)
            << row.override_hz << ", " << row.frame_rate;
    }
}

TEST(VblankPacing, ThePeriodSnapsToAMatchingDisplayOnlyWithoutTheOverride) {
    const struct {
        const char* name;
        int32_t rate;
        bool override_absent;
        double display_hz;
        int64_t expected;
    } rows[] = {
        {"60 Hz, no display", 60, true, 0.0, 16'666'667},
        {"60 Hz on 60000/1001", 60, true, 60000.0 / 1001.0, 16'683'333},
        {"60 Hz on 60000/1001, override set", 60, false, 60000.0 / 1001.0, 16'666'667},
        {"60 Hz on 59.5 Hz", 60, true, 59.5, 16'666'667},
        {"60 Hz on 59.6 Hz", 60, true, 59.6, 16'778'523},
        {"120 Hz on 120", 120, true, 120.0, 8'333'333},
        {"30 Hz override", 30, false, 60.0, 33'333'333},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(VblankIntervalFor(row.rate, row.override_absent, row.display_hz), row.expected)
            << row.name;
    }
}

// The clock of the timer under test: advanced only by sleeps and by Work.
int64_t g_now = 0;
std::vector<int64_t> g_sleeps;
int64_t FakeClock() {
    return g_now;
}
void FakeSleep(int64_t deadline) {
    g_sleeps.push_back(deadline - g_now);
    g_now = deadline;
}

class PacingTimerTest : public testing::Test {
protected:
    void SetUp() override {
        g_now = 1'000'000'000;
        g_sleeps.clear();
    }
    static constexpr int64_t kInterval = 16'666'667;
    // One vblank of the thread's loop: wait, then `work` ns of flip and event work, then the
    // next period's budget.
    void Tick(PacingTimer& timer, int64_t work) {
        timer.WaitFrameEnd();
        g_now += work;
        timer.BeginFrame();
    }
};

TEST_F(PacingTimerTest, EachPeriodWaitsTheIntervalLessTheWork) {
    PacingTimer timer(kInterval, FakeClock, FakeSleep);
    timer.WaitFrameEnd();  // a new timer does not wait
    EXPECT_TRUE(g_sleeps.empty());
    g_now += 1'000'000;
    timer.BeginFrame();
    EXPECT_EQ(timer.Budget(), kInterval - 1'000'000);
    const int64_t start = g_now;
    for (int i = 0; i < 10; ++i) {
        Tick(timer, 1'000'000);
    }
    ASSERT_EQ(g_sleeps.size(), 10u);
    EXPECT_EQ(g_sleeps.front(), kInterval - 1'000'000);
    // Ten periods end exactly ten intervals after the first wait began.
    EXPECT_EQ(g_now - start, 10 * kInterval);
}

TEST_F(PacingTimerTest, LatenessCarriesOverAndIsCaughtUp) {
    PacingTimer timer(kInterval, FakeClock, FakeSleep);
    timer.WaitFrameEnd();
    timer.BeginFrame();
    // One period whose work ran 1.5 intervals long: the next waits do not happen until the loop
    // has caught up, then the pace resumes.
    timer.WaitFrameEnd();
    const int64_t late = kInterval * 3 / 2;
    g_now += late;
    timer.BeginFrame();
    EXPECT_EQ(timer.Budget(), kInterval - late);
    g_sleeps.clear();
    Tick(timer, 0);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(timer.Budget(), 2 * kInterval - late);
    Tick(timer, 0);
    ASSERT_EQ(g_sleeps.size(), 1u);
    EXPECT_EQ(g_sleeps[0], 2 * kInterval - late);
}

TEST_F(PacingTimerTest, ALongStallSkipsVblanksInsteadOfFiringThemBackToBack) {
    PacingTimer timer(kInterval, FakeClock, FakeSleep);
    timer.WaitFrameEnd();
    timer.BeginFrame();
    timer.WaitFrameEnd();
    g_now += 10'000'000'000;  // ten seconds suspended
    timer.BeginFrame();
    EXPECT_EQ(timer.Budget(), -2 * kInterval);
    // The two capped periods and the one due now come at once; then the pace resumes.
    g_sleeps.clear();
    int ticks_without_wait = 0;
    while (g_sleeps.empty()) {
        Tick(timer, 0);
        ticks_without_wait += g_sleeps.empty();
    }
    EXPECT_EQ(ticks_without_wait, 3);
}

// The injected surroundings of the ticker: the frame-rate setting, vsync and the display's
// vertical blank, which advances the clock by g_display_wait_ns and answers g_display_answer.
int32_t g_frame_rate = 60;
bool g_vsync = true;
bool g_display_answer = true;
int64_t g_display_wait_ns = 0;
int g_display_waits = 0;
int64_t g_oversleep_ns = 0;
int32_t FakeFrameRate() {
    return g_frame_rate;
}
bool FakeVsync() {
    return g_vsync;
}
bool FakeDisplayWait() {
    ++g_display_waits;
    g_now += g_display_wait_ns;
    return g_display_answer;
}
void OversleepingSleep(int64_t deadline) {
    FakeSleep(deadline);
    g_now += g_oversleep_ns;
}

VblankSources Sources(const char* vblank_hz, double display_hz) {
    return VblankSources{.vblank_hz = ReadVblankOverride(vblank_hz),
                         .display_hz = display_hz,
                         .frame_rate = FakeFrameRate,
                         .vsync = FakeVsync,
                         .wait_display_vblank = FakeDisplayWait,
                         .clock = FakeClock,
                         .sleep = OversleepingSleep};
}

TEST(VblankOverride, SetEmptyGarbageAndOutOfRange) {
    const struct {
        const char* value;
        int32_t hz;
        bool absent;
        bool refused;
    } rows[] = {
        {nullptr, -1, true, false},      {"", 0, false, false},
        {"garbage", 0, false, false},    {"30", 30, false, false},
        {"120x", 120, false, false},     {"1", 1, false, false},
        {"1000", 1000, false, false},    {"1001", -1, true, true},
        {"0", -1, true, true},           {"-5", -1, true, true},
        {"99999999999", -1, true, true}, {"999999999999999999999999", -1, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        const auto read = ReadVblankOverride(row.value);
        EXPECT_EQ(read.hz, row.hz);
        EXPECT_EQ(read.absent, row.absent);
        EXPECT_EQ(read.refused, row.refused);
    }
}

class VblankTickerTest : public PacingTimerTest {
protected:
    void SetUp() override {
        PacingTimerTest::SetUp();
        g_frame_rate = 60;
        g_vsync = true;
        g_display_answer = true;
        g_display_wait_ns = kInterval;
        g_display_waits = 0;
        g_oversleep_ns = 0;
    }
    // Runs `ticks` vblanks with no work between them; counts the ticks that offered a blank.
    int Run(VblankTicker& ticker, int ticks) {
        int offered = 0;
        for (int i = 0; i < ticks; ++i) {
            offered += ticker.Wait();
            ticker.EndTick();
        }
        return offered;
    }
};

TEST_F(VblankTickerTest, TheRatePeriodDisplayChoiceAndWarning) {
    const double ntsc = 60000.0 / 1001.0;
    const struct {
        const char* name;
        const char* vblank_hz;
        int32_t frame_rate;
        double display_hz;
        bool force_timer;
        int64_t interval;
        bool uses_display;
        bool warns;
    } rows[] = {
        {"30 fps, no display", nullptr, 30, 0.0, false, 16'666'667, false, false},
        {"30 fps on 60000/1001", nullptr, 30, ntsc, false, 16'683'333, true, false},
        {"60 fps on 60000/1001, timer forced", nullptr, 60, ntsc, true, 16'683'333, false, false},
        {"120 fps on 120 Hz", nullptr, 120, 120.0, false, 8'333'333, true, false},
        {"120 fps on 120 Hz, override 120", "120", 120, 120.0, false, 8'333'333, false, true},
        {"override empty", "", 30, ntsc, false, 16'666'667, false, false},
        {"override garbage", "garbage", 30, ntsc, false, 16'666'667, false, true},
        {"override 30", "30", 30, 60.0, false, 33'333'333, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        g_frame_rate = row.frame_rate;
        VblankSources sources = Sources(row.vblank_hz, row.display_hz);
        sources.force_timer = row.force_timer;
        EXPECT_EQ(VblankIntervalNs(sources), row.interval);
        testing::internal::CaptureStdout();
        const VblankTicker ticker(sources);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ticker.Interval(), row.interval);
        EXPECT_EQ(ticker.UsesDisplay(), row.uses_display);
        EXPECT_THAT(out, testing::StartsWith("VideoOut: vblank "));
        EXPECT_EQ(out.find("WARNING: DUSKREND_VBLANK_HZ=") != std::string::npos, row.warns);
    }
}

// What the vblank thread says at its start for each value of the switch, as golden output: a rate
// outside 1 to 1000 Hz is refused in one line and the frame rate's rate is kept.
TEST_F(VblankTickerTest, TheSwitchsStartLines) {
    const std::string rate_60 = "VideoOut: vblank 60.000 Hz\n";
    const auto warning = [](const char* value) {
        return std::string("VideoOut: WARNING: DUSKREND_VBLANK_HZ=") + value +
               " overrides frame_rate; the game runs at another speed unless they match "
               "(measurements only)\n";
    };
    const auto refused = [](const char* value) {
        return std::string("VideoOut: DUSKREND_VBLANK_HZ=") + value +
               " is outside 1 to 1000 Hz; ignored\n";
    };
    const struct {
        const char* value;
        int64_t interval;
        std::string out;
    } rows[] = {
        {nullptr, 16'666'667, rate_60},
        {"", 16'666'667, rate_60},
        {"garbage", 16'666'667, rate_60 + warning("garbage")},
        {"120", 8'333'333, "VideoOut: vblank 120.000 Hz\n" + warning("120")},
        {"1000", 1'000'000, "VideoOut: vblank 1000.000 Hz\n" + warning("1000")},
        {"1001", 16'666'667, refused("1001") + rate_60},
        {"0", 16'666'667, refused("0") + rate_60},
        {"99999999999", 16'666'667, refused("99999999999") + rate_60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        const VblankSources sources = Sources(row.value, 0.0);
        testing::internal::CaptureStdout();
        const VblankTicker ticker(sources);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out);
        EXPECT_EQ(ticker.Interval(), row.interval);
    }
}

TEST_F(VblankTickerTest, AMatchingDisplayTicksWithoutTheTimer) {
    const VblankSources sources = Sources(nullptr, 60.0);
    testing::internal::CaptureStdout();
    VblankTicker ticker(sources);
    testing::internal::GetCapturedStdout();
    // Every display tick may offer a blank picture; the timer never sleeps.
    EXPECT_EQ(Run(ticker, 5), 5);
    EXPECT_EQ(g_display_waits, 5);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_TRUE(ticker.DisplayTick());
}

TEST_F(VblankTickerTest, TheTimerPacesWhenTheDisplayCannot) {
    const struct {
        const char* name;
        bool vsync, answer;
        int64_t display_wait;
        int display_waits;
    } rows[] = {
        {"no display wait here", true, false, 0, 4},
        {"vsync off", false, true, kInterval, 0},
        // The display's blank came within half a period of the last tick: not this tick's.
        {"display blank too soon", true, true, kInterval / 2 - 1, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        g_vsync = row.vsync;
        g_display_answer = row.answer;
        g_display_wait_ns = row.display_wait;
        const VblankSources sources = Sources(nullptr, 60.0);
        testing::internal::CaptureStdout();
        VblankTicker ticker(sources);
        testing::internal::GetCapturedStdout();
        Run(ticker, 4);
        EXPECT_EQ(g_display_waits, row.display_waits);
        EXPECT_FALSE(ticker.DisplayTick());
        // The first period of a new timer does not wait; the three after it do.
        EXPECT_EQ(g_sleeps.size(), 3u);
    }
}

TEST_F(VblankTickerTest, BlanksAreOfferedOnlyWhenTheTimerRanLate) {
    const VblankSources sources = Sources("60", 0.0);
    testing::internal::CaptureStdout();
    VblankTicker ticker(sources);
    testing::internal::GetCapturedStdout();
    ticker.Wait();
    ticker.EndTick();
    // Waits that end on time leave no lateness; each oversleep leaves some.
    EXPECT_EQ(Run(ticker, 3), 0);
    g_oversleep_ns = 50'000;
    EXPECT_EQ(Run(ticker, 3), 3);
    EXPECT_EQ(g_display_waits, 0);
}

TEST_F(VblankTickerTest, AFrameRateChangePrintsOnceAndEndsDisplayWaits) {
    const VblankSources sources = Sources(nullptr, 60.0);
    testing::internal::CaptureStdout();
    VblankTicker ticker(sources);
    Run(ticker, 3);
    ASSERT_EQ(g_display_waits, 3);
    g_frame_rate = 120;
    Run(ticker, 3);
    g_frame_rate = 60;
    Run(ticker, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_display_waits, 3);
    EXPECT_FALSE(ticker.UsesDisplay());
    EXPECT_EQ(ticker.Interval(), 16'666'667);
    EXPECT_EQ(out, "VideoOut: vblank 60.000 Hz\n"
                   "VideoOut: vblank 120.000 Hz (frame_rate 120)\n"
                   "VideoOut: vblank 60.000 Hz (frame_rate 60)\n");
    // After each change a new timer paces: all periods but its first wait.
    EXPECT_EQ(g_sleeps.size(), 4u);
}

} // namespace

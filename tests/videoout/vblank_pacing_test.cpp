// The emulated display's rate and period, and the pacing timer on an injected clock whose
// sleeps and work advance it by exact amounts.
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/videoout/vblank_pacing.h"

namespace {

using Libraries::VideoOut::NominalVblankRate;
using Libraries::VideoOut::PacingTimer;
using Libraries::VideoOut::VblankIntervalFor;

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

} // namespace

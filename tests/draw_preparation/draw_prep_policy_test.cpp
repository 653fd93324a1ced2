// When draw preparation fills records: the policy over sequences of submissions, the stand-in
// for the command processor's lookup memo, and the preparation pausing (nothing copied or
// queued) and resuming from the live state the command processor gives.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/draw_preparation/probe_preparer.h"
#include "tests/support/hang_bound.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep_policy.h"

namespace DrawPreparationTest {
namespace {

using Vulkan::DrawPrepPolicy;
using Vulkan::DrawPreparation;
using Vulkan::PreparedDraw;

struct Step {
    uint64_t draws;
    uint64_t full_lookups;
    bool on_after;
};

struct PolicyCase {
    const char* name;
    std::vector<Step> steps;
};

// Two windows in which the memo answered every draw: the default policy pauses after them.
const Step kHit1{2000, 0, true};
const Step kHit2{2000, 0, false};

TEST(DrawPrepPolicy, SubmissionsTurnItOnAndOff) {
    const PolicyCase cases[] = {
        {"starts on and pauses only after two windows of hits", {kHit1, kHit2}},
        {"a window of misses keeps it on", {kHit1, {2000, 2000, true}, {2000, 500, true}}},
        {"exactly 1% keeps it on, just below pauses",
         {kHit1, {2000, 20, true}, {2000, 19, false}}},
        {"small submissions add up to one window",
         {{100, 0, true},
          {100, 0, true},
          {100, 0, true},
          {100, 0, true},
          {100, 0, true},
          {100, 0, false}}},
        {"paused: a memo's worth of misses after the pause does not resume",
         {kHit1, kHit2, {2000, 32, false}, {2000, 0, false}}},
        {"paused: many misses but under 3% of a window does not resume",
         {kHit1, kHit2, {2000, 59, false}}},
        {"paused: 3% of a window resumes", {kHit1, kHit2, {2000, 60, true}}},
        {"paused: resumes at once when a small submission misses a lot",
         {kHit1, kHit2, {40, 40, true}}},
        {"paused: misses in submissions of one window add up",
         {kHit1, kHit2, {100, 20, false}, {100, 20, true}}},
        {"paused: a window closes and its misses are forgotten",
         {kHit1, kHit2, {300, 8, false}, {100, 30, false}}},
        {"after a resume two windows pass before it pauses again",
         {kHit1, kHit2, {40, 40, true}, {2000, 0, true}, {2000, 0, false}}},
        {"between 1% and 3% it stays as it is",
         {kHit1, {2000, 40, true}, {2000, 40, true}, {2000, 0, false}, {2000, 40, false}}},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        DrawPrepPolicy policy;
        EXPECT_TRUE(policy.On());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            EXPECT_EQ(policy.EndSubmission(step.draws, step.full_lookups), step.on_after)
                << "submission " << i;
            EXPECT_EQ(policy.On(), step.on_after) << "submission " << i;
        }
    }
}

TEST(RecentPipelines, KeepTheLastSixteenAndForgetTheOldest) {
    Vulkan::RecentPipelines recent;
    for (uint64_t key = 1; key <= 16; ++key) {
        EXPECT_FALSE(recent.Note(key)) << key;
    }
    for (uint64_t key = 1; key <= 16; ++key) {
        EXPECT_TRUE(recent.Note(key)) << key;
    }
    // The seventeenth takes the oldest one's place.
    EXPECT_FALSE(recent.Note(17));
    EXPECT_TRUE(recent.Note(17));
    EXPECT_FALSE(recent.Note(1));
    EXPECT_TRUE(recent.Note(16));
    // Zero is a key like any other, not an empty slot.
    Vulkan::RecentPipelines fresh;
    EXPECT_FALSE(fresh.Note(0));
    EXPECT_TRUE(fresh.Note(0));
}

// Pauses after one draw the memo answered, resumes after one it did not.
DrawPreparation::Options EagerOptions(uint32_t workers) {
    DrawPreparation::Options options = ProbeOptions(workers);
    options.thresholds = {.window_draws = 1,
                          .pause_per_mille = 10,
                          .resume_lookups = 0,
                          .resume_per_mille = 0,
                          .min_on_windows = 1};
    return options;
}

std::vector<uint32_t> ProbeDrawOf(uint32_t value) {
    return Pm4Writer{}
        .Set(Op::IT_SET_CONTEXT_REG, kProbe, {value})
        .Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2})
        .words;
}

std::vector<uint32_t> BareDraw() {
    return Pm4Writer{}.Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2}).words;
}

uint64_t Walk(Regs regs, uint64_t hash, const std::vector<uint32_t>& dcb) {
    AmdGpu::ApplyStatePackets(regs, {dcb.data(), dcb.size()}, hash, nullptr);
    return hash;
}

Deadline Later() {
    return std::chrono::steady_clock::now() + TestSupport::kHangBound;
}

// While records are filled the command processor's memo learns nothing: a draw whose record
// came too late misses it even though its pipeline was found a moment ago, as in a frame of a
// few draws that the command processor reaches before the workers. Such a lookup, like one a
// record answered, counts as full only for a pipeline not found lately, so a frame that repeats
// its pipelines pauses. With the memo switched off every lookup is full: it stays on.
TEST(DrawPreparationPause, RepeatedPipelinesPauseItUnlessTheLookupMemoIsOff) {
    for (const bool memo_on : {true, false}) {
        SCOPED_TRACE(memo_on);
        DrawPreparation preparation{EagerOptions(1)};
        auto live = std::make_unique<Regs>();
        live->Reset();
        const std::vector<uint32_t> words = ProbeDrawOf(5);
        auto built = preparation.BuildSubmission(words);
        ASSERT_NE(built, nullptr);
        preparation.Enqueue(0, built);
        preparation.BeginSubmission(0, *live, 0x1234);
        ASSERT_NE(preparation.CurrentSubmission(), nullptr);
        // Two pipelines by turns, each new once: 2 full lookups in 400 draws.
        for (uintptr_t draw = 0; draw < 400; ++draw) {
            preparation.NoteLookup(0x1000 + (draw % 2) * 0x100, false, memo_on);
        }
        preparation.EndSubmission();
        EXPECT_EQ(preparation.Filling(), !memo_on);
    }
}

// While paused nothing is built or queued; the submission after the gap is prepared from the
// registers the command processor holds at its start, so a change made while paused (here one
// the queued submissions never wrote) is in its records, with the live running hash.
TEST(DrawPreparationPause, TheFirstSubmissionAfterAPauseStartsFromTheLiveState) {
    for (const uint32_t workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        DrawPreparation preparation{EagerOptions(workers)};
        auto live = std::make_unique<Regs>();
        live->Reset();
        uint64_t live_hash = 0x1234;
        // 0: filled; its one draw found its pipeline in the memo, so the policy pauses.
        const std::vector<uint32_t> first = ProbeDrawOf(5);
        auto built = preparation.BuildSubmission(first);
        ASSERT_NE(built, nullptr);
        preparation.Enqueue(0, built);
        preparation.BeginSubmission(0, *live, live_hash);
        ASSERT_TRUE(preparation.WaitPrepared(0, Later()));
        const PreparedDraw* record = preparation.NextPrepared();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(ProbeOf(*record), 5u);
        preparation.NoteLookup(0, true);
        preparation.EndSubmission();
        AmdGpu::ApplyStatePackets(*live, {first.data(), first.size()}, live_hash, nullptr);
        EXPECT_FALSE(preparation.Filling());

        // 1 and 2: paused, not built; their draws missed the memo, which resumes it.
        for (uint64_t s = 1; s <= 2; ++s) {
            EXPECT_EQ(preparation.BuildSubmission(ProbeDrawOf(6)), nullptr);
            preparation.Enqueue(s, nullptr);
            preparation.BeginSubmission(s, *live, live_hash);
            EXPECT_EQ(preparation.CurrentSubmission(), nullptr);
            EXPECT_EQ(preparation.NextPrepared(), nullptr);
            preparation.NoteLookup(0, s == 1);
            preparation.EndSubmission();
        }
        EXPECT_TRUE(preparation.Filling());
        // What the command processor ran while paused.
        (*live)[kProbe] = 6;
        (*live)[kWitness] = 777;
        live_hash ^= 0x5EED5EED;

        // 3 and 4: filled again; 3 only draws, 4 follows it without a gap.
        const std::vector<uint32_t> bare = BareDraw();
        const std::vector<uint32_t> fourth = ProbeDrawOf(8);
        auto third_built = preparation.BuildSubmission(bare);
        ASSERT_NE(third_built, nullptr);
        preparation.Enqueue(3, third_built);
        auto fourth_built = preparation.BuildSubmission(fourth);
        ASSERT_NE(fourth_built, nullptr);
        preparation.Enqueue(4, fourth_built);
        preparation.BeginSubmission(3, *live, live_hash);
        ASSERT_TRUE(preparation.WaitPrepared(3, Later()));
        record = preparation.NextPrepared();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->Status(), Vulkan::kPreparedReady);
        EXPECT_EQ(ProbeOf(*record), 6u);
        EXPECT_EQ(WitnessOf(*record), 777u);
        const uint64_t after_third = Walk(*live, live_hash, bare);
        EXPECT_TRUE(record->Usable(after_third));
        preparation.NoteLookup(record->key_hash, false);
        preparation.EndSubmission();
        preparation.BeginSubmission(4, *live, after_third);
        record = preparation.NextPrepared();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->Status(), Vulkan::kPreparedReady);
        EXPECT_EQ(ProbeOf(*record), 8u);
        EXPECT_EQ(WitnessOf(*record), 777u);
        EXPECT_TRUE(record->Usable(Walk(*live, after_third, fourth)));
        preparation.EndSubmission();

        const DrawPreparation::Statistics statistics = preparation.GetStatistics();
        EXPECT_EQ(statistics.pauses, 1u);
        EXPECT_EQ(statistics.resumes, 1u);
        EXPECT_EQ(statistics.paused_submissions, 2u);
        EXPECT_EQ(statistics.paused_draws, 2u);
    }
}

// While paused no record is used, so the statistics line comes from the draws run without
// records, and says how many there were.
TEST(DrawPreparationPause, TheStatisticsLineCountsWhatRanWithoutRecords) {
    int64_t now = 1'000'000'000;
    DrawPreparation::Options options = EagerOptions(1);
    options.frame_stats = true;
    options.clock = [&now] { return now; };
    DrawPreparation preparation{std::move(options)};
    Regs live{};
    preparation.Enqueue(0, preparation.BuildSubmission(ProbeDrawOf(1)));
    preparation.BeginSubmission(0, live, 0);
    preparation.NoteLookup(0, true);
    preparation.EndSubmission();
    ASSERT_FALSE(preparation.Filling());
    uint64_t sequence = 0;
    const auto paused_submission = [&](uint32_t draws) {
        testing::internal::CaptureStdout();
        ++sequence;
        preparation.Enqueue(sequence, preparation.BuildSubmission(ProbeDrawOf(2)));
        preparation.BeginSubmission(sequence, live, 0);
        for (uint32_t d = 0; d < draws; ++d) {
            EXPECT_EQ(preparation.NextPrepared(), nullptr);
            preparation.NoteLookup(0, true);
        }
        preparation.EndSubmission();
        return testing::internal::GetCapturedStdout();
    };
    // The first multiple of 1024 only notes the time.
    EXPECT_EQ(paused_submission(1024), "");
    now += 5'000'000'000;
    EXPECT_EQ(paused_submission(1024),
              "Draw preparation: 0 prepared pipelines used, 0 not (1 workers, 0 scanner "
              "rebases)\n"
              "Draw preparation: 0 of 0 records ready when reached\n"
              "Draw preparation: paused for 1 submissions, 2048 draws (paused now)\n");
    EXPECT_FALSE(preparation.Filling());
    // Counted afresh after the line.
    EXPECT_EQ(preparation.GetStatistics().paused_submissions, 1u);
    EXPECT_EQ(preparation.GetStatistics().paused_draws, 0u);
}

// Always on: the same draws never pause it, and every submission is built.
TEST(DrawPreparationPause, AlwaysOnNeverPauses) {
    DrawPreparation::Options options = EagerOptions(1);
    options.always_on = true;
    DrawPreparation preparation{std::move(options)};
    Regs live{};
    for (uint64_t s = 0; s < 4; ++s) {
        auto built = preparation.BuildSubmission(ProbeDrawOf(static_cast<uint32_t>(s)));
        ASSERT_NE(built, nullptr) << s;
        preparation.Enqueue(s, built);
        preparation.BeginSubmission(s, live, 0);
        preparation.NextPrepared();
        preparation.NoteLookup(0, true);
        preparation.EndSubmission();
        EXPECT_TRUE(preparation.Filling());
    }
    EXPECT_EQ(preparation.GetStatistics().pauses, 0u);
}

} // namespace
} // namespace DrawPreparationTest

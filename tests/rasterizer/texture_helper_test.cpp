// The texture-bind helper thread: tasks run on "duskrend:TexBind" and are joined, a join on the
// helper itself does not wait, a burst of posts during a task is one further run, and no post is
// lost while the helper falls asleep; the bind counters and their statistics line.
#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <x86intrin.h>

#include "common/thread.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_helper.h"

namespace {

using Vulkan::TextureBindHelper;

bool Eventually(const auto& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        _mm_pause();
    }
    return true;
}

struct HelperTask {
    TextureBindHelper* helper = nullptr;
    std::atomic<uint32_t> runs{0};
    std::atomic<bool> release{true};
    std::atomic<bool> started{false};
    std::atomic<bool> self_join_returned{false};
    bool on_helper = false;
    std::string thread_name;
    bool join_itself = false;

    static void Run(void* argument) {
        auto& task = *static_cast<HelperTask*>(argument);
        task.on_helper = TextureBindHelper::OnHelperThread();
        task.thread_name = CurrentThreadName();
        task.started.store(true);
        if (task.join_itself) {
            task.helper->Join();
            task.self_join_returned.store(true);
        }
        while (!task.release.load()) {
            _mm_pause();
        }
        task.runs.fetch_add(1);
    }
};

TEST(TextureBindHelper, PostedTasksRunOnTheHelperAndJoinWaitsForThem) {
    TextureBindHelper helper;
    EXPECT_FALSE(helper.Enabled());
    helper.Join(); // nothing pending: at once
    HelperTask task;
    // Not started: the task runs on the poster, and the join has nothing to wait for.
    helper.Post(&HelperTask::Run, &task);
    helper.Join();
    EXPECT_EQ(task.runs.load(), 1u);
    EXPECT_FALSE(task.on_helper);
    task.runs.store(0);
    helper.Start();
    EXPECT_TRUE(helper.Enabled());
    for (uint32_t round = 1; round <= 3; ++round) {
        helper.Post(&HelperTask::Run, &task);
        EXPECT_TRUE(helper.Pending());
        helper.Join();
        EXPECT_FALSE(helper.Pending());
        EXPECT_EQ(task.runs.load(), round);
        EXPECT_EQ(helper.Completed(), helper.Submitted());
    }
    EXPECT_TRUE(task.on_helper);
    EXPECT_FALSE(TextureBindHelper::OnHelperThread());
    EXPECT_EQ(task.thread_name, "duskrend:TexBind");
    EXPECT_GT(helper.TakeWorkCycles(), 0u);
    EXPECT_EQ(helper.TakeWorkCycles(), 0u);
    // Stopping an idle helper does not run its last task again.
    helper.Stop();
    EXPECT_FALSE(helper.Enabled());
    EXPECT_EQ(task.runs.load(), 3u);
}

TEST(TextureBindHelper, JoinOnTheHelperItselfReturnsAtOnce) {
    TextureBindHelper helper;
    helper.Start();
    HelperTask task;
    task.helper = &helper;
    task.join_itself = true;
    helper.Post(&HelperTask::Run, &task);
    ASSERT_TRUE(Eventually([&] { return task.self_join_returned.load(); }));
    helper.Join();
    EXPECT_EQ(task.runs.load(), 1u);
}

// Five posts while the first task runs are served by one further run: the helper runs once per
// change of the submitted counter it observes, and the join waits for the last one.
TEST(TextureBindHelper, ABurstOfPostsDuringATaskIsOneFurtherRun) {
    TextureBindHelper helper;
    helper.Start();
    HelperTask task;
    task.release.store(false);
    helper.Post(&HelperTask::Run, &task);
    ASSERT_TRUE(Eventually([&] { return task.started.load(); }));
    for (int i = 0; i < 5; ++i) {
        helper.Post(&HelperTask::Run, &task);
    }
    task.release.store(true);
    helper.Join();
    EXPECT_EQ(task.runs.load(), 2u);
    EXPECT_EQ(helper.Completed(), 6u);
}

// Posts just as the helper sets its sleeping flag, or after a random pause; a lost wake-up
// leaves the task unfinished past the deadline.
TEST(TextureBindHelper, NoPostIsLostWhileTheHelperFallsAsleep) {
    TextureBindHelper helper;
    helper.Start();
    HelperTask task;
    std::mt19937 random(131);
    constexpr uint32_t kRounds = 200;
    for (uint32_t round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            ASSERT_TRUE(Eventually([&] { return helper.HelperSleeping(); }));
        } else {
            for (uint32_t spin = random() % 2048; spin != 0; --spin) {
                _mm_pause();
            }
        }
        helper.Post(&HelperTask::Run, &task);
        ASSERT_TRUE(Eventually([&] { return helper.Completed() == helper.Submitted(); }))
            << "round " << round;
        helper.Join();
    }
    EXPECT_EQ(task.runs.load(), kRounds);
}

TEST(TextureBindCounts, ForksCountByHowManyStagesTheHelperBound) {
    struct Case {
        uint32_t by_helper;
        uint32_t jobs;
        Vulkan::TextureBindCounts expected;
    };
    const Case cases[] = {
        {3, 3, {1, 0, 0}}, {1, 3, {0, 1, 0}}, {0, 3, {0, 0, 1}}, {1, 1, {1, 0, 0}}};
    for (const Case& c : cases) {
        Vulkan::TextureBindCounts counts;
        counts.CountFork(c.by_helper, c.jobs);
        EXPECT_EQ(counts.parallel, c.expected.parallel) << c.by_helper << "/" << c.jobs;
        EXPECT_EQ(counts.partly, c.expected.partly) << c.by_helper << "/" << c.jobs;
        EXPECT_EQ(counts.serial, c.expected.serial) << c.by_helper << "/" << c.jobs;
    }
}

TEST(TextureBindCounts, StatisticsLineIsDueEvery1024BindsAfterFiveSeconds) {
    EXPECT_EQ(Vulkan::TextureBindStatistics::Line({2, 1, 7}, 3000, 1501),
              "Texture helper: 2 binds in parallel, 1 partly, 7 serial; per fork 1000 cycles "
              "helper task, 500 cycles GPU thread wait\n");
    // No fork at all divides by 1.
    EXPECT_EQ(Vulkan::TextureBindStatistics::Line({0, 0, 5}, 0, 0),
              "Texture helper: 0 binds in parallel, 0 partly, 5 serial; per fork 0 cycles "
              "helper task, 0 cycles GPU thread wait\n");

    TextureBindHelper helper; // not started: its cycles stay 0
    Vulkan::TextureBindStatistics statistics;
    Vulkan::TextureBindCounts counts{1000, 20, 4};
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_FALSE(statistics.Poll(counts, helper, start)); // the first poll sets the baseline
    EXPECT_FALSE(statistics.Poll(counts, helper, start + std::chrono::seconds(4)));
    counts.serial = 5; // 1025 binds: not a multiple of 1024
    EXPECT_FALSE(statistics.Poll(counts, helper, start + std::chrono::seconds(6)));
    counts.serial = 4;
    const auto line = statistics.Poll(counts, helper, start + std::chrono::seconds(6));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, Vulkan::TextureBindStatistics::Line({1000, 20, 4}, 0, 0));
    EXPECT_EQ(counts.Total(), 0u);
    EXPECT_FALSE(statistics.Poll(counts, helper, start + std::chrono::seconds(7)));
}

} // namespace

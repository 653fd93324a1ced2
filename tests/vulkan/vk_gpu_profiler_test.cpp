/*
 * Checks the GPU profiler on lavapipe, with a clock that the tests move by hand so that the report
 * interval passes without sleeping. The fixture builds an instance, a scheduler and a profiler, in
 * that order, since each one is constructed from those before it. The tests then start frames,
 * write timestamps and submit, and look at the slots, the query counts and the printed report. The
 * last test needs the process-wide profiler and therefore runs in a child process.
 */
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using namespace std::chrono_literals;
using Vulkan::GpuProfiler;

TEST(GpuProfilerSwitch, OnlyALeadingOneTurnsProfilingOn) {
    struct Case {
        const char* value;
        bool on;
    };
    // Null is the unset variable. Only the first character decides: "10" turns profiling on, while
    // "yes" and "true" do not.
    const Case cases[] = {{nullptr, false}, {"", false}, {"yes", false}, {"true", false},
                          {"0", false},     {"1", true}, {"10", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(GpuProfiler::EnabledByValue(c.value), c.on) << (c.value ? c.value : "(unset)");
    }
}

class GpuProfilerTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        // The instance prints its device choice while it is constructed; this capture keeps that
        // out of the test log. GoogleTest allows one stdout capture at a time, so each must be
        // collected before the next begins.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        testing::internal::CaptureStdout();
        // The lambda reads the fixture's member at each call, so a change to now takes effect at
        // the profiler's next look at the clock.
        profiler = std::make_unique<GpuProfiler>(*instance, *scheduler, [this] { return now; });
        start_line = testing::internal::GetCapturedStdout();
    }
    void TearDownOnLavapipe() override {
        // Outstanding GPU work is finished before the objects it uses are destroyed, and these go
        // in the reverse of their construction order. The watch is checked last so that validation
        // messages raised during destruction count as well.
        scheduler->Finish();
        profiler.reset();
        scheduler.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    // One frame: two labelled phases of GPU work, then the frame's submission.
    void Frame() {
        profiler->BeginFrame();
        profiler->NameLabel(1, "phase one");
        profiler->WriteTimestamp(1);
        profiler->NameLabel(2, "phase two");
        profiler->WriteTimestamp(2);
        scheduler->Finish();
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<GpuProfiler> profiler;
    // Stands still unless a test advances it.
    std::chrono::steady_clock::time_point now{};
    std::string start_line;
};

TEST_F(GpuProfilerTest, ReportComesOnlyFiveSecondsAfterTheLastOne) {
    EXPECT_THAT(start_line, testing::MatchesRegex("GPU profile: on \\(timestamp period [0-9.]+ ns\\)\n"));
    testing::internal::CaptureStdout();
    // The clock does not move during these six frames, so the interval is still counted from the
    // profiler's construction.
    for (int i = 0; i < 6; ++i) {
        Frame();
    }
    // One millisecond short of the interval. This seventh frame start reads back frame 3 but must
    // not print.
    now += 4999ms;
    profiler->BeginFrame();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "not yet five seconds";

    testing::internal::CaptureStdout();
    // Brings the total to 5001 ms, so the frame start inside Frame prints. It is the eighth start;
    // starts five to eight have read back frames 1 to 4, hence the "4 frames" below. Each label
    // was written once per frame, hence 1.0/frame.
    now += 2ms;
    Frame();
    const std::string report = testing::internal::GetCapturedStdout();
    // A slot is read when it comes round again: the slots of frames 1 to 4 by now
    // (each closes at the next frame start, so its closing timestamp rides with
    // the next frame's submission).
    EXPECT_THAT(report, testing::StartsWith("GPU profile: "));
    EXPECT_THAT(report, testing::HasSubstr(" ms/frame over 4 frames, 2 labels\n"));
    EXPECT_THAT(report, testing::ContainsRegex("  *[0-9.]+ ms/frame +1\\.0/frame  phase one\n"));
    EXPECT_THAT(report, testing::ContainsRegex("  *[0-9.]+ ms/frame +1\\.0/frame  phase two\n"));

    testing::internal::CaptureStdout();
    now += 1s;
    Frame();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the clock restarts at each report";
}

TEST_F(GpuProfilerTest, AFrameWithoutTimestampsIsNeitherClosedNorRead) {
    profiler->BeginFrame(); // slot 1, empty
    scheduler->Finish();
    profiler->BeginFrame(); // slot 1 had nothing: nothing closed
    // A closing timestamp would have made this 1. The slot still advances, from 1 to 2, although
    // nothing was recorded in it.
    EXPECT_EQ(profiler->QueryCount(1), 0u);
    EXPECT_EQ(profiler->CurrentSlot(), 2u);
    EXPECT_FALSE(profiler->Waiting());
}

TEST_F(GpuProfilerTest, ASlotTakes4095LabelsAndTheClosingTimestamp) {
    profiler->BeginFrame();
    const uint32_t slot = profiler->CurrentSlot();
    // Labels 0 to 4094 fill 4095 queries and the remaining 905 are dropped, so the current label
    // stays 4094. The 4096th query is kept free for the timestamp that the next frame start writes
    // to close the slot.
    for (uint64_t label = 0; label < 5000; ++label) {
        profiler->WriteTimestamp(label);
    }
    EXPECT_EQ(profiler->QueryCount(slot), 4095u);
    EXPECT_EQ(profiler->CurrentLabel(), 4094u) << "labels past the slot's room are dropped";
    profiler->BeginFrame();
    EXPECT_EQ(profiler->QueryCount(slot), 4096u) << "the closing timestamp takes the last query";
}

TEST_F(GpuProfilerTest, ProfilingPausesWhileTheOldestSlotIsInFlight) {
    // Four frames closed and never submitted: the fifth frame start finds its
    // slot still in flight.
    const vk::Semaphore gate = [&] {
        // A timeline semaphore starts at 0 here, so a submission waiting for value 1 stays pending
        // until the test signals it from the CPU.
        const vk::SemaphoreTypeCreateInfo type{.semaphoreType = vk::SemaphoreType::eTimeline};
        return instance->GetDevice().createSemaphore({.pNext = &type}).value;
    }();
    for (int i = 0; i < 4; ++i) {
        profiler->BeginFrame();
        profiler->WriteTimestamp(7);
    }
    // The closed slots' tick is held back by the gate.
    Vulkan::SubmitInfo info{};
    info.AddWait(gate, 1);
    scheduler->Flush(info);
    profiler->BeginFrame();
    EXPECT_TRUE(profiler->Waiting());
    const uint32_t slot = profiler->CurrentSlot();
    const uint32_t count = profiler->QueryCount(slot);
    profiler->WriteTimestamp(8);
    EXPECT_EQ(profiler->QueryCount(slot), count) << "timestamps are refused while waiting";

    EXPECT_EQ(instance->GetDevice().signalSemaphore({.semaphore = gate, .value = 1}),
              vk::Result::eSuccess);
    // Without this wait the next frame start could come before the GPU has completed the released
    // submission, and profiling might still be paused.
    scheduler->WaitTick(1);
    profiler->BeginFrame();
    EXPECT_FALSE(profiler->Waiting());
    // The start that ends the pause moves on by exactly one slot, wrapping at kSlots.
    EXPECT_EQ(profiler->CurrentSlot(), (slot + 1) % GpuProfiler::kSlots);
    profiler->WriteTimestamp(9);
    EXPECT_EQ(profiler->CurrentLabel(), 9u);
    // The gate is a plain handle that nothing else frees. It can go only once the submission
    // waiting on it has completed, and before teardown destroys the device.
    instance->GetDevice().destroySemaphore(gate);
}

} // namespace

namespace {

// The global profiler is tied to the fixture's scheduler: finishing the other scheduler must leave
// the label at 0, while finishing the profiled one must switch it from 5 to kSubmissionGapLabel.
// The child reports both results through its exit code, and std::_Exit ends it without running
// destructors for the objects it shares by copy with the parent.
TEST_F(GpuProfilerTest, SubmissionsOfTheProfiledSchedulerLabelTheGapBetweenThem) {
    // The process-wide profiler lives until the process ends: checked in a child.
    EXPECT_EXIT(
        {
            setenv("DUSKREND_GPU_PROFILE", "1", 1);
            Vulkan::Scheduler other(*instance, false);
            GpuProfiler::CreateIfEnabled(*instance, *scheduler);
            GpuProfiler* global = GpuProfiler::Get();
            other.Finish();
            const bool other_skipped = global && global->CurrentLabel() == 0;
            global->WriteTimestamp(5);
            scheduler->Finish();
            const bool labelled = global->CurrentLabel() == GpuProfiler::kSubmissionGapLabel;
            std::_Exit(other_skipped && labelled ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

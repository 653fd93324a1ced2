// The frame statistics with an injected clock and counters: stall lines, the five-second
// summary, the distributions, the refresh phase, the wait profile and the procfs thread times;
// and the process's entry with the switch off.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/vblank_pacing.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_work.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/transfer/transfer_stats.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using namespace Libraries::VideoOut;
using S = FrameStat;

constexpr int64_t kMs = 1'000'000;

class FrameStatsTest : public ::testing::Test {
protected:
    FrameStatsReport MakeReport(double threshold_ms,
                                const std::atomic<int64_t>* stamp = nullptr,
                                FrameStatCounters* source = nullptr) {
        return FrameStatsReport(FrameStatsHooks{
            .now_ns = [this] { return now; },
            .counters = source != nullptr ? source : &counters,
            .stall_threshold_ms = threshold_ms,
            .vblank_interval_ns = 16 * kMs,
            .nominal_vblank_hz = [] { return static_cast<uint32_t>(NominalVblankRate(-1, 30)); },
            .start_refresh_stamps = [this] { ++stamp_starts; },
            .refresh_stamp = stamp,
            .print_compiler_stats = [this] { out += "[compiler stats]\n"; },
            .print_wait_profile = [this] { out += "[wait profile]\n"; },
            .time_of_day = [] { return std::string("12:34:56"); },
            .print = [this](std::string_view text) { out += text; },
        });
    }
    // Flips every step_ms up to and including the time end_ms.
    void FlipUntil(FrameStatsReport& report, int64_t end_ms, int64_t step_ms) {
        while (now <= end_ms * kMs) {
            report.OnFlip();
            now += step_ms * kMs;
        }
        now -= step_ms * kMs;
    }
    std::string Take() { return std::exchange(out, {}); }

    AtomicFrameStatCounters counters;
    int64_t now = 0;
    int stamp_starts = 0;
    std::string out;
};

TEST_F(FrameStatsTest, StallLinesShowTheChangeSinceThePreviousFlip) {
    FrameStatsReport report = MakeReport(40.0);
    // Values before the first flip are not part of any stall.
    counters.Add(S::Draws, 1000);
    counters.Add(S::TickWait, 77 * kMs);
    counters.gpu_thread_cpu_ns = 500 * kMs;
    now = 3'000 * kMs;
    report.OnFlip();  // the first flip is never a stall, however late
    EXPECT_EQ(stamp_starts, 1);
    const std::pair<S, uint64_t> changes[] = {
        {S::ReadbackWait, 1'500'000}, {S::TickWait, 2'000'000},  {S::RecorderWait, 3'000'000},
        {S::HostCopyWait, 400'000},   {S::Compiles, 3},          {S::CompileTime, 12'300'000},
        {S::GarbageCollection, 700'000}, {S::ReadFaults, 5},     {S::ReadFaultTime, 1'100'000},
        {S::WriteFaultTime, 2'200'000}, {S::ImagesRegistered, 2}, {S::ImageUploadBytes, 1'500'000},
        {S::BufferUploadBytes, 3'000'000}, {S::Draws, 100},      {S::Dispatches, 4},
        {S::Submissions, 7},          {S::ResidentTime, 600'000}, {S::ProtectTime, 900'000},
        {S::ImageCreateTime, 1'000'000}, {S::ProtectionFaults, 3}, {S::ProtectCalls, 10},
        {S::ProtectPages, 40},        {S::WriteRevokingCalls, 4}, {S::WriteRevokingPages, 16},
    };
    for (const auto& [stat, value] : changes) {
        counters.Add(stat, value);
    }
    counters.gpu_thread_cpu_ns += 8 * kMs;
    now += 50 * kMs;
    report.OnFlip();
    EXPECT_EQ(Take(),
              "Stall: 50.0 ms frame; waits: readback 1.5 ms, GPU ticks 2.0 ms, recorder 3.0 ms, "
              "host copies 0.4 ms; 3 compiles 12.3 ms; GC 0.7 ms\n"
              "       fault handlers: 5 read faults 1.1 ms, write faults 2.2 ms\n"
              "       GPU thread on CPU 8.0 ms; 2 images registered, 1.5 MB image uploads, 3.0 MB "
              "buffer uploads\n"
              "       100 draws, 4 dispatches, 7 submissions; GPU thread user 0.0 ms, kernel 0.0 "
              "ms, 0 preempted, 0 waits\n"
              "       ms in: resident 0.6, protect 0.9, image create 1.0, image refresh 0.0, "
              "staging 0.0, waiting for host copies 0.0\n"
              "       GPU thread page faults 0 (process 0), protection faults 3; protect calls 10 "
              "(40 pages), of which write-revoking 4 (16 pages)\n");
    // A frame at the threshold is not a stall.
    now += 40 * kMs;
    report.OnFlip();
    EXPECT_EQ(Take(), "");
    EXPECT_EQ(stamp_starts, 1);
}

TEST_F(FrameStatsTest, ZeroThresholdReportsAtMostTenStallsPerWindow) {
    FrameStatsReport report = MakeReport(StallThresholdMsFromValue("0"));
    FlipUntil(report, 5'900, 100);  // the window closes at 5.0 s; nine flips follow it
    std::string text = Take();
    size_t stalls = 0;
    for (size_t at = text.find("Stall: "); at != std::string::npos;
         at = text.find("Stall: ", at + 1)) {
        ++stalls;
    }
    EXPECT_EQ(stalls, 10u + 9u);
}

TEST_F(FrameStatsTest, SummaryTakesAndResetsWithTheFlipSnapshots) {
    FrameStatsReport report = MakeReport(150.0);
    FlipUntil(report, 4'900, 100);
    EXPECT_EQ(Take(), "");
    const std::pair<S, uint64_t> window[] = {
        {S::Compiles, 7},          {S::CompileTime, 25 * kMs},   {S::CaptureTime, 1 * kMs},
        {S::WorkersTime, 2 * kMs}, {S::SyncWaitTime, 3 * kMs},   {S::SnapshotsTime, 4 * kMs},
        {S::GpuCaptureWaitTime, 5 * kMs}, {S::PendingDraws, 6},  {S::BuildWaits, 2},
        {S::BuildWaitTime, 8 * kMs}, {S::RecorderSyncs, 9},      {S::WriteFaults, 500},
        {S::MergedWriteFaults, 50}, {S::GpuThreadUserUs, 3000},  {S::GpuThreadKernelUs, 1000},
        {S::Draws, 2000},          {S::GpuIdleTime, 2'500 * kMs}, {S::RecorderWait, 500 * kMs},
        {S::HostCopyWait, 250 * kMs}, {S::HostCopies, 102},      {S::CopyThreadBlocked, 100 * kMs},
        {S::TickWait, 1'000 * kMs},
    };
    for (const auto& [stat, value] : window) {
        counters.Add(stat, value);
    }
    counters.At(S::HotPages) = static_cast<uint64_t>(-3);
    now = 5'000 * kMs;
    report.OnFlip();
    EXPECT_EQ(Take(),
              "Frame stats: 10.2 FPS, worst frame 100.0 ms (vblank 60 Hz); 7 shader/pipeline "
              "compiles, 25.0 ms; async: capture 1.0 ms, workers 2.0 ms, sync wait 3.0 ms, "
              "snapshots 4.0 ms, GPU capture wait 5.0 ms, 6 pending draws, 2 build waits 8.0 ms; "
              "9 recorder syncs; 100 write faults/s (10/s merged), -3 hot pages; GPU thread 2.00 "
              "us/draw, 39 draws/frame, idle 50.0%; blocked: recorder 10.0%, host copies 5.0% "
              "(2/frame), copy threads 2.0%, GPU ticks 20.0%\n"
              "[compiler stats]\n[wait profile]\n"
              "Frame pacing (12:34:56): median 100.00 ms, stddev 13.86 ms, p99 100.00 ms, 0 "
              "frames over 1.5x median\n");
    EXPECT_EQ(counters.Load(S::TickWait), 0u);
    EXPECT_EQ(counters.Load(S::Draws), 2000u);  // loaded, never reset
    EXPECT_EQ(counters.Load(S::HotPages), static_cast<uint64_t>(-3));

    // The next stall measures the taken counters from 0, not from their old values.
    counters.Add(S::TickWait, 1 * kMs);
    now += 200 * kMs;
    report.OnFlip();
    EXPECT_THAT(Take(), ::testing::StartsWith("Stall: 200.0 ms frame; waits: readback 0.0 ms, "
                                              "GPU ticks 1.0 ms,"));
    // A window of two frames without new draws: zero divisors and no pacing line.
    now += 5'000 * kMs;
    report.OnFlip();
    const std::string text = Take();
    EXPECT_THAT(text, ::testing::HasSubstr("Frame stats: 0.4 FPS, worst frame 5000.0 ms"));
    EXPECT_THAT(text, ::testing::HasSubstr("GPU thread 0.00 us/draw, 0 draws/frame"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Frame pacing")));
}

TEST(FrameStatsLines, PacingPicksSortedIndices) {
    // 100 samples 0..99 shuffled: the median is sorted[50], p99 sorted[99].
    std::vector<double> hundred;
    for (int i = 0; i < 100; ++i) {
        hundred.push_back((i * 37) % 100);
    }
    EXPECT_THAT(FramePacingLine(hundred, "t"),
                ::testing::StartsWith("Frame pacing (t): median 50.00 ms, stddev 28.87 ms, "
                                      "p99 99.00 ms, 24 frames over 1.5x median\n"));
    EXPECT_EQ(FramePacingLine({16.0, 17.0}, "t"), "");
    EXPECT_EQ(FramePacingLine({16.0, 16.0, 16.0}, std::string(20, 'x')),
              "Frame pacing (xxxxxxxxxxxxxxxx): median 16.00 ms, stddev 0.00 ms, p99 16.00 ms, "
              "0 frames over 1.5x median\n");
    EXPECT_EQ(RefreshPhaseLine(hundred),
              "Refresh phase: median +50.00 ms, p1 +1.00, p99 +99.00 ms\n");
    EXPECT_EQ(RefreshPhaseLine({-1.0, 1.0}), "");
}

TEST(FrameStatsLines, FramePathInVblanksAfterTheSubmit) {
    // 10 ms vblanks; the second frame noted no recorder stage, the third no submit at all. The
    // guest's part: from the first frame's event at 121 ms to the second's submit at 200 ms.
    FramePathReport report(3, 10 * kMs);
    EXPECT_EQ(report.OnFlipEvent({100 * kMs, 105 * kMs, 106 * kMs, 107 * kMs, 108 * kMs,
                                  120 * kMs},
                                 121 * kMs),
              "");
    EXPECT_EQ(report.OnFlipEvent({200 * kMs, 210 * kMs, 0, 215 * kMs, 220 * kMs, 240 * kMs},
                                 240 * kMs),
              "");
    EXPECT_EQ(report.OnFlipEvent({0, 305 * kMs, 0, 0, 0, 0}, 330 * kMs),
              "Frame path over 3 frames, vblanks (mean/largest): guest's submit after the "
              "previous flip event 7.90/7.90; after the submit: "
              "command processor 0.75/1.00, recorder 0.60/0.60, end of pipe 1.10/1.50, "
              "flip prepared 1.40/2.00, flip at vblank 3.00/4.00, flip event 3.05/4.00\n");
    // The next window starts empty.
    report.OnFlipEvent({0, 0, 0, 0, 0, 0}, 400 * kMs);
    report.OnFlipEvent({0, 0, 0, 0, 0, 0}, 410 * kMs);
    EXPECT_EQ(report.OnFlipEvent({500 * kMs, 0, 0, 0, 0, 0}, 530 * kMs),
              "Frame path over 3 frames, vblanks (mean/largest): guest's submit after the "
              "previous flip event 9.00/9.00; after the submit: "
              "command processor -, recorder -, end of pipe -, flip prepared -, "
              "flip at vblank -, flip event 3.00/3.00\n");
}

TEST(FrameStatsLines, RefreshPhase) {
    struct Case {
        int64_t now, stamp;
        double phase;
    };
    const Case cases[] = {
        {1000 * kMs, 1000 * kMs, 0.0},           // at the stamped vblank
        {1008 * kMs, 1000 * kMs, -8.0},          // half an interval after it
        {1004 * kMs, 1000 * kMs, 4.0},
        {1012 * kMs, 1000 * kMs, -4.0},
        {1000 * kMs + 16 * kMs * 5, 1000 * kMs, 0.0},  // whole intervals later
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(RefreshPhaseMs(c.now, c.stamp, 16 * kMs), c.phase) << c.now;
    }
}

TEST(FrameStatsLines, StallThreshold) {
    EXPECT_EQ(StallThresholdMsFromValue(nullptr), 40.0);
    EXPECT_EQ(StallThresholdMsFromValue("0"), 0.0);
    EXPECT_EQ(StallThresholdMsFromValue("12.5"), 12.5);
    EXPECT_EQ(StallThresholdMsFromValue("fast"), 0.0);  // garbage reports every frame
}

TEST_F(FrameStatsTest, RefreshStampsWithoutADisplayVblank) {
    // This host cannot wait for a display vblank: the stamps end at once and no phase prints.
    std::atomic<int64_t> stamp{0};
    FrameStatsReport report = FrameStatsReport(FrameStatsHooks{
        .now_ns = [this] { return now; },
        .counters = &counters,
        .stall_threshold_ms = 1e9,
        .start_refresh_stamps =
            [&] { RunRefreshStamps([] { return false; }, [] { return int64_t{1}; }, stamp); },
        .refresh_stamp = &stamp,
        .print = [this](std::string_view text) { out += text; },
    });
    FlipUntil(report, 5'000, 100);
    EXPECT_EQ(stamp.load(), 0);
    EXPECT_THAT(out, ::testing::HasSubstr("Frame pacing"));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Refresh phase")));

    // With vblanks the stamp is the time after the last successful wait.
    int waits = 3;
    int64_t clock = 0;
    RunRefreshStamps([&] { return waits-- > 0; }, [&] { return clock += 10; }, stamp);
    EXPECT_EQ(stamp.load(), 30);
}

TEST_F(FrameStatsTest, PhasesAgainstAStamp) {
    std::atomic<int64_t> stamp{4 * kMs};
    FrameStatsReport report = MakeReport(1e9, &stamp);
    // Every 100 ms against 16 ms intervals: phases -4, 0, +4, -8 in turn, 51 of them.
    FlipUntil(report, 5'000, 100);
    EXPECT_THAT(Take(), ::testing::HasSubstr("Refresh phase: median +0.00 ms, p1 -8.00, "
                                             "p99 +4.00 ms\n"));
}

TEST(FrameStatsWaitProfile, BusiestFirstWithShortNames) {
    const std::string text = WaitProfileText({
        {"src/a/vk_scheduler.cpp", 10, 2, 1'000'000, 500'000, 400'000},
        {"", 0, 0, 0, 0, 0},
        {"C:\\x\\vk_record.cpp", 20, 1, 0, 9'000'000, 9'000'000},
        {"plain.cpp", 30, 4, 4'000, 0, 0},
    });
    EXPECT_EQ(text,
              "Wait profile: vk_record.cpp:20; 1 calls, CPU submit 0.000 ms, semaphore wait "
              "9.000 ms, max wait 9.000 ms\n"
              "Wait profile: vk_scheduler.cpp:10; 2 calls, CPU submit 1.000 ms, semaphore wait "
              "0.500 ms, max wait 0.400 ms\n"
              "Wait profile: plain.cpp:30; 4 calls, CPU submit 0.004 ms, semaphore wait 0.000 "
              "ms, max wait 0.000 ms\n");
}

TEST(FrameStatsWaitProfile, PrintsAndClearsTheTableWithPerfDiag) {
    const auto print_twice = [] {
        setenv("DUSKREND_PERF_DIAG", "1", 1);
        Vulkan::RecordWaitSite("video_core/vk_scheduler.cpp", 42, 2 * kMs, 3 * kMs);
        ::testing::internal::CaptureStdout();
        PrintWaitProfile();
        PrintWaitProfile();  // the table was cleared
        std::fputs(::testing::internal::GetCapturedStdout().c_str(), stderr);
        // No exit handlers: the forked child lacks the threads they would join (the copy
        // pool's, when an earlier test started it).
        std::fflush(stderr);
        std::_Exit(0);
    };
    EXPECT_EXIT(print_twice(), ::testing::ExitedWithCode(0),
                "^Wait profile: vk_scheduler.cpp:42; 1 calls, CPU submit 2.000 ms, semaphore "
                "wait 3.000 ms, max wait 3.000 ms\n$");
}

TEST(FrameStatsCounters, ThreadTimesFromProcfs) {
    struct Case {
        const char* line;
        uint64_t ns;
    };
    const Case cases[] = {
        {"123 (duskrend:Gpu) S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20", 4'000'000'000},
        {"123 (a) b) (c) R 1 2 3 4 5 6 7 8 9 10 1 2 0", 30'000'000},  // a name with ") ("
        {"123 (x) S 1 2 3 4 5 6 7 8 9 10 250", 0},                     // no system time
        {"123 (x) S 1 2 3 4 5 6 7 8 9 10 25x 1 0", 0},
        {"garbage", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThreadCpuNsFromStatLine(c.line, 100), c.ns) << c.line;
    }
    EXPECT_EQ(ThreadCpuNs(0), 0u);
    EXPECT_EQ(ThreadCpuNs(0x7ffffff0), 0u);  // no such thread
    // This thread's own line parses; burn CPU until it shows.
    const uint32_t self = static_cast<uint32_t>(gettid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    volatile uint64_t spin = 0;
    while (ThreadCpuNs(self) == 0 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1'000'000; ++i) {
            spin = spin + 1;
        }
    }
    EXPECT_GT(ThreadCpuNs(self), 0u);
}

TEST(FrameStatsCounters, ProcessCountersAreTheSubsystemsOwn) {
    FrameStatCounters& counters = ProcessFrameStatCounters();
    Vulkan::GetWaitCounters().gpu_tick_wait_ns += 1234;
    EXPECT_GE(counters.Load(S::TickWait), 1234u);
    EXPECT_GE(counters.Take(S::TickWait), 1234u);
    EXPECT_EQ(Vulkan::GetWaitCounters().gpu_tick_wait_ns.load(), 0u);
    EXPECT_EQ(counters.Load(S::GuestCopyBytes),
              DuskRendCopy::GetGuestCopyCounters().bytes.load());  // the copy pool's own
}

// This thread's CPU clock in nanoseconds.
uint64_t OwnCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

// Runs on this thread until its CPU clock has advanced by ns.
void BurnCpu(uint64_t ns) {
    const uint64_t end = OwnCpuNs() + ns;
    volatile uint64_t spin = 0;
    while (OwnCpuNs() < end) {
        for (int i = 0; i < 10'000; ++i) {
            spin = spin + 1;
        }
    }
}

// Work of some tens of microseconds that reads no clock: reading the thread's CPU clock brings
// getrusage's thread times up to date, which would hide a reader that relies on them.
void SpinWithoutClocks() {
    volatile uint64_t spin = 0;
    for (int i = 0; i < 50'000; ++i) {
        spin = spin + 1;
    }
}

// A thread's CPU time comes in nanoseconds, not in 10 ms clock ticks.
TEST(FrameStatsCounters, ThreadCpuTimeBelowAClockTick) {
    struct Case {
        const char* line;
        uint64_t ns;
    };
    const Case cases[] = {
        {"2500001234 77 12", 2'500'001'234},
        {"15", 15},
        {"x 1 2", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ThreadCpuNsFromSchedstatLine(c.line), c.ns) << c.line;
    }
    BurnCpu(3'000'000);
    const uint64_t read = ThreadCpuNs(static_cast<uint32_t>(gettid()));
    EXPECT_LE(read, OwnCpuNs());
    EXPECT_GE(read, 3'000'000u);
    EXPECT_NE(read % 1'000'000, 0u) << "whole milliseconds: " << read;
}

// So is the command processor's noted user and kernel time: each note shows all the CPU the
// thread used since the last one, even far below a scheduler tick, and neither share goes back.
TEST(FrameStatsCounters, CommandProcessorUsageBelowAClockTick) {
    AmdGpu::CommandProcessorUsage& usage = AmdGpu::GetCommandProcessorUsage();
    AmdGpu::NoteCommandProcessorUsage();
    for (int note = 0; note < 20; ++note) {
        SCOPED_TRACE(note);
        const uint64_t user = usage.user_us.load();
        const uint64_t kernel = usage.kernel_us.load();
        SpinWithoutClocks();
        AmdGpu::NoteCommandProcessorUsage();
        EXPECT_GE(usage.user_us.load(), user);
        EXPECT_GE(usage.kernel_us.load(), kernel);
        EXPECT_GT(usage.user_us.load() + usage.kernel_us.load(), user + kernel);
    }
    // The shares add up to the thread's own clock.
    const uint64_t noted = usage.user_us.load() + usage.kernel_us.load();
    EXPECT_LE(noted, OwnCpuNs() / 1000);
    BurnCpu(1'000'000);
    AmdGpu::NoteCommandProcessorUsage();
    EXPECT_GE(usage.user_us.load() + usage.kernel_us.load() - noted, 1'000u);
}

// The process's counters read what the subsystems keep: the draws and dispatches recorded on
// any thread, the command processor's own resource use, the texture cache's and its readbacks'
// counters, and the pipeline cache's build counters, which its warm-up report also reads: taken
// from a base, never reset at the source.
TEST(FrameStatsCounters, ProcessCountersFollowTheSubsystems) {
    FrameStatCounters& counters = ProcessFrameStatCounters();
    Vulkan::PipelineLookupCounters& lookup = Vulkan::GetPipelineLookupCounters();
    AmdGpu::CommandProcessorUsage& usage = AmdGpu::GetCommandProcessorUsage();
    const struct Row {
        S stat;
        std::atomic<uint64_t>& source;
        bool taken;
    } rows[] = {
        {S::Draws, Vulkan::GetRecordedWork().draws, false},
        {S::Dispatches, Vulkan::GetRecordedWork().dispatches, false},
        {S::GpuThreadUserUs, usage.user_us, false},
        {S::GpuThreadKernelUs, usage.kernel_us, false},
        {S::GpuThreadPreempted, usage.preempted, false},
        {S::GpuThreadWaits, usage.waits, false},
        {S::GpuThreadPageFaults, usage.page_faults, false},
        {S::BufferUploadBytes, VideoCore::BufferCache::ProcessUploadedBytes(), false},
        {S::HostCopies, Vulkan::GetWaitCounters().host_copy_count, false},
        {S::HostCopyWaitMsIn, Vulkan::GetWaitCounters().host_copy_wait_total_ns, false},
        {S::ReadbackWait, VideoCore::ImageReadbacks::WaitNanoseconds(), false},
        {S::ImagesRegistered, VideoCore::TextureCache::RegistrationCount(), false},
        {S::ImageUploadBytes, VideoCore::TextureCache::UploadedBytes(), false},
        {S::ImageRefreshTime, VideoCore::TextureCache::RefreshNanoseconds(), false},
        {S::GarbageCollection, VideoCore::TextureCache::CollectNanoseconds(), false},
        {S::ResidentTime, VideoCore::ResidentNanoseconds(), false},
        {S::StagingTime, Vulkan::StagingNanoseconds(), false},
        {S::GuestCopyBytes, DuskRendCopy::GetGuestCopyCounters().bytes, false},
        {S::GuestCopyThreadTime, DuskRendCopy::GetGuestCopyCounters().thread_ns, false},
        {S::GuestCopyCpuTime, DuskRendCopy::GetGuestCopyCounters().cpu_ns, false},
        {S::GuestCopyKernelUs, DuskRendCopy::GetGuestCopyCounters().kernel_us, false},
        {S::GuestCopyPageFaults, DuskRendCopy::GetGuestCopyCounters().page_faults, false},
        {S::Compiles, lookup.built, true},
        {S::CompileTime, lookup.build_ns, true},
        {S::CaptureTime, lookup.capture_ns, true},
        {S::WorkersTime, lookup.worker_ns, true},
        {S::SyncWaitTime, lookup.wait_ns, true},
        {S::SnapshotsTime, lookup.snapshot_ns, true},
        {S::GpuCaptureWaitTime, lookup.capture_wait_ns, true},
        {S::PendingDraws, lookup.skipped_draws, true},
        {S::BuildWaits, lookup.build_waits, true},
        {S::BuildWaitTime, lookup.build_wait_ns, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(FrameStatName(row.stat)));
        const uint64_t before = counters.Load(row.stat);
        row.source += 2000;
        EXPECT_EQ(counters.Load(row.stat) - before, 2000u);
        if (row.taken) {
            const uint64_t source = row.source.load();
            EXPECT_EQ(counters.Take(row.stat), before + 2000);
            EXPECT_EQ(counters.Load(row.stat), 0u);
            EXPECT_EQ(row.source.load(), source);
            row.source += 5;
            EXPECT_EQ(counters.Take(row.stat), 5u);
        }
    }
}

// A frame of 2,000 draws a flip (the rasterizer's count) with the command processor's CPU time
// as its thread notes it after a submission: the stall and summary lines from the process's
// counters show the frame's draws and the GPU thread's microseconds per draw.
TEST_F(FrameStatsTest, AManyDrawFrameShowsItsDrawsAndTimePerDraw) {
    FrameStatsReport report = MakeReport(150.0, nullptr, &ProcessFrameStatCounters());
    report.OnFlip();
    now = 5'000 * kMs;
    report.OnFlip();  // the first summary: what came before the test is behind it
    Take();
    for (const int64_t at_ms : {7'500, 10'000}) {
        Vulkan::GetRecordedWork().draws += 2000;
        BurnCpu(10'000'000);
        AmdGpu::NoteCommandProcessorUsage();
        now = at_ms * kMs;
        report.OnFlip();
    }
    const std::string text = Take();
    EXPECT_THAT(text, ::testing::HasSubstr("       2000 draws, 0 dispatches"));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match,
                                  std::regex("GPU thread ([0-9.]+) us/draw, 2000 draws/frame")))
        << text;
    EXPECT_GE(std::stod(match[1].str()), 4.0) << text;  // 20 ms over 4,000 draws at least
}

// DUSKREND_FRAME_STATS on for one test: the copy pool reads it at its first measured work.
struct FrameStatsSwitchOn {
    FrameStatsSwitchOn() { setenv("DUSKREND_FRAME_STATS", "1", 1); }
    ~FrameStatsSwitchOn() { unsetenv("DUSKREND_FRAME_STATS"); }
    FrameStatsSwitchOn(const FrameStatsSwitchOn&) = delete;
    FrameStatsSwitchOn& operator=(const FrameStatsSwitchOn&) = delete;
};

// Guest copies that the copy pool runs, in each of its forms, with DUSKREND_FRAME_STATS on
// (read at the pool's first measured work; ctest runs each test in a process of its own): every
// byte the copies count is there once, the threads' time, CPU time and the page faults of copies
// into fresh memory grow, and the frame's stall line shows them.
TEST_F(FrameStatsTest, GuestCopiesOnTheCopyPoolShowInTheStallLine) {
    const FrameStatsSwitchOn on;
    if (!DuskRendCopy::Enabled()) {
        GTEST_SKIP() << "the copy pool has no workers here";
    }
    constexpr uint64_t kMiB = 1 << 20;
    // Fresh anonymous pages: the first store into each one faults.
    struct Fresh {
        explicit Fresh(uint64_t size_) : size(size_) {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
            bytes = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        }
        ~Fresh() {
            if (bytes != nullptr) {
                munmap(bytes, size);
            }
        }
        uint64_t size;
        uint8_t* bytes;
    };
    static std::vector<uint8_t> source(4 * kMiB, 0x5A);
    const auto copy = [](uint8_t* target, uint64_t offset, uint64_t size) {
        std::memcpy(target + offset, source.data() + offset, size);
        DuskRendCopy::CountGuestBytes(size);
    };
    struct Row {
        const char* form;
        uint64_t bytes;
        std::function<void(uint8_t*)> run;
    };
    const Row rows[] = {
        {"batched items", 300 * 4096,
         [&](uint8_t* target) {
             struct Payload {
                 uint8_t* target;
                 uint64_t offset;
             };
             for (uint64_t i = 0; i < 300; ++i) {
                 DuskRendCopy::Item item{};
                 item.run = [](const DuskRendCopy::Item* self) {
                     Payload payload;
                     std::memcpy(&payload, self->payload, sizeof(payload));
                     std::memcpy(payload.target + payload.offset,
                                 source.data() + payload.offset, self->size);
                     DuskRendCopy::CountGuestBytes(self->size);
                 };
                 const Payload payload{target, i * 4096};
                 std::memcpy(item.payload, &payload, sizeof(payload));
                 item.size = 4096;
                 DuskRendCopy::Push(item);
             }
             DuskRendCopy::FlushBatch();
         }},
        {"queued jobs", 2 * kMiB,
         [&](uint8_t* target) {
             for (uint64_t offset = 0; offset < 2 * kMiB; offset += kMiB) {
                 DuskRendCopy::Submit([=] { copy(target, offset, kMiB); });
             }
         }},
        {"parallel loop", 4 * kMiB,
         [&](uint8_t* target) {
             DuskRendCopy::ParallelFor(8, [&](uint64_t i) {
                 copy(target, i * 512 * 1024, 512 * 1024);
             });
         }},
    };
    DuskRendCopy::GuestCopyCounters& counters = DuskRendCopy::GetGuestCopyCounters();
    FrameStatsReport report = MakeReport(40.0, nullptr, &ProcessFrameStatCounters());
    report.OnFlip();
    Take();
    uint64_t total = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.form);
        Fresh target(4 * kMiB);
        ASSERT_NE(target.bytes, nullptr);
        const uint64_t bytes = counters.bytes.load();
        const uint64_t thread_ns = counters.thread_ns.load();
        const uint64_t cpu_ns = counters.cpu_ns.load();
        const uint64_t faults = counters.page_faults.load();
        row.run(target.bytes);
        DuskRendCopy::WaitIdle();
        EXPECT_EQ(std::memcmp(target.bytes, source.data(), row.bytes), 0);
        EXPECT_EQ(counters.bytes.load() - bytes, row.bytes);
        EXPECT_GT(counters.thread_ns.load(), thread_ns);
        EXPECT_GT(counters.cpu_ns.load(), cpu_ns);
        EXPECT_GE(counters.page_faults.load() - faults, 1u);
        total += row.bytes;
    }
    // Items the caller runs itself, when it waits, are no pool work and count nothing.
    const uint64_t bytes = counters.bytes.load();
    Fresh target(4096);
    DuskRendCopy::Item item{};
    item.run = [](const DuskRendCopy::Item* self) { DuskRendCopy::CountGuestBytes(self->size); };
    item.size = 4096;
    DuskRendCopy::Push(item);
    DuskRendCopy::WaitIdle();
    EXPECT_EQ(counters.bytes.load(), bytes);

    now += 50 * kMs;
    report.OnFlip();
    const std::string text = Take();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        text, match,
        std::regex("\n       guest copies ([0-9.]+) MB in ([0-9.]+) thread-ms, ([0-9.]+) ms on "
                   "CPU \\(kernel ([0-9.]+) ms, ([0-9]+) page faults in large copies\\) "
                   "\\(([0-9.]+) GB/s per thread\\)\n$")))
        << text;
    EXPECT_EQ(match[1].str(), "7.5") << total;
    EXPECT_GE(std::stoull(match[5].str()), 3u);
    EXPECT_GT(std::stod(match[6].str()), 0.0);
}

// Units of pool work far shorter than a scheduler tick still count their CPU time: the thread's
// resource use from getrusage only moves at a tick or a switch, so such a unit read there mostly
// counts nothing.
TEST_F(FrameStatsTest, ShortCopyWorkCountsItsCpuTime) {
    const FrameStatsSwitchOn on;
    if (!DuskRendCopy::Enabled()) {
        GTEST_SKIP() << "the copy pool has no workers here";
    }
    DuskRendCopy::GuestCopyCounters& counters = DuskRendCopy::GetGuestCopyCounters();
    for (int unit = 0; unit < 20; ++unit) {
        SCOPED_TRACE(unit);
        const uint64_t before = counters.cpu_ns.load();
        DuskRendCopy::Submit(SpinWithoutClocks);
        DuskRendCopy::WaitIdle();
        EXPECT_GT(counters.cpu_ns.load(), before);
    }
}

// The process's entry with DUSKREND_FRAME_STATS unset: no output and no thread.
TEST(FrameStatsProcess, NothingRunsWithTheSwitchOff) {
    ASSERT_EQ(std::getenv("DUSKREND_FRAME_STATS"), nullptr);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        FrameStatsOnFlip();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_NE(name.rfind("duskrend:Refres", 0), 0u) << name;
    }
}

} // namespace

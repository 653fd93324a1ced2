/*
 * Turns flips into frame-time statistics and prints them as text. FrameStatsOnFlip is the entry:
 * it feeds the frame-path report first, then, if DUSKREND_FRAME_STATS is set, a FrameStatsReport
 * that lives as long as the process. That report explains a long frame by comparing the counters
 * with their values at the previous flip, and closes each window with a summary that empties its
 * samples. A detached thread stores vblank times in g_refresh_stamp, which the report reads to
 * place each flip within the refresh interval.
 */
#include "core/libraries/videoout/frame_stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/env.h"
#include "common/thread.h"
#include "core/libraries/videoout/frame_stats_compiler_line.h"
#include "core/libraries/videoout/vblank_pacing.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/settings/settings_store.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

namespace Libraries::VideoOut {

namespace {

// Bounds the output when every frame is long; PrintSummary sets the count back to 0 for the next
// window.
constexpr uint32_t kMaxStallsPerWindow = 10;
constexpr double kWindowSeconds = 5.0;

// Counters whose summary figure is taken and reset; their per-flip snapshots go to 0 with them.
constexpr FrameStat kTakenAtSummary[] = {
    FrameStat::Compiles,      FrameStat::CompileTime,       FrameStat::CaptureTime,
    FrameStat::WorkersTime,   FrameStat::SyncWaitTime,      FrameStat::SnapshotsTime,
    FrameStat::GpuCaptureWaitTime, FrameStat::PendingDraws, FrameStat::BuildWaits,
    FrameStat::BuildWaitTime, FrameStat::RecorderSyncs,     FrameStat::WriteFaults,
    FrameStat::MergedWriteFaults, FrameStat::GpuIdleTime,   FrameStat::RecorderWait,
    FrameStat::HostCopyWait,  FrameStat::HostCopies,        FrameStat::CopyThreadBlocked,
    FrameStat::TickWait,
};

// Formats in two passes: the first only measures, on a copy, because vsnprintf uses up the va_list
// it is given. An encoding error (negative size) gives an empty text. va_start and va_end stay
// with the caller.
std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) {
        // The size includes the terminator, which lands on the string's own closing '\0'; with
        // size() alone the last character would be cut off.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    return text;
}

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    return text;
}

double Ms(uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// uint64_t is unsigned long on some platforms, while %llu wants unsigned long long, and a variadic
// call does not convert.
unsigned long long Ull(uint64_t value) {
    return value;
}

// Index 297 for 300 samples; up to 100 samples it is the last one, so p99 is then the largest
// value. Needs n of at least 1, which the callers' test for more than two samples ensures.
size_t P99Index(size_t n) {
    return std::min(n * 99 / 100, n - 1);
}

} // namespace

FrameStatsReport::FrameStatsReport(FrameStatsHooks hooks_) : hooks(std::move(hooks_)) {}

void FrameStatsReport::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    hooks.print(text);
}

// Measures the frame that ends at this flip and reads the counters for the same span. The order
// matters: PrintStall needs the previous flip's snapshot, so that is replaced afterwards, and the
// summary comes last because it zeroes parts of the new snapshot.
void FrameStatsReport::OnFlip() {
    const int64_t now = hooks.now_ns();
    // The first flip has no predecessor, so its frame time is 0.
    if (!seen_flip) {
        window_start = now;
        last_flip = now;
    }
    const double frame_ms = static_cast<double>(now - last_flip) / 1e6;
    worst_ms = std::max(worst_ms, frame_ms);
    frame_samples.push_back(frame_ms);
    if (!stamps_started) {
        stamps_started = true;
        if (hooks.start_refresh_stamps) {
            hooks.start_refresh_stamps();
        }
    }
    // The acquire pairs with the release in RunRefreshStamps. Without a hook or before the first
    // vblank this is 0 and adds no phase sample, so a window can hold fewer phases than frames.
    const int64_t stamp =
        hooks.refresh_stamp ? hooks.refresh_stamp->load(std::memory_order_acquire) : 0;
    if (stamp != 0) {
        phase_samples.push_back(RefreshPhaseMs(now, stamp, hooks.vblank_interval_ns));
    }
    last_flip = now;

    const bool stall = seen_flip && frame_ms > hooks.stall_threshold_ms &&
                       stalls < kMaxStallsPerWindow;
    seen_flip = true;
    std::array<uint64_t, kFrameStatCount> values;
    // Read at every flip, long or not, since these values are the base for the next frame's
    // differences.
    for (size_t i = 0; i < kFrameStatCount; ++i) {
        values[i] = hooks.counters->Load(static_cast<FrameStat>(i));
    }
    const uint64_t cpu_ns = hooks.counters->GpuThreadCpuNs();
    if (stall) {
        ++stalls;
        PrintStall(frame_ms, values, cpu_ns);
    }
    flip_snapshot = values;
    flip_cpu_ns = cpu_ns;

    ++frames;
    // Tested only at a flip, so a window runs on to the first flip at or after five seconds; the
    // summary divides by the real length.
    if (static_cast<double>(now - window_start) / 1e9 >= kWindowSeconds) {
        PrintSummary(now);
    }
}

void FrameStatsReport::PrintStall(double frame_ms,
                                  const std::array<uint64_t, kFrameStatCount>& now,
                                  uint64_t cpu_ns) {
    const auto d = [&](FrameStat stat) {
        const size_t i = static_cast<size_t>(stat);
        // Unsigned, so this holds only while a counter does not fall below its snapshot. HotPages,
        // a gauge that can fall, is not printed here.
        return now[i] - flip_snapshot[i];
    };
    using S = FrameStat;
    Print("Stall: %.1f ms frame; waits: readback %.1f ms, GPU ticks %.1f ms, recorder %.1f ms, "
          "host copies %.1f ms; %llu compiles %.1f ms; GC %.1f ms\n",
          frame_ms, Ms(d(S::ReadbackWait)), Ms(d(S::TickWait)), Ms(d(S::RecorderWait)),
          Ms(d(S::HostCopyWait)), Ull(d(S::Compiles)), Ms(d(S::CompileTime)),
          Ms(d(S::GarbageCollection)));
    Print("       fault handlers: %llu read faults %.1f ms, write faults %.1f ms\n",
          Ull(d(S::ReadFaults)), Ms(d(S::ReadFaultTime)), Ms(d(S::WriteFaultTime)));
    Print("       GPU thread on CPU %.1f ms; %llu images registered, %.1f MB image uploads, "
          "%.1f MB buffer uploads\n",
          Ms(cpu_ns - flip_cpu_ns), Ull(d(S::ImagesRegistered)),
          static_cast<double>(d(S::ImageUploadBytes)) / 1e6,
          static_cast<double>(d(S::BufferUploadBytes)) / 1e6);
    Print("       %llu draws, %llu dispatches, %llu submissions; GPU thread user %.1f ms, kernel "
          "%.1f ms, %llu preempted, %llu waits\n",
          Ull(d(S::Draws)), Ull(d(S::Dispatches)), Ull(d(S::Submissions)),
          static_cast<double>(d(S::GpuThreadUserUs)) / 1000.0,
          static_cast<double>(d(S::GpuThreadKernelUs)) / 1000.0, Ull(d(S::GpuThreadPreempted)),
          Ull(d(S::GpuThreadWaits)));
    Print("       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh %.1f, "
          "staging %.1f, waiting for host copies %.1f\n",
          Ms(d(S::ResidentTime)), Ms(d(S::ProtectTime)), Ms(d(S::ImageCreateTime)),
          Ms(d(S::ImageRefreshTime)), Ms(d(S::StagingTime)), Ms(d(S::HostCopyWaitMsIn)));
    Print("       GPU thread page faults %llu (process %llu), protection faults %llu; protect "
          "calls %llu (%llu pages), of which write-revoking %llu (%llu pages)\n",
          Ull(d(S::GpuThreadPageFaults)), 0ull, Ull(d(S::ProtectionFaults)),
          Ull(d(S::ProtectCalls)), Ull(d(S::ProtectPages)), Ull(d(S::WriteRevokingCalls)),
          Ull(d(S::WriteRevokingPages)));
    const uint64_t copy_thread_ns = d(S::GuestCopyThreadTime);
    // Guards the division below. Bytes per nanosecond are GB/s as they stand: 8 MB in 2 thread-ms
    // is 8e6 / 2e6 = 4.00.
    if (copy_thread_ns != 0) {
        const double bytes = static_cast<double>(d(S::GuestCopyBytes));
        Print("       guest copies %.1f MB in %.1f thread-ms, %.1f ms on CPU (kernel %.1f ms, "
              "%llu page faults in large copies) (%.2f GB/s per thread)\n",
              bytes / 1e6, Ms(copy_thread_ns), Ms(d(S::GuestCopyCpuTime)),
              static_cast<double>(d(S::GuestCopyKernelUs)) / 1000.0,
              Ull(d(S::GuestCopyPageFaults)), bytes / static_cast<double>(copy_thread_ns));
    }
}

// Reports the window that ends at now and starts the next one at the same instant. Some counters
// are reset by Take; the draws and GPU thread times keep running and are compared with the values
// noted at the last summary.
void FrameStatsReport::PrintSummary(int64_t now) {
    FrameStatCounters& c = *hooks.counters;
    std::array<uint64_t, kFrameStatCount> taken{};
    // Were a snapshot left at 120, a counter that reads 7 at the next flip would give 7 - 120,
    // which wraps to a huge number in a stall line.
    for (FrameStat stat : kTakenAtSummary) {
        taken[static_cast<size_t>(stat)] = c.Take(stat);
        flip_snapshot[static_cast<size_t>(stat)] = 0;
    }
    const auto t = [&](FrameStat stat) { return taken[static_cast<size_t>(stat)]; };
    const double w = static_cast<double>(now - window_start) / 1e9;
    const double f = frames;
    const auto per_frame = [&](uint64_t value) {
        return frames == 0 ? 0.0 : static_cast<double>(value) / f;
    };
    // One percent of w seconds is w * 1e7 ns: 1.25 s of waiting in a 5 s window is 1.25e9 / 5e7 =
    // 25%. Nothing caps the result at 100.
    const auto percent = [&](uint64_t ns) { return static_cast<double>(ns) / (w * 1e7); };

    using S = FrameStat;
    const uint32_t vblank_hz = hooks.nominal_vblank_hz ? hooks.nominal_vblank_hz() : 0u;
    const uint64_t draws = c.Load(S::Draws);
    const uint64_t gpu_us = c.Load(S::GpuThreadUserUs) + c.Load(S::GpuThreadKernelUs);
    // The noted values start at 0, so the first summary also covers draws counted before the first
    // flip. 60000 us over 20000 draws print as 3.00 us/draw.
    const uint64_t draw_delta = draws - summary_draws;
    const double us_per_draw =
        draw_delta == 0 ? 0.0
                        : static_cast<double>(gpu_us - summary_gpu_thread_us) /
                              static_cast<double>(draw_delta);
    summary_draws = draws;
    summary_gpu_thread_us = gpu_us;

    // HotPages is cast to a signed type so that a gauge of -3, stored as 2^64 - 3, prints as -3.
    Print("Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline "
          "compiles, %.1f ms; async: capture %.1f ms, workers %.1f ms, sync wait %.1f ms, "
          "snapshots %.1f ms, GPU capture wait %.1f ms, %u pending draws, %u build waits %.1f "
          "ms; %llu recorder syncs; %.0f write faults/s (%.0f/s merged), %lld hot pages; GPU "
          "thread %.2f us/draw, %.0f draws/frame, idle %.1f%%; blocked: recorder %.1f%%, host "
          "copies %.1f%% (%.0f/frame), copy threads %.1f%%, GPU ticks %.1f%%\n",
          f / w, worst_ms, vblank_hz, static_cast<uint32_t>(t(S::Compiles)),
          Ms(t(S::CompileTime)), Ms(t(S::CaptureTime)), Ms(t(S::WorkersTime)),
          Ms(t(S::SyncWaitTime)), Ms(t(S::SnapshotsTime)), Ms(t(S::GpuCaptureWaitTime)),
          static_cast<uint32_t>(t(S::PendingDraws)), static_cast<uint32_t>(t(S::BuildWaits)),
          Ms(t(S::BuildWaitTime)), Ull(t(S::RecorderSyncs)),
          static_cast<double>(t(S::WriteFaults)) / w,
          static_cast<double>(t(S::MergedWriteFaults)) / w,
          static_cast<long long>(c.Load(S::HotPages)), us_per_draw, per_frame(draw_delta),
          percent(t(S::GpuIdleTime)), percent(t(S::RecorderWait)), percent(t(S::HostCopyWait)),
          per_frame(t(S::HostCopies)), percent(t(S::CopyThreadBlocked)),
          percent(t(S::TickWait)));
    if (hooks.print_compiler_stats) {
        hooks.print_compiler_stats();
    }
    if (hooks.print_wait_profile) {
        hooks.print_wait_profile();
    }
    const std::string pacing =
        FramePacingLine(frame_samples, hooks.time_of_day ? hooks.time_of_day() : std::string{});
    if (!pacing.empty()) {
        hooks.print(pacing);
    }
    const std::string phase = RefreshPhaseLine(phase_samples);
    if (!phase.empty()) {
        hooks.print(phase);
    }
    // These fields describe one window and are reset together. last_flip stays, so the frame that
    // crosses the boundary is still measured in full.
    frame_samples.clear();
    phase_samples.clear();
    window_start = now;
    frames = 0;
    worst_ms = 0.0;
    stalls = 0;
}

// Sorts a copy for the median and p99 and makes one pass for the rest. With an even count the
// median is the upper middle value: 16, 17, 33, 50 give 33, the limit is 49.5, and one frame
// counts as over.
std::string FramePacingLine(const std::vector<double>& samples, const std::string& time_of_day) {
    const size_t n = samples.size();
    if (n <= 2) {
        return {};
    }
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[n / 2];
    uint32_t over = 0;
    double sum = 0.0;
    double squares = 0.0;
    for (double sample : samples) {
        over += sample > 1.5 * median;
        sum += sample;
        squares += sample * sample;
    }
    const double mean = sum / static_cast<double>(n);
    // Mean of the squares less the square of the mean. Rounding can push this slightly below 0 for
    // equal samples, and the square root would then be NaN.
    const double variance = std::max(0.0, squares / static_cast<double>(n) - mean * mean);
    return FormatText("Frame pacing (%s): median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames "
                      "over 1.5x median\n",
                      time_of_day.substr(0, 16).c_str(), median, std::sqrt(variance),
                      sorted[P99Index(n)], over);
}

// The sign is always printed: positive is after the nearest vblank, negative before it. Below 100
// samples p1 is index 0, the smallest.
std::string RefreshPhaseLine(const std::vector<double>& samples) {
    const size_t n = samples.size();
    if (n <= 2) {
        return {};
    }
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    return FormatText("Refresh phase: median %+.2f ms, p1 %+.2f, p99 %+.2f ms\n", sorted[n / 2],
                      sorted[n / 100], sorted[P99Index(n)]);
}

// Shifts the stamp's age by half an interval before the remainder and back after it, so a flip
// just before a vblank reads as slightly early, not as almost a full interval late. With a 16 ms
// interval, an age of 15 gives fmod(23, 16) - 8 = -1, and an age of 3 gives 3.
double RefreshPhaseMs(int64_t now_ns, int64_t stamp_ns, int64_t interval_ns) {
    const double c = static_cast<double>(interval_ns) / 1e6;
    // A remainder by 0 would be NaN, which would also upset the sorting of the samples.
    if (c <= 0.0) {
        return 0.0;
    }
    double phase = std::fmod(static_cast<double>(now_ns - stamp_ns) / 1e6 + c / 2, c);
    // A stamp newer than the flip gives a negative remainder: fold it into the same range.
    if (phase < 0.0) {
        // With a 16 ms interval, an age of -10 leaves -2, which becomes 14 and then a phase of 6.
        phase += c;
    }
    return phase - c / 2;
}

// strtod stops at the first character that does not fit, so "25ms" gives 25. A threshold of 0
// makes any frame longer than 0 ms a stall, up to the cap per window.
double StallThresholdMsFromValue(const char* value) {
    return value ? std::strtod(value, nullptr) : 40.0;
}

// Orders by submit plus wait time; the stable sort keeps the given order for ties.
std::string WaitProfileText(std::vector<WaitProfileEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.submit_ns + a.wait_ns > b.submit_ns + b.wait_ns;
    });
    std::string text;
    for (const WaitProfileEntry& entry : entries) {
        if (entry.calls == 0) {
            continue;
        }
        // Cuts the path to its file name with either kind of slash; a name without one stays
        // whole.
        std::string_view file = entry.file;
        if (const size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
            file.remove_prefix(slash + 1);
        }
        text += FormatText("Wait profile: %.*s:%u; %u calls, CPU submit %.3f ms, semaphore wait "
                           "%.3f ms, max wait %.3f ms\n",
                           static_cast<int>(file.size()), file.data(), entry.line, entry.calls,
                           Ms(entry.submit_ns), Ms(entry.wait_ns), Ms(entry.longest_wait_ns));
    }
    return text;
}

// Blocks the calling thread between vblanks. Once the wait fails, the last stamp stays, and later
// flips are still folded against it by whole intervals.
void RunRefreshStamps(const std::function<bool()>& wait_vblank,
                      const std::function<int64_t()>& now_ns, std::atomic<int64_t>& stamp) {
    while (wait_vblank()) {
        stamp.store(now_ns(), std::memory_order_release);
    }
}

namespace {

// Flips and refresh stamps share this clock, so their difference has a meaning, and a change of
// the system time cannot bend a frame time.
int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<int64_t> g_refresh_stamp{0};

std::string TimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[17] = {};
    if (!localtime_r(&now, &local) || std::strftime(text, sizeof(text), "%H:%M:%S", &local) == 0) {
        return {};
    }
    return text;
}

// Flushed at once, so lines show up promptly even when stdout is a pipe or a file.
void PrintToStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

// Each call makes another thread, which nothing joins; FrameStatsReport calls it at most once,
// guarded by stamps_started.
void StartRefreshStamps() {
    std::thread([] {
        NameCurrentThread("duskrend:RefreshStamps");
        RunRefreshStamps(duskrend_gpu_wait_vblank, SteadyNs, g_refresh_stamp);
    }).detach();
}

// The environment is read at the first call; later changes have no effect.
double StallThresholdMs() {
    static const double threshold = StallThresholdMsFromValue(std::getenv("DUSKREND_STALL_MS"));
    return threshold;
}

void PrintWaitProfile() {
    if (!Vulkan::PerfDiagEnabled()) {
        return;
    }
    // The entries view the file names instead of owning them, so sites has to stay in scope until
    // the text is built.
    const auto sites = Vulkan::TakeWaitSites();
    std::vector<WaitProfileEntry> entries;
    for (const Vulkan::WaitSite& site : sites) {
        entries.push_back({site.site, site.line, site.calls, site.submit_ns, site.wait_ns,
                           site.longest_wait_ns});
    }
    PrintToStdout(WaitProfileText(std::move(entries)));
}

// The interval divides every time below, so it has to be above 0.
FramePathReport::FramePathReport(uint32_t period_, int64_t vblank_interval_ns)
    : period(std::max(period_, 1u)), interval_ns(static_cast<double>(vblank_interval_ns)) {}

// Adds one frame to the running sums. Stages 1 to 6 are all measured from the submit, so they are
// cumulative, not the length of each step: with a 16 ms interval, a submit at 100 ms, a stage at
// 108 and the event at 132 give 0.50 and 2.00.
std::string FramePathReport::OnFlipEvent(const std::array<int64_t, kStages - 1>& stamps,
                                         int64_t now_ns) {
    const int64_t submit = stamps[0];
    // A submit made before the previous flip event is left out, not counted as a negative time.
    if (submit != 0 && last_event_ns != 0 && submit >= last_event_ns) {
        // The game's own part: from the previous flip event to this frame's submit.
        const double vblanks = static_cast<double>(submit - last_event_ns) / interval_ns;
        sum[0] += vblanks;
        largest[0] = count[0] == 0 ? vblanks : std::max(largest[0], vblanks);
        ++count[0];
    }
    // Noted even for a frame without a submit, so the next one is measured from the latest event.
    last_event_ns = now_ns;
    if (submit != 0) {
        for (size_t i = 1; i < kStages; ++i) {
            // stamps ends at index 5; index 6 is the flip event itself.
            const int64_t at = i < kStages - 1 ? stamps[i] : now_ns;
            if (at == 0) {
                continue;
            }
            const double vblanks = static_cast<double>(at - submit) / interval_ns;
            sum[i] += vblanks;
            // The first value is taken as it is: a stage stamped before the submit is negative,
            // and a maximum against the initial 0 would hide it.
            largest[i] = count[i] == 0 ? vblanks : std::max(largest[i], vblanks);
            ++count[i];
        }
    }
    if (++frames < period) {
        return {};
    }
    // The order has to match that of the stamps; entry 0 is worded in the line itself.
    static constexpr const char* kNames[kStages] = {
        "", "command processor", "recorder", "end of pipe", "flip prepared", "flip at vblank",
        "flip event"};
    std::string line = FormatText("Frame path over %u frames, vblanks (mean/largest): guest's "
                                  "submit after the previous flip event ",
                                  frames);
    line += count[0] == 0 ? "-" : FormatText("%.2f/%.2f", sum[0] / count[0], largest[0]);
    line += "; after the submit:";
    for (size_t i = 1; i < kStages; ++i) {
        line += i == 1 ? " " : ", ";
        line += count[i] == 0
                    ? FormatText("%s -", kNames[i])
                    : FormatText("%s %.2f/%.2f", kNames[i], sum[i] / count[i], largest[i]);
    }
    line += "\n";
    // last_event_ns is kept, so the first frame of the next period still has its entry 0.
    frames = 0;
    sum = {};
    largest = {};
    count = {};
    return line;
}

namespace {

void FramePathOnFlip() {
    static const int period = EnvInt("DUSKREND_FRAME_PATH", 0);
    if (period <= 0) {
        return;
    }
    static auto* report = new FramePathReport(static_cast<uint32_t>(period), VblankIntervalNs());
    std::array<int64_t, FramePathReport::kStages - 1> stamps{};
    // Taking each stamp leaves 0 behind, so a stage that the next frame skips is not read again
    // with an old time.
    for (size_t i = 0; i < stamps.size(); ++i) {
        stamps[i] = Vulkan::GetFrameStageStamps()[i].exchange(0, std::memory_order_relaxed);
    }
    const std::string line = report->OnFlipEvent(stamps, SteadyNs());
    if (!line.empty()) {
        PrintToStdout(line);
    }
}

} // namespace

// The two switches are independent: the frame path is reported even with the statistics off. Both
// reports work without a lock, so flips have to come from one thread at a time.
void FrameStatsOnFlip() {
    FramePathOnFlip();
    static const bool enabled = EnvFlag("DUSKREND_FRAME_STATS", false);
    if (!enabled) {
        return;
    }
    static auto* report = new FrameStatsReport(FrameStatsHooks{
        .now_ns = SteadyNs,
        .counters = &ProcessFrameStatCounters(),
        .stall_threshold_ms = StallThresholdMs(),
        .vblank_interval_ns = VblankIntervalNs(),
        .nominal_vblank_hz =
            [] { return static_cast<uint32_t>(NominalVblankRate(ProcessVblankSources())); },
        .start_refresh_stamps = StartRefreshStamps,
        .refresh_stamp = &g_refresh_stamp,
        .print_compiler_stats = PrintCompilerStats,
        .print_wait_profile = PrintWaitProfile,
        .time_of_day = TimeOfDay,
        .print = PrintToStdout,
    });  // kept to the end: flips may come until the process exits
    report->OnFlip();
}

} // namespace Libraries::VideoOut

#pragma once
// The frame statistics report (DUSKREND_FRAME_STATS): at every flip the frame time, a breakdown
// of long frames ("Stall: " lines), and every five seconds a summary of rates and waits, the
// frame-pacing and refresh-phase distributions. Clock, counters and output are injectable.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/libraries/videoout/frame_stat_counters.h"

namespace Libraries::VideoOut {

struct FrameStatsHooks {
    std::function<int64_t()> now_ns;  // steady clock
    FrameStatCounters* counters = nullptr;
    double stall_threshold_ms = 40.0;
    int64_t vblank_interval_ns = 16'666'667;
    // The nominal rate, not the display-snapped one; asked at each summary.
    std::function<uint32_t()> nominal_vblank_hz;
    // Starts the refresh-stamp thread; called at the first flip.
    std::function<void()> start_refresh_stamps;
    // The last monitor vblank (steady ns), 0 until the first.
    const std::atomic<int64_t>* refresh_stamp = nullptr;
    std::function<void()> print_compiler_stats;
    std::function<void()> print_wait_profile;
    // "%H:%M:%S", empty when the time cannot be converted.
    std::function<std::string()> time_of_day;
    std::function<void(std::string_view)> print;
};

// Touched only by the thread that flips.
class FrameStatsReport {
public:
    explicit FrameStatsReport(FrameStatsHooks hooks);
    void OnFlip();

private:
    void PrintStall(double frame_ms, const std::array<uint64_t, kFrameStatCount>& now,
                    uint64_t cpu_ns);
    void PrintSummary(int64_t now);
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    FrameStatsHooks hooks;
    int64_t window_start = 0;
    int64_t last_flip = 0;
    uint32_t frames = 0;
    double worst_ms = 0.0;
    uint32_t stalls = 0;
    bool seen_flip = false;
    bool stamps_started = false;
    std::vector<double> frame_samples;
    std::vector<double> phase_samples;
    std::array<uint64_t, kFrameStatCount> flip_snapshot{};
    uint64_t flip_cpu_ns = 0;
    uint64_t summary_draws = 0;
    uint64_t summary_gpu_thread_us = 0;
};

// The frame-pacing line for these samples, empty for fewer than 3.
std::string FramePacingLine(const std::vector<double>& samples, const std::string& time_of_day);
// The refresh-phase line, empty for fewer than 3 samples.
std::string RefreshPhaseLine(const std::vector<double>& samples);
// The phase (ms) of a flip at now against the stamp, in [-C/2, C/2) for C = interval.
double RefreshPhaseMs(int64_t now_ns, int64_t stamp_ns, int64_t interval_ns);
// DUSKREND_STALL_MS as a decimal number (garbage: 0), 40 when unset.
double StallThresholdMsFromValue(const char* value);

// The wait-site table's lines, busiest first; empty entries are skipped.
struct WaitProfileEntry {
    std::string_view file;
    uint32_t line = 0;
    uint32_t calls = 0;
    uint64_t submit_ns = 0;
    uint64_t wait_ns = 0;
    uint64_t longest_wait_ns = 0;
};
std::string WaitProfileText(std::vector<WaitProfileEntry> entries);

// Stores the steady time after each wait that returns true; returns at the first false.
void RunRefreshStamps(const std::function<bool()>& wait_vblank,
                      const std::function<int64_t()>& now_ns, std::atomic<int64_t>& stamp);

// The path of a frame in vblanks: the guest's submit after the previous flip event, then each
// stage after the submit, each with its mean and largest over `period` frames; a stage a frame
// did not note (0) is left out of its mean. OnFlipEvent takes
// the stage stamps of one frame (steady ns) and the flip event's time, and answers the line
// at every `period`-th frame, else an empty text.
class FramePathReport {
public:
    static constexpr size_t kStages = 7;  // the noted stages, then the flip event
    FramePathReport(uint32_t period, int64_t vblank_interval_ns);
    std::string OnFlipEvent(const std::array<int64_t, kStages - 1>& stamps, int64_t now_ns);

private:
    uint32_t period;
    double interval_ns;
    uint32_t frames = 0;
    int64_t last_event_ns = 0;
    // Entry 0: the guest's submit after the previous flip event; then the stages.
    std::array<double, kStages> sum{};
    std::array<double, kStages> largest{};
    std::array<uint32_t, kStages> count{};
};

// The process: the per-flip entry (one flag test while the switch is off), the refresh-stamp
// thread, the threshold and the wait profile (with DUSKREND_PERF_DIAG).
void FrameStatsOnFlip();
void StartRefreshStamps();
double StallThresholdMs();
void PrintWaitProfile();

} // namespace Libraries::VideoOut

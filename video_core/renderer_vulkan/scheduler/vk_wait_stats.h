#pragma once
// Where the GPU side waits: process-wide wait-time counters (read and reset by
// the frame statistics) and, with DUSKREND_PERF_DIAG on, a table of wait sites.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace Vulkan {

struct WaitCounters {
    std::atomic<uint64_t> gpu_tick_wait_ns{0};
    std::atomic<uint64_t> recorder_wait_ns{0};
    std::atomic<uint64_t> host_copy_wait_ns{0};
    // The same waits as a running total, never taken: the stall lines' per-flip change.
    std::atomic<uint64_t> host_copy_wait_total_ns{0};
    std::atomic<uint64_t> copy_pool_wait_ns{0};
    std::atomic<uint64_t> recorder_sync_count{0};
    std::atomic<uint64_t> host_copy_count{0};
};
WaitCounters& GetWaitCounters();

struct WaitSite {
    std::string_view site;
    uint32_t line = 0;
    uint32_t calls = 0;
    uint64_t submit_ns = 0;
    uint64_t wait_ns = 0;
    uint64_t longest_wait_ns = 0;
};
inline constexpr size_t kWaitSiteCount = 64;

// DUSKREND_PERF_DIAG beginning with '1', read once.
bool PerfDiagEnabled();
// The first 63 distinct (site, line) pairs get an entry each; later ones share
// the last entry.
void RecordWaitSite(std::string_view site, uint32_t line, uint64_t submit_ns, uint64_t wait_ns);
std::array<WaitSite, kWaitSiteCount> SnapshotWaitSites();
void ResetWaitSites();
// Copies and clears the table under one lock, so no wait falls between the two.
std::array<WaitSite, kWaitSiteCount> TakeWaitSites();

// Steady-clock nanoseconds.
uint64_t NowNs();

// The path of one frame through the threads, each stage's first time (steady ns) after the
// previous flip event; the frame-path report (DUSKREND_FRAME_PATH) reads and clears them at
// the next flip event. Header-only, so that every thread's unit can note its stage.
enum class FrameStage : uint8_t {
    GuestSubmit,           // the game submits a command buffer
    CommandProcessorDone,  // the command processor reaches the flip request
    RecorderDone,          // everything recorded before it has run on the recorder
    EndOfPipe,             // the end-of-pipe interrupt is raised
    FlipPrepared,          // the flip's picture is prepared and queued for a vblank
    FlipAtVblank,          // the vblank thread takes the flip
    Count,
};
inline constexpr size_t kFrameStageCount = static_cast<size_t>(FrameStage::Count);
using FrameStageStamps = std::array<std::atomic<int64_t>, kFrameStageCount>;

inline FrameStageStamps& GetFrameStageStamps() {
    static FrameStageStamps stamps{};
    return stamps;
}

inline void NoteFrameStage(FrameStage stage) {
    std::atomic<int64_t>& stamp = GetFrameStageStamps()[static_cast<size_t>(stage)];
    if (stamp.load(std::memory_order_relaxed) != 0) {
        return;
    }
    int64_t expected = 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    stamp.compare_exchange_strong(expected, now, std::memory_order_relaxed);
}

} // namespace Vulkan

#pragma once
// Where the GPU side waits: process-wide wait-time counters (read and reset by
// the frame statistics) and, with DUSKREND_PERF_DIAG on, a table of wait sites.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace Vulkan {

struct WaitCounters {
    std::atomic<uint64_t> gpu_tick_wait_ns{0};
    std::atomic<uint64_t> recorder_wait_ns{0};
    std::atomic<uint64_t> host_copy_wait_ns{0};
    std::atomic<uint64_t> copy_pool_wait_ns{0};
    std::atomic<uint64_t> recorder_sync_count{0};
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

} // namespace Vulkan

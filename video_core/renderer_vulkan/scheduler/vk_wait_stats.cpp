/*
 * Sums wait times per call site in a fixed table under one mutex, beside the process-wide
 * counters, the diagnostics switch and the clock. Recording finds or claims an entry and adds to
 * it; readers get a copy of the whole table, which they can use without the lock.
 */
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace Vulkan {
namespace {

std::mutex g_sites_mutex;
std::array<WaitSite, kWaitSiteCount> g_sites{};

} // namespace

WaitCounters& GetWaitCounters() {
    static WaitCounters counters;
    return counters;
}

bool PerfDiagEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("DUSKREND_PERF_DIAG");
        return value && value[0] == '1';
    }();
    return enabled;
}

void RecordWaitSite(std::string_view site, uint32_t line, uint64_t submit_ns, uint64_t wait_ns) {
    std::scoped_lock lock{g_sites_mutex};
    WaitSite* entry = nullptr;
    // Ends at index 62; index 63 collects the sites that find no room.
    for (size_t i = 0; i + 1 < kWaitSiteCount; ++i) {
        WaitSite& candidate = g_sites[i];
        // Entries fill from the front and a used one has calls above 0, so the first unused one
        // proves the pair is not further on.
        if (candidate.calls == 0) {
            // Only the view is stored, so its characters must outlive the entry.
            candidate.site = site;
            candidate.line = line;
            entry = &candidate;
            break;
        }
        if (candidate.site == site && candidate.line == line) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) {
        entry = &g_sites[kWaitSiteCount - 1];
        entry->site = "other wait sites";
    }
    entry->calls += 1;
    entry->submit_ns += submit_ns;
    entry->wait_ns += wait_ns;
    entry->longest_wait_ns = std::max(entry->longest_wait_ns, wait_ns);
}

std::array<WaitSite, kWaitSiteCount> SnapshotWaitSites() {
    std::scoped_lock lock{g_sites_mutex};
    return g_sites;
}

void ResetWaitSites() {
    std::scoped_lock lock{g_sites_mutex};
    g_sites = {};
}

std::array<WaitSite, kWaitSiteCount> TakeWaitSites() {
    std::scoped_lock lock{g_sites_mutex};
    return std::exchange(g_sites, {});
}

uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace Vulkan

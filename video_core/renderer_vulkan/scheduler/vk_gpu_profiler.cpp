/*
 * Charges the time between two neighbouring timestamps to the label of the first. WriteTimestamp
 * fills the current slot of a ring of query ranges; BeginFrame closes that slot, steps to the
 * next, adds its old results to the running totals and lets PrintReport print and clear them.
 * While the GPU has not passed the next slot's tick, `waiting` makes WriteTimestamp record
 * nothing.
 */
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {
namespace {

// Never destroyed: at exit the device may already be gone.
GpuProfiler* g_profiler = nullptr;

} // namespace

bool GpuProfiler::EnabledByValue(const char* value) {
    return value && value[0] == '1';
}

void GpuProfiler::CreateIfEnabled(const Instance& instance, Scheduler& scheduler) {
    if (g_profiler || !EnabledByValue(std::getenv("DUSKREND_GPU_PROFILE"))) {
        return;
    }
    g_profiler = new GpuProfiler(instance, scheduler);
}

GpuProfiler* GpuProfiler::Get() {
    return g_profiler;
}

GpuProfiler::GpuProfiler(const Instance& instance, Scheduler& scheduler_, Clock clock_)
    : device(instance.GetDevice()), scheduler(&scheduler_), clock(std::move(clock_)) {
    if (!clock) {
        clock = [] { return std::chrono::steady_clock::now(); };
    }
    const auto [result, pool] = device.createQueryPool(vk::QueryPoolCreateInfo{
        .queryType = vk::QueryType::eTimestamp,
        .queryCount = kSlots * kQueriesPerSlot,
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
               "create timestamp query pool", vk::to_string(result));
    query_pool = pool;
    // Vulkan wants a query reset before its first write; the host does it here, with no command
    // buffer.
    device.resetQueryPool(query_pool, 0, kSlots * kQueriesPerSlot);
    timestamp_period =
        static_cast<double>(instance.GetPhysicalDevice().getProperties().limits.timestampPeriod);
    for (auto& slot_labels : labels) {
        slot_labels.reserve(kQueriesPerSlot);
    }
    last_report = clock();
    std::printf("GPU profile: on (timestamp period %.2f ns)\n", timestamp_period);
    std::fflush(stdout);
}

GpuProfiler::~GpuProfiler() {
    device.destroyQueryPool(query_pool);
}

void GpuProfiler::NameLabel(uint64_t label, std::string_view name) {
    label_names.try_emplace(label, name);
}

void GpuProfiler::RecordTimestamp(uint32_t query) {
    // Rendering is ended before the timestamp is recorded. The lambda copies pool and query, so it
    // reads no profiler member when it runs.
    scheduler->EndRendering();
    scheduler->Record([pool = query_pool, query](vk::CommandBuffer cmd) {
        cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
    });
}

void GpuProfiler::WriteTimestamp(uint64_t label) {
    // The slot's last query stays free for the closing timestamp.
    if (waiting || counts[slot] >= kQueriesPerSlot - 1) {
        return;
    }
    // Slot 2 with 5 queries used gives 2 * 4096 + 5 = 8197. Count and labels grow together, so
    // labels[slot][i] belongs to the slot's query i.
    const uint32_t query = slot * kQueriesPerSlot + counts[slot];
    counts[slot] += 1;
    labels[slot].push_back(label);
    current_label = label;
    RecordTimestamp(query);
}

void GpuProfiler::BeginFrame() {
    // A paused slot got its closing stamp, if it needed one, before the pause began, so it is not
    // closed twice. The closing query adds to the count but not to the labels: 3 labels make 4
    // queries.
    if (!waiting && counts[slot] >= 1 && counts[slot] <= kQueriesPerSlot - 1) {
        RecordTimestamp(slot * kQueriesPerSlot + counts[slot]);
        counts[slot] += 1;
        submitted[slot] = true;
        ticks[slot] = scheduler->CurrentTick();
    }
    const uint32_t next = (slot + 1) % kSlots;
    if (submitted[next]) {
        Semaphore& semaphore = *scheduler->GetMasterSemaphore();
        if (semaphore.KnownGpuTick() < ticks[next]) {
            semaphore.Refresh();
            if (semaphore.KnownGpuTick() < ticks[next]) {
                // Never wait for the GPU: profiling pauses until the slot is free.
                waiting = true;
                PrintReport();
                return;
            }
        }
    }
    waiting = false;
    slot = next;
    if (submitted[slot]) {
        // Must come before the reset below, which discards the results.
        ReadSlot(slot);
    }
    if (counts[slot] != 0) {
        device.resetQueryPool(query_pool, slot * kQueriesPerSlot, counts[slot]);
    }
    counts[slot] = 0;
    labels[slot].clear();
    submitted[slot] = false;
    PrintReport();
}

void GpuProfiler::ReadSlot(uint32_t which) {
    const uint32_t count = counts[which];
    std::vector<uint64_t> stamps(count);
    const vk::Result result = device.getQueryPoolResults(
        query_pool, which * kQueriesPerSlot, count, count * sizeof(uint64_t), stamps.data(),
        sizeof(uint64_t), vk::QueryResultFlagBits::e64);
    // Without a wait flag the call reports not-ready instead of blocking. Such a frame adds
    // neither time nor a count, so the averages cover just the frames read.
    if (result != vk::Result::eSuccess) {
        return;
    }
    // The last stamp only ends an interval: 4 stamps give 3 intervals, one for each label.
    for (uint32_t i = 0; i + 1 < count; ++i) {
        // With a period of 10 ns, 250,000 ticks make 2.5 ms.
        const double ms = timestamp_period * static_cast<double>(stamps[i + 1] - stamps[i]) / 1e6;
        LabelStats& stats = label_totals[labels[which][i]];
        stats.total_ms += ms;
        stats.intervals += 1;
    }
    frames += 1;
}

void GpuProfiler::PrintReport() {
    const auto now = clock();
    // Exactly five seconds is enough. With no frame read, last_report stays put, so an overdue
    // report prints once a frame has been read.
    if (frames == 0 || now - last_report <= std::chrono::nanoseconds(4'999'999'999)) {
        return;
    }
    last_report = now;
    struct Entry {
        uint64_t label;
        LabelStats stats;
    };
    std::vector<Entry> entries;
    entries.reserve(label_totals.size());
    double sum = 0.0;
    for (const auto& [label, stats] : label_totals) {
        entries.push_back({label, stats});
        sum += stats.total_ms;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.stats.total_ms > b.stats.total_ms; });
    const double frame_count = static_cast<double>(frames);
    std::printf("GPU profile: %.2f ms/frame over %llu frames, %zu labels\n", sum / frame_count,
                static_cast<unsigned long long>(frames), entries.size());
    const size_t shown = std::min<size_t>(entries.size(), 30);
    for (size_t i = 0; i < shown; ++i) {
        const Entry& entry = entries[i];
        const std::string& name = label_names[entry.label];
        std::printf("  %6.3f ms/frame %5.1f/frame  %s\n", entry.stats.total_ms / frame_count,
                    static_cast<double>(entry.stats.intervals) / frame_count, name.c_str());
    }
    std::fflush(stdout);
    // Totals start again, so a report covers the frames since the one before; the names stay.
    label_totals.clear();
    frames = 0;
}

} // namespace Vulkan

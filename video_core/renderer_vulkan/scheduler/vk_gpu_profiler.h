#pragma once
// Where the GPU spends its time, by label: timestamps written into one
// scheduler's command stream, read back four frames later without waiting, and
// a summary on standard output every five seconds.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

class Instance;
class Scheduler;

class GpuProfiler {
public:
    static constexpr uint32_t kSlots = 4;
    static constexpr uint32_t kQueriesPerSlot = 4096;
    // Written by every submission of the profiled scheduler.
    static constexpr uint64_t kSubmissionGapLabel = 373527;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct LabelStats {
        double total_ms = 0.0;
        uint64_t intervals = 0;
    };

    // DUSKREND_GPU_PROFILE's value (null: unset) turns profiling on only when
    // it begins with '1'.
    static bool EnabledByValue(const char* value);
    // Creates the process-wide profiler once, when the switch is on.
    static void CreateIfEnabled(const Instance& instance, Scheduler& scheduler);
    // Null unless profiling is on.
    static GpuProfiler* Get();

    GpuProfiler(const Instance& instance, Scheduler& scheduler, Clock clock = nullptr);
    ~GpuProfiler();
    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    // Gives the label its display name unless it has one already.
    void NameLabel(uint64_t label, std::string_view name);
    // Null while the label has no name.
    const std::string* LabelName(uint64_t label) const {
        const auto it = label_names.find(label);
        return it == label_names.end() ? nullptr : &it->second;
    }
    void WriteTimestamp(uint64_t label);
    void BeginFrame();

    uint64_t CurrentLabel() const { return current_label; }
    const Scheduler* GetScheduler() const { return scheduler; }
    // For tests.
    bool Waiting() const { return waiting; }
    uint32_t CurrentSlot() const { return slot; }
    uint32_t QueryCount(uint32_t which) const { return counts[which]; }

private:
    void RecordTimestamp(uint32_t query);
    void ReadSlot(uint32_t which);
    void PrintReport();

    vk::Device device;
    Scheduler* scheduler;
    vk::QueryPool query_pool;
    double timestamp_period;
    uint32_t slot = 0;
    std::array<std::vector<uint64_t>, kSlots> labels;
    std::array<uint32_t, kSlots> counts{};
    std::array<bool, kSlots> submitted{};
    std::array<uint64_t, kSlots> ticks{};
    bool waiting = false;
    std::unordered_map<uint64_t, std::string> label_names;
    std::unordered_map<uint64_t, LabelStats> label_totals;
    uint64_t frames = 0;
    uint64_t current_label = 0;
    Clock clock;
    std::chrono::steady_clock::time_point last_report;
};

} // namespace Vulkan

/*
 * Puts one interface over frame statistics that live in the GPU subsystems, and reads a thread's
 * CPU time from /proc. A statistic is looked up first among the atomics that may be reset, then
 * among shared totals that may not, and last in a switch over the other sources. Load leaves the
 * current period open, while Take closes it where the source allows that. State carried between
 * calls, namely the sums of drained sources and the base of each shared total, is held in plain
 * integers, so Load and Take must stay on one thread.
 */
#include "core/libraries/videoout/frame_stat_counters.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "runtime/gpu_services/memory_manager.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/region_tracker.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_work.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"
#include "video_core/renderer_vulkan/transfer/transfer_stats.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Libraries::VideoOut {

namespace {

// Indexed by the numeric value of FrameStat, so the macro list must keep the order of the enum.
constexpr std::array<std::string_view, kFrameStatCount> kFrameStatNames = {
#define DUSKREND_FRAME_STAT_NAME(name) #name,
    DUSKREND_FRAME_STAT_COUNTERS(DUSKREND_FRAME_STAT_NAME)
#undef DUSKREND_FRAME_STAT_NAME
};

// The counters as the GPU subsystems keep them; no second copies.
class ProcessCounters final : public FrameStatCounters {
public:
    uint64_t Load(FrameStat stat) override {
        if (std::atomic<uint64_t>* counter = Atomic(stat)) {
            return counter->load(std::memory_order_relaxed);
        }
        if (const std::optional<uint64_t> total = SharedTotal(stat)) {
            // Only what came after the last Take counts: a total of 100 with a base of 60 reads as
            // 40, and the base stays at 60.
            return *total - taken_base[static_cast<size_t>(stat)];
        }
        // Apart from the three sums drained below, these figures come straight from their source
        // and Take cannot restart them; for a running total, the share of one period is the
        // difference of two readings.
        switch (stat) {
        case FrameStat::ReadFaults:
            return VideoCore::PageManager::ReadFaultStatistics().read_faults;
        case FrameStat::ReadFaultTime:
            return VideoCore::PageManager::ReadFaultStatistics().read_fault_ns;
        case FrameStat::WriteFaultTime:
            return VideoCore::PageManager::ReadFaultStatistics().write_fault_ns;
        case FrameStat::ProtectionFaults:
            return VideoCore::PageManager::ReadFaultStatistics().protection_faults;
        case FrameStat::Submissions:
            return AmdGpu::ProcessedGraphicsSubmissions();
        case FrameStat::GpuIdleTime:
            // The command processor hands its idle time out only by taking it.
            idle_ns += AmdGpu::TakeCommandProcessorWaitTime();
            // The drained amount is kept in idle_ns for the next Take. If one Load drains 5 and a
            // second drains 3, they return 5 and 8; a Take that then drains 2 returns 10 and
            // restarts the sum at 0.
            return idle_ns;
        case FrameStat::WriteFaults:
            // The buffer cache hands its watched-page writes out only by taking them.
            write_faults += VideoCore::TakeWatchedWriteCount();
            return write_faults;
        case FrameStat::MergedWriteFaults:
            // The buffer cache hands its partial-write snapshots out only by taking them.
            merged_write_faults += VideoCore::BufferCache::TakePartialWriteCount();
            return merged_write_faults;
        case FrameStat::HotPages:
            return VideoCore::HotPageCount();
        case FrameStat::Draws:
            return Vulkan::GetRecordedWork().draws.load(std::memory_order_relaxed);
        case FrameStat::Dispatches:
            return Vulkan::GetRecordedWork().dispatches.load(std::memory_order_relaxed);
        case FrameStat::GpuThreadUserUs:
            return AmdGpu::GetCommandProcessorUsage().user_us.load(std::memory_order_relaxed);
        case FrameStat::GpuThreadKernelUs:
            return AmdGpu::GetCommandProcessorUsage().kernel_us.load(std::memory_order_relaxed);
        case FrameStat::GpuThreadPreempted:
            return AmdGpu::GetCommandProcessorUsage().preempted.load(std::memory_order_relaxed);
        case FrameStat::GpuThreadWaits:
            return AmdGpu::GetCommandProcessorUsage().waits.load(std::memory_order_relaxed);
        case FrameStat::GpuThreadPageFaults:
            return AmdGpu::GetCommandProcessorUsage().page_faults.load(std::memory_order_relaxed);
        // A statistic that no lookup knows reads as 0 instead of failing, so a new enum value
        // needs a case in one of them.
        default:
            return 0;
        }
    }
    uint64_t Take(FrameStat stat) override {
        if (std::atomic<uint64_t>* counter = Atomic(stat)) {
            // Reads and resets in one atomic step, so an increment from another thread lands in
            // this period or the next and is not lost between the two.
            return counter->exchange(0);
        }
        if (const std::optional<uint64_t> total = SharedTotal(stat)) {
            // The running total stays for its other readers; the report takes from a base.
            uint64_t& base = taken_base[static_cast<size_t>(stat)];
            // Value and base come from the same sample, so counts added meanwhile fall into the
            // next period. A total of 100 with a base of 60 returns 40 and moves the base to 100.
            const uint64_t value = *total - base;
            base = *total;
            return value;
        }
        if (stat == FrameStat::GpuIdleTime) {
            const uint64_t value = idle_ns + AmdGpu::TakeCommandProcessorWaitTime();
            idle_ns = 0;
            return value;
        }
        if (stat == FrameStat::WriteFaults) {
            const uint64_t value = write_faults + VideoCore::TakeWatchedWriteCount();
            write_faults = 0;
            return value;
        }
        if (stat == FrameStat::MergedWriteFaults) {
            const uint64_t value =
                merged_write_faults + VideoCore::BufferCache::TakePartialWriteCount();
            merged_write_faults = 0;
            return value;
        }
        // Counters kept as running totals elsewhere are only ever loaded.
        return Load(stat);
    }
    uint64_t GpuThreadCpuNs() override { return ThreadCpuNs(AmdGpu::CommandProcessorOsThreadId()); }

private:
    // Returns the counter itself rather than its value, so one mapping serves both Load and Take.
    // Take zeroes whatever is listed here; a counter whose other readers expect a running total
    // belongs in SharedTotal. Null sends the caller on to the next lookup.
    static std::atomic<uint64_t>* Atomic(FrameStat stat) {
        Vulkan::WaitCounters& waits = Vulkan::GetWaitCounters();
        Core::ProtectCounters& protects = Core::protect_counters();
        DuskRendCopy::GuestCopyCounters& copies = DuskRendCopy::GetGuestCopyCounters();
        switch (stat) {
        case FrameStat::TickWait:
            return &waits.gpu_tick_wait_ns;
        case FrameStat::RecorderWait:
            return &waits.recorder_wait_ns;
        case FrameStat::HostCopyWait:
            return &waits.host_copy_wait_ns;
        case FrameStat::CopyThreadBlocked:
            return &waits.copy_pool_wait_ns;
        case FrameStat::RecorderSyncs:
            return &waits.recorder_sync_count;
        case FrameStat::HostCopies:
            return &waits.host_copy_count;
        case FrameStat::HostCopyWaitMsIn:
            return &waits.host_copy_wait_total_ns;
        case FrameStat::BufferUploadBytes:
            return &VideoCore::BufferCache::ProcessUploadedBytes();
        case FrameStat::ProtectCalls:
            return &protects.calls;
        case FrameStat::ProtectPages:
            return &protects.pages;
        case FrameStat::WriteRevokingCalls:
            return &protects.write_protect_calls;
        case FrameStat::WriteRevokingPages:
            return &protects.write_protect_pages;
        case FrameStat::ProtectTime:
            return &protects.nanoseconds;
        case FrameStat::ImageCreateTime:
            return &VideoCore::ImageCreateNanoseconds();
        case FrameStat::ReadbackWait:
            return &VideoCore::ImageReadbacks::WaitNanoseconds();
        case FrameStat::ImagesRegistered:
            return &VideoCore::TextureCache::RegistrationCount();
        case FrameStat::ImageUploadBytes:
            return &VideoCore::TextureCache::UploadedBytes();
        case FrameStat::ImageRefreshTime:
            return &VideoCore::TextureCache::RefreshNanoseconds();
        case FrameStat::GarbageCollection:
            return &VideoCore::TextureCache::CollectNanoseconds();
        case FrameStat::ResidentTime:
            return &VideoCore::ResidentNanoseconds();
        case FrameStat::StagingTime:
            return &Vulkan::StagingNanoseconds();
        case FrameStat::GuestCopyBytes:
            return &copies.bytes;
        case FrameStat::GuestCopyThreadTime:
            return &copies.thread_ns;
        case FrameStat::GuestCopyCpuTime:
            return &copies.cpu_ns;
        case FrameStat::GuestCopyKernelUs:
            return &copies.kernel_us;
        case FrameStat::GuestCopyPageFaults:
            return &copies.page_faults;
        default:
            return nullptr;
        }
    }

    // Running totals that other readers share (the pipeline cache's build counters, which its
    // warm-up report also reads): never reset at the source.
    static std::optional<uint64_t> SharedTotal(FrameStat stat) {
        Vulkan::PipelineLookupCounters& lookup = Vulkan::GetPipelineLookupCounters();
        const auto load = [](const std::atomic<uint64_t>& counter) {
            return counter.load(std::memory_order_relaxed);
        };
        switch (stat) {
        case FrameStat::Compiles:
            return load(lookup.built);
        case FrameStat::CompileTime:
            return load(lookup.build_ns);
        case FrameStat::CaptureTime:
            return load(lookup.capture_ns);
        case FrameStat::WorkersTime:
            return load(lookup.worker_ns);
        case FrameStat::SyncWaitTime:
            return load(lookup.wait_ns);
        case FrameStat::SnapshotsTime:
            return load(lookup.snapshot_ns);
        case FrameStat::GpuCaptureWaitTime:
            return load(lookup.capture_wait_ns);
        case FrameStat::PendingDraws:
            return load(lookup.skipped_draws);
        case FrameStat::BuildWaits:
            return load(lookup.build_waits);
        case FrameStat::BuildWaitTime:
            return load(lookup.build_wait_ns);
        default:
            // No value, unlike a total of 0, tells Load and Take to try the remaining sources.
            return std::nullopt;
        }
    }

    // Only the vblank thread reads the counters.
    uint64_t idle_ns = 0;
    // Like idle_ns, these two hold what Load has drained and Take has not yet reported.
    uint64_t write_faults = 0;
    uint64_t merged_write_faults = 0;
    // Starts at 0, so the first Take of a shared total returns everything counted up to then.
    std::array<uint64_t, kFrameStatCount> taken_base{};
};

} // namespace

std::string_view FrameStatName(FrameStat stat) {
    const size_t index = static_cast<size_t>(stat);
    // The bounds check keeps a value outside the enum from reading past the table.
    return index < kFrameStatCount ? kFrameStatNames[index] : "?";
}

FrameStatCounters& ProcessFrameStatCounters() {
    // A single instance matters: a second one would drain the same sources, and each would then
    // report only a part.
    static ProcessCounters counters;
    return counters;
}

// Adds user and system time. A line that is cut short or malformed gives 0, the same answer as for
// a thread that has used no time yet.
uint64_t ThreadCpuNsFromStatLine(std::string_view line, long ticks_per_second) {
    // The command name (field 2) may hold spaces and parentheses: count from its last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string_view::npos || ticks_per_second <= 0) {
        return 0;
    }
    // For "7 (a) b) S 1" this leaves " S 1", so the state is the first field the loop meets.
    std::string_view rest = line.substr(close + 1);
    uint64_t ticks[2] = {};
    // After the name: field 3 is the state; utime and stime are fields 14 and 15.
    for (int field = 3; field <= 15; ++field) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return 0;
        }
        rest.remove_prefix(start);
        // The last field on a line has no space after it; the minimum then takes all that remains.
        const size_t end = std::min(rest.find(' '), rest.size());
        if (field >= 14) {
            const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end,
                                                   ticks[field - 14]);
            // from_chars stops at the first character that is not a digit and still reports
            // success, so without the pointer check "12x" would pass as 12.
            if (ec != std::errc{} || ptr != rest.data() + end) {
                return 0;
            }
        }
        rest.remove_prefix(end);
    }
    // With 250 user and 50 system ticks at 100 per second, 300 * 1,000,000,000 / 100 gives
    // 3,000,000,000 ns. Multiplying first keeps fractions of a second, and the 128-bit type holds
    // the product, which outgrows 64 bits from about 18.4 billion ticks.
    const unsigned __int128 ns = (static_cast<unsigned __int128>(ticks[0]) + ticks[1]) *
                                 1'000'000'000u / static_cast<unsigned long>(ticks_per_second);
    // A result too large for 64 bits is clamped rather than wrapped to a small number.
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

uint64_t ThreadCpuNsFromSchedstatLine(std::string_view line) {
    // "<ns on the processor> <ns waiting to run> <time slices>"
    const size_t end = std::min(line.find(' '), line.size());
    uint64_t ns = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + end, ns);
    // The first field must consist of digits alone: "123456 789 10" gives 123456, while an empty
    // line or a leading space leaves end at 0 and gives 0.
    return ec == std::errc{} && end != 0 && ptr == line.data() + end ? ns : 0;
}

uint64_t ThreadCpuNs(uint32_t tid) {
    if (tid == 0) {
        return 0;
    }
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::string line;
    // Nanoseconds where the kernel keeps scheduler statistics; else clock ticks (10 ms).
    if (std::ifstream schedstat(task + "/schedstat"); std::getline(schedstat, line)) {
        // Zero can mean a malformed line as well as no recorded time, so the stat file is asked
        // before 0 is returned.
        if (const uint64_t ns = ThreadCpuNsFromSchedstatLine(line); ns != 0) {
            return ns;
        }
    }
    std::ifstream file(task + "/stat");
    // A thread that has ended no longer has this file, and the answer drops to 0; a caller that
    // subtracts two readings must allow for the later one being smaller.
    if (!std::getline(file, line)) {
        return 0;
    }
    return ThreadCpuNsFromStatLine(line, sysconf(_SC_CLK_TCK));
}

} // namespace Libraries::VideoOut

#pragma once
// The counters the frame statistics read: one list, each counter a load (its running value) and
// a take (its value, reset to 0). The process's counters are the ones the GPU subsystems already
// keep; a counter whose subsystem is not built yet reads 0.
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace Libraries::VideoOut {

// Nanoseconds unless named otherwise. HotPages is a signed gauge stored in two's complement.
#define DUSKREND_FRAME_STAT_COUNTERS(X)                                                          \
    X(ReadbackWait) X(TickWait) X(RecorderWait) X(HostCopyWait) X(CopyThreadBlocked)            \
    X(HostCopies) X(Compiles) X(CompileTime) X(CaptureTime) X(WorkersTime) X(SyncWaitTime)      \
    X(SnapshotsTime) X(GpuCaptureWaitTime) X(PendingDraws) X(BuildWaits) X(BuildWaitTime)       \
    X(GarbageCollection) X(ReadFaults) X(ReadFaultTime) X(WriteFaultTime) X(ProtectionFaults)  \
    X(WriteFaults) X(MergedWriteFaults) X(HotPages) X(ResidentTime) X(BufferUploadBytes)        \
    X(ImagesRegistered) X(ImageUploadBytes) X(ImageRefreshTime) X(ImageCreateTime) X(Draws)     \
    X(Dispatches) X(RecorderSyncs) X(Submissions) X(GpuIdleTime) X(ProtectCalls)                \
    X(ProtectPages) X(WriteRevokingCalls) X(WriteRevokingPages) X(ProtectTime)                  \
    X(GpuThreadUserUs) X(GpuThreadKernelUs) X(GpuThreadPreempted) X(GpuThreadWaits)             \
    X(GpuThreadPageFaults) X(StagingTime) X(HostCopyWaitMsIn) X(GuestCopyBytes)                 \
    X(GuestCopyThreadTime) X(GuestCopyCpuTime) X(GuestCopyKernelUs) X(GuestCopyPageFaults)

enum class FrameStat : uint8_t {
#define DUSKREND_FRAME_STAT_ENUM(name) name,
    DUSKREND_FRAME_STAT_COUNTERS(DUSKREND_FRAME_STAT_ENUM)
#undef DUSKREND_FRAME_STAT_ENUM
        Count
};
inline constexpr size_t kFrameStatCount = static_cast<size_t>(FrameStat::Count);
std::string_view FrameStatName(FrameStat stat);

class FrameStatCounters {
public:
    virtual ~FrameStatCounters() = default;
    virtual uint64_t Load(FrameStat stat) = 0;
    // One atomic exchange with 0 where the counter is an atomic of its own.
    virtual uint64_t Take(FrameStat stat) = 0;
    // User plus kernel CPU time of the command processor's thread, ns; 0 when unknown.
    virtual uint64_t GpuThreadCpuNs() = 0;
};

// Plain atomics: what tests drive, and the shape of a counter set a subsystem may keep.
class AtomicFrameStatCounters final : public FrameStatCounters {
public:
    uint64_t Load(FrameStat stat) override { return At(stat).load(std::memory_order_relaxed); }
    uint64_t Take(FrameStat stat) override { return At(stat).exchange(0); }
    uint64_t GpuThreadCpuNs() override { return gpu_thread_cpu_ns.load(); }
    void Add(FrameStat stat, uint64_t value) { At(stat).fetch_add(value); }
    std::atomic<uint64_t>& At(FrameStat stat) { return values[static_cast<size_t>(stat)]; }

    std::atomic<uint64_t> gpu_thread_cpu_ns{0};

private:
    std::array<std::atomic<uint64_t>, kFrameStatCount> values{};
};

// The process's counters, gathered from the subsystems that keep them.
FrameStatCounters& ProcessFrameStatCounters();

// Fields 14 and 15 (user and system clock ticks) of a procfs stat line, in nanoseconds for
// ticks_per_second; 0 when the line does not have them.
uint64_t ThreadCpuNsFromStatLine(std::string_view line, long ticks_per_second);
// The first field of a procfs schedstat line (nanoseconds on the processor); 0 when it has none.
uint64_t ThreadCpuNsFromSchedstatLine(std::string_view line);
// The thread's CPU time in nanoseconds, from /proc/self/task/<tid>/schedstat, or from its stat
// line in clock ticks where there is no schedstat; 0 for tid 0 or a failed read.
uint64_t ThreadCpuNs(uint32_t tid);

} // namespace Libraries::VideoOut

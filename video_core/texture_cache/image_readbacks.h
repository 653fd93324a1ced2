#pragma once
// Deferred image readbacks: recorded copies of GPU-written images whose bytes wait in staging
// buffers until the GPU has run them and somebody needs them (or a later pass finds them done).
// Meanwhile their guest pages stay watched, so a CPU access that could see stale bytes faults and
// waits. Holds the queue, its limits, the readback statistics and their periodic profile.
//
// Threads: the queue, its byte count and the plain counters are guarded by Mutex(); the pending
// flag and the generation are atomics read without it; the per-source statistics are atomics.
// The waits themselves run on a GPU-work thread: other threads hand them to the device's
// command-processor thread and block.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <source_location>
#include <string>

#include "common/unique_function.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace VideoCore {

class PageManager;
enum class ReadbackSource : uint8_t;

struct ReadbackSettings {
    bool deferred = false;
    bool stale = false;
    bool perf_diag = false;
    bool frame_stats = false;
};
// DUSKREND_DEFERRED_READBACK and DUSKREND_STALE_READBACK as they are now (stale only with
// deferred), DUSKREND_PERF_DIAG and DUSKREND_FRAME_STATS as first read in the process.
ReadbackSettings ReadbackSettingsFromEnv();
// The line DUSKREND_VERBOSE prints at construction, newline included.
std::string ReadbackStartLine(const ReadbackSettings& settings);
// A vk::Format value's enumerator name ("R8G8B8A8Unorm"), or "invalid ( <hex> )".
std::string FormatValueName(uint32_t format);

inline constexpr uint64_t kReadbackQueueLimit = 64;
inline constexpr uint64_t kReadbackBytesLimit = 64ull << 20;
// Stale mode: CPU writes beside readbacks up to this size do not wait for them.
inline constexpr uint64_t kReadbackByteRuleLimit = 65536;
// Bit of the runtime's switched-off fast paths: stale mode's exact overlap for uploads and frees.
inline constexpr uint64_t kNoExactReadbacks = 1ull << 59;
inline constexpr size_t kReadbackSourceCount = 11;
inline constexpr size_t kReadbackImageSlots = 16;

struct PendingReadback {
    uint64_t guest_address = 0;
    uint64_t size = 0;
    uint64_t tick = 0;
    Vulkan::StagingBufferRef staging{};
    bool active = true;
    bool watched = true;
    // The range widened to whole 4 KiB pages, for the page-granular overlap.
    uint64_t page_begin = 0;
    uint64_t page_end = 0;
};

// One recorded copy of an image into a dedicated staging buffer.
struct ImageDownload {
    uint64_t guest_address = 0;
    uint64_t size = 0;
    Vulkan::StagingBufferRef staging{};
};

// What the queue needs of the device; tests inject ticks and guest memory.
class ReadbackDevice {
public:
    virtual ~ReadbackDevice() = default;
    virtual uint64_t CurrentTick() = 0;
    virtual uint64_t KnownGpuTick() = 0;
    virtual void RefreshGpuTick() = 0;
    virtual void Finish(std::source_location where) = 0;
    virtual void WaitTick(uint64_t tick, std::source_location where) = 0;
    // Invalidates the staging range and writes its first `size` bytes to guest memory through the
    // runtime's host view (the watched pages stay protected).
    virtual void WriteBack(uint64_t address, const Vulkan::StagingBufferRef& staging,
                           uint64_t size) = 0;
    virtual void FreeStaging(const Vulkan::StagingBufferRef& staging) = 0;
    // Runs `work` on the command-processor thread; returns once it has run.
    virtual void RunOnGpuThread(Common::UniqueFunction<void> work) = 0;
    // Steady-clock nanoseconds.
    virtual uint64_t NowNs() = 0;
};

struct ReadbackImageFacts {
    uint64_t address = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits = 0;
    uint32_t format = 0;
};

class ImageReadbacks {
public:
    ImageReadbacks(ReadbackDevice& device, PageManager* page_manager, ReadbackSettings settings);
    ImageReadbacks(const ImageReadbacks&) = delete;
    ImageReadbacks& operator=(const ImageReadbacks&) = delete;

    const ReadbackSettings& Settings() const { return settings; }

    // Waits until every pending readback overlapping [addr, addr + size) is in guest memory; true
    // when there was one to wait for.
    bool Resolve(uint64_t addr, uint64_t size, bool on_gpu_thread, ReadbackSource source);
    bool IsPending(uint64_t addr, uint64_t size);
    uint64_t Generation() const;
    void Cancel(uint64_t addr, uint64_t size, bool exact);

    // The queue's lock; the download set's lock is taken after it.
    std::mutex& Mutex() { return mutex; }
    // Mutex() held for the next four.
    // Writes every completed readback in queue order; whether any bytes are still pending.
    bool Retire();
    // Before recording an image of `size` bytes: waits for all and retires when it would not fit.
    void MakeRoom(uint64_t size);
    // Queues a recorded copy and watches its pages, or completes it at once when it would pass a
    // limit.
    void Admit(const ImageDownload& download, const ReadbackImageFacts& facts);
    // The profile lines when statistics are on and 5 s have passed since the last ones.
    void MaybePrintProfile();
    // The profile lines; resets what they report.
    std::string TakeProfile();

    // The owner's destruction: every active entry reaches guest memory.
    void FinishAll();

    struct Counters {
        uint64_t queued = 0;
        uint64_t completed = 0;
        uint64_t waits = 0;
        uint64_t canceled = 0;
        uint64_t peak = 0;
        uint64_t byte_rule = 0;
        uint64_t exact_skips = 0;
    };
    Counters GetCounters();
    uint64_t PendingBytes();
    size_t QueueSize();
    bool HasPending() const { return has_pending.load(std::memory_order_acquire); }
    // Process-wide readback wait time for the frame statistics (DUSKREND_FRAME_STATS).
    static std::atomic<uint64_t>& WaitNanoseconds();

private:
    struct SourceStats {
        std::atomic<uint64_t> hits{0};
        std::atomic<uint64_t> waits{0};
        std::atomic<uint64_t> wait_ns{0};
        std::atomic<uint64_t> max_wait_ns{0};
        std::atomic<uint64_t> bytes{0};
    };
    struct ImageStats {
        uint64_t address = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bits = 0;
        uint32_t copies = 0;
        uint32_t cpu_accesses = 0;
        uint32_t format = 0;
    };

    bool IsExact(ReadbackSource source) const;
    // The last active, watched entry over the request; null when none.
    const PendingReadback* FindLast(uint64_t addr, uint64_t size, bool exact) const;
    void WaitStep(uint64_t addr, uint64_t size, ReadbackSource source, bool exact);
    void Unwatch(PendingReadback& entry);
    void CompleteNow(const ImageDownload& download);

    ReadbackDevice& device;
    PageManager* page_manager;
    const ReadbackSettings settings;

    std::mutex mutex;
    std::deque<PendingReadback> queue;
    uint64_t pending_bytes = 0;
    std::atomic<bool> has_pending{false};
    std::atomic<uint64_t> generation{0};
    Counters counters;
    uint64_t last_profile_ns = 0;
    std::array<SourceStats, kReadbackSourceCount> source_stats;
    std::array<ImageStats, kReadbackImageSlots> image_stats{};
};

} // namespace VideoCore

/*
 * Gathers counters about the buffer cache and prints them as two separate reports, each at most
 * about every five seconds and from within a recording call, as there is no timer. OnObtain paces
 * the buffer report, whose windows OnStream and OnArena fill, without a lock. For the readback
 * report, RecordWriter remembers which GPU writer last wrote a page, and RecordReadback joins that
 * with the last fault and the wait time. Those two maps have a mutex each, since other threads use
 * them. Printing a report resets its counters.
 */
#include "video_core/buffer_cache/buffer_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/gpu_log.h"
#include "video_core/buffer_cache/region_tracker.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"

namespace VideoCore {
namespace {

constexpr int64_t kReportNs = 5'000'000'000;
// Compared with addr >> 28, so it selects the 256 MiB starting at 0x1040000000; these get finer
// windows and reuse counting.
constexpr uint64_t kHotWindow = 0x104;
constexpr uint64_t kMaxReadbackLines = 8;

// Per thread, so threads asking for buffers at the same time do not overwrite each other's writer.
// It starts at 0, "unknown".
thread_local uint64_t current_writer = 0;

// The reports keep the C runtime's printf formats.
template <typename... Args>
std::string Printf(const char* format, Args... args) {
    // The first call only measures. The second may write size() + 1 characters, because a string
    // has room for the terminator behind its text.
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(n), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

using ull = unsigned long long;

} // namespace

std::atomic<uint64_t>& ResidentNanoseconds() {
    static std::atomic<uint64_t> nanoseconds{0};
    return nanoseconds;
}

bool StatsFlagFromValue(const char* value) {
    return value != nullptr && value[0] == '1';
}

bool BufferStatsOn() {
    static const bool on = StatsFlagFromValue(std::getenv("DUSKREND_BUFFER_STATS"));
    return on;
}

bool PerfDiagOn() {
    static const bool on = StatsFlagFromValue(std::getenv("DUSKREND_PERF_DIAG"));
    return on;
}

void SetCurrentGpuWriter(uint64_t writer) {
    current_writer = writer;
}

BufferStats& ProcessBufferStats() {
    // Allocated and not deleted, so calls made while the process shuts down still find it.
    static auto* stats = new BufferStats(BufferStatsHooks{
        SteadyClockNs,
        Vulkan::CurrentFrameCounter,
        [] { return current_writer; },
        PageManager::TakeLastGpuFault,
        [](const std::string& line) {
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        },
    });
    return *stats;
}

BufferStats::BufferStats(const BufferStatsHooks& hooks_) : hooks(hooks_) {}

// Hot addresses are keyed by MiB, others by 256 MiB. Adding 2^40 keeps the two apart, since guest
// addresses below 2^40 give plain keys below 4096: 0x1040300000 becomes 2^40 + 0x10403, while
// 0x200000000 becomes 0x20.
uint64_t BufferStats::WindowKey(uint64_t addr) {
    return (addr >> 28) == kHotWindow ? (1ull << 40) + (addr >> 20) : addr >> 28;
}

std::string BufferStats::WriterText(uint64_t writer) {
    static const char* const names[] = {"unknown", "fill", "dma", "hle"};
    if (writer < 4) {
        return names[writer];
    }
    return Printf("shader %016llx", ull{writer}).substr(0, 39);
}

void BufferStats::OnObtain(uint64_t addr, uint64_t size) {
    // The first call just starts the report's clock, so the first interval does not reach back to
    // time zero.
    const int64_t now_first = calls == 0 ? hooks.now_ns() : 0;
    if (calls == 0) {
        last_report = now_first;
    }
    ++calls;
    // The clock is read once in 4096 calls to keep this path cheap; with few calls a report comes
    // later than five seconds, and the rates use the real elapsed time.
    if (calls % 4096 == 0) {
        const int64_t now = hooks.now_ns();
        if (now - last_report >= kReportNs) {
            PrintBufferReport(static_cast<double>(now - last_report) / 1e9);
            last_report = now;
        }
    }
    // Size 0 is excluded because addr + size - 1 would fall below addr.
    if ((addr >> 28) != kHotWindow || size == 0) {
        return;
    }
    const uint64_t frame = hooks.frame();
    for (uint64_t page = addr >> 16; page <= (addr + size - 1) >> 16; ++page) {
        const auto [it, inserted] = last_use.try_emplace(page, frame);
        // A page seen for the first time has no distance yet, and repeated use within one frame
        // counts once.
        if (inserted || it->second == frame) {
            continue;
        }
        const uint64_t d = frame - it->second;
        // The distance is not 0 here, so d - 1 cannot wrap. Distances 1 to 4 have their own
        // bucket; 6 goes to index 4, 12 to index 5 and 17 to index 6.
        const size_t bucket = d <= 4 ? d - 1 : d <= 8 ? 4 : d <= 16 ? 5 : 6;
        ++reuse[bucket];
        it->second = frame;
    }
}

void BufferStats::OnStream(uint64_t addr, uint64_t size) {
    Window& w = windows[WindowKey(addr)];
    ++w.stream_copies;
    w.stream_bytes += size;
}

void BufferStats::OnArena(uint64_t addr, uint64_t size, uint64_t uploaded) {
    Window& w = windows[WindowKey(addr)];
    ++w.arena_bindings;
    w.arena_bytes += size;
    w.uploaded += uploaded;
}

void BufferStats::PrintBufferReport(double s) {
    std::string out = Printf("Buffer stats (%.1f s, per second): region, stream copies/bytes, "
                             "arena bindings, re-uploaded bytes\n",
                             s);
    out += Printf("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu "
                  "%llu %llu %llu %llu\n",
                  ull{reuse[0]}, ull{reuse[1]}, ull{reuse[2]}, ull{reuse[3]}, ull{reuse[4]},
                  ull{reuse[5]}, ull{reuse[6]});
    // last_use is kept, so a distance can span two reports.
    reuse.fill(0);
    for (const auto& [key, w] : windows) {
        const bool hot = key >= (1ull << 40);
        // Reverses WindowKey: 2^40 + 0x10403 gives 0x1040300000 again.
        const uint64_t start = hot ? (key - (1ull << 40)) << 20 : key << 28;
        // Hot windows that streamed and uploaded less than 1 MB per second together are left out,
        // which is 5 MB over five seconds. Other windows are printed whatever their traffic.
        if (hot && static_cast<double>(w.stream_bytes + w.uploaded) < 1e6 * s) {
            continue;
        }
        out += Printf("  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB "
                      "uploads\n",
                      ull{start}, w.stream_copies / s, w.stream_bytes / s / 1e6,
                      w.arena_bindings / s, w.arena_bytes / s / 1e6, w.uploaded / s / 1e6);
    }
    windows.clear();
    hooks.print(out);
}

void BufferStats::RecordWriter(uint64_t addr, uint64_t size) {
    if (size == 0) {
        return;
    }
    const uint64_t writer = hooks.writer();
    const uint64_t first = addr >> 12;
    // At most 1024 pages, 4 MiB, are recorded per request, which bounds the time under the lock.
    // Pages further in keep their earlier writer.
    const uint64_t last = std::min(first + 1023, (addr + size - 1) >> 12);
    std::scoped_lock lock{writer_mutex};
    for (uint64_t page = first; page <= last; ++page) {
        writers[page] = {writer, size};
    }
}

void BufferStats::CountWriteFault(bool on_gpu_bytes) {
    std::scoped_lock lock{readback_mutex};
    ++write_faults;
    write_faults_on_gpu_bytes += on_gpu_bytes ? 1 : 0;
}

void BufferStats::RecordReadback(uint64_t first, uint64_t bytes, uint64_t wait_ns) {
    // Stays at writer 0, "unknown", when no request has recorded the page. The two mutexes are
    // taken one after the other, not nested.
    WriterRecord writer{};
    {
        std::scoped_lock lock{writer_mutex};
        if (const auto it = writers.find(first >> 12); it != writers.end()) {
            writer = it->second;
        }
    }
    const uint64_t last = hooks.take_last_fault();
    // Bit 63 marks a write and the rest is the address. Addresses from 2^35 up are lowered by
    // 2^35, so 0x900000000 and 0x100000000 share a row; the write bit is put back afterwards.
    uint64_t low = last & ~(1ull << 63);
    if (low >= (1ull << 35)) {
        low -= 1ull << 35;
    }
    const uint64_t fault = low | (last & (1ull << 63));
    const int64_t now = hooks.now_ns();
    std::scoped_lock lock{readback_mutex};
    if (last_readback_report == 0) {
        last_readback_report = now;
    }
    // Downloads are grouped by 64 KiB block, fault and writer. Sums add up within a group, while
    // binding keeps the latest size.
    ReadbackRecord& record = readbacks[{first & ~0xFFFFull, fault, writer.writer}];
    ++record.downloads;
    record.bytes += bytes;
    record.wait_ns += wait_ns;
    record.binding = writer.binding;
    if (now - last_readback_report <= kReportNs - 1) {
        return;
    }
    last_readback_report = now;
    std::string out = Printf(
        "Readback: %llu CPU write faults downloaded GPU data, %llu of them on a byte the GPU "
        "wrote\n",
        ull{write_faults}, ull{write_faults_on_gpu_bytes});
    write_faults = 0;
    write_faults_on_gpu_bytes = 0;
    std::vector<std::pair<ReadbackKey, ReadbackRecord>> sorted(readbacks.begin(), readbacks.end());
    // Longest GPU wait first; equal waits keep the map's key order. Groups beyond the printed
    // eight are dropped by the clear below.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.wait_ns > b.second.wait_ns; });
    for (size_t i = 0; i < sorted.size() && i < kMaxReadbackLines; ++i) {
        const auto& [key, r] = sorted[i];
        out += Printf("Readback: 0x%llx from guest %s 0x%llx; %llu downloads, %llu bytes, GPU "
                      "wait %.1f ms; GPU writer %s (%llu-byte binding)\n",
                      ull{key.page}, (key.fault >> 63) ? "write" : "read",
                      ull{key.fault & ~(1ull << 63)}, ull{r.downloads}, ull{r.bytes},
                      r.wait_ns / 1e6, WriterText(key.writer).c_str(), ull{r.binding});
    }
    readbacks.clear();
    hooks.print(out);
}

} // namespace VideoCore

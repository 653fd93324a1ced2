#pragma once
// The buffer cache's diagnostics: the periodic buffer report (DUSKREND_BUFFER_STATS), the GPU
// writer of written pages and the periodic readback report (DUSKREND_PERF_DIAG). None of it
// changes what the cache does. Clock, frame counter, writer and output are injectable.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace VideoCore {

struct BufferStatsHooks {
    int64_t (*now_ns)();          // steady clock
    uint64_t (*frame)();          // the rasterizer's frame counter
    uint64_t (*writer)();         // the calling thread's GPU writer value
    uint64_t (*take_last_fault)(); // the page manager's last GPU fault, taken
    void (*print)(const std::string& line);
};

class BufferStats {
public:
    explicit BufferStats(const BufferStatsHooks& hooks);

    // Buffer report: every ObtainBuffer call, then its stream or arena outcome.
    void OnObtain(uint64_t addr, uint64_t size);
    void OnStream(uint64_t addr, uint64_t size);
    void OnArena(uint64_t addr, uint64_t size, uint64_t uploaded);

    // Writer map: an arena request written by the calling thread's writer.
    void RecordWriter(uint64_t addr, uint64_t size);
    // Readbacks: a CPU write that downloaded GPU data, and whether it hit a GPU-written byte.
    void CountWriteFault(bool on_gpu_bytes);
    // A download of `bytes` staged bytes whose first copy starts at guest `first`.
    void RecordReadback(uint64_t first, uint64_t bytes, uint64_t wait_ns);

    // "unknown", "fill", "dma", "hle" or "shader %016llx", at most 39 characters.
    static std::string WriterText(uint64_t writer);
    const BufferStatsHooks& Hooks() const { return hooks; }

private:
    struct Window {
        uint64_t stream_copies = 0, stream_bytes = 0, arena_bindings = 0, arena_bytes = 0,
                 uploaded = 0;
    };
    struct WriterRecord {
        uint64_t writer = 0;
        uint64_t binding = 0;
    };
    struct ReadbackKey {
        uint64_t page, fault, writer;
        auto operator<=>(const ReadbackKey&) const = default;
    };
    struct ReadbackRecord {
        uint64_t downloads = 0, bytes = 0, wait_ns = 0, binding = 0;
    };

    static uint64_t WindowKey(uint64_t addr);
    void PrintBufferReport(double seconds);

    BufferStatsHooks hooks;
    // Touched only by the thread working in the cache.
    uint64_t calls = 0;
    int64_t last_report = 0;
    std::map<uint64_t, Window> windows;
    std::unordered_map<uint64_t, uint64_t> last_use;
    std::array<uint64_t, 7> reuse{};
    // Shared with readbacks on other threads.
    std::mutex writer_mutex;
    std::unordered_map<uint64_t, WriterRecord> writers;
    std::mutex readback_mutex;
    uint64_t write_faults = 0, write_faults_on_gpu_bytes = 0;
    int64_t last_readback_report = 0;
    std::map<ReadbackKey, ReadbackRecord> readbacks;
};

// Nanoseconds the cache spent making arena blocks resident (memory, binds and page-table
// entries); lookups over blocks already resident add nothing. Read by the frame statistics.
std::atomic<uint64_t>& ResidentNanoseconds();

// A flag's value (null: unset) turns it on only when its first character is '1'.
bool StatsFlagFromValue(const char* value);
// Flags read once.
bool BufferStatsOn();
bool PerfDiagOn();
// The process's statistics: steady clock, the process frame counter, the thread's writer value,
// the page manager's last fault, standard output.
BufferStats& ProcessBufferStats();
// The rasterizer stores the writer of the buffers the thread asks for (1 fill, 2 dma, 3 hle,
// otherwise a shader hash).
void SetCurrentGpuWriter(uint64_t writer);

} // namespace VideoCore

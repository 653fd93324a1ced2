#include "tests/video_core/fuzz/graphics_ring_fuzz_harness.h"

#include <sys/mman.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "runtime/memory/gpu_access.h"
#include "tests/support/fake_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"

namespace GraphicsRingFuzz {
namespace {

struct FuzzStop {};

std::mutex g_log_lock;
std::string g_last_critical;
size_t g_error_lines = 0;

// The stops the interpreter makes on input it cannot run; any other is a finding.
bool AllowedStop(std::string_view message) {
    static constexpr std::string_view kExact[] = {
        "Assertion Failed!",
        "Unreachable code!",
        "Unreachable code!\nWrong PM4 type 1",
        "Assertion Failed!\nNOP hint is missing in CB setup sequence",
        "Assertion Failed!\nNOP hint is missing in DB setup sequence",
    };
    static constexpr std::string_view kPrefix[] = {
        "Unreachable code!\nUnimplemented PM4 type 0, base reg: ",
        "Unreachable code!\nUnknown PM4 type 3 opcode ",
        "Unreachable code!\nUnknown command ",
        "Unreachable code!\nWriteData src_sel = ",
        "Unreachable code!\nInvalid PM4 type ",
    };
    for (const std::string_view exact : kExact) {
        if (message == exact) {
            return true;
        }
    }
    for (const std::string_view prefix : kPrefix) {
        if (message.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void Stop() {
    std::string message;
    {
        std::scoped_lock lock{g_log_lock};
        message = g_last_critical;
    }
    if (!AllowedStop(message)) {
        std::fprintf(stderr, "unexpected GPU stop: %s\n", message.c_str());
        std::abort();
    }
    throw FuzzStop{};
}

bool g_arena_mapped = false;

} // namespace

void ResetArena() {
    if (!g_arena_mapped) {
        void* at = mmap(reinterpret_cast<void*>(kArenaBase), kArenaSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at != reinterpret_cast<void*>(kArenaBase)) {
            std::fprintf(stderr, "cannot map the fuzz arena\n");
            std::abort();
        }
        g_arena_mapped = true;
    }
    // Fillers in the first 4 KiB, where the seeded indirect buffers point; zero after it.
    std::memset(reinterpret_cast<void*>(kArenaBase), 0, kArenaSize);
    std::fill_n(reinterpret_cast<uint32_t*>(kArenaBase), 0x400, 0x80000000u);
}

namespace {

AmdGpu::Liverpool& FuzzLiverpool() {
    static auto* liverpool = new AmdGpu::Liverpool;
    return *liverpool;
}

TestSupport::FakeRasterizer& FuzzRasterizer() {
    static auto* fake = [] {
        auto* f = new TestSupport::FakeRasterizer(false);
        f->pipe = true;
        f->markers = true;
        return f;
    }();
    return *fake;
}

AmdGpu::Liverpool& BeginRun(bool with_rasterizer) {
    AmdGpu::Liverpool& liverpool = FuzzLiverpool();
    liverpool.markers_enabled = true;
    liverpool.AttachRasterizer(with_rasterizer ? &FuzzRasterizer() : nullptr);
    liverpool.pending_writes.clear();
    std::scoped_lock lock{g_log_lock};
    g_error_lines = 0;
    g_last_critical.clear();
    return liverpool;
}

// Runs the tasks one after the other, each for a few resumes: waits on memory nobody changes
// suspend for good. A stop ends the run.
template <typename MakeTask>
RunResult RunTasks(size_t count, MakeTask&& make_task) {
    TestSupport::FakeRasterizer& fake = FuzzRasterizer();
    RunResult result;
    try {
        for (size_t i = 0; i < count; ++i) {
            AmdGpu::Liverpool::Task task = make_task(i);
            for (int resume = 0; resume < 4 && !task.Finished(); ++resume) {
                task.Resume();
                fake.ExecuteHeld(SIZE_MAX);
            }
            // What the pipe still holds runs too, and may stop as well.
            fake.ExecuteHeld(SIZE_MAX);
        }
    } catch (const FuzzStop&) {
        result.stopped = true;
        std::scoped_lock lock{g_log_lock};
        result.stop_message = g_last_critical;
    }
    // Operations queued behind a stop are dropped, as the ended process would drop them.
    fake.DropHeld();
    std::scoped_lock lock{g_log_lock};
    result.error_lines = g_error_lines;
    return result;
}

} // namespace

RunResult RunGraphics(const uint32_t* dcb, size_t dwords, bool with_rasterizer) {
    return RunGraphicsWithCcb({dcb, dwords}, {}, with_rasterizer);
}

RunResult RunGraphicsWithCcb(std::span<const uint32_t> dcb, std::span<const uint32_t> ccb,
                             bool with_rasterizer) {
    AmdGpu::Liverpool& liverpool = BeginRun(with_rasterizer);
    return RunTasks(1, [&](size_t) {
        return AmdGpu::Liverpool::ProcessGraphics(liverpool, dcb, ccb, -1);
    });
}

RunResult RunComputePieces(const std::vector<std::span<const uint32_t>>& pieces,
                           uint32_t ring_dwords, bool with_rasterizer) {
    AmdGpu::Liverpool& liverpool = BeginRun(with_rasterizer);
    const uint64_t ring_base = pieces.empty() ? 0 : reinterpret_cast<uint64_t>(pieces[0].data());
    const uint32_t vqid = liverpool.MapAscQueue(ring_base, kReadPointer, ring_dwords, 1);
    if (vqid == 0) {
        std::fprintf(stderr, "no compute queue left\n");
        std::abort();
    }
    const RunResult result = RunTasks(pieces.size(), [&](size_t i) {
        return AmdGpu::Liverpool::ProcessCompute(liverpool, pieces[i], vqid - 1);
    });
    // Every task has ended: the slot is free again, and its carry with it.
    liverpool.UnmapAscQueue(vqid);
    return result;
}

} // namespace GraphicsRingFuzz

// The arena stands in for mapped guest memory.
uint64_t clamp_to_mapped(uint64_t address, uint64_t size) {
    using namespace GraphicsRingFuzz;
    if (address < kArenaBase || address >= kArenaBase + kArenaSize) {
        return 0;
    }
    return std::min(size, kArenaBase + kArenaSize - address);
}
// Every protection bit, so the GPU's writes land at the guest address itself.
bool guest_range_protection(uint64_t address, uint64_t size, uint32_t* protection) {
    if (clamp_to_mapped(address, size) != size) {
        return false;
    }
    *protection = 0x37;
    return true;
}
uint8_t* guest_host_view(uint64_t address) {
    return clamp_to_mapped(address, 1) == 1 ? reinterpret_cast<uint8_t*>(address) : nullptr;
}
bool write_guest_memory(uint64_t address, const void* source, uint64_t size) {
    if (clamp_to_mapped(address, size) != size) {
        return false;
    }
    std::memcpy(reinterpret_cast<void*>(address), source, size);
    return true;
}
bool duskrend_gpu_neo_mode() {
    return false;
}
void duskrend_gpu_on_process_begin() {}
void duskrend_gpu_on_submit_flush() {}

// The GPU log and stops: errors are counted, the last critical line is kept for the stop.
bool GpuLogFilter(std::string_view, GpuLogLevel level) {
    return level >= GpuLogLevel::Error;
}
void GpuLogWrite(std::string_view log_class, GpuLogLevel level, const char*, int, const char*,
                 std::string_view message) {
    std::scoped_lock lock{GraphicsRingFuzz::g_log_lock};
    if (level == GpuLogLevel::Error) {
        ++GraphicsRingFuzz::g_error_lines;
    } else if (level == GpuLogLevel::Critical && log_class == "Debug") {
        GraphicsRingFuzz::g_last_critical = message;
    }
}
void assert_fail_stop() {
    GraphicsRingFuzz::Stop();
}
void unreachable_stop() {
    GraphicsRingFuzz::Stop();
}
void assert_fail_debug_msg(std::string_view message) {
    LOG_CRITICAL("Debug", "Assertion Failed!\n{}", message);
    GraphicsRingFuzz::Stop();
}

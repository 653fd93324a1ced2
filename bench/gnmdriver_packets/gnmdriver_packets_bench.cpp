// The GnmDriver paths a game calls per draw and per command buffer. The draw builders (an
// automatic draw, an indexed draw and a dispatch, as a draw loop writes them) beside plain stores
// of the same dwords; and the checked submission of one command buffer to the running command
// processor beside handing the same span to the command processor directly.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_draw.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/gnmdriver/gnmdriver_submit.h"
#include "core/platform/interrupt_table.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

namespace G = Libraries::GnmDriver;

constexpr size_t kRingDwords = 1 << 16;
// One iteration's space: 7 dwords for the automatic draw, 10 for the indexed draw and 9 for the
// dispatch, 26 in all.
constexpr uint32_t kBlockDwords = 7 + 10 + 9;

void BM_DrawBuilders(benchmark::State& state) {
    std::vector<uint32_t> ring(kRingDwords);
    size_t at = 0;
    uint32_t n = 0;
    for (auto _ : state) {
        // Wraps before a block would cross the end: 2520 blocks fill 65520 dwords, and the 16 left
        // over are too few for another.
        if (at + kBlockDwords > kRingDwords) {
            at = 0;
        }
        uint32_t* cmd = ring.data() + at;
        G::sceGnmDrawIndexAuto(cmd, 7, n & 0xFFF, 0);
        // The counter feeds the counts and the index address, so the arguments change from one
        // iteration to the next.
        G::sceGnmDrawIndex(cmd + 7, 10, n & 0xFFF, 0x100000 + 2 * n, 0, 1);
        G::sceGnmDispatchDirect(cmd + 17, 9, n & 0xFF, 1, 1, 0);
        at += kBlockDwords;
        ++n;
        // Makes the compiler treat the ring as observed, so the stores cannot be dropped as dead.
        benchmark::ClobberMemory();
    }
    // Three packets are built per iteration, so the reported rate is per builder call, not per
    // block.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_DrawBuilders);

// The peer: the same dwords stored without checks or calls.
void BM_DrawPlainStores(benchmark::State& state) {
    std::vector<uint32_t> ring(kRingDwords);
    size_t at = 0;
    uint32_t n = 0;
    for (auto _ : state) {
        if (at + kBlockDwords > kRingDwords) {
            at = 0;
        }
        uint32_t* c = ring.data() + at;
        const uint32_t count = n & 0xFFF;
        const uint64_t address = 0x100000 + 2 * n;
        // The three groups start at dwords 0, 7 and 17, the same slots the builders get. Only 20
        // of the 26 dwords are stored: 5, 6, 15, 16, 24 and 25 keep their old contents.
        c[0] = 0xC0012D00, c[1] = count, c[2] = 2, c[3] = 0xC0021000, c[4] = 0;
        c[7] = 0xC0042700, c[8] = count, c[9] = static_cast<uint32_t>(address);
        c[10] = static_cast<uint32_t>(address >> 32), c[11] = count, c[12] = 0;
        c[13] = 0xC0021000, c[14] = 0;
        c[17] = 0xC0031502, c[18] = n & 0xFF, c[19] = 1, c[20] = 1, c[21] = 1;
        c[22] = 0xC0021000, c[23] = 0;
        at += kBlockDwords;
        ++n;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_DrawPlainStores);

// A guest range with one mapped page of type-2 fillers, and the module's command processor.
class SubmitWorld {
public:
    static constexpr uint64_t kMiB = 1 << 20;
    static constexpr uint32_t kDcbDwords = 16;

    SubmitWorld() {
        // Reserves 64 MiB without access just to learn a free address, then gives it back.
        // Rounding up to a MiB boundary skips less than 1 MiB, so the 32 MiB guest range still
        // fits inside the probed span.
        void* probe = mmap(nullptr, 64 * kMiB, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        munmap(probe, 64 * kMiB);
        base = (reinterpret_cast<uint64_t>(probe) + kMiB - 1) & ~(kMiB - 1);
        guest_memory_reset_for_test(base, base + 32 * kMiB);
        reset_direct_memory_for_test();
        dcb = base + kMiB;
        {
            // The exclusive lock is held for the mapping alone; the inner scope drops it before
            // the page is filled and the processor is created.
            GuestMemoryExclusive lock;
            map_guest_range(&dcb, 0x10000, kProtCpuRead | kProtCpuWrite | kProtGpuRead, kMapFixed,
                            0, RegionKind::Direct, 0, 0);
        }
        // Every dword becomes 0x80808080, whose top two bits are 2, the packet type of a filler.
        // The page must already be mapped here.
        std::memset(reinterpret_cast<void*>(dcb), 0x80, 0x10000);
        G::command_processor = std::make_unique<AmdGpu::Liverpool>();
        Platform::InterruptTable::Instance().Register(Platform::InterruptId::GpuIdle, G::OnGpuIdle,
                                                      this);
        G::ResetSubmissionStateForTesting();
    }
    ~SubmitWorld() {
        // The GPU objects are released first, while the interrupt handler is still registered and
        // the command page still mapped. The handler is then removed with the same `this` it was
        // registered under, and the default guest range is put back last.
        G::ReleaseGpuObjects();
        Platform::InterruptTable::Instance().Unregister(Platform::InterruptId::GpuIdle, this);
        reset_direct_memory_for_test();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }

    uint64_t base = 0;
    uint64_t dcb = 0;
};

// Submissions between two frame ends; both submit benchmarks use it, so they drain equally often.
constexpr int kSubmitsPerFrame = 256;

void BM_SubmitExport(benchmark::State& state) {
    SubmitWorld world;
    // The export takes its size in bytes: 16 dwords are 64 bytes.
    const uint32_t size = SubmitWorld::kDcbDwords * 4;
    int in_frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(G::sceGnmSubmitCommandBuffers(1, &world.dcb, &size, nullptr,
                                                               nullptr));
        if (++in_frame == kSubmitsPerFrame) {
            // Ending the frame and spinning until submissions are allowed again happens with the
            // timer stopped, so the measured time is the submit call and the counter check, not
            // the wait for the processor.
            state.PauseTiming();
            G::sceGnmSubmitDone();
            while (G::sceGnmAreSubmitsAllowed() == 0) {
            }
            in_frame = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SubmitExport);

// The peer: the same span handed to the command processor without checks, locks or frame state.
void BM_SubmitGraphicsDirect(benchmark::State& state) {
    SubmitWorld world;
    // Here the length is in dwords, 16, where the export is given 64 bytes for the same memory.
    const std::span<const uint32_t> span{reinterpret_cast<const uint32_t*>(world.dcb),
                                         SubmitWorld::kDcbDwords};
    // `world` must come first, since its constructor creates the processor this refers to.
    AmdGpu::Liverpool& processor = *G::command_processor;
    int in_frame = 0;
    for (auto _ : state) {
        processor.SubmitGraphics(span, {});
        if (++in_frame == kSubmitsPerFrame) {
            state.PauseTiming();
            processor.NotifySubmitDone();
            // Spins until the processor's own count of queued submissions reaches zero, again
            // outside the timed part, so the next 256 start with an empty queue.
            while (processor.queued_submissions.load() != 0) {
            }
            in_frame = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SubmitGraphicsDirect);

} // namespace

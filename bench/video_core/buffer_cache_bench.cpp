// Buffer-cache lookups, uploads and readbacks on lavapipe over the runtime's guest memory, beside
// their peers in the same run: a hash-map lookup over the same addresses, memcpy of the same
// bytes, and for readbacks also the bare GPU copy and wait that any readback needs. A frame of
// constant-record copies on the recorder thread, batched or one command each, beside memcpy of
// the same bytes; the stream buffer's fresh pages met by the head, made resident ahead, or
// written before (an early lap); and record copies over a short or a long lap.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/video_core/page_manager_doubles.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/pages_ahead.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

constexpr uint64_t kGuestBase = 0x3F000000;
constexpr uint64_t kGuestSize = 16ull << 20;

struct World {
    World() {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        guest_memory_reset_for_test(kGuestBase, kGuestBase + kGuestSize);
        reset_direct_memory_for_test();
        {
            GuestMemoryExclusive lock;
            uint64_t placed = kGuestBase;
            map_guest_range(&placed, kGuestSize, kProtCpuRead | kProtCpuWrite, kMapFixed, 0,
                            RegionKind::Direct, 0, 0);
        }
        std::memset(reinterpret_cast<void*>(kGuestBase), 0x3C, kGuestSize);
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        page_manager = std::make_unique<VideoCore::PageManager>(
            &faults, std::make_unique<BenchDoubles::NoProtect>(VideoCore::TrackedRange{0, 4ull << 30}));
        cache = std::make_unique<VideoCore::BufferCache>(*instance, *scheduler, *runtime, nullptr,
                                                         texture_cache, *page_manager);
        scheduler->SetOnSubmit([this](Vulkan::SubmitInfo& info) {
            runtime->FlushBarriers();
            cache->SubmitPendingArenaBinds(info);
        });
    }
    void Submit() {
        Vulkan::SubmitInfo info{};
        scheduler->Flush(info);
        runtime->TickStagingPool();
    }
    BenchDoubles::AllMapped faults;
    VideoCore::TextureCache texture_cache;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<VideoCore::PageManager> page_manager;
    std::unique_ptr<VideoCore::BufferCache> cache;
};

World& TheWorld() {
    static World* world = new World(); // lives until the process ends
    return *world;
}

void BM_ObtainWrittenArena4K(benchmark::State& state) {
    World& w = TheWorld();
    w.cache->ObtainBuffer(kGuestBase, 256 * 4096, true);
    w.Submit();
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.cache->ObtainBuffer(kGuestBase + (i++ % 256) * 4096, 4096, true));
    }
    w.scheduler->Finish();
}
BENCHMARK(BM_ObtainWrittenArena4K);

void BM_ObtainStreamRead256(benchmark::State& state) {
    World& w = TheWorld();
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            w.cache->ObtainBuffer(kGuestBase + 8 * (1 << 20) + (i % 1024) * 256, 256, false));
        if (++i % 65536 == 0) {
            w.Submit();
        }
    }
    w.scheduler->Finish();
}
BENCHMARK(BM_ObtainStreamRead256);

void BM_PeerUnorderedMapFind(benchmark::State& state) {
    std::unordered_map<uint64_t, VideoCore::Buffer*> map;
    for (uint64_t i = 0; i < 1024; ++i) {
        map.emplace(kGuestBase + i * 256, nullptr);
    }
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(kGuestBase + (i++ % 1024) * 256));
    }
}
BENCHMARK(BM_PeerUnorderedMapFind);

void BM_Upload4MiBCpuModified(benchmark::State& state) {
    World& w = TheWorld();
    const uint64_t addr = kGuestBase + 4 * (1 << 20);
    const uint32_t size = 4 << 20;
    w.cache->ObtainBuffer(addr, size, false);
    w.scheduler->Finish();
    for (auto _ : state) {
        w.cache->GetMemoryTracker().MarkCpuModified(addr, size);
        w.cache->ObtainBuffer(addr, size, false);
        DuskRendCopy::WaitIdle();
        state.PauseTiming();
        w.Submit();
        w.scheduler->Finish();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Upload4MiBCpuModified)->UseRealTime();

void BM_PeerMemcpy4MiB(benchmark::State& state) {
    TheWorld(); // maps the guest bytes
    const uint64_t size = 4 << 20;
    std::vector<uint8_t> target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), reinterpret_cast<const void*>(kGuestBase), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PeerMemcpy4MiB);

// A CPU write into a GPU-written page: the 512 KiB around it come back (GPU copy, wait, write
// into guest memory) before the store lands.
void BM_WriteFaultReadback512K(benchmark::State& state) {
    World& w = TheWorld();
    const uint64_t addr = kGuestBase + 12 * (1 << 20);
    const uint32_t size = 512 << 10;
    for (auto _ : state) {
        state.PauseTiming();
        w.cache->ObtainBuffer(addr, size, true);
        w.Submit();
        w.scheduler->Finish();
        state.ResumeTiming();
        w.cache->InvalidateMemory(addr + 100, 8, true);
        *reinterpret_cast<volatile uint64_t*>(addr + 100) = state.iterations();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteFaultReadback512K)->UseRealTime();

void BM_PeerMemcpy512K(benchmark::State& state) {
    TheWorld();
    const uint64_t size = 512 << 10;
    std::vector<uint8_t> source(size, 0x5A);
    for (auto _ : state) {
        std::memcpy(reinterpret_cast<void*>(kGuestBase + 12 * (1 << 20)), source.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PeerMemcpy512K);

// The device layer's floor under a readback: the same 512 KiB copied from the arena into a
// staging buffer and waited for, without the cache's bookkeeping or the write into guest memory.
void BM_PeerGpuCopyAndWait512K(benchmark::State& state) {
    World& w = TheWorld();
    const uint64_t addr = kGuestBase + 12 * (1 << 20);
    const uint32_t size = 512 << 10;
    const auto [arena, offset] = w.cache->ObtainBuffer(addr, size, true);
    w.Submit();
    w.scheduler->Finish();
    for (auto _ : state) {
        const Vulkan::StagingBufferRef staging = w.runtime->GetStagingPool().Request(
            size, VideoCore::MemoryUsage::HostCached, 0, false);
        const vk::BufferCopy copy{offset, staging.offset, size};
        w.runtime->CopyBuffer(arena, staging.buffer, std::span(&copy, 1));
        w.scheduler->Finish();
        staging.buffer->Invalidate(staging.offset, size);
        benchmark::DoNotOptimize(staging.mapped_data[size - 1]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PeerGpuCopyAndWait512K)->UseRealTime();

// A game frame's constant records: 2,000 stream reads of 64 bytes at their own addresses, each
// followed by a draw's command; timed is the recorder thread's run of what was recorded (the
// copies), as WaitRecorder hands it over and waits for it. Arg 1: one command per copy.
constexpr uint32_t kFrameDraws = 2000;
constexpr uint32_t kRecordBytes = 64;

void BM_FrameOfRecordCopies(benchmark::State& state) {
    World& w = TheWorld();
    set_gpu_disabled_optimizations_mask(state.range(0) ? Vulkan::kOneCommandPerGuestCopy : 0);
    const uint64_t records = kGuestBase + 4 * (1 << 20);
    uint64_t frame = 0;
    const auto record_frame = [&] {
        // New bytes every frame, as a game rewrites its records.
        std::memset(reinterpret_cast<void*>(records), static_cast<int>(frame++), 256 * kFrameDraws);
        for (uint32_t draw = 0; draw < kFrameDraws; ++draw) {
            benchmark::DoNotOptimize(w.cache->ObtainBuffer(records + draw * 256, kRecordBytes, false));
            w.scheduler->Record([](vk::CommandBuffer) {});
        }
    };
    // Past the stream buffer's first lap, whose fresh pages would fall to whichever ran first.
    for (int warm = 0; warm < 48; ++warm) {
        record_frame();
        w.scheduler->WaitRecorder();
        w.Submit();
        w.scheduler->Finish();
    }
    for (auto _ : state) {
        state.PauseTiming();
        record_frame();
        state.ResumeTiming();
        w.scheduler->WaitRecorder();
        state.PauseTiming();
        w.Submit();
        state.ResumeTiming();
    }
    w.scheduler->Finish();
    set_gpu_disabled_optimizations_mask(0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrameDraws));
}
BENCHMARK(BM_FrameOfRecordCopies)->Arg(0)->Arg(1)->UseRealTime()->Iterations(40);

void BM_PeerMemcpyRecords(benchmark::State& state) {
    TheWorld();
    std::vector<uint8_t> target(kFrameDraws * 256);
    const auto* records = reinterpret_cast<const uint8_t*>(kGuestBase + 4 * (1 << 20));
    for (auto _ : state) {
        for (uint32_t draw = 0; draw < kFrameDraws; ++draw) {
            std::memcpy(target.data() + draw * 256, records + draw * 256, kRecordBytes);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrameDraws));
}
BENCHMARK(BM_PeerMemcpyRecords);

// A game frame's draws as their buffer reads go: each reads its own 64-byte record at a new
// address (a copy into the ring) and, Arg 0, the frame's one 12-byte index range, which after
// its first copy compares the range with that copy in place; Arg 1, a record read before in the
// submission, the in-place compare of the constant records; Arg 2, nothing more. Per draw; the
// difference from Arg 2 is the repeated read's cost. Beside them the bare compare of the index
// bytes with a copy (BM_PeerIndexCompare).
constexpr uint32_t kIndexBytes = 12;

void BM_RepeatedReadAmongRecords(benchmark::State& state) {
    World& w = TheWorld();
    const int64_t repeated_read = state.range(0);
    const uint64_t indices = kGuestBase + 3 * (1 << 20);
    const uint64_t records = kGuestBase + 4 * (1 << 20);
    const uint64_t shared_record = records + 256 * kFrameDraws;
    const auto frame = [&] {
        for (uint32_t draw = 0; draw < kFrameDraws; ++draw) {
            benchmark::DoNotOptimize(
                w.cache->ObtainBuffer(records + draw * 256, kRecordBytes, false));
            if (repeated_read == 0) {
                benchmark::DoNotOptimize(w.cache->ObtainIndexBuffer(indices, kIndexBytes));
            } else if (repeated_read == 1) {
                benchmark::DoNotOptimize(w.cache->ObtainBuffer(shared_record, kRecordBytes, false));
            }
        }
    };
    // Past the stream buffer's first lap, whose fresh pages would fall to whichever ran first.
    for (int warm = 0; warm < 48; ++warm) {
        frame();
        w.Submit();
        w.scheduler->Finish();
    }
    for (auto _ : state) {
        frame();
        state.PauseTiming();
        w.Submit();
        w.scheduler->Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrameDraws));
}
BENCHMARK(BM_RepeatedReadAmongRecords)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_PeerIndexCompare(benchmark::State& state) {
    TheWorld();
    const uint64_t indices = kGuestBase + 3 * (1 << 20);
    std::vector<uint8_t> copy(kIndexBytes);
    std::memcpy(copy.data(), reinterpret_cast<const void*>(indices), kIndexBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(guest_memory_equals(indices, copy.data(), kIndexBytes));
    }
}
BENCHMARK(BM_PeerIndexCompare);

// 64-byte records written over 2 MiB of a fresh shared-memory mapping, as the stream buffer's
// head writes them. Arg 0: every page faulted in by the head; 1: made resident ahead of the head
// 256 KiB at a time; 2: the head laps over 256 KiB it wrote before (an early lap).
void BM_StreamHeadPages(benchmark::State& state) {
    constexpr uint64_t kBytes = 2ull << 20;
    constexpr uint64_t kLap = 256ull << 10;
    const int64_t mode = state.range(0);
    for (auto _ : state) {
        const int fd = memfd_create("stream head", 0);
        if (fd < 0 || ftruncate(fd, kBytes) != 0) {
            state.SkipWithError("no shared memory");
            return;
        }
        auto* base = static_cast<uint8_t*>(
            mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        VideoCore::PagesAhead ahead;
        ahead.Reset(base, kBytes, mode == 1 ? kLap : 0);
        for (uint64_t at = 0; at < kBytes; at += kRecordBytes) {
            const uint64_t offset = mode == 2 ? at % kLap : at;
            ahead.Reach(offset + kRecordBytes);
            std::memset(base + offset, static_cast<int>(at), kRecordBytes);
        }
        benchmark::ClobberMemory();
        munmap(base, kBytes);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_StreamHeadPages)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// A frame's 2,000 records rewritten, then copied 64 bytes at a time into a shared-memory ring
// whose head starts again at the given lap (KiB), as the stream buffer's early lap does: over a
// lap of 4 MiB the head meets lines long out of the cache; over 256 KiB it keeps to warm ones.
// BM_PeerMemcpyRecords copies the same records into one fixed target.
void BM_StreamLapRecordCopies(benchmark::State& state) {
    constexpr uint64_t kBytes = 4ull << 20;
    const uint64_t lap = static_cast<uint64_t>(state.range(0)) << 10;
    const int fd = memfd_create("stream lap", 0);
    if (fd < 0 || ftruncate(fd, kBytes) != 0) {
        state.SkipWithError("no shared memory");
        return;
    }
    auto* ring = static_cast<uint8_t*>(
        mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0));
    std::vector<uint8_t> records(kFrameDraws * kRecordBytes);
    uint64_t head = 0;
    uint8_t frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(records.data(), frame++, records.size());
        state.ResumeTiming();
        for (uint32_t draw = 0; draw < kFrameDraws; ++draw) {
            if (head + kRecordBytes > lap) {
                head = 0;
            }
            std::memcpy(ring + head, records.data() + draw * kRecordBytes, kRecordBytes);
            head += kRecordBytes;
        }
        benchmark::ClobberMemory();
    }
    munmap(ring, kBytes);
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrameDraws));
}
BENCHMARK(BM_StreamLapRecordCopies)->ArgName("lap_kib")->Arg(256)->Arg(4096);

} // namespace

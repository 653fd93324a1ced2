// Copy-pool throughput beside one thread copying the same bytes with memcpy.
// Run once as is (the default worker count) and once with DUSKREND_COPY_THREADS
// set to the usable processor count.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"

namespace {

// Times moving 64 MiB between two shared buffers, cut into items of 4 KiB to 4 MiB. The pool
// variant packs each copy's pointers and length into an item, pushes the items, flushes the batch
// and waits until the pool is idle, so that an iteration ends with its copies done. The peer runs
// the same loop with memcpy on the calling thread.
constexpr size_t kTotalBytes = 64ull << 20;

struct Buffers {
    Buffers() : source(kTotalBytes, 0x5a), destination(kTotalBytes, 0) {}
    std::vector<uint8_t> source; // filled: every page is touched before timing
    std::vector<uint8_t> destination;
};

Buffers& TheBuffers() {
    static Buffers buffers;
    return buffers;
}

struct CopyPayload {
    const uint8_t* from;
    uint8_t* to;
    uint64_t bytes;
};
static_assert(sizeof(CopyPayload) == 24);

DuskRendCopy::Item CopyItem(const uint8_t* from, uint8_t* to, uint64_t bytes) {
    DuskRendCopy::Item item{};
    item.run = [](const DuskRendCopy::Item* self) {
        CopyPayload payload;
        // Copied out rather than cast, so nothing depends on how the payload bytes are typed or
        // aligned.
        std::memcpy(&payload, self->payload, sizeof(payload));
        std::memcpy(payload.to, payload.from, payload.bytes);
    };
    const CopyPayload payload{from, to, bytes};
    std::memcpy(item.payload, &payload, sizeof(payload));
    item.size = bytes;
    return item;
}

void BM_CopyPool(benchmark::State& state) {
    const size_t item_bytes = static_cast<size_t>(state.range(0));
    Buffers& buffers = TheBuffers();
    for (auto _ : state) {
        // The registered sizes (4 KiB, 32 KiB, 256 KiB, 2 MiB, 4 MiB) all divide 64 MiB, so the
        // last item ends exactly at the buffers' end; 4 KiB gives 16,384 items.
        for (size_t offset = 0; offset < kTotalBytes; offset += item_bytes) {
            DuskRendCopy::Push(CopyItem(buffers.source.data() + offset,
                                        buffers.destination.data() + offset, item_bytes));
        }
        DuskRendCopy::FlushBatch();
        DuskRendCopy::WaitIdle();
        benchmark::DoNotOptimize(buffers.destination.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
    state.counters["workers"] = DuskRendCopy::WorkerCount();
}

void BM_SingleThreadMemcpy(benchmark::State& state) {
    const size_t item_bytes = static_cast<size_t>(state.range(0));
    Buffers& buffers = TheBuffers();
    for (auto _ : state) {
        for (size_t offset = 0; offset < kTotalBytes; offset += item_bytes) {
            std::memcpy(buffers.destination.data() + offset, buffers.source.data() + offset,
                        item_bytes);
        }
        benchmark::DoNotOptimize(buffers.destination.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// Wall time is what counts, because CPU time spent by the workers is not this thread's.
BENCHMARK(BM_CopyPool)->RangeMultiplier(8)->Range(4 << 10, 4 << 20)->UseRealTime();
BENCHMARK(BM_SingleThreadMemcpy)->RangeMultiplier(8)->Range(4 << 10, 4 << 20)->UseRealTime();

} // namespace

// The descriptor readers with a full snapshot table (the draw's stage is the last entry, so the
// search scans all six), beside copying the same dwords out of the flat buffer by their
// locations (the floor: one select per dword, no search and no checks).
#include <array>
#include <cstring>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"

namespace {

using namespace Shader;

// The snapshot table holds raw pointers into this object, so while the table is filled the object
// must not be copied or moved and flat must not reallocate.
struct Stages {
    std::array<Info, kMaxStageSnapshots> infos;
    std::vector<uint32_t> flat = std::vector<uint32_t>(64, 0x90000000);
    BufferBinding buffer;
    ImageBinding image;

    Stages() {
        StageSnapshotTable& table = CurrentStageSnapshots();
        for (uint32_t i = 0; i < kMaxStageSnapshots; ++i) {
            // The entries share one flat buffer and differ only in the Info address they carry.
            table.entries[i] = {&infos[i], flat.data(), 16, flat.data(), 64, 0x1000};
        }
        table.count = kMaxStageSnapshots;
        buffer.sharp_locations = {16, 17, 18, 19};
        // Bits 0 to 2 are set, so BM_CopyBufferDwords takes dwords 0 to 2 from flat[16], flat[17]
        // and flat[18]; bit 3 is clear, so dword 3 comes from sharp_dwords[3] and location 19 goes
        // unread there.
        buffer.location_mask = 0x7;
        buffer.address_pattern = 2;
        image.sharp_locations = {20, 21, 22, 23, 24, 25, 26, 27};
        image.location_mask = 0xFF;
    }
    // Emptying the table here, before infos and flat are destroyed, keeps its entries from being
    // used once their pointers dangle.
    ~Stages() {
        CurrentStageSnapshots().count = 0;
    }
    // Returned by reference because the last table entry holds this element's own address, which a
    // copy would not have.
    const Info& Last() const {
        return infos.back();
    }
};

void BM_GetBufferSharp(benchmark::State& state) {
    Stages stages;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetBufferSharp(stages.buffer, stages.Last()));
    }
}
BENCHMARK(BM_GetBufferSharp);

void BM_CopyBufferDwords(benchmark::State& state) {
    Stages stages;
    for (auto _ : state) {
        std::array<uint32_t, 4> out;
        const uint32_t* flat = stages.flat.data();
        // Makes the pointer opaque to the compiler in each iteration, so the loads through it
        // cannot be hoisted out of the timed loop.
        benchmark::DoNotOptimize(flat);
        for (size_t i = 0; i < 4; ++i) {
            out[i] = (stages.buffer.location_mask >> i) & 1
                         ? flat[stages.buffer.sharp_locations[i]]
                         : stages.buffer.sharp_dwords[i];
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_CopyBufferDwords);

void BM_GetImageSharp(benchmark::State& state) {
    Stages stages;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetImageSharp(stages.image, stages.Last()));
    }
}
BENCHMARK(BM_GetImageSharp);

void BM_CopyImageDwords(benchmark::State& state) {
    Stages stages;
    for (auto _ : state) {
        std::array<uint32_t, 8> out;
        const uint32_t* flat = stages.flat.data();
        benchmark::DoNotOptimize(flat);
        for (size_t i = 0; i < 8; ++i) {
            out[i] = (stages.image.location_mask >> i) & 1 ? flat[stages.image.sharp_locations[i]]
                                                           : stages.image.sharp_dwords[i];
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_CopyImageDwords);

} // namespace

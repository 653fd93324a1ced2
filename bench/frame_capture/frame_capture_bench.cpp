// What the capture costs the rasterizer on every draw while no capture runs: the hook site's
// state test, and IsDisplayBuffer with 16 registered buffers (lock-free) and with 40 (the lock
// and the full list for a miss). The peer is an empty call in another file.
#include <cstdint>

#include <benchmark/benchmark.h>

#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/capture/frame_capture_testing.h"

uint64_t FrameCaptureBenchEmptyCall(uint64_t value);

namespace {

void BM_EmptyCall(benchmark::State& state) {
    uint64_t value = 1;
    for (auto _ : state) {
        value = FrameCaptureBenchEmptyCall(value);
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_EmptyCall);

// The rasterizer's draw path: test the state word, call the hook only when not idle.
void BM_IdleHookSite(benchmark::State& state) {
    FrameCapture::ResetForTesting(true);
    uint64_t hash = 1;
    for (auto _ : state) {
        if (FrameCapture::CurrentState() != FrameCapture::State::Idle) {
            FrameCapture::RecordDraw(hash, hash, 3, 1, "");
        }
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_IdleHookSite);

// A miss: every registered buffer is compared.
void BM_IsDisplayBuffer(benchmark::State& state) {
    FrameCapture::ResetForTesting(true);
    for (int64_t i = 1; i <= state.range(0); ++i) {
        FrameCapture::RegisterDisplayBuffer(static_cast<uint64_t>(i) * 0x100000);
    }
    uint64_t address = 0xdead0000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(address);
        benchmark::DoNotOptimize(FrameCapture::IsDisplayBuffer(address));
    }
}
BENCHMARK(BM_IsDisplayBuffer)->Arg(16)->Arg(40);

} // namespace

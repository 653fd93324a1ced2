// One 8-channel float buffer of 256 frames converted and downmixed to stereo s16, the hot path
// of every game audio call, beside a memcpy of the same input bytes in the same run.
#include <cmath>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/services/audio_out/audio_mix.h"

namespace {

std::vector<float> EightChannelBuffer() {
    std::vector<float> samples(256 * 8);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.4f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    }
    return samples;
}

void BM_DownmixEightFloatToStereoS16(benchmark::State& state) {
    const std::vector<float> in = EightChannelBuffer();
    std::vector<int16_t> out(256 * 2);
    AudioMixJob job;
    job.channels = 8;
    job.is_float = true;
    job.output_float = false;
    job.output_channels = 2;
    job.frames = 256;
    float peaks[8] = {};
    for (auto _ : state) {
        audio_mix_buffer(job, in.data(), out.data(), peaks);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size() * 4));
}

void BM_MemcpyEightFloatBuffer(benchmark::State& state) {
    const std::vector<float> in = EightChannelBuffer();
    std::vector<float> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size() * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size() * 4));
}

} // namespace

BENCHMARK(BM_DownmixEightFloatToStereoS16);
BENCHMARK(BM_MemcpyEightFloatBuffer);

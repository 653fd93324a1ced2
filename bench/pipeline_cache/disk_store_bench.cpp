// The disk store on the GPU thread and at start-up: building and queuing one permutation's
// metadata record beside copying the same bytes, and parsing a pipeline-binary file beside
// hashing its bytes once (the checksum every parse must compute).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_file.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"

namespace {

struct SampleStage {
    Shader::Info info;
    Shader::StageSpecialization spec;
    std::vector<uint32_t> spirv = std::vector<uint32_t>(2048, 0x07230203);
    SampleStage() {
        info.pgm_hash = 0xBEEF;
        info.flat_buffer.assign(16, 1);
        spec.info = &info;
        spec.buffers.resize(8);
        spec.images.resize(4);
    }
};

void BM_SaveStageRecords(benchmark::State& state) {
    char pattern[] = "/tmp/duskrend-store-bench-XXXXXX";
    const std::filesystem::path folder = mkdtemp(pattern);
    SampleStage stage;
    {
        Storage::BlobStore store;
        store.OpenAt(folder, "BENCH");
        uint64_t n = 0;
        for (auto _ : state) {
            const std::string name = Vulkan::MetadataBlobName(n & 15);
            store.Save(Storage::BlobType::Spirv, name, stage.spirv);
            store.Save(Storage::BlobType::Metadata, name,
                       Vulkan::BuildMetadataRecord(stage.info, stage.spec, n, 0, stage.spirv, 13));
            if (++n % 256 == 0) {
                // The I/O thread's work is not the GPU thread's: keep the queue short off the
                // clock.
                state.PauseTiming();
                store.WaitIdle();
                state.ResumeTiming();
            }
        }
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveStageRecords);

// Peer: copying the SPIR-V words and a record's bytes, the least a queued save does.
void BM_CopyStageBytes(benchmark::State& state) {
    SampleStage stage;
    const std::vector<uint8_t> record =
        Vulkan::BuildMetadataRecord(stage.info, stage.spec, 1, 0, stage.spirv, 13);
    for (auto _ : state) {
        std::vector<uint32_t> words = stage.spirv;
        std::vector<uint8_t> bytes = record;
        benchmark::DoNotOptimize(words.data());
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_CopyStageBytes);

std::vector<uint8_t> SampleBinaryFile() {
    const std::vector<uint8_t> global = {1, 2, 3, 4};
    const std::vector<uint8_t> pipeline = {5, 6};
    const std::vector<Vulkan::PipelineBinaryEntry> entries = {
        {{1}, std::vector<uint8_t>(48 << 10, 7), 0}, {{2}, std::vector<uint8_t>(16 << 10, 9), 0}};
    return Vulkan::SerializePipelineBinaries(global, pipeline, 0, entries, 1);
}

void BM_ParsePipelineBinaryFile(benchmark::State& state) {
    const std::vector<uint8_t> file = SampleBinaryFile();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Vulkan::ParsePipelineBinaryFile(file).valid);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParsePipelineBinaryFile);

// Peer: one XXH3 over the file, which the checksum check alone costs.
void BM_HashPipelineBinaryFile(benchmark::State& state) {
    const std::vector<uint8_t> file = SampleBinaryFile();
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH3_64bits(file.data(), file.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_HashPipelineBinaryFile);

} // namespace

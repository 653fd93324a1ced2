// Run 2's foreground warm-up of N stored compute pipelines beside compiling the same N from their
// GCN code (one program at N addresses with N hashes), in the same process on lavapipe. Two
// programs: llvm-mc-14's tiny cs_user_data_sum, and llc-14's cs_valu_loop of about 370
// instructions (a loop, buffer loads, VALU math) where translation has real work. Both start from
// a fresh pipeline cache, made outside the timed part; the counter is milliseconds per pipeline.
// On lavapipe both are mostly the driver's pipeline creation (no pipeline binaries to reuse), so
// the warm-up saves only the translation and emission.
#include <sys/mman.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

constexpr uint32_t kPipelines = 8;
constexpr uint64_t kSlot = 0x1000;
// Registers hold 40-bit program addresses: the code lives below 1 TiB.
constexpr uint64_t kCodeBase = uint64_t{0xF0} << 32;

// Each program's code gets its own range, so its N hashes are its own too.
uint64_t NextCodeOffset() {
    static uint64_t offset = 0;
    const uint64_t mine = offset;
    offset += kSlot * kPipelines;
    return mine;
}

// Hands the cache the programs' binary information; the programs are the cache's own lookups.
struct HostCode final : Vulkan::ProgramSource {
    Vulkan::PipelineCache* cache = nullptr;
    uint32_t words = 0;
    std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
        return Vulkan::BinaryInfo{words, 0xB0000000 + (address - kCodeBase) / kSlot};
    }
    Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext& context, Shader::HwStage hw,
                                         uint32_t slot, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings& bindings) override {
        return cache->GetProgram(context, hw, slot, params, bindings);
    }
};

struct WarmUpBench {
    explicit WarmUpBench(const std::string& program) {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
        std::ifstream file(std::filesystem::path(PIPELINE_PROGRAM_DIR) / (program + ".bin"),
                           std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), {}};
        code = mmap(reinterpret_cast<void*>(kCodeBase + NextCodeOffset()), kSlot * kPipelines,
                    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1,
                    0);
        if (code == MAP_FAILED || bytes.empty()) {
            std::abort();
        }
        for (uint32_t i = 0; i < kPipelines; ++i) {
            std::memcpy(static_cast<char*>(code) + i * kSlot, bytes.data(), bytes.size());
        }
        if (bytes.size() > kSlot) {
            std::abort();
        }
        code_base = reinterpret_cast<uint64_t>(code);
        source.words = static_cast<uint32_t>(bytes.size() / 4);
        // Two V#s of 4096 four-float records (s[0:3] read, s[4:7] written) and a count of 16.
        const uint32_t buffer[4] = {0, 0, 4096, 0x00027FAC};
        for (uint32_t i = 0; i < 8; ++i) {
            regs->reg_array[Vulkan::PipelineRegs::COMPUTE_USER_DATA_0 + i] = buffer[i % 4];
        }
        regs->reg_array[Vulkan::PipelineRegs::COMPUTE_USER_DATA_0 + 8] = 16;
        regs->reg_array[Vulkan::PipelineRegs::COMPUTE_PGM_RSRC2] = 9u << 1; // nine user SGPRs
        char pattern[] = "/tmp/duskrend-warm-up-bench-XXXXXX";
        folder = mkdtemp(pattern);
        // Run 1: every pipeline compiled and stored.
        store = std::make_unique<Storage::BlobStore>();
        store->OpenAt(folder, "CUSA00001");
        auto first = NewCache(true);
        first->CheckCacheProfile();
        DispatchAll(*first);
        first.reset();
        store.reset();
        store = std::make_unique<Storage::BlobStore>();
        store->OpenAt(folder, "CUSA00001");
    }
    ~WarmUpBench() {
        store.reset();
        scheduler.reset();
        instance.reset();
        munmap(code, kSlot * kPipelines);
        std::filesystem::remove_all(folder);
    }
    std::unique_ptr<Vulkan::PipelineCache> NewCache(bool with_store) {
        auto cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, regs.get(), 12);
        if (with_store) {
            cache->SetBlobStore(store.get());
        }
        source.cache = cache.get();
        cache->GetKeyContext().programs = &source;
        return cache;
    }
    void DispatchAll(Vulkan::PipelineCache& cache) {
        using namespace Vulkan::PipelineRegs;
        for (uint32_t i = 0; i < kPipelines; ++i) {
            const uint64_t address = code_base + i * kSlot;
            regs->reg_array[COMPUTE_PGM_LO] = static_cast<uint32_t>(address >> 8);
            regs->reg_array[COMPUTE_PGM_LO + 1] = static_cast<uint32_t>(address >> 40);
            regs->reg_array[COMPUTE_NUM_THREAD_X] = 64;
            regs->reg_array[COMPUTE_NUM_THREAD_X + 1] = 1;
            regs->reg_array[COMPUTE_NUM_THREAD_X + 2] = 1;
            if (!cache.GetComputePipeline()) {
                std::abort();
            }
        }
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
    std::unique_ptr<Storage::BlobStore> store;
    std::filesystem::path folder;
    void* code = nullptr;
    uint64_t code_base = 0;
    HostCode source;
};

// Function-local statics, each made on first use: destroyed at exit before the Vulkan loader's
// own state (a static map made before them would outlive it).
WarmUpBench& Bench(const std::string& program) {
    if (program == "cs_user_data_sum") {
        static WarmUpBench tiny{program};
        return tiny;
    }
    static WarmUpBench valu_loop{program};
    return valu_loop;
}

void SetPerPipeline(benchmark::State& state, double total_ms) {
    const double pipelines = static_cast<double>(state.iterations()) * kPipelines;
    state.counters["ms_per_pipeline"] = pipelines > 0 ? total_ms / pipelines : 0.0;
}

double ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_WarmUpStoredPipelines(benchmark::State& state, const char* program) {
    WarmUpBench& bench = Bench(program);
    double total_ms = 0;
    for (auto _ : state) {
        auto cache = bench.NewCache(true);
        const auto start = std::chrono::steady_clock::now();
        cache->WarmUp({});
        const double ms = ElapsedMs(start);
        total_ms += ms;
        state.SetIterationTime(ms / 1e3);
        if (cache->CompiledModules() != 0) {
            state.SkipWithError("the warm-up compiled");
            return;
        }
    }
    SetPerPipeline(state, total_ms);
}
BENCHMARK_CAPTURE(BM_WarmUpStoredPipelines, tiny, "cs_user_data_sum")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_WarmUpStoredPipelines, valu_loop, "cs_valu_loop")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The same with the warm-up's worker pool (DUSKREND_PARALLEL_WARMUP): the driver's pipeline
// creation spread over the foreground workers.
void BM_WarmUpStoredPipelinesInParallel(benchmark::State& state, const char* program) {
    WarmUpBench& bench = Bench(program);
    setenv("DUSKREND_PARALLEL_WARMUP", "1", 1);
    double total_ms = 0;
    for (auto _ : state) {
        auto cache = bench.NewCache(true);
        const auto start = std::chrono::steady_clock::now();
        cache->WarmUp({});
        const double ms = ElapsedMs(start);
        total_ms += ms;
        state.SetIterationTime(ms / 1e3);
        if (cache->CompiledModules() != 0) {
            state.SkipWithError("the warm-up compiled");
            break;
        }
    }
    unsetenv("DUSKREND_PARALLEL_WARMUP");
    SetPerPipeline(state, total_ms);
}
BENCHMARK_CAPTURE(BM_WarmUpStoredPipelinesInParallel, tiny, "cs_user_data_sum")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_WarmUpStoredPipelinesInParallel, valu_loop, "cs_valu_loop")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_CompileFromGcnCode(benchmark::State& state, const char* program) {
    WarmUpBench& bench = Bench(program);
    double total_ms = 0;
    for (auto _ : state) {
        auto cache = bench.NewCache(false);
        const auto start = std::chrono::steady_clock::now();
        bench.DispatchAll(*cache);
        const double ms = ElapsedMs(start);
        total_ms += ms;
        state.SetIterationTime(ms / 1e3);
        if (cache->CompiledModules() != kPipelines) {
            state.SkipWithError("not every program compiled");
            return;
        }
    }
    SetPerPipeline(state, total_ms);
}
BENCHMARK_CAPTURE(BM_CompileFromGcnCode, tiny, "cs_user_data_sum")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_CompileFromGcnCode, valu_loop, "cs_valu_loop")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

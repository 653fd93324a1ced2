// Shader permutations queued on the worker pools, on lavapipe: queueing with full pools,
// failed captures, publication of several compilations in one call, the frame-based wait,
// permutation indexes, IR pool recycling and the pools after the cache finished compiling.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/pipeline_cache/program_memory_fixture.h"
#include "tests/pipeline_cache/stand_in_recompiler.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace PipelineCacheTest {
namespace {

using Shader::HwStage;
using Shader::SwStage;

constexpr uint32_t kQueuedEnd[] = {0xBF810000}; // s_endpgm

// Holds every worker of a pool inside a job until released.
class PoolBlocker {
public:
    // Enqueues one job per worker. A job that has started cannot leave before Open, so no worker
    // can take two of them, and a count equal to the number of workers proves that the whole pool
    // is occupied.
    void Block(Vulkan::AsyncCompiler& pool, uint32_t workers) {
        for (uint32_t i = 0; i < workers; ++i) {
            ASSERT_TRUE(pool.Enqueue(
                [this] {
                    // The lock is held from the increment to the wait, which releases it so that
                    // the other jobs and Block can count. The predicate also covers spurious
                    // wakeups.
                    std::unique_lock lock{mutex};
                    ++running;
                    changed.notify_all();
                    changed.wait(lock, [this] { return open; });
                    // Counted down under the lock and announced, because Open sleeps until this
                    // reaches zero.
                    --running;
                    changed.notify_all();
                },
                true));
        }
        std::unique_lock lock{mutex};
        // The time limit turns a pool that never starts the jobs into a test failure instead of a
        // hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return running == workers; }));
    }
    // Call this after Block: with a free worker the empty jobs would drain as they arrive, and the
    // loop might not reach the refusal that ends it.
    void Fill(Vulkan::AsyncCompiler& pool) {
        while (pool.Enqueue([] {}, false)) {
        }
    }
    // Returns once every blocked job has left, so that the blocker may go.
    void Open() {
        std::unique_lock lock{mutex};
        // Never set back to false, so a blocker serves for one round; a job starting after this
        // passes straight through its wait.
        open = true;
        changed.notify_all();
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(10), [this] { return running == 0; }));
    }

private:
    // Guards both the job count and the open flag.
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t running = 0;
    bool open = false;
};

class AsyncShaders : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        // Construction output is swallowed. The capture has to end again below, since GoogleTest
        // allows one stdout capture at a time and a later test starts its own.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        // Zeroed registers give each test the same starting state. The cache gets the raw pointer,
        // and a test below changes a register after construction to steer it.
        regs->reg_array.fill(0);
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, regs.get(), 12);
        user_data.fill(0);
    }
    void TearDownOnLavapipe() override {
        // The reverse of construction, as the cache and scheduler were built on the instance. The
        // validation messages are checked last, so those raised by destruction count too.
        cache.reset();
        scheduler.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    // The hash is chosen by the test and not computed from the code, so programs sharing the same
    // code words can still be distinct to the cache.
    Shader::ShaderParams Params(uint64_t hash, std::span<const uint32_t> code = kQueuedEnd) {
        Shader::ShaderParams params;
        params.user_data = user_data.data();
        params.code = code;
        params.hash = hash;
        return params;
    }
    // Registers a translation with a single buffer under the hash before the program is requested;
    // the buffer counts checked later come from it.
    Vulkan::Program& StandInProgram(uint64_t hash) {
        stand_in.AddProgram(hash, BufferSharp(0x10000, 16, 64));
        return cache->ProgramFor(HwStage::Compute, SwStage::Compute, Params(hash));
    }
    // Returns whether the compilation was queued. The hash is taken from the program itself, so
    // the parameters cannot name a different one. First compilations pass no specialization here,
    // later permutations pass one.
    bool Queue(Vulkan::Program& program, uint64_t permutation, bool first,
               const Shader::StageSpecialization* spec = nullptr,
               std::span<const uint32_t> code = kQueuedEnd) {
        const Shader::RuntimeInfo runtime_info = cache->BuildRuntimeInfo(
            cache->GetKeyContext(), HwStage::Compute, SwStage::Compute);
        return cache->QueueShader(program, HwStage::Compute, SwStage::Compute,
                                  Params(program.info.pgm_hash, code), runtime_info, {},
                                  permutation, first, spec);
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
    std::unique_ptr<Vulkan::PipelineCache> cache;
    std::array<uint32_t, 16> user_data{};
    StandInRecompiler stand_in;
};

TEST_F(AsyncShaders, QueuedPermutationsArePublishedIntoTheirPrograms) {
    cache->SetModuleTranslator(stand_in.Translator());
    // Three finished compilations leave in one call although removal moves the list.
    std::vector<Vulkan::Program*> queued;
    for (uint64_t hash : {0xA5000001ull, 0xA5000002ull, 0xA5000003ull}) {
        Vulkan::Program& program = StandInProgram(hash);
        ASSERT_TRUE(Queue(program, 0, true));
        // Holds however fast the workers are: a finished result waits in the pending list until
        // this thread publishes it.
        EXPECT_EQ(program.pending.size(), 1u);
        EXPECT_TRUE(program.modules.empty());
        queued.push_back(&program);
    }
    EXPECT_EQ(cache->PendingShaders(), 3u);
    // Unlike the pending count, this is a running total that publication does not lower, which is
    // why a later test compares differences.
    EXPECT_EQ(cache->ShadersQueued(), 3u);
    // With true the call waits for compilations that are still running, so nothing may be pending
    // right after it.
    cache->PublishShaders(true);
    EXPECT_EQ(cache->PendingShaders(), 0u);
    for (Vulkan::Program* program : queued) {
        EXPECT_TRUE(program->pending.empty());
        ASSERT_EQ(program->modules.size(), 1u);
        EXPECT_TRUE(program->modules[0].module);
        // The specialization must refer to the program's own record, since the compilation that
        // carried it has just left the pending list.
        EXPECT_EQ(program->modules[0].spec.info, &program->info);
        // The first compilation's translation became the program's own record.
        EXPECT_EQ(program->info.buffers.size(), 1u);
        ASSERT_NE(program->published_info, nullptr);
        EXPECT_EQ(program->published_info->buffers.size(), 1u);
    }
}

TEST_F(AsyncShaders, FullPoolsRefuseTheQueue) {
    cache->SetModuleTranslator(stand_in.Translator());
    const Vulkan::WorkerCounts workers = cache->GetWorkerCounts();
    struct Case {
        const char* name;
        bool capture_pool;
    };
    const Case cases[] = {{"compile pool holding 64", false}, {"capture pool holding 8", true}};
    uint64_t hash = 0xA5100001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::AsyncCompiler& pool =
            c.capture_pool ? *cache->CapturePool() : *cache->CompilePool();
        PoolBlocker blocker;
        // The order matters: the workers are occupied first, then the queue is filled. The held
        // jobs have already left the queue, so the queued count alone reaches the capacity.
        blocker.Block(pool, c.capture_pool ? workers.capture : workers.compile);
        blocker.Fill(pool);
        EXPECT_EQ(pool.QueuedJobs(), pool.Capacity());
        Vulkan::Program& program = StandInProgram(hash);
        // One full pool is enough for a refusal, even though the other pool is idle in both cases.
        EXPECT_FALSE(Queue(program, 0, true));
        EXPECT_EQ(cache->PendingShaders(), 0u);
        EXPECT_TRUE(program.pending.empty());
        // Zero calls show that the refusal comes before translation, so no captured work is thrown
        // away.
        EXPECT_EQ(stand_in.Calls(hash), 0u);
        // A full pool is a passing condition, so the program must stay eligible for the workers.
        EXPECT_FALSE(program.gpu_thread_only);
        blocker.Open();
        ++hash;
    }
}

TEST_F(AsyncShaders, FailedCapturesMarkTheProgramOrThePermutation) {
    cache->SetModuleTranslator(stand_in.Translator());
    struct Case {
        const char* name;
        bool first;
    };
    const Case cases[] = {{"first compilation", true}, {"later permutation", false}};
    uint64_t hash = 0xA5200001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::Program& program = StandInProgram(hash);
        // Makes translation fail from the first call on, so the capture step is the one that
        // breaks.
        stand_in.FailFrom(hash, 1);
        Shader::StageSpecialization spec;
        TestSupport::GpuLogCapture capture("Render.Vulkan:error");
        // The failure is already known when the call returns, so queueing waits for the capture;
        // the compile step, in contrast, reports later through publication.
        EXPECT_FALSE(Queue(program, c.first ? 0 : 1, c.first, c.first ? nullptr : &spec));
        EXPECT_EQ(cache->PendingShaders(), 0u);
        // A failed first compilation marks the whole program. A failed later permutation leaves
        // the program alone and records just its specialization, so other permutations can still
        // use the workers.
        EXPECT_EQ(program.gpu_thread_only, c.first);
        EXPECT_EQ(program.gpu_thread_specs.size(), c.first ? 0u : 1u);
        if (!c.first) {
            EXPECT_EQ(program.gpu_thread_specs[0].info, &program.info);
        }
        std::vector<std::string> lines;
        for (const TestSupport::GpuLogLine& line : capture.Take()) {
            lines.push_back(line.message);
        }
        // The text names the hash and permutation, so the second case looks for 0xa5200002/1.
        // Other error lines are tolerated.
        EXPECT_THAT(lines, testing::Contains(fmt::format(
                               "duskrend: shader {:#x}/{} capture failed: stand-in translation 1 "
                               "of {:#x} fails; retrying on the GPU thread",
                               hash, c.first ? 0 : 1, hash)));
        ++hash;
    }
}

TEST_F(AsyncShaders, DrawsWaitForAShaderFromTheFrameAfterItWasQueued) {
    cache->SetModuleTranslator(stand_in.Translator());
    Vulkan::Program& program = StandInProgram(0xA5300001);
    ASSERT_TRUE(Queue(program, 0, true));
    // A borrowed pointer: the program's pending list owns the compilation, and the successful wait
    // below removes it, so it must not be used after that.
    Vulkan::AsyncShaderCompilation* pending = program.pending.front().get();
    // Asking twice within the queueing frame must neither block nor count as a wait.
    EXPECT_FALSE(cache->WaitForShader(program, pending));
    EXPECT_FALSE(cache->WaitForShader(program, pending));
    EXPECT_EQ(cache->ShaderWaits(), 0u);
    Vulkan::AdvanceFrameCounter();
    // One frame later the call blocks until the module is ready and publishes it itself, with no
    // separate publishing call.
    EXPECT_TRUE(cache->WaitForShader(program, pending));
    EXPECT_EQ(cache->ShaderWaits(), 1u);
    EXPECT_EQ(program.modules.size(), 1u);
    EXPECT_EQ(cache->PendingShaders(), 0u);
    // All bits set means that no wait is in progress.
    EXPECT_EQ(program.wait_start_frame, ~uint64_t{0});
    // Without a compilation the program's own start frame counts.
    EXPECT_FALSE(cache->WaitForShader(program, nullptr));
    // The first call only notes the current frame, and the call in the next frame succeeds. The
    // counter outlives a single test, so it is compared with its current value and not with a
    // constant.
    EXPECT_EQ(program.wait_start_frame, Vulkan::CurrentFrameCounter());
    Vulkan::AdvanceFrameCounter();
    EXPECT_TRUE(cache->WaitForShader(program, nullptr));
}

TEST_F(AsyncShaders, NextPermutationIndexFillsGapsOnlyWithDiskShaders) {
    Vulkan::Program& program = StandInProgram(0xA5400001);
    const vk::Device device = instance->GetDevice();
    // Filling slots 0 and 2 leaves a hole at 1 in a list of three.
    for (size_t slot : {size_t{0}, size_t{2}}) {
        program.InsertModule(Vulkan::CompileSPV(BuildDoublingModule(), device), {}, slot);
    }
    struct Case {
        bool disk;
        uint64_t expected;
    };
    // In disk mode the hole at 1 is handed out; otherwise the next index is the one past the end,
    // 3.
    for (const Case& c : {Case{true, 1}, Case{false, 3}}) {
        cache->SetDiskMode(c.disk);
        EXPECT_EQ(cache->NextPermutationIndex(program), c.expected) << c.disk;
    }
    // An index a pending compilation uses is skipped.
    cache->SetModuleTranslator(stand_in.Translator());
    Shader::StageSpecialization spec;
    // Permutation 3 is now taken although the module list still has three entries, so the next
    // index must be 4.
    ASSERT_TRUE(Queue(program, 3, false, &spec));
    cache->SetDiskMode(false);
    EXPECT_EQ(cache->NextPermutationIndex(program), 4u);
    cache->PublishShaders(true);
    // Publication placed the module at index 3. Slot 1 is still an empty entry and counts towards
    // the four.
    EXPECT_EQ(program.modules.size(), 4u);
}

TEST_F(AsyncShaders, RecompilerPathRecyclesItsPools) {
    // No translator is installed in this test, so the real recompiler runs and uses IR pools.
    std::ifstream file(std::filesystem::path(PIPELINE_PROGRAM_DIR) / "cs_user_data_sum.bin",
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> code(bytes.size() / 4);
    std::memcpy(code.data(), bytes.data(), code.size() * 4);
    // A file that cannot be opened yields no words, which is caught here before the recompiler
    // sees an empty program.
    ASSERT_FALSE(code.empty());
    // The counter is shared outside this cache, so the test measures how far it moves.
    std::atomic<uint64_t>& reused = Vulkan::GetPipelineLookupCounters().reused_pools;
    const uint64_t reused_before = reused.load();
    // The same code under two hashes makes two programs, which forces a second compilation.
    for (uint64_t hash : {0xA5500001ull, 0xA5500002ull}) {
        Vulkan::Program& program =
            cache->ProgramFor(HwStage::Compute, SwStage::Compute, Params(hash, code));
        ASSERT_TRUE(Queue(program, 0, true, nullptr, code));
        cache->PublishShaders(true);
        ASSERT_EQ(program.modules.size(), 1u);
        EXPECT_TRUE(program.modules[0].module);
        // One set both times: the first compilation gives its pools back, and the second takes
        // that set and returns it.
        EXPECT_EQ(cache->RetainedPools(), 1u);
    }
    // The second compilation took the pools the first gave back.
    EXPECT_EQ(reused.load() - reused_before, 1u);
}

TEST_F(AsyncShaders, NothingIsQueuedAfterFinishing) {
    cache->SetModuleTranslator(stand_in.Translator());
    Vulkan::Program& program = StandInProgram(0xA5600001);
    ASSERT_TRUE(Queue(program, 0, true));
    // Closes the queue for good as well: the program created below is refused before its
    // translation starts.
    cache->FinishCompilations();
    // Finishing published what was queued.
    EXPECT_EQ(cache->PendingShaders(), 0u);
    EXPECT_EQ(program.modules.size(), 1u);
    Vulkan::Program& later = StandInProgram(0xA5600002);
    EXPECT_FALSE(Queue(later, 0, true));
    EXPECT_EQ(stand_in.Calls(0xA5600002), 0u);
}

} // namespace
} // namespace PipelineCacheTest

namespace PipelineCacheTest {
namespace {

// The per-stage lookup of a graphics stage: its first permutation compiles on the workers and
// the draw is skipped only in the frame it was queued; tessellation draws compile at once.
TEST_F(AsyncShaders, GraphicsStageLookupsQueueTheirFirstPermutation) {
    cache->SetModuleTranslator(stand_in.Translator());
    struct Case {
        const char* name;
        uint32_t stages_en;
        bool skipped_first;
    };
    const Case cases[] = {{"vertex and pixel", 0x00, true}, {"tessellation", 0x45, false}};
    uint64_t hash = 0xA5700001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (*regs)[Vulkan::PipelineRegs::VGT_SHADER_STAGES_EN] = c.stages_en;
        stand_in.AddProgram(hash, BufferSharp(0x10000, 16, 64));
        const uint64_t queued = cache->ShadersQueued();
        // Bindings start afresh in each call, so repeated lookups differ only in the state of the
        // cache and the frame.
        const auto lookup = [&] {
            Shader::Backend::Bindings bindings{};
            return cache->GetProgram(cache->GetKeyContext(), HwStage::Pixel, 0, Params(hash),
                                     bindings);
        };
        if (c.skipped_first) {
            // An empty info tells the caller to skip the draw. The second lookup in the same frame
            // must find the pending compilation and not queue another.
            EXPECT_EQ(lookup().info, nullptr);
            EXPECT_EQ(lookup().info, nullptr);
            EXPECT_EQ(cache->ShadersQueued() - queued, 1u);
            Vulkan::AdvanceFrameCounter();
        }
        const Vulkan::StageLookupResult found = lookup();
        ASSERT_NE(found.info, nullptr);
        EXPECT_TRUE(found.module);
        EXPECT_EQ(found.stage_hash, Vulkan::StageHash(hash, 0));
        // The tessellation case obtained its module without the queue. In both cases the program
        // was translated exactly once.
        EXPECT_EQ(cache->ShadersQueued() - queued, c.skipped_first ? 1u : 0u);
        EXPECT_EQ(stand_in.Calls(hash), 1u);
        EXPECT_EQ(lookup().module, found.module);
        ++hash;
    }
}

} // namespace
} // namespace PipelineCacheTest

namespace PipelineCacheTest {
namespace {

TEST_F(AsyncShaders, StatisticsLinesReportTheIntervalSinceTheLastLine) {
    cache->SetModuleTranslator(stand_in.Translator());
    Vulkan::Program& program = StandInProgram(0xA5800001);
    ASSERT_TRUE(Queue(program, 0, true));
    cache->PublishShaders(true);
    // Starts and ends its own stdout capture, so it can be called repeatedly.
    const auto line = [&] {
        testing::internal::CaptureStdout();
        cache->PrintCompilerStats();
        return testing::internal::GetCapturedStdout();
    };
    const std::string quiet = "Compiler stats: capture queue 0, compile queue 0; queue waits: "
                              "capture 0.0 ms, compile 0.0 ms; pools retained 0, reused 0\n";
    // The first line covers a real compilation whose wait times vary, so only the empty queues are
    // compared. Printing it starts a new interval, which lets the next line be matched in full.
    EXPECT_THAT(line(), testing::StartsWith("Compiler stats: capture queue 0, compile queue 0; "));
    // Nothing compiled since: no waits and no reuse on the second line.
    EXPECT_EQ(line(), quiet);
    cache->FinishCompilations();
    // Statistics must still print after finishing, without leftovers from the earlier interval.
    EXPECT_EQ(line(), quiet);
}

} // namespace
} // namespace PipelineCacheTest

namespace PipelineCacheTest {
namespace {

TEST_F(AsyncShaders, FailedCompilationsMarkTheProgramOrThePermutation) {
    cache->SetModuleTranslator(stand_in.Translator());
    // The hook throws in the build step, after the capture has succeeded, so queueing still
    // reports success and the failure surfaces at publication.
    cache->SetBuildHook([](uint64_t) { throw std::bad_alloc(); });
    struct Case {
        const char* name;
        bool first;
    };
    const Case cases[] = {{"first compilation", true}, {"later permutation", false}};
    uint64_t hash = 0xA5900001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::Program& program = StandInProgram(hash);
        Shader::StageSpecialization spec;
        const uint64_t permutation = c.first ? 0 : 1;
        ASSERT_TRUE(Queue(program, permutation, c.first, c.first ? nullptr : &spec));
        // Log capture begins after queueing, so the expected line has to be written during
        // publication, not by the worker at the moment it fails.
        TestSupport::GpuLogCapture capture("Render.Vulkan:error");
        cache->PublishShaders(true);
        EXPECT_EQ(cache->PendingShaders(), 0u);
        EXPECT_TRUE(program.pending.empty());
        EXPECT_TRUE(program.modules.empty());
        EXPECT_EQ(program.gpu_thread_only, c.first);
        ASSERT_EQ(program.gpu_thread_specs.size(), c.first ? 0u : 1u);
        if (!c.first) {
            EXPECT_EQ(program.gpu_thread_specs[0].info, &program.info);
        }
        std::vector<std::string> lines;
        for (const TestSupport::GpuLogLine& line : capture.Take()) {
            lines.push_back(line.message);
        }
        EXPECT_THAT(lines, testing::Contains(fmt::format(
                               "duskrend: shader {:#x}/{} compilation failed: std::bad_alloc; "
                               "retrying on the GPU thread",
                               hash, permutation)));
        ++hash;
    }
}

} // namespace
} // namespace PipelineCacheTest

namespace PipelineCacheTest {
namespace {

// Returns an empty vector when the file cannot be opened, so callers check for that. Bytes beyond
// the last whole word are dropped.
std::vector<uint32_t> ReadProgramWords(const char* name) {
    std::ifstream file(std::filesystem::path(PIPELINE_PROGRAM_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The compile job emits from the fetch shader its capture saw: the guest copy of the fetch
// shader is wiped after the capture, before the held compile worker runs.
TEST_F(AsyncShaders, CompileJobsReadTheFetchShaderTheCaptureSaw) {
    // Away from where the workers' own mappings go.
    GuestArena guest;
    guest.MapBelow40Bits();
    const std::vector<uint32_t> fetch = ReadProgramWords("fetch_position");
    const std::vector<uint32_t> code = ReadProgramWords("vs_position_scaled");
    ASSERT_FALSE(fetch.empty());
    ASSERT_FALSE(code.empty());
    std::memcpy(guest.Arena(0), fetch.data(), fetch.size() * 4);
    // The fetch shader's address goes into two user data words, low half first: 0x1234567000 would
    // be stored as 0x34567000 and 0x12.
    user_data[2] = static_cast<uint32_t>(guest.At(0));
    user_data[3] = static_cast<uint32_t>(guest.At(0) >> 32);
    // V# in s[8:11]: stride 8, three records, 32_32 float, selects (x, y, 0, 1).
    user_data[9] = 8u << 16;
    user_data[10] = 3;
    // The parts combine to 0x5F22C. The selects take three bits each from the lowest up: 0x22C
    // holds 4, 5, 0, 1, meaning x, y, zero, one.
    user_data[11] = 11u << 15 | 7u << 12 | 0x22C;
    constexpr uint64_t kHash = 0xA5800001;
    Vulkan::Program& program =
        cache->ProgramFor(HwStage::Vertex, SwStage::Vertex, Params(kHash, code));
    Shader::RuntimeInfo runtime{SwStage::Vertex, HwStage::Vertex};
    runtime.program_resources.raw = 16u << 16;
    PoolBlocker blocker;
    // Just the compile pool is held. The capture can run, while the compile job has to stay in the
    // queue.
    blocker.Block(*cache->CompilePool(), cache->GetWorkerCounts().compile);
    TestSupport::GpuLogCapture log{"error"};
    ASSERT_TRUE(cache->QueueShader(program, HwStage::Vertex, SwStage::Vertex, Params(kHash, code),
                                   runtime, {}, 0, true, nullptr));
    // Queueing has waited for the capture by now, so the wipe falls between capture and
    // compilation. Done earlier, it would break the capture; after Open, it would race with the
    // compile job.
    std::memset(guest.Arena(0), 0, fetch.size() * 4);
    blocker.Open();
    cache->PublishShaders(true);
    EXPECT_FALSE(program.gpu_thread_only);
    ASSERT_EQ(program.modules.size(), 1u);
    EXPECT_TRUE(program.modules[0].module);
    // Nothing read the wiped copy.
    for (const TestSupport::GpuLogLine& line : TestSupport::GpuLogCapture::Take()) {
        // The first letter is left out so that both spellings, capitalised or not, are found.
        EXPECT_EQ(line.message.find("etch shader"), std::string::npos) << line.message;
    }
    // Comes after publication, when the compile job no longer runs.
    guest.Unmap();
}

} // namespace
} // namespace PipelineCacheTest

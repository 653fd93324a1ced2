// Pipeline warm-up: the worker pool (counts, failures, FIFO, drain), the foreground warm-up
// serially and with a pool, the background warm-up over pump calls, its cancel during reading,
// and the fetch data a background build takes from its stages.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/thread.h"
#include "tests/pipeline_cache/disk_start_fixture.h"
#include "tests/pipeline_cache/overlay_recorder.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_warm_up.h"

namespace PipelineCacheTest {
namespace {

using testing::HasSubstr;
using testing::Not;
using PipelineCacheTest::OverlayRecorder::Call;
using PipelineCacheTest::OverlayRecorder::Setter;
using Vulkan::WarmUpPool;

TEST(WarmUpPool, WorkerCountsByHardwareThreads) {
    struct Row {
        uint32_t hardware;
        uint32_t foreground;
        uint32_t background;
    };
    const Row rows[] = {{1, 1, 1}, {3, 1, 1}, {4, 2, 1}, {5, 3, 3}, {8, 6, 6}, {64, 6, 6}};
    for (const Row& row : rows) {
        EXPECT_EQ(Vulkan::ForegroundWarmUpThreads(row.hardware), row.foreground) << row.hardware;
        EXPECT_EQ(Vulkan::BackgroundWarmUpThreads(row.hardware), row.background) << row.hardware;
    }
}

TEST(WarmUpPool, CountsFailuresAndThrowsAndRunsInOrder) {
    std::vector<int> order;
    std::mutex order_lock;
    {
        TestSupport::GpuLogCapture log("Render.Vulkan:error");
        WarmUpPool pool(1, false);
        for (int i = 0; i < 5; ++i) {
            pool.Enqueue([&, i] {
                std::scoped_lock lock{order_lock};
                order.push_back(i);
                if (i == 1) {
                    throw std::runtime_error("driver said no");
                }
                if (i == 2) {
                    throw 7;
                }
                return i != 3;
            });
        }
        uint32_t ticks = 0;
        pool.WaitIdle([&] { ++ticks; });
        EXPECT_TRUE(pool.Idle());
        EXPECT_EQ(pool.Completed(), 2u);
        EXPECT_EQ(pool.Failed(), 3u);
        const std::vector<TestSupport::GpuLogLine> lines = log.Take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].message, "duskrend: warm-up pipeline failed: driver said no");
        EXPECT_EQ(lines[1].message, "duskrend: warm-up pipeline failed");
    }
    EXPECT_THAT(order, testing::ElementsAre(0, 1, 2, 3, 4));
}

// Named workers carry the runtime's thread-name prefix, as every thread it starts does, so that
// they are told apart from the driver's threads.
TEST(WarmUpPool, NamedWorkersCarryTheRuntimesPrefix) {
    std::promise<std::string> name;
    WarmUpPool pool(1, true);
    pool.Enqueue([&name] {
        name.set_value(CurrentThreadName());
        return true;
    });
    EXPECT_EQ(name.get_future().get(), "duskrend:WarmUp");
    pool.WaitIdle([] {});
}

// Drain discards what is queued and waits for the running job.
TEST(WarmUpPool, DrainDiscardsQueuedJobs) {
    WarmUpPool pool(1, true);
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> ran{0};
    pool.Enqueue([&] {
        started.set_value();
        go.wait();
        ++ran;
        return true;
    });
    for (int i = 0; i < 3; ++i) {
        pool.Enqueue([&] {
            ++ran;
            return true;
        });
    }
    started.get_future().wait();
    ASSERT_EQ(pool.Queued(), 3u);
    std::thread drain([&] { pool.Drain(); });
    // Drain discards the queue first, then waits for the running job.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.Queued() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    release.set_value();
    drain.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(pool.Idle());
}

// The mended rule: a later stage without fetch data keeps the vertex stage's.
TEST(WarmUpFetch, ALaterStageWithoutFetchDataKeepsTheVertexInput) {
    Shader::ParsedFetchShader vertex_fetch;
    vertex_fetch.size = 48;
    vertex_fetch.vertex_offset_sgpr = 4;
    Shader::ParsedFetchShader other_fetch;
    other_fetch.size = 96;
    const std::optional<Shader::ParsedFetchShader> vs{vertex_fetch};
    const std::optional<Shader::ParsedFetchShader> other{other_fetch};
    const std::optional<Shader::ParsedFetchShader> none;
    using Slots = std::array<const std::optional<Shader::ParsedFetchShader>*, 6>;
    struct Row {
        const char* what;
        Slots slots;
        std::optional<Shader::ParsedFetchShader> expected;
    };
    // Slots: 0 fragment, 1 vertex, ..., 4 geometry.
    const Row rows[] = {
        {"vertex then geometry without", {&none, &vs, nullptr, nullptr, &none, nullptr}, vs},
        {"vertex only", {&none, &vs, nullptr, nullptr, nullptr, nullptr}, vs},
        {"no stage has any", {&none, &none, nullptr, nullptr, &none, nullptr}, std::nullopt},
        {"a later stage with its own", {&none, &vs, nullptr, nullptr, &other, nullptr}, other},
        {"no stages", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Vulkan::PickWarmUpFetchShader(row.slots), row.expected) << row.what;
    }
}

class WarmUp : public DiskStartFixture {
protected:
    static constexpr uint64_t kSecondHash = 0xD15C0A02;

    // Run 1 (warm-up mode, nothing stored yet): compiles and stores N compute pipelines.
    void CompilingRun(uint32_t count) {
        NewCache();
        EXPECT_FALSE(cache->CheckCacheProfile());
        for (uint32_t i = 0; i < count; ++i) {
            PointComputeAt(i == 0 ? 0x1000 : 0x3000);
            ASSERT_NE(cache->GetComputePipeline(), nullptr);
        }
        EXPECT_EQ(cache->CompiledModules(), count);
        EndRun();
    }
    void PlaceSecondProgram() {
        const std::vector<uint32_t> code = ReadAssembledProgram("cs_user_data_sum");
        arena.PlaceProgram(0x3000, code, kSecondHash);
    }
    // Every dispatch finds its pipeline ready: nothing translated, emitted or built.
    void ExpectDispatchesReady(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            PointComputeAt(i == 0 ? 0x1000 : 0x3000);
            ASSERT_NE(cache->GetComputePipeline(), nullptr) << i;
        }
        EXPECT_EQ(cache->CompiledModules(), 0u);
        EXPECT_EQ(cache->PipelinesCreated(), 0u);
    }
    std::string Foreground(const std::function<void(uint32_t, uint32_t)>& progress = {}) {
        testing::internal::CaptureStdout();
        cache->WarmUp(progress);
        return testing::internal::GetCapturedStdout();
    }
    // Pumps as the GPU thread's lookups would until the background warm-up reports its end.
    void PumpUntilFinished() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cache->BackgroundWarmUpFinished() && std::chrono::steady_clock::now() < deadline) {
            cache->PumpWarmUp();
            std::this_thread::yield();
        }
        EXPECT_TRUE(cache->BackgroundWarmUpFinished());
    }
    std::string Background() {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(cache->StartBackgroundWarmUp());
        PumpUntilFinished();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(WarmUp, AnEmptyStoreWarmsZeroOfZeroInBothModes) {
    NewCache();
    EXPECT_FALSE(cache->CheckCacheProfile()); // the profile is written
    store->WaitIdle();
    {
        TestSupport::GpuLogCapture stale("Render:warning");
        EXPECT_THAT(Foreground(), HasSubstr("Pipeline warm-up: 0 of 0 pipelines in"));
        for (const TestSupport::GpuLogLine& line : stale.Take()) {
            EXPECT_THAT(line.message, Not(HasSubstr("stale"))) << line.message;
        }
    }
    NewCache();
    const std::string out = Background();
    EXPECT_THAT(out, HasSubstr("Pipeline warm-up: loading in the background"));
    EXPECT_THAT(out, HasSubstr("Pipeline warm-up: 0 of 0 pipelines in"));
    EXPECT_THAT(out, HasSubstr("in the background ("));
}

// The two-run case in one process: run 2 rebuilds every stored pipeline in the foreground,
// serially (progress once per blob) and with a pool, and its dispatches find them ready.
TEST_F(WarmUp, TheForegroundWarmUpRebuildsEveryStoredPipeline) {
    PlaceSecondProgram();
    CompilingRun(2);
    for (const char* parallel : {static_cast<const char*>(nullptr), "1"}) {
        SCOPED_TRACE(parallel ? "parallel" : "serial");
        ScopedEnv env("DUSKREND_PARALLEL_WARMUP", parallel);
        NewCache();
        std::vector<std::pair<uint32_t, uint32_t>> calls;
        const std::string out =
            Foreground([&](uint32_t done, uint32_t total) { calls.emplace_back(done, total); });
        EXPECT_THAT(out, HasSubstr("Pipeline warm-up: 2 of 2 pipelines in"));
        if (!parallel) {
            EXPECT_THAT(out, HasSubstr("(0 threads)"));
            EXPECT_THAT(calls, testing::ElementsAre(std::pair{1u, 2u}, std::pair{2u, 2u}));
        } else {
            EXPECT_THAT(out, Not(HasSubstr("(0 threads)")));
            ASSERT_FALSE(calls.empty());
        }
        ExpectDispatchesReady(2);
        EndRun();
    }
}

// A build job that fails in a parallel warm-up: its placeholder goes, "done" is one less, and
// the stale line names the difference; the dispatch then builds its pipeline normally.
TEST_F(WarmUp, AFailingParallelBuildRemovesItsPlaceholder) {
    PlaceSecondProgram();
    CompilingRun(2);
    ScopedEnv env("DUSKREND_PARALLEL_WARMUP", "1");
    NewCache();
    const uint64_t failing = Vulkan::StageHash(kSecondHash, 0);
    cache->SetBuildHook([failing](uint64_t key) {
        if (key == failing) {
            throw std::runtime_error("build refused by the test");
        }
    });
    TestSupport::GpuLogCapture stale("Render:warning");
    EXPECT_THAT(Foreground(), HasSubstr("Pipeline warm-up: 1 of 2 pipelines in"));
    std::vector<std::string> lines;
    for (const TestSupport::GpuLogLine& line : stale.Take()) {
        if (line.log_class == "Render") {
            lines.push_back(line.message);
        }
    }
    EXPECT_THAT(lines, testing::ElementsAre(
                           "1 stale pipelines were found. Consider re-generating the cache"));
    cache->SetBuildHook({});
    PointComputeAt(0x3000);
    ASSERT_NE(cache->GetComputePipeline(), nullptr) << "no empty placeholder left behind";
    EXPECT_EQ(cache->PipelinesCreated(), 1u);
    EXPECT_EQ(cache->CompiledModules(), 0u) << "its stage came from the store";
}

TEST_F(WarmUp, TheBackgroundWarmUpFinishesOverPumpCalls) {
    PlaceSecondProgram();
    CompilingRun(2);
    NewCache();
    PipelineCacheTest::OverlayRecorder::Start();
    const std::string out = Background();
    EXPECT_THAT(out, HasSubstr("Pipeline warm-up: 2 of 2 pipelines in"));
    EXPECT_THAT(out, HasSubstr("in the background"));
    EXPECT_THAT(out, HasSubstr("Warm-up profile: reader wall"));
    EXPECT_EQ(cache->WarmUpLoaded(), 2u);
    EXPECT_EQ(cache->WarmUpModulesCreated(), 2u);
    const std::vector<Call> calls = PipelineCacheTest::OverlayRecorder::TakeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (Call{Setter::WarmUp, 0, 0})) << "progress cleared at the end";
    ExpectDispatchesReady(2);
}

// A dispatch that comes while the background reader has not reached its program yet (the
// reader is held at its first blob) reads the program from the store instead of compiling it
// again; the warm-up then ends and keeps the pipelines the dispatches built.
TEST_F(WarmUp, ADispatchAheadOfTheBackgroundWarmUpCompilesNothing) {
    PlaceSecondProgram();
    CompilingRun(2);
    NewCache();
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> blobs{0};
    cache->SetWarmUpReaderHook([&](const std::atomic<bool>&) {
        if (blobs++ == 0) {
            reached.set_value();
            go.wait();
        }
    });
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    for (const uint64_t offset : {0x1000u, 0x3000u}) {
        PointComputeAt(offset);
        EXPECT_NE(cache->GetComputePipeline(), nullptr) << offset;
    }
    EXPECT_EQ(cache->CompiledModules(), 0u) << "both programs came from the store";
    release.set_value();
    PumpUntilFinished();
    testing::internal::GetCapturedStdout();
    for (const uint64_t offset : {0x1000u, 0x3000u}) {
        PointComputeAt(offset);
        EXPECT_NE(cache->GetComputePipeline(), nullptr) << offset;
    }
    EXPECT_EQ(cache->CompiledModules(), 0u);
    EXPECT_EQ(cache->PipelinesCreated(), 2u) << "built once each, by the dispatches";
}

// Damaged stores: the run starts, refuses each damage with a line (and removes the blob), compiles
// what its dispatches need, and the run after that warms everything up without a line.
TEST_F(WarmUp, DamagedStoresAreRefusedAndTheNextRunIsClean) {
    namespace fs = std::filesystem;
    struct Row {
        const char* what;
        std::function<void(const fs::path& root)> damage;
        size_t lines;
        uint32_t compiled; // shader modules the dispatch after the warm-up compiles
    };
    const std::string meta = Vulkan::MetadataBlobName(ComputeKey()) + ".meta";
    const std::string spv = Vulkan::SpirvBlobName(kComputeHash, 0) + ".spv";
    const std::string key = Vulkan::ComputeKeyBlobName(ComputeKey()) + ".key";
    const auto rewrite = [](const fs::path& file, const std::function<void(std::string&)>& edit) {
        std::string bytes = TempFolder::Read(file);
        edit(bytes);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    const Row rows[] = {
        {"a truncated metadata blob",
         [&](const fs::path& root) {
             rewrite(root / meta, [](std::string& b) { b.resize(b.size() / 2); });
         },
         1, 1},
        // Only the pipeline is built again: its stage is still read from the store.
        {"a wrong-version key record",
         [&](const fs::path& root) { rewrite(root / key, [](std::string& b) { b[0] = 4; }); }, 1,
         0},
        {"a SPIR-V blob with a bad checksum",
         [&](const fs::path& root) { rewrite(root / spv, [](std::string& b) { b[40] ^= 0x20; }); },
         2, 1},
        {"a stray file",
         [](const fs::path& root) { std::ofstream(root / "stray.key") << "not a record"; }, 1, 0},
        {"two key blobs holding one key",
         [&](const fs::path& root) { fs::copy_file(root / key, root / "c_duplicate.key"); }, 1,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cache.reset();
        store.reset();
        fs::remove_all(Root());
        OpenStore();
        CompilingRun(1);
        row.damage(Root());
        NewCache();
        {
            TestSupport::GpuLogCapture log("Render.Vulkan:warning");
            Foreground();
            EXPECT_EQ(log.Take().size(), row.lines);
        }
        PointComputeAt(0x1000);
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
        EXPECT_EQ(cache->CompiledModules(), row.compiled);
        EndRun();

        NewCache();
        TestSupport::GpuLogCapture clean("Render.Vulkan:warning");
        EXPECT_THAT(Foreground(), HasSubstr("Pipeline warm-up: 1 of 1 pipelines in"));
        EXPECT_THAT(clean.Take(), testing::ElementsAre());
        ExpectDispatchesReady(1);
        EndRun();
    }
}

// A cancel during reading stops the reader before its next blob and clears the progress.
TEST_F(WarmUp, ACancelDuringReadingStopsTheReader) {
    PlaceSecondProgram();
    CompilingRun(2);
    NewCache();
    std::promise<void> reached;
    std::atomic<int> blobs{0};
    cache->SetWarmUpReaderHook([&](const std::atomic<bool>& cancel) {
        if (blobs++ == 0) {
            reached.set_value();
            cancel.wait(false);
        }
    });
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    PipelineCacheTest::OverlayRecorder::Start();
    cache->CancelBackgroundWarmUp();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(blobs.load(), 1);
    EXPECT_THAT(PipelineCacheTest::OverlayRecorder::TakeCalls(),
                testing::ElementsAre(Call{Setter::WarmUp, 0, 0}));
    EXPECT_FALSE(cache->BackgroundWarmUpFinished());
    // The game goes on: its dispatch compiles as without a warm-up.
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
}

} // namespace
} // namespace PipelineCacheTest

// On-demand use of the disk store on lavapipe: the start-up's marker and rebuild, the index of
// stored SPIR-V names, the key-write filter, the prefetch thread and its stop, programs loaded at
// their first lookup instead of compiled, damaged stored programs compiled again, and disk
// shaders switched off at run time.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/pipeline_cache/disk_start_fixture.h"
#include "tests/pipeline_cache/overlay_recorder.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/support/hang_bound.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_disk_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"

namespace PipelineCacheTest {
namespace {

namespace fs = std::filesystem;
using Storage::BlobType;
using testing::HasSubstr;
using testing::Not;
using PipelineCacheTest::OverlayRecorder::Call;
using PipelineCacheTest::OverlayRecorder::Setter;

constexpr const char* kRebuildLine = "Pipeline startup: shader store rebuilt for on-demand reads";

class DiskStart : public DiskStartFixture {
protected:
    // A run in on-demand mode that compiles the dispatch and saves its records.
    void CompilingRun() {
        NewCache();
        StartOnDemand();
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
        EXPECT_EQ(cache->CompiledModules(), 1u);
        EndRun();
    }
    // Saves a SPIR-V blob under a name of our choosing (the index reads names only).
    void SaveSpirvNamed(const std::string& name) {
        const uint32_t words[] = {0x07230203, 0x00010000, 0, 1, 0};
        ASSERT_TRUE(store->Save(BlobType::Spirv, name, std::span<const uint32_t>(words)));
    }
};

TEST_F(DiskStart, AnEmptyFolderWritesTheProfileAndMarkerOne) {
    ScopedEnv verbose("DUSKREND_VERBOSE", "1");
    NewCache();
    const std::string out = StartOnDemand();
    EXPECT_THAT(out, HasSubstr(kRebuildLine));
    EXPECT_THAT(out, HasSubstr("Pipeline startup: on demand, no bulk warm-up (0 saved programs)"));
    EXPECT_TRUE(cache->IsDiskShadersActive());
    store->WaitIdle();
    EXPECT_EQ(ReadRootFile("disk_shaders.bin"), std::string(1, '\1'));
    EXPECT_EQ(ReadRootFile("profile.bin").size(), sizeof(Shader::Profile));
}

// Marker 0 while disk shaders are off, every key written, and the next start rebuilds.
TEST_F(DiskStart, DiskShadersZeroMarksTheStoreAndTheNextStartRebuilds) {
    CompilingRun();
    {
        ScopedEnv off("DUSKREND_DISK_SHADERS", "0");
        NewCache();
        EXPECT_THAT(StartOnDemand(), Not(HasSubstr(kRebuildLine)));
        EXPECT_FALSE(cache->IsDiskShadersActive());
        const std::string key_name = Vulkan::ComputeKeyBlobName(ComputeKey());
        EXPECT_TRUE(cache->ShouldSavePipelineKey(key_name));
        EXPECT_TRUE(cache->ShouldSavePipelineKey(key_name)) << "every key is written";
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
        EXPECT_EQ(cache->CompiledModules(), 1u) << "nothing is loaded from the store";
        store->WaitIdle();
        EXPECT_EQ(ReadRootFile("disk_shaders.bin"), std::string(1, '\0'));
        EndRun();
    }
    NewCache();
    EXPECT_THAT(StartOnDemand(), HasSubstr(kRebuildLine));
    EXPECT_TRUE(cache->IsDiskShadersActive());
    EXPECT_EQ(cache->DiskIndexedPrograms(), 0u) << "the rebuilt store is empty";
    store->WaitIdle();
    EXPECT_FALSE(fs::exists(Root() / (Vulkan::SpirvBlobName(kComputeHash, 0) + ".spv")));
    EXPECT_EQ(ReadRootFile("disk_shaders.bin"), std::string(1, '\1'));
}

// DUSKREND_DISK_SHADERS=0 in every start mode. The windowed and the windowless start make the
// same choice and call these same entries; only the loading frames differ. Each row: a run that
// stores the dispatch's program and pipeline, a run with the switch (its dispatch compiles: the
// store is not read; the store is marked 0), the next start without it (the store is rebuilt:
// the dispatch compiles again), and the start after that (read from the store: nothing compiled).
TEST_F(DiskStart, DiskShadersZeroInEveryStartMode) {
    struct Row {
        const char* mode;
        const char* background; // DUSKREND_BACKGROUND_WARMUP
        const char* parallel;   // DUSKREND_PARALLEL_WARMUP
        bool on_demand;
        const char* rebuilt;    // the next start's line
    };
    const Row rows[] = {
        {"on demand", nullptr, nullptr, true, kRebuildLine},
        {"background warm-up", nullptr, nullptr, false,
         "Pipeline startup: shader store rebuilt (disk shaders were off)"},
        {"foreground warm-up", "0", nullptr, false,
         "Pipeline startup: shader store rebuilt (disk shaders were off)"},
        {"parallel foreground warm-up", "0", "1", false,
         "Pipeline startup: shader store rebuilt (disk shaders were off)"},
    };
    constexpr const char* kOffLine = "Pipeline startup: disk shaders off; stored shaders and "
                                     "pipeline keys are not read and the next start rebuilds them";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        cache.reset();
        store.reset();
        fs::remove_all(Root());
        OpenStore();
        ScopedEnv background("DUSKREND_BACKGROUND_WARMUP", row.background);
        ScopedEnv parallel("DUSKREND_PARALLEL_WARMUP", row.parallel);
        // A start as the presenter makes it in this mode, then one dispatch; what it compiled.
        const auto run = [&](std::string* out) {
            NewCache();
            testing::internal::CaptureStdout();
            if (row.on_demand) {
                cache->StartupDiskCache();
            } else if (row.background) {
                cache->WarmUp({});
            } else {
                EXPECT_TRUE(cache->StartBackgroundWarmUp());
            }
            const std::string said = testing::internal::GetCapturedStdout();
            if (said.find("loading in the background") != std::string::npos) {
                const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
                while (!cache->BackgroundWarmUpFinished() &&
                       std::chrono::steady_clock::now() < deadline) {
                    testing::internal::CaptureStdout();
                    cache->PumpWarmUp();
                    testing::internal::GetCapturedStdout();
                    std::this_thread::yield();
                }
                EXPECT_TRUE(cache->BackgroundWarmUpFinished());
            }
            EXPECT_NE(cache->GetComputePipeline(), nullptr);
            const uint64_t compiled = cache->CompiledModules();
            EndRun();
            if (out) {
                *out = said;
            }
            return compiled;
        };
        EXPECT_EQ(run(nullptr), 1u) << "the first run compiles";
        EXPECT_EQ(run(nullptr), 0u) << "the store serves the start without the switch";
        std::string said;
        {
            ScopedEnv off("DUSKREND_DISK_SHADERS", "0");
            EXPECT_EQ(run(&said), 1u) << "the run with the switch reads nothing stored";
            EXPECT_THAT(said, HasSubstr(kOffLine));
            EXPECT_THAT(said, Not(HasSubstr("Pipeline warm-up:")));
            EXPECT_EQ(ReadRootFile("disk_shaders.bin"), std::string(1, '\0')) << "marked";
        }
        EXPECT_EQ(run(&said), 1u) << "the next start rebuilds the store";
        EXPECT_THAT(said, HasSubstr(row.rebuilt));
        EXPECT_EQ(run(&said), 0u) << "the rebuilt store serves the start after that";
        EXPECT_THAT(said, Not(HasSubstr("rebuilt")));
    }
}

TEST_F(DiskStart, TheIndexTakesWellFormedSpirvNamesOnly) {
    NewCache();
    StartOnDemand(); // marker 1
    struct Row {
        const char* name;
        uint64_t hash; // 0: not indexed
        uint32_t index;
    };
    const Row rows[] = {
        {"0x00000000000000ab_64", 0, 0}, // index above 63
        {"0x00000000000000ab_7", 0xab, 7},
        {"0x00000000000000ab_63", 0xab, 63},
        {"0x00000000000000cd", 0, 0},     // no underscore
        {"0x0000000000000000_3", 0, 0},   // hash 0
        {"0x00000000000000ef_x1", 0, 0},  // index not decimal
        {"00000000000000f1_2", 0xf1, 2},  // no prefix
        {"0xzz_1", 0, 0},
    };
    for (const Row& row : rows) {
        SaveSpirvNamed(row.name);
    }
    EndRun();
    ScopedEnv no_prefetch("DUSKREND_SHADER_PREFETCH", "0");
    NewCache();
    EXPECT_THAT(StartOnDemand(), Not(HasSubstr(kRebuildLine)));
    EXPECT_EQ(cache->DiskIndexedPrograms(), 2u);
    const std::vector<uint32_t>* ab = cache->FindDiskIndexEntry(0xab);
    ASSERT_NE(ab, nullptr);
    EXPECT_THAT(*ab, testing::ElementsAre(7, 63)) << "ascending";
    const std::vector<uint32_t>* f1 = cache->FindDiskIndexEntry(0xf1);
    ASSERT_NE(f1, nullptr);
    EXPECT_THAT(*f1, testing::ElementsAre(2));
}

TEST_F(DiskStart, KeysListedAtStartAreNotWrittenAgainAndNewOnesOnce) {
    CompilingRun();
    NewCache();
    StartOnDemand();
    const std::string listed = Vulkan::ComputeKeyBlobName(ComputeKey());
    const std::string fresh = Vulkan::ComputeKeyBlobName(0x1234);
    EXPECT_FALSE(cache->ShouldSavePipelineKey(listed));
    EXPECT_TRUE(cache->ShouldSavePipelineKey(fresh));
    EXPECT_FALSE(cache->ShouldSavePipelineKey(fresh));
    EXPECT_EQ(cache->GetDiskStatistics().keys_written, 1u);
    EXPECT_EQ(cache->GetDiskStatistics().keys_already_saved, 2u);
}

// The second run loads the program at its first lookup: read ahead by the prefetch thread, read
// by the lookup while the thread works through other programs (it claims the program first), or
// without the thread. Nothing is compiled and the stored key is not written again.
TEST_F(DiskStart, OnDemandProgramsLoadAtTheirFirstLookup) {
    struct Row {
        const char* prefetch;
        bool wait_for_prefetch;
    };
    for (const Row row : {Row{"1", true}, Row{"1", false}, Row{"0", false}}) {
        SCOPED_TRACE(testing::Message() << row.prefetch << row.wait_for_prefetch);
        cache.reset();
        store.reset();
        fs::remove_all(Root());
        OpenStore();
        CompilingRun();
        // Programs without records that the thread reads beside the lookup.
        for (uint64_t hash = 0x100; hash < 0x140; ++hash) {
            SaveSpirvNamed(fmt::format("{:#018x}_0", hash));
        }
        store->WaitIdle();
        ScopedEnv env("DUSKREND_SHADER_PREFETCH", row.prefetch);
        NewCache();
        EXPECT_THAT(StartOnDemand(), Not(HasSubstr(kRebuildLine)));
        EXPECT_EQ(cache->DiskIndexedPrograms(), 65u);
        if (row.wait_for_prefetch) {
            cache->WaitForPrefetch();
        }
        Vulkan::ComputePipeline* pipeline = cache->GetComputePipeline();
        ASSERT_NE(pipeline, nullptr);
        EXPECT_EQ(pipeline->GetKey(), ComputeKey());
        EXPECT_EQ(cache->CompiledModules(), 0u);
        const Vulkan::DiskStatistics& stats = cache->GetDiskStatistics();
        EXPECT_EQ(stats.programs_read, 1u);
        EXPECT_EQ(stats.permutations_read, 1u);
        EXPECT_EQ(stats.used, 1u);
        EXPECT_EQ(stats.compiled, 0u);
        EXPECT_EQ(stats.keys_already_saved, 1u);
        EXPECT_EQ(stats.keys_written, 0u);
        EXPECT_EQ(cache->FindDiskIndexEntry(kComputeHash), nullptr) << "a program is tried once";
        // A second dispatch of the same program is a plain hit on the stored module.
        ASSERT_EQ(cache->GetComputePipeline(), pipeline);
    }
}

// Damaged stored programs are misses: one line per refused blob, the program compiled, the
// blobs written again, and the run after that loads it cleanly.
TEST_F(DiskStart, DamagedStoredProgramsAreCompiledAndTheNextRunIsClean) {
    struct Row {
        const char* what;
        std::string file;
        bool cut; // else flip a byte
        size_t offset;
        size_t lines;
    };
    const std::string meta = Vulkan::MetadataBlobName(ComputeKey()) + ".meta";
    const std::string spv = Vulkan::SpirvBlobName(kComputeHash, 0) + ".spv";
    const Row rows[] = {
        {"a truncated metadata blob", meta, true, 0, 1},
        {"a SPIR-V blob with a bad checksum", spv, false, 40, 2},
        {"a metadata byte flipped", meta, false, 2000, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cache.reset();
        store.reset();
        fs::remove_all(Root());
        OpenStore();
        CompilingRun();
        const fs::path file = Root() / row.file;
        std::string bytes = TempFolder::Read(file);
        if (row.cut) {
            bytes.resize(bytes.size() / 2);
        } else {
            bytes[row.offset] ^= 0x20;
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        ScopedEnv env("DUSKREND_SHADER_PREFETCH", "0");
        NewCache();
        StartOnDemand();
        {
            TestSupport::GpuLogCapture log("Render.Vulkan:warning");
            ASSERT_NE(cache->GetComputePipeline(), nullptr);
            EXPECT_EQ(log.Take().size(), row.lines);
        }
        EXPECT_EQ(cache->CompiledModules(), 1u);
        EXPECT_EQ(cache->GetDiskStatistics().programs_read, 0u);
        EXPECT_EQ(cache->GetDiskStatistics().compiled, 1u);
        EndRun();

        NewCache();
        StartOnDemand();
        TestSupport::GpuLogCapture clean("Render.Vulkan:warning");
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
        EXPECT_THAT(clean.Take(), testing::ElementsAre());
        EXPECT_EQ(cache->CompiledModules(), 0u);
        EXPECT_EQ(cache->GetDiskStatistics().programs_read, 1u);
    }
}

// Stopping the cache during the prefetch ends the thread before its next program and clears the
// overlay's prefetch progress.
TEST_F(DiskStart, StoppingDuringThePrefetchEndsItAndResetsTheProgress) {
    NewCache();
    StartOnDemand();
    for (uint64_t hash : {0x11u, 0x22u, 0x33u}) {
        SaveSpirvNamed(fmt::format("{:#018x}_0", hash));
    }
    EndRun();
    NewCache();
    std::promise<void> reached;
    std::atomic<size_t> last_index{0};
    cache->SetPrefetchHook([&](std::stop_token stop, size_t index) {
        last_index = index;
        if (index == 1) {
            reached.set_value();
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock{m};
            cv.wait(lock, stop, [] { return false; });
        }
    });
    PipelineCacheTest::OverlayRecorder::Start();
    StartOnDemand();
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    cache->StopShaderPrefetch();
    EXPECT_EQ(last_index.load(), 1u) << "no program after the stop";
    const std::vector<Call> calls = PipelineCacheTest::OverlayRecorder::TakeCalls();
    EXPECT_THAT(calls, testing::ElementsAre(Call{Setter::Prefetch, 0, 3},
                                            Call{Setter::Prefetch, 0, 0}));
}

// Disk shaders switched off while running: the marker becomes 0 once, keys are written again,
// and the next start rebuilds the store.
TEST_F(DiskStart, DiskShadersSwitchedOffAtRunTimeMarkTheStore) {
    CompilingRun();
    NewCache();
    StartOnDemand();
    {
        const RuntimeMaskGuard guard(Vulkan::kDisableDiskShaders);
        EXPECT_FALSE(cache->IsDiskShadersActive());
        EXPECT_TRUE(cache->ShouldSavePipelineKey(Vulkan::ComputeKeyBlobName(ComputeKey())));
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
        EXPECT_EQ(cache->CompiledModules(), 1u) << "nothing loaded while switched off";
        store->WaitIdle();
        EXPECT_EQ(ReadRootFile("disk_shaders.bin"), std::string(1, '\0'));
    }
    EndRun();
    NewCache();
    EXPECT_THAT(StartOnDemand(), HasSubstr(kRebuildLine));
}

// The same after a warm-up read the store: the marker becomes 0 and the next warm-up start
// rebuilds the store instead of reading it.
TEST_F(DiskStart, DiskShadersSwitchedOffAtRunTimeAfterAWarmUpMarkTheStore) {
    NewCache();
    EXPECT_FALSE(cache->CheckCacheProfile()); // a warm-up run on a new store writes the profile
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    EndRun();
    NewCache();
    testing::internal::CaptureStdout();
    cache->WarmUp({});
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Pipeline warm-up: 1 of 1 pipelines in"));
    {
        const RuntimeMaskGuard guard(Vulkan::kDisableDiskShaders);
        cache->TickDiskStatistics();
        cache->TickDiskStatistics();
        store->WaitIdle();
        EXPECT_EQ(ReadRootFile("disk_shaders.bin"), std::string(1, '\0'));
    }
    EndRun();
    NewCache();
    testing::internal::CaptureStdout();
    cache->WarmUp({});
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Pipeline startup: shader store rebuilt (disk shaders were off)"));
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    EXPECT_EQ(cache->CompiledModules(), 1u);
}

} // namespace
} // namespace PipelineCacheTest

/*
 * Keeps one Vulkan instance, scheduler, register block and store folder alive for a test while
 * caches come and go on them. Set-up opens the store, places the program and points the compute
 * registers at it, so that a cache can build its pipeline straight away. A run is NewCache, a
 * start such as StartOnDemand, some dispatches, then EndRun. Data passes from one run to the next
 * through the files in the folder.
 */
#pragma once
// A pipeline cache on lavapipe over a disk store in a temporary folder, with an llvm-mc-14
// compute program placed in guest memory: the runs of a game are successive caches on the store.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/scoped_env.h"
#include "tests/common/temp_folder.h"
#include "tests/pipeline_cache/program_memory_fixture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace PipelineCacheTest {

// Sets bits of the runtime core's disabled-optimisations mask for the scope.
class RuntimeMaskGuard {
public:
    explicit RuntimeMaskGuard(uint64_t bits) : previous(gpu_disabled_optimizations_mask()) {
        // Adds to the bits already set. The destructor puts the whole earlier mask back, so nested
        // guards must end in reverse order.
        set_gpu_disabled_optimizations_mask(previous | bits);
    }
    ~RuntimeMaskGuard() { set_gpu_disabled_optimizations_mask(previous); }
    RuntimeMaskGuard(const RuntimeMaskGuard&) = delete;
    RuntimeMaskGuard& operator=(const RuntimeMaskGuard&) = delete;

private:
    uint64_t previous;
};

inline std::vector<uint32_t> ReadAssembledProgram(const char* name) {
    std::ifstream file(std::filesystem::path(PIPELINE_PROGRAM_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    // A file that cannot be opened gives an empty result, which the caller has to check. Bytes
    // after the last full word are dropped: 10 bytes give 2 words.
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

class DiskStartFixture : public VulkanTest::LavapipeTest {
protected:
    static constexpr uint64_t kComputeHash = 0xD15C0A01;

    void SetUpOnLavapipe() override {
        arena.MapBelow40Bits();
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
        OpenStore();
        const std::vector<uint32_t> code = ReadAssembledProgram("cs_user_data_sum");
        ASSERT_FALSE(code.empty());
        arena.PlaceProgram(0x1000, code, kComputeHash);
        PointComputeAt(0x1000);
    }
    void TearDownOnLavapipe() override {
        // Users go before what they use: the cache holds plain pointers to store and registers.
        // Validation messages are checked last, so those raised during destruction count too.
        cache.reset();
        store.reset();
        scheduler.reset();
        instance.reset();
        arena.Unmap();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    void PointComputeAt(uint64_t offset) {
        using namespace Vulkan::PipelineRegs;
        const uint64_t address = arena.At(offset);
        // The registers hold the address in units of 256 bytes, so the program must be aligned to
        // that. For example, 0x1234567000 gives 0x12345670 in the low register and 0 in the high
        // one.
        regs->reg_array[COMPUTE_PGM_LO] = static_cast<uint32_t>(address >> 8);
        regs->reg_array[COMPUTE_PGM_LO + 1] = static_cast<uint32_t>(address >> 40);
        regs->reg_array[COMPUTE_NUM_THREAD_X] = 64;
        regs->reg_array[COMPUTE_NUM_THREAD_X + 1] = 1;
        regs->reg_array[COMPUTE_NUM_THREAD_X + 2] = 1;
    }
    void OpenStore() {
        store = std::make_unique<Storage::BlobStore>();
        ASSERT_TRUE(store->OpenAt(temp.path() / "cache", "CUSA98765"));
    }
    // Ends the run: the store writes what it holds, as at exit.
    void EndRun() {
        // The cache goes first because it points at the store. Afterwards the store is open again
        // but there is no cache, so NewCache must come before further use.
        cache.reset();
        store.reset();
        OpenStore();
    }
    // A fresh cache on the store, as the next run makes it.
    void NewCache() {
        // Without this reset the new cache would be built while the old one still existed.
        cache.reset();
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, regs.get(), 12);
        cache->SetBlobStore(store.get());
    }
    // StartupDiskCache with its standard output.
    std::string StartOnDemand() {
        // GoogleTest allows one capture of standard output at a time, so callers must not have one
        // open.
        testing::internal::CaptureStdout();
        cache->StartupDiskCache();
        return testing::internal::GetCapturedStdout();
    }
    std::filesystem::path Root() const { return temp.path() / "cache" / "CUSA98765"; }
    std::string ReadRootFile(const std::string& name) const {
        return TempFolder::Read(Root() / name);
    }
    // Permutation 0, the program's first.
    uint64_t ComputeKey() const { return Vulkan::StageHash(kComputeHash, 0); }

    TempFolder temp;
    VulkanTest::ValidationWatch watch;
    GuestArena arena;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
    std::unique_ptr<Storage::BlobStore> store;
    std::unique_ptr<Vulkan::PipelineCache> cache;
};

} // namespace PipelineCacheTest

// The dispatch lookup on lavapipe: a compute program placed in guest memory and named by the
// compute registers, assembled by llvm-mc and compiled by the recompiler, becomes one pipeline
// per key; a missing program and a failed build give no pipeline and never end the thread.
#include <array>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread.h"
#include "tests/pipeline_cache/program_memory_fixture.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace PipelineCacheTest {
namespace {

// Loads a program's .bin file as 32-bit words. A file that cannot be opened yields an empty string
// and so an empty vector, which is why callers assert that the result is not empty. Bytes past the
// last whole word are dropped: 10 bytes give 2 words.
std::vector<uint32_t> ReadLookupProgram(const char* name) {
    std::ifstream file(std::filesystem::path(PIPELINE_PROGRAM_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Counts only messages equal to the whole text, adding each comparison's result as 0 or 1, so a
// test can demand that a line was logged exactly once.
size_t CountLines(const std::vector<TestSupport::GpuLogLine>& lines, const std::string& text) {
    size_t n = 0;
    for (const TestSupport::GpuLogLine& line : lines) {
        n += line.message == text;
    }
    return n;
}

class PipelineLookup : public VulkanTest::LavapipeTest {
protected:
    // The order follows the dependencies: the scheduler is built on the instance, and the cache on
    // both of them and the registers. Stdout is captured only while the instance and scheduler are
    // created, to keep their output out of the test log.
    void SetUpOnLavapipe() override {
        arena.MapBelow40Bits();
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, regs.get(), 12);
    }
    // Destroys in the reverse order of creation, since the cache refers to the scheduler and the
    // instance. The validation messages are checked last, so those raised during destruction count
    // too.
    void TearDownOnLavapipe() override {
        cache.reset();
        scheduler.reset();
        instance.reset();
        arena.Unmap();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    // Places the program and points the compute registers at it.
    void PlaceDispatch(uint64_t offset, const char* name, uint64_t hash) {
        // The assertion returns from this helper only and the test body goes on, so the registers
        // stay unchanged when a program file is missing or empty.
        const std::vector<uint32_t> code = ReadLookupProgram(name);
        ASSERT_FALSE(code.empty()) << name;
        arena.PlaceProgram(offset, code, hash);
        PointAt(arena.At(offset));
    }
    // The registers hold the address in units of 256 bytes: 0x1000 is written as 0x10. The low 8
    // bits are lost, so a program must start on a 256-byte boundary. The second register takes
    // bits 40 and up, and the workgroup is 64x1x1.
    void PointAt(uint64_t address) {
        using namespace Vulkan::PipelineRegs;
        regs->reg_array[COMPUTE_PGM_LO] = static_cast<uint32_t>(address >> 8);
        regs->reg_array[COMPUTE_PGM_LO + 1] = static_cast<uint32_t>(address >> 40);
        regs->reg_array[COMPUTE_NUM_THREAD_X] = 64;
        regs->reg_array[COMPUTE_NUM_THREAD_X + 1] = 1;
        regs->reg_array[COMPUTE_NUM_THREAD_X + 2] = 1;
    }

    VulkanTest::ValidationWatch watch;
    GuestArena arena;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    // The cache gets a raw pointer to these registers and reads them at each lookup, so tests
    // change them after construction and they must outlive the cache.
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
    std::unique_ptr<Vulkan::PipelineCache> cache;
};

TEST_F(PipelineLookup, DispatchesFindOnePipelinePerKey) {
    PlaceDispatch(0x1000, "cs_user_data_sum", 0xC5100001);
    TestSupport::GpuLogCapture capture("Render.Vulkan:info");
    Vulkan::ComputePipeline* first = cache->GetComputePipeline();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->Handle());
    EXPECT_TRUE(first->IsCompute());
    // The key of a compute pipeline is the stage hash of its program's hash and permutation 0, the
    // first one compiled.
    const uint64_t key = Vulkan::StageHash(0xC5100001, 0);
    EXPECT_EQ(first->GetKey(), key);
    // Unchanged registers must give the very same pipeline object, and the counters below show
    // that the repeat neither built a pipeline nor compiled a module.
    EXPECT_EQ(cache->GetComputePipeline(), first);
    EXPECT_EQ(cache->PipelinesCreated(), 1u);
    EXPECT_EQ(cache->CompiledModules(), 1u);
    EXPECT_EQ(CountLines(capture.Take(), fmt::format("Compiling compute pipeline {:#x}", key)),
              1u);

    // A second program is a second key; the first stays found.
    PlaceDispatch(0x3000, "cs_branch", 0xC5100002);
    Vulkan::ComputePipeline* second = cache->GetComputePipeline();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->GetKey(), Vulkan::StageHash(0xC5100002, 0));
    // Only the registers move back; the program is not placed again, so the first pipeline has to
    // come from the cache and the count stays at 2.
    PointAt(arena.At(0x1000));
    EXPECT_EQ(cache->GetComputePipeline(), first);
    EXPECT_EQ(cache->PipelinesCreated(), 2u);
}

// The memory report's pipeline-cache lines: programs with their modules and the pipelines grow
// with each program dispatched; the descriptor heap is its one pool of the fixed sizes.
TEST_F(PipelineLookup, MemoryUseCountsProgramsPipelinesAndDescriptorPools) {
    // Taken before any dispatch, as the baseline: the descriptor pool already exists while
    // everything that grows with programs is still zero.
    const Vulkan::PipelineCache::MemoryUse empty = cache->GetMemoryUse();
    EXPECT_EQ(empty.programs, 0u);
    EXPECT_EQ(empty.modules, 0u);
    EXPECT_EQ(empty.program_bytes, 0u);
    EXPECT_EQ(empty.pipelines, 0u);
    EXPECT_EQ(empty.descriptor_pools, 1u);
    // 512 uniform, 8192 storage buffers, 8192 sampled images, 1024 storage images, 1024 samplers.
    EXPECT_EQ(empty.descriptors_per_pool, 18944u);

    PlaceDispatch(0x1000, "cs_user_data_sum", 0xC5100001);
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    PlaceDispatch(0x3000, "cs_branch", 0xC5100002);
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    const Vulkan::PipelineCache::MemoryUse two = cache->GetMemoryUse();
    EXPECT_EQ(two.programs, 2u);
    EXPECT_EQ(two.modules, 2u);
    EXPECT_GT(two.program_bytes, 0u);
    EXPECT_EQ(two.pipelines, 2u);
    // The driver decides how much its cache grows, so the test only demands that it does not
    // shrink.
    EXPECT_GE(two.driver_cache_bytes, empty.driver_cache_bytes);
    EXPECT_EQ(two.descriptor_pools, 1u);
}

// With a command processor the dispatch reads the compute registers of the queue it came from,
// not the register file's.
TEST_F(PipelineLookup, DispatchReadsItsQueuesComputeRegisters) {
    using namespace Vulkan::PipelineRegs;
    const std::vector<uint32_t> code = ReadLookupProgram("cs_user_data_sum");
    ASSERT_FALSE(code.empty());
    arena.PlaceProgram(0x1000, code, 0xC5100005);
    // Zero-initialised, so queue 0 keeps a program address of 0 while queue 1 is filled in below.
    std::array<AmdGpu::Liverpool::ComputeRegs, 2> queues{};
    auto point = [&](AmdGpu::Liverpool::ComputeRegs& block, uint64_t address, uint32_t x) {
        // A queue's block starts at the first compute register, so indices into the register file
        // are rebased before use.
        auto reg = [&](uint32_t index) -> uint32_t& {
            return block[index - AmdGpu::Liverpool::ComputeRegsFirst];
        };
        reg(COMPUTE_PGM_LO) = static_cast<uint32_t>(address >> 8);
        reg(COMPUTE_PGM_LO + 1) = static_cast<uint32_t>(address >> 40);
        reg(COMPUTE_NUM_THREAD_X) = x;
        reg(COMPUTE_NUM_THREAD_X + 1) = 1;
        reg(COMPUTE_NUM_THREAD_X + 2) = 1;
    };
    // The width of 32 differs from the 64 that PointAt writes to the register file, so the
    // workgroup size checked at the end tells which source was read.
    point(queues[1], arena.At(0x1000), 32);
    size_t serving = 0;
    // The callback reads `serving` when it is called, so changing that variable switches queues
    // without setting a new callback.
    cache->SetComputeRegs([&] { return queues[serving].data(); });

    // Queue 0 names no program, whatever the register file holds.
    PointAt(arena.At(0x1000));
    EXPECT_EQ(cache->GetComputePipeline(), nullptr);

    serving = 1;
    // With the register file cleared, the program can only be found through the block of queue 1.
    regs->reg_array.fill(0);
    ASSERT_NE(cache->GetComputePipeline(), nullptr);
    const auto& info =
        cache->GetKeyContext().runtime_infos[static_cast<uint32_t>(Shader::SwStage::Compute)];
    EXPECT_EQ(info.cs_info.workgroup_size[0], 32u);
}

TEST_F(PipelineLookup, DispatchAtAddressZeroGivesNoPipeline) {
    // Address 0 is refused before the binary-information search, which would say that the
    // address is not in guest memory.
    PointAt(0);
    TestSupport::GpuLogCapture capture("Render.Vulkan:info");
    EXPECT_EQ(cache->GetComputePipeline(), nullptr);
    for (const TestSupport::GpuLogLine& line : capture.Take()) {
        EXPECT_THAT(line.message, testing::Not(testing::HasSubstr("guest memory")));
    }
    EXPECT_EQ(cache->CompiledModules(), 0u);
    EXPECT_EQ(cache->PipelinesCreated(), 0u);
}

TEST_F(PipelineLookup, FailedComputeBuildGivesNoPipelineForGood) {
    PlaceDispatch(0x1000, "cs_user_data_sum", 0xC5100003);
    int builds = 0;
    // The hook throws in place of every build and counts its calls, so the test can tell a
    // remembered failure from a repeated attempt.
    cache->SetBuildHook([&builds](uint64_t) {
        ++builds;
        throw std::bad_alloc();
    });
    TestSupport::GpuLogCapture capture("Render.Vulkan:error");
    for (int dispatch = 0; dispatch < 3; ++dispatch) {
        EXPECT_EQ(cache->GetComputePipeline(), nullptr) << dispatch;
        // The reason must be given on all three dispatches, including those answered from the
        // remembered failure without a build.
        EXPECT_STREQ(cache->LastSkipReason(), Vulkan::kSkipPipelineFailed) << dispatch;
    }
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(cache->PipelinesCreated(), 0u);
    const uint64_t key = Vulkan::StageHash(0xC5100003, 0);
    EXPECT_EQ(CountLines(capture.Take(),
                         fmt::format("duskrend: compute pipeline {:#x} failed: std::bad_alloc",
                                     key)),
              1u);
}

TEST_F(PipelineLookup, PoolsAreNamedAndStopAtFinish) {
    ASSERT_TRUE(cache->IsAsyncEnabled());
    EXPECT_EQ(cache->CompilePool()->Capacity(), 64u);
    EXPECT_EQ(cache->CapturePool()->Capacity(), 8u);
    std::promise<std::string> name;
    // The job reports the name of the pool thread it runs on, and get() below blocks until it has
    // done so.
    ASSERT_TRUE(cache->CompilePool()->Enqueue(
        [&name] { name.set_value(CurrentThreadName()); }, false));
    EXPECT_EQ(name.get_future().get(), "duskrend:ShaderCompile");
    cache->FinishCompilations();
    EXPECT_TRUE(cache->IsAsyncEnabled());
    // Async compilation still reports as enabled after the finish, so it is the lack of room that
    // shows the pools take no more jobs.
    EXPECT_FALSE(cache->CompilePool()->HasRoom());
    EXPECT_FALSE(cache->CapturePool()->HasRoom());
    // Compilation goes on, on the GPU thread.
    PlaceDispatch(0x1000, "cs_user_data_sum", 0xC5100004);
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
}

} // namespace
} // namespace PipelineCacheTest

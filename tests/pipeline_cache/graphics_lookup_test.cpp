// The draw lookup on lavapipe with the process frame counter: graphics jobs on the compile
// workers, the first-frame skip, waiting in later frames, worker and GPU-thread failures, and
// tessellation draws built on the GPU thread. The stage programs come from a test double that
// hands out host-compiled modules, since the graphics-stage translation is not built.
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread.h"
#include "tests/pipeline_cache/key_fixture.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/host_buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

#include "fill_comp.h"
#include "push_color_frag.h"
#include "triangle_vert.h"

namespace PipelineCacheTest {
namespace {

using Vulkan::GraphicsPipeline;

// Every stage found, with the host-compiled triangle and colour modules.
struct ModuleStages final : Vulkan::ProgramSource {
    std::array<Shader::Info, 7> infos;
    vk::ShaderModule vertex{};
    vk::ShaderModule fragment{};
    vk::ShaderModule compute{};

    std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
        return Vulkan::BinaryInfo{16, address * 5};
    }
    Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext&, Shader::HwStage hw,
                                         uint32_t, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings&) override {
        Shader::Info& info = infos[static_cast<uint32_t>(hw)];
        info.hw_stage = hw;
        info.pgm_hash = params.hash;
        info.exported_targets = hw == Shader::HwStage::Pixel ? 1 : 0;
        info.user_data = {params.user_data, Shader::kMaxUserData};
        const vk::ShaderModule module = hw == Shader::HwStage::Pixel     ? fragment
                                        : hw == Shader::HwStage::Compute ? compute
                                                                         : vertex;
        return {&info, module, std::nullopt, params.hash ^ 0x7000};
    }
};

class GraphicsLookup : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
        const vk::Device device = instance->GetDevice();
        stages.vertex = Vulkan::CompileSPV(triangle_vert, device);
        stages.fragment = Vulkan::CompileSPV(push_color_frag, device);
        stages.compute = Vulkan::CompileSPV(fill_comp, device);
        stages.infos[6].buffers.emplace_back();
        fixture.ColorTarget(0);
        (*fixture.regs)[Vulkan::PipelineRegs::CB_SHADER_MASK] = 0xF;
        (*fixture.regs)[Vulkan::PipelineRegs::VGT_PRIMITIVE_TYPE] = 4; // triangle list
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler,
                                                        fixture.regs.get(), 12);
        cache->GetKeyContext().programs = &stages;
    }
    void TearDownOnLavapipe() override {
        cache.reset();
        const vk::Device device = instance->GetDevice();
        device.destroyShaderModule(stages.vertex);
        device.destroyShaderModule(stages.fragment);
        device.destroyShaderModule(stages.compute);
        scheduler.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    GraphicsPipeline* Draw(bool must_complete = false) {
        return cache->GetGraphicsPipeline({}, nullptr, must_complete);
    }
    const Vulkan::GraphicsPipelineKey& Key() { return cache->GetKeyContext().key; }
    std::string Reason() const {
        return cache->LastSkipReason() ? cache->LastSkipReason() : "";
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    RegsFixture fixture;
    ModuleStages stages;
    std::unique_ptr<Vulkan::PipelineCache> cache;
};

TEST_F(GraphicsLookup, DrawIsSkippedInTheFrameItsJobStartedAndWaitsInTheNext) {
    // The worker's build is held until the first frame's draws are done, so that none of them
    // can find the pipeline published.
    std::atomic<int> builds{0};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    cache->SetBuildHook([&](uint64_t) {
        builds.fetch_add(1);
        std::unique_lock lock{mutex};
        released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    });
    std::vector<TestSupport::GpuLogLine> lines;
    {
        TestSupport::GpuLogCapture capture("warning");
        EXPECT_EQ(Draw(), nullptr);
        EXPECT_EQ(Reason(), Vulkan::kSkipPipelineCompiling);
        EXPECT_TRUE(cache->HasPendingGraphics(Key()));
        // The same frame skips again and starts no second job.
        EXPECT_EQ(Draw(), nullptr);
        EXPECT_EQ(Reason(), Vulkan::kSkipPipelineCompiling);
        lines = TestSupport::GpuLogCapture::Take();
    }
    // The dropped draws are said once for the pipeline.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].message, testing::HasSubstr("is still compiling"));
    {
        std::scoped_lock lock{mutex};
        release = true;
    }
    released.notify_all();

    Vulkan::AdvanceFrameCounter();
    GraphicsPipeline* pipeline = Draw();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(pipeline->Handle());
    EXPECT_EQ(pipeline->GetKey(), Key());
    EXPECT_FALSE(cache->HasPendingGraphics(Key()));
    // The published pipeline points at the programs' own stage records, not the job's copies.
    EXPECT_EQ(pipeline->GetStage(0), &stages.infos[0]);
    EXPECT_EQ(pipeline->GetStage(3), &stages.infos[1]);
    EXPECT_EQ(Draw(), pipeline);
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(cache->PipelinesCreated(), 1u);
}

TEST_F(GraphicsLookup, MustCompleteWaitsAtOnce) {
    GraphicsPipeline* pipeline = Draw(true);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(Draw(), pipeline);
    EXPECT_EQ(cache->PipelinesCreated(), 1u);
}

TEST_F(GraphicsLookup, WorkerFailureIsBuiltOnceOnTheGpuThread) {
    struct Case {
        const char* name;
        bool gpu_thread_fails;
    };
    const Case cases[] = {{"GPU thread succeeds", false}, {"GPU thread fails too", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row a new key: another colour mask.
        (*fixture.regs)[Vulkan::PipelineRegs::CB_SHADER_MASK] = c.gpu_thread_fails ? 0x7 : 0x3;
        std::atomic<int> worker_builds{0};
        std::atomic<int> gpu_builds{0};
        const std::thread::id gpu_thread = std::this_thread::get_id();
        cache->SetBuildHook([&](uint64_t) {
            if (std::this_thread::get_id() != gpu_thread) {
                worker_builds.fetch_add(1);
                throw std::length_error("33rd attribute");
            }
            gpu_builds.fetch_add(1);
            if (c.gpu_thread_fails) {
                throw std::bad_alloc();
            }
        });
        TestSupport::GpuLogCapture capture("Render.Vulkan:error");
        EXPECT_EQ(Draw(), nullptr);
        Vulkan::AdvanceFrameCounter();
        GraphicsPipeline* pipeline = Draw();
        const uint64_t hash = Key().Hash();
        EXPECT_EQ(worker_builds.load(), 1);
        EXPECT_EQ(gpu_builds.load(), 1);
        std::vector<std::string> errors;
        for (const TestSupport::GpuLogLine& line : capture.Take()) {
            errors.push_back(line.message);
        }
        EXPECT_THAT(errors, testing::Contains(fmt::format(
                                "duskrend: pipeline {:#x} compilation failed: 33rd attribute; "
                                "retrying on the GPU thread",
                                hash)));
        if (!c.gpu_thread_fails) {
            ASSERT_NE(pipeline, nullptr);
            EXPECT_EQ(Draw(), pipeline);
            continue;
        }
        EXPECT_EQ(pipeline, nullptr);
        EXPECT_EQ(Reason(), Vulkan::kSkipPipelineFailed);
        EXPECT_THAT(errors, testing::Contains(fmt::format(
                                "duskrend: pipeline {:#x} failed on the GPU thread too: "
                                "std::bad_alloc",
                                hash)));
        // Failed for good: later frames skip without building.
        for (int later = 0; later < 2; ++later) {
            Vulkan::AdvanceFrameCounter();
            EXPECT_EQ(Draw(), nullptr);
            EXPECT_EQ(Reason(), Vulkan::kSkipPipelineFailed);
        }
        EXPECT_EQ(gpu_builds.load(), 1);
        ASSERT_TRUE(cache->FindGraphicsKeyState(Key()).has_value());
        EXPECT_EQ(cache->FindGraphicsKeyState(Key())->state, 2);
    }
}

TEST_F(GraphicsLookup, GpuThreadBuildsOutsideARetryAreGuarded) {
    // A tessellation draw never starts a job; a stopped compile pool starts none either. A build
    // that throws there gives "pipeline failed" for good instead of ending the GPU thread.
    struct Case {
        const char* name;
        uint32_t stages_en;
        bool finish_first;
        uint64_t frames_to_build; // frames before the GPU thread builds
    };
    const Case cases[] = {{"tessellation", 0x45, false, 0}, {"after finishing", 0x00, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (*fixture.regs)[Vulkan::PipelineRegs::VGT_SHADER_STAGES_EN] = c.stages_en;
        if (c.finish_first) {
            cache->FinishCompilations();
        }
        int builds = 0;
        cache->SetBuildHook([&builds](uint64_t) {
            ++builds;
            throw std::bad_alloc();
        });
        for (uint64_t f = 0; f < c.frames_to_build; ++f) {
            EXPECT_EQ(Draw(), nullptr);
            EXPECT_EQ(Reason(), Vulkan::kSkipPipelineCompiling);
            Vulkan::AdvanceFrameCounter();
        }
        EXPECT_EQ(Draw(), nullptr);
        EXPECT_FALSE(cache->HasPendingGraphics(Key()));
        EXPECT_EQ(Reason(), Vulkan::kSkipPipelineFailed);
        EXPECT_EQ(Draw(), nullptr);
        EXPECT_EQ(Reason(), Vulkan::kSkipPipelineFailed);
        EXPECT_EQ(builds, 1);
        Vulkan::AdvanceFrameCounter();
    }
}

TEST_F(GraphicsLookup, DispatchThroughTheLookupWritesItsWords) {
    using namespace Vulkan::PipelineRegs;
    (*fixture.regs)[COMPUTE_PGM_LO] = 0x3000;
    (*fixture.regs)[COMPUTE_NUM_THREAD_X] = 8;
    (*fixture.regs)[COMPUTE_NUM_THREAD_X + 1] = 1;
    (*fixture.regs)[COMPUTE_NUM_THREAD_X + 2] = 1;
    Vulkan::ComputePipeline* pipeline = cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->GetKey(), (uint64_t{0x3000} << 8) * 5 ^ 0x7000);
    EXPECT_EQ(cache->GetComputePipeline(), pipeline);
    VulkanTest::HostBuffer out(instance->GetAllocator(), 16 * 4,
                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const vk::DescriptorBufferInfo buffer{out.buffer, 0, VK_WHOLE_SIZE};
    Vulkan::DescriptorWrites writes;
    writes.push_back({.dstBinding = 0,
                      .descriptorCount = 1,
                      .descriptorType = vk::DescriptorType::eStorageBuffer,
                      .pBufferInfo = &buffer});
    Shader::PushData push{};
    push.xoffset = std::bit_cast<float>(11u);
    pipeline->BindResources(writes, push);
    const vk::Pipeline handle = pipeline->Handle();
    scheduler->Record([handle](vk::CommandBuffer cmd) {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmd.dispatch(2, 1, 1);
    });
    scheduler->Finish();
    std::vector<uint32_t> expected(16);
    for (uint32_t i = 0; i < 16; ++i) {
        expected[i] = 3 * i + 11;
    }
    EXPECT_EQ(out.Words(), expected);
}

TEST_F(GraphicsLookup, UnavailableStagesAreSkipReasons) {
    // A stage combination the key cannot express is not a counted skip.
    (*fixture.regs)[Vulkan::PipelineRegs::VGT_SHADER_STAGES_EN] = 0x13;
    const uint64_t skipped = Vulkan::GetPipelineLookupCounters().skipped_draws.load();
    EXPECT_EQ(Draw(true), nullptr);
    EXPECT_EQ(Reason(), Vulkan::kSkipStagesUnsupported);
    EXPECT_EQ(Vulkan::GetPipelineLookupCounters().skipped_draws.load(), skipped);
}

// The word a pixel-stage table holds, as the pixel stage's walker copies it behind the user data.
uint32_t table_word = 0x7AB1E;
void CopyTableWord(const uint32_t*, uint32_t* flat_buffer, Shader::SrtWalkerRun*) {
    flat_buffer[Shader::kMaxUserData] = table_word;
}

// A record prepared for the built key: it gives the pipeline without a key build only while its
// status, state hash, programs and the words its stages' tables gave still hold. The pixel stage
// reads a table (its walker copies one word); the vertex stage reads only its user data, which
// the state hash answers for.
TEST_F(GraphicsLookup, PreparedDrawsAreUsedOnlyWhileTheirStateHolds) {
    using namespace Vulkan::PipelineRegs;
    GraphicsPipeline* pipeline = Draw(true);
    ASSERT_NE(pipeline, nullptr);
    uint64_t live_hash = 0x1234;
    cache->SetLiveStateHash(&live_hash);
    // The fixture's stages: pixel (hardware 0) and vertex (hardware 1), 16 user-data words each.
    for (uint32_t word = 0; word < 16; ++word) {
        (*fixture.regs)[kStageRegs[0].user_data + word] = 0x100 + word;
        (*fixture.regs)[kStageRegs[1].user_data + word] = 0x200 + word;
    }
    std::vector<std::unique_ptr<Vulkan::Program>> programs;
    std::array<std::array<uint32_t, 17>, 2> flat{};
    // The records' keys, as the arena of a submission holds them.
    std::deque<Vulkan::GraphicsPipelineKey> keys;
    const auto prepare = [&](Vulkan::PreparedDraw& record) {
        record.state_hash = live_hash;
        record.key = &keys.emplace_back(Key());
        record.key_hash = Key().Hash();
        record.stage_count = 2;
        for (uint32_t hw = 0; hw < 2; ++hw) {
            const uint64_t address = ProgramAddress(*fixture.regs, static_cast<Shader::HwStage>(hw));
            programs.push_back(std::make_unique<Vulkan::Program>(
                static_cast<Shader::HwStage>(hw), hw == 0 ? Shader::SwStage::Fragment
                                                          : Shader::SwStage::Vertex,
                Shader::ShaderParams{}));
            for (uint32_t word = 0; word < 16; ++word) {
                flat[hw][word] = (*fixture.regs)[kStageRegs[hw].user_data + word];
            }
            flat[hw][16] = table_word;
            if (hw == 0) {
                programs.back()->info.srt_walker = &CopyTableWord;
                programs.back()->info.flat_buffer_size = 17;
            }
            Vulkan::PreparedStage& stage = record.stages[hw];
            stage.program = programs.back().get();
            stage.info = &programs.back()->info;
            stage.shader_id = address * 5; // the double's binary-info hash
            stage.hw_stage = hw;
            stage.address = address;
            stage.user_data = flat[hw].data();
            stage.user_data_count = hw == 0 ? 17 : 16;
        }
        record.Publish(Vulkan::kPreparedReady);
    };
    struct Row {
        const char* name;
        std::function<void(Vulkan::PreparedDraw&)> change;
        bool used;
    };
    const Row rows[] = {
        {"unchanged", [](Vulkan::PreparedDraw&) {}, true},
        {"not prepared", [](Vulkan::PreparedDraw& r) { r.Publish(Vulkan::kPreparedNone); }, false},
        {"key refused", [](Vulkan::PreparedDraw& r) { r.Publish(Vulkan::kPreparedRefused); },
         false},
        {"another state hash", [&](Vulkan::PreparedDraw&) { live_hash ^= 1; }, false},
        // Only behind a state hash that was not moved, as no register write leaves it.
        {"one user-data byte of the stage with a table changed",
         [&](Vulkan::PreparedDraw&) { (*fixture.regs)[kStageRegs[0].user_data + 7] ^= 0x100; },
         false},
        {"the word the table gave changed", [&](Vulkan::PreparedDraw&) { table_word ^= 1; },
         false},
        {"another program hash", [](Vulkan::PreparedDraw& r) { r.stages[0].shader_id ^= 1; },
         false},
        // Another key has another serial.
        {"a key never built",
         [&](Vulkan::PreparedDraw& r) {
             keys.back().stage_hashes[5] = 99;
             r.key_serial = r.key_serial != 0 ? r.key_serial + 1 : 0;
         },
         false},
    };
    // Unnamed keys, then keys whose serial the lookup has just resolved: the serial spares the
    // map probe only, never the checks of the record's state and stages.
    for (const uint64_t serial : {uint64_t{0}, uint64_t{0x5E41A1}}) {
        SCOPED_TRACE(serial);
        if (serial != 0) {
            Vulkan::PreparedDraw first{};
            prepare(first);
            first.key_serial = serial;
            ASSERT_EQ(cache->TryPreparedPipeline(first), pipeline);
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const auto saved = *fixture.regs;
            const uint64_t saved_hash = live_hash;
            Vulkan::PreparedDraw record{};
            prepare(record);
            record.key_serial = serial;
            row.change(record);
            // A fallback still finds the pipeline through the full key build.
            EXPECT_EQ(cache->GetGraphicsPipeline({}, &record, false), pipeline);
            EXPECT_EQ(cache->LastPreparedDraw(), row.used ? &record : nullptr);
            EXPECT_EQ(cache->TryPreparedPipeline(record) != nullptr, row.used);
            *fixture.regs = saved;
            live_hash = saved_hash;
            table_word = 0x7AB1E;
        }
    }
    // Without the command processor's hash no record is used.
    cache->SetLiveStateHash(nullptr);
    Vulkan::PreparedDraw record{};
    prepare(record);
    EXPECT_EQ(cache->TryPreparedPipeline(record), nullptr);
}

} // namespace
} // namespace PipelineCacheTest

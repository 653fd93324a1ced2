// The background warm-up of graphics pipelines on lavapipe: two stored draws that share their
// vertex stage, differing in the pixel stage's program. The shared stage's metadata and SPIR-V
// are read and made into a module once, and both draws find their pipelines ready.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/pipeline_cache/key_fixture.h"
#include "tests/pipeline_cache/stored_graphics_fixture.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

#include "push_color_frag.h"
#include "triangle_vert.h"

namespace PipelineCacheTest {
namespace {

using Storage::BlobType;

// Vertex and pixel stages with host-compiled modules; each program hash keeps its own record.
struct SharedVertexStages final : Vulkan::ProgramSource {
    std::map<uint64_t, Shader::Info> infos;
    vk::ShaderModule vertex{};
    vk::ShaderModule fragment{};

    std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
        return Vulkan::BinaryInfo{16, address * 7};
    }
    Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext&, Shader::HwStage hw,
                                         uint32_t, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings&) override {
        Shader::Info& info = infos[params.hash];
        info.hw_stage = hw;
        info.sw_stage = hw == Shader::HwStage::Pixel ? Shader::SwStage::Fragment
                                                     : Shader::SwStage::Vertex;
        info.pgm_hash = params.hash;
        info.exported_targets = hw == Shader::HwStage::Pixel ? 1 : 0;
        info.user_data = {params.user_data, Shader::kMaxUserData};
        return {&info, hw == Shader::HwStage::Pixel ? fragment : vertex, std::nullopt,
                Vulkan::StageHash(params.hash, 0)};
    }
};

class WarmUpGraphics : public StoredGraphicsFixture<SharedVertexStages> {
protected:
    void UsePixelProgramAt(uint32_t address) {
        (*fixture.regs)[Vulkan::PipelineRegs::kStageRegs[0].pgm_lo] = address;
    }
    // Draws and stores the stages' records as the per-stage lookup writes them for compiled
    // programs (the key record is written by the lookup itself).
    Vulkan::GraphicsPipelineKey DrawAndStore() {
        EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr, true), nullptr);
        const Vulkan::GraphicsKeyContext& context = cache->GetKeyContext();
        for (uint32_t slot = 0; slot < Vulkan::kMaxShaderStages; ++slot) {
            if (context.key.stage_hashes[slot] == 0) {
                continue;
            }
            const bool pixel = slot == static_cast<uint32_t>(Shader::SwStage::Fragment);
            const Shader::Info& info = *context.infos[slot];
            Shader::StageSpecialization spec;
            spec.info = &info;
            spec.runtime_info = context.runtime_infos[slot];
            const std::span<const uint32_t> spirv =
                pixel ? std::span<const uint32_t>(push_color_frag)
                      : std::span<const uint32_t>(triangle_vert);
            store->Save(BlobType::Spirv, Vulkan::SpirvBlobName(info.pgm_hash, 0), spirv);
            const uint64_t stage_hash = context.key.stage_hashes[slot];
            store->Save(BlobType::Metadata, Vulkan::MetadataBlobName(stage_hash),
                        Vulkan::BuildMetadataRecord(info, spec, stage_hash, 0, spirv,
                                                    Vulkan::CurrentShaderVariant()));
        }
        return context.key;
    }
};

TEST_F(WarmUpGraphics, TwoPipelinesSharingAVertexStageReadItOnce) {
    NewCache();
    EXPECT_FALSE(cache->CheckCacheProfile());
    UsePixelProgramAt(0x1000);
    const Vulkan::GraphicsPipelineKey first = DrawAndStore();
    UsePixelProgramAt(0x7000);
    const Vulkan::GraphicsPipelineKey second = DrawAndStore();
    // One stage slot differs (the pixel stage), the other present one is shared.
    int differing = 0;
    int shared = 0;
    for (size_t slot = 0; slot < Vulkan::kMaxShaderStages; ++slot) {
        differing += first.stage_hashes[slot] != second.stage_hashes[slot];
        shared += first.stage_hashes[slot] != 0 &&
                  first.stage_hashes[slot] == second.stage_hashes[slot];
    }
    ASSERT_EQ(differing, 1);
    ASSERT_EQ(shared, 1);
    cache.reset();
    store->WaitIdle();

    NewCache();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cache->BackgroundWarmUpFinished() && std::chrono::steady_clock::now() < deadline) {
        cache->PumpWarmUp();
        std::this_thread::yield();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cache->BackgroundWarmUpFinished()) << out;
    EXPECT_THAT(out, testing::HasSubstr("Pipeline warm-up: 2 of 2 pipelines in"));
    EXPECT_EQ(cache->WarmUpModulesCreated(), 3u) << "the shared vertex stage once";
    EXPECT_EQ(cache->WarmUpLoaded(), 2u);
    for (const uint32_t address : {0x1000u, 0x7000u}) {
        UsePixelProgramAt(address);
        ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr, true), nullptr);
    }
    EXPECT_EQ(cache->PipelinesCreated(), 0u) << "both draws found their pipelines ready";
}

// With the profile's NVIDIA flag, a stored pipeline without a fragment stage needs a generated
// discard stage that the record does not keep: every reader of stored keys refuses it with a
// line (the foreground loaders, the background reader) and nothing is built from it.
TEST_F(WarmUpGraphics, TheNvidiaFlagRefusesAStoredPipelineWithoutAFragmentStage) {
    NewCache();
    EXPECT_FALSE(cache->CheckCacheProfile());
    UsePixelProgramAt(0); // no pixel stage
    const Vulkan::GraphicsPipelineKey key = DrawAndStore();
    ASSERT_EQ(key.stage_hashes[0], 0u);
    cache.reset();
    store->WaitIdle();
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        const std::filesystem::path record =
            store->Root() / (Vulkan::GraphicsKeyBlobName(key.Hash()) + ".key");
        ASSERT_TRUE(std::filesystem::exists(record));
        const std::string kept = TempFolder::Read(record);
        NewCache();
        cache->SetNvidiaForTests(true);
        // The store's profile is this device's, so that only the flag's rule refuses.
        const Shader::Profile& profile = cache->GetProfile();
        store->Save(BlobType::Data, "profile",
                    std::span(reinterpret_cast<const uint8_t*>(&profile), sizeof(profile)));
        store->WaitIdle();
        TestSupport::GpuLogCapture log("Render.Vulkan:warning");
        testing::internal::CaptureStdout();
        if (background) {
            ASSERT_TRUE(cache->StartBackgroundWarmUp());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!cache->BackgroundWarmUpFinished() &&
                   std::chrono::steady_clock::now() < deadline) {
                cache->PumpWarmUp();
                std::this_thread::yield();
            }
        } else {
            cache->WarmUp({});
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, testing::HasSubstr("Pipeline warm-up: 0 of 1 pipelines in"));
        std::vector<std::string> lines;
        for (const TestSupport::GpuLogLine& line : log.Take()) {
            lines.push_back(line.message);
        }
        EXPECT_THAT(lines, testing::Contains(testing::HasSubstr(
                               "its discard stage cannot be rebuilt")));
        EXPECT_FALSE(std::filesystem::exists(record)) << "the refused record is removed";
        cache.reset();
        std::ofstream(record, std::ios::binary) << kept; // again for the next reader
    }
}

} // namespace
} // namespace PipelineCacheTest

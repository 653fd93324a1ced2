// A graphics pipeline through the disk store on lavapipe: the draw's key record is written,
// its stages' metadata and SPIR-V stored as a compiled program's would be, and a second cache
// builds the pipeline from the records alone, so the draw finds it without a build.
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/serdes.h"
#include "tests/common/temp_folder.h"
#include "tests/pipeline_cache/key_fixture.h"
#include "tests/pipeline_cache/stored_graphics_fixture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

#include "push_color_frag.h"
#include "triangle_vert.h"

namespace PipelineCacheTest {
namespace {

namespace fs = std::filesystem;
using Storage::BlobType;

// Vertex and pixel stages with the host-compiled triangle and colour modules.
struct StoredStages final : Vulkan::ProgramSource {
    // Indexed by HwStage, so a stage's number must stay below 7. The entries outlive each lookup
    // because GetProgram hands out pointers into this array and the test reads them again to build
    // the metadata records.
    std::array<Shader::Info, 7> infos;
    vk::ShaderModule vertex{};
    vk::ShaderModule fragment{};

    // Gives a fixed length and a hash derived from the address: 0x1000 yields 0x7000. Multiplying
    // by an odd number is one to one in 64 bits, so two stages at different addresses never share
    // a hash.
    std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
        return Vulkan::BinaryInfo{16, address * 7};
    }
    Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext&, Shader::HwStage hw,
                                         uint32_t, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings&) override {
        Shader::Info& info = infos[static_cast<uint32_t>(hw)];
        info.hw_stage = hw;
        info.sw_stage = hw == Shader::HwStage::Pixel ? Shader::SwStage::Fragment
                                                     : Shader::SwStage::Vertex;
        // The test names the stage's SPIR-V blob from this field, so it has to be the same program
        // hash that goes into the StageHash returned below.
        info.pgm_hash = params.hash;
        info.exported_targets = hw == Shader::HwStage::Pixel ? 1 : 0;
        info.user_data = {params.user_data, Shader::kMaxUserData};
        // The 0 in StageHash is the permutation number, and it has to agree with the 0 passed to
        // SpirvBlobName and BuildMetadataRecord in the test, or the second cache would look for
        // other records.
        return {&info, hw == Shader::HwStage::Pixel ? fragment : vertex, std::nullopt,
                Vulkan::StageHash(params.hash, 0)};
    }
};

using DiskStoreGraphics = StoredGraphicsFixture<StoredStages>;

TEST_F(DiskStoreGraphics, ASecondRunBuildsTheDrawsPipelineFromItsRecords) {
    NewCache();
    EXPECT_FALSE(cache->CheckCacheProfile());
    ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr, true), nullptr);
    const Vulkan::GraphicsKeyContext& context = cache->GetKeyContext();
    // Copied by value, because the second NewCache() destroys the cache that the context reference
    // points into, while the key is still needed to check the blob names.
    const Vulkan::GraphicsPipelineKey key = context.key;
    // The stages' records, as the per-stage lookup writes them for compiled programs.
    for (uint32_t slot = 0; slot < Vulkan::kMaxShaderStages; ++slot) {
        // A zero hash marks a slot that this draw doesn't use, so it has no records to store.
        if (key.stage_hashes[slot] == 0) {
            continue;
        }
        const bool pixel = slot == static_cast<uint32_t>(Shader::SwStage::Fragment);
        // The slot counts SwStage values but infos is filled by HwStage, so the index is given
        // outright: 0 for the pixel stage and 1 for the vertex stage.
        const Shader::Info& info = stages.infos[pixel ? 0 : 1];
        Shader::StageSpecialization spec;
        spec.info = &info;
        spec.runtime_info = context.runtime_infos[slot];
        // Both arms are made spans first, since arrays of different lengths would otherwise decay
        // to pointers and lose their word counts.
        const std::span<const uint32_t> spirv =
            pixel ? std::span<const uint32_t>(push_color_frag)
                  : std::span<const uint32_t>(triangle_vert);
        store->Save(BlobType::Spirv, Vulkan::SpirvBlobName(info.pgm_hash, 0), spirv);
        store->Save(BlobType::Metadata, Vulkan::MetadataBlobName(key.stage_hashes[slot]),
                    Vulkan::BuildMetadataRecord(info, spec, key.stage_hashes[slot], 0, spirv,
                                                Vulkan::CurrentShaderVariant()));
    }
    // Saves are finished in the background, so the file checks below are only meaningful after
    // this wait.
    store->WaitIdle();
    const fs::path record =
        store->Root() / (Vulkan::GraphicsKeyBlobName(key.Hash()) + ".key");
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(fs::file_size(record), Vulkan::kGraphicsKeyRecordBase);

    NewCache();
    ASSERT_TRUE(cache->CheckCacheProfile());
    int loaded = 0;
    store->ForEachNamedBlob(BlobType::PipelineKey,
                            [&](const std::string& name, std::vector<uint8_t> bytes) {
                                EXPECT_EQ(name, Vulkan::GraphicsKeyBlobName(key.Hash()));
                                loaded += cache->LoadStoredKey(name, std::move(bytes));
                            });
    EXPECT_EQ(loaded, 1);
    Vulkan::GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, nullptr, true);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(pipeline->Handle());
    EXPECT_EQ(cache->PipelinesCreated(), 0u) << "built from the store, not by the lookup";
}

} // namespace
} // namespace PipelineCacheTest

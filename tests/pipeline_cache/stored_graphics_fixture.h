#pragma once
// Graphics pipelines through the disk store on lavapipe: host-compiled triangle and colour
// modules stand in for recompiled stages (the `Stages` program source hands them out), the
// registers describe one colour target and a triangle list, and caches are made over one store
// in a temporary folder.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/pipeline_cache/key_fixture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

#include "push_color_frag.h"
#include "triangle_vert.h"

namespace PipelineCacheTest {

template <typename Stages>
class StoredGraphicsFixture : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
        const vk::Device device = instance->GetDevice();
        stages.vertex = Vulkan::CompileSPV(triangle_vert, device);
        stages.fragment = Vulkan::CompileSPV(push_color_frag, device);
        fixture.ColorTarget(0);
        (*fixture.regs)[Vulkan::PipelineRegs::CB_SHADER_MASK] = 0xF;
        (*fixture.regs)[Vulkan::PipelineRegs::VGT_PRIMITIVE_TYPE] = 4; // triangle list
        store = std::make_unique<Storage::BlobStore>();
        ASSERT_TRUE(store->OpenAt(temp.path(), "CUSA98765"));
    }
    void TearDownOnLavapipe() override {
        cache.reset();
        store.reset();
        const vk::Device device = instance->GetDevice();
        device.destroyShaderModule(stages.vertex);
        device.destroyShaderModule(stages.fragment);
        scheduler.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    void NewCache() {
        cache.reset();
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler,
                                                        fixture.regs.get(), 12);
        cache->GetKeyContext().programs = &stages;
        cache->SetBlobStore(store.get());
    }

    TempFolder temp;
    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    RegsFixture fixture;
    Stages stages;
    std::unique_ptr<Storage::BlobStore> store;
    std::unique_ptr<Vulkan::PipelineCache> cache;
};

} // namespace PipelineCacheTest

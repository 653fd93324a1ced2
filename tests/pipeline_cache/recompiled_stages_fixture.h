/*
 * Sets up a headless Vulkan instance, scheduler, descriptor heap and colour target for a test,
 * then offers the steps a derived test chains: load stage words, compile them into shader modules,
 * build a pipeline from those and the target key, and draw it into a pixel vector. The host facts
 * gathered at setup feed both the shader profile used for compiling and the dynamic states set for
 * drawing, so a pipeline and its draw agree on the device. Teardown releases everything in
 * dependency order and only then checks the validation messages.
 */
#pragma once
// Pipelines of recompiled llvm-mc-14 stages drawn on lavapipe with the validation layer: the
// stages' code from the translator's corpus, each compiled through the whole recompiler and
// checked by spirv-val, one draw into a cleared RGBA8 target that is read back.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "tests/vulkan/color_target.h"
#include "tests/vulkan/default_dynamic_states.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/host_buffer.h"
#include "tests/vulkan/target_readback.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace RecompiledStagesTest {

using Pixel = std::array<uint8_t, 4>;

// Reads the whole file and reinterprets it as 32-bit words in host byte order. The division rounds
// down, so 10 bytes give two words and the last two bytes are dropped; a file that does not open
// gives an empty vector.
inline std::vector<uint32_t> CorpusWords(const char* name) {
    std::ifstream file(std::filesystem::path(TRANSLATE_CORPUS_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// A key drawing into one RGBA8 unorm target with every channel written, the copy logic op and
// one sample; the caller names the stages.
inline Vulkan::GraphicsPipelineKey Rgba8TargetKey(uint32_t raster_word) {
    Vulkan::GraphicsPipelineKey key{};
    key.color_attachment_count = 1;
    // The data format sits in the low six bits and the number format starts at bit 6.
    key.color_targets[0].format = static_cast<uint32_t>(AmdGpu::DataFormat::Format8_8_8_8) |
                                  static_cast<uint32_t>(AmdGpu::NumberFormat::Unorm) << 6;
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = 0xF;
    key.logic_op = 0xCC;
    key.max_samples = 1;
    key.raster_word = raster_word;
    return key;
}

// The target is `size` x `size` pixels.
template <uint32_t size>
class RecompiledStagesGpu : public VulkanTest::LavapipeTest {
protected:
    static constexpr uint32_t kTarget = size;

    void SetUpOnLavapipe() override {
        // Output printed while the instance is created is captured and thrown away, keeping the
        // test log short. Each capture has to be closed by the matching call, as googletest allows
        // one stdout capturer at a time.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        heap = std::make_unique<Vulkan::DescriptorHeap>(
            *instance, scheduler->GetMasterSemaphore(),
            std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}}, 4);
        facts = Vulkan::CollectPipelineHostFacts(*instance);
        profile = Shader::MakeProfile(Vulkan::CollectHostDeviceFacts(*instance), 12);
        VulkanTest::Rgba8Target made;
        // A failed assertion returns from this function at once, so image, view and readback then
        // keep their empty initial values.
        ASSERT_TRUE(VulkanTest::CreateRgba8Target(instance->GetAllocator(), instance->GetDevice(),
                                                  kTarget, made));
        image = made.image;
        image_allocation = made.allocation;
        view = made.view;
        // Four bytes per pixel: a target of 64 x 64 needs 16384 bytes.
        readback = std::make_unique<VulkanTest::HostBuffer>(instance->GetAllocator(),
                                                            kTarget * kTarget * 4);
    }
    // Objects go before what they were made from: modules, view and image need the live device and
    // allocator, the heap was given the scheduler's semaphore, and both it and the scheduler were
    // built on the instance.
    void TearDownOnLavapipe() override {
        for (const vk::ShaderModule module : modules) {
            instance->GetDevice().destroyShaderModule(module);
        }
        instance->GetDevice().destroyImageView(view);
        vmaDestroyImage(instance->GetAllocator(), image, image_allocation);
        readback.reset();
        heap.reset();
        scheduler.reset();
        instance.reset();
        // Checked after the instance is gone, so messages gathered during the destruction above
        // count as well.
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    // Translates and emits one stage; the module lives until the test ends.
    vk::ShaderModule Compile(std::span<const uint32_t> code, Shader::Info& info,
                             const Shader::RuntimeInfo& runtime,
                             const Shader::StageExtras& extras = {}) {
        Shader::RefreshFlatBuf(info);
        // Declared before the program that is translated with them, so they are destroyed after
        // it.
        Shader::IR::Pools pools;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, runtime, profile);
        // The checks here are EXPECT because ASSERT needs a function returning void; after a
        // failure the code still goes on to emit and create the module.
        EXPECT_FALSE(info.translation_failed);
        Shader::Backend::Bindings binding;
        const std::vector<uint32_t> words =
            Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, binding, extras);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
        const vk::ShaderModule module =
            instance->GetDevice()
                .createShaderModule({.codeSize = words.size() * 4, .pCode = words.data()})
                .value;
        modules.push_back(module);
        return module;
    }

    // Clears the target, draws `vertices` vertices and reads the target back.
    std::vector<Pixel> Draw(const Vulkan::GraphicsPipeline& pipeline, uint32_t vertices) {
        // The handles are copied into locals so the recorded lambdas capture them by value and do
        // not depend on `this`.
        const vk::Image target = image;
        const vk::ImageView target_view = view;
        const vk::Buffer out = readback->buffer;
        scheduler->Record([target, target_view](vk::CommandBuffer cmd) {
            // An undefined old layout discards the previous contents, which is fine because the
            // attachment is cleared on load. It also lets a test call Draw repeatedly, whatever
            // layout the readback left the image in.
            const vk::ImageMemoryBarrier2 to_attachment{
                .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite |
                                 vk::AccessFlagBits2::eColorAttachmentRead,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .image = target,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            };
            cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1,
                                  .pImageMemoryBarriers = &to_attachment});
            const vk::RenderingAttachmentInfo attachment{
                .imageView = target_view,
                .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.f, 0.f, 0.f, 0.f}}},
            };
            cmd.beginRendering({.renderArea = {{0, 0}, {kTarget, kTarget}},
                                .layerCount = 1,
                                .colorAttachmentCount = 1,
                                .pColorAttachments = &attachment});
        });
        // Planned from the same host facts that setup collected, then set after the pipeline is
        // bound and before the draw, since dynamic state has to be in place when the draw is
        // recorded.
        const Vulkan::DynamicStateList states = Vulkan::PlanDynamicStates(facts, false);
        const vk::Pipeline handle = pipeline.Handle();
        scheduler->Record([handle, states](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            VulkanTest::SetDefaultDynamicStates(cmd, states,
                                                {.width = kTarget, .height = kTarget});
        });
        // The write list is empty: stages drawn here get no descriptors from the fixture, only
        // default push data.
        Vulkan::DescriptorWrites no_writes;
        Shader::PushData push{};
        pipeline.BindResources(no_writes, push);
        // Rendering has to end before the readback, because Vulkan does not allow image copies
        // inside a rendering instance.
        scheduler->Record([target, out, vertices](vk::CommandBuffer cmd) {
            cmd.draw(vertices, 1, 0, 0);
            cmd.endRendering();
            VulkanTest::RecordColorTargetReadback(cmd, target, out, kTarget, kTarget);
        });
        // The buffer may be read only after the recorded work has completed, so this must stay
        // ahead of the call to Words.
        scheduler->Finish();
        std::vector<Pixel> picture(kTarget * kTarget);
        const std::vector<uint32_t> words = readback->Words();
        std::memcpy(picture.data(), words.data(), words.size() * 4);
        return picture;
    }

    // Declared first, so it exists before the instance is created and is destroyed after every
    // other member.
    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
    Vulkan::PipelineHostFacts facts{};
    Shader::Profile profile{};
    Vulkan::PipelineCreationRecord record;
    vk::Image image{};
    VmaAllocation image_allocation = nullptr;
    vk::ImageView view{};
    std::unique_ptr<VulkanTest::HostBuffer> readback;
    std::vector<vk::ShaderModule> modules;
};

} // namespace RecompiledStagesTest

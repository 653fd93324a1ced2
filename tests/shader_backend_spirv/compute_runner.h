#pragma once
// Recompiled compute stages run on lavapipe through the project's Vulkan device (validation and
// robust buffer access on). The runner binds what the stage's Shader::Info lists the way the
// pipeline cache does: its buffers in list order from binding 0 through push descriptors, the
// flat user-data buffer from the record, the user-data registers in the push block.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/vulkan/harness/vulkan_harness.h"

namespace Vulkan {
class Instance;
}

namespace ShaderRunTest {

// A compute stage with its records; the program is built by the test (or translated).
struct ComputeStage {
    ComputeStage();

    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Backend::Bindings binding;
};

class ComputeRunTest : public VulkanTest::LavapipeTest {
protected:
    ComputeRunTest();
    ~ComputeRunTest() override;

    void SetUpOnLavapipe() override;
    void TearDownOnLavapipe() override;

    // The device's profile, as the pipeline cache builds it.
    const Shader::Profile& Profile() const {
        return profile;
    }

    // Collects the information of a hand-built program and emits its module with the device's
    // profile; the module is checked with spirv-val (a test failure when it is invalid).
    std::vector<uint32_t> Emit(Shader::IR::Program& program, ComputeStage& stage);

    // Runs the module over the stage's buffers: `guest[i]` fills the i-th guest buffer of the
    // information record (other kinds are filled by the runner). Returns every buffer's words
    // after the dispatch, in the record's order.
    std::vector<std::vector<uint32_t>> Run(std::span<const uint32_t> spirv,
                                           const ComputeStage& stage,
                                           const std::vector<std::vector<uint32_t>>& guest,
                                           uint32_t groups = 1,
                                           const Shader::PushData* push = nullptr);

    // Storage images bound after the buffers, one per image of the information record, in the
    // GENERAL layout: filled from `texels` before the dispatch, read back into it after.
    struct RunImage {
        vk::Format format = vk::Format::eR32Uint;
        uint32_t width = 1;
        uint32_t height = 1;
        std::vector<uint32_t> texels;
    };
    std::vector<RunImage> run_images;

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    Shader::Profile profile{};
};

// A compute pipeline over push descriptors with the stage's push block, and one primary command
// buffer begun for one submission: what both runners record their dispatch into.
struct PushDescriptorCompute {
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
    vk::UniqueCommandPool pool;
    vk::CommandBuffer commands;
};
PushDescriptorCompute MakePushDescriptorCompute(
    const Vulkan::Instance& instance, std::span<const uint32_t> spirv,
    std::span<const vk::DescriptorSetLayoutBinding> layout_bindings);

// The push block of a stage: its user-data registers in slot order (a given block's other
// members are kept).

Shader::PushData PushDataFor(const Shader::Info& info, Shader::PushData push = {});

} // namespace ShaderRunTest

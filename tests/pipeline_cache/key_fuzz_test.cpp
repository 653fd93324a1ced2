// Random register files through the runtime-information and key builders: every build ends in
// a key or a refusal, the fixed-zero bits stay zero and nothing is read out of bounds. Register
// values that the hardware never produces and that stop the process by design are screened
// first, as the command processor's validation does.
#include <random>

#include <gtest/gtest.h>

#include "tests/pipeline_cache/key_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"

namespace PipelineCacheTest {
namespace {

using namespace Vulkan::PipelineRegs;
using Shader::HwStage;
using Shader::SwStage;

// The geometry input primitive stops on a tessellator topology of 4 or more.
bool GeometryBuildable(const AmdGpu::Liverpool::Regs& regs) {
    return regs[VGT_SHADER_STAGES_EN] != 0xAD || Bits(regs[VGT_TF_PARAM], 5, 3) < 4;
}

void Randomise(AmdGpu::Liverpool::Regs& regs, std::mt19937& rng) {
    const auto word = [&rng] {
        // Mostly small values and single bits, so that fields take their meaningful values.
        switch (rng() % 4) {
        case 0:
            return 0u;
        case 1:
            return static_cast<uint32_t>(rng() % 16);
        case 2:
            return 1u << (rng() % 32);
        default:
            return static_cast<uint32_t>(rng());
        }
    };
    for (uint32_t reg = 0x2C00; reg < 0x2E80; ++reg) {
        regs[reg] = word();
    }
    for (uint32_t reg = 0xA000; reg < 0xA3A0; ++reg) {
        regs[reg] = word();
    }
    regs[VGT_PRIMITIVE_TYPE] = word();
    static constexpr uint32_t kStageSets[] = {0x00, 0x45, 0xAD, 0xB0};
    regs[VGT_SHADER_STAGES_EN] = rng() % 5 == 0 ? word() : kStageSets[rng() % 4];
}

TEST(KeyFuzz, RandomRegisterFiles) {
    std::mt19937 rng(79);
    RegsFixture f;
    StageDouble stages;
    f.context.programs = &stages;
    const struct {
        HwStage hw;
        SwStage sw;
    } pairs[] = {{HwStage::Pixel, SwStage::Fragment},    {HwStage::Vertex, SwStage::Vertex},
                 {HwStage::Vertex, SwStage::TessellationEval},
                 {HwStage::Export, SwStage::Vertex},     {HwStage::Hull, SwStage::TessellationControl},
                 {HwStage::Local, SwStage::Vertex},      {HwStage::Geometry, SwStage::Geometry},
                 {HwStage::Compute, SwStage::Compute}};
    uint32_t built = 0;
    for (uint32_t round = 0; round < 3000; ++round) {
        Randomise(*f.regs, rng);
        Vulkan::PipelineDeviceFacts device;
        device.tessellation_shaders = rng() & 1;
        device.geometry_shaders = rng() & 1;
        device.guest_msaa_off = rng() % 4 == 0;
        device.amd_mixed_attachment_samples = rng() % 4 == 0;
        device.nvidia = rng() & 1;
        stages.fragment_targets = static_cast<uint8_t>(rng());
        for (bool& available : stages.available) {
            available = rng() % 8 != 0;
        }
        for (const auto& p : pairs) {
            if (p.hw == HwStage::Geometry && !GeometryBuildable(*f.regs)) {
                continue;
            }
            const Shader::RuntimeInfo& info = Vulkan::BuildRuntimeInfo(device, f.context, p.hw, p.sw);
            ASSERT_EQ(info.program_resources.raw & 0xFF000300u, 0u);
            if (p.hw == HwStage::Pixel) {
                ASSERT_LE(info.fs_info.num_inputs, 32u);
            }
        }
        testing::internal::CaptureStderr();
        const bool ok = Vulkan::RefreshGraphicsKey(device, f.context);
        testing::internal::GetCapturedStderr();
        stages.calls.clear();
        const Vulkan::GraphicsPipelineKey& key = f.context.key;
        ASSERT_EQ(key.zero[0] | key.zero[1], 0);
        ASSERT_EQ(key.depth_word >> 4, 0u);
        ASSERT_EQ(key.raster_word >> 10, 0u);
        ASSERT_EQ(key.stage_hashes[5], 0u);
        for (uint32_t n = 0; n < 8; ++n) {
            ASSERT_EQ(key.color_targets[n].format >> 17, 0u);
            ASSERT_LE(key.color_samples[n], key.max_samples);
            ASSERT_LE(key.write_masks[n], 0xFu);
        }
        ASSERT_LE(key.color_attachment_count, 8u);
        built += ok;
    }
    // The screen leaves plenty of draws that build a key.
    EXPECT_GT(built, 100u);
}

} // namespace
} // namespace PipelineCacheTest

// The pipeline lookup's memo against freshly built keys: whatever register a draw changes, when
// the key or a stage's runtime information built from the new registers differs from the stored
// one, the memo must not answer with the stored pipeline.
#include <array>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tests/pipeline_cache/key_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_lookup_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_specialization.h"

namespace PipelineCacheTest {
namespace {

using namespace Vulkan::PipelineRegs;
using Shader::HwStage;
using Shader::SwStage;

// The devices the memo serves: vertex input set at draw time.
constexpr Vulkan::PipelineDeviceFacts kDevice{.tessellation_shaders = true,
                                              .geometry_shaders = true,
                                              .vertex_input_dynamic_state = true};

constexpr uint32_t DB_RENDER_CONTROL = 0xA000;
constexpr uint32_t DB_STENCIL_CONTROL = 0xA10B;
constexpr uint32_t DB_STENCILREFMASK = 0xA10C;
constexpr uint32_t DB_STENCILREFMASK_BF = 0xA10D;
constexpr uint32_t DB_DEPTH_CONTROL = 0xA200;

// What a lookup builds from the registers: the key and both stages' runtime information.
struct Built {
    bool refreshed = false;
    Vulkan::GraphicsPipelineKey key{};
    Shader::RuntimeInfo fragment{};
    Shader::RuntimeInfo vertex{};

    bool operator==(const Built& other) const {
        return refreshed == other.refreshed &&
               std::memcmp(&key, &other.key, sizeof(key)) == 0 &&
               Shader::SameRuntimeInfo(fragment, other.fragment) &&
               Shader::SameRuntimeInfo(vertex, other.vertex);
    }
};

class LookupMemoRegisters : public ::testing::Test, public RegsFixture {
protected:
    LookupMemoRegisters() { context.programs = &stages; }

    Built Build() {
        stages.calls.clear();
        Built built;
        built.refreshed = Vulkan::RefreshGraphicsKey(kDevice, context);
        built.key = context.key;
        built.fragment = Vulkan::BuildRuntimeInfo(kDevice, context, HwStage::Pixel,
                                                  SwStage::Fragment);
        built.vertex =
            Vulkan::BuildRuntimeInfo(kDevice, context, HwStage::Vertex, SwStage::Vertex);
        return built;
    }

    StageDouble stages;
};

// Register states a draw may be in; every register is flipped bit by bit in each, so that a
// field read only under some condition (stencil, blending, points) meets that condition.
struct BaseRow {
    const char* name;
    std::function<void(RegsFixture&, StageDouble&)> set;
};

TEST_F(LookupMemoRegisters, EveryRegisterThatChangesTheBuiltKeyMakesTheMemoMiss) {
    const auto inputs = [](RegsFixture& f) {
        (*f.regs)[SPI_PS_IN_CONTROL] = 32;
        (*f.regs)[SPI_PS_INPUT_ENA] = 1u << 14;
        (*f.regs)[SPI_PS_INPUT_ADDR] = 1u << 14;
    };
    const BaseRow rows[] = {
        {"one target, no depth",
         [&](RegsFixture& f, StageDouble&) {
             f.ColorTarget(0);
             inputs(f);
         }},
        {"two blended targets over a tested depth and stencil target",
         [&](RegsFixture& f, StageDouble& s) {
             f.ColorTarget(0);
             f.ColorTarget(1, 4, 0, 0, 0x3);
             s.fragment_targets = 0x3;
             (*f.regs)[CB_BLEND0_CONTROL] = 1u << 30 | 1u << 29 | 0x0F01;
             (*f.regs)[CB_BLEND0_CONTROL + 1] = 1u << 30 | 0x0102;
             f.Depth(0);
             (*f.regs)[DB_STENCIL_INFO] = 1;
             (*f.regs)[DB_STENCIL_READ_BASE] = 0x300;
             (*f.regs)[DB_DEPTH_CONTROL] |= 1u << 0 | 1u << 7 | 3u << 8 | 3u << 20;
             (*f.regs)[DB_STENCIL_CONTROL] = 0x111;
             (*f.regs)[DB_STENCILREFMASK] = 0xFF0000;
             (*f.regs)[DB_STENCILREFMASK_BF] = 0xFF0000;
             inputs(f);
         }},
        // Either face's write mask alone would make the target used.
        {"a stencil target that always passes and writes nothing",
         [&](RegsFixture& f, StageDouble&) {
             f.ColorTarget(0);
             (*f.regs)[DB_STENCIL_INFO] = 1;
             (*f.regs)[DB_STENCIL_READ_BASE] = 0x300;
             (*f.regs)[DB_DEPTH_CONTROL] = 1u << 0 | 1u << 7 | 7u << 8 | 7u << 20;
             (*f.regs)[DB_STENCIL_CONTROL] = 0x1111;
             inputs(f);
         }},
        {"points into eight targets, depth kept by the override",
         [&](RegsFixture& f, StageDouble& s) {
             for (uint32_t n = 0; n < 8; ++n) {
                 f.ColorTarget(n);
                 f.Samples(n, n % 2);
             }
             s.fragment_targets = 0xFF;
             (*f.regs)[VGT_PRIMITIVE_TYPE] = 1;
             (*f.regs)[PA_SU_POINT_SIZE] = 0x00080008;
             (*f.regs)[DB_Z_INFO] = 3;
             (*f.regs)[DB_Z_READ_BASE] = 0x200;
             (*f.regs)[DB_RENDER_OVERRIDE] = 1u << 29 | 1u << 27;
             (*f.regs)[DB_RENDER_CONTROL] = 1u << 4;
             (*f.regs)[PA_CL_CLIP_CNTL] = 0x3F;
             (*f.regs)[PA_CL_VS_OUT_CNTL] = 0xFF;
             inputs(f);
         }},
    };
    struct Block {
        uint32_t first, count;
    };
    // The context registers, and the shader registers of every hardware stage.
    constexpr Block kBlocks[] = {{0xA000, 0x400}, {0x2C00, 0x200}};
    constexpr Vulkan::DrawIndirectParams kParams{};
    for (const BaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        regs->reg_array.fill(0);
        for (uint32_t stage = 0; stage < 6; ++stage) {
            (*regs)[kStageRegs[stage].pgm_lo] = 0x1000 * (stage + 1);
        }
        stages.fragment_targets = 0x1;
        row.set(*this, stages);
        const Built base = Build();
        ASSERT_TRUE(base.refreshed);
        Vulkan::GraphicsLookupMemo memo;
        memo.Store(*regs, kParams, nullptr, {}, 0);
        ASSERT_TRUE(memo.SameRegisters(*regs, kParams));
        for (const Block& block : kBlocks) {
            for (uint32_t reg = block.first; reg < block.first + block.count; ++reg) {
                const uint32_t kept = (*regs)[reg];
                for (uint32_t flip = 0; flip <= 32; ++flip) {
                    (*regs)[reg] = flip == 32 ? ~kept : kept ^ (1u << flip);
                    if (!(Build() == base) && memo.SameRegisters(*regs, kParams)) {
                        ADD_FAILURE() << "register " << std::hex << reg << " = " << (*regs)[reg]
                                      << " (was " << kept
                                      << ") builds another key, but the memo still answers";
                        break;
                    }
                }
                (*regs)[reg] = kept;
            }
        }
        EXPECT_TRUE(Build() == base);
    }
}

} // namespace
} // namespace PipelineCacheTest

// Draw scenes with draw preparation off (DUSKREND_PREP_WORKERS=0) and with two workers: the
// same pixels, and with workers the second drawing of a scene takes its pipeline and vertex
// input from prepared records. The command-processor thread waits on a label at the start of
// that submission until the workers have prepared it. Binding takes the prepared stages'
// descriptors unless bit 12 of the disabled-optimisations mask is set; the pixels are the same.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "tests/support/hang_bound.h"

namespace DrawScenes {
namespace {

constexpr uint64_t kPreparedVertices = kBufferArea;
constexpr uint64_t kQuadVertices = kBufferArea + 0x1000;
constexpr uint64_t kQuadTexture = kTextureArea;
constexpr uint32_t kQuadTexWidth = 64;
constexpr uint32_t kQuadTexHeight = 8;

Pixel QuadTexel(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 32), 200, 255};
}

// A scene: its programs placed once, then its packets drawn into a given target.
struct PreparedSceneCase {
    const char* name;
    std::function<void(class PreparedScene&, TestSupport::Pm4Writer&, const SceneState&)> write;
    std::function<Pixel(uint32_t, uint32_t)> expected;
    uint8_t tolerance;
};

struct PreparedRun {
    const char* name;
    const char* workers;
    uint64_t disabled_mask;
};

void PrintTo(const PreparedRun& run, std::ostream* out) {
    *out << run.name;
}

class PreparedScene : public DrawSceneTest, public testing::WithParamInterface<PreparedRun> {
public:
    void SetUpOnLavapipe() override {
        setenv("DUSKREND_PREP_WORKERS", GetParam().workers, 1);
        DrawSceneTest::SetUpOnLavapipe();
        unsetenv("DUSKREND_PREP_WORKERS");
        set_gpu_disabled_optimizations_mask(GetParam().disabled_mask);
    }
    void TearDownOnLavapipe() override {
        set_gpu_disabled_optimizations_mask(0);
        DrawSceneTest::TearDownOnLavapipe();
    }

    // The scenes' vertices, programs and texture.
    void PlaceSceneInputs();

    uint64_t vs = 0;
    uint64_t fetch = 0;
    uint64_t ps = 0;
    uint64_t quad_vs = 0;
    uint64_t quad_ps = 0;
};

uint8_t Unorm(double value) {
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

const PreparedSceneCase kScenes[] = {
    {"vertex buffer through a fetch shader",
     [](PreparedScene& t, TestSupport::Pm4Writer& dcb, const SceneState& state) {
         WriteSceneState(dcb, state);
         SetVsShader(dcb, VsBlock(t.vs, 12));
         SetPsShader(dcb, PsBlock(t.ps, 0, 1));
         std::array<uint32_t, 12> vs_user{};
         vs_user[2] = static_cast<uint32_t>(t.fetch);
         vs_user[3] = static_cast<uint32_t>(t.fetch >> 32);
         const std::array<uint32_t, 4> vsharp = PositionSharp(kPreparedVertices, 6);
         std::copy(vsharp.begin(), vsharp.end(), vs_user.begin() + 8);
         SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, vs_user);
         DrawAuto(dcb, 6);
     },
     [](uint32_t x, uint32_t y) -> Pixel {
         return {Unorm((x + 0.5) / 16 - 1), Unorm((y + 0.5) / 16 - 1), 0, 255};
     },
     1},
    {"textured quad with its T# and S# in user data",
     [](PreparedScene& t, TestSupport::Pm4Writer& dcb, const SceneState& state) {
         WriteSceneState(dcb, state);
         SetVsShader(dcb, VsBlock(t.quad_vs, 4));
         SetPsShader(dcb, PsBlock(t.quad_ps, 12, 1));
         SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kQuadVertices, 6));
         std::array<uint32_t, 12> ps_user{};
         const std::array<uint32_t, 8> tsharp =
             TextureSharp(kQuadTexture, kQuadTexWidth, kQuadTexHeight);
         std::copy(tsharp.begin(), tsharp.end(), ps_user.begin());
         std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), ps_user.begin() + 8);
         SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, ps_user);
         DrawAuto(dcb, 6);
     },
     [](uint32_t x, uint32_t y) { return QuadTexel(2 * x + 1, y / 4); },
     0},
};

void PreparedScene::PlaceSceneInputs() {
    PutPositions(kPreparedVertices, {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1});
    vs = PlaceProgram(0, ProgramWords("vs_fetch_position"), 0x5EED0031);
    fetch = PlaceProgram(1, ProgramWords("fetch_position"), 0x5EED0032);
    ps = PlaceProgram(2, ProgramWords("ps_param_colour"), 0x5EED0033);
    PutPositions(kQuadVertices, {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1});
    for (uint32_t y = 0; y < kQuadTexHeight; ++y) {
        for (uint32_t x = 0; x < kQuadTexWidth; ++x) {
            const Pixel p = QuadTexel(x, y);
            std::memcpy(Guest(kQuadTexture + (uint64_t{y} * kQuadTexWidth + x) * 4), p.data(),
                        4);
        }
    }
    quad_vs = PlaceProgram(3, ProgramWords("vs_buffer_position"), 0x5EED0034);
    quad_ps = PlaceProgram(4, ProgramWords("ps_texture"), 0x5EED0035);
}

TEST_P(PreparedScene, SecondDrawingGivesTheSamePixels) {
    PlaceSceneInputs();
    const bool workers = std::string(GetParam().workers) != "0";
    const bool stages_on = workers && (GetParam().disabled_mask & (1ull << 12)) == 0;
    ASSERT_EQ(rasterizer->GetDrawPreparation() != nullptr, workers);
    for (const PreparedSceneCase& scene : kScenes) {
        SCOPED_TRACE(scene.name);
        // The first drawing compiles the programs and the pipeline; the second, into another
        // target, may come from prepared records.
        for (uint32_t round = 0; round < 2; ++round) {
            SceneState state;
            state.target.address += round * 256 * 1024;
            TestSupport::Pm4Writer dcb;
            scene.write(*this, dcb, state);
            RunGated(dcb);
            EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                                      scene.expected, scene.tolerance),
                      0u)
                << "round " << round;
        }
    }
    EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
    if (workers) {
        // Every scene's second drawing used its record.
        EXPECT_GE(rasterizer->GetDrawPreparation()->GetStatistics().used, std::size(kScenes));
    }
    // The fetch scene's second drawing took its vertex inputs from the record, on whichever
    // path bound its buffers.
    if (stages_on && instance->GetCapabilities().vertex_input_dynamic_state) {
        EXPECT_GE(rasterizer->GetVertexState().from_prepared, 1u);
    }
    // Both stages of every scene's second drawing were bound from the record.
    if (stages_on) {
        EXPECT_GE(rasterizer->GetDrawEntryState().prepared_stages, 2 * std::size(kScenes));
    } else {
        EXPECT_EQ(rasterizer->GetDrawEntryState().prepared_stages, 0u);
    }
}

// Preparation that pauses after one submission whose draws all found their pipeline without a
// full lookup and resumes after one with a full lookup.
class PausingPreparedScene : public PreparedScene {
public:
    void AddRasterizerHooks(Vulkan::Rasterizer::Options& options) override {
        options.draw_preparation_always_on = false;
        options.draw_preparation_thresholds = Vulkan::DrawPrepPolicy::Thresholds{
            .window_draws = 1,
            .pause_per_mille = 10,
            .resume_lookups = 0,
            .resume_per_mille = 0,
            .min_on_windows = 1,
        };
    }

    // Runs a submission without draws: the command processor has ended the one before, so the
    // next submission is built (or not) as that one's end decided.
    void Settle() {
        TestSupport::Pm4Writer fence;
        Run(fence);
    }
};

// The textured quad's programs and descriptors are set in a submission run while preparation
// is paused; it resumes, and the next submission changes only the target and draws: its
// records must start from the state the paused submission left, and its pixels be the quad's.
TEST_P(PausingPreparedScene, AStateSetWhilePausedIsDrawnRightAfterTheResume) {
    PlaceSceneInputs();
    const bool workers = std::string(GetParam().workers) != "0";
    const bool stages_on = workers && (GetParam().disabled_mask & (1ull << 12)) == 0;
    Vulkan::DrawPreparation* const preparation = rasterizer->GetDrawPreparation();
    ASSERT_EQ(preparation != nullptr, workers);
    const PreparedSceneCase& colour = kScenes[0];
    const PreparedSceneCase& quad = kScenes[1];
    uint32_t target_slot = 0;
    const auto next_state = [&] {
        SceneState state;
        state.target.address += ++target_slot * 256 * 1024;
        return state;
    };
    // The same colour scene until its draws find their pipeline without a full lookup.
    for (uint32_t round = 0; round < 6; ++round) {
        const SceneState state = next_state();
        TestSupport::Pm4Writer dcb;
        colour.write(*this, dcb, state);
        RunPrepared(dcb);
        Settle();
        ASSERT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, colour.expected,
                                  colour.tolerance),
                  0u)
            << "round " << round;
        if (preparation != nullptr && !preparation->Filling()) {
            break;
        }
    }
    if (preparation != nullptr) {
        ASSERT_FALSE(preparation->Filling()) << "preparation never paused";
    }
    // Paused: the quad's state and a first draw, a full lookup.
    const SceneState paused_state = next_state();
    TestSupport::Pm4Writer paused;
    quad.write(*this, paused, paused_state);
    Run(paused);
    Settle();
    EXPECT_EQ(CountMismatches(ReadTarget(paused_state.target), paused_state.target.width,
                              quad.expected, quad.tolerance),
              0u);
    uint64_t used_before = 0;
    uint64_t stages_before = rasterizer->GetDrawEntryState().prepared_stages;
    if (preparation != nullptr) {
        ASSERT_TRUE(preparation->Filling()) << "preparation did not resume";
        EXPECT_GE(preparation->GetStatistics().paused_submissions, 1u);
        used_before = preparation->GetStatistics().used;
    }
    // Resumed: only the target changes before the draw.
    const SceneState resumed_state = next_state();
    TestSupport::Pm4Writer resumed;
    resumed.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE, ColorBlock(resumed_state.target))
        .Hint(0);
    DrawAuto(resumed, 6);
    RunPrepared(resumed);
    EXPECT_EQ(CountMismatches(ReadTarget(resumed_state.target), resumed_state.target.width,
                              quad.expected, quad.tolerance),
              0u);
    EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
    if (preparation != nullptr) {
        EXPECT_EQ(preparation->GetStatistics().used, used_before + 1)
            << "the resumed draw did not take its record";
    }
    if (stages_on) {
        EXPECT_EQ(rasterizer->GetDrawEntryState().prepared_stages, stages_before + 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, PausingPreparedScene,
                         testing::Values(PreparedRun{"Workers0", "0", 0},
                                         PreparedRun{"Workers2", "2", 0},
                                         PreparedRun{"Workers2StagesOff", "2", 1ull << 12}),
                         [](const testing::TestParamInfo<PreparedRun>& param) {
                             return std::string(param.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Workers, PreparedScene,
                         testing::Values(PreparedRun{"Workers0", "0", 0},
                                         PreparedRun{"Workers2", "2", 0},
                                         PreparedRun{"Workers2StagesOff", "2", 1ull << 12}),
                         [](const testing::TestParamInfo<PreparedRun>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
} // namespace DrawScenes

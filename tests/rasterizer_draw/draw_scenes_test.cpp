// Draws recorded end to end on lavapipe with the validation layer: DCBs built with the GnmDriver
// packet builders run on the command-processor thread into Rasterizer::Draw, the colour target
// read back and compared pixel by pixel with a CPU reference.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tests/common/scoped_env.h"
#include "tests/rasterizer_draw/draw_scenes.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/scheduler/vk_checkpoints.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"
#include "video_core/renderer_vulkan/rasterizer/vk_recorded_work.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace DrawScenes {
namespace {

// The built-in vertex shader 0 and pixel shader 0 drawn as a 4-vertex strip: the rectangle over
// the viewport (the middle of a patterned target) becomes zero, the rest keeps its pattern.
TEST_F(DrawSceneTest, BuiltinRectangleZeroesTheViewportOfAPatternedTarget) {
    SceneState state;
    state.primitive = kPrimTriangleStrip;
    state.viewport_x = 8;
    state.viewport_y = 4;
    state.viewport_width = 16;
    state.viewport_height = 20;
    PatternTarget(state.target);
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    AppendBuilt(dcb, Gnm::kVsShaderRun, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetEmbeddedVsShader(cmd, size, 0);
    });
    AppendBuilt(dcb, Gnm::kPsShaderRun, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetEmbeddedPsShader(cmd, size, 0);
    });
    AppendBuilt(dcb, 7, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmDrawIndexAuto(cmd, size, 4, 0);
    });
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 1u);
    EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
    // The recording thread's checkpoints name the draw's pixel and vertex shaders; read in
    // order on that thread (the draw-record thread when the draw pipe is on).
    static Vulkan::CurrentShaders shaders;
    shaders = {};
    liverpool->SendCommand(
        [&] {
            rasterizer->RunInOrder(
                [](AmdGpu::RasterizerInterface&, std::span<const uint8_t>) {
                    shaders = Vulkan::ThreadCurrentShaders();
                },
                {}, 0);
            rasterizer->WaitDrawPipe(261, "test");
        },
        true);
    EXPECT_EQ(shaders.a, Gnm::GetBuiltinProgram(Gnm::BuiltinProgramId::Ps0).hash);
    EXPECT_EQ(shaders.b, Gnm::GetBuiltinProgram(Gnm::BuiltinProgramId::Vs0).hash);
    const std::vector<Pixel> picture = ReadTarget(state.target);
    const auto expected = [&](uint32_t x, uint32_t y) -> Pixel {
        const bool inside = x >= 8 && x < 24 && y >= 4 && y < 24;
        return inside ? Pixel{0, 0, 0, 0} : PatternTexel(x, y);
    };
    EXPECT_EQ(CountMismatches(picture, state.target.width, expected), 0u);
}

constexpr uint32_t kColourUser[4] = {0x3E800000, 0x3F000000, 0x3F400000, 0x3F800000};
constexpr Pixel kColour{64, 128, 191, 255}; // (0.25, 0.5, 0.75, 1) as unorm bytes
constexpr uint64_t kVertices = kBufferArea;
constexpr uint64_t kIndices = kBufferArea + 0x1000;

// The vertex shader loading positions through a V# in its user data, and the pixel shader
// exporting the colour of its user data.
class BufferSceneTest : public BufferColourSceneTest {
protected:
    void SetUpScene() override {
        BufferColourSceneTest::SetUpScene();
        PatternTarget(state.target);
    }
    // Moves the colour target to a patterned one of its own, behind the last.
    void NextPatternedTarget() {
        next_target += 256 * 1024;
        state.target.address = next_target;
        PatternTarget(state.target);
    }
    // The scene state and both stages, the V# over `records` vertices.
    TestSupport::Pm4Writer Begin(uint32_t records) {
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kVertices, records));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kColourUser);
        return dcb;
    }
    // The coloured triangle over the patterned target.
    std::function<Pixel(uint32_t, uint32_t)> Expected(const std::array<float, 6>& triangle) {
        return Over(triangle, [](uint32_t x, uint32_t y) { return PatternTexel(x, y); });
    }
    // The coloured triangle over the picture `under`.
    std::function<Pixel(uint32_t, uint32_t)> Over(const std::array<float, 6>& triangle,
                                                  std::function<Pixel(uint32_t, uint32_t)> under) {
        return [this, triangle, under](uint32_t x, uint32_t y) {
            switch (InsideTriangle(triangle, x, y, state.target.width, state.target.height)) {
            case 1:
                return kColour;
            case 0:
                return under(x, y);
            default:
                return kAnyPixel;
            }
        };
    }

    SceneState state;
    uint64_t next_target = kTargetArea;
};

TEST_F(BufferSceneTest, TriangleFromAVertexSharpInUserData) {
    const std::array<float, 6> triangle{-0.75f, -0.5f, 0.6f, -0.9f, 0.1f, 0.8f};
    PutPositions(kVertices, {triangle[0], triangle[1], triangle[2], triangle[3], triangle[4],
                             triangle[5]});
    TestSupport::Pm4Writer dcb = Begin(3);
    DrawAuto(dcb, 3);
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 1u);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected(triangle)),
              0u);
}

// Three draws into the same targets: the first begins the pass, the others reuse it through the
// render-state memo, unless a disabled-optimisation bit or a clear in DB_RENDER_CONTROL says
// otherwise. The first draw's search creates the target image (a new texture-cache generation),
// so the second searches again and fills the target memo, which the third hits. Every draw binds
// serially without the texture helper.
TEST_F(BufferSceneTest, MemosOfTargetsAndRenderStateAcrossDrawsOfOnePass) {
    struct Row {
        const char* name;
        uint64_t disabled_mask;
        uint32_t render_control;
        uint64_t state_hits, state_misses;
        uint64_t last_key_hits, searches;
    };
    const Row rows[] = {
        {"memos on", 0, 0, 2, 1, 1, 2},
        {"bit 44: no render-state memo", 1ull << 44, 0, 0, 0, 1, 2},
        {"bit 10: no target memo", 1ull << 10, 0, 2, 1, 0, 3},
        {"depth clear never hits", 0, 1, 0, 3, 1, 2},
    };
    const std::array<float, 6> triangle{-0.75f, -0.5f, 0.6f, -0.9f, 0.1f, 0.8f};
    PutPositions(kVertices, {triangle[0], triangle[1], triangle[2], triangle[3], triangle[4],
                             triangle[5]});
    const Vulkan::DrawEntryState& entry = rasterizer->GetDrawEntryState();
    const Vulkan::TextureBindCounts& binds = rasterizer->GetDrawRecordState().bind_counts;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NextPatternedTarget();
        set_gpu_disabled_optimizations_mask(row.disabled_mask);
        const uint64_t hits = entry.render_state_memo.Hits();
        const uint64_t misses = entry.render_state_memo.Misses();
        const Vulkan::RenderTargetMemo::Counters targets = entry.target_memo.Stats();
        const uint64_t serial = binds.serial;
        const uint64_t total = binds.Total();
        TestSupport::Pm4Writer dcb = Begin(3);
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_RENDER_CONTROL, {row.render_control});
        for (int i = 0; i < 3; ++i) {
            DrawAuto(dcb, 3);
        }
        Run(dcb);
        set_gpu_disabled_optimizations_mask(0);
        EXPECT_EQ(entry.render_state_memo.Hits() - hits, row.state_hits);
        EXPECT_EQ(entry.render_state_memo.Misses() - misses, row.state_misses);
        EXPECT_EQ(entry.target_memo.Stats().last_key_hits - targets.last_key_hits,
                  row.last_key_hits);
        EXPECT_EQ(entry.target_memo.Stats().searches - targets.searches, row.searches);
        // With the texture-bind helper running the draws may fork.
        EXPECT_EQ((rasterizer->TextureHelper().Enabled() ? binds.Total() - total
                                                          : binds.serial - serial),
                  3u);
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                                  Expected(triangle)),
                  0u);
    }
}

// Without draw preparation, so that every lookup is the pipeline cache's own.
class LookupMemoSceneTest : public BufferSceneTest {
protected:
    void SetUpOnLavapipe() override {
        setenv("DUSKREND_PREP_WORKERS", "0", 1);
        BufferSceneTest::SetUpOnLavapipe();
        unsetenv("DUSKREND_PREP_WORKERS");
    }
};

// The pipeline lookup's memo of the last lookup: each row draws once into a target of its own
// (a lookup in full), then draws twice more after one change. With nothing changed both later
// draws are answered by the memo, and so they are when only user-data words the pipeline is not
// built from changed (a colour the shader reads, a V#'s address); after a change to what the
// lookup reads (a register of the key, the program's binary information, the program's address)
// the first of them looks up in full. The picture shows the new state over the first draw's.
TEST_F(LookupMemoSceneTest, LookupMemoAnswersOnlyWhileWhatTheLookupReadsHolds) {
    constexpr uint32_t kRedUser[4] = {0x3F800000, 0, 0, 0x3F800000};
    constexpr Pixel kRed{255, 0, 0, 255};
    const std::array<float, 6> triangle{-0.75f, -0.5f, 0.6f, -0.9f, 0.1f, 0.8f};
    const std::array<float, 6> other{-0.9f, 0.9f, 0.9f, 0.9f, 0.0f, -0.6f};
    PutPositions(kVertices, {triangle[0], triangle[1], triangle[2], triangle[3], triangle[4],
                             triangle[5]});
    constexpr uint64_t kOtherVertices = kVertices + 0x100;
    PutPositions(kOtherVertices, {other[0], other[1], other[2], other[3], other[4], other[5]});
    const std::vector<uint32_t> ps_code = ProgramWords("ps_user_colour");
    const uint64_t ps_copy = PlaceProgram(2, ps_code, 0x5EED00F3);
    using Packets = std::function<void(TestSupport::Pm4Writer&)>;
    // A triangle's reference with `inside` (from the pattern texel) where it covers the target.
    const auto over = [this](const std::array<float, 6>& drawn, std::function<Pixel(Pixel)> inside,
                             std::function<Pixel(uint32_t, uint32_t)> under) {
        return [this, drawn, inside, under](uint32_t x, uint32_t y) {
            switch (InsideTriangle(drawn, x, y, state.target.width, state.target.height)) {
            case 1:
                return inside(under(x, y));
            case 0:
                return under(x, y);
            default:
                return kAnyPixel;
            }
        };
    };
    const auto pattern = [](uint32_t x, uint32_t y) { return PatternTexel(x, y); };
    const auto colour = [](Pixel) { return kColour; };
    const auto first_draw = over(triangle, colour, pattern);
    struct Row {
        const char* name;
        Packets first_packets; // before the first draw
        std::function<void()> host_change;
        Packets packets; // before the later draws
        uint64_t memo_hits;
        std::function<Pixel(uint32_t, uint32_t)> expected;
    };
    const auto none = [](TestSupport::Pm4Writer&) {};
    const Row rows[] = {
        {"nothing changed", none, [] {}, none, 2, first_draw},
        {"a pixel user-data word", none, [] {},
         [&](TestSupport::Pm4Writer& dcb) {
             SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kRedUser);
         },
         2, over(triangle, [&](Pixel) { return kRed; }, pattern)},
        {"the V#'s address in the vertex user data", none, [] {},
         [&](TestSupport::Pm4Writer& dcb) {
             SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kOtherVertices, 3));
         },
         2, over(other, colour, first_draw)},
        {"the pixel program written again with another hash", none,
         [&] { PlaceProgram(1, ps_code, 0x5EED00F2); }, none, 1, first_draw},
        // A draw first, which the memo answers and whose repeat proof it keeps; the kept
        // program stays in place, so only the address registers tell the states apart.
        {"the pixel program's address moved to a copy with another hash", none, [] {},
         [&](TestSupport::Pm4Writer& dcb) {
             DrawAuto(dcb, 3);
             SetPsShader(dcb, PsBlock(ps_copy, 4, 1));
         },
         2, first_draw},
        // The first draw writes nothing; then only the red channel.
        {"CB_TARGET_MASK: none, then red",
         [](TestSupport::Pm4Writer& dcb) {
             dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_TARGET_MASK, {0x0});
         },
         [] {},
         [](TestSupport::Pm4Writer& dcb) {
             dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_TARGET_MASK, {0x1});
         },
         1,
         over(triangle, [](Pixel under) { return Pixel{kColour[0], under[1], under[2], under[3]}; },
              pattern)},
    };
    Vulkan::PipelineCache& cache = rasterizer->GetPipelineCache();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NextPatternedTarget();
        TestSupport::Pm4Writer first = Begin(3);
        row.first_packets(first);
        DrawAuto(first, 3);
        Run(first);
        row.host_change();
        const uint64_t hits = cache.GraphicsLookupMemoHits();
        TestSupport::Pm4Writer dcb = Begin(3);
        row.first_packets(dcb);
        row.packets(dcb);
        DrawAuto(dcb, 3);
        DrawAuto(dcb, 3);
        Run(dcb);
        EXPECT_EQ(cache.GraphicsLookupMemoHits() - hits, row.memo_hits);
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, row.expected),
                  0u);
    }
}

// The lookup memo over draws that switch between a few states and back, as a game's frame does
// (program pairs, blending, write masks). Each draw covers its own triangle with the colour
// under its state's write mask, so a draw answered with another state's pipeline shows in its
// pixels; a state whose program changed since it was kept (another hash at its address) must
// be looked up again.
TEST_F(LookupMemoSceneTest, LookupMemoFindsRecentStatesAgainAndMissesWhatChanged) {
    const std::vector<uint32_t> ps_code = ProgramWords("ps_user_colour");
    const uint64_t ps_other = PlaceProgram(7, ps_code, 0x5EED00B1);
    struct State {
        uint32_t mask;
        bool other_program;
        uint32_t blend;
    };
    constexpr State kA{0xF, false, 0};
    constexpr State kB{0x1, true, 0};
    constexpr State kC{0x6, false, 0};
    // Blending that keeps the source colour: another pipeline that draws as A does.
    constexpr State kD{0xF, false, 1u << 30 | 1u << 0};
    struct Step {
        State state;
        // Before this draw, in a submission of its own: the other program again, another hash.
        bool rewrite_other = false;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        uint64_t memo_hits;
    };
    const Row rows[] = {
        {"A B A B", {{kA}, {kB}, {kA}, {kB}}, 2},
        {"A B C A", {{kA}, {kB}, {kC}, {kA}}, 1},
        {"A D A D, blending toggled", {{kA}, {kD}, {kA}, {kD}}, 2},
        {"A B A, then B's program with another hash", {{kA}, {kB}, {kA}, {kB, true}, {kA}}, 2},
        {"A B C D A B C D", {{kA}, {kB}, {kC}, {kD}, {kA}, {kB}, {kC}, {kD}}, 4},
    };
    Vulkan::PipelineCache& cache = rasterizer->GetPipelineCache();
    uint32_t hash_serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlaceProgram(7, ps_code, 0x5EED00B1);
        NextPatternedTarget();
        std::function<Pixel(uint32_t, uint32_t)> expected = [](uint32_t x, uint32_t y) {
            return PatternTexel(x, y);
        };
        const uint64_t hits = cache.GraphicsLookupMemoHits();
        TestSupport::Pm4Writer dcb = Begin(3);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            if (step.rewrite_other) {
                Run(dcb);
                PlaceProgram(7, ps_code, 0x5EED00C0 + ++hash_serial);
                dcb = Begin(3);
            }
            // Small triangles across the target, each in its own place.
            const float x = -0.9f + 0.45f * static_cast<float>(i % 4);
            const float y = -0.9f + 0.6f * static_cast<float>(i / 4);
            const std::array<float, 6> triangle{x, y, x + 0.3f, y, x, y + 0.7f};
            const uint64_t vertices = kVertices + 0x100 * i;
            // Seen by the caches: earlier runs read these pages.
            HostWrite<float>(vertices, {triangle[0], triangle[1], triangle[2], triangle[3],
                                        triangle[4], triangle[5]});
            SetPsShader(dcb, PsBlock(step.state.other_program ? ps_other : ps, 4, 1));
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kColourUser);
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(vertices, 3));
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_TARGET_MASK, {step.state.mask});
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_BLEND0_CONTROL, {step.state.blend});
            DrawAuto(dcb, 3);
            const uint32_t mask = step.state.mask;
            expected = [this, triangle, mask, under = expected](uint32_t px, uint32_t py) {
                const Pixel below = under(px, py);
                switch (InsideTriangle(triangle, px, py, state.target.width,
                                       state.target.height)) {
                case 1: {
                    if (below == kAnyPixel) {
                        return kAnyPixel;
                    }
                    Pixel out = below;
                    for (uint32_t c = 0; c < 4; ++c) {
                        if ((mask >> c) & 1) {
                            out[c] = kColour[c];
                        }
                    }
                    return out;
                }
                case 0:
                    return below;
                default:
                    return kAnyPixel;
                }
            };
        }
        Run(dcb);
        EXPECT_EQ(cache.GraphicsLookupMemoHits() - hits, row.memo_hits);
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
    }
}

// The same DCB submitted twice, with the CPU rewriting guest memory the first run's draw read in
// between (vertex positions behind a V#, behind a fetch shader's vertex buffer, or the index
// buffer): the second run's triangle shows where the rewritten memory puts it. With
// and without the pipeline lookup's memo, which must not answer for guest memory it never read.
TEST_F(BufferSceneTest, HostRewriteBetweenSubmissionsMovesTheNextDraw) {
    const std::array<float, 6> before{-0.75f, -0.5f, 0.6f, -0.9f, 0.1f, 0.8f};
    const std::array<float, 6> after{-0.9f, 0.9f, 0.9f, 0.9f, 0.0f, -0.6f};
    const uint64_t fetch_vs = PlaceProgram(2, ProgramWords("vs_fetch_position"), 0x5EED0061);
    const uint64_t fetch = PlaceProgram(3, ProgramWords("fetch_position"), 0x5EED0062);
    enum class Path { UserDataSharp, FetchShader, Indices };
    struct Row {
        const char* name;
        Path path;
        bool lookup_memo;
    };
    const Row rows[] = {
        {"positions behind a V# in user data", Path::UserDataSharp, true},
        {"positions behind a V# in user data, no lookup memo", Path::UserDataSharp, false},
        {"positions behind a fetch shader", Path::FetchShader, true},
        {"positions behind a fetch shader, no lookup memo", Path::FetchShader, false},
        {"indices picking other vertices", Path::Indices, true},
    };
    const auto set_memo = [this](bool on) {
        liverpool->SendCommand([&] { rasterizer->GetPipelineCache().SetGraphicsLookupMemo(on); },
                               true);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_memo(row.lookup_memo);
        // Vertices 0-2 the first triangle, 3-5 the second (read only through the indices).
        HostWrite<float>(kVertices, {before[0], before[1], before[2], before[3], before[4],
                                     before[5], after[0], after[1], after[2], after[3], after[4],
                                     after[5]});
        HostWrite<uint16_t>(kIndices, {0, 1, 2});
        NextPatternedTarget();
        TestSupport::Pm4Writer dcb = Begin(6);
        if (row.path == Path::FetchShader) {
            SetVsShader(dcb, VsBlock(fetch_vs, 12));
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0,
                        FetchUserData(fetch, PositionSharp(kVertices, 6)));
        }
        if (row.path == Path::Indices) {
            DrawIndexOffset(dcb, kIndices, 3, 0, 3);
        } else {
            DrawAuto(dcb, 3);
        }
        Run(dcb);
        ASSERT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected(before)),
                  0u);
        if (row.path == Path::Indices) {
            HostWrite<uint16_t>(kIndices, {3, 4, 5});
        } else {
            HostWrite<float>(kVertices, {after[0], after[1], after[2], after[3], after[4],
                                         after[5]});
        }
        Run(dcb);
        // The second run draws into the same target, over the first run's triangle.
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                                  Over(after, Expected(before))),
                  0u);
    }
    set_memo(true);
}

// Two draws of the same vertex buffer (behind a fetch shader) in one DCB, with an IT_WRITE_DATA
// packet between them that rewrites the vertex positions, writes them again unchanged, or is
// left out: the second draw shows the positions the guest memory holds when it is drawn, and
// the first keeps its own triangle. An unchanged stream is not copied again.
TEST_F(BufferSceneTest, VertexRewriteBetweenDrawsOfOneSubmission) {
    const std::array<float, 6> before{-0.75f, -0.5f, 0.6f, -0.9f, 0.1f, 0.8f};
    const std::array<float, 6> after{-0.9f, 0.9f, 0.9f, 0.9f, 0.0f, -0.6f};
    const uint64_t fetch_vs = PlaceProgram(2, ProgramWords("vs_fetch_position"), 0x5EED0061);
    const uint64_t fetch = PlaceProgram(3, ProgramWords("fetch_position"), 0x5EED0062);
    struct Row {
        const char* name;
        const std::array<float, 6>* written; // null: no packet between the draws
    };
    const Row rows[] = {
        {"no write between the draws", nullptr},
        {"the same positions written again", &before},
        {"new positions written", &after},
    };
    VideoCore::BufferCache& buffers = rasterizer->GetBufferCache();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PutPositions(kVertices, {before[0], before[1], before[2], before[3], before[4],
                                 before[5]});
        NextPatternedTarget();
        const uint64_t reuses = buffers.StreamReuses();
        TestSupport::Pm4Writer dcb = Begin(3);
        SetVsShader(dcb, VsBlock(fetch_vs, 12));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0,
                    FetchUserData(fetch, PositionSharp(kVertices, 3)));
        DrawAuto(dcb, 3);
        if (row.written != nullptr) {
            const std::array<float, 6>& w = *row.written;
            dcb.WriteData(kVertices, {F(w[0]), F(w[1]), F(w[2]), F(w[3]), F(w[4]), F(w[5])});
        }
        DrawAuto(dcb, 3);
        Run(dcb);
        const auto expected =
            row.written == &after ? Over(after, Expected(before)) : Expected(before);
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
        if (row.written != &after) {
            EXPECT_GE(buffers.StreamReuses() - reuses, 1u);
        }
    }
}

// Draws whose pipeline, vertex buffer and pushed colour change and change back, within one
// command buffer and across the next: a draw binds only what differs from the draw before it in
// the same command buffer, and everything again in a new one. Each draw must show its own state.
TEST_F(BufferSceneTest, BindingsThatChangeBackAndForthAcrossCommandBuffers) {
    constexpr uint32_t kRedUser[4] = {0x3F800000, 0, 0, 0x3F800000};
    constexpr Pixel kRed{255, 0, 0, 255};
    const auto& triangles = kQuadrantTriangles;
    for (uint32_t t = 0; t < triangles.size(); ++t) {
        std::memcpy(Guest(kVertices + t * 0x40), triangles[t].data(), 24);
    }
    struct Step {
        uint32_t triangle;
        bool red;
        uint32_t target_mask; // another mask, another pipeline
        bool new_submission;  // the draw starts a new command buffer
    };
    // Each row is one picture: its draws go to a patterned target of their own.
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"pipeline, buffer and colour change and change back",
         {{0, false, 0xF, false},
          {1, true, 0x1, false},
          {2, false, 0xF, false},
          {3, false, 0xF, false}}},
        {"the same state drawn again in the next command buffer",
         {{0, true, 0xF, false}, {1, true, 0xF, true}, {2, true, 0xF, true}}},
        {"back to the first state after a submission",
         {{0, false, 0xF, false}, {1, true, 0x1, false}, {2, false, 0xF, true}}},
        {"only the colour changes", {{3, false, 0xF, false}, {3, true, 0xF, false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NextPatternedTarget();
        TestSupport::Pm4Writer dcb = Begin(3);
        for (const Step& step : row.steps) {
            if (step.new_submission) {
                Run(dcb);
                dcb = TestSupport::Pm4Writer{};
            }
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_TARGET_MASK, {step.target_mask});
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0,
                        PositionSharp(kVertices + step.triangle * 0x40, 3));
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, step.red ? kRedUser : kColourUser);
            DrawAuto(dcb, 3);
        }
        Run(dcb);
        const auto expected = [&](uint32_t x, uint32_t y) {
            Pixel pixel = PatternTexel(x, y);
            for (const Step& step : row.steps) {
                switch (InsideTriangle(triangles[step.triangle], x, y, state.target.width,
                                       state.target.height)) {
                case -1:
                    return kAnyPixel;
                case 1: {
                    const Pixel colour = step.red ? kRed : kColour;
                    for (uint32_t c = 0; c < 4; ++c) {
                        if ((step.target_mask >> c) & 1) {
                            pixel[c] = colour[c];
                        }
                    }
                    break;
                }
                default:
                    break;
                }
            }
            return pixel;
        };
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
    }
    // The rows above did leave calls out: the sequence tested the skipping, not its absence.
    Vulkan::BoundDrawState::Skipped skipped;
    liverpool->SendCommand([&] { skipped = scheduler->GetBoundState().SkippedCalls(); }, true);
    EXPECT_GT(skipped.pipelines, 0u);
    EXPECT_GT(skipped.vertex_inputs, 0u);
}

// Consecutive draws that differ only by where their buffers lie: the vertex V# at another
// address or with another stride, the pixel stage's constant record (a V# in its user data) at
// another address, a record shorter than its colour, or records too large to stream. The pixel
// stage reads eight dwords and adds the second four to the first: past the record's size they
// read zero, whatever lies behind its copy.
// Each draw must show its own triangle in its own colour. Where the device has room for buffer
// windows in the push data, only the first draw of a row pushes descriptors (the draw pipe's
// ring copies bind the whole ring, other read-only buffers a wide part of their backing); on a
// device without that room every draw pushes its own.
class MovingBufferSceneTest : public BufferSceneTest {
public:
    struct Draw {
        uint32_t triangle;
        uint32_t stride;       // bytes between the vertices
        uint32_t record;       // the colour record's slot
        uint32_t record_bytes; // the record V#'s size
    };
    struct Row {
        const char* name;
        std::vector<Draw> draws;
        // Draws of the row that must keep the descriptors of the draw before them.
        uint32_t kept;
    };

protected:
    static constexpr uint64_t kRecords = kBufferArea + 0x2000;

    void SetUpScene() override {
        BufferSceneTest::SetUpScene();
        record_ps = PlaceProgram(2, ProgramWords("ps_record_colour"), 0x5EED0071);
    }

    static std::array<float, 4> RecordColour(uint32_t slot) {
        return {0.25f * static_cast<float>(slot % 4), 1.0f - 0.125f * static_cast<float>(slot),
                0.5f, 1.0f};
    }
    static Pixel Unorm(const std::array<float, 4>& colour, uint32_t bytes) {
        Pixel pixel{};
        for (uint32_t c = 0; c < 4; ++c) {
            const float value = c * 4 < bytes ? colour[c] : 0.0f;
            pixel[c] = static_cast<uint8_t>(std::lround(value * 255.0f));
        }
        return pixel;
    }

    // Draws each row into a patterned target of its own and checks its pixels; answers the
    // pushed descriptor sets the row's submission skipped (the lead draw's and the row's).
    std::vector<uint64_t> DrawRows(std::span<const Row> rows) {
        const auto& triangles = kQuadrantTriangles;
        // Triangle t with stride s at kVertices + 0x100 * t + (s == 16 ? 0x80 : 0); records of
        // 64 bytes each, one after another.
        for (uint32_t t = 0; t < triangles.size(); ++t) {
            for (const uint32_t stride : {8u, 16u}) {
                for (uint32_t v = 0; v < 3; ++v) {
                    std::memcpy(Guest(VertexAddress(t, stride) + v * stride),
                                &triangles[t][2 * v], 8);
                }
            }
        }
        for (uint32_t slot = 0; slot < 8; ++slot) {
            const std::array<float, 4> colour = RecordColour(slot);
            std::memcpy(Guest(kRecords + 64 * slot), colour.data(), sizeof(colour));
        }
        std::vector<uint64_t> skipped;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            NextPatternedTarget();
            // The row's first draw alone first, so that the target's image and the memos
            // exist; then the row behind a lead draw of the same state, which takes whatever
            // begins the command buffer's pass.
            TestSupport::Pm4Writer prime = Begin(3);
            SetPsShader(prime, PsBlock(record_ps, 4, 1));
            WriteDraw(prime, row.draws.front());
            Run(prime);
            TestSupport::Pm4Writer dcb = Begin(3);
            SetPsShader(dcb, PsBlock(record_ps, 4, 1));
            WriteDraw(dcb, row.draws.front());
            for (const Draw& draw : row.draws) {
                WriteDraw(dcb, draw);
            }
            const uint64_t before = SkippedPushes();
            const Vulkan::BoundDrawState::Pushed pushed_before = PushedConstants();
            Run(dcb);
            skipped.push_back(SkippedPushes() - before);
            const Vulkan::BoundDrawState::Pushed pushed_after = PushedConstants();
            row_pushes.push_back({pushed_after.calls - pushed_before.calls,
                                  pushed_after.bytes - pushed_before.bytes});
            const auto expected = [&](uint32_t x, uint32_t y) {
                Pixel pixel = PatternTexel(x, y);
                for (const Draw& draw : row.draws) {
                    switch (InsideTriangle(triangles[draw.triangle], x, y, state.target.width,
                                           state.target.height)) {
                    case -1:
                        return kAnyPixel;
                    case 1:
                        pixel = Unorm(RecordColour(draw.record), draw.record_bytes);
                        break;
                    default:
                        break;
                    }
                }
                return pixel;
            };
            EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected, 1),
                      0u);
        }
        return skipped;
    }

    static void WriteDraw(TestSupport::Pm4Writer& dcb, const Draw& draw) {
        const uint64_t vertices = VertexAddress(draw.triangle, draw.stride);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0,
                    std::array<uint32_t, 4>{
                        static_cast<uint32_t>(vertices),
                        static_cast<uint32_t>(vertices >> 32) | draw.stride << 16, 3,
                        PositionSharp(0, 0)[3]});
        const uint64_t record = kRecords + 64 * draw.record;
        // A raw V#: stride 0, the record's size in bytes, 32-bit float dwords.
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0,
                    std::array<uint32_t, 4>{static_cast<uint32_t>(record),
                                            static_cast<uint32_t>(record >> 32),
                                            draw.record_bytes,
                                            4 | 5u << 3 | 6u << 6 | 7u << 9 | 4u << 15 |
                                                7u << 12});
        DrawAuto(dcb, 3);
    }
    static uint64_t VertexAddress(uint32_t triangle, uint32_t stride) {
        return kVertices + 0x100 * triangle + (stride == 16 ? 0x80 : 0);
    }
    uint64_t SkippedPushes() {
        uint64_t skipped = 0;
        liverpool->SendCommand(
            [&] {
                rasterizer->WaitDrawPipe(261, "test");
                skipped = scheduler->GetBoundState().SkippedCalls().push_descriptors;
            },
            true);
        return skipped;
    }
    Vulkan::BoundDrawState::Pushed PushedConstants() {
        Vulkan::BoundDrawState::Pushed pushed;
        liverpool->SendCommand(
            [&] {
                rasterizer->WaitDrawPipe(261, "test");
                pushed = scheduler->GetBoundState().PushedConstants();
            },
            true);
        return pushed;
    }
    // Whether the draws' buffers go through the constant ring and push-data windows.
    bool RingWindows() {
        return rasterizer->GetDrawPipe() != nullptr &&
               rasterizer->GetPipelineCache().GetProfile().buffer_windows;
    }

    uint64_t record_ps = 0;
    // The push-constant calls and bytes of each row's submission, in DrawRows' order.
    std::vector<Vulkan::BoundDrawState::Pushed> row_pushes;
};

const MovingBufferSceneTest::Row kMovingBufferRows[] = {
    {"only the vertex V# moves", {{0, 8, 1, 16}, {1, 8, 1, 16}, {2, 8, 1, 16}, {3, 8, 1, 16}}, 3},
    {"only the record moves (one triangle)", {{1, 8, 0, 16}, {1, 8, 2, 16}, {1, 8, 3, 16}}, 2},
    {"both move", {{0, 8, 4, 16}, {1, 8, 5, 16}, {2, 8, 6, 16}, {3, 8, 7, 16}}, 3},
    // A stride may select another pipeline; two draws of one stride in a row keep theirs.
    {"the vertex stride changes",
     {{0, 16, 2, 16}, {1, 8, 2, 16}, {2, 16, 2, 16}, {3, 16, 3, 16}},
     1},
    {"records shorter than the read",
     {{0, 8, 5, 8}, {1, 8, 6, 4}, {2, 8, 7, 12}, {3, 8, 1, 16}},
     3},
    // Too large for the stream buffer and the ring: read from the buffer cache's arena. The
    // first record's range holds the others, so that none of them uploads (and so barriers)
    // after the priming draw.
    {"records too large to stream",
     {{0, 8, 0, 0x5200}, {1, 8, 3, 0x5000}, {2, 8, 6, 0x5000}, {3, 8, 1, 0x5000}},
     3},
};

TEST_F(MovingBufferSceneTest, DrawsThatMoveOnlyTheirBuffersShowTheirOwnPixels) {
    const std::vector<uint64_t> skipped = DrawRows(kMovingBufferRows);
    if (!RingWindows()) {
        return;
    }
    // The lead draw and the row's first may each push (the pass's first draw, and a barrier
    // before it makes the scheduler forget what was bound); every later draw keeps them.
    for (size_t r = 0; r < skipped.size(); ++r) {
        EXPECT_GE(skipped[r], kMovingBufferRows[r].kept)
            << kMovingBufferRows[r].name << ": a later draw pushed its own descriptors";
    }
}

// The same draws with the draw pipe off: the buffers come from the buffer cache (its stream
// buffer or its arena), each read-only one binding its whole backing buffer or a wide window of
// it, so only the first draw of a row pushes descriptors here too; reads past a record's size
// still give zero.
class DirectWindowSceneTest : public MovingBufferSceneTest {
protected:
    void SetUpOnLavapipe() override {
        ScopedEnv direct("DUSKREND_DRAW_PIPE", "0");
        MovingBufferSceneTest::SetUpOnLavapipe();
    }
};

TEST_F(DirectWindowSceneTest, DrawsThatMoveOnlyTheirBuffersKeepTheirDescriptors) {
    ASSERT_EQ(rasterizer->GetDrawPipe(), nullptr);
    ASSERT_TRUE(rasterizer->GetPipelineCache().GetProfile().buffer_windows);
    const std::vector<uint64_t> skipped = DrawRows(kMovingBufferRows);
    for (size_t r = 0; r < skipped.size(); ++r) {
        EXPECT_GE(skipped[r], kMovingBufferRows[r].kept)
            << kMovingBufferRows[r].name << ": a later draw pushed its own descriptors";
    }
}

// Where a draw differs from the one before only by a buffer's place, its push block differs
// only in that buffer's window or offset byte: the draw pushes just those words, and still
// shows its own pixels.
TEST_F(MovingBufferSceneTest, DrawsThatChangeOnlyAFewPushBytesPushOnlyThose) {
    const MovingBufferSceneTest::Row rows[] = {
        {"only the record moves",
         {{2, 8, 0, 16}, {2, 8, 3, 16}, {2, 8, 5, 16}, {2, 8, 1, 16}, {2, 8, 6, 16}},
         0},
        {"only the vertex V# moves, back and forth",
         {{0, 8, 4, 16}, {3, 8, 4, 16}, {0, 8, 4, 16}, {1, 8, 4, 16}},
         0},
    };
    DrawRows(rows);
    ASSERT_EQ(row_pushes.size(), std::size(rows));
    const uint32_t whole =
        Shader::PushDataSize(rasterizer->GetPipelineCache().GetProfile().buffer_windows);
    for (size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(rows[r].name);
        // The lead draw and the row's first push whole blocks (the pass's first draw); a
        // later draw pushes fewer than half of the block's words, or nothing when its buffers
        // bind at their own places (no windows).
        const Vulkan::BoundDrawState::Pushed& pushed = row_pushes[r];
        ASSERT_GE(pushed.calls, 2u);
        EXPECT_LE(pushed.bytes, 2 * whole + (pushed.calls - 2) * (whole / 2 - 4)) << pushed.calls;
        if (RingWindows()) {
            EXPECT_EQ(pushed.calls, 1 + rows[r].draws.size()) << "each draw moves a window";
        }
    }
}

// A device with 128 bytes of push constants: no buffer windows, so each draw binds its copies
// at their own place and pushes; the pixels are the same.
class NarrowPushSceneTest : public MovingBufferSceneTest {
protected:
    void SetUpOnLavapipe() override {
        setenv("DUSKREND_PUSH_CONSTANTS_LIMIT", "128", 1);
        MovingBufferSceneTest::SetUpOnLavapipe();
        unsetenv("DUSKREND_PUSH_CONSTANTS_LIMIT");
    }
};

TEST_F(NarrowPushSceneTest, EveryDrawPushesItsOwnDescriptors) {
    ASSERT_FALSE(rasterizer->GetPipelineCache().GetProfile().buffer_windows);
    const std::vector<uint64_t> skipped = DrawRows(kMovingBufferRows);
    if (rasterizer->GetDrawPipe() == nullptr) {
        return;
    }
    for (size_t r = 0; r < skipped.size(); ++r) {
        EXPECT_EQ(skipped[r], 0u) << kMovingBufferRows[r].name;
    }
}

// A triangle over the whole of a 4-sample target, then a draw packet with MODE 3 resolves it
// into colour target 1, a patterned single-sample target, which then shows the colour.
TEST_F(BufferSceneTest, ResolvePassWritesTheMultisampledTargetIntoTargetOne) {
    PutPositions(kVertices, {-1, -1, 3, -1, -1, 3});
    state.target.samples_log2 = 2;
    ColorTarget single;
    single.address = kTargetArea + 512 * 1024;
    PatternTarget(single);
    TestSupport::Pm4Writer dcb = Begin(3);
    DrawAuto(dcb, 3);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE + 15, ColorBlock(single)).Hint(0);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR_CONTROL, {3u << 4 | 0xCCu << 16});
    DrawAuto(dcb, 3);
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().filtered, 1u);
    const auto colour = [](uint32_t, uint32_t) { return kColour; };
    EXPECT_EQ(CountMismatches(ReadTarget(single), single.width, colour), 0u);
}

// Vertices 0-2 lie outside the target and 3-5 form the visible triangle: only a draw that
// starts at index 3 of the index buffer shows it.
TEST_F(BufferSceneTest, IndexedDrawStartsAtItsIndexOffset) {
    const std::array<float, 6> triangle{-0.9f, 0.9f, 0.8f, 0.7f, -0.2f, -0.85f};
    PutPositions(kVertices, {4, 4, 5, 4, 4, 5, triangle[0], triangle[1], triangle[2],
                             triangle[3], triangle[4], triangle[5]});
    PutIndices(kIndices, {0, 1, 2, 3, 4, 5});
    TestSupport::Pm4Writer dcb = Begin(6);
    DrawIndexOffset(dcb, kIndices, 6, 3, 3);
    Run(dcb);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected(triangle)),
              0u);
}

// A strip whose index buffer ends 6 bytes before the end of mapped guest memory, drawn with 6
// indices: the bound range holds 3 (one triangle). Reading on would add the triangle of
// vertices 2, 3 and whatever lies behind (vertex 0 for zeros), which covers the left half.
TEST_F(BufferSceneTest, IndexedDrawClampedToTheBoundRangeDrawsOnlyThoseIndices) {
    const std::array<float, 6> triangle{0.0f, -0.8f, 0.8f, -0.8f, 0.8f, 0.8f};
    PutPositions(kVertices, {-0.9f, 0.9f, triangle[0], triangle[1], triangle[2], triangle[3],
                             triangle[4], triangle[5]});
    const uint64_t indices = kSceneBase + kSceneSize - 6;
    PutIndices(indices, {1, 2, 3});
    state.primitive = kPrimTriangleStrip;
    TestSupport::Pm4Writer dcb = Begin(4);
    DrawIndexOffset(dcb, indices, 6, 0, 6);
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 1u);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected(triangle)),
              0u);
}

// A quad over the whole target samples a 64x8 texture with point filtering: pixel (x, y) of the
// 32x32 target shows texel (2x + 1, y / 4). Without the texture-bind helper the draw is counted
// as bound serially; with it (DUSKREND_TEXTURE_HELPER=1) the draw may fork, with the same
// picture.
class TexturedQuadTest : public DrawSceneTest, public testing::WithParamInterface<bool> {
protected:
    static constexpr uint32_t kTexWidth = 64;
    static constexpr uint32_t kTexHeight = 8;

    void SetUpOnLavapipe() override {
        if (GetParam()) {
            setenv("DUSKREND_TEXTURE_HELPER", "1", 1);
        } else {
            unsetenv("DUSKREND_TEXTURE_HELPER");
        }
        DrawSceneTest::SetUpOnLavapipe();
    }
    void TearDownOnLavapipe() override {
        DrawSceneTest::TearDownOnLavapipe();
        unsetenv("DUSKREND_TEXTURE_HELPER");
    }

    // The quad over the target, its 64x8 texture's T# and the S# in the pixel shader's user
    // data, drawn `draws` times.
    static void WriteQuad(TestSupport::Pm4Writer& dcb, const SceneState& state, uint64_t vs,
                          uint64_t ps, uint64_t texture, const std::array<uint32_t, 4>& ssharp,
                          uint32_t draws) {
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 12, 1));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kVertices, 6));
        std::array<uint32_t, 12> ps_user{};
        const std::array<uint32_t, 8> tsharp = TextureSharp(texture, kTexWidth, kTexHeight);
        std::copy(tsharp.begin(), tsharp.end(), ps_user.begin());
        std::copy(ssharp.begin(), ssharp.end(), ps_user.begin() + 8);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, ps_user);
        for (uint32_t d = 0; d < draws; ++d) {
            DrawAuto(dcb, 6);
        }
    }
};

TEST_P(TexturedQuadTest, ShowsEveryTexelItCovers) {
    ASSERT_EQ(rasterizer->Switches().texture_helper, GetParam());
    constexpr uint64_t kTexture = kTextureArea;
    const auto texel = [](uint32_t x, uint32_t y) -> Pixel {
        return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 32), 200, 255};
    };
    for (uint32_t y = 0; y < kTexHeight; ++y) {
        for (uint32_t x = 0; x < kTexWidth; ++x) {
            const Pixel p = texel(x, y);
            std::memcpy(Guest(kTexture + (uint64_t{y} * kTexWidth + x) * 4), p.data(), 4);
        }
    }
    PutPositions(kVertices, {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1});
    SceneState state;
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0011);
    const uint64_t ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0012);
    TestSupport::Pm4Writer dcb;
    WriteQuad(dcb, state, vs, ps, kTexture, kPointClampSampler, 1);
    Run(dcb);
    const auto expected = [&](uint32_t x, uint32_t y) { return texel(2 * x + 1, y / 4); };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
    const Vulkan::TextureBindCounts& binds = rasterizer->GetDrawRecordState().bind_counts;
    EXPECT_EQ(binds.Total(), 1u);
    if (!GetParam()) {
        EXPECT_EQ(binds.serial, 1u);
    }
}

// The quad drawn again and again: the stage's texture set and samplers are remembered, and a
// changed S# or T# between draws shows at once. Bilinear filtering is checked against the
// weights computed here: u lies halfway between texels 2x and 2x + 1, v at y / 4 - 3/8, clamped
// to the edge rows.
TEST_P(TexturedQuadTest, ChangedSamplerOrTextureShowsInTheNextDraw) {
    constexpr uint64_t kTextures[2] = {kTextureArea, kTextureArea + 0x1000};
    const auto texel = [](uint32_t which, uint32_t x, uint32_t y) -> Pixel {
        const auto r = static_cast<uint8_t>(x * 4);
        const auto g = static_cast<uint8_t>(y * 32);
        return which == 0 ? Pixel{r, g, 200, 255} : Pixel{g, r, 40, 255};
    };
    for (uint32_t which = 0; which < 2; ++which) {
        for (uint32_t y = 0; y < kTexHeight; ++y) {
            for (uint32_t x = 0; x < kTexWidth; ++x) {
                const Pixel p = texel(which, x, y);
                std::memcpy(Guest(kTextures[which] + (uint64_t{y} * kTexWidth + x) * 4),
                            p.data(), 4);
            }
        }
    }
    constexpr std::array<uint32_t, 4> kBilinearClamp{2 | 2u << 3 | 2u << 6, 0,
                                                     1u << 20 | 1u << 22, 0};
    const auto point = [&](uint32_t which) {
        return [&, which](uint32_t x, uint32_t y) { return texel(which, 2 * x + 1, y / 4); };
    };
    const auto bilinear = [&](uint32_t x, uint32_t y) {
        const double v = y / 4.0 - 0.375;
        const double row = std::floor(v);
        const double w = v - row;
        const auto at = [&](double r, uint32_t column) {
            const auto clamped = static_cast<uint32_t>(std::clamp(r, 0.0, kTexHeight - 1.0));
            return texel(0, column, clamped);
        };
        Pixel out{};
        for (uint32_t c = 0; c < 4; ++c) {
            double sum = 0;
            for (uint32_t column : {2 * x, 2 * x + 1}) {
                sum += 0.5 * ((1 - w) * at(row, column)[c] + w * at(row + 1, column)[c]);
            }
            out[c] = static_cast<uint8_t>(std::lround(sum));
        }
        return out;
    };
    PutPositions(kVertices, {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1});
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0011);
    const uint64_t ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0012);
    struct Step {
        const char* name;
        uint32_t texture;
        std::array<uint32_t, 4> ssharp;
        uint32_t draws;
        std::function<Pixel(uint32_t, uint32_t)> expected;
    };
    const Step steps[] = {
        {"point, drawn until remembered", 0, kPointClampSampler, 3, point(0)},
        {"S# now bilinear", 0, kBilinearClamp, 1, bilinear},
        {"S# back to point", 0, kPointClampSampler, 2, point(0)},
        {"T# of another texture", 1, kPointClampSampler, 2, point(1)},
        {"T# back", 0, kPointClampSampler, 1, point(0)},
    };
    SceneState state;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        TestSupport::Pm4Writer dcb;
        WriteQuad(dcb, state, vs, ps, kTextures[step.texture], step.ssharp, step.draws);
        Run(dcb);
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, step.expected, 2),
                  0u);
    }
    EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(BindPaths, TexturedQuadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "TextureHelper" : "Serial";
                         });

// The vertex shader calls a fetch shader in guest memory that loads the positions through the
// vertex buffer binding; the pixel shader shows the interpolated position as red and green.
TEST_F(DrawSceneTest, VertexBufferThroughAFetchShader) {
    PutPositions(kVertices, {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1});
    SceneState state;
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_fetch_position"), 0x5EED0021);
    const uint64_t fetch = PlaceProgram(1, ProgramWords("fetch_position"), 0x5EED0022);
    const uint64_t ps = PlaceProgram(2, ProgramWords("ps_param_colour"), 0x5EED0023);
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    SetVsShader(dcb, VsBlock(vs, 12));
    SetPsShader(dcb, PsBlock(ps, 0, 1));
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0,
                FetchUserData(fetch, PositionSharp(kVertices, 6)));
    DrawAuto(dcb, 6);
    Run(dcb);
    // The position at the pixel centre, as an unorm byte (negative values clamp to 0).
    const auto unorm = [](double ndc) {
        return static_cast<uint8_t>(std::lround(std::clamp(ndc, 0.0, 1.0) * 255));
    };
    const auto expected = [&](uint32_t x, uint32_t y) -> Pixel {
        return {unorm((x + 0.5) / 16 - 1), unorm((y + 0.5) / 16 - 1), 0, 255};
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected, 1), 0u);
}

// The draw's first vertex and instance count as recorded: VGT_INDX_OFFSET, else the vertex
// offset the fetch shader adds from user data (s12), and VGT_NUM_INSTANCES 0 as one instance.
// Vertices 0-2, 7-9 and 100-102 are three triangles in different places; each row draws one
// into a target of its own.
TEST_F(DrawSceneTest, FirstVertexAndInstanceCountOfTheRecordedDraw) {
    struct Row {
        const char* name;
        uint32_t indx_offset;
        uint32_t slot_value;
        uint32_t num_instances;
        int triangle; // 0: vertices 0-2, 1: 7-9, 2: 100-102
    };
    const Row rows[] = {
        {"no offset anywhere", 0, 0, 1, 0},
        {"slot 12 holding 100, VGT_INDX_OFFSET 0", 0, 100, 1, 2},
        {"VGT_INDX_OFFSET 7 wins over the slot", 7, 100, 1, 1},
        {"VGT_NUM_INSTANCES 0 draws one instance", 7, 100, 0, 1},
    };
    const std::array<std::array<float, 6>, 3> triangles{{
        {-0.9f, -0.9f, 0.0f, -0.9f, -0.9f, 0.0f},
        {0.9f, -0.9f, 0.9f, 0.0f, 0.0f, -0.9f},
        {0.9f, 0.9f, 0.0f, 0.9f, 0.9f, 0.0f},
    }};
    const uint32_t firsts[3] = {0, 7, 100};
    for (int t = 0; t < 3; ++t) {
        std::memcpy(Guest(kVertices + uint64_t{firsts[t]} * 8), triangles[t].data(), 24);
    }
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_fetch_position"), 0x5EED0041);
    const uint64_t fetch = PlaceProgram(1, ProgramWords("fetch_position_offset"), 0x5EED0042);
    const uint64_t ps = PlaceProgram(2, ProgramWords("ps_user_colour"), 0x5EED0043);
    uint64_t target_address = kTargetArea;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SceneState state;
        state.target.address = target_address;
        target_address += 256 * 1024;
        PatternTarget(state.target);
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::VGT_INDX_OFFSET, {row.indx_offset});
        dcb.Packet(Op::IT_NUM_INSTANCES, {row.num_instances});
        SetVsShader(dcb, VsBlock(vs, 13));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        std::array<uint32_t, 13> vs_user{};
        vs_user[2] = static_cast<uint32_t>(fetch);
        vs_user[3] = static_cast<uint32_t>(fetch >> 32);
        const std::array<uint32_t, 4> vsharp = PositionSharp(kVertices, 103);
        std::copy(vsharp.begin(), vsharp.end(), vs_user.begin() + 8);
        vs_user[12] = row.slot_value;
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, vs_user);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kColourUser);
        DrawAuto(dcb, 3);
        Run(dcb);
        const std::array<float, 6>& triangle = triangles[row.triangle];
        const auto expected = [&](uint32_t x, uint32_t y) {
            switch (InsideTriangle(triangle, x, y, state.target.width, state.target.height)) {
            case 1:
                return kColour;
            case 0:
                return PatternTexel(x, y);
            default:
                return kAnyPixel;
            }
        };
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
    }
}

// A DCB of many draws, each with its own colour: every draw is counted once in the process-wide
// count the frame statistics read, wherever it is recorded (on the command processor's thread,
// or on the draw-record thread with the draw pipe), and the last one shows.
TEST_F(DrawSceneTest, EveryDrawOfAManyDrawDcbIsCountedOnce) {
    constexpr uint32_t kDraws = 600;
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position_z"), 0x5EED00A1);
    const uint64_t ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED00A2);
    const uint64_t whole = PutTriangleAtDepth(0, {-1, -1, 3, -1, -1, 3}, 0.5f);
    SceneState state;
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    SetVsShader(dcb, VsBlock(vs, 4));
    SetPsShader(dcb, PsBlock(ps, 4, 1));
    for (uint32_t d = 0; d < kDraws; ++d) {
        const uint32_t colour[4] = {F(static_cast<float>(d % 256) / 255.0f), F(0.0f), F(1.0f),
                                    F(1.0f)};
        DrawColouredTriangle(dcb, whole, colour);
    }
    const uint64_t draws = Vulkan::GetRecordedWork().draws.load();
    const uint64_t dispatches = Vulkan::GetRecordedWork().dispatches.load();
    Run(dcb);
    EXPECT_EQ(Vulkan::GetRecordedWork().draws.load() - draws, kDraws);
    EXPECT_EQ(Vulkan::GetRecordedWork().dispatches.load() - dispatches, 0u);
    const Pixel last{static_cast<uint8_t>((kDraws - 1) % 256), 0, 255, 255};
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                              [&](uint32_t, uint32_t) { return last; }),
              0u);
}

} // namespace
} // namespace DrawScenes

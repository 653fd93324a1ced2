// Draws that take turns among a few textures: each draw covers its own strip of the target and
// must show its own texture, while a texture (with its sampler and buffers) met again in the same
// command buffer binds the descriptor set built for it the first time instead of pushing its
// descriptors or building another set. On lavapipe with the validation layer, in each draw
// configuration the ctest variants give (draw pipe, texture helper, preparation workers).
#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"

namespace DrawScenes {
namespace KeptSetScenes {
namespace {

constexpr uint32_t kTexWidth = 64;
constexpr uint32_t kTexHeight = 32;
constexpr uint32_t kTextures = 3;
constexpr uint32_t kStrips = 8; // of 4 target columns each
constexpr uint64_t kVertexArea = kBufferArea + 0x8000;

uint64_t TextureAt(uint32_t texture) {
    return kTextureArea + uint64_t{texture} * kTexWidth * kTexHeight * 4;
}

// Texel (x, y) of texture k; `generation` 1 after the texture was rewritten.
Pixel Texel(uint32_t k, uint32_t generation, uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(x * 3 + 40 * k + 1), static_cast<uint8_t>(y * 7 + 90 * generation),
            static_cast<uint8_t>(60 * k + 20 + x), 255};
}

struct DrawSpec {
    uint32_t strip = 0;
    uint32_t texture = 0;
    bool wrap = false;  // a point sampler that wraps instead of clamping (reads alike)
    bool small = false; // a 32x32 T# at the texture's address (another image over its memory)
};

struct Row {
    const char* name;
    std::vector<DrawSpec> draws;
    // Sets built and found again over the row's submission; -1 where the texture cache decides
    // whether the other image's views replace the texture's.
    int built;
    int found;
    // Rewrites the textures' texels and draws `again` in a submission of its own.
    std::vector<DrawSpec> again = {};
};

const Row kRows[] = {
    {"three textures in turn, twice",
     {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 1}, {5, 2}},
     3,
     3},
    {"one texture through two samplers",
     {{0, 0}, {1, 0, true}, {2, 0}, {3, 0, true}},
     2,
     2},
    {"a texture read through another image over its memory between its draws",
     {{0, 0}, {1, 0, false, true}, {2, 0}, {3, 1}, {4, 0, false, true}, {5, 0}},
     -1,
     -1},
    {"textures rewritten between submissions",
     {{0, 0}, {1, 1}, {2, 0}},
     2,
     1,
     {{3, 0}, {4, 1}, {5, 0}, {6, 1}}},
};

class KeptSetSceneTest : public DrawSceneTest {
protected:
    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0601);
        ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0602);
        for (uint32_t s = 0; s < kStrips; ++s) {
            const float x0 = -1.0f + 0.25f * static_cast<float>(s);
            const float x1 = x0 + 0.25f;
            PutPositions(StripAt(s), {x0, -1, x1, -1, x0, 1, x1, -1, x1, 1, x0, 1});
        }
    }

    static uint64_t StripAt(uint32_t strip) { return kVertexArea + uint64_t{strip} * 0x40; }

    void FillTextures(uint32_t generation) {
        for (uint32_t k = 0; k < kTextures; ++k) {
            std::vector<uint8_t> bytes(kTexWidth * kTexHeight * 4);
            for (uint32_t y = 0; y < kTexHeight; ++y) {
                for (uint32_t x = 0; x < kTexWidth; ++x) {
                    std::memcpy(bytes.data() + (y * kTexWidth + x) * 4,
                                Texel(k, generation, x, y).data(), 4);
                }
            }
            HostWrite(TextureAt(k), bytes.data(), bytes.size());
        }
    }

    // What target pixel (x, y) of a draw's strip shows.
    static Pixel Shown(const DrawSpec& d, uint32_t generation, uint32_t x, uint32_t y) {
        if (d.small) {
            // 32 texels a row: texel (x, y) lies at texel y * 32 + x of the 64-wide rows.
            const uint32_t at = y * 32 + x;
            return Texel(d.texture, generation, at % kTexWidth, at / kTexWidth);
        }
        return Texel(d.texture, generation, 2 * x + 1, y);
    }

    // Pixels of the target that differ from what the row's last draw of each strip shows (its
    // second submission's over its first's), the pattern where no draw went.
    uint32_t RowMismatches(const Row& row, const SceneState& state) {
        const auto expected = [&](uint32_t x, uint32_t y) {
            const uint32_t strip = x / 4;
            for (auto it = row.again.rbegin(); it != row.again.rend(); ++it) {
                if (it->strip == strip) {
                    return Shown(*it, 1, x, y);
                }
            }
            for (auto it = row.draws.rbegin(); it != row.draws.rend(); ++it) {
                if (it->strip == strip) {
                    return Shown(*it, 0, x, y);
                }
            }
            return PatternTexel(x, y);
        };
        return CountMismatches(ReadTarget(state.target), state.target.width, expected, 1);
    }

    void WriteDraw(TestSupport::Pm4Writer& dcb, const DrawSpec& d) {
        SetVsShader(dcb, VsBlock(vs, 4));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(StripAt(d.strip), 6));
        SetPsShader(dcb, PsBlock(ps, 12, 1));
        std::array<uint32_t, 12> user{};
        const std::array<uint32_t, 8> tsharp = d.small
                                                   ? TextureSharp(TextureAt(d.texture), 32, 32)
                                                   : TextureSharp(TextureAt(d.texture), kTexWidth,
                                                                  kTexHeight);
        std::copy(tsharp.begin(), tsharp.end(), user.begin());
        const std::array<uint32_t, 4> sampler =
            d.wrap ? std::array<uint32_t, 4>{} : kPointClampSampler;
        std::copy(sampler.begin(), sampler.end(), user.begin() + 8);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, user);
        DrawAuto(dcb, 6);
    }

    // One submission: the scene's state, then the draws.
    void SubmitDraws(const SceneState& state, const std::vector<DrawSpec>& draws) {
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        for (const DrawSpec& d : draws) {
            WriteDraw(dcb, d);
        }
        RunPrepared(dcb);
    }

    struct Counts {
        uint64_t pushes = 0;
        uint64_t set_binds = 0;
        uint64_t built = 0;
        uint64_t found = 0;
        uint64_t memo_hits = 0; // the recording thread's texture-set memo
    };
    Counts Read() {
        Counts counts;
        liverpool->SendCommand(
            [&] {
                rasterizer->WaitDrawPipe(261, "test");
                const auto& recorded = scheduler->GetBoundState().RecordedDescriptors();
                const auto& kept = rasterizer->GetPipelineCache().GetDescriptorHeap().Kept();
                const auto& memo = rasterizer->GetDrawRecordState().textures.SetMemo().Stats();
                counts = {recorded.pushes, recorded.set_binds, kept.Counts().built,
                          kept.Counts().found, memo.hits};
            },
            true);
        return counts;
    }

    uint64_t vs = 0;
    uint64_t ps = 0;
    uint64_t next_target = kTargetArea;
};

TEST_F(KeptSetSceneTest, RepeatedTexturesBindTheirKeptSetsAndShowTheirOwnTexels) {
    // The first pass compiles the programs, the second meets them compiled.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Row& row : kRows) {
            SCOPED_TRACE(testing::Message() << row.name << ", pass " << pass);
            FillTextures(0);
            SceneState state;
            next_target += 256 * 1024;
            state.target.address = next_target;
            PatternTarget(state.target);
            const Counts before = Read();
            SubmitDraws(state, row.draws);
            const Counts after = Read();
            if (!row.again.empty()) {
                FillTextures(1);
                SubmitDraws(state, row.again);
            }
            const Counts last = Read();
            // Textured draws bind built sets: none of them pushes.
            EXPECT_EQ(last.pushes - before.pushes, 0u);
            if (row.built >= 0) {
                EXPECT_EQ(after.built - before.built, static_cast<uint64_t>(row.built));
                EXPECT_EQ(after.found - before.found, static_cast<uint64_t>(row.found));
                // Each draw's set differs from the one before it, so each binds its own.
                EXPECT_EQ(after.set_binds - before.set_binds, row.draws.size());
            }
            if (!row.again.empty()) {
                // The new submission keeps nothing of the last one's sets.
                EXPECT_EQ(last.built - after.built, 2u);
                EXPECT_EQ(last.found - after.found, row.again.size() - 2);
            }
            EXPECT_EQ(RowMismatches(row, state), 0u);
        }
    }
}

// A texture rewritten by the CPU is uploaded again by the first draw that binds it; its set then
// binds from the texture-set memo again for the rest of the submission, and every draw shows the
// new texels. Each row rewrites the textures, then draws in one submission; the first draw of
// each set after the rewrite cannot hit, every later one must.
TEST_F(KeptSetSceneTest, RewrittenTexturesHitTheirSetsAgainOnceUploaded) {
    struct RewriteRow {
        const char* name;
        std::vector<DrawSpec> draws;
        uint64_t sets; // distinct texture sets among the draws
    };
    const RewriteRow rows[] = {
        {"one texture, drawn four times", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 1},
        {"two textures in turn", {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}}, 2},
        {"three textures in turn", {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 1}, {5, 2}, {6, 0}}, 3},
    };
    for (const RewriteRow& r : rows) {
        SCOPED_TRACE(r.name);
        SceneState state;
        next_target += 256 * 1024;
        state.target.address = next_target;
        PatternTarget(state.target);
        // The sets are met and remembered before the rewrite.
        FillTextures(0);
        SubmitDraws(state, r.draws);
        FillTextures(1);
        const Counts before = Read();
        SubmitDraws(state, r.draws);
        const Counts after = Read();
        EXPECT_EQ(after.memo_hits - before.memo_hits, r.draws.size() - r.sets);
        const Row shown{r.name, {}, -1, -1, r.draws};
        EXPECT_EQ(RowMismatches(shown, state), 0u);
    }
}

// With the switch off, the same draws push their descriptors as before: the pictures match.
class PushedTextureSceneTest : public KeptSetSceneTest {
protected:
    void SetUpOnLavapipe() override {
        setenv("DUSKREND_KEPT_SETS", "0", 1);
        KeptSetSceneTest::SetUpOnLavapipe();
    }
    void TearDownOnLavapipe() override {
        KeptSetSceneTest::TearDownOnLavapipe();
        unsetenv("DUSKREND_KEPT_SETS");
    }
};

TEST_F(PushedTextureSceneTest, RepeatedTexturesPushEachDraw) {
    const Row& row = kRows[0];
    FillTextures(0);
    SceneState state;
    PatternTarget(state.target);
    const Counts before = Read();
    SubmitDraws(state, row.draws);
    const Counts after = Read();
    EXPECT_EQ(after.pushes - before.pushes, row.draws.size());
    EXPECT_EQ(after.built - before.built, 0u);
    const auto expected = [&](uint32_t x, uint32_t y) {
        for (const DrawSpec& d : row.draws) {
            if (d.strip == x / 4) {
                return Shown(d, 0, x, y);
            }
        }
        return PatternTexel(x, y);
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected, 1), 0u);
}

// Texture sets whose memo keys collide, forced by a hook on the recording thread's memo: keys
// that share the index's bucket and tag, then one key for every set. Each draw still shows its
// own texture, also after the textures are rewritten, and the memo still hits where it can: a
// set met again with its images unchanged, and under one key a set met again right after itself.
TEST_F(KeptSetSceneTest, CollidingTextureSetKeysStillShowEachDrawsOwnTexture) {
    using KeyFunction = Vulkan::TextureSetMemo::KeyFunction;
    const Row twice = {"each texture twice in a row",
                       {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}},
                       -1,
                       -1};
    struct Pass {
        const Row* row;
        uint64_t min_hits; // over the row's submissions
    };
    struct Hook {
        const char* name;
        KeyFunction key;
        std::vector<Pass> passes;
    };
    // Hits each row shows in every draw configuration; under one key the memo holds one set, so
    // only a set drawn right after itself can hit.
    const Hook hooks[] = {
        {"one bucket and tag",
         [](const void*, std::span<const uint64_t> keys) -> uint64_t {
             return 0x5A5A000000000000ull | (keys[0] & 0xFFFF) << 12;
         },
         {{&kRows[0], 3}, {&kRows[3], 1}, {&twice, 3}}},
        {"one key",
         [](const void*, std::span<const uint64_t>) -> uint64_t { return 0x77; },
         {{&kRows[0], 0}, {&kRows[3], 0}, {&twice, 3}}},
    };
    const auto submit_row = [&](const Row& row) {
        FillTextures(0);
        SceneState state;
        next_target += 256 * 1024;
        state.target.address = next_target;
        PatternTarget(state.target);
        SubmitDraws(state, row.draws);
        if (!row.again.empty()) {
            FillTextures(1);
            SubmitDraws(state, row.again);
        }
        return state;
    };
    // The textures' images exist before anything is counted.
    submit_row(kRows[0]);
    Vulkan::TextureSetMemo& memo = rasterizer->GetDrawRecordState().textures.SetMemo();
    for (const Hook& hook : hooks) {
        memo.SetKeyFunctionForTest(hook.key);
        for (const Pass& pass : hook.passes) {
            const Row& row = *pass.row;
            SCOPED_TRACE(testing::Message() << hook.name << ", " << row.name);
            const Counts before = Read();
            const SceneState state = submit_row(row);
            const Counts after = Read();
            EXPECT_GE(after.memo_hits - before.memo_hits, pass.min_hits);
            EXPECT_EQ(RowMismatches(row, state), 0u);
        }
    }
    memo.SetKeyFunctionForTest(nullptr);
}

} // namespace
} // namespace KeptSetScenes
} // namespace DrawScenes

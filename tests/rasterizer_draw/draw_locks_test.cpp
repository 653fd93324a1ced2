// The locks a repeated draw takes: once the memos of a textured, indexed quad hit, recording it
// on the draw-record thread takes neither the texture cache's lock nor the guest-memory lock; a
// draw that still fills a memo takes each at most once. Counted on that thread between the
// packets of consecutive draws. And what the memos that spare those locks must still see when
// the guest or the cache changes something between two draws of one submission.
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/memory/guest_memory_lock.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "tests/rasterizer_draw/draw_scenes.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff.h"
#include "video_core/texture_cache/texture_cache.h"

namespace DrawScenes {
namespace {

constexpr uint64_t kCorners = kBufferArea + 0x2000;
constexpr uint64_t kQuadIndices = kBufferArea + 0x2100;
// Linear textures' rows lie 64 texels apart.
constexpr uint32_t kTexWidth = 64;
constexpr uint32_t kTexHeight = 8;

class DrawLocksTest : public DrawSceneTest {
protected:
    struct Taken {
        uint64_t guest_memory;
        uint64_t texture_cache;
    };

    void SetUpOnLavapipe() override {
        // Read when the rasterizer is built.
        setenv("DUSKREND_DRAW_PIPE", "1", 1);
        DrawSceneTest::SetUpOnLavapipe();
    }
    void AddRasterizerHooks(Vulkan::Rasterizer::Options& options) override {
        options.packet_probe = [this](const Vulkan::DrawPipePacketView& packet) {
            if (packet.head.kind == static_cast<uint32_t>(Vulkan::DrawPipePacketKind::Draw)) {
                std::scoped_lock lock{mutex};
                if (before_draw) {
                    before_draw(static_cast<uint32_t>(at_draws.size()));
                }
                at_draws.push_back({guest_memory_lock_takes(),
                                    VideoCore::TextureCache::CacheLockTakes()});
            }
            return true;
        };
    }

    // Texel (x, y) of the linear texture, in its first and second content.
    static Pixel Texel(uint32_t x, uint32_t y, bool second = false) {
        return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 32),
                static_cast<uint8_t>(second ? 90 : 200), 255};
    }
    static std::vector<uint8_t> TextureBytes(bool second) {
        std::vector<uint8_t> bytes(kTexWidth * kTexHeight * 4);
        for (uint32_t y = 0; y < kTexHeight; ++y) {
            for (uint32_t x = 0; x < kTexWidth; ++x) {
                std::memcpy(&bytes[(y * kTexWidth + x) * 4], Texel(x, y, second).data(), 4);
            }
        }
        return bytes;
    }

    // `draws` indexed draws of the textured quad with `indices` into `state`'s target, the
    // target switched to `second_target` (when given) from draw `switch_at` on. Pixel (x, y) of
    // a 32x32 target the quad covers shows texel (2x + 1, y / 4).
    void DrawQuads(const SceneState& state, std::initializer_list<uint16_t> indices,
                   uint32_t draws, const ColorTarget* second_target = nullptr,
                   uint32_t switch_at = 0) {
        const std::vector<uint8_t> texels = TextureBytes(false);
        std::memcpy(Guest(kTextureArea), texels.data(), texels.size());
        PutPositions(kCorners, {-1, -1, 1, -1, -1, 1, 1, 1});
        PutIndices(kQuadIndices, indices);
        const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0081);
        const uint64_t ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0082);
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 12, 1));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kCorners, 4));
        std::array<uint32_t, 12> ps_user{};
        const std::array<uint32_t, 8> tsharp = TextureSharp(kTextureArea, kTexWidth, kTexHeight);
        std::copy(tsharp.begin(), tsharp.end(), ps_user.begin());
        std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), ps_user.begin() + 8);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, ps_user);
        for (uint32_t d = 0; d < draws; ++d) {
            if (second_target != nullptr && d == switch_at) {
                dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE, ColorBlock(*second_target))
                    .Hint(0);
            }
            DrawIndexOffset(dcb, kQuadIndices, static_cast<uint32_t>(indices.size()), 0,
                            static_cast<uint32_t>(indices.size()));
        }
        Run(dcb);
        EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
        std::scoped_lock lock{mutex};
        EXPECT_EQ(at_draws.size(), draws);
    }
    size_t QuadMismatches(const ColorTarget& target, bool second_texels = false) {
        return CountMismatches(ReadTarget(target), target.width, [&](uint32_t x, uint32_t y) {
            return Texel(2 * x + 1, y / 4, second_texels);
        });
    }
    // Locks a draw took, counted up to the next draw's packet.
    Taken TakenBy(uint32_t draw) {
        std::scoped_lock lock{mutex};
        return {at_draws.at(draw + 1).guest_memory - at_draws.at(draw).guest_memory,
                at_draws.at(draw + 1).texture_cache - at_draws.at(draw).texture_cache};
    }

    std::mutex mutex;
    std::vector<Taken> at_draws;
    // Runs on the draw-record thread before the packet of draw n runs.
    std::function<void(uint32_t n)> before_draw;
};

TEST_F(DrawLocksTest, ARepeatedDrawWhoseMemosHitTakesFewLocks) {
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    constexpr uint32_t kDraws = 8;
    SceneState state;
    DrawQuads(state, {0, 1, 2, 2, 1, 3}, kDraws);
    // The first draws make the images, remember the texture set and the targets, and (the
    // third) watch the index buffer's page; the fourth still reads the indices once to stamp
    // the copy it reuses. From the fifth on every memo hits.
    EXPECT_LE(TakenBy(3).texture_cache, 1u);
    EXPECT_LE(TakenBy(3).guest_memory, 1u);
    for (uint32_t d = 4; d + 1 < kDraws; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(TakenBy(d).texture_cache, 0u);
        EXPECT_EQ(TakenBy(d).guest_memory, 0u);
    }
    EXPECT_EQ(QuadMismatches(state.target), 0u);
}

// The indices first name the lower-left triangle twice; the guest rewrites them to the
// upper-right one while the draws that read them without the lock are under way: the later
// draws fill the rest of the quad.
TEST_F(DrawLocksTest, IndicesTheGuestRewritesBetweenTwoDrawsShow) {
    uint64_t unread_before = 0;
    before_draw = [&](uint32_t n) {
        if (n == 6) {
            // As a game waits for the GPU to have read them: the earlier draws' copies of the
            // indices are taken.
            scheduler->WaitRecorder();
            unread_before = rasterizer->GetBufferCache().UnreadStreamReuses();
            HostWrite<uint16_t>(kQuadIndices, {2, 1, 3, 2, 1, 3});
        }
    };
    SceneState state;
    DrawQuads(state, {0, 1, 2, 0, 1, 2}, 8);
    // The copy was reused without reading the indices before the write.
    EXPECT_GT(unread_before, 0u);
    EXPECT_EQ(TakenBy(4).guest_memory, 0u);
    EXPECT_EQ(QuadMismatches(state.target), 0u);
}

// The texture's image is evicted between two draws and its guest bytes change: the later draws
// sample a new image made from them, and the evicted one lives on until the GPU is past the
// draws that used it (the validation layer reports any use after its end).
TEST_F(DrawLocksTest, ATextureEvictedBetweenTwoDrawsIsFoundAgain) {
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    uint32_t evicted = VideoCore::TextureCache::kNoImage;
    bool live_after_release = false;
    before_draw = [&](uint32_t n) {
        if (n != 5) {
            return;
        }
        evicted = cache.FindImageFromRange(kTextureArea, kTexWidth * kTexHeight * 4, false);
        ASSERT_NE(evicted, VideoCore::TextureCache::kNoImage);
        {
            VideoCore::TextureCache::CacheLock lock(cache);
            cache.ReleaseImage(VideoCore::ImageId{evicted});
        }
        const std::vector<uint8_t> second = TextureBytes(true);
        HostWrite(kTextureArea, second.data(), second.size());
        VideoCore::TextureCache::CacheLock lock(cache);
        live_after_release = cache.IsLive(VideoCore::ImageId{evicted});
    };
    SceneState state;
    DrawQuads(state, {0, 1, 2, 2, 1, 3}, 8);
    EXPECT_TRUE(live_after_release) << "an image was freed while recorded draws used it";
    EXPECT_NE(cache.FindImageFromRange(kTextureArea, kTexWidth * kTexHeight * 4, false),
              evicted);
    EXPECT_EQ(QuadMismatches(state.target, true), 0u);
}

// The colour target moves to another address after the draws that hit its memos: the later
// draws land in the second target, the earlier ones stay in the first.
TEST_F(DrawLocksTest, ATargetChangedBetweenTwoDrawsGetsTheLaterDraws) {
    SceneState state;
    ColorTarget second = state.target;
    second.address = kTargetArea + 256 * 1024;
    DrawQuads(state, {0, 1, 2, 2, 1, 3}, 8, &second, 5);
    EXPECT_EQ(QuadMismatches(state.target), 0u);
    EXPECT_EQ(QuadMismatches(second), 0u);
}

} // namespace
} // namespace DrawScenes

// The locks a repeated draw takes: once the memos of a textured, indexed quad hit, recording it
// on the draw-record thread takes the texture cache's lock at most twice and the guest-memory lock
// at most once. Counted on that thread between the packets of consecutive draws.
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/memory/guest_memory_lock.h"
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
                at_draws.push_back({guest_memory_lock_takes(),
                                    VideoCore::TextureCache::CacheLockTakes()});
            }
            return true;
        };
    }

    std::mutex mutex;
    std::vector<Taken> at_draws;
};

TEST_F(DrawLocksTest, ARepeatedDrawWhoseMemosHitTakesFewLocks) {
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    const auto texel = [](uint32_t x, uint32_t y) -> Pixel {
        return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 32), 200, 255};
    };
    for (uint32_t y = 0; y < kTexHeight; ++y) {
        for (uint32_t x = 0; x < kTexWidth; ++x) {
            std::memcpy(Guest(kTextureArea + (y * kTexWidth + x) * 4), texel(x, y).data(), 4);
        }
    }
    PutPositions(kCorners, {-1, -1, 1, -1, -1, 1, 1, 1});
    PutIndices(kQuadIndices, {0, 1, 2, 2, 1, 3});
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0081);
    const uint64_t ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0082);
    SceneState state;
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
    constexpr uint32_t kDraws = 8;
    for (uint32_t d = 0; d < kDraws; ++d) {
        DrawIndexOffset(dcb, kQuadIndices, 6, 0, 6);
    }
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
    std::scoped_lock lock{mutex};
    ASSERT_EQ(at_draws.size(), kDraws);
    // The first draws fill the memos; from the fourth on every one hits. Its targets are
    // looked at under one lock, its images let go under one more at its end.
    for (uint32_t d = 3; d + 1 < kDraws; ++d) {
        SCOPED_TRACE(d);
        EXPECT_LE(at_draws[d + 1].texture_cache - at_draws[d].texture_cache, 2u);
        // The index buffer's bytes are read to compare them with the stream copy made last.
        EXPECT_LE(at_draws[d + 1].guest_memory - at_draws[d].guest_memory, 1u);
    }
    // Pixel (x, y) of the 32x32 target shows texel (2x + 1, y / 4).
    const auto expected = [&](uint32_t x, uint32_t y) { return texel(2 * x + 1, y / 4); };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
}

} // namespace
} // namespace DrawScenes

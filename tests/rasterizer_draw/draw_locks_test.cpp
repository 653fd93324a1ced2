// The locks a repeated draw takes: once the memos of a textured, indexed quad hit, recording it
// on the draw-record thread takes no texture-cache lock (with the texture-bind helper too) and at
// most one guest-memory lock. Counted on that thread between the packets of consecutive draws.
// And every change between two draws that the lock-free marking must not hide (a guest write into
// the texture, another thread's cache lock, an eviction, a new T#, another target) sends the next
// draw through the lock and shows in its pixels.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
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
constexpr uint64_t kTextureBytes = kTexWidth * kTexHeight * 4;
// A second texture, far enough from the first to share no page with it.
constexpr uint64_t kSecondTexture = kTextureArea + 0x10000;
constexpr uint32_t kDraws = 8;
// The draw before which each change is made.
constexpr uint32_t kChangeAt = 5;

class DrawLocksTest : public DrawSceneTest {
protected:
    struct Taken {
        uint64_t guest_memory;
        uint64_t texture_cache;
    };
    // What changes from draw `at` on, in the DCB.
    struct Switch {
        const ColorTarget* target = nullptr;
        uint64_t texture = 0;
        uint32_t at = kChangeAt;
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
        std::vector<uint8_t> bytes(kTextureBytes);
        for (uint32_t y = 0; y < kTexHeight; ++y) {
            for (uint32_t x = 0; x < kTexWidth; ++x) {
                std::memcpy(&bytes[(y * kTexWidth + x) * 4], Texel(x, y, second).data(), 4);
            }
        }
        return bytes;
    }
    static void SetTexture(TestSupport::Pm4Writer& dcb, uint64_t texture) {
        std::array<uint32_t, 12> ps_user{};
        const std::array<uint32_t, 8> tsharp = TextureSharp(texture, kTexWidth, kTexHeight);
        std::copy(tsharp.begin(), tsharp.end(), ps_user.begin());
        std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), ps_user.begin() + 8);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, ps_user);
    }

    // kDraws indexed draws of the textured quad into `state`'s target, with the switch's target
    // or texture from its draw on. Pixel (x, y) of a 32x32 target the quad covers shows texel
    // (2x + 1, y / 4).
    void DrawQuads(const SceneState& state) { DrawQuads(state, Switch{}); }
    void DrawQuads(const SceneState& state, const Switch& change) {
        const std::vector<uint8_t> texels = TextureBytes(false);
        std::memcpy(Guest(kTextureArea), texels.data(), texels.size());
        const std::vector<uint8_t> second = TextureBytes(true);
        std::memcpy(Guest(kSecondTexture), second.data(), second.size());
        PutPositions(kCorners, {-1, -1, 1, -1, -1, 1, 1, 1});
        PutIndices(kQuadIndices, {0, 1, 2, 2, 1, 3});
        const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0081);
        const uint64_t ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0082);
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 12, 1));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kCorners, 4));
        SetTexture(dcb, kTextureArea);
        for (uint32_t d = 0; d < kDraws; ++d) {
            if (d == change.at && change.target != nullptr) {
                dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE, ColorBlock(*change.target))
                    .Hint(0);
            }
            if (d == change.at && change.texture != 0) {
                SetTexture(dcb, change.texture);
            }
            DrawIndexOffset(dcb, kQuadIndices, 6, 0, 6);
        }
        Run(dcb);
        EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
        std::scoped_lock lock{mutex};
        EXPECT_EQ(at_draws.size(), kDraws);
    }
    size_t QuadMismatches(const ColorTarget& target, bool second_texels = false) {
        return CountMismatches(ReadTarget(target), target.width, [&](uint32_t x, uint32_t y) {
            return Texel(2 * x + 1, y / 4, second_texels);
        });
    }
    // Locks draw n took on the draw-record thread, counted up to the next draw's packet.
    Taken TakenBy(uint32_t draw) {
        std::scoped_lock lock{mutex};
        return {at_draws.at(draw + 1).guest_memory - at_draws.at(draw).guest_memory,
                at_draws.at(draw + 1).texture_cache - at_draws.at(draw).texture_cache};
    }
    // Runs `change` on a thread of its own, as a game thread or another runtime thread would,
    // before the packet of draw kChangeAt: its locks are not the draw-record thread's.
    void ChangeBeforeDraw(std::function<void()> change) {
        before_draw = [change = std::move(change)](uint32_t n) {
            if (n == kChangeAt) {
                std::thread(change).join();
            }
        };
    }
    // The draws before the change hit every memo and took no texture-cache lock (with the
    // texture-bind helper too: its memo hits take none); the draw after it took the lock.
    void ExpectLockOnlyAfterTheChange() {
        for (uint32_t d = 3; d + 1 < kChangeAt; ++d) {
            SCOPED_TRACE(d);
            EXPECT_EQ(TakenBy(d).texture_cache, 0u);
        }
        EXPECT_GE(TakenBy(kChangeAt).texture_cache, 1u);
    }

    std::mutex mutex;
    std::vector<Taken> at_draws;
    // Runs on the draw-record thread before the packet of draw n runs.
    std::function<void(uint32_t n)> before_draw;
};

TEST_F(DrawLocksTest, ARepeatedDrawWhoseMemosHitTakesNoTextureCacheLock) {
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    SceneState state;
    DrawQuads(state);
    // The first draws make the images and fill the memos; from the fourth on every one hits.
    for (uint32_t d = 3; d + 1 < kDraws; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(TakenBy(d).texture_cache, 0u);
        // The index buffer's bytes are read to compare them with the stream copy made last.
        EXPECT_LE(TakenBy(d).guest_memory, 1u);
    }
    EXPECT_EQ(QuadMismatches(state.target), 0u);
}

// The draw's hold of guest memory covers its buffer reads only: its texture binding (the first
// draws look their images up and upload them) takes the texture-cache lock outside it, so that a
// guest-memory writer never waits for texture work on the draw-record thread.
struct HeldAtCacheLock {
    VideoCore::TextureCache::LockGuard inner = nullptr;
    void* inner_context = nullptr;
    std::atomic<std::thread::id> record_thread{};
    std::atomic<uint32_t> takes{0};
    std::atomic<uint32_t> held{0};

    static void Guard(void* argument) {
        auto& seen = *static_cast<HeldAtCacheLock*>(argument);
        if (std::this_thread::get_id() == seen.record_thread.load()) {
            seen.takes.fetch_add(1);
            seen.held.fetch_add(guest_memory_held() ? 1 : 0);
        }
        if (seen.inner != nullptr) {
            seen.inner(seen.inner_context);
        }
    }
};

TEST_F(DrawLocksTest, TexturesAreBoundOutsideTheDrawsHoldOfGuestMemory) {
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    HeldAtCacheLock seen;
    seen.inner = cache.GetLockGuard();
    seen.inner_context = cache.GetLockGuardContext();
    cache.SetLockGuard(&HeldAtCacheLock::Guard, &seen);
    before_draw = [&](uint32_t) { seen.record_thread.store(std::this_thread::get_id()); };
    SceneState state;
    DrawQuads(state);
    cache.SetLockGuard(seen.inner, seen.inner_context);
    EXPECT_GT(seen.takes.load(), 0u);
    EXPECT_EQ(seen.held.load(), 0u);
    EXPECT_EQ(QuadMismatches(state.target), 0u);
}

// A game thread rewrites the texture between two draws: the later draws sample the new texels.
TEST_F(DrawLocksTest, AGuestWriteIntoTheTextureShowsInTheNextDraw) {
    ChangeBeforeDraw([&] {
        const std::vector<uint8_t> second = TextureBytes(true);
        HostWrite(kTextureArea, second.data(), second.size());
    });
    SceneState state;
    DrawQuads(state);
    ExpectLockOnlyAfterTheChange();
    EXPECT_EQ(QuadMismatches(state.target, true), 0u);
}

// Any other thread's texture-cache lock, even one that changes nothing the draw uses, ends the
// lock-free marking: the draw cannot tell what it changed.
TEST_F(DrawLocksTest, AnotherThreadsCacheLockSendsTheNextDrawThroughTheLock) {
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    ChangeBeforeDraw([&] { cache.TouchImage(cache.NullImage()); });
    SceneState state;
    DrawQuads(state);
    ExpectLockOnlyAfterTheChange();
    EXPECT_EQ(QuadMismatches(state.target), 0u);
}

// The texture's image is evicted between two draws and its guest bytes change: the later draws
// sample a new image made from them, and the evicted one lives on until the GPU is past the
// draws that used it (the validation layer reports any use after its end).
TEST_F(DrawLocksTest, ATextureEvictedBetweenTwoDrawsIsFoundAgain) {
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    uint32_t evicted = VideoCore::TextureCache::kNoImage;
    bool live_after_release = false;
    ChangeBeforeDraw([&] {
        evicted = cache.FindImageFromRange(kTextureArea, kTextureBytes, false);
        ASSERT_NE(evicted, VideoCore::TextureCache::kNoImage);
        {
            VideoCore::TextureCache::CacheLock lock(cache);
            cache.ReleaseImage(VideoCore::ImageId{evicted});
        }
        const std::vector<uint8_t> second = TextureBytes(true);
        HostWrite(kTextureArea, second.data(), second.size());
        VideoCore::TextureCache::CacheLock lock(cache);
        live_after_release = cache.IsLive(VideoCore::ImageId{evicted});
    });
    SceneState state;
    DrawQuads(state);
    ExpectLockOnlyAfterTheChange();
    EXPECT_TRUE(live_after_release) << "an image was freed while recorded draws used it";
    EXPECT_NE(cache.FindImageFromRange(kTextureArea, kTextureBytes, false), evicted);
    EXPECT_EQ(QuadMismatches(state.target, true), 0u);
}

// The DCB binds a second texture from the change on: the later draws sample it.
TEST_F(DrawLocksTest, ANewTsharpBetweenTwoDrawsIsSampled) {
    SceneState state;
    DrawQuads(state, {.texture = kSecondTexture});
    ExpectLockOnlyAfterTheChange();
    EXPECT_EQ(QuadMismatches(state.target, true), 0u);
}

// The colour target moves to another address after the draws that hit its memos: the later
// draws land in the second target, the earlier ones stay in the first.
TEST_F(DrawLocksTest, ATargetChangedBetweenTwoDrawsGetsTheLaterDraws) {
    SceneState state;
    ColorTarget second = state.target;
    second.address = kTargetArea + 256 * 1024;
    DrawQuads(state, {.target = &second});
    ExpectLockOnlyAfterTheChange();
    EXPECT_EQ(QuadMismatches(state.target), 0u);
    EXPECT_EQ(QuadMismatches(second), 0u);
}

} // namespace
} // namespace DrawScenes

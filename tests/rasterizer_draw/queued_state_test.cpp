// Several draws into one target, each with its own viewport, scissor, depth or cull state, in
// one DCB. With the draw pipe on, the draw-record thread holds the first draw until the command
// processor has applied every later draw's registers (it drains the pipe for the pass that ends
// the DCB): each draw must still be recorded with its own state. Serially, and with draw
// preparation, the same pictures.
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff.h"

namespace DrawScenes::QueuedState {
namespace {

constexpr uint32_t kSide = 32;
constexpr uint64_t kDepth = kTargetArea + 2 * kMiB;
constexpr uint64_t kScratch = kBufferArea + 0x8000;
constexpr uint32_t kRedUser[4] = {0x3F800000, 0, 0, 0x3F800000};
constexpr uint32_t kGreenUser[4] = {0, 0x3F800000, 0, 0x3F800000};
constexpr uint32_t kBlueUser[4] = {0, 0, 0x3F800000, 0x3F800000};
constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kGreen{0, 255, 0, 255};
constexpr Pixel kBlue{0, 0, 255, 255};
constexpr std::array<float, 6> kWhole{-1, -1, 3, -1, -1, 3};
constexpr std::array<float, 6> kCorner{-0.9f, -0.9f, 0.2f, -0.9f, -0.9f, 0.2f};
constexpr std::array<float, 6> kLowRight{0.3f, 0.3f, 0.9f, 0.3f, 0.3f, 0.9f};

constexpr uint32_t kZLessWrite = 1u << 1 | 1u << 2 | 1u << 4;
constexpr uint32_t kZAlwaysNoWrite = 1u << 1 | 7u << 4;
// PA_SU_SC_MODE_CNTL culling the face kCorner shows (its back: clockwise on screen).
constexpr uint32_t kCullCornerFace = 1u << 1;

bool InRect(uint32_t px, uint32_t py, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    return px >= x0 && px < x1 && py >= y0 && py < y1;
}

class QueuedStateSceneTest : public DrawSceneTest {
protected:
    // The first draw packet of each run waits, on the draw-record thread, until the command
    // processor drains for the DMA fill that ends the DCB.
    void AddRasterizerHooks(Vulkan::Rasterizer::Options& options) override {
        options.packet_probe = [this](const Vulkan::DrawPipePacketView& packet) {
            if (packet.head.kind != static_cast<uint32_t>(Vulkan::DrawPipePacketKind::Draw)) {
                return true;
            }
            std::unique_lock lock{gate_mutex};
            if (!held) {
                held = true;
                if (!gate.wait_for(lock, std::chrono::seconds(10), [this] { return open; })) {
                    gate_timed_out = true;
                }
            }
            return true;
        };
        options.call_probe = [this](std::string_view call) {
            if (call == "drain DrawIndirect") {
                if (before_open) {
                    before_open();
                }
                std::scoped_lock lock{gate_mutex};
                open = true;
                gate.notify_all();
            }
        };
    }
    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position_z"), 0x5EED0071);
        ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED0072);
        PatternTarget(state.target);
    }

    TestSupport::Pm4Writer Begin() {
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        return dcb;
    }
    static void Viewport(TestSupport::Pm4Writer& dcb, float x, float y, float w, float h) {
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_CL_VPORT_XSCALE,
                {F(w / 2), F(x + w / 2), F(h / 2), F(y + h / 2), F(1.0f), F(0.0f)});
    }
    static void Scissor(TestSupport::Pm4Writer& dcb, uint32_t x0, uint32_t y0, uint32_t x1,
                        uint32_t y1) {
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_GENERIC_SCISSOR_TL,
                {1u << 31 | x0 | y0 << 16, x1 | y1 << 16});
    }
    // Ends the DCB with an indirect FMask-decompression pass, which the command processor
    // filters itself after draining the pipe: its drain opens the held draw. Then checks the
    // picture.
    void RunAndCompare(TestSupport::Pm4Writer& dcb,
                       const std::function<Pixel(uint32_t, uint32_t)>& expected) {
        {
            std::scoped_lock lock{gate_mutex};
            held = false;
            open = false;
            gate_timed_out = false;
        }
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR_CONTROL, {5u << 4 | 0xCCu << 16});
        dcb.Packet(Op::IT_SET_BASE, {1, static_cast<uint32_t>(kScratch), 0});
        AppendBuilt(dcb, 9, [](uint32_t* cmd, uint32_t size) {
            return Gnm::sceGnmDrawIndirect(cmd, size, 0, 2, 0, 0, 0);
        });
        const uint64_t recorded = rasterizer->GetDrawEntryState().recorded;
        Run(dcb);
        EXPECT_FALSE(gate_timed_out) << "the command processor never reached the fill";
        EXPECT_EQ(rasterizer->GetDrawEntryState().recorded - recorded, draws);
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), kSide, expected), 0u);
    }

    SceneState state;
    uint64_t vs = 0;
    uint64_t ps = 0;
    uint64_t draws = 0;
    // Run on the command processor once it has queued every draw, before the held one goes on.
    std::function<void()> before_open;
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool held = false;
    bool open = false;
    bool gate_timed_out = false;
};

// Three whole-viewport triangles, each in a viewport and a scissor of its own.
TEST_F(QueuedStateSceneTest, EachDrawKeepsItsViewportAndScissor) {
    const uint64_t whole = PutTriangleAtDepth(0, kWhole, 0.5f);
    TestSupport::Pm4Writer dcb = Begin();
    Viewport(dcb, 0, 0, 16, 16);
    Scissor(dcb, 0, 0, kSide, kSide);
    DrawColouredTriangle(dcb, whole, kRedUser);
    Viewport(dcb, 8, 16, 24, 16);
    Scissor(dcb, 8, 20, 20, kSide);
    DrawColouredTriangle(dcb, whole, kBlueUser);
    Viewport(dcb, 20, 0, 12, 12);
    Scissor(dcb, 24, 0, kSide, 8);
    DrawColouredTriangle(dcb, whole, kGreenUser);
    draws = 3;
    RunAndCompare(dcb, [](uint32_t x, uint32_t y) {
        if (InRect(x, y, 24, 0, 32, 8)) {
            return kGreen;
        }
        if (InRect(x, y, 8, 20, 20, 32)) {
            return kBlue;
        }
        return InRect(x, y, 0, 0, 16, 16) ? kRed : PatternTexel(x, y);
    });
}

// Depth cleared to 0.5 by the first draw (which writes no depth); the second writes 0.3 in the
// corner with a less-than test, the third (less-than, writes) covers the rest at 0.4 and fails
// in the corner, and the fourth (always, no writes) shows at 0.9 in its own triangle.
TEST_F(QueuedStateSceneTest, EachDrawKeepsItsDepthTestAndWrites) {
    const uint64_t corner_25 = PutTriangleAtDepth(0, kCorner, 0.25f);
    const uint64_t corner_30 = PutTriangleAtDepth(1, kCorner, 0.3f);
    const uint64_t whole = PutTriangleAtDepth(2, kWhole, 0.4f);
    const uint64_t low_right = PutTriangleAtDepth(3, kLowRight, 0.9f);
    TestSupport::Pm4Writer dcb = Begin();
    SetDepthTarget(dcb, kDepth, kDepth, kSide, 0.5f);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {kZLessWrite});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_RENDER_CONTROL, {1});
    DrawColouredTriangle(dcb, corner_25, kRedUser);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_RENDER_CONTROL, {0});
    DrawColouredTriangle(dcb, corner_30, kGreenUser);
    DrawColouredTriangle(dcb, whole, kBlueUser);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {kZAlwaysNoWrite});
    DrawColouredTriangle(dcb, low_right, kRedUser);
    draws = 4;
    RunAndCompare(dcb, [](uint32_t x, uint32_t y) {
        const int small = InsideTriangle(kLowRight, x, y, kSide, kSide);
        const int in_corner = InsideTriangle(kCorner, x, y, kSide, kSide);
        if (small == -1 || (small == 0 && in_corner == -1)) {
            return kAnyPixel;
        }
        return small == 1 ? kRed : in_corner == 1 ? kGreen : kBlue;
    });
}

// Two triangles of opposite winding: the first drawn without culling, the second with the
// first one's face culled. Each shows.
TEST_F(QueuedStateSceneTest, EachDrawKeepsItsCullMode) {
    const std::array<float, 6> reversed{kLowRight[0], kLowRight[1], kLowRight[4],
                                        kLowRight[5], kLowRight[2], kLowRight[3]};
    const uint64_t corner = PutTriangleAtDepth(0, kCorner, 0.5f);
    const uint64_t low_right = PutTriangleAtDepth(1, reversed, 0.5f);
    TestSupport::Pm4Writer dcb = Begin();
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SU_SC_MODE_CNTL, {0});
    DrawColouredTriangle(dcb, corner, kRedUser);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SU_SC_MODE_CNTL, {kCullCornerFace});
    DrawColouredTriangle(dcb, low_right, kBlueUser);
    draws = 2;
    RunAndCompare(dcb, [](uint32_t x, uint32_t y) {
        const int small = InsideTriangle(kLowRight, x, y, kSide, kSide);
        const int in_corner = InsideTriangle(kCorner, x, y, kSide, kSide);
        if (small == -1 || in_corner == -1) {
            return kAnyPixel;
        }
        return small == 1 ? kBlue : in_corner == 1 ? kRed : PatternTexel(x, y);
    });
}

// Consecutive draws that differ only by their vertices' V# address and their texture's T#. With
// the pipe, every draw has been queued before the first one is recorded, and the guest then
// rewrites the vertices: each draw still shows where its vertices were when it was queued, in its
// own texture.
TEST_F(QueuedStateSceneTest, EachDrawKeepsItsVerticesAndTexture) {
    constexpr std::array<float, 6> kTopRight{0.3f, -0.9f, 0.9f, -0.9f, 0.9f, -0.3f};
    const std::array<std::array<float, 6>, 3> triangles{kCorner, kLowRight, kTopRight};
    // Linear textures' rows lie 64 texels apart.
    constexpr uint32_t kTexWidth = 64;
    constexpr uint32_t kTexHeight = 4;
    constexpr std::array<Pixel, 2> kTexels{kRed, kBlue};
    const std::array<uint64_t, 2> textures{kTextureArea, kTextureArea + 0x1000};
    for (uint32_t t = 0; t < 2; ++t) {
        for (uint32_t i = 0; i < kTexWidth * kTexHeight; ++i) {
            std::memcpy(Guest(textures[t] + i * 4), kTexels[t].data(), 4);
        }
    }
    std::array<uint64_t, 3> vertices{};
    for (uint32_t d = 0; d < 3; ++d) {
        vertices[d] = PutTriangleAtDepth(d, triangles[d], 0.5f);
    }
    const uint64_t ps_texture = PlaceProgram(2, ProgramWords("ps_texture"), 0x5EED0073);
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    SetVsShader(dcb, VsBlock(vs, 4));
    SetPsShader(dcb, PsBlock(ps_texture, 12, 1));
    for (uint32_t d = 0; d < 3; ++d) {
        const std::array<uint32_t, 4> sharp{static_cast<uint32_t>(vertices[d]), 12u << 16, 3,
                                            4 | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 |
                                                13u << 15};
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, sharp);
        std::array<uint32_t, 12> ps_user{};
        const std::array<uint32_t, 8> tsharp = TextureSharp(textures[d % 2], kTexWidth, kTexHeight);
        std::copy(tsharp.begin(), tsharp.end(), ps_user.begin());
        std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), ps_user.begin() + 8);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, ps_user);
        DrawAuto(dcb, 3);
    }
    draws = 3;
    before_open = [&] {
        // Every triangle moved off the target.
        for (uint32_t d = 0; d < 3; ++d) {
            PutTriangleAtDepth(d, {5, 5, 6, 5, 5, 6}, 0.5f);
        }
    };
    if (!rasterizer->HasDrawPipe()) {
        before_open = nullptr;
    }
    RunAndCompare(dcb, [&](uint32_t x, uint32_t y) {
        for (uint32_t d = 0; d < 3; ++d) {
            const int inside = InsideTriangle(triangles[d], x, y, kSide, kSide);
            if (inside == -1) {
                return kAnyPixel;
            }
            if (inside == 1) {
                return kTexels[d % 2];
            }
        }
        return PatternTexel(x, y);
    });
}

} // namespace
} // namespace DrawScenes::QueuedState

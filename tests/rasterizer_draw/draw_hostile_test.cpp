// Hostile draws through the whole draw path on lavapipe: a coloured (or textured) triangle with
// one thing a game controls set to an extreme or to garbage, then a seeded run that stacks such
// changes at random. Every DCB must run to its end without a crash, an assertion or a
// validation message; a draw the runtime drops says so in a line; and a sane draw afterwards
// still draws its triangle.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/memory/gpu_access.h"
#include "tests/common/temp_folder.h"
#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"

namespace DrawScenes {
namespace {

constexpr uint64_t kHostileVertices = kBufferArea;
constexpr uint64_t kHostileIndices = kBufferArea + 0x1000;
constexpr uint64_t kHostileTexture = kTextureArea;
constexpr uint64_t kSaneTarget = kSceneBase + 12 * kMiB;
// In the managed range but never mapped; the last bytes of the scene's mapping; past 40 bits.
constexpr uint64_t kUnmapped = kRangeBase + 20 * kMiB;
constexpr uint64_t kMappingEnd = kSceneBase + kSceneSize - 16;
constexpr uint64_t kFarAway = 0xFFFFFFFF00ull;
constexpr uint32_t kHostileColour[4] = {0x3E800000, 0x3F000000, 0x3F400000, 0x3F800000};
constexpr Pixel kHostilePixel{64, 128, 191, 255};
constexpr std::array<float, 6> kSaneTriangle{-0.8f, -0.7f, 0.7f, -0.6f, 0.0f, 0.8f};

constexpr uint32_t kCbShaderMask = 0xA08F;
constexpr uint32_t kCbColorStride = 15;
constexpr uint32_t kDbDepthView = 0xA002;
constexpr uint32_t kSpiPgmLoPs = 0x2C08;
constexpr uint32_t kSpiPgmLoVs = 0x2C48;
constexpr uint32_t kSpiPsInputEna = 0xA1B3;
constexpr uint32_t kSpiShaderZFormat = 0xA1C4;

uint32_t Lo(uint64_t v) {
    return static_cast<uint32_t>(v);
}
uint32_t Hi(uint64_t v) {
    return static_cast<uint32_t>(v >> 32);
}

class HostileDrawTest;
// One thing a game controls, set from a word: `values` are the fixed table's picks, the random
// run draws its own words. Answers whether it wrote the draw itself.
struct Hostile {
    const char* name;
    bool textured;
    bool (*apply)(HostileDrawTest&, TestSupport::Pm4Writer&, uint32_t v);
    std::vector<uint32_t> values;
};

class HostileDrawTest : public DrawSceneTest {
protected:
    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0101);
        ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED0102);
        ps_texture = PlaceProgram(2, ProgramWords("ps_texture"), 0x5EED0103);
        PutPositions(kHostileVertices, {-1, -1, 3, -1, -1, 3, -1, -1, 3, -1, -1, 3});
        PutPositions(kSaneVertices, {kSaneTriangle[0], kSaneTriangle[1], kSaneTriangle[2],
                                     kSaneTriangle[3], kSaneTriangle[4], kSaneTriangle[5]});
        PutIndices(kHostileIndices, {0, 1, 2, 3, 4, 5, 0xFFFF, 7, 0, 1, 2, 3});
        std::memset(Guest(kHostileTexture), 0x80, 64 * 64 * 4);
        PatternTarget(sane);
    }

public:
    using DrawSceneTest::PlaceProgram;
    // The base scene: the triangle over the whole target from a V# in user data.
    void Base(TestSupport::Pm4Writer& dcb, bool textured) {
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kHostileVertices, 3));
        if (textured) {
            SetPsShader(dcb, PsBlock(ps_texture, 12, 1));
            std::array<uint32_t, 12> user{};
            const std::array<uint32_t, 8> tsharp = TextureSharp(kHostileTexture, 16, 16);
            std::copy(tsharp.begin(), tsharp.end(), user.begin());
            std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), user.begin() + 8);
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, user);
        } else {
            SetPsShader(dcb, PsBlock(ps, 4, 1));
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kHostileColour);
        }
    }

    // Runs one DCB and answers the error and warning lines it gave; a drop without a line fails.
    std::vector<TestSupport::GpuLogLine> RunHostile(TestSupport::Pm4Writer& dcb) {
        const uint64_t dropped_before = rasterizer->GetDrawEntryState().dropped;
        std::vector<TestSupport::GpuLogLine> lines;
        {
            TestSupport::GpuLogCapture capture("warning");
            Run(dcb);
            lines = TestSupport::GpuLogCapture::Take();
        }
        if (rasterizer->GetDrawEntryState().dropped != dropped_before) {
            EXPECT_FALSE(lines.empty()) << "a draw was dropped without a line";
        }
        return lines;
    }

    // A sane triangle into a target of its own: the runtime still draws.
    void ExpectSaneDraw() { ExpectSaneDrawInto(sane); }
    // A draw with colour format word `format` into the hostile target, then the sane triangle
    // into target `i + 1` past the sane one, never drawn before; answers that target's pixels.
    std::vector<Pixel> DrawAfterColourFormat(uint32_t format, size_t i);
    void ExpectSaneDrawInto(const ColorTarget& sane) {
        SceneState sane_state;
        sane_state.target = sane;
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, sane_state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kSaneVertices, 3));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kHostileColour);
        // What the hostile draws left that the scene state does not set.
        dcb.Set(Op::IT_SET_CONTEXT_REG, kCbShaderMask, {0xF});
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::VGT_INDX_OFFSET, {0});
        dcb.Packet(Op::IT_NUM_INSTANCES, {1});
        DrawAuto(dcb, 3);
        Run(dcb);
        const auto expected = [&](uint32_t x, uint32_t y) {
            switch (InsideTriangle(kSaneTriangle, x, y, sane.width, sane.height)) {
            case 1:
                return kHostilePixel;
            case 0:
                return PatternTexel(x, y);
            default:
                return kAnyPixel;
            }
        };
        EXPECT_EQ(CountMismatches(ReadTarget(sane), sane.width, expected), 0u);
    }

    static constexpr uint64_t kSaneVertices = kBufferArea + 0x2000;
    SceneState state;
    ColorTarget sane{.address = kSaneTarget};
    uint64_t vs = 0;
    uint64_t ps = 0;
    uint64_t ps_texture = 0;
};

using W = TestSupport::Pm4Writer;
using T = HostileDrawTest;

void SetColor(W& dcb, uint32_t target, uint32_t field, std::initializer_list<uint32_t> words) {
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE + target * kCbColorStride + field, words);
}
W& SetContext(W& dcb, uint32_t reg, std::initializer_list<uint32_t> words) {
    return dcb.Set(Op::IT_SET_CONTEXT_REG, reg, words);
}
uint64_t PickAddress(uint32_t v) {
    constexpr std::array<uint64_t, 5> kAddresses{0, kUnmapped, kMappingEnd, kFarAway,
                                                 kHostileVertices};
    return kAddresses[v % kAddresses.size()];
}
void DrawIndexed(W& dcb, uint32_t type, uint64_t base, uint32_t size, uint32_t count) {
    dcb.Packet(Op::IT_INDEX_TYPE, {type});
    dcb.Packet(Op::IT_DRAW_INDEX_2, {size, Lo(base), Hi(base), count, 0});
}

bool ColourFormat(T&, W& dcb, uint32_t v) {
    SetColor(dcb, 0, 4, {(v & 0x1F) << 2 | ((v >> 5) & 7) << 8 | ((v >> 8) & 3) << 11});
    return false;
}

const std::vector<Hostile>& HostileTable() {
    static const std::vector<Hostile> table{
        {"colour format and number type", false, ColourFormat,
         {0, 1, 0x1F, 0x1FF, 0x7FF, 22 | 4u << 5, 10 | 7u << 5}},
        {"colour format of 12-byte texels", false, ColourFormat, {13}},
        {"colour pitch and slice", false,
         [](T&, W& dcb, uint32_t v) {
             SetColor(dcb, 0, 1, {v & 0x7FF, v >> 11});
             return false;
         },
         {0, 0xFFFFFFFF, 0x7FF, 0x3FFFFFu << 11, 3 | 0x100u << 11}},
        {"colour tiling mode and samples", false,
         [](T&, W& dcb, uint32_t v) {
             SetColor(dcb, 0, 5, {v});
             return false;
         },
         {0, 2, 13, 31, 0x1F | 3u << 12 | 3u << 15, 0xFFFFFFFF}},
        {"colour base", false,
         [](T&, W& dcb, uint32_t v) {
             SetColor(dcb, 0, 0, {static_cast<uint32_t>(PickAddress(v) >> 8)});
             return false;
         },
         {1, 2, 3}},
        {"colour base zero", false,
         [](T&, W& dcb, uint32_t) {
             SetColor(dcb, 0, 0, {0});
             return false;
         },
         {0}},
        {"colour view slices", false,
         [](T&, W& dcb, uint32_t v) {
             SetColor(dcb, 0, 3, {v});
             return false;
         },
         {0x7FF, 0xFFFFFFFF, 5 | 5u << 13}},
        {"render-target and shader masks", false,
         [](T&, W& dcb, uint32_t v) {
             SetContext(dcb, Regs::CB_TARGET_MASK, {v, v >> 3});
             return false;
         },
         {0, 0xFFFFFFFF, 0xF0, 0xF0F0F0F0}},
        {"second target of garbage", false,
         [](T&, W& dcb, uint32_t v) {
             SetColor(dcb, 1, 0, {v, v >> 3, v >> 7, v >> 1, v, v >> 2, 0, 0, 0, 0, 0, 0, 0});
             dcb.Hint(v & 0x00FF00FF); // the extent hint the packet builders add
             SetContext(dcb, Regs::CB_TARGET_MASK, {0xFF, 0xFF});
             return false;
         },
         {0, 0xFFFFFFFF, 0x00580000, 0x12345678}},
        {"depth target", false,
         [](T&, W& dcb, uint32_t v) {
             const uint64_t base = PickAddress(v >> 4);
             // Z info alone, then the rest: a set of all eight wants the builders' sequence.
             SetContext(dcb, Regs::DB_Z_INFO, {(v & 3) | (v >> 2 & 3) << 20});
             SetContext(dcb, Regs::DB_Z_INFO + 1,
                        {v >> 8 & 1, Lo(base >> 8), Lo(base >> 8), Lo(base >> 8), Lo(base >> 8),
                         v >> 9 & 0x3FFFFF, v >> 3});
             SetContext(dcb, kDbDepthView, {v >> 13});
             SetContext(dcb, Regs::DB_DEPTH_CONTROL, {1u << 1 | 1u << 2 | 1u << 4});
             return false;
         },
         {3, 3 | 1u << 4, 3 | 2u << 4, 3 | 3u << 4, 1 | 0xFFFFFF00, 2 | 0x1000, 0xFFFFFFFF}},
        {"vertex sharp words", false,
         [](T&, W& dcb, uint32_t v) {
             // Bases below 4 GiB: the scenes' page table covers no more.
             const std::array<uint32_t, 4> sharp{v * 0x9E3779B9u, v & 0xFFFF0000, v ^ 0xFFFFFFFF,
                                                 v << 7};
             SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, sharp);
             return false;
         },
         {0, 1, 0xFFFFFFFF, 0x80000000, 0x0BADF00D}},
        {"vertex sharp range", false,
         [](T&, W& dcb, uint32_t v) {
             std::array<uint32_t, 4> sharp = PositionSharp(PickAddress(v), 3);
             sharp[1] = (sharp[1] & 0xFFFF) | (v >> 4 & 0x3FFF) << 16; // stride
             sharp[2] = v >> 3 & 1 ? 0xFFFFFFFF : 3;                   // records
             SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, sharp);
             return false;
         },
         {0, 1, 2, 3, 4 | 8, 4 | 0 << 4, 4 | 8 | 0x3FFF0, 2 | 8 | 0x80}},
        {"texture sharp words", true,
         [](T&, W& dcb, uint32_t v) {
             std::array<uint32_t, 8> sharp = TextureSharp(kHostileTexture, 16, 16);
             sharp[v % 8] ^= v * 0x9E3779B9u;
             // Bases below 4 GiB: the scenes' page table covers no more.
             sharp[0] &= 0x00FFFFFF;
             sharp[1] &= ~0xFFu;
             if (v & 0x100) {
                 sharp[2] = 0xFFFFFFFF; // 16384 x 16384
             }
             dcb.Set(Op::IT_SET_SH_REG, Regs::SPI_SHADER_USER_DATA_PS_0, sharp);
             return false;
         },
         {1, 2, 3, 4, 5, 6, 7, 8, 0x100, 0x103, 0xFFFFFFFF}},
        {"texture sharp base", true,
         [](T&, W& dcb, uint32_t v) {
             std::array<uint32_t, 8> sharp = TextureSharp(PickAddress(v), 64, 64);
             dcb.Set(Op::IT_SET_SH_REG, Regs::SPI_SHADER_USER_DATA_PS_0, sharp);
             return false;
         },
         {0, 1, 2, 3}},
        {"sampler words", true,
         [](T&, W& dcb, uint32_t v) {
             const std::array<uint32_t, 4> sampler{v, v * 3, v ^ 0x5555, ~v};
             dcb.Set(Op::IT_SET_SH_REG, Regs::SPI_SHADER_USER_DATA_PS_0 + 8, sampler);
             return false;
         },
         {0, 0xFFFFFFFF, 0x12345678}},
        {"index buffer", false,
         [](T&, W& dcb, uint32_t v) {
             const uint64_t base = v & 4 ? PickAddress(v >> 8) : kHostileIndices;
             const uint32_t size = v & 8 ? 0 : v & 16 ? 0xFFFFFFFF : 12;
             const uint32_t count = v & 32 ? 0xFFFFFFFF : v & 64 ? 0 : 6;
             DrawIndexed(dcb, v & 3, base, size, count);
             return true;
         },
         {0, 1, 2, 3, 8, 16, 32, 64, 4 | 1u << 8, 4 | 2u << 8, 4 | 3u << 8, 16 | 32, 1 | 16 | 32}},
        {"index offset", false,
         [](T&, W& dcb, uint32_t v) {
             dcb.Packet(Op::IT_INDEX_TYPE, {v & 1});
             dcb.Packet(Op::IT_INDEX_BASE, {Lo(kHostileIndices), Hi(kHostileIndices)});
             dcb.Packet(Op::IT_INDEX_BUFFER_SIZE, {v & 2 ? 0xFFFFFFFF : 12});
             dcb.Packet(Op::IT_DRAW_INDEX_OFFSET_2, {12, v >> 2, 6, 0});
             return true;
         },
         {0 | 4 << 2, 1 | 0xFFFF << 2, 2 | 0x3FFFFFFFu << 2, 3 | 0x3FFFFFFFu << 2}},
        {"vertex and instance counts", false,
         [](T&, W& dcb, uint32_t v) {
             dcb.Packet(Op::IT_NUM_INSTANCES, {v & 1 ? 0xFFFFFFFF : v & 2 ? 0 : 1});
             dcb.Packet(Op::IT_DRAW_INDEX_AUTO, {v & 4 ? 0xFFFFFFFF : v & 8 ? 0 : 3, 2});
             return true;
         },
         {1, 2, 4, 8, 1 | 4, 1 | 8}},
        {"first vertex", false,
         [](T&, W& dcb, uint32_t v) {
             SetContext(dcb, Regs::VGT_INDX_OFFSET, {v});
             return false;
         },
         {0xFFFFFFFF, 0x7FFFFFFF, 0x10000}},
        {"primitive type", false,
         [](T&, W& dcb, uint32_t v) {
             dcb.Set(Op::IT_SET_UCONFIG_REG, Regs::VGT_PRIMITIVE_TYPE, {v});
             return false;
         },
         {0, 2, 3, 5, 8, 9, 10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x1F, 0xFFFFFFFF}},
        {"point list", false,
         [](T&, W& dcb, uint32_t) {
             dcb.Set(Op::IT_SET_UCONFIG_REG, Regs::VGT_PRIMITIVE_TYPE, {1});
             return false;
         },
         {1}},
        {"viewport", false,
         [](T&, W& dcb, uint32_t v) {
             const float kExtremes[] = {0.0f, -0.0f, 1e30f, -1e30f,
                                        std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN(), 16384.0f};
             const auto f = [&](uint32_t shift) { return F(kExtremes[(v >> shift) % 7]); };
             SetContext(dcb, Regs::PA_CL_VPORT_XSCALE, {f(0), f(3), f(6), f(9), f(12), f(15)});
             SetContext(dcb, Regs::PA_SC_VPORT_ZMIN_0, {f(18), f(21)});
             SetContext(dcb, Regs::PA_CL_VTE_CNTL, {v >> 24});
             return false;
         },
         {0, 0x12345, 0xFFFFFF, 0x2492492, 0x5B6DB6D, 0x43F << 24, 0x3FFFFFFF}},
        {"scissors", false,
         [](T&, W& dcb, uint32_t v) {
             const uint32_t tl = v & 0x7FFF7FFF;
             const uint32_t br = ~v & 0x7FFF7FFF;
             SetContext(dcb, Regs::PA_SC_SCREEN_SCISSOR_TL, {tl, br});
             SetContext(dcb, Regs::PA_SC_WINDOW_OFFSET, {v});
             SetContext(dcb, Regs::PA_SC_WINDOW_SCISSOR_TL, {tl, br});
             SetContext(dcb, Regs::PA_SC_GENERIC_SCISSOR_TL, {tl | 1u << 31, br});
             SetContext(dcb, Regs::PA_SC_VPORT_SCISSOR_0_TL, {tl, br});
             return false;
         },
         {0, 0xFFFFFFFF, 0x7FFF7FFF, 0x00100010, 0x40004000, 0x80008000}},
        {"user data of the vertex stage", false,
         [](T&, W& dcb, uint32_t v) {
             const std::array<uint32_t, 2> pointer{Lo(PickAddress(v)), Hi(PickAddress(v))};
             SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, pointer);
             return false;
         },
         {0, 1, 2, 3}},
        {"pointer to a table of texture sharps", false,
         [](T& t, W& dcb, uint32_t v) {
             const uint64_t ps = t.PlaceProgram(5, ProgramWords("ps_64_images"), 0x5EED0104);
             SetPsShader(dcb, PsBlock(ps, 2, 0));
             const std::array<uint32_t, 2> pointer{Lo(PickAddress(v)), Hi(PickAddress(v))};
             SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, pointer);
             return false;
         },
         {0, 1, 2, 3}},
        {"shader programs", false,
         [](T&, W& dcb, uint32_t v) {
             const uint64_t at = PickAddress(v >> 1);
             dcb.Set(Op::IT_SET_SH_REG, v & 1 ? kSpiPgmLoVs : kSpiPgmLoPs,
                     {Lo(at >> 8), Hi(at >> 8)});
             return false;
         },
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"pixel shader export format and inputs", false,
         [](T&, W& dcb, uint32_t v) {
             SetContext(dcb, kSpiPsInputEna, {v & 0xF, v >> 4});
             SetContext(dcb, kSpiShaderZFormat, {v >> 8, v});
             return false;
         },
         {0, 0xFFFFFFFF, 0x1111, 0x9}},
    };
    return table;
}

// Each row's fixed picks, one DCB each, then the sane draw; a test of its own per row, so that
// the rows with huge images do not stack up into one long test.
class HostileRowTest : public HostileDrawTest, public testing::WithParamInterface<size_t> {};

TEST_P(HostileRowTest, EndsAndLeavesTheRuntimeDrawing) {
    const Hostile& row = HostileTable()[GetParam()];
    for (const uint32_t v : row.values) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(v));
        // Named before the run: a crash inside the driver leaves no trace behind.
        std::printf("hostile: %s %#x\n", row.name, v);
        std::fflush(stdout);
        TestSupport::Pm4Writer dcb;
        Base(dcb, row.textured);
        if (!row.apply(*this, dcb, v)) {
            DrawAuto(dcb, 3);
        }
        RunHostile(dcb);
        ASSERT_FALSE(HasFatalFailure());
    }
    ExpectSaneDraw();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileRowTest, testing::Range(size_t{0}, HostileTable().size()),
                         [](const testing::TestParamInfo<size_t>& param) {
                             std::string name = HostileTable()[param.param].name;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

std::vector<Pixel> HostileDrawTest::DrawAfterColourFormat(uint32_t format, size_t i) {
    TestSupport::Pm4Writer dcb;
    Base(dcb, false);
    ColourFormat(*this, dcb, format);
    DrawAuto(dcb, 3);
    RunHostile(dcb);
    if (HasFatalFailure()) {
        return {};
    }
    const ColorTarget fresh{.address = kSaneTarget + (i + 1) * 64 * 1024};
    PatternTarget(fresh);
    ExpectSaneDrawInto(fresh);
    return ReadTarget(fresh);
}

// A target first drawn after a draw with another colour format: each format once into the
// hostile target, then a sane triangle into a target never drawn before. A format the shader
// exports nothing to once left the program's record without the user data a later permutation
// reads, and the triangle came out zero.
TEST_F(HostileDrawTest, AFreshTargetDrawsAfterEachColourFormat) {
    const std::vector<uint32_t> formats{0, 1, 0x1F, 0x1FF, 0x7FF, 22 | 4u << 5, 10 | 7u << 5, 13};
    for (size_t i = 0; i < formats.size(); ++i) {
        SCOPED_TRACE("colour format word " + std::to_string(formats[i]));
        DrawAfterColourFormat(formats[i], i);
        ASSERT_FALSE(HasFatalFailure());
    }
}

// A colour target of the hostile row's widest pitch and slice (16384 x 8192, 512 MiB) from the
// scene's target area reaches far past the scene's mapping: the draw makes no image there and
// says why. Once it made one, filled from guest memory and written back when the next target
// overlapped it, seconds of copying for one draw.
TEST_F(HostileDrawTest, AColourTargetPastTheMappingMakesNoImage) {
    TestSupport::Pm4Writer dcb;
    Base(dcb, false);
    SetColor(dcb, 0, 1, {0x7FF, 0x1FFFFF});
    DrawAuto(dcb, 3);
    const std::vector<TestSupport::GpuLogLine> lines = RunHostile(dcb);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const TestSupport::GpuLogLine& line) {
        return line.message.find("runs past mapped guest memory") != std::string::npos;
    }));
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    VideoCore::TextureCache::CacheLock lock(cache);
    for (const VideoCore::ImageId id :
         cache.ImagesInRange(0, VideoCore::TextureCache::kAddressLimit)) {
        const VideoCore::ImageInfo& info = cache.ImageAt(id).info;
        EXPECT_EQ(clamp_to_mapped(info.guest_address, info.guest_size), info.guest_size)
            << std::hex << info.guest_address << " " << info.guest_size;
    }
}

// ---- Textures and storage images past the mapping.

constexpr uint64_t kSceneEnd = kSceneBase + kSceneSize;
// Memory mapped behind a hole after the scene: an image from before the hole to behind it has
// unmapped bytes in the middle.
constexpr uint64_t kHoleSize = 64 * 1024;
constexpr uint64_t kIsland = kSceneEnd + kHoleSize;
constexpr uint64_t kIslandSize = 64 * 1024;
// 64 RGBA8 texels: a row is 256 bytes, so a T# base can lie one row from the mapping's end.
constexpr uint32_t kWideTexture = 64;
constexpr uint64_t kWideRow = kWideTexture * 4;

Pixel WideTexel(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 16), 200, 255};
}

std::vector<TestSupport::GpuLogLine> PastMappingLines(
    const std::vector<TestSupport::GpuLogLine>& lines) {
    std::vector<TestSupport::GpuLogLine> past;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(past), [](const auto& line) {
        return line.message.find("runs past mapped guest memory") != std::string::npos;
    });
    return past;
}

class PastTheMappingTest : public HostileDrawTest {
protected:
    void SetUpScene() override {
        HostileDrawTest::SetUpScene();
        ps_store = PlaceProgram(3, ProgramWords("ps_store_colour"), 0x5EED0104);
        MapSceneMemory(kIsland, kIslandSize);
    }

    // The texels of a 64-wide texture of `height` rows, where its memory is mapped.
    static void PutWideTexture(uint64_t address, uint32_t height) {
        for (uint32_t y = 0; y < height; ++y) {
            const uint64_t row = address + y * kWideRow;
            if (clamp_to_mapped(row, kWideRow) != kWideRow) {
                continue;
            }
            for (uint32_t x = 0; x < kWideTexture; ++x) {
                const Pixel texel = WideTexel(x, y);
                std::memcpy(Guest(row + x * 4), texel.data(), 4);
            }
        }
    }
    // Two DCBs of `draws` draws each over the whole target: the triangle samples a 64-wide
    // texture of `height` rows at `address`, or stores the hostile colour to texel (0, 0) of such
    // a storage image and exports it. Answers the lines about images past the mapping.
    std::vector<TestSupport::GpuLogLine> DrawWith(bool storage, uint64_t address,
                                                  uint32_t height, uint32_t draws) {
        std::vector<TestSupport::GpuLogLine> lines;
        for (int run = 0; run < 2; ++run) {
            TestSupport::Pm4Writer dcb;
            Base(dcb, true);
            std::array<uint32_t, 12> user{};
            const std::array<uint32_t, 8> tsharp = TextureSharp(address, kWideTexture, height);
            std::copy(tsharp.begin(), tsharp.end(), user.begin());
            if (storage) {
                SetPsShader(dcb, PsBlock(ps_store, 12, 0));
                std::copy(std::begin(kHostileColour), std::end(kHostileColour), user.begin() + 8);
            } else {
                std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), user.begin() + 8);
            }
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, user);
            for (uint32_t d = 0; d < draws; ++d) {
                DrawAuto(dcb, 3);
            }
            const std::vector<TestSupport::GpuLogLine> run_lines = RunHostile(dcb);
            lines.insert(lines.end(), run_lines.begin(), run_lines.end());
            // What an end-of-pipe event does: GPU-written images go back to guest memory.
            liverpool->SendCommand([this] { rasterizer->ProcessDownloadImages(); }, true);
        }
        return PastMappingLines(lines);
    }
    // A texture that is no image reads what the null descriptor reads: zero in every colour
    // channel, one alpha everywhere.
    void ExpectNullTexturePicture() {
        const std::vector<Pixel> picture = ReadTarget(state.target);
        const uint8_t alpha = picture[0][3];
        EXPECT_EQ(CountMismatches(picture, state.target.width,
                                  [&](uint32_t, uint32_t) { return Pixel{0, 0, 0, alpha}; }),
                  0u);
    }
    // The storing shader exports the hostile colour everywhere, with or without its image.
    void ExpectStoringPicture() {
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                                  [](uint32_t, uint32_t) { return kHostilePixel; }),
                  0u);
    }
    void ExpectTexturePicture() {
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width,
                                  [](uint32_t x, uint32_t y) {
                                      return WideTexel(2 * x + 1, y / 2);
                                  }),
                  0u);
    }

    uint64_t ps_store = 0;
};

// A hostile-descriptor table: the T# of a sampled texture and of a storage image past the
// scene's mapping, one row past its end, exactly at its end, and over a hole in the middle. An
// image not wholly in mapped memory is not made, nothing of it is read or written, one line says
// so however many draws bind it, and the draw goes on with no image there; the runtime keeps
// drawing. Once both were made over the unmapped bytes.
TEST_F(PastTheMappingTest, TexturesAndStorageImagesPastTheMappingAreNoImage) {
    const struct {
        const char* name;
        uint64_t address;
        uint32_t height;
        bool made;
    } rows[] = {
        {"past the mapping", kUnmapped, 16, false},
        {"one row past the end", kSceneEnd - 16 * kWideRow + kWideRow, 16, false},
        {"unmapped in the middle", kSceneEnd - 0x1000, 288, false},
        {"exactly at the end", kSceneEnd - 16 * kWideRow, 16, true},
    };
    ASSERT_EQ(clamp_to_mapped(kSceneEnd - 0x1000, 288 * kWideRow), 0x1000u);
    ASSERT_GT(kSceneEnd - 0x1000 + 288 * kWideRow, kIsland) << "the image ends behind the hole";
    for (const bool storage : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(storage ? "storage image " : "texture ") + row.name);
            const uint64_t size = uint64_t{row.height} * kWideRow;
            const uint64_t mapped = clamp_to_mapped(row.address, size);
            // What a storage image's write-back would overwrite.
            std::vector<uint8_t> before(mapped, 0x11);
            if (storage) {
                std::memset(Guest(row.address), 0x11, mapped);
            } else {
                PutWideTexture(row.address, row.height);
            }
            std::memcpy(before.data(), Guest(row.address), mapped);
            const std::vector<TestSupport::GpuLogLine> lines =
                DrawWith(storage, row.address, row.height, 3);
            ASSERT_FALSE(HasFatalFailure());
            ExpectImagesMapped();
            if (row.made) {
                EXPECT_TRUE(lines.empty());
                if (storage) {
                    EXPECT_EQ(std::memcmp(Guest(row.address), kHostilePixel.data(), 4), 0)
                        << "the stored texel is written back";
                    ExpectStoringPicture();
                } else {
                    ExpectTexturePicture();
                }
            } else {
                ASSERT_EQ(lines.size(), 1u) << "one line, not one per draw";
                EXPECT_NE(lines[0].message.find(storage ? "storage runs past"
                                                        : "texture runs past"),
                          std::string::npos)
                    << lines[0].message;
                EXPECT_EQ(std::memcmp(Guest(row.address), before.data(), mapped), 0)
                    << "nothing written back";
                if (storage) {
                    ExpectStoringPicture();
                } else {
                    ExpectNullTexturePicture();
                }
            }
            ExpectSaneDraw();
        }
    }
}

// A texture and a storage image in memory that is mapped only later: refused with a line each
// until then; the mapping moves the texture cache's generation, so the very next draws make the
// images, read the texture and write the storage image back.
TEST_F(PastTheMappingTest, ImagesMadeAndReadOnceTheirMemoryIsMapped) {
    constexpr uint64_t kTexture = kSceneEnd;
    constexpr uint64_t kStorage = kSceneEnd + 0x8000;
    VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
    EXPECT_EQ(DrawWith(false, kTexture, 16, 2).size(), 1u);
    ExpectNullTexturePicture();
    EXPECT_EQ(DrawWith(true, kStorage, 16, 2).size(), 1u);
    ExpectStoringPicture();

    const uint64_t generation = cache.Generation();
    MapSceneMemory(kSceneEnd, kHoleSize);
    EXPECT_NE(cache.Generation(), generation);
    PutWideTexture(kTexture, 16);
    std::memset(Guest(kStorage), 0x11, 16 * kWideRow);
    EXPECT_TRUE(DrawWith(false, kTexture, 16, 2).empty());
    ExpectTexturePicture();
    EXPECT_TRUE(DrawWith(true, kStorage, 16, 2).empty());
    EXPECT_EQ(std::memcmp(Guest(kStorage), kHostilePixel.data(), 4), 0)
        << "the stored texel is written back";
    ExpectImagesMapped();
    ExpectSaneDraw();
}

// A 32_32_32 float target (12-byte texels) filled from guest memory: the copy into the image
// starts at a whole texel even where the target's bytes lie at no multiple of 12 in the buffer
// that holds them; the triangle lands on the guest's own texels around it.
TEST_F(HostileDrawTest, ATwelveByteTargetKeepsItsGuestTexelsAroundTheTriangle) {
    const auto guest_texel = [](uint32_t x, uint32_t y) {
        return std::array<float, 3>{static_cast<float>(x) / 32, static_cast<float>(y) / 32, 0.125f};
    };
    for (uint32_t y = 0; y < state.target.height; ++y) {
        for (uint32_t x = 0; x < state.target.width; ++x) {
            std::memcpy(Guest(state.target.address + (uint64_t{y} * state.target.width + x) * 12),
                        guest_texel(x, y).data(), 12);
        }
    }
    TestSupport::Pm4Writer dcb;
    Base(dcb, false);
    ColourFormat(*this, dcb, 13 | 7u << 5); // 32_32_32, float
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kSaneVertices, 3));
    DrawAuto(dcb, 3);
    RunHostile(dcb);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint32_t> words = ReadTargetWords(state.target, 12);
    ASSERT_EQ(words.size(), size_t{state.target.width} * state.target.height * 3);
    size_t mismatches = 0;
    for (uint32_t y = 0; y < state.target.height; ++y) {
        for (uint32_t x = 0; x < state.target.width; ++x) {
            const int inside = InsideTriangle(kSaneTriangle, x, y, state.target.width,
                                              state.target.height);
            if (inside < 0) {
                continue;
            }
            std::array<float, 3> want = guest_texel(x, y);
            if (inside == 1) {
                want = {0.25f, 0.5f, 0.75f};
            }
            std::array<float, 3> got;
            std::memcpy(got.data(), &words[(uint64_t{y} * state.target.width + x) * 3], 12);
            if (got != want && ++mismatches <= 4) {
                ADD_FAILURE() << "texel (" << x << ", " << y << "): " << got[0] << "," << got[1]
                              << "," << got[2] << " expected " << want[0] << "," << want[1]
                              << "," << want[2];
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// A point list whose vertex stage writes no point size draws squares of PA_SU_POINT_SIZE's
// width (12.4 fixed-point half size), one size after the other through one vertex program.
TEST_F(HostileDrawTest, PointListDrawsSquaresOfTheRegistersSize) {
    constexpr uint32_t kPaSuPointSize = 0xA280;
    constexpr uint64_t kPoints = kBufferArea + 0x3000;
    // Centres on pixel corners (8, 8), (24, 8) and (16, 24) of the 32 x 32 target.
    PutPositions(kPoints, {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f});
    constexpr std::array<std::array<uint32_t, 2>, 3> kCentres{{{8, 8}, {24, 8}, {16, 24}}};
    const std::array<uint32_t, 3> sizes{4, 6, 2};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const uint32_t size = sizes[i];
        SCOPED_TRACE("point size " + std::to_string(size));
        // A target of its own each time: the caches would not see the pattern rewritten.
        state.target.address = kTargetArea + (i + 1) * 256 * 1024;
        PatternTarget(state.target);
        TestSupport::Pm4Writer dcb;
        Base(dcb, false);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kPoints, 3));
        dcb.Set(Op::IT_SET_UCONFIG_REG, Regs::VGT_PRIMITIVE_TYPE, {1});
        const uint32_t half = size * 16 / 2;
        SetContext(dcb, kPaSuPointSize, {half | half << 16});
        DrawAuto(dcb, 3);
        RunHostile(dcb);
        ASSERT_FALSE(HasFatalFailure());
        const auto expected = [&](uint32_t x, uint32_t y) {
            for (const auto& [cx, cy] : kCentres) {
                if (x + size / 2 >= cx && x < cx + size / 2 && y + size / 2 >= cy &&
                    y < cy + size / 2) {
                    return kHostilePixel;
                }
            }
            return PatternTexel(x, y);
        };
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
    }
}

// The scene above twice on one cache folder, as two runs of a game: the second reads the
// programs and their permutations from the store (warmed up before its draws, or read at the
// first lookup) and draws the same pixels. A permutation whose translation reads other user
// data than its program's first binds by its own stored record; bound by the first one, it
// drew zeros.
TEST_F(HostileDrawTest, TheColourFormatSceneDrawsTheSameFromTheDiskCache) {
    const TempFolder cache_folder;
    const std::vector<uint32_t> formats{0, 1, 0x1F, 22 | 4u << 5, 13};
    const struct {
        const char* name;
        void (*start)(Vulkan::PipelineCache&);
    } starts[] = {
        {"warm-up", [](Vulkan::PipelineCache& cache) { cache.WarmUp({}); }},
        {"on-demand", [](Vulkan::PipelineCache& cache) { cache.StartupDiskCache(); }},
    };
    std::optional<Storage::BlobStore> store;
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        std::vector<std::vector<Pixel>> pictures[2];
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first run" : "second run");
            // A new run: the rasterizer and its pipeline cache are made again.
            TearDownOnLavapipe();
            store.reset();
            SetUpOnLavapipe();
            ASSERT_FALSE(HasFatalFailure());
            store.emplace();
            ASSERT_TRUE(store->OpenAt(cache_folder.path() / start.name, "CUSA00113"));
            Vulkan::PipelineCache& cache = rasterizer->GetPipelineCache();
            cache.SetBlobStore(&*store);
            testing::internal::CaptureStdout();
            if (run == 0) {
                EXPECT_FALSE(cache.CheckCacheProfile()) << "an empty folder";
            } else {
                start.start(cache);
            }
            testing::internal::GetCapturedStdout();
            for (size_t i = 0; i < formats.size(); ++i) {
                SCOPED_TRACE("colour format word " + std::to_string(formats[i]));
                pictures[run].push_back(DrawAfterColourFormat(formats[i], i));
                ASSERT_FALSE(HasFatalFailure());
            }
            if (run == 1) {
                EXPECT_EQ(cache.CompiledModules(), 0u) << "every stage came from the store";
            }
            scheduler->Finish();
            store->WaitIdle();
        }
        EXPECT_TRUE(pictures[1] == pictures[0]);
    }
    // The store goes before the fixture's rasterizer: the cache falls back to the closed one.
    rasterizer->GetPipelineCache().SetBlobStore(nullptr);
}

// Rows stacked at random, several draws to a DCB; the seed is printed when a draw fails.
TEST_F(HostileDrawTest, RandomHostileDrawsEndAndLeaveTheRuntimeDrawing) {
    ExpectSaneDraw();
    constexpr uint32_t seed = 0xD0A11;
    std::mt19937 rng(seed);
    const std::vector<Hostile>& table = HostileTable();
    for (uint32_t batch = 0; batch < 12; ++batch) {
        TestSupport::Pm4Writer dcb;
        std::string trace;
        for (uint32_t draw = 0; draw < 4; ++draw) {
            const bool textured = rng() & 1;
            Base(dcb, textured);
            bool drew = false;
            for (uint32_t k = 1 + rng() % 3; k > 0; --k) {
                const Hostile& row = table[rng() % table.size()];
                if (row.textured && !textured) {
                    continue;
                }
                // Half the time a word of the table, else a word of the generator.
                const uint32_t v = rng() & 1 ? row.values[rng() % row.values.size()]
                                             : static_cast<uint32_t>(rng());
                trace += std::string(" ") + row.name + "=" + std::to_string(v);
                if (!drew) {
                    drew = row.apply(*this, dcb, v);
                }
            }
            if (!drew) {
                DrawAuto(dcb, 3);
            }
            trace += ";";
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " batch " + std::to_string(batch) + ":" +
                     trace);
        RunHostile(dcb);
        ASSERT_FALSE(HasFatalFailure());
    }
    ExpectSaneDraw();
}

} // namespace
} // namespace DrawScenes

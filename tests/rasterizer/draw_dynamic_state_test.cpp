// A draw's dynamic state from the GPU registers, as tables: each row sets registers, derives the
// state into a fresh record and reads the values back through a commit of every item against a
// logging dispatcher. Then the square-pass choice and the restart-index stop.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/gpu_log_testing.h"
#include "tests/rasterizer/command_log.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state_commit.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic_state.h"
#include "tests/support/pm4_writer.h"

namespace draw_state_test {
namespace {

using Regs = AmdGpu::Liverpool::Regs;
using SetRegs = std::function<void(Regs&)>;

// Register indices, by published name.
enum : uint32_t {
    DB_RENDER_CONTROL = 0xA000,
    DB_DEPTH_BOUNDS_MIN = 0xA008,
    DB_DEPTH_BOUNDS_MAX = 0xA009,
    PA_SC_SCREEN_SCISSOR_TL = 0xA00C,
    PA_SC_SCREEN_SCISSOR_BR = 0xA00D,
    DB_Z_INFO = 0xA010,
    DB_STENCIL_INFO = 0xA011,
    DB_Z_READ_BASE = 0xA012,
    DB_STENCIL_READ_BASE = 0xA013,
    PA_SC_WINDOW_OFFSET = 0xA080,
    PA_SC_WINDOW_SCISSOR_TL = 0xA081,
    PA_SC_WINDOW_SCISSOR_BR = 0xA082,
    PA_SC_GENERIC_SCISSOR_TL = 0xA090,
    PA_SC_GENERIC_SCISSOR_BR = 0xA091,
    PA_SC_VPORT_SCISSOR_0_TL = 0xA094,
    VGT_MULTI_PRIM_IB_RESET_INDX = 0xA103,
    CB_BLEND_RED = 0xA105,
    DB_STENCIL_CONTROL = 0xA10B,
    DB_STENCILREFMASK = 0xA10C,
    DB_STENCILREFMASK_BF = 0xA10D,
    PA_CL_VPORT_XSCALE = 0xA10F,
    DB_DEPTH_CONTROL = 0xA200,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_SU_SC_MODE_CNTL = 0xA205,
    PA_CL_VTE_CNTL = 0xA206,
    PA_SU_LINE_CNTL = 0xA282,
    PA_SC_MODE_CNTL_0 = 0xA292,
    VGT_MULTI_PRIM_IB_RESET_EN = 0xA2A5,
    PA_SU_POLY_OFFSET_CLAMP = 0xA2DF,
    PA_SU_POLY_OFFSET_FRONT_SCALE = 0xA2E0,
    PA_SU_POLY_OFFSET_FRONT_OFFSET = 0xA2E1,
    PA_SU_POLY_OFFSET_BACK_SCALE = 0xA2E2,
    PA_SU_POLY_OFFSET_BACK_OFFSET = 0xA2E3,
    VGT_PRIMITIVE_TYPE = 0xC242,
    DB_RENDER_OVERRIDE_REG = 0xA003,
};

uint32_t Pair(int32_t x, int32_t y) {
    return static_cast<uint16_t>(x) | (uint32_t{static_cast<uint16_t>(y)} << 16);
}
uint32_t Float(float value) {
    return std::bit_cast<uint32_t>(value);
}
// Viewport i's six registers: scale and offset of x, y and z.
void Viewport(Regs& r, uint32_t i, float xs, float xo, float ys, float yo, float zs, float zo) {
    const uint32_t base = PA_CL_VPORT_XSCALE + i * 6;
    r[base] = Float(xs);
    r[base + 1] = Float(xo);
    r[base + 2] = Float(ys);
    r[base + 3] = Float(yo);
    r[base + 4] = Float(zs);
    r[base + 5] = Float(zo);
}
// Window and generic scissors wide open, the screen scissor 64 x 32; viewport 0 maps
// [-1, 1] onto 64 x 32 with every VTE enable on.
void Screen(Regs& r) {
    r[PA_SC_SCREEN_SCISSOR_BR] = Pair(64, 32);
    r[PA_SC_WINDOW_SCISSOR_BR] = Pair(0x4000, 0x4000);
    r[PA_SC_GENERIC_SCISSOR_BR] = Pair(0x4000, 0x4000);
    r[PA_CL_VTE_CNTL] = 0x3F;
    Viewport(r, 0, 32, 32, 16, 16, 0.5f, 0.5f);
}
// A bound depth buffer and stencil buffer.
void DepthStencilBound(Regs& r) {
    r[DB_Z_READ_BASE] = 0x1000;
    r[DB_Z_INFO] = 3;
    r[DB_STENCIL_READ_BASE] = 0x2000;
    r[DB_STENCIL_INFO] = 1;
}

std::unique_ptr<Regs> ZeroRegs() {
    auto regs = std::make_unique<Regs>();
    regs->reg_array.fill(0);
    return regs;
}

// Every warning and error line of the GPU log while a row runs.
std::mutex g_log_mutex;
std::vector<std::string> g_log;
void KeepLine(std::string_view, GpuLogLevel level, const char*, std::string_view message) {
    if (level >= GpuLogLevel::Warning) {
        std::scoped_lock lock{g_log_mutex};
        g_log.emplace_back(message);
    }
}
class LogCapture {
public:
    LogCapture() {
        g_log.clear();
        GpuLogSetFilterForTesting(nullptr, "Render.Vulkan:warning");
        GpuLogSetSinkForTesting(KeepLine);
    }
    ~LogCapture() {
        GpuLogSetSinkForTesting(nullptr);
        GpuLogSetFilterForTesting(nullptr, nullptr);
    }
    std::vector<std::string> Lines() const { return g_log; }
};

// The state a derivation leaves, as the commands of a commit of every item.
std::vector<std::string> StateAfter(const std::function<void(Vulkan::DynamicState&)>& derive) {
    Vulkan::DynamicState state;
    derive(state);
    state.MarkAllDirty();
    CommandLog::Calls().clear();
    state.CommitWith(true, true, true, CommandLog::Recorder{});
    return CommandLog::Calls();
}
// Only the lines beginning with one of the prefixes.
std::vector<std::string> Keep(const std::vector<std::string>& lines,
                              const std::vector<std::string>& prefixes) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        for (const std::string& prefix : prefixes) {
            if (line.starts_with(prefix)) {
                kept.push_back(line);
                break;
            }
        }
    }
    return kept;
}

struct Row {
    const char* name;
    SetRegs set;
    std::vector<std::string> state;
    std::vector<std::string> log = {};
    Vulkan::DynamicStateCaps caps = {};
};

constexpr const char* kWindowOffsetLine =
    "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.";

TEST(DrawDynamicState, ViewportsAndScissorsTable) {
    Vulkan::DynamicStateCaps wide;
    wide.max_viewport_width = 32768;
    wide.max_viewport_height = 8192;
    Vulkan::DynamicStateCaps unrestricted;
    unrestricted.unrestricted_depth_range = true;
    const std::vector<Row> rows{
        {"sixteen viewports with XSCALE 0 give the default viewport and a 1x1 scissor",
         [](Regs& r) {
             r[PA_CL_VTE_CNTL] = 0x3F;
             for (uint32_t i = 0; i < 16; ++i) {
                 Viewport(r, i, 0.0f, 5, 5, 5, 1, 0);
             }
         },
         {"viewports 1 (-1 -1 1 1 0 1)", "scissors 1 (0 0 1 1)"}},
        {"scale and offset; a negative y scale flips",
         [](Regs& r) {
             Screen(r);
             Viewport(r, 0, 32, 32, -16, 16, 0.5f, 0.5f);
         },
         {"viewports 1 (0 32 64 -32 0 1)", "scissors 1 (0 0 64 32)"}},
        {"VTE enables off: scale 1 and offset 0",
         [](Regs& r) {
             Screen(r);
             r[PA_CL_VTE_CNTL] = 0;
         },
         {"viewports 1 (-1 -1 2 2 -1 1)", "scissors 1 (0 0 64 32)"},
         {},
         unrestricted},
        {"GL clip space clamps the depth range without unrestricted depth",
         [](Regs& r) {
             Screen(r);
             Viewport(r, 0, 32, 32, 16, 16, 0.5f, 0.25f);
         },
         {"viewports 1 (0 0 64 32 0 0.75)"}},
        {"GL clip space with unrestricted depth",
         [](Regs& r) {
             Screen(r);
             Viewport(r, 0, 32, 32, 16, 16, 0.5f, 0.25f);
         },
         {"viewports 1 (0 0 64 32 -0.25 0.75)"},
         {},
         unrestricted},
        {"DX clip space: depth from the z offset",
         [](Regs& r) {
             Screen(r);
             Viewport(r, 0, 32, 32, 16, 16, 0.5f, 0.25f);
             r[PA_CL_CLIP_CNTL] = 1u << 19;
         },
         {"viewports 1 (0 0 64 32 0.25 0.75)"}},
        {"a viewport past the device's bounds is clamped into them, NaN depths to 0 and 1",
         [](Regs& r) {
             Screen(r);
             Viewport(r, 0, 1e30f, 0, -1e30f, 100, std::numeric_limits<float>::quiet_NaN(),
                      0.5f);
         },
         {"viewports 1 (-32768 32767 16384 -16384 0 1)"}},
        {"a negative x scale becomes a positive width over the same pixels",
         [](Regs& r) {
             Screen(r);
             Viewport(r, 0, -16, 32, 16, 16, 0.5f, 0.5f);
         },
         {"viewports 1 (16 0 32 32 0 1)"}},
        {"a rectangle list is full size, at most 16384",
         [](Regs& r) {
             Screen(r);
             r[VGT_PRIMITIVE_TYPE] = 17;
         },
         {"viewports 1 (0 0 16384 8192 0 1)"},
         {},
         wide},
        {"CLIP_DISABLE is full size too",
         [](Regs& r) {
             Screen(r);
             r[PA_CL_CLIP_CNTL] = 1u << 16;
         },
         {"viewports 1 (0 0 16384 16384 0 1)"}},
        {"the window offset moves the window and generic scissors, not the screen one",
         [](Regs& r) {
             r[PA_CL_VTE_CNTL] = 0x3F;
             Viewport(r, 0, 1, 1, 1, 1, 0.5f, 0.5f);
             r[PA_SC_SCREEN_SCISSOR_BR] = Pair(1000, 1000);
             r[PA_SC_WINDOW_OFFSET] = Pair(10, 20);
             r[PA_SC_WINDOW_SCISSOR_BR] = Pair(100, 100);
             r[PA_SC_GENERIC_SCISSOR_TL] = Pair(5, 5);
             r[PA_SC_GENERIC_SCISSOR_BR] = Pair(50, 60);
         },
         {"scissors 1 (15 25 45 55)"}},
        {"WINDOW_OFFSET_DISABLE drops the offset",
         [](Regs& r) {
             r[PA_CL_VTE_CNTL] = 0x3F;
             Viewport(r, 0, 1, 1, 1, 1, 0.5f, 0.5f);
             r[PA_SC_SCREEN_SCISSOR_BR] = Pair(1000, 1000);
             r[PA_SC_WINDOW_OFFSET] = Pair(10, 20);
             r[PA_SC_WINDOW_SCISSOR_TL] = 1u << 31;
             r[PA_SC_WINDOW_SCISSOR_BR] = Pair(100, 100);
             r[PA_SC_GENERIC_SCISSOR_TL] = Pair(5, 5);
             r[PA_SC_GENERIC_SCISSOR_BR] = Pair(50, 60);
         },
         {"scissors 1 (5 5 45 55)"}},
        {"VTX_WINDOW_OFFSET_ENABLE with an offset is logged and not applied to vertices",
         [](Regs& r) {
             Screen(r);
             r[PA_SU_SC_MODE_CNTL] = 1u << 16;
             r[PA_SC_WINDOW_OFFSET] = Pair(4, 0);
         },
         {"viewports 1 (0 0 64 32 0 1)", "scissors 1 (4 0 60 32)"},
         {kWindowOffsetLine}},
        {"VTX_WINDOW_OFFSET_ENABLE without an offset says nothing",
         [](Regs& r) {
             Screen(r);
             r[PA_SU_SC_MODE_CNTL] = 1u << 16;
         },
         {"scissors 1 (0 0 64 32)"}},
        {"a negative top-left is clamped to 0, keeping the extent from 0",
         [](Regs& r) {
             r[PA_CL_VTE_CNTL] = 0x3F;
             Viewport(r, 0, 1, 1, 1, 1, 0.5f, 0.5f);
             r[PA_SC_SCREEN_SCISSOR_TL] = Pair(-16, -16); // the screen scissor is unmasked
             r[PA_SC_SCREEN_SCISSOR_BR] = Pair(100, 100);
             r[PA_SC_WINDOW_OFFSET] = Pair(-10, -20);
             r[PA_SC_WINDOW_SCISSOR_BR] = Pair(50, 50);
             r[PA_SC_GENERIC_SCISSOR_BR] = Pair(60, 60);
         },
         {"scissors 1 (0 0 40 30)"}},
        {"a top-left beyond its bottom-right is empty",
         [](Regs& r) {
             Screen(r);
             r[PA_SC_SCREEN_SCISSOR_TL] = Pair(50, 50);
             r[PA_SC_SCREEN_SCISSOR_BR] = Pair(10, 10);
         },
         {"scissors 1 (50 50 0 0)"}},
        {"per-viewport scissors, bit 15 of each half cleared; XSCALE 0 skips a viewport",
         [](Regs& r) {
             Screen(r);
             r[PA_SC_SCREEN_SCISSOR_BR] = Pair(64, 64);
             r[PA_SC_MODE_CNTL_0] = 1u << 1;
             Viewport(r, 1, 0.0f, 0, 0, 0, 0, 0);
             Viewport(r, 2, 8, 8, 8, 8, 0.5f, 0.5f);
             r[PA_SC_VPORT_SCISSOR_0_TL] = Pair(2, 3);
             r[PA_SC_VPORT_SCISSOR_0_TL + 1] = Pair(20, 30);
             r[PA_SC_VPORT_SCISSOR_0_TL + 4] = Pair(1, 1);
             r[PA_SC_VPORT_SCISSOR_0_TL + 5] = 0x87D087D0; // 2000, 2000 once masked
         },
         {"viewports 2 (0 0 64 32 0 1) (0 0 16 16 0 1)", "scissors 2 (2 3 18 27) (1 1 63 63)"}},
        {"without VPORT_SCISSOR_ENABLE every viewport takes the global scissor",
         [](Regs& r) {
             Screen(r);
             Viewport(r, 1, 8, 8, 8, 8, 0.5f, 0.5f);
             r[PA_SC_VPORT_SCISSOR_0_TL] = Pair(2, 3);
             r[PA_SC_VPORT_SCISSOR_0_TL + 1] = Pair(20, 30);
         },
         {"scissors 2 (0 0 64 32) (0 0 64 32)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto regs = ZeroRegs();
        row.set(*regs);
        LogCapture log;
        const auto state = StateAfter([&](Vulkan::DynamicState& s) {
            Vulkan::UpdateViewportScissorState(*regs, row.caps, s);
        });
        std::vector<std::string> prefixes;
        for (const std::string& line : row.state) {
            prefixes.push_back(line.substr(0, line.find(' ')));
        }
        EXPECT_EQ(Keep(state, prefixes), row.state);
        EXPECT_EQ(log.Lines(), row.log);
    }
}

constexpr const char* kStencilReplaceLine =
    "Stencil test requires test_val while ReplaceOp requires op_val; the stencil test will use "
    "op_val";

// Z_ENABLE, Z_WRITE_ENABLE and ZFUNC less.
constexpr uint32_t kDepthLessWrite = 0x2 | 0x4 | (1u << 4);
// STENCIL_ENABLE, stencil func LEQUAL (3).
constexpr uint32_t kStencilLequal = 0x1 | (3u << 8);
// TESTVAL 0x11, MASK 0xF0, WRITEMASK 0xFF, OPVAL 0x22.
constexpr uint32_t kRefMask = 0x22FFF011;

TEST(DrawDynamicState, DepthAndStencilTable) {
    const std::vector<Row> rows{
        {"depth test with its compare op; DEPTH_CLEAR_ENABLE stops the depth write",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = kDepthLessWrite;
             r[DB_RENDER_CONTROL] = 1;
         },
         {"depth test 1", "depth write 0", "depth compare 1", "stencil test 0"}},
        {"depth write on without DEPTH_CLEAR_ENABLE",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = kDepthLessWrite;
         },
         {"depth test 1", "depth write 1", "depth compare 1"}},
        {"depth bounds from their registers",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = 1u << 3;
             r[DB_DEPTH_BOUNDS_MIN] = Float(0.25f);
             r[DB_DEPTH_BOUNDS_MAX] = Float(0.5f);
         },
         {"depth bounds test 1", "depth bounds 0.25 0.5"}},
        {"bias from the back registers with only the back enable",
         [](Regs& r) {
             r[PA_SU_SC_MODE_CNTL] = 1u << 12;
             r[PA_SU_POLY_OFFSET_FRONT_OFFSET] = Float(7.0f);
             r[PA_SU_POLY_OFFSET_FRONT_SCALE] = Float(16.0f);
             r[PA_SU_POLY_OFFSET_BACK_OFFSET] = Float(2.0f);
             r[PA_SU_POLY_OFFSET_BACK_SCALE] = Float(32.0f);
             r[PA_SU_POLY_OFFSET_CLAMP] = Float(0.5f);
         },
         {"depth bias enable 1", "depth bias 2 0.5 2"}},
        {"bias from the back registers with only the para enable",
         [](Regs& r) {
             r[PA_SU_SC_MODE_CNTL] = 1u << 13;
             r[PA_SU_POLY_OFFSET_BACK_OFFSET] = Float(-3.0f);
             r[PA_SU_POLY_OFFSET_BACK_SCALE] = Float(8.0f);
         },
         {"depth bias enable 1", "depth bias -3 0 0.5"}},
        {"bias from the front registers once the front enable is set",
         [](Regs& r) {
             r[PA_SU_SC_MODE_CNTL] = (1u << 11) | (1u << 12);
             r[PA_SU_POLY_OFFSET_FRONT_OFFSET] = Float(7.0f);
             r[PA_SU_POLY_OFFSET_FRONT_SCALE] = Float(16.0f);
             r[PA_SU_POLY_OFFSET_BACK_OFFSET] = Float(2.0f);
             r[PA_SU_POLY_OFFSET_BACK_SCALE] = Float(32.0f);
             r[PA_SU_POLY_OFFSET_CLAMP] = Float(0.5f);
         },
         {"depth bias enable 1", "depth bias 7 0.5 1"}},
        {"stencil replace with the op value takes OPVAL and warns",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = kStencilLequal;
             r[DB_STENCIL_CONTROL] = 4u << 4; // pass: replace with the op value
             r[DB_STENCILREFMASK] = kRefMask;
         },
         {"stencil test 1", "stencil ops 3 0 2 0 3", "stencil reference 3 34",
          "stencil write mask 3 255", "stencil compare mask 3 240"},
         {kStencilReplaceLine}},
        {"replace with the test value keeps TESTVAL and says nothing",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = kStencilLequal;
             r[DB_STENCIL_CONTROL] = 3u << 4;
             r[DB_STENCILREFMASK] = kRefMask;
         },
         {"stencil ops 3 0 2 0 3", "stencil reference 3 17"}},
        {"replace under an always test says nothing",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = 0x1 | (7u << 8);
             r[DB_STENCIL_CONTROL] = 4u;
             r[DB_STENCILREFMASK] = kRefMask;
         },
         {"stencil reference 3 34"}},
        {"STENCIL_CLEAR_ENABLE zeroes both write masks",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = kStencilLequal | (1u << 7) | (3u << 20);
             r[DB_STENCILREFMASK] = kRefMask;
             r[DB_STENCILREFMASK_BF] = 0x000F0F05;
             r[DB_RENDER_CONTROL] = 1u << 1;
         },
         {"stencil write mask 3 0"}},
        {"BACKFACE_ENABLE: the back face's ops, func and register; it warns for the back",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = kStencilLequal | (1u << 7) | (2u << 20);
             r[DB_STENCIL_CONTROL] = (1u << 12) | (4u << 20); // back: zero; depth fail: replace
             r[DB_STENCILREFMASK] = 0x00FFF011;
             r[DB_STENCILREFMASK_BF] = 0x090F0F05;
         },
         {"stencil test 1", "stencil ops 1 0 0 0 3", "stencil ops 2 1 0 2 2",
          "stencil reference 1 17", "stencil reference 2 9", "stencil write mask 1 255",
          "stencil write mask 2 15", "stencil compare mask 1 240", "stencil compare mask 2 15"},
         {kStencilReplaceLine}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto regs = ZeroRegs();
        row.set(*regs);
        LogCapture log;
        const auto state = StateAfter(
            [&](Vulkan::DynamicState& s) { Vulkan::UpdateDepthStencilState(*regs, s); });
        std::vector<std::string> prefixes;
        for (const std::string& line : row.state) {
            const size_t number = line.find_first_of("-0123456789");
            prefixes.push_back(line.substr(0, number));
        }
        EXPECT_EQ(Keep(state, prefixes), row.state);
        EXPECT_EQ(log.Lines(), row.log);
    }
}

TEST(DrawDynamicState, StencilTestOffLeavesTheStencilValues) {
    auto regs = ZeroRegs();
    (*regs)[DB_STENCIL_CONTROL] = 4u;
    (*regs)[DB_STENCILREFMASK] = kRefMask;
    (*regs)[DB_RENDER_CONTROL] = 1u << 1;
    // The test turned on afterwards shows what the record holds: still its defaults.
    const auto state = StateAfter([&](Vulkan::DynamicState& s) {
        Vulkan::UpdateDepthStencilState(*regs, s);
        EXPECT_EQ(s.DirtyBits() & ~((1u << Vulkan::DynamicState::DepthTestEnable) |
                                    (1u << Vulkan::DynamicState::DepthWriteEnable) |
                                    (1u << Vulkan::DynamicState::DepthBoundsTestEnable) |
                                    (1u << Vulkan::DynamicState::DepthBiasEnable) |
                                    (1u << Vulkan::DynamicState::StencilTestEnable)),
                  0u);
        s.SetStencilTestEnable(true);
    });
    EXPECT_EQ(Keep(state, {"stencil"}),
              (std::vector<std::string>{"stencil test 1", "stencil ops 3 0 0 0 0",
                                        "stencil reference 3 0", "stencil write mask 3 0",
                                        "stencil compare mask 3 0"}));
}

TEST(DrawDynamicState, PrimitiveTable) {
    Vulkan::DynamicStateCaps list;
    list.list_restart = true;
    Vulkan::DynamicStateCaps patch;
    patch.patch_list_restart = true;
    const auto restart = [](uint32_t prim) {
        return [prim](Regs& r) {
            r[VGT_MULTI_PRIM_IB_RESET_EN] = 1;
            r[VGT_MULTI_PRIM_IB_RESET_INDX] = 0xFFFF;
            r[VGT_PRIMITIVE_TYPE] = prim;
        };
    };
    const std::vector<Row> rows{
        {"restart not requested", [](Regs& r) { r[VGT_PRIMITIVE_TYPE] = 6; },
         {"primitive restart 0"}},
        {"a triangle list without list restart", restart(4), {"primitive restart 0"}},
        {"a line list with adjacency without list restart", restart(10), {"primitive restart 0"}},
        {"a triangle list with list restart", restart(4), {"primitive restart 1"}, {}, list},
        {"a triangle strip needs no capability", restart(6), {"primitive restart 1"}},
        {"a patch list without patch-list restart", restart(9), {"primitive restart 0"}, {}, list},
        {"a patch list with patch-list restart", restart(9), {"primitive restart 1"}, {}, patch},
        {"a rectangle list without patch-list restart", restart(17), {"primitive restart 0"}, {},
         list},
        {"a quad list without patch-list restart", restart(19), {"primitive restart 0"}, {}, list},
        {"DX_RASTERIZATION_KILL discards", [](Regs& r) { r[PA_CL_CLIP_CNTL] = 1u << 22; },
         {"rasterizer discard 1"}},
        {"culled triangles: cull mode and front face",
         [](Regs& r) {
             r[VGT_PRIMITIVE_TYPE] = 4;
             r[PA_SU_SC_MODE_CNTL] = 2 | (1u << 2);
         },
         {"cull 2", "front face 1"}},
        {"lines are never culled",
         [](Regs& r) {
             r[VGT_PRIMITIVE_TYPE] = 2;
             r[PA_SU_SC_MODE_CNTL] = 3;
         },
         {"cull 0", "front face 0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto regs = ZeroRegs();
        row.set(*regs);
        const auto state = StateAfter([&](Vulkan::DynamicState& s) {
            Vulkan::UpdatePrimitiveState(*regs, row.caps, true, s);
        });
        std::vector<std::string> prefixes;
        for (const std::string& line : row.state) {
            prefixes.push_back(line.substr(0, line.find_first_of("0123456789")));
        }
        EXPECT_EQ(Keep(state, prefixes), row.state);
    }
}

TEST(DrawDynamicState, RestartIndexOtherThanMinusOne) {
    auto regs = ZeroRegs();
    (*regs)[VGT_MULTI_PRIM_IB_RESET_EN] = 1;
    (*regs)[VGT_MULTI_PRIM_IB_RESET_INDX] = 0x1234;
    (*regs)[VGT_PRIMITIVE_TYPE] = 6;
    // A non-indexed draw never asserts, whatever the index.
    const auto state = StateAfter([&](Vulkan::DynamicState& s) {
        Vulkan::UpdatePrimitiveState(*regs, {}, false, s);
    });
    EXPECT_EQ(Keep(state, {"primitive restart"}),
              std::vector<std::string>{"primitive restart 1"});
    for (const uint32_t index : {0xFFFFu, 0xFFFFFFFFu}) {
        (*regs)[VGT_MULTI_PRIM_IB_RESET_INDX] = index;
        Vulkan::DynamicState s;
        Vulkan::UpdatePrimitiveState(*regs, {}, true, s);
    }
    (*regs)[VGT_MULTI_PRIM_IB_RESET_INDX] = 0x1234;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Vulkan::DynamicState s;
            Vulkan::UpdatePrimitiveState(*regs, {}, true, s);
        },
        testing::ExitedWithCode(23),
        "Assertion Failed!\nPrimitive restart index other than -1 is not supported yet");
}

TEST(DrawDynamicState, LineWidthBlendConstantsMasksAndFeedbackLoop) {
    auto regs = ZeroRegs();
    (*regs)[PA_SU_LINE_CNTL] = 8;
    (*regs)[CB_BLEND_RED] = Float(0.5f);
    (*regs)[CB_BLEND_RED + 1] = Float(0.25f);
    (*regs)[CB_BLEND_RED + 2] = Float(1.0f);
    (*regs)[CB_BLEND_RED + 3] = Float(0.125f);
    const std::array<uint32_t, 8> masks{0xF, 0x1, 0, 0, 0, 0, 0, 0x8};
    const auto state = StateAfter([&](Vulkan::DynamicState& s) {
        Vulkan::WriteDrawDynamicState(*regs, {}, masks, true, false, s);
    });
    EXPECT_EQ(Keep(state, {"line width", "blend", "color write masks", "feedback loop"}),
              (std::vector<std::string>{"blend 0.5 0.25 1 0.125",
                                        "color write masks 0 8 15 1 0 0 0 0 0 8", "line width 1",
                                        "feedback loop 1"}));
    // All 32 bits count, unsigned.
    (*regs)[PA_SU_LINE_CNTL] = 0x80000000u;
    const auto wide = StateAfter([&](Vulkan::DynamicState& s) {
        Vulkan::WriteDrawDynamicState(*regs, {}, masks, false, false, s);
    });
    EXPECT_EQ(Keep(wide, {"line width", "feedback loop"}),
              (std::vector<std::string>{"line width 268435460", "feedback loop 0"}));
}

TEST(DrawDynamicState, IdenticalDrawsDirtyNothing) {
    auto regs = ZeroRegs();
    Screen(*regs);
    DepthStencilBound(*regs);
    (*regs)[DB_DEPTH_CONTROL] = kDepthLessWrite | kStencilLequal;
    (*regs)[DB_STENCILREFMASK] = kRefMask;
    (*regs)[PA_SU_LINE_CNTL] = 8;
    Vulkan::DynamicState state;
    const std::array<uint32_t, 8> masks{0xF};
    Vulkan::WriteDrawDynamicState(*regs, {}, masks, false, false, state);
    state.CommitWith(true, true, true, [](const auto&) {});
    Vulkan::WriteDrawDynamicState(*regs, {}, masks, false, false, state);
    EXPECT_EQ(state.DirtyBits(), 0u);
}

// Every value a record holds, as the commands of a commit of every item of a copy of it.
std::vector<std::string> ValuesOf(const Vulkan::DynamicState& state) {
    Vulkan::DynamicState copy = state;
    copy.MarkAllDirty();
    CommandLog::Calls().clear();
    copy.CommitWith(true, true, true, CommandLog::Recorder{});
    return CommandLog::Calls();
}

// A draw that repeats the last one's state skips the derivation; a draw that changes any
// register the derivation reads, any other input, or finds the record changed by someone else
// derives it again and leaves what a derivation from scratch leaves.
TEST(DrawDynamicStateMemo, RepeatSkipsAndEveryChangeDerivesAgain) {
    struct Input {
        Vulkan::DynamicStateCaps caps{};
        std::array<uint32_t, 8> masks{0xF};
        bool feedback_loop = false;
        bool indexed = false;
    };
    const auto base = [] {
        auto regs = ZeroRegs();
        Screen(*regs);
        DepthStencilBound(*regs);
        (*regs)[DB_DEPTH_CONTROL] = kDepthLessWrite | kStencilLequal | 1u << 3 | 1u << 7;
        (*regs)[DB_STENCILREFMASK] = kRefMask;
        (*regs)[DB_STENCILREFMASK_BF] = kRefMask;
        (*regs)[DB_DEPTH_BOUNDS_MAX] = Float(1.0f);
        // Back-face offset: the last registers of their run.
        (*regs)[PA_SU_SC_MODE_CNTL] = 1u << 12 | 1;
        (*regs)[PA_SU_POLY_OFFSET_BACK_OFFSET] = Float(2.0f);
        (*regs)[PA_SU_POLY_OFFSET_BACK_SCALE] = Float(16.0f);
        // The last viewport too, for the last registers of the viewport and scissor runs.
        Viewport(*regs, 15, 8, 8, 8, 8, 0.5f, 0.5f);
        (*regs)[PA_SC_MODE_CNTL_0] = 2;
        (*regs)[PA_SC_VPORT_SCISSOR_0_TL + 1] = Pair(48, 24);
        (*regs)[PA_SU_LINE_CNTL] = 8;
        (*regs)[CB_BLEND_RED] = Float(0.5f);
        (*regs)[VGT_PRIMITIVE_TYPE] = 5; // triangle strip
        return regs;
    };
    struct Case {
        const char* name;
        std::function<void(Regs&, Input&, Vulkan::DynamicState&)> change;
        bool derives;
    };
    std::vector<Case> cases{
        {"nothing changes", [](Regs&, Input&, Vulkan::DynamicState&) {}, false},
        {"another writer set a value", [](Regs&, Input&, Vulkan::DynamicState& s) {
             s.SetLineWidth(3.0f);
         }, true},
        {"colour write masks", [](Regs&, Input& in, Vulkan::DynamicState&) { in.masks[0] = 1; },
         true},
        {"feedback loop", [](Regs&, Input& in, Vulkan::DynamicState&) { in.feedback_loop = true; },
         true},
        {"indexed", [](Regs& r, Input& in, Vulkan::DynamicState&) {
             r[VGT_MULTI_PRIM_IB_RESET_EN] = 1;
             r[VGT_MULTI_PRIM_IB_RESET_INDX] = 0xFFFF;
             in.indexed = true;
         }, true},
        {"device caps", [](Regs&, Input& in, Vulkan::DynamicState&) {
             in.caps.viewport_bounds_max = 16.0f;
         }, true},
    };
    // Every register the derivation reads, each set to a value that changes the state.
    const std::vector<std::pair<uint32_t, uint32_t>> registers{
        {DB_RENDER_CONTROL, 1},
        {DB_DEPTH_BOUNDS_MIN, Float(0.25f)},
        {DB_DEPTH_BOUNDS_MAX, Float(0.75f)},
        {PA_SC_SCREEN_SCISSOR_TL, Pair(4, 2)},
        {PA_SC_SCREEN_SCISSOR_BR, Pair(40, 20)},
        {DB_Z_INFO, 0},
        {DB_STENCIL_INFO, 0},
        {DB_Z_READ_BASE, 0},
        {DB_STENCIL_READ_BASE, 0},
        {PA_SC_WINDOW_OFFSET, Pair(2, 2)},
        {PA_SC_WINDOW_SCISSOR_TL, Pair(3, 1)},
        {PA_SC_WINDOW_SCISSOR_BR, Pair(40, 20)},
        {PA_SC_GENERIC_SCISSOR_TL, Pair(5, 5)},
        {PA_SC_GENERIC_SCISSOR_BR, Pair(30, 30)},
        {PA_SC_VPORT_SCISSOR_0_TL, Pair(1, 1)},
        {PA_SC_VPORT_SCISSOR_0_TL + 1, Pair(20, 20)},
        {PA_SC_VPORT_SCISSOR_0_TL + 31, Pair(6, 6)},
        {VGT_MULTI_PRIM_IB_RESET_EN, 1},
        {CB_BLEND_RED, Float(0.125f)},
        {CB_BLEND_RED + 3, Float(0.125f)},
        {DB_STENCIL_CONTROL, 0x123},
        {DB_STENCILREFMASK, 0x01020304},
        {DB_STENCILREFMASK_BF, 0x04030201},
        {PA_CL_VPORT_XSCALE, Float(16.0f)},
        {PA_CL_VPORT_XSCALE + 5, Float(0.25f)},
        {PA_CL_VPORT_XSCALE + 6, Float(8.0f)},
        {PA_CL_VPORT_XSCALE + 90, Float(4.0f)},
        {PA_CL_VPORT_XSCALE + 95, Float(0.25f)},
        {DB_DEPTH_CONTROL, kDepthLessWrite},
        {PA_CL_CLIP_CNTL, 1u << 22},
        {PA_SU_SC_MODE_CNTL, 2},
        {PA_CL_VTE_CNTL, 0x3E},
        {PA_SU_LINE_CNTL, 16},
        {PA_SC_MODE_CNTL_0, 0},
        {PA_SU_POLY_OFFSET_CLAMP, Float(0.5f)},
        {PA_SU_POLY_OFFSET_BACK_SCALE, Float(32.0f)},
        {PA_SU_POLY_OFFSET_BACK_OFFSET, Float(4.0f)},
        {VGT_PRIMITIVE_TYPE, 17},
    };
    std::vector<std::string> names;
    for (const auto& [reg, value] : registers) {
        names.push_back(fmt::format("register {:#x}", reg));
    }
    for (size_t i = 0; i < registers.size(); ++i) {
        const auto [reg, value] = registers[i];
        cases.push_back({names[i].c_str(),
                         [reg, value](Regs& r, Input&, Vulkan::DynamicState&) { r[reg] = value; },
                         true});
    }
    GpuLogSetSinkForTesting([](std::string_view, GpuLogLevel, const char*, std::string_view) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto regs = base();
        Input in;
        Vulkan::DrawDynamicStateMemo memo;
        Vulkan::DynamicState state;
        ASSERT_TRUE(memo.Write(*regs, in.caps, in.masks, in.feedback_loop, in.indexed, state));
        state.CommitWith(true, true, true, [](const auto&) {});
        c.change(*regs, in, state);
        const std::vector<std::string> before = ValuesOf(state);
        EXPECT_EQ(memo.Write(*regs, in.caps, in.masks, in.feedback_loop, in.indexed, state),
                  c.derives);
        Vulkan::DynamicState fresh;
        Vulkan::WriteDrawDynamicState(*regs, in.caps, in.masks, in.feedback_loop, in.indexed,
                                      fresh);
        EXPECT_EQ(ValuesOf(state), ValuesOf(fresh));
        if (c.derives && std::string_view(c.name) != "nothing changes") {
            // The change reached the state, so a memo that kept the old one would show.
            EXPECT_NE(before, ValuesOf(fresh));
        }
        // And the draw after it repeats it.
        EXPECT_FALSE(memo.Write(*regs, in.caps, in.masks, in.feedback_loop, in.indexed, state));
    }
    GpuLogSetSinkForTesting(nullptr);
}

// The memo trusts an unchanged serial instead of comparing its registers: a state packet that
// writes what it reads must still derive again, and one that writes only user data or the
// draw's own registers must not.
TEST(DrawDynamicStateMemo, StatePacketsBetweenDrawsDeriveAgainOnlyWhenTheyMayChangeIt) {
    using enum AmdGpu::PM4ItOpcode;
    constexpr auto packet = &TestSupport::Pm4Writer::One;
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> packets;
        bool other_state; // the draw writes another DynamicState (a new command buffer)
        bool derives;
    };
    const Case cases[] = {
        {"viewport scale", {packet(IT_SET_CONTEXT_REG, {PA_CL_VPORT_XSCALE - 0xA000, Float(4.0f)})}, false, true},
        {"scissor", {packet(IT_SET_CONTEXT_REG, {PA_SC_GENERIC_SCISSOR_TL - 0xA000, Pair(3, 3)})}, false, true},
        {"blend constant", {packet(IT_SET_CONTEXT_REG, {CB_BLEND_RED + 1 - 0xA000, Float(0.75f)})}, false, true},
        {"depth control", {packet(IT_SET_CONTEXT_REG, {DB_DEPTH_CONTROL - 0xA000, kDepthLessWrite})}, false, true},
        {"primitive type", {packet(IT_SET_UCONFIG_REG, {0x242, 4})}, false, true},
        {"everything cleared", {packet(IT_CLEAR_STATE, {0})}, false, true},
        {"user data only",
         {packet(IT_SET_SH_REG, {0x0C, 1, 2, 3, 4}), packet(IT_SET_SH_REG, {0x4C, 5, 6})},
         false, false},
        {"the draw's own registers",
         {packet(IT_INDEX_TYPE, {1}), packet(IT_INDEX_BASE, {0x1000, 0}),
          packet(IT_INDEX_BUFFER_SIZE, {30}), packet(IT_NUM_INSTANCES, {2}),
          packet(IT_DRAW_INDEX_2, {30, 0x1000, 0, 30, 0})},
         false, false},
        {"a register it does not read, same values", {packet(IT_SET_CONTEXT_REG, {0x1E0, 7})},
         false, false},
        {"user data only, new command buffer", {packet(IT_SET_SH_REG, {0x0C, 9})}, true, true},
    };
    GpuLogSetSinkForTesting([](std::string_view, GpuLogLevel, const char*, std::string_view) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto regs = ZeroRegs();
        Screen(*regs);
        Viewport(*regs, 0, 8, 8, 8, 8, 0.5f, 0.5f);
        (*regs)[VGT_PRIMITIVE_TYPE] = 5;
        const Vulkan::DynamicStateCaps caps{};
        const std::array<uint32_t, 8> masks{0xF};
        Vulkan::DrawDynamicStateMemo memo;
        Vulkan::DynamicState state;
        Vulkan::DynamicState other;
        ASSERT_TRUE(memo.Write(*regs, caps, masks, false, false, state));
        // A repeat finds nothing to do before the packets.
        ASSERT_FALSE(memo.Write(*regs, caps, masks, false, false, state));
        for (const auto& p : c.packets) {
            uint64_t hash = 0;
            regs->ApplyStatePacket(p.data(), hash, nullptr);
        }
        Vulkan::DynamicState& target = c.other_state ? other : state;
        EXPECT_EQ(memo.Write(*regs, caps, masks, false, false, target), c.derives);
        Vulkan::DynamicState fresh;
        Vulkan::WriteDrawDynamicState(*regs, caps, masks, false, false, fresh);
        EXPECT_EQ(ValuesOf(target), ValuesOf(fresh));
    }
    GpuLogSetSinkForTesting(nullptr);
}

// Guest registers are outside input: any values derive a state without stopping the process, and
// the scissors reach Vulkan with offsets it accepts.
TEST(DrawDynamicState, RandomRegistersNeverStop) {
    static constexpr uint32_t kRead[] = {
        DB_RENDER_CONTROL, DB_DEPTH_BOUNDS_MIN, DB_DEPTH_BOUNDS_MAX, PA_SC_SCREEN_SCISSOR_TL,
        PA_SC_SCREEN_SCISSOR_BR, DB_Z_INFO, DB_STENCIL_INFO, DB_Z_READ_BASE, DB_STENCIL_READ_BASE,
        PA_SC_WINDOW_OFFSET, PA_SC_WINDOW_SCISSOR_TL, PA_SC_WINDOW_SCISSOR_BR,
        PA_SC_GENERIC_SCISSOR_TL, PA_SC_GENERIC_SCISSOR_BR, CB_BLEND_RED, CB_BLEND_RED + 1,
        CB_BLEND_RED + 2, CB_BLEND_RED + 3, DB_STENCIL_CONTROL, DB_STENCILREFMASK,
        DB_STENCILREFMASK_BF, DB_DEPTH_CONTROL, PA_CL_CLIP_CNTL, PA_SU_SC_MODE_CNTL,
        PA_CL_VTE_CNTL, PA_SU_LINE_CNTL, PA_SC_MODE_CNTL_0, VGT_MULTI_PRIM_IB_RESET_EN,
        PA_SU_POLY_OFFSET_CLAMP, PA_SU_POLY_OFFSET_FRONT_SCALE, PA_SU_POLY_OFFSET_FRONT_OFFSET,
        PA_SU_POLY_OFFSET_BACK_SCALE, PA_SU_POLY_OFFSET_BACK_OFFSET, VGT_PRIMITIVE_TYPE,
        DB_RENDER_OVERRIDE_REG};
    GpuLogSetSinkForTesting([](std::string_view, GpuLogLevel, const char*, std::string_view) {});
    std::mt19937 random(72);
    auto regs = ZeroRegs();
    Vulkan::DynamicState state;
    for (int round = 0; round < 20000; ++round) {
        for (const uint32_t reg : kRead) {
            (*regs)[reg] = random();
        }
        // Small primitive types are the interesting ones; keep a few wild.
        if (random() % 4 != 0) {
            (*regs)[VGT_PRIMITIVE_TYPE] %= 24;
        }
        for (uint32_t reg = PA_SC_VPORT_SCISSOR_0_TL; reg < PA_SC_VPORT_SCISSOR_0_TL + 32; ++reg) {
            (*regs)[reg] = random();
        }
        for (uint32_t reg = PA_CL_VPORT_XSCALE; reg < PA_CL_VPORT_XSCALE + 96; ++reg) {
            (*regs)[reg] = random() % 3 == 0 ? 0 : random();
        }
        const bool indexed = random() % 2 == 0;
        if (indexed) {
            (*regs)[VGT_MULTI_PRIM_IB_RESET_INDX] = random() % 2 ? 0xFFFF : 0xFFFFFFFF;
        }
        Vulkan::DynamicStateCaps caps;
        caps.unrestricted_depth_range = random() % 2;
        caps.list_restart = random() % 2;
        caps.patch_list_restart = random() % 2;
        Vulkan::WriteDrawDynamicState(*regs, caps, {}, random() % 2, indexed, state);
        state.MarkAllDirty();
        uint32_t viewports = 0, scissors = 0;
        state.CommitWith(true, true, true, [&](const auto& command) {
            using Command = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<Command, Vulkan::DynamicCommands::Viewports>) {
                viewports = command.count;
                // What Vulkan asks of every viewport.
                for (uint32_t i = 0; i < command.count; ++i) {
                    const vk::Viewport& v = command.list[i];
                    ASSERT_GT(v.width, 0.0f) << "round " << round;
                    ASSERT_LE(v.width, float(caps.max_viewport_width)) << "round " << round;
                    ASSERT_LE(std::abs(v.height), float(caps.max_viewport_height))
                        << "round " << round;
                    ASSERT_GE(v.x, caps.viewport_bounds_min) << "round " << round;
                    ASSERT_LE(v.x + v.width, caps.viewport_bounds_max) << "round " << round;
                    for (const float y : {v.y, v.y + v.height}) {
                        ASSERT_GE(y, caps.viewport_bounds_min) << "round " << round;
                        ASSERT_LE(y, caps.viewport_bounds_max) << "round " << round;
                    }
                    ASSERT_TRUE(std::isfinite(v.minDepth) && std::isfinite(v.maxDepth));
                    if (!caps.unrestricted_depth_range) {
                        ASSERT_TRUE(v.minDepth >= 0.0f && v.minDepth <= 1.0f);
                        ASSERT_TRUE(v.maxDepth >= 0.0f && v.maxDepth <= 1.0f);
                    }
                }
            } else if constexpr (std::is_same_v<Command, Vulkan::DynamicCommands::Scissors>) {
                scissors = command.count;
                for (uint32_t i = 0; i < command.count; ++i) {
                    ASSERT_GE(command.list[i].offset.x, 0) << "round " << round;
                    ASSERT_GE(command.list[i].offset.y, 0) << "round " << round;
                    ASSERT_LE(command.list[i].extent.width, 0x10000u) << "round " << round;
                    ASSERT_LE(command.list[i].extent.height, 0x10000u) << "round " << round;
                }
            }
        });
        ASSERT_GE(viewports, 1u);
        ASSERT_LE(viewports, 16u);
        ASSERT_EQ(viewports, scissors);
    }
    GpuLogSetSinkForTesting(nullptr);
}

TEST(SquarePass, ChoiceTable) {
    const vk::Pipeline companion = CommandLog::Fake<vk::Pipeline>(0x77);
    struct Case {
        const char* name;
        SetRegs set;
        bool has_companion;
        bool pass_on;
        bool squared;
    };
    const std::vector<Case> cases{
        {"no companion", [](Regs&) {}, false, true, false},
        {"the pass switched off", [](Regs&) {}, true, false, false},
        {"writes neither depth nor stencil", [](Regs&) {}, true, true, true},
        {"depth write without a depth buffer",
         [](Regs& r) { r[DB_DEPTH_CONTROL] = 0x6; }, true, true, true},
        {"depth test without depth write",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = 0x2;
         },
         true, true, true},
        {"depth write into a bound depth buffer",
         [](Regs& r) {
             DepthStencilBound(r);
             r[DB_DEPTH_CONTROL] = 0x6;
         },
         true, true, false},
        {"stencil enabled", [](Regs& r) { r[DB_DEPTH_CONTROL] = 0x1; }, true, true, false},
    };
    LogCapture log;
    for (const Case& c : cases) {
        auto regs = ZeroRegs();
        c.set(*regs);
        const vk::Pipeline offered = c.has_companion ? companion : vk::Pipeline{};
        const vk::Pipeline chosen = Vulkan::ChooseSquarePass(*regs, offered, c.pass_on);
        EXPECT_EQ(chosen, c.squared ? companion : vk::Pipeline{}) << c.name;
    }
    // Two draws were not squared: one line for the process.
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{
                  "Scaled MIN/MAX blend not squared: the draw writes depth or stencil"});
}

TEST(SquarePass, SwitchIsOnUnlessItStartsWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        int on;
    };
    for (const Case c : {Case{nullptr, 1}, Case{"1", 1}, Case{"", 1}, Case{"off", 1},
                         Case{"0", 0}, Case{"00", 0}}) {
        const auto child = [&] {
            if (c.value) {
                setenv("DUSKREND_SQUARE_PASS", c.value, 1);
            } else {
                unsetenv("DUSKREND_SQUARE_PASS");
            }
            std::_Exit(Vulkan::SquarePassEnabled() ? 1 : 0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(c.on), "") << (c.value ? c.value : "unset");
    }
}

TEST(ScissorRect, ClampsAndEmpties) {
    struct Case {
        int32_t l, t, r, b;
        vk::Rect2D rect;
    };
    const Case cases[] = {
        {0, 0, 64, 32, {{0, 0}, {64, 32}}},
        {-5, -7, 10, 10, {{0, 0}, {10, 10}}},
        {20, 20, 10, 40, {{20, 20}, {0, 20}}},
        {-5, -5, -1, -1, {{0, 0}, {0, 0}}},
        {3, 4, 3, 4, {{3, 4}, {0, 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ScissorRect(c.l, c.t, c.r, c.b), c.rect)
            << c.l << " " << c.t << " " << c.r << " " << c.b;
    }
}

} // namespace
// A draw skips the commit only while it would record nothing: after the noted commit no setter
// changed a value, its dirty flags are those the commit had to leave (a compare op waiting for
// the depth test, a feedback loop the device lacks) and the capabilities are the same.
TEST(DrawDynamicState, CommitIsSkippedOnlyWhileItWouldRecordNothing) {
    const auto commands = [](Vulkan::DynamicState state, const Vulkan::DynamicStateCaps& caps) {
        int count = 0;
        state.CommitWith(caps.depth_bounds, caps.color_write_mask, caps.feedback_loop,
                         [&](auto&&) { ++count; });
        return count;
    };
    const Vulkan::DynamicStateCaps caps{};
    Vulkan::DynamicStateCaps other_caps{};
    other_caps.feedback_loop = true;
    struct Step {
        const char* name;
        std::function<void(Vulkan::DynamicState&)> change;
        const Vulkan::DynamicStateCaps* caps;
        bool idle;
    };
    const vk::Viewport viewport{0, 0, 16, 16, 0, 1};
    const Step steps[] = {
        {"nothing changed", [](Vulkan::DynamicState&) {}, &caps, true},
        {"a new command buffer", [](Vulkan::DynamicState& s) { s.MarkAllDirty(); }, &caps, false},
        {"a viewport", [&](Vulkan::DynamicState& s) { s.SetViewports({&viewport, 1}); }, &caps,
         false},
        {"a value set again unchanged",
         [](Vulkan::DynamicState& s) { s.SetDepthCompareOp(vk::CompareOp::eLess); }, &caps, true},
        {"the depth test on", [](Vulkan::DynamicState& s) { s.SetDepthTestEnable(true); }, &caps,
         false},
        {"other capabilities", [](Vulkan::DynamicState&) {}, &other_caps, false},
    };
    Vulkan::DynamicState state;
    Vulkan::DrawDynamicStateMemo memo;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Each step starts from a commit that left the compare op and the feedback loop dirty.
        state.SetDepthTestEnable(false);
        state.SetDepthCompareOp(vk::CompareOp::eLess);
        state.SetFeedbackLoopEnabled(true);
        state.CommitWith(caps.depth_bounds, caps.color_write_mask, caps.feedback_loop,
                         [](auto&&) {});
        memo.NoteCommit(state, caps);
        ASSERT_NE(state.DirtyBits(), 0u);
        step.change(state);
        EXPECT_EQ(memo.CommitIdle(state, *step.caps), step.idle);
        if (memo.CommitIdle(state, *step.caps)) {
            EXPECT_EQ(commands(state, *step.caps), 0);
        } else {
            EXPECT_GT(commands(state, *step.caps), 0);
        }
    }
}

} // namespace draw_state_test

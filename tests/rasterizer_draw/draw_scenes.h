#pragma once
// Draw scenes on lavapipe through the whole path: a real rasterizer attached to a real command
// processor, over guest memory of the runtime at a fixed place below 4 GiB. Its page manager
// records protections without applying them: a scene writes guest data before the run that first
// reads it, or later through HostWrite, which takes the write fault the recorded protection calls
// for (a plain store would go unseen where the GPU holds the page's newest bytes). A scene may have
// the page manager protect pages for real instead; its stores then fault as a game's do. A scene
// writes its programs (llvm-mc-14 words or the built-in shaders), buffers and textures into guest
// memory, builds a DCB with the GnmDriver packet builders and a few raw register packets, submits
// it to the command-processor thread, waits until the DCB's last packet has written a label and
// reads the colour target back from the texture cache. Pixels are compared with CPU references by
// the tests. Reused by the guest-program and draw-pipe tests.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver_builtin_programs.h"
#include "core/libraries/gnmdriver/gnmdriver_draw.h"
#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"
#include "platform/exceptions.h"
#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/gpu_memory_notices.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "tests/support/pm4_writer.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/texture_cache/texture_cache.h"
#include "tests/support/hang_bound.h"

namespace DrawScenes {

namespace Gnm = Libraries::GnmDriver;
using Op = AmdGpu::PM4ItOpcode;
using Pixel = std::array<uint8_t, 4>;

inline constexpr uint64_t kMiB = 1024 * 1024;
// The guest range the runtime manages; the scene's own memory is mapped at a fixed place in
// it, the built-in shaders go wherever the runtime puts them.
inline constexpr uint64_t kRangeBase = 0x58000000;
inline constexpr uint64_t kRangeSize = 64 * kMiB;
inline constexpr uint64_t kSceneBase = kRangeBase + 32 * kMiB;
inline constexpr uint64_t kSceneSize = 16 * kMiB;
inline constexpr uint64_t kSceneDirectOffset = 32 * kMiB;

// Places in the scene's memory.
inline constexpr uint64_t kProgramArea = kSceneBase;             // 4 KiB per program
inline constexpr uint64_t kTargetArea = kSceneBase + 1 * kMiB;   // colour targets, 256 KiB each
inline constexpr uint64_t kTextureArea = kSceneBase + 4 * kMiB;  // textures
inline constexpr uint64_t kBufferArea = kSceneBase + 6 * kMiB;   // vertex, index, descriptors
inline constexpr uint64_t kLabelArea = kSceneBase + 8 * kMiB;    // completion labels
inline constexpr uint64_t kGate = kLabelArea + 0x2000;           // RunGated's gate word

// Registers the scenes write by their published names.
namespace Regs {
inline constexpr uint32_t DB_RENDER_CONTROL = 0xA000;
inline constexpr uint32_t PA_SC_SCREEN_SCISSOR_TL = 0xA00C;
inline constexpr uint32_t DB_DEPTH_CLEAR = 0xA00B;
inline constexpr uint32_t DB_Z_INFO = 0xA010;
inline constexpr uint32_t PA_SC_WINDOW_OFFSET = 0xA080;
inline constexpr uint32_t PA_SC_WINDOW_SCISSOR_TL = 0xA081;
inline constexpr uint32_t CB_TARGET_MASK = 0xA08E;
inline constexpr uint32_t PA_SC_GENERIC_SCISSOR_TL = 0xA090;
inline constexpr uint32_t PA_SC_VPORT_SCISSOR_0_TL = 0xA094;
inline constexpr uint32_t PA_SC_VPORT_ZMIN_0 = 0xA0B4;
inline constexpr uint32_t PA_CL_VPORT_XSCALE = 0xA10F;
inline constexpr uint32_t SPI_PS_INPUT_CNTL_0 = 0xA191;
inline constexpr uint32_t CB_BLEND0_CONTROL = 0xA1E0;
inline constexpr uint32_t DB_DEPTH_CONTROL = 0xA200;
inline constexpr uint32_t CB_COLOR_CONTROL = 0xA202;
inline constexpr uint32_t PA_CL_CLIP_CNTL = 0xA204;
inline constexpr uint32_t PA_SU_SC_MODE_CNTL = 0xA205;
inline constexpr uint32_t PA_CL_VTE_CNTL = 0xA206;
inline constexpr uint32_t PA_SC_MODE_CNTL_0 = 0xA292;
inline constexpr uint32_t VGT_INDX_OFFSET = 0xA102;
inline constexpr uint32_t CB_COLOR0_BASE = 0xA318;
inline constexpr uint32_t SPI_SHADER_USER_DATA_PS_0 = 0x2C0C;
inline constexpr uint32_t SPI_SHADER_USER_DATA_VS_0 = 0x2C4C;
inline constexpr uint32_t VGT_PRIMITIVE_TYPE = 0xC242;
} // namespace Regs

// A reference pixel that is not checked (its centre lies on an edge).
inline constexpr Pixel kAnyPixel{1, 2, 3, 4};

inline constexpr uint32_t kPrimTriangleList = 4;
inline constexpr uint32_t kPrimTriangleStrip = 6;

// An RGBA8 unorm colour target laid out linearly (tile mode 8, display linear aligned).
struct ColorTarget {
    uint64_t address = kTargetArea;
    uint32_t width = 32;
    uint32_t height = 32;
    uint64_t cmask = 0; // fast-clear metadata address, 0: none
    uint32_t clear_word0 = 0;
    uint32_t samples_log2 = 0;

    uint64_t Bytes() const { return uint64_t{width} * height * 4; }
};

// The 13 colour-block registers of an RGBA8 target.
inline std::array<uint32_t, 13> ColorBlock(const ColorTarget& target) {
    std::array<uint32_t, 13> block{};
    block[0] = static_cast<uint32_t>(target.address >> 8);
    block[1] = target.width / 8 - 1;                                   // PITCH tile max
    block[2] = target.width * target.height / 64 - 1;                  // SLICE tile max
    block[3] = 0;                                                      // VIEW: slice 0
    block[4] = 10u << 2 | (target.cmask != 0 ? 1u << 13 : 0u);         // 8_8_8_8 unorm
    block[5] = 8 | target.samples_log2 << 12 | target.samples_log2 << 15; // linear, samples
    block[7] = static_cast<uint32_t>(target.cmask >> 8);
    block[11] = target.clear_word0;
    return block;
}

// Writes the packets a GnmDriver packet builder produces into the writer.
template <typename Builder>
void AppendBuilt(TestSupport::Pm4Writer& dcb, uint32_t run, Builder&& build) {
    std::vector<uint32_t> words(run, 0);
    const int32_t result = build(words.data(), run);
    ASSERT_EQ(result, 0) << "a GnmDriver packet builder refused its arguments";
    dcb.words.insert(dcb.words.end(), words.begin(), words.end());
}

// A float register value.
inline uint32_t F(float value) {
    return std::bit_cast<uint32_t>(value);
}

// The state every scene sets: one RGBA8 target, a viewport over (x, y, w, h) of it, scissors
// over the whole target, no depth, no blending, no culling, the copy raster operation.
struct SceneState {
    ColorTarget target;
    int32_t viewport_x = 0;
    int32_t viewport_y = 0;
    uint32_t viewport_width = 32;
    uint32_t viewport_height = 32;
    uint32_t primitive = kPrimTriangleList;
};

inline void WriteSceneState(TestSupport::Pm4Writer& dcb, const SceneState& s) {
    const uint32_t br = s.target.width | s.target.height << 16;
    // The builders follow a target's setup with a hint NOP (0: no extent hint).
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE, ColorBlock(s.target)).Hint(0);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_TARGET_MASK, {0xF});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR_CONTROL, {1u << 4 | 0xCCu << 16});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_BLEND0_CONTROL, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_RENDER_CONTROL, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_Z_INFO, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SU_SC_MODE_CNTL, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_CL_CLIP_CNTL, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_MODE_CNTL_0, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_SCREEN_SCISSOR_TL, {0, br});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_WINDOW_OFFSET, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_WINDOW_SCISSOR_TL, {1u << 31, br});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_GENERIC_SCISSOR_TL, {1u << 31, br});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_VPORT_SCISSOR_0_TL, {0, br});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_VPORT_ZMIN_0, {F(0.0f), F(1.0f)});
    const float half_w = static_cast<float>(s.viewport_width) / 2;
    const float half_h = static_cast<float>(s.viewport_height) / 2;
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_CL_VPORT_XSCALE,
            {F(half_w), F(static_cast<float>(s.viewport_x) + half_w), F(half_h),
             F(static_cast<float>(s.viewport_y) + half_h), F(1.0f), F(0.0f)});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_CL_VTE_CNTL, {0x43F});
    dcb.Set(Op::IT_SET_UCONFIG_REG, Regs::VGT_PRIMITIVE_TYPE, {s.primitive});
}

// The register blocks of a vertex shader exporting the position and one parameter, and of a
// pixel shader writing 32-bit floats to MRT0 and interpolating `interpolated` parameters.
inline Gnm::VsRegisterBlock VsBlock(uint64_t address, uint32_t user_sgprs) {
    return {static_cast<uint32_t>(address >> 8), 0, 0x000C0000, user_sgprs << 1, 0, 4, 0};
}
inline Gnm::PsRegisterBlock PsBlock(uint64_t address, uint32_t user_sgprs,
                                    uint32_t interpolated) {
    return {static_cast<uint32_t>(address >> 8), 0, 0x000C0000, user_sgprs << 1, 0, 9, 2, 2,
            interpolated, 0, 0x10, 0xF};
}
inline void SetVsShader(TestSupport::Pm4Writer& dcb, const Gnm::VsRegisterBlock& block) {
    AppendBuilt(dcb, Gnm::kVsShaderRun, [&](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetVsShader(cmd, size, &block, 0);
    });
}
inline void SetPsShader(TestSupport::Pm4Writer& dcb, const Gnm::PsRegisterBlock& block) {
    AppendBuilt(dcb, Gnm::kPsShaderRun, [&](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetPsShader(cmd, size, &block);
    });
}
inline void DrawAuto(TestSupport::Pm4Writer& dcb, uint32_t count) {
    AppendBuilt(dcb, 7, [&](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmDrawIndexAuto(cmd, size, count, 0);
    });
}
// 16-bit indices at `address`, `count` of them in the buffer; then a draw of `count` indices
// from `first` on.
inline void DrawIndexOffset(TestSupport::Pm4Writer& dcb, uint64_t address, uint32_t size,
                            uint32_t first, uint32_t count) {
    dcb.Packet(Op::IT_INDEX_TYPE, {0});
    dcb.Packet(Op::IT_INDEX_BASE,
               {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32)});
    dcb.Packet(Op::IT_INDEX_BUFFER_SIZE, {size});
    AppendBuilt(dcb, 9, [&](uint32_t* cmd, uint32_t words) {
        return Gnm::sceGnmDrawIndexOffset(cmd, words, first, count, 0);
    });
}
inline void SetUserData(TestSupport::Pm4Writer& dcb, uint32_t first_reg,
                        std::span<const uint32_t> words) {
    dcb.Set(Op::IT_SET_SH_REG, first_reg, words);
}

// A V# of `records` two-float elements at `address` (stride 8, format 32_32 float).
inline std::array<uint32_t, 4> PositionSharp(uint64_t address, uint32_t records) {
    return {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32) | 8u << 16,
            records, 4 | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 11u << 15};
}
// The vertex user data of vs_fetch_position: the fetch shader's address in s[2:3], the V# it
// loads through in s[8:11].
inline std::array<uint32_t, 12> FetchUserData(uint64_t fetch,
                                              const std::array<uint32_t, 4>& vsharp) {
    std::array<uint32_t, 12> user{};
    user[2] = static_cast<uint32_t>(fetch);
    user[3] = static_cast<uint32_t>(fetch >> 32);
    std::copy(vsharp.begin(), vsharp.end(), user.begin() + 8);
    return user;
}
// A T# of a linear RGBA8 unorm 2D texture of width x height texels (pitch = width).
inline std::array<uint32_t, 8> TextureSharp(uint64_t address, uint32_t width, uint32_t height) {
    return {static_cast<uint32_t>(address >> 8),
            static_cast<uint32_t>(address >> 40) | 10u << 20,
            (width - 1) | (height - 1) << 14,
            4 | 5u << 3 | 6u << 6 | 7u << 9 | 8u << 20 | 9u << 28,
            (width - 1) << 13,
            0,
            0,
            0};
}
// An S# with point filtering that clamps to the last texel.
inline constexpr std::array<uint32_t, 4> kPointClampSampler{2 | 2u << 3 | 2u << 6, 0, 0, 0};

// One triangle in each quadrant of the target, as x, y pairs.
inline constexpr std::array<std::array<float, 6>, 4> kQuadrantTriangles{{
    {-0.9f, -0.9f, 0.1f, -0.9f, -0.9f, 0.1f},
    {0.9f, -0.9f, 0.9f, 0.1f, -0.1f, -0.9f},
    {-0.9f, 0.9f, -0.1f, 0.9f, -0.9f, -0.1f},
    {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f},
}};

// Two floats per vertex, written to guest memory.
inline void PutPositions(uint64_t address, std::initializer_list<float> xy) {
    std::memcpy(reinterpret_cast<void*>(address), xy.begin(), xy.size() * sizeof(float));
}
inline void PutIndices(uint64_t address, std::initializer_list<uint16_t> indices) {
    std::memcpy(reinterpret_cast<void*>(address), indices.begin(),
                indices.size() * sizeof(uint16_t));
}

// Triangle `slot` (of 16, from kBufferArea) with its corners at depth z; answers its vertices'
// address. Written before the first run: the test page manager does not protect pages, so the
// caches would not see a later plain CPU write (HostWrite makes one they see).
inline uint64_t PutTriangleAtDepth(uint32_t slot, const std::array<float, 6>& xy, float z) {
    const std::array<float, 9> xyz{xy[0], xy[1], z, xy[2], xy[3], z, xy[4], xy[5], z};
    const uint64_t at = kBufferArea + uint64_t{slot} * 64;
    std::memcpy(reinterpret_cast<void*>(at), xyz.data(), sizeof(xyz));
    return at;
}
// One draw of the three vertices at `vertices` (vs_buffer_position_z: three floats each, stride
// 12, format 32_32_32 float) in a colour (ps_user_colour's user data).
inline void DrawColouredTriangle(TestSupport::Pm4Writer& dcb, uint64_t vertices,
                                 const uint32_t* colour) {
    const std::array<uint32_t, 4> sharp{static_cast<uint32_t>(vertices), 12u << 16, 3,
                                        4 | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 13u << 15};
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, sharp);
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, std::span(colour, 4));
    DrawAuto(dcb, 3);
}
// A 32-bit float depth target of side x side texels with its read and write bases, cleared to
// `clear` when a clear is asked for; depth runs from 0 to 1.
inline void SetDepthTarget(TestSupport::Pm4Writer& dcb, uint64_t read, uint64_t write,
                           uint32_t side, float clear) {
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_CL_CLIP_CNTL, {1u << 19});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_Z_INFO, {3});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_Z_INFO + 1,
            {0, static_cast<uint32_t>(read >> 8), 0, static_cast<uint32_t>(write >> 8), 0,
             (side / 8 - 1) | (side / 8 - 1) << 11, side * side / 64 - 1});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CLEAR, {F(clear)});
}

// The built-in vertex shader 0 and pixel shader 0 as a 4-vertex strip: a zero rectangle over
// (x, y, w, h) of the target.
inline void BuiltinRectangle(TestSupport::Pm4Writer& dcb, SceneState state, int32_t x, int32_t y,
                             uint32_t w, uint32_t h) {
    state.primitive = kPrimTriangleStrip;
    state.viewport_x = x;
    state.viewport_y = y;
    state.viewport_width = w;
    state.viewport_height = h;
    WriteSceneState(dcb, state);
    AppendBuilt(dcb, Gnm::kVsShaderRun, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetEmbeddedVsShader(cmd, size, 0);
    });
    AppendBuilt(dcb, Gnm::kPsShaderRun, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetEmbeddedPsShader(cmd, size, 0);
    });
    DrawAuto(dcb, 4);
}

// A program's words, assembled at build time by llvm-mc-14 for bonaire.
inline std::vector<uint32_t> ProgramWords(const char* name) {
    std::ifstream file(std::filesystem::path(DRAW_SCENE_PROGRAM_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The GPU side's fault handlers, offered access faults as the runtime offers them: those
// registered (the page manager's, by a scene that protects pages for real), then the SRT
// walkers', so that a table read of an unmapped guest page reads zero instead of ending the
// process.
inline Platform::ExceptionDisposition ForwardSceneFaults(Platform::ExceptionRecord* record,
                                                         Platform::ThreadContext* context) {
    if (record->code == Platform::kExceptionAccessViolation && record->parameter_count >= 2 &&
        (duskrend_gpu_handle_fault(record, context, record->parameters[1]) != 0 ||
         Shader::SrtWalkerSignalHandler(context, record->parameters[1]))) {
        return Platform::ExceptionDisposition::ContinueExecution;
    }
    return Platform::ExceptionDisposition::ContinueSearch;
}

class DrawSceneTest : public VulkanTest::RuntimeTest {
protected:
    // Switches read at construction (markers, the draw pipe) are set before this runs. A scene
    // places its programs and data in SetUpScene, after its base scene's, once the rasterizer
    // stands.
    void SetUpOnLavapipe() override {
        SetUpRasterizer();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        SetUpScene();
    }
    virtual void SetUpScene() {}
    void TearDownOnLavapipe() override {
        // Detached on the command-processor thread: after this function its pass ends without
        // the rasterizer, which may then go while the thread still runs.
        if (liverpool) {
            liverpool->SendCommand(
                [this] {
                    scheduler->Finish();
                    liverpool->AttachRasterizer(nullptr);
                },
                true);
        }
        rasterizer.reset();
        liverpool.reset();
        Core::MemoryManager::Instance().DetachForTest();
        Gnm::ForgetBuiltinProgramsForTesting();
        Shader::SetSrtGuestRange(kGuestRangeBase, kGuestRangeEnd);
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
        reset_direct_memory_for_test();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }

    // The guest range, direct memory, the built-in programs and the rasterizer.
    void SetUpRasterizer() {
        void* probe =
            mmap(reinterpret_cast<void*>(kRangeBase), kRangeSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe != reinterpret_cast<void*>(kRangeBase)) {
            GTEST_SKIP() << "host range at " << std::hex << kRangeBase << " is taken";
        }
        munmap(probe, kRangeSize);
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        guest_memory_reset_for_test(kRangeBase, kRangeBase + kRangeSize);
        reset_direct_memory_for_test();
        Gnm::ForgetBuiltinProgramsForTesting();
        // The built-in programs take their page first, from the start of direct memory.
        builtins = Gnm::PlaceBuiltinPrograms();
        ASSERT_NE(builtins, nullptr);
        for (const uint64_t address : builtins->address) {
            ASSERT_FALSE(address >= kSceneBase && address < kSceneBase + kSceneSize);
        }
        {
            GuestMemoryExclusive lock;
            uint64_t placed = kSceneBase;
            ASSERT_EQ(map_guest_range(&placed, kSceneSize, kProtCpuRead | kProtCpuWrite |
                                                               kProtGpuRead | kProtGpuWrite,
                                      kMapFixed, 0, RegionKind::Direct, 0, kSceneDirectOffset),
                      0u);
        }
        std::memset(reinterpret_cast<void*>(kSceneBase), 0, kSceneSize);
        // Shaders follow table pointers only into the guest range.
        Shader::SetSrtGuestRange(kRangeBase, kRangeBase + kRangeSize);
        static const bool walker_faults = [] {
            Platform::InstallExceptionHandlers(ForwardSceneFaults, nullptr);
            return true;
        }();
        (void)walker_faults;
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        // The scenes read records of short, repeated submissions: the pause would hide them.
        options.draw_preparation_always_on = true;
        options.page_impl = [this] {
            auto impl = std::make_unique<page_manager_test::RecordingImpl>(
                VideoCore::TrackedRange{0, 4ull << 30});
            pages = impl.get();
            return impl;
        };
        AddRasterizerHooks(options);
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          liverpool.get(), std::move(options));
    }
    // Lets a scene hook into the rasterizer before it is built (probes of the draw pipe).
    virtual void AddRasterizerHooks(Vulkan::Rasterizer::Options&) {}

    // A CPU write into guest memory the caches already read, as the running game makes it: a
    // page whose recorded protection forbids writing first takes the access fault the process's
    // handler hands to the page manager, then the bytes land. A scene whose page manager
    // protects pages for real (no recording) stores plainly and takes the real fault.
    void HostWrite(uint64_t address, const void* bytes, uint64_t size) {
        if (pages == nullptr) {
            std::memcpy(Guest(address), bytes, size);
            return;
        }
        const uint64_t end = address + size;
        for (uint64_t at = address; at < end;) {
            const uint64_t page = at & ~uint64_t{4095};
            const uint64_t run = std::min(end, page + 4096) - at;
            if ((PageProtection(page) & 2) == 0) {
                ASSERT_TRUE(rasterizer->GetPageManager().OnAccessFault(at, true, 0))
                    << "a write fault at " << std::hex << at << " was not taken";
                ASSERT_NE(PageProtection(page) & 2, 0) << "the fault left the page read-only";
            }
            std::memcpy(Guest(at), static_cast<const uint8_t*>(bytes) + (at - address), run);
            at += run;
        }
    }
    template <typename T>
    void HostWrite(uint64_t address, std::initializer_list<T> values) {
        HostWrite(address, values.begin(), values.size() * sizeof(T));
    }
    // The page's protection as the last recorded call left it (bit 0 read, bit 1 write).
    int PageProtection(uint64_t page) {
        std::lock_guard lock(pages->mutex);
        for (auto call = pages->calls.rbegin(); call != pages->calls.rend(); ++call) {
            if (page >= call->address && page < call->address + call->size) {
                return call->permission;
            }
        }
        return 3;
    }

    // Maps more guest memory (from the scene's part of direct memory) as a game's mapping call
    // does, and tells the GPU side.
    void MapSceneMemory(uint64_t address, uint64_t size) {
        {
            GuestMemoryExclusive lock;
            uint64_t placed = address;
            ASSERT_EQ(map_guest_range(&placed, size,
                                      kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite,
                                      kMapFixed, 0, RegionKind::Direct, 0,
                                      kSceneDirectOffset + (address - kSceneBase)),
                      0u);
        }
        deliver_gpu_memory_notifications();
    }
    // Every image the texture cache holds lies wholly in mapped guest memory.
    void ExpectImagesMapped() {
        VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
        VideoCore::TextureCache::CacheLock lock(cache);
        for (const VideoCore::ImageId id :
             cache.ImagesInRange(0, VideoCore::TextureCache::kAddressLimit)) {
            const VideoCore::ImageInfo& info = cache.ImageAt(id).info;
            EXPECT_EQ(clamp_to_mapped(info.guest_address, info.guest_size), info.guest_size)
                << std::hex << info.guest_address << " " << info.guest_size;
        }
    }

    template <typename T = uint8_t>
    static T* Guest(uint64_t address) {
        return reinterpret_cast<T*>(address);
    }

    // Copies a program with its binary-information record behind it; answers its address.
    uint64_t PlaceProgram(uint32_t slot, const std::vector<uint32_t>& code, uint64_t hash) {
        EXPECT_FALSE(code.empty());
        const uint64_t address = kProgramArea + uint64_t{slot} * 4096;
        std::memcpy(Guest(address), code.data(), code.size() * 4);
        auto* info = Guest<uint32_t>(address + code.size() * 4);
        std::memcpy(info, "OrbShdr", 7);
        Guest(address + code.size() * 4)[7] = 7;
        info[2] = static_cast<uint32_t>(code.size()) << 10 | 0x3FF;
        info[3] = 0;
        std::memcpy(info + 4, &hash, sizeof(hash));
        return address;
    }

    // A triangle over the target whose pixel shader loads 64 textures through a T# table in
    // guest memory: with the colour target the draw binds 65 images. Uses program slots 4-5.
    void SixtyFourImageDraw(TestSupport::Pm4Writer& dcb, const SceneState& state) {
        constexpr uint64_t kTable = kBufferArea + 0x4000;
        constexpr uint64_t kCorners = kBufferArea + 0x3000;
        for (uint32_t k = 0; k < 64; ++k) {
            const uint64_t texture = kTextureArea + uint64_t{k} * 256;
            std::memset(Guest(texture), 0x40, 256);
            const std::array<uint32_t, 8> tsharp = TextureSharp(texture, 8, 8);
            std::memcpy(Guest(kTable + uint64_t{k} * 32), tsharp.data(), 32);
        }
        const uint64_t vs = PlaceProgram(4, ProgramWords("vs_buffer_position"), 0x5EED0031);
        const uint64_t ps = PlaceProgram(5, ProgramWords("ps_64_images"), 0x5EED0032);
        PutPositions(kCorners, {-1, -1, 3, -1, -1, 3});
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 2, 0));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kCorners, 3));
        const std::array<uint32_t, 2> table{static_cast<uint32_t>(kTable),
                                            static_cast<uint32_t>(kTable >> 32)};
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, table);
        DrawAuto(dcb, 3);
    }

    // A target patterned in guest memory: texel (x, y) = (x * 8, y * 8, 0x55, 0xFF).
    static void PatternTarget(const ColorTarget& target) {
        for (uint32_t y = 0; y < target.height; ++y) {
            for (uint32_t x = 0; x < target.width; ++x) {
                const Pixel texel = PatternTexel(x, y);
                std::memcpy(Guest(target.address + (uint64_t{y} * target.width + x) * 4),
                            texel.data(), 4);
            }
        }
    }
    static Pixel PatternTexel(uint32_t x, uint32_t y) {
        return {static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8), 0x55, 0xFF};
    }

    // Submits the DCB, adds a label write at its end and waits (at most 20 s) until the command
    // processor has run every packet; then all recorded work is finished on the GPU.
    void Run(TestSupport::Pm4Writer& dcb) {
        const uint64_t label = kLabelArea + 8 * (++runs % 512);
        *Guest<uint32_t>(label) = 0;
        dcb.WriteData(label, {runs});
        liverpool->SubmitGraphics(dcb.span(), {});
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
        while (std::atomic_ref{*Guest<uint32_t>(label)}.load() != runs) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the DCB did not finish";
            std::this_thread::yield();
        }
        liverpool->SendCommand([this] { scheduler->Finish(); }, true);
    }

    // Submits the DCB behind a wait on the gate; with workers the gate opens once they have
    // prepared the submission, then the DCB runs to its end as Run's does.
    // `behind_gate`, when given, runs once the workers have prepared the DCB and before the
    // command-processor thread passes the gate: a change the prepared records cannot know.
    void RunGated(TestSupport::Pm4Writer& body, const std::function<void()>& behind_gate = {}) {
        *Guest<uint32_t>(kGate) = 0;
        TestSupport::Pm4Writer dcb;
        dcb.WaitMemory(kGate, 3, 1);
        dcb.words.insert(dcb.words.end(), body.words.begin(), body.words.end());
        const uint64_t label = kLabelArea + 8 * (++runs % 512);
        *Guest<uint32_t>(label) = 0;
        dcb.WriteData(label, {runs});
        liverpool->SubmitGraphics(dcb.span(), {});
        if (Vulkan::DrawPreparation* preparation = rasterizer->GetDrawPreparation()) {
            ASSERT_TRUE(preparation->WaitPrepared(liverpool->next_submission_sequence - 1,
                                                  std::chrono::steady_clock::now() +
                                                      TestSupport::kHangBound));
        }
        if (behind_gate) {
            behind_gate();
        }
        std::atomic_ref{*Guest<uint32_t>(kGate)}.store(1);
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
        while (std::atomic_ref{*Guest<uint32_t>(label)}.load() != runs) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the DCB did not finish";
            std::this_thread::yield();
        }
        liverpool->SendCommand([this] { scheduler->Finish(); }, true);
    }

    // Runs the DCB; with workers behind the gate, so that its draws take their pipelines from
    // the prepared records.
    void RunPrepared(TestSupport::Pm4Writer& body) {
        if (rasterizer->GetDrawPreparation() == nullptr) {
            Run(body);
        } else {
            RunGated(body);
        }
    }

    // The colour target's texels as the texture cache holds them, row by row.
    std::vector<Pixel> ReadTarget(const ColorTarget& target) {
        std::vector<Pixel> pixels(uint64_t{target.width} * target.height);
        const std::vector<uint32_t> words = ReadTargetWords(target, 4);
        std::memcpy(pixels.data(), words.data(), std::min(words.size() * 4, pixels.size() * 4));
        return pixels;
    }
    // The same for a target of texel_bytes bytes a texel, as words.
    std::vector<uint32_t> ReadTargetWords(const ColorTarget& target, uint32_t texel_bytes) {
        std::vector<uint32_t> words;
        const uint64_t bytes = uint64_t{target.width} * target.height * texel_bytes;
        liverpool->SendCommand(
            [&] {
                VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
                const uint32_t id = cache.FindImageFromRange(target.address, bytes, false);
                ASSERT_NE(id, 0xFFFFFFFFu) << "no image at the target's address";
                auto out = MakeBuffer(bytes);
                runtime->DownloadImage(&cache.GetImage(id), out.get(),
                                       MipRegions(target.width, target.height, 1));
                runtime->FlushBarriers();
                scheduler->Finish();
                words = Words(*out);
            },
            true);
        return words;
    }

    const Gnm::BuiltinProgramAddresses* builtins = nullptr;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    page_manager_test::RecordingImpl* pages = nullptr; // owned by the rasterizer's page manager
    uint32_t runs = 0;
};

// Scenes of vs_buffer_position (positions through a V# in its user data) in program slot 0 and
// ps_user_colour (the colour of its user data) in slot 1; a scene's own SetUpScene adds its setup
// after this one's.
class BufferColourSceneTest : public DrawSceneTest {
protected:
    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0001);
        ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED0002);
    }

    uint64_t vs = 0;
    uint64_t ps = 0;
};

// Where the centre of pixel (x, y) of a w x h viewport lies against a triangle given in NDC
// (x0, y0, x1, y1, x2, y2): 1 inside, 0 outside, -1 too close to an edge to call.
inline int InsideTriangle(const std::array<float, 6>& t, uint32_t x, uint32_t y, uint32_t w,
                          uint32_t h) {
    const double px = (x + 0.5) / w * 2 - 1;
    const double py = (y + 0.5) / h * 2 - 1;
    const auto edge = [&](int a, int b) {
        const double ax = t[2 * a], ay = t[2 * a + 1], bx = t[2 * b], by = t[2 * b + 1];
        const double length = std::hypot(bx - ax, by - ay);
        return ((bx - ax) * (py - ay) - (by - ay) * (px - ax)) / length;
    };
    const double e0 = edge(0, 1), e1 = edge(1, 2), e2 = edge(2, 0);
    // Closer than a tenth of a pixel to an edge: the rasterizer's rule decides.
    const double margin = 0.2 / std::max(w, h);
    if (std::min({std::abs(e0), std::abs(e1), std::abs(e2)}) < margin) {
        return -1;
    }
    return (e0 > 0 && e1 > 0 && e2 > 0) || (e0 < 0 && e1 < 0 && e2 < 0) ? 1 : 0;
}

// Counts the pixels that differ from the reference, and prints the first few.
inline size_t CountMismatches(const std::vector<Pixel>& picture, uint32_t width,
                              const std::function<Pixel(uint32_t x, uint32_t y)>& expected,
                              int tolerance = 0) {
    size_t mismatches = 0;
    for (size_t i = 0; i < picture.size(); ++i) {
        const uint32_t x = static_cast<uint32_t>(i % width);
        const uint32_t y = static_cast<uint32_t>(i / width);
        const Pixel want = expected(x, y);
        if (want == kAnyPixel) {
            continue;
        }
        bool same = true;
        for (size_t c = 0; c < 4; ++c) {
            same &= std::abs(int{picture[i][c]} - int{want[c]}) <= tolerance;
        }
        if (!same && ++mismatches <= 4) {
            ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << int{picture[i][0]} << ","
                          << int{picture[i][1]} << "," << int{picture[i][2]} << ","
                          << int{picture[i][3]} << " expected " << int{want[0]} << ","
                          << int{want[1]} << "," << int{want[2]} << "," << int{want[3]};
        }
    }
    return mismatches;
}

} // namespace DrawScenes

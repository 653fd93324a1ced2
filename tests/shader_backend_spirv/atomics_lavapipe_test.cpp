// Emitter-built compute programs with shared memory and atomics, run on lavapipe with the
// validation layer on: the shared-memory clamp, the wrapping counters, the float minimum and
// maximum without float atomics, compare-exchange on raw bits, and shared memory moved to a
// storage buffer. Aliased shared views, which lavapipe cannot run, are checked as text.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/shared_memory_passes.h"
#include "tests/shader_backend_spirv/compute_runner.h"
#include "tests/shader_backend_spirv/program_builder.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

// A namespace of its own: the target builds in unity batches.
namespace ShaderRunTest::AtomicRun {
namespace {

// A written 2D R32 image with atomics, its T# in the binding.
Shader::ImageBinding AtomicImage(AmdGpu::NumberFormat number_format) {
    Shader::ImageBinding image;
    const auto sharp = EmitContextTest::ImageSharp(AmdGpu::TextureType::Color2D,
                                                   AmdGpu::DataFormat::Format32, number_format);
    std::copy(sharp.begin(), sharp.end(), image.sharp_dwords.begin());
    image.is_written = 1;
    image.is_atomic = 1;
    return image;
}

namespace IR = Shader::IR;
using EmitContextTest::ProgramBuilder;

constexpr uint32_t kLanes = 64;

uint32_t FloatBits(float value) {
    return std::bit_cast<uint32_t>(value);
}

void AddBuffer(Shader::Info& info, IR::Type types) {
    Shader::BufferBinding binding{};
    binding.used_types = types;
    binding.is_written = 1;
    info.buffers.push_back(binding);
}

using Body = std::function<void(IR::IREmitter&, const IR::U32& lane, const IR::U32& group)>;

class AtomicRunTest : public ComputeRunTest {
protected:
    // Builds one block around `body`, runs the stage's lowering `lower` (if any), emits with
    // the test's profile and runs `groups` groups of 64 lanes over `buffers`.
    std::vector<std::vector<uint32_t>> RunBody(ComputeStage& stage, const Body& body,
                                               const std::vector<std::vector<uint32_t>>& buffers,
                                               uint32_t groups = 1,
                                               const std::function<void(IR::Program&)>& lower =
                                                   {}) {
        ProgramBuilder builder{stage.info};
        IR::Block* const block = builder.Block();
        IR::IREmitter ir{*block};
        ir.Prologue();
        body(ir, ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex),
             ir.GetAttributeU32(IR::Attribute::WorkgroupId, 0));
        ir.Epilogue();
        builder.Return();
        if (lower) {
            builder.program.info = &stage.info;
            lower(builder.program);
        }
        const std::vector<uint32_t> words = Emit(builder.program, stage);
        return Run(words, stage, buffers, groups);
    }
};

IR::U32 At(IR::IREmitter& ir, const IR::U32& lane, uint32_t scale, uint32_t offset = 0) {
    return IR::U32{ir.IAdd(IR::U32{ir.IMul(lane, ir.Imm32(scale))}, ir.Imm32(offset))};
}

// 4096 bytes used as U32: 1024 elements and a spare. Accesses at or past byte 4096 land in the
// spare element, so they cannot corrupt the last real elements; 32-bit loads there read 0.
TEST_F(AtomicRunTest, SharedClampKeepsOutOfRangeAccessesInTheSpareElement) {
    ComputeStage stage;
    stage.runtime_info.cs_info.shared_memory_size = 4096;
    AddBuffer(stage.info, IR::Type::U32);
    const auto out = RunBody(
        stage,
        [](IR::IREmitter& ir, const IR::U32& lane, const IR::U32&) {
            // Lane i owns element 1023 - i and stores past the end at 4096 + 64 i.
            const IR::U32 own{ir.ISub(ir.Imm32(4092u), IR::U32{ir.IMul(lane, ir.Imm32(4u))})};
            ir.WriteShared(32, IR::U32{ir.IAdd(IR::U32{ir.IMul(lane, ir.Imm32(3u))}, ir.Imm32(1u))},
                           own);
            ir.WriteShared(32, ir.Imm32(0xBAD0BAD0u), At(ir, lane, 64, 4096));
            ir.Barrier();
            const IR::Value kept = ir.LoadShared(32, false, own);
            const IR::Value past = ir.LoadShared(32, false, At(ir, lane, 4, 4096));
            const IR::Value far = ir.LoadShared(32, false, ir.Imm32(0xFFFFFFFCu));
            ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 3), kept, {});
            ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 3, 1), past, {});
            ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 3, 2), far, {});
        },
        {std::vector<uint32_t>(3 * kLanes, 0xDEADBEEFu)});
    for (uint32_t i = 0; i < kLanes; ++i) {
        EXPECT_EQ(out[0][3 * i], 3 * i + 1) << i;
        EXPECT_EQ(out[0][3 * i + 1], 0u) << i;
        EXPECT_EQ(out[0][3 * i + 2], 0u) << i;
    }
}

struct CounterCase {
    const char* name;
    bool increment;
    uint32_t start;
    uint32_t wrap;
    uint32_t final_value; // after 64 operations
};

// GCN's INC stores 0 once the old value reaches the wrap operand; DEC stores the operand from
// 0 or from above it. 64 lanes hit one counter.
const CounterCase kCounterCases[] = {
    // 0 1 2 3 4 0 ...: a cycle of 5, 64 = 12 x 5 + 4.
    {"inc wrap 4", true, 0, 4, 4},
    // 0 4 3 2 1 0 ...
    {"dec wrap 4", false, 0, 4, 1},
    // Above the operand, DEC goes to it first: 10 4 3 2 1 0 4 ...: 63 more steps, 63 = 12x5+3.
    {"dec from above", false, 10, 4, 1},
    // Above the operand, INC wraps at once: 10 0 1 ...: 63 more steps from 0.
    {"inc from above", true, 10, 4, 3},
    // The immediate all-ones operand is the plain atomic (it wraps the same way).
    {"inc all ones", true, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x30},
    {"dec all ones", false, 0x10, 0xFFFFFFFFu, 0xFFFFFFD0u},
};

// The old values the lanes get back: the counter's sequence, in any order.
std::vector<uint32_t> ExpectedOldValues(const CounterCase& c) {
    std::vector<uint32_t> values;
    uint32_t v = c.start;
    for (uint32_t i = 0; i < kLanes; ++i) {
        values.push_back(v);
        if (c.increment) {
            v = v >= c.wrap ? 0 : v + 1;
        } else {
            v = (v == 0 || v > c.wrap) ? c.wrap : v - 1;
        }
    }
    EXPECT_EQ(v, c.final_value) << c.name;
    std::ranges::sort(values);
    return values;
}

TEST_F(AtomicRunTest, BufferIncrementAndDecrementWrapAtTheirOperand) {
    for (const CounterCase& c : kCounterCases) {
        SCOPED_TRACE(c.name);
        ComputeStage stage;
        AddBuffer(stage.info, IR::Type::U32);
        AddBuffer(stage.info, IR::Type::U32);
        const auto out = RunBody(
            stage,
            [&](IR::IREmitter& ir, const IR::U32& lane, const IR::U32&) {
                // A wrap read from memory takes the loop; the all-ones one stays immediate.
                const IR::U32 wrap = c.wrap == 0xFFFFFFFFu
                                         ? ir.Imm32(c.wrap)
                                         : IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u),
                                                                    ir.Imm32(1u), {})};
                const IR::Value old =
                    c.increment ? ir.BufferAtomicInc32(ir.Imm32(0u), ir.Imm32(0u), wrap, {})
                                : ir.BufferAtomicDec32(ir.Imm32(0u), ir.Imm32(0u), wrap, {});
                ir.StoreBufferU32(1, ir.Imm32(1u), lane, old, {});
            },
            {{c.start, c.wrap}, std::vector<uint32_t>(kLanes, 0xDEADBEEFu)});
        EXPECT_EQ(out[0][0], c.final_value);
        std::vector<uint32_t> olds = out[1];
        std::ranges::sort(olds);
        EXPECT_EQ(olds, ExpectedOldValues(c));
    }
}

TEST_F(AtomicRunTest, SharedIncrementAndDecrementWrapAtTheirOperand) {
    for (const CounterCase& c : kCounterCases) {
        SCOPED_TRACE(c.name);
        ComputeStage stage;
        stage.runtime_info.cs_info.shared_memory_size = 64;
        AddBuffer(stage.info, IR::Type::U32);
        const auto out = RunBody(
            stage,
            [&](IR::IREmitter& ir, const IR::U32& lane, const IR::U32&) {
                const IR::U32 wrap{ir.LoadBufferU32(1, ir.Imm32(0u), ir.Imm32(1u), {})};
                ir.WriteShared(32, IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), {})},
                               ir.Imm32(8u));
                ir.Barrier();
                const IR::Value old = c.increment ? ir.SharedAtomicInc32(ir.Imm32(8u), wrap, false)
                                                  : ir.SharedAtomicDec32(ir.Imm32(8u), wrap, false);
                ir.Barrier();
                ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 1, 2), old, {});
                ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 1, 2 + kLanes),
                                  ir.LoadShared(32, false, ir.Imm32(8u)), {});
            },
            {[&] {
                std::vector<uint32_t> words(2 + 2 * kLanes, 0xDEADBEEFu);
                words[0] = c.start;
                words[1] = c.wrap;
                return words;
            }()});
        std::vector<uint32_t> olds(out[0].begin() + 2, out[0].begin() + 2 + kLanes);
        std::ranges::sort(olds);
        EXPECT_EQ(olds, ExpectedOldValues(c));
        EXPECT_EQ(out[0][2 + kLanes], c.final_value);
    }
}

// Each lane applies one operation to its own stored float and returns the old value.
struct FloatMinMaxCase {
    float stored;
    float operand;
    bool is_max;
    float result;
};

const FloatMinMaxCase kFloatMinMaxCases[] = {
    {-1.0f, -2.0f, false, -2.0f}, // negative operand: unsigned maximum of the bits
    {3.0f, 2.0f, false, 2.0f},    // non-negative operand: signed minimum
    {2.0f, -1.0f, false, -1.0f},  {-1.0f, 2.0f, false, -1.0f}, {-2.0f, -1.0f, true, -1.0f},
    {3.0f, 2.0f, true, 3.0f},     {-1.0f, 2.0f, true, 2.0f},   {2.0f, -1.0f, true, 2.0f},
    {0.0f, -0.0f, false, -0.0f},  {-0.0f, 0.0f, true, 0.0f},   {-5.0f, -5.0f, true, -5.0f},
};

TEST_F(AtomicRunTest, BufferFloatMinAndMaxWithoutFloatAtomicsOrderByTheSign) {
    for (const bool native : {false, true}) {
        if (native && !Profile().supports_buffer_fp32_atomic_min_max) {
            continue;
        }
        profile.supports_buffer_fp32_atomic_min_max = native;
        // One program per operation; each lane works on its own element.
        for (const bool is_max : {false, true}) {
            SCOPED_TRACE(testing::Message() << (native ? "float atomics" : "integer fallback")
                                            << (is_max ? " max" : " min"));
            ComputeStage stage;
            AddBuffer(stage.info, native ? IR::Type::F32 : IR::Type::U32);
            AddBuffer(stage.info, IR::Type::U32);
            std::vector<uint32_t> stored(kLanes, 0);
            std::vector<uint32_t> operands(2 * kLanes, 0);
            for (size_t i = 0; i < std::size(kFloatMinMaxCases); ++i) {
                stored[i] = FloatBits(kFloatMinMaxCases[i].stored);
                operands[i] = FloatBits(kFloatMinMaxCases[i].operand);
            }
            const auto out = RunBody(
                stage,
                [&](IR::IREmitter& ir, const IR::U32& lane, const IR::U32&) {
                    const IR::F32 operand = ir.BitCastF32U32(
                        IR::U32{ir.LoadBufferU32(1, ir.Imm32(1u), lane, {})});
                    const IR::Value old =
                        is_max ? ir.BufferAtomicFMax32(ir.Imm32(0u), lane, operand, {})
                               : ir.BufferAtomicFMin32(ir.Imm32(0u), lane, operand, {});
                    ir.StoreBufferU32(1, ir.Imm32(1u), At(ir, lane, 1, kLanes),
                                      ir.BitCastU32F32(IR::F32{old}), {});
                },
                {stored, operands});
            for (size_t i = 0; i < std::size(kFloatMinMaxCases); ++i) {
                const FloatMinMaxCase& c = kFloatMinMaxCases[i];
                if (c.is_max != is_max) {
                    continue;
                }
                EXPECT_EQ(out[0][i], FloatBits(c.result)) << c.stored << " " << c.operand;
                EXPECT_EQ(out[1][kLanes + i], FloatBits(c.stored)) << "old value of row " << i;
            }
        }
    }
}

// Lane i works on texel (i % 8, i / 8) of an 8x8 image.
IR::Value TexelOf(IR::IREmitter& ir, const IR::U32& lane) {
    return ir.CompositeConstruct(ir.BitwiseAnd(lane, ir.Imm32(7u)),
                                 ir.ShiftRightLogical(lane, ir.Imm32(3u)));
}

// Without image float atomics the same sign rule runs on the texel's bits through one texel
// pointer per branch (on an integer image); with them, on a float image.
TEST_F(AtomicRunTest, ImageFloatMinAndMaxWithoutFloatAtomicsOrderByTheSign) {
    for (const bool native : {false, true}) {
        if (native && !Profile().supports_image_fp32_atomic_min_max) {
            continue;
        }
        profile.supports_image_fp32_atomic_min_max = native;
        for (const bool is_max : {false, true}) {
            SCOPED_TRACE(testing::Message() << (native ? "float atomics" : "integer fallback")
                                            << (is_max ? " max" : " min"));
            ComputeStage stage;
            AddBuffer(stage.info, IR::Type::U32);
            stage.info.images.push_back(
                AtomicImage(native ? AmdGpu::NumberFormat::Float : AmdGpu::NumberFormat::Uint));
            std::vector<uint32_t> operands(2 * kLanes, 0);
            run_images.assign(1, RunImage{.format = native ? vk::Format::eR32Sfloat
                                                           : vk::Format::eR32Uint,
                                          .width = 8,
                                          .height = 8});
            run_images[0].texels.assign(kLanes, 0);
            for (size_t i = 0; i < std::size(kFloatMinMaxCases); ++i) {
                run_images[0].texels[i] = FloatBits(kFloatMinMaxCases[i].stored);
                operands[i] = FloatBits(kFloatMinMaxCases[i].operand);
            }
            const auto out = RunBody(
                stage,
                [&](IR::IREmitter& ir, const IR::U32& lane, const IR::U32&) {
                    const IR::F32 operand = ir.BitCastF32U32(
                        IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u), lane, {})});
                    const IR::Value texel = TexelOf(ir, lane);
                    const IR::Value old =
                        is_max ? ir.ImageAtomicFMax32(ir.Imm32(0u), texel, operand, {})
                               : ir.ImageAtomicFMin32(ir.Imm32(0u), texel, operand, {});
                    ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 1, kLanes),
                                      ir.BitCastU32F32(IR::F32{old}), {});
                },
                {operands});
            for (size_t i = 0; i < std::size(kFloatMinMaxCases); ++i) {
                const FloatMinMaxCase& c = kFloatMinMaxCases[i];
                if (c.is_max != is_max) {
                    continue;
                }
                EXPECT_EQ(run_images[0].texels[i], FloatBits(c.result))
                    << c.stored << " " << c.operand;
                EXPECT_EQ(out[0][kLanes + i], FloatBits(c.stored)) << "old value of row " << i;
            }
        }
    }
}

TEST_F(AtomicRunTest, ImageIntegerAtomicsThroughTexelPointers) {
    ComputeStage stage;
    AddBuffer(stage.info, IR::Type::U32);
    stage.info.images.push_back(AtomicImage(AmdGpu::NumberFormat::Uint));
    // Row 8 holds the counter all lanes add to.
    run_images.assign(1, RunImage{.width = 8, .height = 9});
    for (uint32_t i = 0; i < kLanes; ++i) {
        run_images[0].texels.push_back(i % 2 == 0 ? i : 1000 + i);
    }
    run_images[0].texels.resize(kLanes + 8, 0);
    const auto out = RunBody(
        stage,
        [&](IR::IREmitter& ir, const IR::U32& lane, const IR::U32&) {
            const IR::Value texel = TexelOf(ir, lane);
            // Even texels hold their lane id and swap to 500 + lane; odd ones do not match.
            const IR::Value swapped = ir.ImageAtomicCmpSwap32(
                ir.Imm32(0u), texel, ir.IAdd(lane, ir.Imm32(500u)), lane, {});
            const IR::Value maxed = ir.ImageAtomicUMax32(ir.Imm32(0u), texel, ir.Imm32(510u), {});
            ir.ImageAtomicIAdd32(ir.Imm32(0u), ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(8u)),
                                 ir.Imm32(1u), {});
            ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 2), swapped, {});
            ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 2, 1), maxed, {});
        },
        {std::vector<uint32_t>(2 * kLanes, 0xDEADBEEFu)});
    for (uint32_t i = 0; i < kLanes; ++i) {
        SCOPED_TRACE(i);
        const uint32_t initial = i % 2 == 0 ? i : 1000 + i;
        const uint32_t after_swap = i % 2 == 0 ? 500 + i : initial;
        EXPECT_EQ(out[0][2 * i], initial);
        EXPECT_EQ(out[0][2 * i + 1], after_swap);
        EXPECT_EQ(run_images[0].texels[i], std::max(after_swap, 510u));
    }
    EXPECT_EQ(run_images[0].texels[kLanes], kLanes);
}

// A signed image keeps its format: the atomics go through a signed texel pointer, same bits.
TEST_F(AtomicRunTest, ImageIntegerAtomicsOnASignedImage) {
    ComputeStage stage;
    AddBuffer(stage.info, IR::Type::U32);
    stage.info.images.push_back(AtomicImage(AmdGpu::NumberFormat::Sint));
    run_images.assign(1, RunImage{.format = vk::Format::eR32Sint, .width = 8, .height = 9});
    for (uint32_t i = 0; i < kLanes; ++i) {
        run_images[0].texels.push_back(static_cast<uint32_t>(static_cast<int32_t>(i) - 32));
    }
    run_images[0].texels.resize(kLanes + 8, 0);
    const auto out = RunBody(
        stage,
        [&](IR::IREmitter& ir, const IR::U32& lane, const IR::U32&) {
            const IR::Value texel = TexelOf(ir, lane);
            // Texels below -5 become -5; lane 0's -32 is swapped for 7 first.
            const IR::Value swapped = ir.ImageAtomicCmpSwap32(
                ir.Imm32(0u), texel, ir.Imm32(7u), ir.Imm32(static_cast<uint32_t>(-32)), {});
            const IR::Value maxed = ir.ImageAtomicSMax32(
                ir.Imm32(0u), texel, ir.Imm32(static_cast<uint32_t>(-5)), {});
            ir.ImageAtomicIAdd32(ir.Imm32(0u), ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(8u)),
                                 ir.Imm32(static_cast<uint32_t>(-1)), {});
            ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 2), swapped, {});
            ir.StoreBufferU32(1, ir.Imm32(0u), At(ir, lane, 2, 1), maxed, {});
        },
        {std::vector<uint32_t>(2 * kLanes, 0xDEADBEEFu)});
    for (uint32_t i = 0; i < kLanes; ++i) {
        SCOPED_TRACE(i);
        const int32_t initial = static_cast<int32_t>(i) - 32;
        const int32_t after_swap = i == 0 ? 7 : initial;
        EXPECT_EQ(static_cast<int32_t>(out[0][2 * i]), initial);
        EXPECT_EQ(static_cast<int32_t>(out[0][2 * i + 1]), after_swap);
        EXPECT_EQ(static_cast<int32_t>(run_images[0].texels[i]), std::max(after_swap, -5));
    }
    EXPECT_EQ(static_cast<int32_t>(run_images[0].texels[kLanes]), -static_cast<int32_t>(kLanes));
}

// The compare is on the raw bits: -0.0 does not match 0.0, a NaN matches its own bits.
TEST_F(AtomicRunTest, FloatCompareExchangeComparesRawBits) {
    const float nan = std::bit_cast<float>(0x7FC00001u);
    const struct {
        float stored;
        float compare;
        bool swaps;
    } cases[] = {{0.0f, -0.0f, false}, {-0.0f, -0.0f, true}, {nan, nan, true},
                 {1.0f, 1.0f, true},   {1.0f, 2.0f, false}};
    ComputeStage stage;
    AddBuffer(stage.info, IR::Type::U32);
    AddBuffer(stage.info, IR::Type::U32);
    std::vector<uint32_t> stored(kLanes, 0);
    std::vector<uint32_t> compares(2 * kLanes, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        stored[i] = FloatBits(cases[i].stored);
        compares[i] = FloatBits(cases[i].compare);
    }
    const auto out = RunBody(
        stage,
        [&](IR::IREmitter& ir, const IR::U32& lane, const IR::U32&) {
            const IR::F32 compare =
                ir.BitCastF32U32(IR::U32{ir.LoadBufferU32(1, ir.Imm32(1u), lane, {})});
            const IR::Value old = ir.BufferAtomicFCmpSwap32(ir.Imm32(0u), lane, ir.Imm32(5.0f),
                                                            compare, {});
            ir.StoreBufferU32(1, ir.Imm32(1u), At(ir, lane, 1, kLanes),
                              ir.BitCastU32F32(IR::F32{old}), {});
        },
        {stored, compares});
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(out[0][i], cases[i].swaps ? FloatBits(5.0f) : FloatBits(cases[i].stored)) << i;
        EXPECT_EQ(out[1][kLanes + i], FloatBits(cases[i].stored)) << i;
    }
}

// Shared memory past the device's 32 KiB runs from a storage buffer, one slice per workgroup:
// lanes exchange words at the top of a 40 KiB layout through it.
TEST_F(AtomicRunTest, SharedMemoryOverTheDeviceLimitRunsFromStorage) {
    constexpr uint32_t kShared = 40 * 1024;
    constexpr uint32_t kGroups = 3;
    ASSERT_LT(Profile().max_shared_memory_size, kShared);
    ComputeStage stage;
    stage.runtime_info.cs_info.shared_memory_size = kShared;
    AddBuffer(stage.info, IR::Type::U32);
    const auto out = RunBody(
        stage,
        [](IR::IREmitter& ir, const IR::U32& lane, const IR::U32& group) {
            const IR::U32 value{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(1000u))}, lane)};
            ir.WriteShared(32, value, At(ir, lane, 4, kShared - 4 * kLanes));
            ir.SharedAtomicIAdd(ir.Imm32(kShared - 4 * kLanes - 4), ir.Imm32(1u), false);
            ir.DeviceMemoryBarrier();
            ir.Barrier();
            const IR::U32 mirror{ir.ISub(ir.Imm32(kLanes - 1), lane)};
            const IR::Value read =
                ir.LoadShared(32, false, At(ir, mirror, 4, kShared - 4 * kLanes));
            const IR::U32 slot{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(kLanes + 1))}, lane)};
            ir.StoreBufferU32(1, ir.Imm32(0u), slot, read, {});
            ir.StoreBufferU32(1, ir.Imm32(0u),
                              IR::U32{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(kLanes + 1))},
                                              ir.Imm32(kLanes))},
                              ir.LoadShared(32, false, ir.Imm32(kShared - 4 * kLanes - 4)), {});
        },
        {std::vector<uint32_t>(kGroups * (kLanes + 1), 0xDEADBEEFu)}, kGroups,
        [&](IR::Program& program) {
            Shader::Optimization::LowerSharedMemoryWidths(program, Profile());
            Shader::Optimization::SharedMemoryToStoragePass(program, stage.runtime_info,
                                                            Profile());
        });
    ASSERT_EQ(stage.info.buffers.size(), 2u);
    EXPECT_EQ(stage.info.buffers[1].buffer_kind, Shader::BufferKind::SharedMemory);
    for (uint32_t g = 0; g < kGroups; ++g) {
        for (uint32_t i = 0; i < kLanes; ++i) {
            EXPECT_EQ(out[0][g * (kLanes + 1) + i], g * 1000 + kLanes - 1 - i) << g << " " << i;
        }
        // The counter word was not written before the atomics: the slice starts zeroed.
        EXPECT_EQ(out[0][g * (kLanes + 1) + kLanes], kLanes) << g;
    }
    // Each group used its own slice: the buffer holds every group's words.
    const std::vector<uint32_t>& slices = out[1];
    ASSERT_EQ(slices.size(), size_t{kGroups} * kShared / 4);
    for (uint32_t g = 0; g < kGroups; ++g) {
        EXPECT_EQ(slices[(g + 1) * kShared / 4 - 1], g * 1000 + kLanes - 1) << g;
    }
}

// Two widths of shared memory alias through Block structs (0 first in every access chain);
// one width indexes its plain array. Lavapipe has no explicit workgroup layout, so the aliased
// form is checked by the validator and as text only.
TEST_F(AtomicRunTest, AliasedSharedViewsIndexThroughTheirBlockMember) {
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "U16 and U32" : "U32 only");
        profile.supports_workgroup_explicit_memory_layout = true;
        ComputeStage stage;
        stage.runtime_info.cs_info.shared_memory_size = 256;
        AddBuffer(stage.info, IR::Type::U32);
        ProgramBuilder builder{stage.info};
        IR::Block* const block = builder.Block();
        IR::IREmitter ir{*block};
        ir.Prologue();
        const IR::U32 lane = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
        const IR::U32 address{ir.IMul(lane, ir.Imm32(4u))};
        ir.WriteShared(32, lane, address);
        ir.Barrier();
        IR::U32 value{ir.LoadShared(32, false, address)};
        if (mixed) {
            value = IR::U32{ir.UConvert(32, ir.LoadShared(16, false, address))};
        }
        ir.StoreBufferU32(1, ir.Imm32(0u), lane, value, {});
        ir.Epilogue();
        builder.Return();
        const std::vector<uint32_t> words = Emit(builder.program, stage);
        const std::string text = SpirvTestTools::Disassemble(words);
        // Access chains into each view: (0, index) when aliased, (index) alone otherwise.
        const auto chains = [&](const char* name) {
            std::smatch id;
            EXPECT_TRUE(std::regex_search(
                text, id, std::regex{std::string{"OpName (%\\d+) \""} + name + "\""}))
                << name;
            const std::regex chain{"OpAccessChain %\\d+ " + id[1].str() + "((?: %\\d+)+)\\n"};
            std::vector<std::string> indices;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), chain);
                 it != std::sregex_iterator(); ++it) {
                indices.push_back((*it)[1].str());
            }
            return std::pair{id[1].str(), indices};
        };
        const auto [u32_id, u32_chains] = chains("shared_mem_u32");
        ASSERT_FALSE(u32_chains.empty()) << text;
        // The first index is a constant 0.
        const auto first_is_zero = [&](const std::string& indices) {
            const std::string first = indices.substr(1, indices.find(' ', 1) - 1);
            return std::regex_search(text, std::regex{first + " = OpConstant %\\d+ 0\\n"});
        };
        for (const std::string& indices : u32_chains) {
            const bool two = std::ranges::count(indices, '%') == 2;
            EXPECT_EQ(two, mixed) << indices;
            if (mixed) {
                EXPECT_TRUE(first_is_zero(indices)) << indices;
            }
        }
        if (mixed) {
            const auto [u16_id, u16_chains] = chains("shared_mem_u16");
            ASSERT_FALSE(u16_chains.empty()) << text;
            for (const std::string& indices : u16_chains) {
                EXPECT_TRUE(first_is_zero(indices)) << indices;
            }
            EXPECT_NE(text.find("OpDecorate " + u16_id + " Aliased"), std::string::npos);
            EXPECT_NE(text.find("OpDecorate " + u32_id + " Aliased"), std::string::npos);
        }
    }
}

} // namespace
} // namespace ShaderRunTest::AtomicRun

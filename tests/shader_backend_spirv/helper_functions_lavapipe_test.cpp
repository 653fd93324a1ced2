// The packed-float helper functions run on lavapipe: a main written with the builder loads
// inputs from a storage buffer, calls the helpers and stores their results, which must match a
// C++ reference bit for bit. Every 11- and 10-bit pattern is unpacked; the packed inputs are
// edge values (NaN, infinities, denormals, rounding ties, values too large for the format) and
// a seeded spread of ordinary floats.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/lavapipe_device.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace EmitContextTest {
namespace {

using SpirvBuilder::Id;

// Runs the packed-float and address helper functions of the SPIR-V backend as compute shaders on
// lavapipe and compares what they store with values worked out on the CPU. Both device tests take
// the same path: fill in the stage info, construct an EmitContext from it, emit a main that calls
// the helpers, validate the words, then bind host-visible buffers, dispatch and read the results
// back through the mapped pointer. The info has to be complete before the context is constructed,
// because the helper ids are checked straight afterwards. A last host-only test pins the reference
// packer to known patterns.
constexpr uint32_t kCount = 2048; // every 11-bit pattern
// kCount has to stay a multiple of this: the dispatch is kCount / kLocalSize groups, here 2048 /
// 64 = 32, and a remainder would leave the last indices without an invocation.
constexpr uint32_t kLocalSize = 64;

// Unsigned float with 5 exponent bits (bias 15) and n mantissa bits; finite values too large
// saturate to the largest finite pattern.
uint32_t ReferenceToUfloat(float x, uint32_t n) {
    // The sign is tested before NaN and infinity, so negative NaN, negative infinity and -0.0 all
    // pack to 0, as the format has no sign bit.
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if (bits == 0 || (bits >> 31) != 0) {
        return 0;
    }
    if (std::isnan(x)) {
        // A NaN keeps no payload: it becomes exponent 31 with mantissa 1, which is 0x7C1 for n = 6
        // and 0x3E1 for n = 5.
        return (31u << n) | 1;
    }
    if (std::isinf(x)) {
        return 31u << n;
    }
    int e = 0;
    // frexp returns a fraction in [0.5, 1), one binary place below the 1.f form used here, hence
    // the e - 1. Widening to double keeps f32 denormals exact through the scaling that follows.
    std::frexp(static_cast<double>(x), &e);
    int exponent = e - 1; // x = 1.f * 2^exponent
    if (exponent <= -15) {
        // Below 2^-14 the result is a count of denormal steps of 2^-(n + 14). nearbyint rounds
        // ties to even in the default rounding mode: 2^-21 with n = 6 is 0.5 steps and gives 0,
        // while 3 * 2^-21 is 1.5 steps and gives 2.
        const double d = std::nearbyint(std::ldexp(static_cast<double>(x), static_cast<int>(n) + 14));
        // Rounding can reach 1 << n, which is already the pattern of the smallest normal value
        // (exponent field 1, mantissa 0). 63.5 * 2^-20 with n = 6 rounds to 64 = 0x40.
        return d >= static_cast<double>(1u << n) ? 1u << n : static_cast<uint32_t>(d);
    }
    // m holds the mantissa with its leading one, so it lies between 1 << n and 2 << n, the upper
    // end included once rounded. 2 - 2^-8 with n = 6 gives 127.75, rounds to 128, and the carry
    // below turns it into 64 with exponent 1.
    double m = std::nearbyint(std::ldexp(static_cast<double>(x), static_cast<int>(n) - exponent));
    if (m >= static_cast<double>(2u << n)) {
        m /= 2;
        ++exponent;
    }
    // Tested after the carry, since rounding alone can push a value out of range: 65280 with n = 6
    // is 127.5 steps of 512, rounds to 128, carries to exponent 16 and ends as 0x7BF.
    if (exponent + 15 > 30) {
        return (31u << n) - 1;
    }
    // The mask removes the leading one that m still carries. 1.0 with n = 6 has m = 64 and
    // exponent 0, giving 15 << 6 = 0x3C0.
    return (static_cast<uint32_t>(exponent + 15) << n) |
           (static_cast<uint32_t>(m) & ((1u << n) - 1));
}

// Returns the bits of the f32, not a float, so that NaN patterns can be compared exactly. Bits
// above the exponent field are masked off, which lets the caller pass any index below kCount even
// for the 10-bit format.
uint32_t ReferenceFromUfloat(uint32_t v, uint32_t n) {
    const uint32_t exponent = (v >> n) & 31;
    const uint32_t mantissa = v & ((1u << n) - 1);
    float result = 0.0f;
    if (exponent == 0) {
        // A zero exponent field means no leading one: the value is mantissa * 2^-(n + 14), so
        // pattern 1 with n = 6 is 2^-20 and pattern 0 is +0.0.
        result = std::ldexp(static_cast<float>(mantissa), -static_cast<int>(n) - 14);
    } else if (exponent == 31) {
        // The packed mantissa goes unshifted into the low bits of the f32 mantissa, so 0x7C1
        // becomes 0x7F800001 and 0x7C0 becomes plain infinity. The helper has to produce the same
        // payload.
        return mantissa | 0x7F800000u;
    } else {
        result = std::ldexp(1.0f + static_cast<float>(mantissa) / static_cast<float>(1u << n),
                            static_cast<int>(exponent) - 15);
    }
    return std::bit_cast<uint32_t>(result);
}

// Builds exactly kCount inputs: the hand-picked edge values first, then random ones until the
// vector is full. The caller copies kCount floats out of it, so the size must not fall short.
std::vector<float> PackInputs() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> values = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3.0f, 1000.0f, nan, -nan, inf, -inf,
        std::bit_cast<float>(0x7F800001u),                 // signalling NaN
        std::numeric_limits<float>::denorm_min(),          // f32 denormals
        std::bit_cast<float>(0x007FFFFFu), std::numeric_limits<float>::min(),
        std::ldexp(1.0f, -14),                             // smallest normal of both formats
        std::ldexp(1.0f, -15), std::ldexp(1.0f, -20),      // denormals of the formats
        std::ldexp(1.0f, -21), std::ldexp(3.0f, -21),      // ties between denormals
        std::ldexp(1.0f, -25), std::ldexp(3.0f, -25),
        std::ldexp(63.5f, -20), std::ldexp(31.5f, -19),    // denormal rounding up to normal
        std::ldexp(63.25f, -20),
        1.0f + std::ldexp(1.0f, -7), 1.0f + std::ldexp(3.0f, -7), // ties at 6 mantissa bits
        1.0f + std::ldexp(1.0f, -6), 1.0f + std::ldexp(3.0f, -6), // ties at 5 mantissa bits
        1.0f + std::ldexp(1.0f, -8), 2.0f - std::ldexp(1.0f, -8),  // rounding up a whole exponent
        65024.0f, 64512.0f, 63488.0f,                      // largest finite values
        65279.0f, 65280.0f, 64767.0f, 64768.0f,            // just below and at the rounding edge
        65535.0f, 65536.0f, 131072.0f, 1e30f, std::numeric_limits<float>::max(),
    };
    // Ordinary values over the formats' range and beyond it on both ends.
    std::mt19937 random{1234};
    // The cast to int below truncates toward zero, so the exponents run from about -29 to 19. That
    // reaches under the smallest denormals, which round to 0, and over 65024, where packing
    // saturates.
    std::uniform_real_distribution<float> exponent(-30.0f, 20.0f);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    while (values.size() < kCount) {
        values.push_back(std::ldexp(mantissa(random), static_cast<int>(exponent(random))));
    }
    return values;
}

TEST(SpirvHelperFunctions, PackedFloatHelpersMatchTheReferenceOnLavapipe) {
    StageFixture s{Shader::HwStage::Compute, Shader::SwStage::Compute};
    s.runtime_info.cs_info.workgroup_size = {kLocalSize, 1, 1};
    // These flags ask for the pack and unpack helpers. They must be set before ctx is constructed,
    // or the ids asserted below would not be there.
    s.info.uses_pack_10_11_11 = true;
    s.info.uses_unpack_10_11_11 = true;
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    ASSERT_TRUE(ctx.f32_to_uf11_function && ctx.f32_to_uf10_function &&
                ctx.uf11_to_f32_function && ctx.uf10_to_f32_function);

    // One buffer: inputs, then the four results, kCount words each.
    const Id array = ctx.OpTypeRuntimeArray(ctx.U32[1]);
    // A storage buffer needs its layout spelled out: a 4-byte stride, a Block struct and a member
    // offset. Set 0 and binding 0 must agree with the descriptor set layout created further down.
    ctx.OpDecorate(array, spv::DecorationArrayStride, {4u});
    const Id block = ctx.OpTypeStruct({array});
    ctx.OpDecorate(block, spv::DecorationBlock);
    ctx.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    const Id buffer = ctx.DefineVariable(block, std::nullopt, spv::StorageClassStorageBuffer);
    ctx.OpDecorate(buffer, spv::DecorationDescriptorSet, {0u});
    ctx.OpDecorate(buffer, spv::DecorationBinding, {0u});
    const Id invocation =
        ctx.DefineVariable(ctx.U32[3], spv::BuiltInGlobalInvocationId, spv::StorageClassInput);

    const auto words = EmitWithBody(ctx, [&](EmitContext& c) {
        const Id u32 = c.U32[1];
        const Id pointer = c.OpTypePointer(spv::StorageClassStorageBuffer, u32);
        const Id index = c.OpCompositeExtract(u32, c.OpLoad(c.U32[3], invocation), {0u});
        // Addresses this invocation's word in one of the five sections. Section 3 for invocation 5
        // is word 3 * 2048 + 5 = 6149.
        const auto at = [&](uint32_t section) {
            return c.OpAccessChain(pointer, buffer,
                                   {c.u32_zero, c.OpIAdd(u32, index, c.OpConstant(u32, section * kCount))});
        };
        // The buffer is typed as u32 and floats are bitcast on the way in and out, so the
        // comparison on the host sees bit patterns throughout.
        const Id x = c.OpBitcast(c.F32[1], c.OpLoad(u32, at(0)));
        c.OpStore(at(1), c.OpFunctionCall(u32, c.f32_to_uf11_function, {x}));
        c.OpStore(at(2), c.OpFunctionCall(u32, c.f32_to_uf10_function, {x}));
        // The invocation index itself is the packed pattern to unpack, so no input section is
        // needed for the two unpack helpers.
        c.OpStore(at(3), c.OpBitcast(u32, c.OpFunctionCall(c.F32[1], c.uf11_to_f32_function,
                                                           {index})));
        c.OpStore(at(4), c.OpBitcast(u32, c.OpFunctionCall(c.F32[1], c.uf10_to_f32_function,
                                                           {index})));
    });
    ASSERT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << DisassembleNamed(words);

    SpirvTestTools::LavapipeDevice gpu;
    ASSERT_TRUE(gpu.Init());
    const vk::Device device = gpu.device();
    // One input section and four result sections, 5 * 2048 * 4 = 40960 bytes.
    constexpr vk::DeviceSize size = 5 * kCount * sizeof(uint32_t);
    const SpirvTestTools::HostBuffer memory =
        gpu.CreateHostBuffer(size, vk::BufferUsageFlagBits::eStorageBuffer);
    const std::vector<float> inputs = PackInputs();
    // The fill marks results the shader never stored: they read back as 0xCDCDCDCD, which no
    // reference value equals. The inputs are copied afterwards, over the first section alone.
    std::memset(memory.mapped, 0xCD, size);
    std::memcpy(memory.mapped, inputs.data(), kCount * sizeof(float));

    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::UniqueDescriptorSetLayout set_layout =
        device.createDescriptorSetLayoutUnique({{}, binding});
    const vk::UniquePipelineLayout pipeline_layout =
        device.createPipelineLayoutUnique({{}, *set_layout});
    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer, 1};
    // The unique set handle frees its set back to the pool on destruction, which Vulkan allows
    // only with eFreeDescriptorSet. The pool is declared first so that it outlives the set.
    const vk::UniqueDescriptorPool pool = device.createDescriptorPoolUnique(
        {vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 1, pool_size});
    const vk::UniqueDescriptorSet set =
        std::move(device.allocateDescriptorSetsUnique({*pool, *set_layout}).front());
    const vk::DescriptorBufferInfo buffer_info{*memory.buffer, 0, size};
    device.updateDescriptorSets(
        vk::WriteDescriptorSet{*set, 0, 0, vk::DescriptorType::eStorageBuffer, {}, buffer_info}, {});
    const vk::UniquePipeline pipeline = gpu.CreateComputePipeline(words, *pipeline_layout);
    ASSERT_TRUE(gpu.Run([&](vk::CommandBuffer commands) {
        commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, *set, {});
        commands.dispatch(kCount / kLocalSize, 1, 1);
        // Makes the shader's writes available to the host, whose reads of the mapped memory follow
        // once Run has returned.
        const vk::MemoryBarrier to_host{vk::AccessFlagBits::eShaderWrite,
                                        vk::AccessFlagBits::eHostRead};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                 vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    }));

    const auto* out = static_cast<const uint32_t*>(memory.mapped);
    int failures = 0;
    // The cap keeps a broken helper from flooding the log. It is tested once per index, so up to
    // 23 failures can be reported: 19 so far plus four from one index.
    for (uint32_t i = 0; i < kCount && failures < 20; ++i) {
        const float x = inputs[i];
        const uint32_t bits = std::bit_cast<uint32_t>(x);
        // The comparison is on integers because a float comparison would reject equal NaNs and
        // accept -0.0 for 0.0. For uf10 the indices from 1024 on repeat the 10-bit patterns with
        // bit 10 set, which the helper must ignore as the reference does.
        const struct {
            const char* helper;
            uint32_t input;
            uint32_t got;
            uint32_t want;
        } checks[] = {
            {"f32_to_uf11", bits, out[kCount + i], ReferenceToUfloat(x, 6)},
            {"f32_to_uf10", bits, out[2 * kCount + i], ReferenceToUfloat(x, 5)},
            {"uf11_to_f32", i, out[3 * kCount + i], ReferenceFromUfloat(i, 6)},
            {"uf10_to_f32", i, out[4 * kCount + i], ReferenceFromUfloat(i, 5)},
        };
        for (const auto& check : checks) {
            if (check.got != check.want) {
                ++failures;
                ADD_FAILURE() << check.helper << "(" << std::hex << "0x" << check.input
                              << ") = 0x" << check.got << ", reference 0x" << check.want;
            }
        }
    }
}

// The reference itself on the values the fault was about: large values saturate to the
// largest finite pattern instead of wrapping their exponent.
TEST(SpirvHelperFunctions, ReferenceSaturatesLargeValues) {
    // 65024 is the largest finite uf11 value, but for uf10 it is 63.5 steps of 1024, which rounds
    // to 64, carries and saturates to 0x3DF. 64512 is 126 steps of 512 for uf11, hence 0x7BE, and
    // 63 steps for uf10, again 0x3DF. Infinity keeps its own pattern above both.
    const struct {
        float value;
        uint32_t uf11;
        uint32_t uf10;
    } cases[] = {
        {1.0f, 0x3C0, 0x1E0},          {65024.0f, 0x7BF, 0x3DF}, {65536.0f, 0x7BF, 0x3DF},
        {131072.0f, 0x7BF, 0x3DF},     {1e30f, 0x7BF, 0x3DF},    {64512.0f, 0x7BE, 0x3DF},
        {std::numeric_limits<float>::infinity(), 0x7C0, 0x3E0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReferenceToUfloat(c.value, 6), c.uf11) << c.value;
        EXPECT_EQ(ReferenceToUfloat(c.value, 5), c.uf10) << c.value;
    }
}

} // namespace
} // namespace EmitContextTest

namespace EmitContextTest {
namespace {

// Describes one buffer for the shader info. The sharp is the same for each of them; the kind, the
// element type and the written flag tell them apart.
Shader::BufferBinding Buffer(Shader::BufferKind kind, Shader::IR::Type type, bool written) {
    Shader::BufferBinding buffer;
    buffer.sharp_dwords = BufferSharp(4, 4);
    buffer.buffer_kind = kind;
    buffer.used_types = type;
    buffer.is_written = written;
    return buffer;
}

// The address helpers on fake page-table entries: no device address is ever dereferenced, since
// every ReadConst lands on a page that is not resident.
TEST(SpirvHelperFunctions, AddressHelpersOnLavapipe) {
    using Shader::BufferKind;
    using Shader::IR::Type;
    // Given to the profile as well, since the host code below splits addresses and fills the page
    // table with the same 4096-byte pages as the shader.
    constexpr uint32_t kPageBits = 12;
    // One invocation and one virtual page per case. The section bounds of the IO words, the eight
    // table entries and the expected fault mask all rest on this count.
    constexpr uint32_t kCases = 8;
    // IO words: [0, 16) addresses; [16, 32) get_bda_pointer results; [32, 48) ReadConst bases;
    // [48, 56) read_const_dynamic; [56, 64) read_const.
    constexpr uint32_t kIoWords = 64;
    StageFixture s{Shader::HwStage::Compute, Shader::SwStage::Compute};
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    s.profile.dma_page_bits = kPageBits;
    s.info.uses_dma = true;
    s.info.readconst_kinds = 3;
    // The push order fixes the binding numbers: flat data 0, page table 1, fault buffer 2, IO 3.
    // The buffers array, the descriptor writes and c.buffers[3] rely on it. The last two are
    // marked written because the shader stores to them.
    s.info.buffers.push_back(Buffer(BufferKind::FlatUserData, Type::U32, false));
    s.info.buffers.push_back(Buffer(BufferKind::DmaPageTable, Type::U64, false));
    s.info.buffers.push_back(Buffer(BufferKind::DmaFaultBuffer, Type::U32, true));
    s.info.buffers.push_back(Buffer(BufferKind::Guest, Type::U32, true));
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    ASSERT_TRUE(ctx.get_bda_pointer_function && ctx.read_const_function &&
                ctx.read_const_dynamic_function);
    const Id invocation =
        ctx.DefineVariable(ctx.U32[3], spv::BuiltInGlobalInvocationId, spv::StorageClassInput);
    const auto words = EmitWithBody(ctx, [&](EmitContext& c) {
        const Id u32 = c.U32[1];
        const Shader::Backend::SPIRV::BufferView& io = c.buffers[3].u32_view;
        const Id index = c.OpCompositeExtract(u32, c.OpLoad(c.U32[3], invocation), {0u});
        // 64-bit values take two consecutive words, low half first, so case i has its pair at 2 *
        // i and 2 * i + 1 within a section.
        const Id twice = c.OpShiftLeftLogical(u32, index, c.u32_one);
        const auto at = [&](uint32_t base, Id offset) {
            return c.OpAccessChain(io.pointer_type, io.id,
                                   {c.u32_zero, c.OpIAdd(u32, c.OpConstant(u32, base), offset)});
        };
        const auto load = [&](uint32_t base, Id offset) { return c.OpLoad(u32, at(base, offset)); };
        const Id lo = c.OpUConvert(c.U64, load(0, twice));
        const Id hi = c.OpUConvert(c.U64, load(1, twice));
        const Id address =
            c.OpBitwiseOr(c.U64, c.OpShiftLeftLogical(c.U64, hi, c.OpConstant(u32, 32u)), lo);
        const Id pointer = c.OpFunctionCall(c.U64, c.get_bda_pointer_function, {address});
        c.OpStore(at(16, twice), c.OpUConvert(u32, pointer));
        c.OpStore(at(17, twice),
                  c.OpUConvert(u32, c.OpShiftRightLogical(c.U64, pointer, c.OpConstant(u32, 32u))));
        const Id base = c.OpCompositeConstruct(c.U32[2], {load(32, twice), load(33, twice)});
        c.OpStore(at(48, index), c.OpFunctionCall(u32, c.read_const_dynamic_function, {base, index}));
        // Both offsets are the index, so when the page is missing the value expected from the flat
        // buffer is flat[index]. The dynamic variant above is given no flat offset, and 0 is
        // expected from it.
        c.OpStore(at(56, index), c.OpFunctionCall(u32, c.read_const_function, {base, index, index}));
    });
    ASSERT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << DisassembleNamed(words);
    // Invocations that miss share one fault word, so the bits have to be merged with an atomic OR;
    // a plain load and store could lose some.
    EXPECT_TRUE(HasLines(DisassembleNamed(words), {"OpAtomicOr", "OpName %get_bda_pointer",
                                                   "OpName %read_const_dynamic"}));

    // Even pages are resident at made-up device addresses, odd pages are not.
    std::vector<uint64_t> table(8);
    // A zero entry means not resident. The high base keeps even page 0 distinct from that, and
    // page 2 maps to 0x1234'0002'0000.
    for (uint32_t page = 0; page < table.size(); page += 2) {
        table[page] = 0x0000'1234'0000'0000ull + page * 0x10000ull;
    }
    std::vector<uint32_t> flat(16);
    for (uint32_t i = 0; i < flat.size(); ++i) {
        flat[i] = 0xF1A70000u + i;
    }
    std::vector<uint32_t> io(kIoWords, 0xCDCDCDCDu);
    std::vector<uint64_t> addresses(kCases);
    for (uint32_t i = 0; i < kCases; ++i) {
        // Each address has its own offset inside its page, so a dropped or misplaced offset shows.
        // Case 2 is 0x2000 | 0x24 = 0x2024 and should resolve to 0x1234'0002'0024.
        addresses[i] = (uint64_t{i} << kPageBits) | (0x10u * i + 4);
        io[2 * i] = static_cast<uint32_t>(addresses[i]);
        io[2 * i + 1] = static_cast<uint32_t>(addresses[i] >> 32);
        // Cases 4 to 7 repeat the pages of cases 0 to 3, so each odd page is missed by several
        // invocations. The offsets, at most 7, never leave the page.
        const uint64_t base = uint64_t{1 + 2 * (i % 4)} << kPageBits; // pages 1, 3, 5, 7
        io[32 + 2 * i] = static_cast<uint32_t>(base);
        io[33 + 2 * i] = static_cast<uint32_t>(base >> 32);
    }

    SpirvTestTools::LavapipeDevice gpu;
    ASSERT_TRUE(gpu.Init());
    const vk::Device device = gpu.device();
    const auto make = [&](const void* data, size_t size) {
        SpirvTestTools::HostBuffer buffer =
            gpu.CreateHostBuffer(size, vk::BufferUsageFlagBits::eStorageBuffer);
        std::memcpy(buffer.mapped, data, size);
        return buffer;
    };
    // The fault word has to start at zero because the shader only ORs bits into it. One word has
    // room for 32 pages, and eight are used.
    const uint32_t no_faults = 0;
    SpirvTestTools::HostBuffer buffers[] = {
        make(flat.data(), flat.size() * 4), make(table.data(), table.size() * 8),
        make(&no_faults, 4), make(io.data(), io.size() * 4)};
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (uint32_t b = 0; b < 4; ++b) {
        bindings.push_back({b, vk::DescriptorType::eStorageBuffer, 1,
                            vk::ShaderStageFlagBits::eCompute});
    }
    const vk::UniqueDescriptorSetLayout set_layout =
        device.createDescriptorSetLayoutUnique({{}, bindings});
    const vk::UniquePipelineLayout pipeline_layout =
        device.createPipelineLayoutUnique({{}, *set_layout});
    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer, 4};
    const vk::UniqueDescriptorPool pool = device.createDescriptorPoolUnique(
        {vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 1, pool_size});
    const vk::UniqueDescriptorSet set =
        std::move(device.allocateDescriptorSetsUnique({*pool, *set_layout}).front());
    for (uint32_t b = 0; b < 4; ++b) {
        // The buffers differ in size, so each is bound whole. The write refers to info by address,
        // which is valid here because the update finishes before info goes out of scope.
        const vk::DescriptorBufferInfo info{*buffers[b].buffer, 0, VK_WHOLE_SIZE};
        device.updateDescriptorSets(
            vk::WriteDescriptorSet{*set, b, 0, vk::DescriptorType::eStorageBuffer, {}, info}, {});
    }
    const vk::UniquePipeline pipeline = gpu.CreateComputePipeline(words, *pipeline_layout);
    ASSERT_TRUE(gpu.Run([&](vk::CommandBuffer commands) {
        commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, *set, {});
        commands.dispatch(kCases, 1, 1);
        const vk::MemoryBarrier to_host{vk::AccessFlagBits::eShaderWrite,
                                        vk::AccessFlagBits::eHostRead};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                 vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    }));

    const auto* out = static_cast<const uint32_t*>(buffers[3].mapped);
    for (uint32_t i = 0; i < kCases; ++i) {
        const uint64_t page = addresses[i] >> kPageBits;
        // The helper should return the table entry plus the offset within the page, or 0 for a
        // page without an entry.
        const uint64_t want =
            table[page] == 0 ? 0 : table[page] + (addresses[i] & ((1u << kPageBits) - 1));
        const uint64_t got = out[16 + 2 * i] | (uint64_t{out[17 + 2 * i]} << 32);
        EXPECT_EQ(got, want) << "get_bda_pointer of page " << page;
        EXPECT_EQ(out[48 + i], 0u) << "read_const_dynamic " << i;
        EXPECT_EQ(out[56 + i], flat[i]) << "read_const " << i;
    }
    // Odd pages reported, each once however many invocations touched it.
    EXPECT_EQ(*static_cast<const uint32_t*>(buffers[2].mapped), 0xAAu);
}

} // namespace
} // namespace EmitContextTest

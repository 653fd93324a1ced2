// Emitter-built IR compute programs run on lavapipe. Each program reads its inputs from a guest
// buffer at the invocation's index, applies the operation under test and stores the result in
// a second buffer; results are checked against tables of edge values and C++ references.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/float_class.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "video_core/amdgpu/pixel_format.h"
#include "tests/shader_backend_spirv/compute_runner.h"
#include "tests/shader_backend_spirv/program_builder.h"

namespace ShaderRunTest {
namespace {

namespace IR = Shader::IR;
using EmitContextTest::ProgramBuilder;

// RunKernel uses this both to number the invocations across groups and to work out how many groups
// to dispatch. It has to equal the local size the compute stage declares, or the numbering would
// leave gaps or overlap.
constexpr uint32_t kGroupSize = 64;

uint32_t Bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// A guest buffer binding of the record with the views the program uses.
void AddGuestBuffer(Shader::Info& info, IR::Type types, bool written) {
    // The handle of a buffer is its position in the list, so the order of the calls matters:
    // RunKernel adds the input first, as handle 0, and the output second, as handle 1.
    Shader::BufferBinding binding{};
    binding.used_types = types;
    binding.is_written = written ? 1 : 0;
    info.buffers.push_back(binding);
}

// Inputs are loaded from buffer 0 at `in_stride` * index, results stored to buffer 1 at
// `out_stride` * index; `body` builds the operation between them.
struct Kernel {
    // Both strides count dwords, not bytes, because the buffer loads and stores address dwords. A
    // kernel that reads a 64-bit value per invocation therefore has an input stride of 2.
    uint32_t in_stride = 1;
    uint32_t out_stride = 1;
    IR::Type in_types = IR::Type::U32;
    IR::Type out_types = IR::Type::U32;
    std::vector<uint32_t> flat_buffer; // the flattened user data constant reads see
    bool uses_fp64 = false;
    bool lower_intrinsics = false; // run the hardware intrinsic lowering before emission
    // Receives addresses that are already multiplied by the strides, so a body adds just the
    // position of a word within its own element.
    std::function<void(IR::IREmitter&, const IR::U32& in_address, const IR::U32& out_address)> body;
};

// Turns a Kernel into a finished program and runs it. A test describes the operation in a body and
// gives the input words; RunKernel wraps the body in index arithmetic, emits the module,
// dispatches enough groups and hands back the output buffer. Unary is the short form for
// operations that take one word and give one word.
class EmitterRunTest : public ComputeRunTest {
protected:
    // The words of buffer 1 after one invocation per input element.
    std::vector<uint32_t> RunKernel(const Kernel& kernel, std::vector<uint32_t> input,
                                    uint32_t count, const Shader::PushData* push = nullptr) {
        ComputeStage stage;
        AddGuestBuffer(stage.info, kernel.in_types, false);
        AddGuestBuffer(stage.info, kernel.out_types, true);
        stage.info.flat_buffer = kernel.flat_buffer;
        stage.info.uses_fp64 = kernel.uses_fp64;
        ProgramBuilder builder{stage.info};
        IR::Block* const block = builder.Block();
        IR::IREmitter ir{*block};
        ir.Prologue();
        const IR::U32 index = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
        // The local index starts again at 0 in each group, so the group number times 64 is added:
        // local invocation 5 of group 1 gets element 69.
        const IR::U32 global{ir.IAdd(
            ir.IMul(ir.GetAttributeU32(IR::Attribute::WorkgroupId, 0), ir.Imm32(kGroupSize)),
            index)};
        // Element 2 of a kernel with an input stride of 6 starts at dword 12. Input and output are
        // scaled apart, since an operation may read more words than it writes.
        kernel.body(ir, IR::U32{ir.IMul(global, ir.Imm32(kernel.in_stride))},
                    IR::U32{ir.IMul(global, ir.Imm32(kernel.out_stride))});
        ir.Epilogue();
        builder.Return();
        // The pass works on the finished program, so it runs after the return has closed it and
        // before the words are emitted.
        if (kernel.lower_intrinsics) {
            Shader::Optimization::LowerHardwareIntrinsics(builder.program);
        }
        const std::vector<uint32_t> words = Emit(builder.program, stage);
        // Rounds up to whole groups: 10 elements need 1 group and 160 need (160 + 63) / 64 = 3,
        // which makes 192 invocations. Those past the last element run too, and their results go
        // unchecked.
        const uint32_t groups = (count + kGroupSize - 1) / kGroupSize;
        // The invocations past the last element also load, so the input is padded with zeros to
        // cover them. One group with a stride of 2 needs 64 * 2 + 8 = 136 words. The maximum keeps
        // an input that is already longer from being cut, as the window tests read far into
        // theirs.
        input.resize(
            std::max<size_t>(input.size(), size_t{groups} * kGroupSize * kernel.in_stride + 8));
        // The fill value shows which words the program left unwritten.
        // PackingsKeepTheirFieldLayouts expects it in the words after a one-word result.
        std::vector<uint32_t> output(size_t{groups} * kGroupSize * kernel.out_stride, 0xDEADBEEFu);
        // The buffers are passed in the order of their handles, input first, so index 1 of the
        // results is the output.
        const auto results = Run(words, stage, {input, output}, groups, push);
        return results.at(1);
    }

    // out[i] = op(in[i]) on U32 words.
    std::vector<uint32_t> Unary(const std::function<IR::U32(IR::IREmitter&, const IR::U32&)>& op,
                                const std::vector<uint32_t>& input) {
        Kernel kernel;
        // The operation is captured by reference, which holds because the body is called inside
        // RunKernel, before this function returns.
        kernel.body = [&](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
            const IR::U32 x{ir.LoadBufferU32(1, ir.Imm32(0u), in, {})};
            ir.StoreBufferU32(1, ir.Imm32(1u), out, op(ir, x), {});
        };
        return RunKernel(kernel, input, static_cast<uint32_t>(input.size()));
    }
};

// Loads two dwords and joins them with the low word first. Inputs have to be written in that
// order, as the tests do by pushing the value and then the value shifted right by 32.
IR::U64 LoadU64(IR::IREmitter& ir, const IR::U32& address) {
    return ir.PackUint2x32(ir.LoadBufferU32(2, ir.Imm32(0u), address, {}));
}

// Out-of-range values must clamp to the nearest end of the integer range, and NaN of either sign
// must give 0. The two result columns differ for negative inputs: -1.5 truncates towards zero to
// -1 when signed and clamps to 0 when unsigned.
TEST_F(EmitterRunTest, FloatToIntegerConversionsSaturateAndGiveZeroForNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The pairs around the limits find a bound that is off by one float. 2147483520 is the largest
    // float below 2^31 and must convert exactly, while 2^31 itself saturates the signed result but
    // not the unsigned one. 4294967040 and 2^32 do the same for the unsigned limit.
    const struct {
        float x;
        uint32_t s32;
        uint32_t u32;
    } cases[] = {
        {3.0e9f, 0x7FFFFFFF, 3000000000u},
        {-3.0e9f, 0x80000000, 0},
        {nan, 0, 0},
        {-nan, 0, 0},
        {-1.5f, 0xFFFFFFFF, 0},
        {1.5f, 1, 1},
        {-1.0f, 0xFFFFFFFF, 0},
        {5.0e9f, 0x7FFFFFFF, 0xFFFFFFFF},
        {2147483520.0f, 2147483520u, 2147483520u},
        {2147483648.0f, 0x7FFFFFFF, 2147483648u},
        {4294967040.0f, 0x7FFFFFFF, 4294967040u},
        {4294967296.0f, 0x7FFFFFFF, 0xFFFFFFFF},
        {inf, 0x7FFFFFFF, 0xFFFFFFFF},
        {-inf, 0x80000000, 0},
        {-2147483648.0f, 0x80000000, 0},
        {-0.0f, 0, 0},
    };
    std::vector<uint32_t> input;
    for (const auto& c : cases) {
        input.push_back(Bits(c.x));
    }
    // The floats travel as U32 words and are reinterpreted in the shader, so the buffers need no
    // float view and the same input serves both conversions.
    const auto s32 =
        Unary([](IR::IREmitter& ir,
                 const IR::U32& x) { return IR::U32{ir.ConvertFToS(32, ir.BitCastF32U32(x))}; },
              input);
    const auto u32 =
        Unary([](IR::IREmitter& ir,
                 const IR::U32& x) { return IR::U32{ir.ConvertFToU(32, ir.BitCastF32U32(x))}; },
              input);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(s32[i], cases[i].s32) << "ConvertS32F32(" << cases[i].x << ")";
        EXPECT_EQ(u32[i], cases[i].u32) << "ConvertU32F32(" << cases[i].x << ")";
    }
}

TEST_F(EmitterRunTest, DoubleToIntegerConversionSaturatesAndGivesZeroForNaN) {
    // A double can hold fractions next to the 32-bit limits, which a float can't. 2147483647.75
    // truncates to 0x7FFFFFFF without leaving the range, whereas -2147483649.0 is one past the
    // lower end and must clamp to 0x80000000.
    const double cases[] = {3.0e9,
                            -3.0e9,
                            std::numeric_limits<double>::quiet_NaN(),
                            -1.5,
                            2147483647.0,
                            2147483647.75,
                            -2147483648.0,
                            -2147483649.0,
                            std::numeric_limits<double>::infinity(),
                            1.0e300,
                            7.9};
    const uint32_t expected[] = {0x7FFFFFFF, 0x80000000, 0,          0xFFFFFFFF,
                                 0x7FFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000000,
                                 0x7FFFFFFF, 0x7FFFFFFF, 7};
    std::vector<uint32_t> input;
    for (const double c : cases) {
        // The low word goes first, since PackDouble2x32 takes component 0 as the low half.
        const uint64_t bits = std::bit_cast<uint64_t>(c);
        input.push_back(static_cast<uint32_t>(bits));
        input.push_back(static_cast<uint32_t>(bits >> 32));
    }
    Kernel kernel;
    kernel.in_stride = 2;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const IR::F64 x = ir.PackDouble2x32(ir.LoadBufferU32(2, ir.Imm32(0u), in, {}));
        ir.StoreBufferU32(1, ir.Imm32(1u), out, IR::U32{ir.ConvertFToS(32, x)}, {});
    };
    const auto out = RunKernel(kernel, input, std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(out[i], expected[i]) << "ConvertS32F64(" << cases[i] << ")";
    }
}

TEST_F(EmitterRunTest, SixtyFourBitScansAndCountsMatchTheReference) {
    // The values put their set bits in the low word, in the high word, in both or nowhere, because
    // a scan made from two 32-bit halves has to choose the right half. For 0xFFFFFFFF00000001 the
    // results are 63, 0 and 33.
    const uint64_t cases[] = {0,
                              1,
                              uint64_t{1} << 40,
                              uint64_t{1} << 32,
                              uint64_t{1} << 63,
                              0xFFFFFFFF00000001ull,
                              0x00000000FFFFFFFFull,
                              0x8000000000000001ull,
                              0x0123456789ABCDEFull,
                              ~uint64_t{0}};
    std::vector<uint32_t> input;
    for (const uint64_t c : cases) {
        input.push_back(static_cast<uint32_t>(c));
        input.push_back(static_cast<uint32_t>(c >> 32));
    }
    Kernel kernel;
    kernel.in_stride = 2;
    kernel.out_stride = 3;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const IR::U64 x = LoadU64(ir, in);
        // The three results are stored as one vector, which is why the output stride is 3 and the
        // checks read words 3i to 3i + 2.
        ir.StoreBufferU32(3, ir.Imm32(1u), out,
                          ir.CompositeConstruct(ir.FindUMsb(x), ir.FindILsb(x), ir.BitCount(x)),
                          {});
    };
    const auto out = RunKernel(kernel, input, std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const uint64_t x = cases[i];
        // countl_zero counts from the top, so 63 minus it is the bit number: 2^40 has 23 leading
        // zeros and gives 40.
        const uint32_t msb =
            x == 0 ? 0xFFFFFFFFu : 63u - static_cast<uint32_t>(std::countl_zero(x));
        // Zero needs its own branch here: countr_zero of 0 is 64, whereas the emitter's answer for
        // no bit found is all ones.
        const uint32_t lsb = x == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::countr_zero(x));
        EXPECT_EQ(out[3 * i], msb) << "FindUMsb64(" << std::hex << x << ")";
        EXPECT_EQ(out[3 * i + 1], lsb) << "FindILsb64(" << std::hex << x << ")";
        EXPECT_EQ(out[3 * i + 2], static_cast<uint32_t>(std::popcount(x)))
            << "BitCount64(" << std::hex << x << ")";
    }
}

// A 64-bit field insert is built from shifts and masks (Vulkan's bit-field instructions take
// 32-bit operands only): fields across the word halves, a whole-word field, an empty one.
TEST_F(EmitterRunTest, SixtyFourBitFieldInsertKeepsTheBitsAroundTheField) {
    const struct {
        uint64_t base, insert;
        uint32_t offset, count;
    } cases[] = {{0, 1, 40, 1},
                 {~uint64_t{0}, 0, 31, 2},
                 {0x0123456789ABCDEFull, 0xFFFF, 24, 16},
                 {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0, 64},
                 {0x0123456789ABCDEFull, 0xFF, 8, 0}};
    std::vector<uint32_t> input;
    for (const auto& c : cases) {
        // Six words per case, in the order in which the body picks them up: base at 0, insert at
        // 2, offset at 4 and count at 5. Changing this order means changing the stride and the
        // addresses in the body.
        input.insert(input.end(),
                     {static_cast<uint32_t>(c.base), static_cast<uint32_t>(c.base >> 32),
                      static_cast<uint32_t>(c.insert), static_cast<uint32_t>(c.insert >> 32),
                      c.offset, c.count});
    }
    Kernel kernel;
    kernel.in_stride = 6;
    kernel.out_stride = 2;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const IR::U64 base = LoadU64(ir, in);
        const IR::U64 insert = LoadU64(ir, IR::U32{ir.IAdd(in, ir.Imm32(2u))});
        const auto word = [&](uint32_t i) {
            const IR::U32 address{ir.IAdd(in, ir.Imm32(i))};
            return IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u), address, {})};
        };
        const IR::U32 offset = word(4);
        const IR::U32 count = word(5);
        const IR::U64 result{ir.BitFieldInsert(base, insert, offset, count)};
        ir.StoreBufferU32(2, ir.Imm32(1u), out, ir.UnpackUint2x32(result), {});
    };
    const auto out = RunKernel(kernel, input, std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // A shift by 64 is undefined in C++, so the whole-word field gets its mask directly. A
        // count of 0 gives an empty mask, and the base comes back unchanged.
        const uint64_t mask =
            (c.count >= 64 ? ~uint64_t{0} : (uint64_t{1} << c.count) - 1) << c.offset;
        // For offset 24 and count 16 the mask covers bits 24 to 39, so inserting 0xFFFF into
        // 0x0123456789ABCDEF gives 0x012345FFFFABCDEF. Masking the shifted insert drops bits that
        // are wider than the field.
        const uint64_t expected = (c.base & ~mask) | ((c.insert << c.offset) & mask);
        EXPECT_EQ(uint64_t{out[2 * i]} | uint64_t{out[2 * i + 1]} << 32, expected) << "case " << i;
    }
}

TEST_F(EmitterRunTest, HighProductsMediansAndClampsMatchTheReference) {
    const uint32_t pairs[][2] = {{0xFFFFFFFF, 2},          {0x80000000, 0x80000000},
                                 {0x7FFFFFFF, 0x7FFFFFFF}, {12345, 67890},
                                 {0xDEADBEEF, 0xCAFEBABE}, {0, 0xFFFFFFFF}};
    std::vector<uint32_t> input;
    for (const auto& p : pairs) {
        // Two padding words bring the input stride to 4; the body loads just the first two of each
        // element.
        input.insert(input.end(), {p[0], p[1], 0, 0});
    }
    Kernel kernel;
    kernel.in_stride = 4;
    kernel.out_stride = 4;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const IR::Value v = ir.LoadBufferU32(2, ir.Imm32(0u), in, {});
        const IR::U32 a{ir.CompositeExtract(v, 0)};
        const IR::U32 b{ir.CompositeExtract(v, 1)};
        // One vector holds all four results: signed high product, unsigned high product, signed
        // median with 3 and signed clamp to the range from -5 to b.
        ir.StoreBufferU32(4, ir.Imm32(1u), out,
                          ir.CompositeConstruct(ir.IMulHi(a, b, true), ir.IMulHi(a, b, false),
                                                ir.SMedTri32(a, b, ir.Imm32(3u)),
                                                ir.SClamp32(a, ir.Imm32(-5), b)),
                          {});
    };
    const auto out = RunKernel(kernel, input, std::size(pairs));
    for (size_t i = 0; i < std::size(pairs); ++i) {
        const uint32_t a = pairs[i][0], b = pairs[i][1];
        // The first factor is widened before the multiplication, which makes the whole product 64
        // bits wide; a 32-bit product would already have lost the half under test.
        const int64_t sp = int64_t{static_cast<int32_t>(a)} * static_cast<int32_t>(b);
        const uint64_t up = uint64_t{a} * b;
        const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
        // The median is the larger of min(a, b) and min(max(a, b), 3). For the first pair, -1 and
        // 2, that is max(-1, min(2, 3)) = 2.
        const int32_t med = std::max(std::min(sa, sb), std::min(std::max(sa, sb), 3));
        EXPECT_EQ(out[4 * i], static_cast<uint32_t>(static_cast<uint64_t>(sp) >> 32))
            << "SMulHi " << i;
        EXPECT_EQ(out[4 * i + 1], static_cast<uint32_t>(up >> 32)) << "UMulHi " << i;
        EXPECT_EQ(out[4 * i + 2], static_cast<uint32_t>(med)) << "SMedTri32 " << i;
        // std::clamp requires its lower bound not to exceed the upper one. The rows whose b is
        // below -5, here 0x80000000 and 0xCAFEBABE, have no C++ reference and are left out.
        if (sb >= -5) {
            EXPECT_EQ(out[4 * i + 3], static_cast<uint32_t>(std::clamp(sa, -5, sb)))
                << "SClamp32 " << i;
        }
    }
    EXPECT_EQ(out[0], 0xFFFFFFFFu); // -1 times 2
    EXPECT_EQ(out[1], 1u);
}

TEST_F(EmitterRunTest, PackingsKeepTheirFieldLayouts) {
    // (input words, expected output words) per packing; floats given by their bits.
    struct Case {
        // The operation gets the four input words as an F32 vector, even where the words are
        // integers, and gives back either one packed U32 or a vector of four components.
        const char* name;
        std::function<IR::Value(IR::IREmitter&, const IR::Value&)> op;
        std::vector<uint32_t> in;  // 4 words
        std::vector<uint32_t> out; // 4 words, unused ones 0xDEADBEEF
    };
    const uint32_t unused = 0xDEADBEEF;
    const std::vector<Case> cases = {
        {"PackUint4x8",
         [](IR::IREmitter& ir, const IR::Value& v) {
             // Each component keeps its low 8 bits: 0x1FF becomes 0xFF and neither saturates nor
             // spills into the next byte. Component 0 ends up in the lowest byte.
             return ir.Pack4x8(AmdGpu::NumberFormat::Uint, v);
         },
         {0x1FF, 2, 3, 4},
         {0x040302FF, unused, unused, unused}},
        {"UnpackSint4x8",
         [](IR::IREmitter& ir, const IR::Value& v) {
             // The packed word arrives as an F32 and has to be reinterpreted before it is
             // unpacked. The bytes of 0x80FF017F are, from the lowest, 0x7F, 0x01, 0xFF and 0x80,
             // which sign-extend to 127, 1, -1 and -128.
             return ir.Unpack4x8(AmdGpu::NumberFormat::Sint,
                                 IR::U32{ir.BitCastU32F32(IR::F32{ir.CompositeExtract(v, 0)})});
         },
         {0x80FF017F, 0, 0, 0},
         {127, 1, 0xFFFFFFFF, 0xFFFFFF80}},
        {"PackUint2x16",
         [](IR::IREmitter& ir, const IR::Value& v) {
             // The low 16 bits of each component are kept, so 0x12345 leaves 0x2345 in the lower
             // half.
             return ir.Pack2x16(
                 AmdGpu::NumberFormat::Uint,
                 ir.CompositeConstruct(ir.CompositeExtract(v, 0), ir.CompositeExtract(v, 1)));
         },
         {0x12345, 0xABCD, 0, 0},
         {0xABCD2345, unused, unused, unused}},
        {"PackUnorm2_10_10_10",
         [](IR::IREmitter& ir, const IR::Value& v) {
             // One half scales to 511.5 and is expected as 512, so a conversion that truncates
             // would fail. The 2-bit field has a maximum of 3.
             return ir.Pack2_10_10_10(AmdGpu::NumberFormat::Unorm, v);
         },
         {Bits(1.0f), Bits(0.5f), Bits(0.0f), Bits(1.0f)},
         {1023u | 512u << 10 | 3u << 30, unused, unused, unused}},
        {"PackSnorm2_10_10_10",
         [](IR::IREmitter& ir, const IR::Value& v) {
             // -1.0 scales to -511, whose low 10 bits are 0x201, and not to the most negative
             // value 0x200. In the 2-bit field it scales to -1, which is 3.
             return ir.Pack2_10_10_10(AmdGpu::NumberFormat::Snorm, v);
         },
         {Bits(-1.0f), Bits(0.0f), Bits(0.0f), Bits(-1.0f)},
         {0x201u | 3u << 30, unused, unused, unused}},
        {"UnpackSnorm2_10_10_10",
         [](IR::IREmitter& ir, const IR::Value& v) {
             // The fields hold -512, 511, 0 and -2. Dividing by 511 and by 1 would give results
             // below -1 for the first and the last, so both depend on the clamp.
             return ir.Unpack2_10_10_10(
                 AmdGpu::NumberFormat::Snorm,
                 IR::U32{ir.BitCastU32F32(IR::F32{ir.CompositeExtract(v, 0)})});
         },
         // The most negative 2-bit field reads as -1, as the most negative 10-bit one does.
         {0x200u | 511u << 10 | 2u << 30, 0, 0, 0},
         {Bits(-1.0f), Bits(1.0f), Bits(0.0f), Bits(-1.0f)}},
        {"UnpackUnorm2_10_10_10",
         [](IR::IREmitter& ir, const IR::Value& v) {
             return ir.Unpack2_10_10_10(
                 AmdGpu::NumberFormat::Unorm,
                 IR::U32{ir.BitCastU32F32(IR::F32{ir.CompositeExtract(v, 0)})});
         },
         {1023u | 3u << 30, 0, 0, 0},
         {Bits(1.0f), Bits(0.0f), Bits(0.0f), Bits(1.0f)}},
    };
    for (const Case& c : cases) {
        Kernel kernel;
        kernel.in_stride = 4;
        kernel.out_stride = 4;
        kernel.in_types = IR::Type::F32;
        // The output needs both views, because the body stores through the U32 one or the F32 one
        // depending on the type of the result.
        kernel.out_types = IR::Type::F32 | IR::Type::U32;
        kernel.body = [&](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
            const IR::Value v = ir.LoadBufferF32(4, ir.Imm32(0u), in, {});
            const IR::Value result = c.op(ir, v);
            // The type is known while the program is being built, so this picks which store is
            // emitted and isn't a branch in the shader.
            if (result.Type() == IR::Type::U32) {
                ir.StoreBufferU32(1, ir.Imm32(1u), out, result, {});
            } else {
                ir.StoreBufferF32(4, ir.Imm32(1u), out, result, {});
            }
        };
        // One element is checked; the other 63 invocations of the group work on the zero padding
        // and write behind it.
        const auto out = RunKernel(kernel, c.in, 1);
        for (size_t i = 0; i < 4; ++i) {
            // Words are compared as bits, since an integer result such as 0xFFFFFFFF is a NaN when
            // seen as a float.
            EXPECT_EQ(out[i], c.out[i]) << c.name << " word " << i << std::hex << " 0x" << out[i];
        }
    }
}

TEST_F(EmitterRunTest, VectorLoadAddsTheBufferOffsetOnceAndReadsConsecutiveDwords) {
    // The profile has to be changed before RunKernel, which emits the module from it.
    profile.needs_buffer_offsets = true;
    profile.buffer_windows = false; // the offset bytes of devices with 128 push-constant bytes
    std::vector<uint32_t> input(64);
    for (uint32_t i = 0; i < input.size(); ++i) {
        // Distinct values make a wrong address visible: the value read tells the dword it came
        // from.
        input[i] = 1000 + i;
    }
    Kernel kernel;
    kernel.in_stride = 3;
    kernel.out_stride = 3;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        ir.StoreBufferU32(3, ir.Imm32(1u), out, ir.LoadBufferU32(3, ir.Imm32(0u), in, {}), {});
    };
    Shader::PushData push{};
    push.buf_offsets[0] = 8; // buffer 0 starts two dwords into its binding
    const auto out = RunKernel(kernel, input, 4, &push);
    for (uint32_t i = 0; i < 12; ++i) {
        // The offset of 8 bytes moves the loads by 2 dwords. Had it been added twice, dword 0
        // would read 1004 instead of 1002; had it been added to the first component alone, dwords
        // 1 and 2 would be wrong.
        EXPECT_EQ(out[i], 1000 + 2 + i) << "dword " << i;
    }
}

// With buffer windows the offset is 32 bits wide, so a buffer may lie anywhere in a large
// binding; its size bounds the reads: an element at or past it reads zero, also within a
// vector load that straddles the end.
TEST_F(EmitterRunTest, WindowedLoadsReadFromALargeOffsetAndZeroPastTheSize) {
    ASSERT_TRUE(profile.buffer_windows) << "lavapipe has 256 bytes of push constants";
    std::vector<uint32_t> input(4096);
    for (uint32_t i = 0; i < input.size(); ++i) {
        input[i] = 0xA0000000u + i;
    }
    struct Case {
        const char* name;
        uint32_t stride; // dwords loaded and stored per invocation
        uint32_t offset; // bytes
        uint32_t size;   // bytes
    };
    // The first case starts at dword 12304 / 4 = 3076 and has 10 dwords, so outputs 0 to 9 hold
    // data and 10 to 15 are zero. The second has 8 dwords: invocation 2 loads dwords 6, 7 and 8,
    // and just the last of them must be zero. With size 0, all of the reads give zero.
    const Case cases[] = {
        {"scalar, 12 KiB in", 1, 12288 + 16, 40},
        {"three dwords straddling the end", 3, 1000 * 4, 32},
        {"size 0", 1, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kernel kernel;
        kernel.in_stride = c.stride;
        kernel.out_stride = c.stride;
        kernel.body = [&c](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
            ir.StoreBufferU32(c.stride, ir.Imm32(1u), out,
                              ir.LoadBufferU32(c.stride, ir.Imm32(0u), in, {}), {});
        };
        Shader::PushData push{};
        push.buf_windows[0] = {c.offset, c.size};
        // The output has a window too. It covers the stores of all 64 invocations in the group,
        // for example 768 bytes at a stride of 3, so the bounds under test are those of the input.
        push.buf_windows[1] = {0, 64 * 4 * c.stride};
        const auto out = RunKernel(kernel, input, 16, &push);
        for (uint32_t i = 0; i < 16 * c.stride; ++i) {
            // The size is compared in bytes against the dword's own position in the window, not
            // against the start of the vector it was loaded with.
            const uint32_t want = i * 4 < c.size ? input[c.offset / 4 + i] : 0;
            EXPECT_EQ(out[i], want) << "dword " << i;
        }
    }
}

// A read the passes placed in the flat buffer reads its dword; one without a place reads dword
// 0 while direct memory access is off.
TEST_F(EmitterRunTest, ConstantReadsTakeTheirFlatBufferDword) {
    Kernel kernel;
    kernel.out_stride = 2;
    // Each dword carries its own index in the low bits, so the result shows which one a read took.
    for (uint32_t i = 0; i < 32; ++i) {
        kernel.flat_buffer.push_back(0xF1A70000u + i);
    }
    kernel.body = [](IR::IREmitter& ir, const IR::U32&, const IR::U32& out) {
        // Both reads use the same base and offset. If the offset of 5 decided the dword, the
        // results would end in 5 rather than in C and 0.
        const IR::Value base = ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u));
        const IR::U32 placed = ir.ReadConst(base, ir.Imm32(5u));
        // Sets by hand the dword index that a placed read carries in its flags; the second read is
        // left without one.
        placed.InstPtr()->SetFlags(12);
        const IR::U32 unplaced = ir.ReadConst(base, ir.Imm32(5u));
        ir.StoreBufferU32(2, ir.Imm32(1u), out, ir.CompositeConstruct(placed, unplaced), {});
    };
    const auto out = RunKernel(kernel, {0}, 1);
    EXPECT_EQ(out[0], 0xF1A7000Cu);
    EXPECT_EQ(out[1], 0xF1A70000u);
}

TEST_F(EmitterRunTest, WriteLaneReplacesOnlyTheNamedLane) {
    // Lane 3 has to exist in the subgroup, or no invocation would see its value replaced.
    ASSERT_GT(profile.subgroup_size, 3u);
    std::vector<uint32_t> input(128);
    for (uint32_t i = 0; i < input.size(); ++i) {
        input[i] = 100 + i;
    }
    const auto out =
        Unary([](IR::IREmitter& ir,
                 const IR::U32& x) { return ir.WriteLane(x, ir.Imm32(777u), ir.Imm32(3u)); },
              input);
    for (uint32_t i = 0; i < input.size(); ++i) {
        // The lane is taken from the invocation number. This holds as long as consecutive local
        // invocations share a subgroup and its size divides 64, so that the second group begins at
        // lane 0 again. With a size of 8, invocations 3, 11, 19 and so on are written.
        const bool written = i % profile.subgroup_size == 3;
        EXPECT_EQ(out[i], written ? 777u : 100 + i) << "invocation " << i;
    }
}

TEST_F(EmitterRunTest, BallotCarriesTheSubgroupsLaneBits) {
    const uint32_t size = profile.subgroup_size;
    ASSERT_GE(size, 4u);
    std::vector<uint32_t> input(64);
    for (uint32_t i = 0; i < input.size(); ++i) {
        // Sets invocations 1, 6, 11, 16 and so on. The period of 5 doesn't divide a power-of-two
        // subgroup, so the masks differ between subgroups. With a size of 4, invocations 12 to 15
        // form an empty ballot.
        input[i] = (i * 7 + 3) % 5 == 0 ? 1 : 0;
    }
    Kernel kernel;
    kernel.out_stride = 4;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const IR::U32 x{ir.LoadBufferU32(1, ir.Imm32(0u), in, {})};
        const IR::U64 mask = ir.Ballot(ir.INotEqual(x, ir.Imm32(0u)));
        // The ballot is a 64-bit mask and the buffer holds 32-bit words, so the two halves are
        // stored apart.
        const IR::Value halves = ir.UnpackUint2x32(mask);
        // Four words per invocation: the low and high half of the mask, its lowest set lane, and
        // this invocation's own bit read back from the mask.
        ir.StoreBufferU32(
            4, ir.Imm32(1u), out,
            ir.CompositeConstruct(ir.CompositeExtract(halves, 0), ir.CompositeExtract(halves, 1),
                                  ir.BallotFindLsb(mask),
                                  ir.Select(ir.InverseBallot(mask), ir.Imm32(1u), ir.Imm32(0u))),
            {});
    };
    const auto out = RunKernel(kernel, input, 64);
    for (uint32_t i = 0; i < 64; ++i) {
        // Rounds down to the first invocation of the subgroup: with a size of 8, invocation 13
        // belongs to the one that starts at 8.
        const uint32_t first = i - i % size;
        uint64_t mask = 0;
        for (uint32_t lane = 0; lane < size; ++lane) {
            // Rebuilds the mask from the inputs, with bit n standing for lane n. The cast comes
            // before the shift because lanes from 32 on would not fit in 32 bits.
            mask |= uint64_t{input[first + lane]} << lane;
        }
        EXPECT_EQ(out[4 * i], static_cast<uint32_t>(mask)) << "invocation " << i;
        EXPECT_EQ(out[4 * i + 1], static_cast<uint32_t>(mask >> 32)) << "invocation " << i;
        if (mask != 0) { // no lowest lane of an empty ballot
            EXPECT_EQ(out[4 * i + 2], static_cast<uint32_t>(std::countr_zero(mask)));
        }
        // Reading one's own bit back must return the condition that was put into the ballot.
        EXPECT_EQ(out[4 * i + 3], input[i]) << "invocation " << i;
    }
}


// The class a float falls in, from the C++ library: 0 signalling NaN ... 9 positive infinity.
uint32_t LibraryClass(uint32_t bits) {
    const float x = std::bit_cast<float>(bits);
    // signbit also tells -0.0 from 0.0, which a comparison with zero can't do. The numbering is
    // symmetric: the negative and the positive class of a kind add up to 11, such as 2 and 9 for
    // infinities.
    const bool negative = std::signbit(x);
    switch (std::fpclassify(x)) {
    case FP_NAN:
        // fpclassify has a single answer for NaN, so the top mantissa bit decides: set means
        // quiet, clear means signalling. The sign of a NaN plays no part.
        return (bits & 0x00400000) ? 1 : 0;
    case FP_INFINITE:
        return negative ? 2 : 9;
    case FP_NORMAL:
        return negative ? 3 : 8;
    case FP_SUBNORMAL:
        return negative ? 4 : 7;
    // What is left is zero.
    default:
        return negative ? 5 : 6;
    }
}

// The lowered float class test (a mask in a register and an immediate one) and masked bit
// counts, run on the device: each value of each class against masks of single classes and of
// several.
TEST_F(EmitterRunTest, LoweredClassTestsAndMaskedBitCountsMatchTheReference) {
    // One value per class, in the order of the class numbers 0 to 9, so the value at index n
    // should match the mask with just bit n set.
    constexpr uint32_t kValues[] = {0x7F800001, 0x7FC00000, 0xFF800000, 0xC0000000, 0x80000001,
                                    0x80000000, 0x00000000, 0x00000001, 0x3F800000, 0x7F800000};
    // Ten masks of a single bit find a class mixed up with another. The combined ones cover both
    // NaNs (0x003), both infinities (0x204), the finite values (0x1F8), all classes (0x3FF), and
    // NaNs with infinities (0x207), groups for which a lowering could take a shorter path.
    constexpr uint32_t kMasks[] = {0x001, 0x002, 0x004, 0x008, 0x010, 0x020, 0x040, 0x080,
                                   0x100, 0x200, 0x003, 0x204, 0x1F8, 0x03C, 0x3FF, 0x207};
    constexpr uint32_t kImmediate = 0x03C; // the negative classes
    std::vector<uint32_t> input;
    // Pairs each of the 16 masks with each of the 10 values: 160 elements, which take 3 groups.
    for (const uint32_t mask : kMasks) {
        for (const uint32_t value : kValues) {
            input.insert(input.end(), {value, mask});
        }
    }
    const uint32_t count = static_cast<uint32_t>(input.size() / 2);
    Kernel kernel;
    kernel.in_stride = 2;
    kernel.out_stride = 4;
    // Without the pass, the class test and the masked counts would reach the emitter in their
    // unlowered form.
    kernel.lower_intrinsics = true;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const IR::Value v = ir.LoadBufferU32(2, ir.Imm32(0u), in, {});
        const IR::F32 x = ir.BitCastF32U32(IR::U32{ir.CompositeExtract(v, 0)});
        const IR::U32 mask{ir.CompositeExtract(v, 1)};
        const auto word = [&](const IR::U1& flag) {
            return IR::U32{ir.Select(flag, ir.Imm32(1u), ir.Imm32(0u))};
        };
        const IR::U32 all = ir.Imm32(0xFFFFFFFFu);
        // The first word tests against the mask loaded from the buffer, the second against the
        // constant. The last two count the lanes below the invocation's own, in the lower and in
        // the upper 32 lanes, the second one starting from 5.
        ir.StoreBufferU32(4, ir.Imm32(1u), out,
                          ir.CompositeConstruct(word(ir.FPCmpClass32(x, mask)),
                                                word(IR::EmitFloatClassTest(ir, x, kImmediate)),
                                                ir.MaskedBitCount32(all, ir.Imm32(0u), false),
                                                ir.MaskedBitCount32(all, ir.Imm32(5u), true)),
                          {});
    };
    const auto out = RunKernel(kernel, input, count);
    const uint32_t size = profile.subgroup_size;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t value = input[2 * i], mask = input[2 * i + 1];
        const uint32_t cls = LibraryClass(value);
        // The class number selects a bit of the mask: -2.0 is class 3, so it passes with mask
        // 0x008 and fails with 0x004.
        EXPECT_EQ(out[4 * i], (mask >> cls) & 1) << std::hex << value << " mask " << mask;
        EXPECT_EQ(out[4 * i + 1], (kImmediate >> cls) & 1) << std::hex << value;
        const uint32_t lane = i % size;
        // With all mask bits set, the lower count is the number of lanes below this one, at most
        // 32. Lane 3 gives 3 here and 5 below; lane 40 would give 32 here and 5 + 8 = 13 below.
        EXPECT_EQ(out[4 * i + 2], std::min(lane, 32u)) << "invocation " << i;
        EXPECT_EQ(out[4 * i + 3], 5 + (lane > 32 ? lane - 32 : 0)) << "invocation " << i;
    }
}

// The integer emitters the vector integer rows add: three-way minimum, maximum and median,
// the signed most significant bit, and the widening multiply-add of V_MAD_U64_U32.
TEST_F(EmitterRunTest, IntegerRowEmittersMatchTheReference) {
    // The values are chosen so that signed and unsigned order disagree. In the first row
    // 0xFFFFFFFF is the unsigned maximum but, as -1, the signed minimum: the four extremes are 3,
    // -1, 0xFFFFFFFF and 5.
    const uint32_t triples[][3] = {{5, 0xFFFFFFFF, 3},          {0x80000000, 0x7FFFFFFF, 0},
                                   {1, 1, 2},                   {0xFFFF0000, 0x0000FFFF, 7},
                                   {0xDEADBEEF, 0xCAFEBABE, 9}, {0, 0, 0}};
    std::vector<uint32_t> input;
    for (const auto& t : triples) {
        input.insert(input.end(), {t[0], t[1], t[2], 0});
    }
    Kernel kernel;
    kernel.in_stride = 4;
    kernel.out_stride = 8;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const IR::Value v = ir.LoadBufferU32(4, ir.Imm32(0u), in, {});
        const IR::U32 a{ir.CompositeExtract(v, 0)};
        const IR::U32 b{ir.CompositeExtract(v, 1)};
        const IR::U32 c{ir.CompositeExtract(v, 2)};
        // Both factors are widened before the multiplication; a 32-bit product would lose the
        // upper half.
        const IR::U64 product{ir.IMul(ir.UConvert(64, a), ir.UConvert(64, b))};
        const IR::U64 sum{ir.IAdd(product, ir.UConvert(64, c))};
        const IR::Value halves = ir.UnpackUint2x32(sum);
        ir.StoreBufferU32(4, ir.Imm32(1u), out,
                          ir.CompositeConstruct(ir.UMinTri32(a, b, c), ir.SMinTri32(a, b, c),
                                                ir.UMaxTri32(a, b, c), ir.SMaxTri32(a, b, c)),
                          {});
        // A store takes at most four components here, so the eight results go out in two vectors,
        // the second one 4 dwords further on.
        ir.StoreBufferU32(4, ir.Imm32(1u), IR::U32{ir.IAdd(out, ir.Imm32(4u))},
                          ir.CompositeConstruct(ir.UMedTri32(a, b, c), ir.FindSMsb32(a),
                                                ir.CompositeExtract(halves, 0),
                                                ir.CompositeExtract(halves, 1)),
                          {});
    };
    const auto out = RunKernel(kernel, input, std::size(triples));
    for (size_t i = 0; i < std::size(triples); ++i) {
        const uint32_t a = triples[i][0], b = triples[i][1], c = triples[i][2];
        const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b),
                      sc = static_cast<int32_t>(c);
        const uint32_t* r = &out[8 * i];
        EXPECT_EQ(r[0], std::min({a, b, c})) << i;
        EXPECT_EQ(r[1], static_cast<uint32_t>(std::min({sa, sb, sc}))) << i;
        EXPECT_EQ(r[2], std::max({a, b, c})) << i;
        EXPECT_EQ(r[3], static_cast<uint32_t>(std::max({sa, sb, sc}))) << i;
        EXPECT_EQ(r[4], std::max(std::min(a, b), std::min(std::max(a, b), c))) << i;
        // For a negative number the search is for the highest 0 bit, found by inverting it first:
        // 0x80000000 becomes 0x7FFFFFFF and gives 30. Both 0 and -1 have no bit that differs from
        // the sign and give all ones.
        const uint32_t magnitude = sa < 0 ? ~a : a;
        EXPECT_EQ(r[5], magnitude == 0 ? 0xFFFFFFFFu : 31u - std::countl_zero(magnitude)) << i;
        // This can't overflow: even the largest factors with the largest addend stay below 2^64.
        const uint64_t wide = uint64_t{a} * b + c;
        EXPECT_EQ(r[6], static_cast<uint32_t>(wide)) << i;
        EXPECT_EQ(r[7], static_cast<uint32_t>(wide >> 32)) << i;
    }
}

// The float emitters against C++ references: three F32 inputs per invocation, one result word
// per operation.
TEST_F(EmitterRunTest, FloatEmittersMatchTheReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using F = IR::F32;
    // Pairs an emitter call with its C++ reference. Both take three operands so that all
    // operations fit one table; those that need fewer ignore the rest.
    struct Op {
        const char* name;
        std::function<IR::Value(IR::IREmitter&, const F&, const F&, const F&)> emit;
        std::function<float(float, float, float)> reference;
        float tolerance = 0.0f; // 0: exact (zeros of either sign alike), NaN as any NaN
        bool finite_only = false; // undefined for infinity and NaN
    };
    const std::vector<Op> ops = {
        {"FPMedTri32", [](auto& ir, auto& a, auto& b, auto& c) { return ir.FPMedTri32(a, b, c); },
         [](float a, float b, float c) {
             // With a NaN among the operands the median falls back to the minimum, and fmin passes
             // over NaN: (1, NaN, 3) gives 1.
             if (std::isnan(a) || std::isnan(b) || std::isnan(c)) {
                 return std::fmin(a, std::fmin(b, c));
             }
             return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
         }},
        {"FPMinTri32", [](auto& ir, auto& a, auto& b, auto& c) { return ir.FPMinTri32(a, b, c); },
         [](float a, float b, float c) { return std::fmin(a, std::fmin(b, c)); }},
        {"FPMaxTri32", [](auto& ir, auto& a, auto& b, auto& c) { return ir.FPMaxTri32(a, b, c); },
         [](float a, float b, float c) { return std::fmax(a, std::fmax(b, c)); }},
        {"FPSaturate32", [](auto& ir, auto& a, auto&, auto&) { return ir.FPSaturate(a); },
         [](float a, float, float) { return std::isnan(a) ? 0.0f : std::clamp(a, 0.0f, 1.0f); }},
        // Whether the host fuses is its own choice: lavapipe rounds the product first.
        {"FPFma32", [](auto& ir, auto& a, auto& b, auto& c) { return ir.FPFma(a, b, c); },
         [](float a, float b, float c) { return std::fma(a, b, c); }, 1e-6f},
        {"FPAdd32(FPMul32)",
         [](auto& ir, auto& a, auto& b, auto& c) { return ir.FPAdd(ir.FPMul(a, b), c); },
         [](float a, float b, float c) {
             volatile float product = a * b; // rounded on its own, as NoContraction asks
             return product + c;
         }},
        {"FPSub32", [](auto& ir, auto& a, auto& b, auto&) { return ir.FPSub(a, b); },
         [](float a, float b, float) { return a - b; }},
        {"FPDiv32", [](auto& ir, auto& a, auto& b, auto&) { return ir.FPDiv(a, b); },
         [](float a, float b, float) { return a / b; }, 1e-6f},
        {"FPRecip32", [](auto& ir, auto& a, auto&, auto&) { return ir.FPRecip(a); },
         [](float a, float, float) { return 1.0f / a; }, 1e-6f},
        {"FPSin", [](auto& ir, auto& a, auto&, auto&) { return ir.FPSin(a); },
         [](float a, float, float) { return std::sin(a * 6.2831853f); }, 1e-5f},
        {"FPCos", [](auto& ir, auto& a, auto&, auto&) { return ir.FPCos(a); },
         [](float a, float, float) { return std::cos(a * 6.2831853f); }, 1e-5f},
        {"FPFrexpSig", [](auto& ir, auto& a, auto&, auto&) { return ir.FPFrexpSig(a); },
         [](float a, float, float) {
             int e = 0;
             return std::frexp(a, &e);
         },
         0.0f, true},
        {"FPFrexpExp (as float)",
         [](auto& ir, auto& a, auto&, auto&) {
             // The exponent is an integer, but the kernel stores each result as an F32, so it is
             // converted before it leaves the operation.
             return ir.ConvertSToF(32, 32, ir.FPFrexpExp(a));
         },
         [](float a, float, float) {
             int e = 0;
             std::frexp(a, &e);
             return static_cast<float>(e);
         },
         0.0f, true},
        {"FPLdexp(a, 3)",
         [](auto& ir, auto& a, auto&, auto&) { return ir.FPLdexp(a, ir.Imm32(3u)); },
         [](float a, float, float) { return std::ldexp(a, 3); }},
        {"FPRoundEven", [](auto& ir, auto& a, auto&, auto&) { return ir.FPRoundEven(a); },
         [](float a, float, float) { return std::nearbyint(a); }},
        {"FPFract", [](auto& ir, auto& a, auto&, auto&) { return ir.FPFract(a); },
         [](float a, float, float) { return a - std::floor(a); }, 1e-7f},
        {"FPTrunc", [](auto& ir, auto& a, auto&, auto&) { return ir.FPTrunc(a); },
         [](float a, float, float) { return std::trunc(a); }},
        {"FPCeil", [](auto& ir, auto& a, auto&, auto&) { return ir.FPCeil(a); },
         [](float a, float, float) { return std::ceil(a); }},
        {"FPFloor", [](auto& ir, auto& a, auto&, auto&) { return ir.FPFloor(a); },
         [](float a, float, float) { return std::floor(a); }},
        {"FPClamp(a, b, c)",
         [](auto& ir, auto& a, auto& b, auto& c) { return ir.FPClamp(a, b, c); },
         [](float a, float b, float c) { return std::fmin(std::fmax(a, b), c); }},
        {"FPNeg", [](auto& ir, auto& a, auto&, auto&) { return ir.FPNeg(a); },
         [](float a, float, float) { return -a; }},
        {"FPAbs", [](auto& ir, auto& a, auto&, auto&) { return ir.FPAbs(a); },
         [](float a, float, float) { return std::fabs(a); }},
        {"FPOrdLessThan(a, b)",
         [](auto& ir, auto& a, auto& b, auto&) {
             // A comparison gives a boolean, which is turned into 1.0 or 0.0 to fit the float
             // table.
             return ir.Select(ir.FPLessThan(a, b), ir.Imm32(1.0f), ir.Imm32(0.0f));
         },
         [](float a, float b, float) { return a < b ? 1.0f : 0.0f; }},
        {"FPUnordLessThan(a, b)",
         [](auto& ir, auto& a, auto& b, auto&) {
             // The false argument asks for the unordered comparison, which is also true when an
             // operand is NaN. The reference gets this from negating a >= b, since a >= b is false
             // for NaN.
             return ir.Select(ir.FPLessThan(a, b, false), ir.Imm32(1.0f), ir.Imm32(0.0f));
         },
         [](float a, float b, float) { return !(a >= b) ? 1.0f : 0.0f; }},
        {"FPUnordEqual(a, b)",
         [](auto& ir, auto& a, auto& b, auto&) {
             return ir.Select(ir.FPEqual(a, b, false), ir.Imm32(1.0f), ir.Imm32(0.0f));
         },
         [](float a, float b, float) {
             return std::isnan(a) || std::isnan(b) || a == b ? 1.0f : 0.0f;
         }},
        {"FPIsNan + 2 FPIsInf",
         [](auto& ir, auto& a, auto&, auto&) {
             // The weights 1 and 2 keep the two tests apart in one number: NaN gives 1, infinity
             // gives 2, and 3 would mean that both had answered yes.
             return ir.FPAdd(ir.Select(ir.FPIsNan(a), ir.Imm32(1.0f), ir.Imm32(0.0f)),
                             ir.Select(ir.FPIsInf(a), ir.Imm32(2.0f), ir.Imm32(0.0f)));
         },
         [](float a, float, float) {
             return (std::isnan(a) ? 1.0f : 0.0f) + (std::isinf(a) ? 2.0f : 0.0f);
         }},
    };
    // 1 + 2^-12 squared rounds to 1 + 2^-11 on its own: the fused form keeps the 2^-24.
    const float near_one = 1.0f + 0x1p-12f;
    // The checks at the end of the test name these rows by index, so a new row belongs at the end.
    // The row with 2.5 puts rounding to even on a tie, where the result must be 2 and not 3.
    const float inputs[][3] = {
        {1.0f, nan, 3.0f},  {5.0f, 1.0f, 3.0f},   {nan, 2.0f, -1.0f},     {2.0f, 2.0f, 1.0f},
        {0.25f, 4.0f, 8.0f}, {8.0f, -0.0f, 0.5f}, {near_one, near_one, -(1.0f + 0x1p-11f)},
        {-1.25f, 0.5f, 2.0f}, {2.5f, -3.5f, 0.0f}, {inf, -inf, nan},      {0.375f, 1.0f, 0.0f},
        {-0.0f, 0.0f, 1.0f},
    };
    std::vector<uint32_t> input;
    for (const auto& in : inputs) {
        // A fourth word pads the row to the stride of 4, although the body loads three.
        input.insert(input.end(), {Bits(in[0]), Bits(in[1]), Bits(in[2]), 0});
    }
    Kernel kernel;
    kernel.in_stride = 4;
    // One output word per operation, so the stride follows the table when entries are added;
    // operation i of row n lies at n * ops.size() + i.
    kernel.out_stride = static_cast<uint32_t>(ops.size());
    kernel.body = [&](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const IR::Value v = ir.LoadBufferU32(3, ir.Imm32(0u), in, {});
        const F a = ir.BitCastF32U32(IR::U32{ir.CompositeExtract(v, 0)});
        const F b = ir.BitCastF32U32(IR::U32{ir.CompositeExtract(v, 1)});
        const F c = ir.BitCastF32U32(IR::U32{ir.CompositeExtract(v, 2)});
        // All operations are built into a single program, each with its own store, so one dispatch
        // covers the whole table.
        for (size_t i = 0; i < ops.size(); ++i) {
            const IR::U32 address{ir.IAdd(out, ir.Imm32(static_cast<uint32_t>(i)))};
            ir.StoreBufferU32(1, ir.Imm32(1u), address,
                              ir.BitCastU32F32(F{ops[i].emit(ir, a, b, c)}), {});
        }
    };
    const auto out = RunKernel(kernel, input, std::size(inputs));
    for (size_t n = 0; n < std::size(inputs); ++n) {
        const auto& in = inputs[n];
        for (size_t i = 0; i < ops.size(); ++i) {
            // Looking at the first operand is enough, as the operations marked so use that one
            // alone.
            if (ops[i].finite_only && !std::isfinite(in[0])) {
                continue;
            }
            const float expected = ops[i].reference(in[0], in[1], in[2]);
            const float got = std::bit_cast<float>(out[n * ops.size() + i]);
            const std::string what = std::string{ops[i].name} + " of (" +
                                     std::to_string(in[0]) + ", " + std::to_string(in[1]) +
                                     ", " + std::to_string(in[2]) + ")";
            // The order of the branches matters. NaN equals nothing and has to be caught first;
            // zero is then compared as a float, so that -0.0 passes for 0.0; an infinity is
            // compared by its bits, because the difference of two infinities is NaN and would fail
            // the tolerance check.
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
            } else if (expected == 0.0f) {
                EXPECT_EQ(got, 0.0f) << what; // min, max and clamp may give either zero
            } else if (ops[i].tolerance == 0.0f || std::isinf(expected)) {
                EXPECT_EQ(Bits(got), Bits(expected)) << what << " gave " << got;
            } else {
                // The tolerance is absolute up to 1 and relative above it: an expected 9 with 1e-6
                // allows 9e-6.
                EXPECT_NEAR(got, expected, ops[i].tolerance * std::max(1.0f, std::fabs(expected)))
                    << what;
            }
        }
    }
    // The edge values the emitters are built around.
    const auto result = [&](size_t row, const char* name) {
        for (size_t i = 0; i < ops.size(); ++i) {
            if (std::string_view{ops[i].name} == name) {
                return std::bit_cast<float>(out[row * ops.size() + i]);
            }
        }
        ADD_FAILURE() << name;
        return 0.0f;
    };
    EXPECT_EQ(result(0, "FPMedTri32"), 1.0f);  // (1, NaN, 3): the NaN-ignoring minimum
    EXPECT_EQ(result(1, "FPMedTri32"), 3.0f);  // (5, 1, 3)
    EXPECT_NEAR(result(4, "FPSin"), 1.0f, 1e-6f); // sin of a quarter revolution
    EXPECT_EQ(result(9, "FPSaturate32"), 1.0f); // infinity saturates to 1
    EXPECT_EQ(result(5, "FPFrexpSig"), 0.5f); // 8 = 0.5 * 2^4
    EXPECT_EQ(result(5, "FPFrexpExp (as float)"), 4.0f);
    // The exact square is 1 + 2^-11 + 2^-24, halfway between two floats, and rounds to the even
    // one, 1 + 2^-11. Adding the third operand then leaves 0, while a fused operation would leave
    // 2^-24.
    EXPECT_EQ(result(6, "FPAdd32(FPMul32)"), 0.0f); // the product rounded before the sum
}

TEST_F(EmitterRunTest, SaturateOfNaNIsZero) {
    const auto out = Unary(
        [](IR::IREmitter& ir, const IR::U32& x) {
            return ir.BitCastU32F32(IR::F32{ir.FPSaturate(ir.BitCastF32U32(x))});
        },
        {Bits(std::numeric_limits<float>::quiet_NaN()), Bits(2.0f), Bits(-1.0f), Bits(0.5f)});
    // These comparisons are on bits, so unlike the table above they accept positive zero and not
    // -0.0, for NaN and for the clamped -1 alike.
    EXPECT_EQ(out[0], Bits(0.0f));
    EXPECT_EQ(out[1], Bits(1.0f));
    EXPECT_EQ(out[2], Bits(0.0f));
    EXPECT_EQ(out[3], Bits(0.5f));
}

TEST_F(EmitterRunTest, DoubleEmittersMatchTheReference) {
    // In the last row 1e300 * 1e10 exceeds the double range, so the product and the fused form
    // must give infinity. The row with -1.25 has floor -2 and therefore the fraction 0.75, not
    // -0.25.
    const double inputs[][3] = {{4.0, 2.0, 1.0}, {-1.25, 3.0, 0.5}, {8.0, 0.5, -2.0},
                                {1e300, 1e10, 0.0}};
    std::vector<uint32_t> input;
    for (const auto& in : inputs) {
        for (const double x : in) {
            const uint64_t bits = std::bit_cast<uint64_t>(x);
            input.push_back(static_cast<uint32_t>(bits));
            input.push_back(static_cast<uint32_t>(bits >> 32));
        }
    }
    Kernel kernel;
    kernel.uses_fp64 = true;
    kernel.in_stride = 6;
    // Eight results of two words each; adding a result to the body means raising this number and
    // the 16 in the check.
    kernel.out_stride = 16;
    kernel.body = [](IR::IREmitter& ir, const IR::U32& in, const IR::U32& out) {
        const auto load = [&](uint32_t word) {
            // Word addresses 0, 2 and 4 are where the three doubles of a row start.
            const IR::U32 address{ir.IAdd(in, ir.Imm32(word))};
            return ir.PackDouble2x32(ir.LoadBufferU32(2, ir.Imm32(0u), address, {}));
        };
        const IR::F64 a = load(0), b = load(2), c = load(4);
        const IR::F64 results[] = {
            IR::F64{ir.FPAdd(a, b)},         IR::F64{ir.FPMul(a, b)},
            IR::F64{ir.FPFma(a, b, c)},      IR::F64{ir.FPRecip(a)},
            IR::F64{ir.FPFloor(a)},          IR::F64{ir.FPFract(a)},
            IR::F64{ir.FPMax(a, b)},         IR::F64{ir.FPFrexpSig(a)},
        };
        for (uint32_t i = 0; i < std::size(results); ++i) {
            // A double takes two dwords, so result i starts at dword 2i of the element.
            const IR::U32 address{ir.IAdd(out, ir.Imm32(2 * i))};
            ir.StoreBufferU32(2, ir.Imm32(1u), address, ir.UnpackDouble2x32(results[i]), {});
        }
    };
    const auto out = RunKernel(kernel, input, std::size(inputs));
    for (size_t n = 0; n < std::size(inputs); ++n) {
        const double a = inputs[n][0], b = inputs[n][1], c = inputs[n][2];
        int e = 0;
        // The order has to follow the results array in the body, as the two are matched by
        // position.
        const double expected[] = {a + b,           a * b,      std::fma(a, b, c), 1.0 / a,
                                   std::floor(a),   a - std::floor(a), std::fmax(a, b),
                                   std::frexp(a, &e)};
        for (size_t i = 0; i < std::size(expected); ++i) {
            const uint64_t bits =
                uint64_t{out[n * 16 + 2 * i]} | uint64_t{out[n * 16 + 2 * i + 1]} << 32;
            // The doubles are compared exactly, including the reciprocal and the fused form, so a
            // result worked out in 32-bit precision would not pass for inputs like 1e300.
            EXPECT_EQ(std::bit_cast<double>(bits), expected[i]) << "input " << n << " op " << i;
        }
    }
}

} // namespace
} // namespace ShaderRunTest

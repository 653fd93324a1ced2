// Vector ALU translation of moves, float arithmetic, cube coordinates and conversions:
// instruction words assembled by llvm-mc-14 (bonaire), decoded, translated and run on one lane
// by the test evaluator; the encodings of one opcode translating alike; the refused opcodes;
// and the stops naming the instruction.
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <vector>
#include <gmock/gmock.h>
#include "one_lane_fixture.h"

namespace Shader::Test {
namespace {

using Op = GcnOpcode;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint32_t B(float value) {
    return std::bit_cast<uint32_t>(value);
}

using VectorAlu = OneLaneFixture;

// v1-v5 in, v0 (and v1 for 64-bit results) out.
struct LaneCase {
    const char* name;
    std::vector<uint32_t> words;
    std::array<uint32_t, 5> v; // v1..v5
    uint32_t out;
    uint32_t out_hi = 0; // v1 after a 64-bit result
    bool is_64 = false;
};

LaneCase Case(const char* name, std::initializer_list<uint32_t> words,
              std::array<uint32_t, 5> v, uint32_t out) {
    return {name, words, v, out};
}

LaneCase Case64(const char* name, std::initializer_list<uint32_t> words,
                std::array<uint32_t, 5> v, double out) {
    const uint64_t bits = std::bit_cast<uint64_t>(out);
    return {name, words, v, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32), true};
}

std::array<uint32_t, 5> F(std::initializer_list<float> values) {
    std::array<uint32_t, 5> out{};
    size_t i = 0;
    for (const float value : values) {
        out[i++] = B(value);
    }
    return out;
}

// A double in v[n-1:n] of the v1..v5 array (so v[2:3] is index 1).
std::array<uint32_t, 5> D(size_t first_index, double value) {
    std::array<uint32_t, 5> out{};
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    out[first_index] = static_cast<uint32_t>(bits);
    out[first_index + 1] = static_cast<uint32_t>(bits >> 32);
    return out;
}

TEST_F(VectorAlu, ResultsOnOneLane) {
    const uint32_t kMinLegacy = 0x1A000501, kMaxLegacy = 0x1C000501, kMulLegacy = 0x0E000501,
                   kMul = 0x10000501, kRcpLegacy = 0x7E005301, kRpi = 0x7E001901,
                   kOffV1 = 0x7E001D01, kCubeId[] = {0xD2880000, 0x040E0501},
                   kMed3[] = {0xD2AE0000, 0x040E0501}, kPkU8[] = {0xD2BC0000, 0x040E0501};
    const LaneCase cases[] = {
        // Legacy min and max: a NaN in either source yields S1.
        Case("MIN_LEGACY NaN, 2", {kMinLegacy}, F({kNan, 2.0f}), B(2.0f)),
        Case("MIN_LEGACY 1, NaN", {kMinLegacy}, F({1.0f, kNan}), B(kNan)),
        Case("MIN_LEGACY 1, 2", {kMinLegacy}, F({1.0f, 2.0f}), B(1.0f)),
        Case("MAX_LEGACY NaN, 2", {kMaxLegacy}, F({kNan, 2.0f}), B(2.0f)),
        Case("MAX_LEGACY 1, NaN", {kMaxLegacy}, F({1.0f, kNan}), B(kNan)),
        Case("MAX_LEGACY -1, 3", {kMaxLegacy}, F({-1.0f, 3.0f}), B(3.0f)),
        // Legacy multiply: a zero factor wins over infinity and NaN.
        Case("MUL_LEGACY 0 * inf", {kMulLegacy}, F({0.0f, kInf}), B(0.0f)),
        Case("MUL_LEGACY NaN * -0", {kMulLegacy}, F({kNan, -0.0f}), B(0.0f)),
        Case("MUL_LEGACY 3 * -2", {kMulLegacy}, F({3.0f, -2.0f}), B(-6.0f)),
        Case("MUL 0 * inf", {kMul}, F({0.0f, kInf}), B(kNan)),
        Case("MAC_LEGACY 0 * inf + 1", {0x0C000501}, F({0.0f, kInf}), B(1.0f)),
        // Legacy reciprocal: an infinite result becomes a zero of the same sign.
        Case("RCP_LEGACY -0", {kRcpLegacy}, F({-0.0f}), B(-0.0f)),
        Case("RCP_LEGACY +0", {kRcpLegacy}, F({0.0f}), B(0.0f)),
        Case("RCP_LEGACY 4", {kRcpLegacy}, F({4.0f}), B(0.25f)),
        Case("RCP_LEGACY -inf", {kRcpLegacy}, F({-kInf}), B(-0.0f)),
        // Round to the nearest integer, halves upwards.
        Case("CVT_RPI -1.5", {kRpi}, F({-1.5f}), static_cast<uint32_t>(-1)),
        Case("CVT_RPI 2.5", {kRpi}, F({2.5f}), 3),
        Case("CVT_RPI -2.5", {kRpi}, F({-2.5f}), static_cast<uint32_t>(-2)),
        Case("CVT_FLR -0.5", {0x7E001B01}, F({-0.5f}), static_cast<uint32_t>(-1)),
        // The low nibble, sign-extended, over 16: immediates fold, registers convert.
        Case("OFF_F32_I4 imm 9", {0x7E001C89}, {}, B(-0.4375f)),
        Case("OFF_F32_I4 imm 0x17", {0x7E001C97}, {}, B(0.4375f)),
        Case("OFF_F32_I4 imm 0x18", {0x7E001C98}, {}, B(-0.5f)),
        Case("OFF_F32_I4 reg 9", {kOffV1}, {9}, B(-0.4375f)),
        Case("OFF_F32_I4 reg 0x17", {kOffV1}, {0x17}, B(0.4375f)),
        Case("OFF_F32_I4 reg 0xFFFFFFF8", {kOffV1}, {0xFFFFFFF8}, B(-0.5f)),
        Case("OFF_F32_I4 reg 0xF", {kOffV1}, {0xF}, B(-0.0625f)),
        Case("OFF_F32_I4 reg 0x10", {kOffV1}, {0x10}, B(0.0f)),
        Case("CVT_F32_UBYTE2", {0x7E002701}, {0x11223344}, B(34.0f)),
        // PK_U8: round to even, clamp to 0-255, NaN gives 0, S1's low two bits pick the byte.
        Case("PK_U8 300 into byte 1", {kPkU8[0], kPkU8[1]}, {B(300.0f), 1, 0xAABBCCDD},
             0xAABBFFDD),
        Case("PK_U8 NaN into byte 1", {kPkU8[0], kPkU8[1]}, {B(kNan), 1, 0xAABBCCDD}, 0xAABB00DD),
        Case("PK_U8 2.5 into byte 3 (selector 7)", {kPkU8[0], kPkU8[1]}, {B(2.5f), 7, 0},
             0x02000000),
        Case("PK_U8 -4 into byte 0", {kPkU8[0], kPkU8[1]}, {B(-4.0f), 0, 0xFFFFFFFF}, 0xFFFFFF00),
        // Cube faces: ties favour z over y and y over x.
        Case("CUBEID 1, 1, -1", {kCubeId[0], kCubeId[1]}, F({1.0f, 1.0f, -1.0f}), B(5.0f)),
        Case("CUBEID -2, 1, 1", {kCubeId[0], kCubeId[1]}, F({-2.0f, 1.0f, 1.0f}), B(1.0f)),
        Case("CUBEID 1, -1, 0.5", {kCubeId[0], kCubeId[1]}, F({1.0f, -1.0f, 0.5f}), B(3.0f)),
        Case("CUBEID 0.5, 0.25, 0.75", {kCubeId[0], kCubeId[1]}, F({0.5f, 0.25f, 0.75f}),
             B(4.0f)),
        Case("CUBEID 3, 1, 1", {kCubeId[0], kCubeId[1]}, F({3.0f, 1.0f, 1.0f}), B(0.0f)),
        Case("CUBESC x major, x < 0", {0xD28A0000, 0x040E0501}, F({-3.0f, 1.0f, 2.0f}), B(2.0f)),
        Case("CUBESC x major, x > 0", {0xD28A0000, 0x040E0501}, F({3.0f, 1.0f, 2.0f}), B(-2.0f)),
        Case("CUBESC z major, z < 0", {0xD28A0000, 0x040E0501}, F({1.0f, 1.0f, -3.0f}), B(-1.0f)),
        Case("CUBETC y major, y < 0", {0xD28C0000, 0x040E0501}, F({1.0f, -3.0f, 2.0f}), B(-2.0f)),
        Case("CUBETC x major", {0xD28C0000, 0x040E0501}, F({3.0f, 1.0f, 2.0f}), B(-1.0f)),
        Case("CUBEMA z major", {0xD28E0000, 0x040E0501}, F({1.0f, 1.0f, -3.0f}), B(-6.0f)),
        Case("CUBEMA -x with neg", {0xD28E0000, 0x240E0501}, F({3.0f, 1.0f, 2.0f}), B(-6.0f)),
        // Three-operand forms; the median falls back to the minimum with a NaN.
        Case("MED3 5, 1, 3", {kMed3[0], kMed3[1]}, F({5.0f, 1.0f, 3.0f}), B(3.0f)),
        Case("MED3 1, NaN, 3", {kMed3[0], kMed3[1]}, F({1.0f, kNan, 3.0f}), B(1.0f)),
        Case("MIN3", {0xD2A20000, 0x040E0501}, F({5.0f, -1.0f, 3.0f}), B(-1.0f)),
        Case("MAX3", {0xD2A80000, 0x040E0501}, F({5.0f, -1.0f, 7.0f}), B(7.0f)),
        // Multiply-adds: the literal is K.
        Case("MADMK 3 * K(2) + 1", {0x40000501, 0x40000000}, F({3.0f, 1.0f}), B(7.0f)),
        Case("MADAK 3 * 4 + K(2)", {0x42000501, 0x40000000}, F({3.0f, 4.0f}), B(14.0f)),
        Case("MAD_LEGACY 0 * inf + 1", {0xD2800000, 0x040E0501}, F({0.0f, kInf, 1.0f}), B(1.0f)),
        Case("FMA -v1 * |v2| + v3 clamp", {0xD2960A00, 0x240E0501}, F({2.0f, -0.25f, 0.25f}),
             B(0.0f)),
        Case("SUBREV 1, 5", {0x0A000501}, F({1.0f, 5.0f}), B(4.0f)),
        Case("LDEXP 1.5, 3", {0x56000501}, {B(1.5f), 3}, B(12.0f)),
        Case("LDEXP 1, -2", {0x56000501}, {B(1.0f), static_cast<uint32_t>(-2)}, B(0.25f)),
        Case("FREXP_EXP 8", {0x7E007F01}, F({8.0f}), 4),
        Case("FREXP_MANT 8", {0x7E008101}, F({8.0f}), B(0.5f)),
        // Modifiers: abs and neg on sources, clamp and the output multiplier on the result.
        Case("ADD |v1| + -v2 clamp", {0xD2060900, 0x40020501}, F({-0.25f, -0.5f}), B(0.75f)),
        Case("ADD |v1| + -v2 clamp at 1", {0xD2060900, 0x40020501}, F({-1.0f, -1.0f}), B(1.0f)),
        Case("ADD mul:2", {0xD2060000, 0x08020501}, F({1.0f, 2.0f}), B(6.0f)),
        Case("ADD div:2", {0xD2060000, 0x18020501}, F({1.0f, 2.0f}), B(1.5f)),
        Case("RCP -v1 mul:2", {0xD3540000, 0x28000101}, F({4.0f}), B(-0.5f)),
        Case("CVT_F32_U32 div:2", {0xD30C0000, 0x18000101}, {7}, B(3.5f)),
        Case("MOV e64 with neg", {0xD3020000, 0x20000101}, F({1.0f}), B(-1.0f)),
        Case("MOV e32 keeps the bits", {0x7E000301}, {0x7FC01234}, 0x7FC01234),
        // Half conversions and packing, without the float16 feature.
        Case("CVT_F16_F32 1.0", {0x7E001501}, F({1.0f}), 0x3C00),
        Case("CVT_F16_F32 -2.5", {0x7E001501}, F({-2.5f}), 0xC100),
        Case("CVT_F32_F16 0x3C00 (high half ignored)", {0x7E001701}, {0xFFFF3C00}, B(1.0f)),
        Case("CVT_PKRTZ 1, -2", {0x5E000501}, F({1.0f, -2.0f}), 0xC0003C00),
        Case("CVT_PKNORM_U16 1, 0.5", {0x5C000501}, F({1.0f, 0.5f}), 0x8000FFFF),
        Case("CVT_PKNORM_I16 -1, 1", {0x5A000501}, F({-1.0f, 1.0f}), 0x7FFF8001),
        Case("CVT_PK_U16_U32 keeps the low halves", {0x60000501}, {0x12345678, 0x9ABC}, 0x9ABC5678),
        // 64-bit.
        Case64("ADD_F64 1.5 + 2.25", {0xD2C80000, 0x00020902},
               {0, 0, 0x3FF80000, 0, 0x40020000}, 3.75),
        Case64("FRACT_F64 -1.25", {0x7E007D02}, D(1, -1.25), 0.75),
        Case64("CVT_F64_I32 -3", {0x7E000902}, {0, static_cast<uint32_t>(-3)}, -3.0),
        Case("CVT_I32_F64 -2.5", {0x7E000702}, D(1, -2.5), static_cast<uint32_t>(-2)),
        Case("CVT_I32_F64 1e300 saturates", {0x7E000702}, D(1, 1e300), 0x7FFFFFFF),
        Case("CVT_F32_F64 -v[2:3]", {0xD31E0000, 0x20000102}, D(1, 0.5), B(-0.5f)),
        Case("FREXP_EXP_F64 0.375", {0x7E007902}, D(1, 0.375), static_cast<uint32_t>(-1)),
    };
    for (const LaneCase& c : cases) {
        LaneState state;
        state.vgpr[0] = B(1.0f); // the old D that MAC reads
        std::copy(c.v.begin(), c.v.end(), state.vgpr.begin() + 1);
        const LaneState out = Run(c.words, state);
        if (c.out == B(kNan) && !c.is_64) {
            // The host's NaN may carry another sign or payload.
            EXPECT_TRUE(std::isnan(std::bit_cast<float>(out.vgpr[0]))) << c.name;
            continue;
        }
        EXPECT_EQ(out.vgpr[0], c.out) << c.name << ": " << std::bit_cast<float>(out.vgpr[0]);
        if (c.is_64) {
            EXPECT_EQ(out.vgpr[1], c.out_hi) << c.name;
        }
    }
}

TEST_F(VectorAlu, ConditionalMaskSelectsWithVccOrTheNamedPair) {
    const struct {
        const char* name;
        std::vector<uint32_t> words;
        uint32_t vcc_lo, s4;
        uint32_t out;
    } cases[] = {
        {"VOP2, VCC bit set", {0x00000501}, 1, 0, 22},
        {"VOP2, VCC bit clear", {0x00000501}, 2, 1, 11},
        {"VOP3, s[4:5] bit set", {0xD2000000, 0x00120501}, 0, 1, 22},
        {"VOP3, s[4:5] bit clear", {0xD2000000, 0x00120501}, 1, 0, 11},
    };
    for (const auto& c : cases) {
        LaneState state;
        state.vgpr[1] = 11;
        state.vgpr[2] = 22;
        state.vcc_lo = c.vcc_lo;
        state.sgpr[4] = c.s4;
        EXPECT_EQ(Run(c.words, state).vgpr[0], c.out) << c.name;
    }
}

TEST_F(VectorAlu, MacAddsTheOldDestination) {
    LaneState state;
    state.vgpr[0] = B(1.0f);
    state.vgpr[1] = B(2.0f);
    state.vgpr[2] = B(3.0f);
    EXPECT_EQ(Run({0x3E000501}, state).vgpr[0], B(7.0f)); // v_mac_f32 v0, v1, v2
}

// Relative moves unroll over the VGPRs from the base to the shader's VGPR count.
TEST_F(VectorAlu, RelativeMovesStayInsideTheShadersVgprs) {
    runtime_info.program_resources.raw = 8u << 8; // 8 VGPRs
    LaneState state;
    for (uint32_t i = 0; i < 10; ++i) {
        state.vgpr[i] = 100 + i;
    }
    state.m0 = 5;
    // v_movrels_b32 v0, v6 with M0 = 5: v11 is outside, so VGPR 0's value is read.
    LaneState out = Run({0x7E008706}, state);
    EXPECT_EQ(out.vgpr[0], 100u);
    state.m0 = 1;
    out = Run({0x7E008706}, state);
    EXPECT_EQ(out.vgpr[0], 107u);
    // v_movreld_b32 v5, v1 with M0 = 2 writes v7 only.
    state.m0 = 2;
    out = Run({0x7E0A8501}, state);
    EXPECT_EQ(out.vgpr[7], 101u);
    EXPECT_EQ(out.vgpr[5], 105u);
    EXPECT_EQ(out.vgpr[6], 106u);
    // v_movrelsd_b32 v2, v6 with M0 = 1: v3 = v7.
    state.m0 = 1;
    out = Run({0x7E048906}, state);
    EXPECT_EQ(out.vgpr[3], 107u);
    EXPECT_EQ(out.vgpr[2], 102u);
    // A relative read needs a VGPR to count from: any other source fails the translation.
    for (const Op op : {Op::V_MOVRELS_B32, Op::V_MOVRELSD_B32}) {
        info.translation_failed = false;
        Reset();
        t->TranslateInstruction(Make(op, {V(0)}, {S(6)}));
        EXPECT_TRUE(info.translation_failed) << GetOpcodeName(op);
        EXPECT_EQ(Text(), "") << GetOpcodeName(op);
    }
    info.translation_failed = false;
    // v_movreld_b32 v8, v1: the base is past the last VGPR, nothing is emitted.
    Reset();
    t->TranslateInstruction(DecodeWords({0x7E108501}));
    EXPECT_EQ(Text(), "%0 = GetVectorRegister VGPR1; %1 = GetM0");
}

TEST_F(VectorAlu, HalfConversionsAgreeWithAndWithoutFloat16) {
    for (const bool float16 : {false, true}) {
        profile.supports_float16 = float16;
        for (const float x : {1.0f, -2.5f, 65504.0f, 0.000060975552f}) {
            LaneState state;
            state.vgpr[1] = B(x);
            const uint32_t half = Run({0x7E001501}, state).vgpr[0];
            EXPECT_EQ(half >> 16, 0u) << x << (float16 ? " float16" : "");
            state.vgpr[1] = half;
            EXPECT_EQ(Run({0x7E001701}, state).vgpr[0], B(x)) << x << (float16 ? " float16" : "");
        }
    }
}

// One opcode in its short and its VOP3 encoding translates to the same IR.
TEST_F(VectorAlu, ShortAndVop3FormsTranslateAlike) {
    const struct {
        std::vector<uint32_t> e32, e64;
    } pairs[] = {
        {{0x7E000301}, {0xD3020000, 0x00000101}}, // v_mov_b32 v0, v1
        {{0x10000501}, {0xD2100000, 0x00020501}}, // v_mul_f32 v0, v1, v2
        {{0x06000501}, {0xD2060000, 0x00020501}}, // v_add_f32 v0, v1, v2
        {{0x7E005501}, {0xD3540000, 0x00000101}}, // v_rcp_f32 v0, v1
        {{0x00000501}, {0xD2000000, 0x01AA0501}}, // v_cndmask_b32 v0, v1, v2, vcc
    };
    for (const auto& p : pairs) {
        Reset();
        t->TranslateInstruction(DecodeWords(p.e32));
        const std::string short_form = Text();
        Reset();
        t->TranslateInstruction(DecodeWords(p.e64));
        EXPECT_EQ(Text(), short_form);
        EXPECT_FALSE(info.translation_failed);
    }
}

TEST_F(VectorAlu, NopEmitsNothing) {
    t->TranslateInstruction(DecodeWords({0x7E000000}));
    EXPECT_EQ(Text(), "");
    EXPECT_FALSE(info.translation_failed);
}

TEST_F(VectorAlu, RefusedOpcodesAreReportedAndEmitNothing) {
    const Op refused[] = {
        Op::V_CMPS_F_F32, Op::V_CMPSX_TRU_F64, Op::V_CMP_O_F32, Op::V_CMP_NLG_F32,
        Op::V_CMP_TRU_F32, Op::V_CMP_O_F64, Op::V_CMPX_O_F32, Op::V_CMPX_U_F32,
        Op::V_CMPX_TRU_F32, Op::V_CMPX_LT_F64, Op::V_CMP_F_I32, Op::V_CMP_TRU_I32,
        Op::V_CMPX_CLASS_F32, Op::V_CMP_CLASS_F64, Op::V_CMPX_CLASS_F64, Op::V_MUL_HI_I32_I24,
        Op::V_MUL_HI_U32_U24, Op::V_CVT_PKACCUM_U8_F32, Op::V_CVT_U32_F64, Op::V_TRUNC_F64,
        Op::V_CEIL_F64, Op::V_RNDNE_F64, Op::V_RCP_CLAMP_F64, Op::V_RSQ_F64,
        Op::V_RSQ_CLAMP_F64, Op::V_SQRT_F64, Op::V_LERP_U8, Op::V_MULLIT_F32, Op::V_SAD_U8,
        Op::V_SAD_HI_U8, Op::V_SAD_U16, Op::V_MSAD_U8, Op::V_MQSAD_U32_U8,
        Op::V_DIV_FIXUP_F32, Op::V_DIV_FIXUP_F64, Op::V_DIV_SCALE_F32, Op::V_DIV_SCALE_F64,
        Op::V_DIV_FMAS_F32, Op::V_DIV_FMAS_F64, Op::V_MIN_F64, Op::V_LDEXP_F64,
        Op::V_TRIG_PREOP_F64, Op::V_MAD_I64_I32, Op::V_ADD_NC_U16, Op::V_ADD_NC_I16,
        Op::V_SUB_NC_I16, Op::V_SUB_CO_U32, Op::V_MAD_F16, Op::V_MAD_I16, Op::V_PK_MAD_I16,
        Op::V_PK_ASHRREV_I16, Op::V_PK_MAX_I16, Op::V_PK_MIN_I16, Op::V_RCP_F16, Op::V_SQRT_F16,
        Op::V_CMP_LT_U16, Op::V_CMP_EQ_F16, Op::V_CMPX_NLG_F64, Op::V_CMPS_LT_F32,
    };
    std::vector<::testing::Matcher<std::string>> names;
    for (const Op op : refused) {
        info.translation_failed = false;
        Reset();
        t->TranslateInstruction(Make(op, {V(0)}, {V(2), V(4), V(6)}));
        EXPECT_EQ(Text(), "") << GetOpcodeName(op);
        EXPECT_TRUE(info.translation_failed) << GetOpcodeName(op);
        const std::string line = fmt::format("Unknown opcode {} (", GetOpcodeName(op));
        names.push_back(::testing::HasSubstr(line));
    }
    // Each one is logged by name.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (const Op op : refused) {
                t->TranslateInstruction(Make(op, {V(0)}, {V(2), V(4), V(6)}));
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::AllOfArray(names));
}

// A stop inside a family names the instruction and its byte offset.
TEST_F(VectorAlu, StopNamesTheInstructionBeingTranslated) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const GcnInstruction insts[] = {
        Make(Op::V_NOP, {}, {}),
        Make(Op::V_ADD_F32, {V(0)}, {Special(Kind::Scc), V(2)}),
    };
    EXPECT_EXIT(t->Translate(block, 0x40, IR::Condition::True, insts),
                ::testing::ExitedWithCode(23),
                "Unreachable code!\nwhile translating V_ADD_F32 \\([0-9]+\\) at byte offset 0x44");
    // Outside a translation the stop reads as everywhere else.
    EXPECT_EQ(TranslatingSuffix(), "");
}


std::vector<uint32_t> ReadCorpus(const char* name) {
    std::ifstream file(std::filesystem::path(TRANSLATE_CORPUS_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Every instruction of a straight-line program into one block, then one lane run from `state`.
struct StraightLine : VectorAlu {
    LaneState RunProgram(const char* name, LaneState state) {
        const std::vector<uint32_t> code = ReadCorpus(name);
        EXPECT_FALSE(code.empty()) << name;
        std::vector<GcnInstruction> insts;
        GcnCodeSlice slice{code};
        GcnDecoder decoder;
        while (!slice.atEnd()) {
            insts.push_back(decoder.decodeInstruction(slice));
        }
        Reset();
        t->Translate(block, 0, IR::Condition::True, insts);
        EXPECT_FALSE(info.translation_failed) << name;
        IrEvaluator{state}.Run(*block);
        return state;
    }
};

float Rel(float expected) {
    return 2e-6f * std::max(1.0f, std::fabs(expected));
}

// llc-14's code for float math (reciprocal-based division), against the same math in C++.
TEST_F(StraightLine, LlcFloatMathMatchesItsSource) {
    for (const int32_t x : {-7, 0, 5, 12, 100}) {
        LaneState state;
        state.vgpr[0] = static_cast<uint32_t>(x);
        const LaneState out = RunProgram("llc_float_math", state);
        const float f = static_cast<float>(x);
        const float h = f * 0.25f;
        const float d = f * std::bit_cast<float>(0x3EAAAAABu); // arcp: times 1/3
        const float m = std::fma(std::floor(d), std::sqrt(f), 1.0f / h);
        const float mn = std::fmin(m, 100.0f);
        const std::string what = "x = " + std::to_string(x);
        EXPECT_NEAR(std::bit_cast<float>(out.vgpr[0]), mn, Rel(mn)) << what;
        EXPECT_EQ(static_cast<int32_t>(out.vgpr[1]), static_cast<int32_t>(mn)) << what;
        EXPECT_NEAR(std::bit_cast<float>(out.vgpr[2]), d - std::floor(d), 1e-6f) << what;
        EXPECT_NEAR(std::bit_cast<float>(out.vgpr[3]), std::exp2(h), Rel(std::exp2(h))) << what;
    }
}

// llc-14's code for the GCN intrinsics: cube coordinates, legacy multiply, median, frexp and
// ldexp, half packing and conversions, doubles.
TEST_F(StraightLine, LlcGcnIntrinsicsMatchTheirSource) {
    const auto cube = [](float x, float y, float z, float rx, float ry, float rz) {
        const bool z_major = std::fabs(z) >= std::fabs(x) && std::fabs(z) >= std::fabs(y);
        const bool y_major = std::fabs(y) >= std::fabs(x);
        return z_major ? rz : y_major ? ry : rx;
    };
    // A normal or zero half to float.
    const auto from_half = [](uint32_t h) {
        const float sign = (h & 0x8000) ? -1.0f : 1.0f;
        const int e = static_cast<int>((h >> 10) & 0x1F);
        return e == 0 ? sign * std::ldexp(static_cast<float>(h & 0x3FF), -24)
                      : sign * std::ldexp(static_cast<float>((h & 0x3FF) | 0x400), e - 25);
    };
    for (const auto& [x, y] : {std::pair{3, 1u}, {-5, 2u}, {1, 4u}, {-2, 2u}, {7, 3u}}) {
        LaneState state;
        state.vgpr[0] = static_cast<uint32_t>(x);
        state.vgpr[1] = y;
        const LaneState out = RunProgram("llc_gcn_intrinsics", state);
        const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = fx - fy;
        const float id = cube(fx, fy, fz, fx < 0 ? 1.0f : 0.0f, fy < 0 ? 3.0f : 2.0f,
                              fz < 0 ? 5.0f : 4.0f);
        const float sc = cube(fx, fy, fz, fx < 0 ? fz : -fz, fx, fz < 0 ? -fx : fx);
        const float ma = cube(fx, fy, fz, 2 * fx, 2 * fy, 2 * fz);
        const float q = sc * (1.0f / ma);
        const float lm = (q == 0.0f || id == 0.0f) ? 0.0f : q * id;
        const float md = std::fmax(std::fmin(lm, fy), std::fmin(std::fmax(lm, fy), 4.0f));
        int exp = 0;
        std::frexp(md, &exp);
        const std::string what = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
        EXPECT_EQ(std::bit_cast<float>(out.vgpr[0]), id) << what;
        EXPECT_NEAR(std::bit_cast<float>(out.vgpr[1]), lm, Rel(lm)) << what;
        EXPECT_NEAR(std::bit_cast<float>(out.vgpr[2]), md, Rel(md)) << what;
        EXPECT_NEAR(std::bit_cast<float>(out.vgpr[3]), md, Rel(md)) << what; // ldexp(frexp)
        EXPECT_EQ(static_cast<int32_t>(out.vgpr[5]), exp) << what;
        // The pair packs ld low and fz high as halves.
        EXPECT_NEAR(from_half(out.vgpr[4] & 0xFFFF), md, 2e-3f * std::fabs(md)) << what;
        EXPECT_EQ(from_half(out.vgpr[4] >> 16), fz) << what;
        EXPECT_EQ(std::bit_cast<float>(out.vgpr[7]), fz) << what;
        const double rs = static_cast<double>(1.0f / std::sqrt(fy));
        const double co = std::cos(rs * 2 * std::numbers::pi);
        const double df = std::floor(static_cast<double>(fx) * co + 0.5);
        EXPECT_NEAR(std::bit_cast<float>(out.vgpr[6]), static_cast<float>(df), 1.0f) << what;
    }
}
} // namespace
} // namespace Shader::Test

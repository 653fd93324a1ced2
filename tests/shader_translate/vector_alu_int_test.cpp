// Vector ALU translation of the integer, bit, carry and compare rows and of the 16-bit, packed
// and mixed-precision rows: instruction words from llvm-mc-14 (bonaire, and gfx1010 in wave64
// for the 16-bit and packed forms), decoded, translated and run on one lane by the test
// evaluator; and the float class test against a reference built from the C++ library.
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>
#include <gmock/gmock.h>
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/ir/program.h"
#include "one_lane_fixture.h"

namespace Shader::Test {
namespace {

using Op = GcnOpcode;

constexpr float kIntNan = std::numeric_limits<float>::quiet_NaN();

// gfx10 puts VOP3 opcodes in bits 16-25 under the prefix 0x35; this decoder's VOP3 layout
// has the low nine bits at 17-25 and the tenth at 16.
uint32_t Gfx10Vop3(uint32_t word) {
    // For 0xD7070000 the opcode is 0x307. Its low nine bits, 0x107, move to bit 17 and its tenth
    // bit to bit 16, giving 0xD20F0000. Of the remaining bits the low eleven are kept and bits
    // 11-15 are dropped. The second instruction word needs no change and is passed on as it is.
    const uint32_t op = (word >> 16) & 0x3FF;
    return 0xD0000000u | ((op & 0x1FF) << 17) | ((op >> 9) << 16) | (word & 0x7FF);
}

using IntegerAlu = OneLaneFixture;

// Inputs v1..v5, VCC, s[4:5] and EXEC; the expected v0, and the flags where a row names them.
struct FlagCase {
    const char* name;
    // The encoded instruction, one word for the short forms and two for VOP3.
    std::vector<uint32_t> words;
    // Loaded into v1 to v5. A shorter list leaves the rest 0, so a two-operand row sets v1 and v2.
    std::array<uint32_t, 5> v;
    // Checked in each row. Compares write no VGPR, so their rows expect the 0 that v0 starts with.
    uint32_t out;
    // This and the other optional fields are compared only when a row gives a value. Rows are
    // filled by position, so {} skips a check in order to reach a later field.
    std::optional<uint32_t> vcc_lo{};
    std::optional<uint32_t> s10{};
    std::optional<uint32_t> s4{};
    std::optional<uint32_t> v1{};
    // The carry into the short ADDC and SUBB forms. Elsewhere it is a starting value that must be
    // replaced, or kept when the row's output goes to an SGPR.
    uint32_t vcc_in = 0;
    // The carry into the VOP3 form of ADDC, which reads s[4:5] instead of VCC.
    uint32_t s4_in = 0;
    bool exec_in = true;
    // EXEC after the instruction, given for the CMPX rows, which write the mask as well as VCC.
    std::optional<bool> exec{};
};

constexpr uint32_t kUntouched = 0x55; // a VCC or SGPR value no lane-0 write can produce

TEST_F(IntegerAlu, CarriesBorrowsAndComparesOnOneLane) {
    const uint32_t kAdd = 0x4A000501, kAdd64[] = {0xD24A0A00, 0x00020501}, kSub = 0x4C000501,
                   kSubrev = 0x4E000501, kAddc = 0x50000501,
                   kAddc64[] = {0xD2500A00, 0x00120501}, kSubb = 0x52000501,
                   kSubbrev = 0x54000501, kMadU64[] = {0xD2EC0400, 0x04120702},
                   kNlt = 0x7C1C0501, kGe = 0x7C0C0501, kU = 0x7C100501, kCmpxGt = 0x7DA80501,
                   kEq64[] = {0xD1840004, 0x00020501}, kLtI64 = 0x7D420902,
                   kNgeF64 = 0x7C520902;
    const uint32_t m1 = 0xFFFFFFFF;
    // MAD_U64_U32 multiplies v2 by v3 and adds v[4:5]. With all four at 0xFFFFFFFF the product is
    // 0xFFFFFFFE00000001; adding 2^64 - 1 gives 0xFFFFFFFE00000000 with a carry, hence v0 = 0, v1
    // = 0xFFFFFFFE and s4 = 1. The NaN rows separate negated compares from plain ones: NLT is the
    // negation of a less-than that NaN makes false, so it is true, while GE is false.
    const FlagCase cases[] = {
        {"ADD max + 1 carries into VCC", {kAdd}, {m1, 1}, 0, 1},
        {"ADD e64 carries into s[10:11], VCC kept", {kAdd64[0], kAdd64[1]}, {m1, 1}, 0,
         kUntouched, 1, {}, {}, kUntouched},
        {"ADD 1 + 2 no carry", {kAdd}, {1, 2}, 3, 0, {}, {}, {}, kUntouched},
        {"SUB 1 - 2 borrows", {kSub}, {1, 2}, m1, 1},
        {"SUBREV 1, 2 gives 1, no borrow", {kSubrev}, {1, 2}, 1, 0, {}, {}, {}, kUntouched},
        {"SUBB 5 - 5 - carry 1 borrows", {kSubb}, {5, 5}, m1, 1, {}, {}, {}, 1},
        {"SUBB 5 - 3 - carry 0", {kSubb}, {5, 3}, 2, 0},
        {"SUBBREV 3, 5 - carry 1", {kSubbrev}, {3, 5}, 1, 0, {}, {}, {}, 1},
        {"ADDC max + 0 + carry 1", {kAddc}, {m1, 0}, 0, 1, {}, {}, {}, 1},
        {"ADDC 1 + 2 + carry 0", {kAddc}, {1, 2}, 3, 0},
        {"ADDC e64 carry in s[4:5], out s[10:11]", {kAddc64[0], kAddc64[1]}, {m1, 0}, 0,
         kUntouched, 1, {}, {}, kUntouched, 1},
        {"ADDC e64 carry in s[4:5] clear", {kAddc64[0], kAddc64[1]}, {m1, 0}, m1, kUntouched, 0,
         {}, {}, kUntouched, 0},
        // The carry goes to SDST, not to VCC.
        {"MAD_U64_U32 carry into s[4:5]", {kMadU64[0], kMadU64[1]}, {0, m1, m1, m1, m1}, 0,
         kUntouched, {}, 1, 0xFFFFFFFE, kUntouched},
        {"MAD_U64_U32 3 * 4 + 5", {kMadU64[0], kMadU64[1]}, {0, 3, 4, 5, 0}, 17, kUntouched, {},
         0, 0, kUntouched, 1},
        {"CMP_NLT NaN, 1 is true", {kNlt}, {Bits(kIntNan), Bits(1.0f)}, 0, 1},
        {"CMP_GE NaN, 1 is false", {kGe}, {Bits(kIntNan), Bits(1.0f)}, 0, 0, {}, {}, {}, 1},
        {"CMP_U NaN, 1 is true", {kU}, {Bits(kIntNan), Bits(1.0f)}, 0, 1},
        {"CMP_U 2, 1 is false", {kU}, {Bits(2.0f), Bits(1.0f)}, 0, 0, {}, {}, {}, 1},
        {"CMP_EQ_U32 e64 into s[4:5]", {kEq64[0], kEq64[1]}, {7, 7}, 0, kUntouched, {}, 1, {},
         kUntouched},
        {"CMP_LT_I64 -1 < 1", {kLtI64}, {0, m1, m1, 1, 0}, 0, 1},
        {"CMP_NGE_F64 1 vs NaN", {kNgeF64}, {0, 0, 0x3FF00000, 0, 0x7FF80000}, 0, 1},
        // CMPX: inactive lanes stay inactive with a 0 bit; active ones take the result.
        {"CMPX_GT 3 > 2 on an active lane", {kCmpxGt}, {3, 2}, 0, 1, {}, {}, {}, 0, 0, true,
         true},
        {"CMPX_GT 3 > 2 on an inactive lane", {kCmpxGt}, {3, 2}, 0, 0, {}, {}, {}, 1, 0, false,
         false},
        {"CMPX_GT 2 > 3", {kCmpxGt}, {2, 3}, 0, 0, {}, {}, {}, 1, 0, true, false},
    };
    for (const FlagCase& c : cases) {
        LaneState state;
        // Starts at v1 so that v0, the destination, keeps its initial value.
        std::copy(c.v.begin(), c.v.end(), state.vgpr.begin() + 1);
        state.vcc_lo = c.vcc_in;
        state.sgpr[4] = c.s4_in;
        // s10 is the carry destination of the VOP3 adds. Starting from a value that is neither 0
        // nor 1 shows that the instruction wrote it.
        state.sgpr[10] = kUntouched;
        state.exec = c.exec_in;
        // The words pass through the decoder as well, so a wrong field there shows up here as a
        // wrong result.
        const LaneState out = Run(c.words, state);
        EXPECT_EQ(out.vgpr[0], c.out) << c.name;
        if (c.vcc_lo) {
            EXPECT_EQ(out.vcc_lo, *c.vcc_lo) << c.name;
        }
        if (c.s10) {
            EXPECT_EQ(out.sgpr[10], *c.s10) << c.name;
        }
        if (c.s4) {
            EXPECT_EQ(out.sgpr[4], *c.s4) << c.name;
        }
        if (c.v1) {
            EXPECT_EQ(out.vgpr[1], *c.v1) << c.name;
        }
        if (c.exec) {
            EXPECT_EQ(out.exec, *c.exec) << c.name;
        }
    }
}

struct ValueCase {
    const char* name;
    std::vector<uint32_t> words;
    // Loaded into v1 to v5, as in FlagCase. The 64-bit shifts read their value from v[2:3] and the
    // amount from v4, which is why those rows start with a 0 for v1.
    std::array<uint32_t, 5> v;
    uint32_t out;
    // The expected v1, given where the result is 64 bits wide; without it v1 is not compared.
    std::optional<uint32_t> out_hi{};
};

TEST_F(IntegerAlu, IntegerAndBitResultsOnOneLane) {
    const uint32_t kSad0[] = {0xD2BA0000, 0x040E0480}, kSad[] = {0xD2BA0000, 0x040E0501},
                   kFfbhU = 0x7E007301, kFfbhI = 0x7E007701,
                   kAlignBit[] = {0xD29C0000, 0x040E0501},
                   kAlignByte[] = {0xD29E0000, 0x040E0501}, kBfeU[] = {0xD2900000, 0x040E0501},
                   kBfeU33[] = {0xD2900000, 0x02114301}, kBfeI2020[] = {0xD2920000, 0x02512901},
                   kBfeI[] = {0xD2920000, 0x040E0501}, kLshl64[] = {0xD2C20000, 0x00020902},
                   kLshr64[] = {0xD2C40000, 0x00020902}, kAshr64[] = {0xD2C60000, 0x00020902};
    const uint32_t m1 = 0xFFFFFFFF;
    // ALIGNBIT shifts the pair S0:S1 right and keeps the low word: 0x123456789ABCDEF0 >> 8 ends in
    // 0x789ABCDE, and an amount of 40 is masked to 8. ALIGNBYTE masks its count to two bits, so 5
    // means one byte. A BFE offset of 33 is masked to 1: 0xF0 >> 1 is 0x78, whose low four bits
    // are 8. MUL_I32_I24 reads 0x00FFFFFF as -1 and 0xFF000003 as 3, which gives -3.
    const ValueCase cases[] = {
        {"SAD 0, 7, 3", {kSad0[0], kSad0[1]}, {0, 7, 3}, 10},
        {"SAD 2, 7, 3", {kSad[0], kSad[1]}, {2, 7, 3}, 8},
        {"SAD 9, 7, 3", {kSad[0], kSad[1]}, {9, 7, 3}, 5},
        {"FFBH_U32 0", {kFfbhU}, {0}, m1},
        {"FFBH_U32 1", {kFfbhU}, {1}, 31},
        {"FFBH_U32 0x00800000", {kFfbhU}, {0x00800000}, 8},
        {"FFBH_I32 -1", {kFfbhI}, {m1}, m1},
        {"FFBH_I32 0", {kFfbhI}, {0}, m1},
        {"FFBH_I32 0xFFFF0000", {kFfbhI}, {0xFFFF0000}, 16},
        {"FFBH_I32 1", {kFfbhI}, {1}, 31},
        {"ALIGNBIT s = 0 gives S1", {kAlignBit[0], kAlignBit[1]}, {0x12345678, 0x9ABCDEF0, 0},
         0x9ABCDEF0},
        {"ALIGNBIT s = 8", {kAlignBit[0], kAlignBit[1]}, {0x12345678, 0x9ABCDEF0, 8},
         0x789ABCDE},
        {"ALIGNBIT s = 40 is 8", {kAlignBit[0], kAlignBit[1]}, {0x12345678, 0x9ABCDEF0, 40},
         0x789ABCDE},
        {"ALIGNBYTE s = 1", {kAlignByte[0], kAlignByte[1]}, {0x12345678, 0x9ABCDEF0, 5},
         0x789ABCDE},
        {"ALIGNBYTE s = 0", {kAlignByte[0], kAlignByte[1]}, {0x12345678, 0x9ABCDEF0, 4},
         0x9ABCDEF0},
        {"BFE_U32 register offset 33 extracts from bit 1", {kBfeU[0], kBfeU[1]},
         {0xF0, 33, 4}, 0x8},
        {"BFE_U32 register count 36 is 4", {kBfeU[0], kBfeU[1]}, {0xF0, 4, 36}, 0xF},
        // The immediate fields are five bits wide too.
        {"BFE_U32 immediate offset 33", {kBfeU33[0], kBfeU33[1]}, {0xF0}, 0x8},
        // A field past bit 31 reads zeros (U32) or the sign (I32) there.
        {"BFE_I32 immediate 20, 20", {kBfeI2020[0], kBfeI2020[1]}, {0x80000000}, 0xFFFFF800},
        {"BFE_I32 immediate 20, 20, positive", {kBfeI2020[0], kBfeI2020[1]}, {0x7FF00000},
         0x7FF},
        {"BFE_I32 register 20, 20", {kBfeI[0], kBfeI[1]}, {0x80000000, 20, 20}, 0xFFFFF800},
        {"BFE_U32 register 28, 8", {kBfeU[0], kBfeU[1]}, {0xF0000000, 28, 8}, 0xF},
        {"BFE_I32 register count 0", {kBfeI[0], kBfeI[1]}, {m1, 3, 0}, 0},
        {"LSHL_B64 by 65 shifts by 1", {kLshl64[0], kLshl64[1]}, {0, 0x80000001, 0, 65}, 2, 1},
        {"LSHR_B64 by 33", {kLshr64[0], kLshr64[1]}, {0, 0, 0x80000000, 33}, 0x40000000, 0},
        {"ASHR_I64 by 127 is 63", {kAshr64[0], kAshr64[1]}, {0, 0, 0x80000000, 127}, m1, m1},
        {"MUL_I32_I24 sign-extends 24 bits", {0x12000501}, {0x00FFFFFF, 0xFF000003}, 0xFFFFFFFD},
        {"MAD_U32_U24", {0xD2860000, 0x040E0501}, {0x01000002, 3, 4}, 10},
        {"MUL_HI_I32 -2 * 3", {0xD2D80000, 0x00020501}, {0xFFFFFFFE, 3}, m1},
        {"MUL_LO_U32", {0xD2D20000, 0x00020501}, {0x10001, 0x10001}, 0x20001},
        {"MIN3_I32", {0xD2A40000, 0x040E0501}, {5, m1, 3}, m1},
        {"MED3_U32", {0xD2B20000, 0x040E0501}, {5, m1, 3}, 5},
        {"MAX_I32", {0x24000501}, {m1, 3}, 3},
        {"LSHLREV_B32 by 33 is by 1", {0x34000501}, {33, 3}, 6},
        {"ASHR_I32", {0x2E000501}, {0x80000000, 4}, 0xF8000000},
        {"BFM 4, 8", {0x3C000501}, {4, 8}, 0xF00},
        {"BFM 36, 40 masks both", {0x3C000501}, {36, 40}, 0xF00},
        {"BFI", {0xD2940000, 0x040E0501}, {0x0000FFFF, 0x12345678, 0x9ABCDEF0}, 0x9ABC5678},
        {"BFREV", {0x7E007101}, {1}, 0x80000000},
        {"BCNT 0xF0F0 + 2", {0x44000501}, {0xF0F0, 2}, 10},
        {"FFBL 0x80", {0x7E007501}, {0x80}, 7},
        {"FFBL 0", {0x7E007501}, {0}, m1},
        {"NOT", {0x7E006F01}, {0x0F0F0F0F}, 0xF0F0F0F0},
        {"XOR", {0x3A000501}, {0xFF00, 0x0FF0}, 0xF0F0},
    };
    for (const ValueCase& c : cases) {
        LaneState state;
        // v0 is left out, and v1 is both the first operand and, for 64-bit results, the register
        // that receives the high word.
        std::copy(c.v.begin(), c.v.end(), state.vgpr.begin() + 1);
        const LaneState out = Run(c.words, state);
        EXPECT_EQ(out.vgpr[0], c.out) << c.name;
        if (c.out_hi) {
            EXPECT_EQ(out.vgpr[1], *c.out_hi) << c.name;
        }
    }
}

// An inline 0 on either side of SAD leaves only the addition.
TEST_F(IntegerAlu, SadWithAnInlineZeroOnlyAdds) {
    // The first source field, 0x80, is the inline constant 0. The unsigned distance from 0 to v2
    // is v2 itself, so the sum of v2 and v3 is the full result, and the exact text shows that no
    // difference is computed.
    t->TranslateInstruction(DecodeWords({0xD2BA0000, 0x040E0480}));
    EXPECT_EQ(Text(), "%0 = GetVectorRegister VGPR2; %1 = GetVectorRegister VGPR3; "
                      "%2 = IAdd32 %0, %1; SetVectorRegister VGPR0, %2");
}

// The same half and packed rows from gfx1010 words; the VOP3 ones moved to this decoder's
// VOP3 layout.
TEST_F(IntegerAlu, HalfAndPackedResultsOnOneLane) {
    // In the packed rows each half is computed on its own, so no carry crosses bit 16: for
    // 0xFFFF0001 + 0x00010001 the high half wraps to 0 while the low one gives 2. The float clamp
    // limits to 0..1: 1 + 1 becomes 1 (0x3C00), and -1 + 0.5 becomes 0.
    const uint32_t kPkAddU[] = {0xCC0A4000, 0x18020501}, kPkAddUClamp[] = {0xCC0AC000, 0x18020501},
                   kPkSubIClamp[] = {0xCC03C000, 0x18020501},
                   kPkLshr[] = {0xCC054000, 0x18020501}, kPkLshl[] = {0xCC044000, 0x18020501},
                   kPkMadU[] = {0xCC094000, 0x1C0E0501}, kPkFma[] = {0xCC0E4000, 0x1C0E0501},
                   kPkAddF[] = {0xCC0F4000, 0x18020501}, kPkMin[] = {0xCC114000, 0x18020501},
                   kPkAddFClamp[] = {0xCC0FC000, 0x18020501}, kPkMulLo[] = {0xCC014000, 0x18020501},
                   kPkMax[] = {0xCC0C4000, 0x18020501}, kMix[] = {0xCC200000, 0x040E0501},
                   kMixLo[] = {0xCC210000, 0x040E0501}, kMixHi[] = {0xCC220000, 0x040E0501},
                   kMixHiC[] = {0xCC206000, 0x040E0501}, kMixHalves[] = {0xCC204000, 0x1C0E0501};
    // These four were encoded for gfx10 and need their opcode bits moved. Only the first word is
    // converted; the rows add the operand word.
    const uint32_t kLshrrev16 = Gfx10Vop3(0xD7070000), kLshlrev16 = Gfx10Vop3(0xD7140000),
                   kAshrrev16 = Gfx10Vop3(0xD7080000), kMax3F16 = Gfx10Vop3(0xD7540000);
    // Halves: 1.0 0x3C00, 2.0 0x4000, 3.0 0x4200, 0.5 0x3800, -1.0 0xBC00.
    const ValueCase cases[] = {
        {"ADD_F16 1 + 2 keeps D's high half", {0x64000501}, {0x3C00, 0x4000}, 0xABCD4200},
        {"SUB_F16 reads the low halves", {0x66000501}, {0xFFFF3C00, 0x12343800}, 0xABCD3800},
        {"MUL_F16 -1 * 2", {0x6A000501}, {0xBC00, 0x4000}, 0xABCDC000},
        {"MAX_F16", {0x72000501}, {0xBC00, 0x3800}, 0xABCD3800},
        {"MAX3_F16", {kMax3F16, 0x040E0501}, {0x3800, 0x4200, 0xBC00}, 0xABCD4200},
        {"LSHRREV_B16 by 17 shifts by 1", {kLshrrev16, 0x00020501}, {17, 0x8000}, 0xABCD4000},
        {"LSHLREV_B16 by 4 drops the high bits", {kLshlrev16, 0x00020501}, {4, 0x1234}, 0xABCD2340},
        {"ASHRREV_I16 by 4 keeps the sign", {kAshrrev16, 0x00020501}, {4, 0x8000}, 0xABCDF800},
        {"PK_ADD_U16", {kPkAddU[0], kPkAddU[1]}, {0x00020001, 0x00040003}, 0x00060004},
        {"PK_ADD_U16 wraps without clamp", {kPkAddU[0], kPkAddU[1]}, {0xFFFF0001, 0x00010001},
         0x00000002},
        {"PK_ADD_U16 clamp saturates each half", {kPkAddUClamp[0], kPkAddUClamp[1]},
         {0xFFFFFFFF, 0x00010001}, 0xFFFFFFFF},
        {"PK_SUB_I16 clamp saturates to the signed range", {kPkSubIClamp[0], kPkSubIClamp[1]},
         {0x7FFF8000, 0xFFFF0001}, 0x7FFF8000},
        {"PK_SUB_I16 clamp in range", {kPkSubIClamp[0], kPkSubIClamp[1]},
         {0x00050003, 0x00020001}, 0x00030002},
        // The amount's low four bits, as in the unpacked form.
        {"PK_LSHRREV_B16 by 17 and 1", {kPkLshr[0], kPkLshr[1]}, {0x00010011, 0x80008000},
         0x40004000},
        {"PK_LSHLREV_B16 by 16 and 4", {kPkLshl[0], kPkLshl[1]}, {0x00040010, 0x00010001},
         0x00100001},
        {"PK_MAD_U16", {kPkMadU[0], kPkMadU[1]}, {0x00030002, 0x00050004, 0x00010001},
         0x00100009},
        {"PK_MUL_LO_U16 keeps the low half", {kPkMulLo[0], kPkMulLo[1]},
         {0x01000100, 0x01000002}, 0x00000200},
        {"PK_MAX_U16", {kPkMax[0], kPkMax[1]}, {0x00058000, 0x00070001}, 0x00078000},
        {"PK_ADD_F16", {kPkAddF[0], kPkAddF[1]}, {0x3C003800, 0x3C003800}, 0x40003C00},
        {"PK_ADD_F16 clamp to 1", {kPkAddFClamp[0], kPkAddFClamp[1]}, {0x3C00BC00, 0x3C003800},
         0x3C000000},
        {"PK_MIN_F16", {kPkMin[0], kPkMin[1]}, {0x4000BC00, 0x3C003800}, 0x3C00BC00},
        {"PK_FMA_F16", {kPkFma[0], kPkFma[1]}, {0x40003C00, 0x40004000, 0x3C003C00},
         0x45004200},
        {"MAD_MIX_F32 of floats", {kMix[0], kMix[1]}, {Bits(2.0f), Bits(3.0f), Bits(0.5f)},
         Bits(6.5f)},
        // S2's high half (2.0) widened before the addition.
        {"MAD_MIX_F32 with S2's high half", {kMixHiC[0], kMixHiC[1]},
         {Bits(2.0f), Bits(3.0f), 0x40003C00}, Bits(8.0f)},
        {"MAD_MIX_F32 of low halves", {kMixHalves[0], kMixHalves[1]},
         {0x4000, 0x4200, 0x3800}, Bits(6.5f)},
        {"MAD_MIXLO_F16 keeps D's high half", {kMixLo[0], kMixLo[1]},
         {Bits(2.0f), Bits(3.0f), Bits(1.0f)}, 0xABCD4700},
        {"MAD_MIXHI_F16 keeps D's low half", {kMixHi[0], kMixHi[1]},
         {Bits(2.0f), Bits(3.0f), Bits(1.0f)}, 0x4700EF01},
    };
    for (const ValueCase& c : cases) {
        LaneState state;
        // The halves 0xABCD and 0xEF01 appear again in the expected values, which tells a kept
        // half from one that was cleared. Forms that write the full register must remove both.
        state.vgpr[0] = 0xABCDEF01; // the old D the 16-bit and MIXLO/MIXHI forms keep
        std::copy(c.v.begin(), c.v.end(), state.vgpr.begin() + 1);
        const LaneState out = Run(c.words, state);
        EXPECT_EQ(out.vgpr[0], c.out) << c.name << std::hex << " got 0x" << out.vgpr[0];
    }
}

// A destination selection naming the high half keeps the low half of D.
TEST_F(IntegerAlu, HalfResultIntoTheHighHalfKeepsTheLowHalf) {
    GcnInstruction inst = Make(Op::V_ADD_F16, {V(0)}, {V(1), V(2)});
    // Make has no parameter for a destination selection, so it is set on the finished instruction.
    inst.dst[0].op_sel = 1;
    Reset();
    t->TranslateInstruction(inst);
    LaneState state;
    state.vgpr[0] = 0xABCDEF01;
    state.vgpr[1] = 0x3C00;
    state.vgpr[2] = 0x4000;
    IrEvaluator{state}.Run(*block);
    // 1.0 + 2.0 is 3.0, which is 0x4200 as a half; it replaces 0xABCD, and 0xEF01 stays.
    EXPECT_EQ(state.vgpr[0], 0x4200EF01u);
}

// The class a float falls in, from the C++ library: 0 signalling NaN ... 9 positive infinity.
uint32_t ReferenceClass(uint32_t bits) {
    // The returned number is also the class's bit position in a V_CMP_CLASS mask, which is how the
    // tests use it: mask >> class & 1 is the expected result.
    const float x = std::bit_cast<float>(bits);
    const bool negative = std::signbit(x);
    switch (std::fpclassify(x)) {
    case FP_NAN:
        // The library has one category for NaN, so the top fraction bit, bit 22, decides: set
        // means quiet, clear means signalling.
        return (bits & 0x00400000) ? 1 : 0;
    case FP_INFINITE:
        return negative ? 2 : 9;
    case FP_NORMAL:
        return negative ? 3 : 8;
    case FP_SUBNORMAL:
        return negative ? 4 : 7;
    default:
        // FP_ZERO ends up here. The sign has to come from signbit, because -0.0 < 0 is false and
        // would put negative zero in class 6.
        return negative ? 5 : 6;
    }
}

// One float of each class, in class order.
constexpr uint32_t kClassValues[] = {0x7F800001, 0x7FC00000, 0xFF800000, 0xC0000000,
                                     0x80000001, 0x80000000, 0x00000000, 0x00000001,
                                     0x3F800000, 0x7F800000};

TEST_F(IntegerAlu, ClassTestMatchesTheLibrarysClassification) {
    std::vector<uint32_t> masks;
    for (uint32_t bit = 0; bit < 10; ++bit) {
        // One mask for each class by itself, so that a mistake in a single class cannot hide
        // behind its neighbours.
        masks.push_back(1u << bit);
    }
    // The shortcut masks, the masks no single rule covers, and ones with extra bits.
    for (const uint32_t mask : {0x003u, 0x204u, 0x1F8u, 0x3FFu, 0x207u, 0x03Cu, 0x060u, 0x001u,
                                0x3C0u, 0x0F0u, 0x000u, 0xFFFFFC03u}) {
        // 0xFFFFFC03 has the two NaN bits and all bits above bit 9 set. No class reaches those
        // upper bits, so it must behave exactly like 0x003.
        masks.push_back(mask);
    }
    for (const uint32_t value : kClassValues) {
        // Ties the value list to the reference: entry i must be of class i. A mismatch ends the
        // test here, since the results further down would have no meaning.
        ASSERT_EQ(kClassValues[ReferenceClass(value)], value);
    }
    for (const uint32_t mask : masks) {
        for (const bool in_register : {false, true}) {
            // v_cmp_class_f32 s[4:5], v1, <mask>: a literal, or v2 resolved by the lowering.
            const GcnOperand mask_operand = in_register ? V(2) : Lit(mask);
            Reset();
            t->TranslateInstruction(
                Make(Op::V_CMP_CLASS_F32, {V(0), S(4)}, {V(1), mask_operand}));
            // The lowering pass takes a whole program, so the single block is wrapped in one. The
            // pass changes that block in place, and it has to run before the evaluator sees it.
            IR::Program program{info};
            program.blocks.push_back(block);
            Optimization::LowerHardwareIntrinsics(program);
            // The code is translated and lowered once per mask and form, then run for all ten
            // floats: 22 masks in two forms make 440 runs.
            for (const uint32_t value : kClassValues) {
                LaneState state;
                state.vgpr[1] = value;
                // Set for both forms; with the literal mask the instruction does not name v2.
                state.vgpr[2] = mask;
                IrEvaluator{state}.Run(*block);
                // For mask 0x204 and negative infinity, class 2, this is (0x204 >> 2) & 1 = 1; for
                // 1.0, class 8, it is 0.
                const uint32_t expected = (mask >> ReferenceClass(value)) & 1;
                EXPECT_EQ(state.sgpr[4], expected)
                    << std::hex << "mask 0x" << mask << " value 0x" << value
                    << (in_register ? " in a register" : " immediate");
            }
        }
    }
}

// Masks that are exactly the NaN, infinity or finite bits take the short forms.
TEST_F(IntegerAlu, ExactClassMasksTakeTheShortForms) {
    // 0x003 covers classes 0 and 1, the NaNs; 0x204 covers 2 and 9, the infinities; 0x1F8 covers 3
    // to 8, the finite values. The finite case is recognised by its negation, so its row looks for
    // LogicalNot.
    const struct {
        uint32_t mask;
        const char* text;
    } cases[] = {
        {0x003, "= FPIsNan32 %1;"},
        {0x204, "= FPIsInf32 %1;"},
        {0x1F8, "LogicalNot"},
    };
    for (const auto& c : cases) {
        Reset();
        t->TranslateInstruction(Make(Op::V_CMP_CLASS_F32, {V(0), S(4)}, {V(1), Lit(c.mask)}));
        EXPECT_THAT(Text(), ::testing::HasSubstr(c.text)) << std::hex << c.mask;
        // A cast of the float to its bits would mean that the value is being tested bit by bit
        // instead of by one of the short forms.
        EXPECT_THAT(Text(), ::testing::Not(::testing::HasSubstr("BitCastU32F32")));
    }
}

std::vector<uint32_t> ReadCorpusWords(const char* name) {
    std::ifstream file(std::filesystem::path(TRANSLATE_CORPUS_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    // A file that cannot be opened yields no characters and so an empty vector, which
    // RunCorpusLane reports by name.
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // The division drops a trailing piece shorter than one word. The copy below then takes the
    // words in the byte order of the machine running the test.
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// A corpus program translated into one block and run on one lane from v0 = a, v1 = b.
LaneState RunCorpusLane(IntegerAlu& fixture, const char* name, uint32_t a, uint32_t b) {
    const std::vector<uint32_t> code = ReadCorpusWords(name);
    // This does not stop the function: an empty program is still translated and run, so a missing
    // file also brings failures in the register checks that follow.
    EXPECT_FALSE(code.empty()) << name;
    std::vector<GcnInstruction> insts;
    GcnCodeSlice slice{code};
    GcnDecoder decoder;
    while (!slice.atEnd()) {
        // Decoding moves the slice forward by the length of the instruction, which is what ends
        // this loop.
        insts.push_back(decoder.decodeInstruction(slice));
    }
    // The caller runs several input pairs in one test, so the block of the previous pair has to be
    // replaced first.
    fixture.Reset();
    fixture.t->Translate(fixture.block, 0, IR::Condition::True, insts);
    EXPECT_FALSE(fixture.info.translation_failed) << name;
    LaneState state;
    state.vgpr[0] = a;
    state.vgpr[1] = b;
    IrEvaluator{state}.Run(*fixture.block);
    // Holds the registers after the run, with the inputs in v0 and v1 overwritten if the program
    // writes there.
    return state;
}

TEST_F(IntegerAlu, IntegerCorpusProgramMatchesItsSource) {
    // The pairs are chosen for edges: 0xFFFFFFFF + 1 carries, {0, 0} makes a equal to b, and
    // 0x3F800000 with 0x100 is the float 1.0 with the mask bit of its own class, 8.
    const uint32_t pairs[][2] = {{5, 3},           {3, 5},         {0xFFFFFFFF, 1},
                                 {0x80000000, 7},  {0x3F800000, 0x100}, {0xFF800000, 0x3C},
                                 {0x12345678, 0x9ABCDEF0}, {0, 0}};
    for (const auto& [a, b] : pairs) {
        const LaneState out = RunCorpusLane(*this, "valu_integer", a, b);
        const std::string what = fmt::format("a = {:#x}, b = {:#x}", a, b);
        const uint32_t v2 = a + b;
        // An unsigned sum that wrapped is smaller than either addend: 0xFFFFFFFF + 1 gives 0, and
        // 0 < 0xFFFFFFFF. The second addition then takes this carry, so v3 is 1 for that pair.
        const uint32_t c1 = v2 < a;
        const uint32_t v3 = a + b + c1;
        const uint32_t borrow = b > a;
        EXPECT_EQ(out.vgpr[2], v2) << what;
        EXPECT_EQ(out.vgpr[3], v3) << what;
        EXPECT_EQ(out.vgpr[4], a - b) << what;
        EXPECT_EQ(out.sgpr[4], borrow) << what;
        // The subtraction runs the other way round and takes the first one's borrow: for a = 3, b
        // = 5 the borrow is 1 and v5 is 5 - 3 - 1 = 1.
        EXPECT_EQ(out.vgpr[5], b - a - borrow) << what;
        EXPECT_EQ(out.sgpr[10], (a > b) || (borrow > b - a) ? 1u : 0u) << what;
        // v3 and v2 together form the 64-bit addend, so an error in the earlier carry steps shows
        // up in this result too.
        const uint64_t addend = uint64_t{v3} << 32 | v2;
        const uint64_t mad = uint64_t{a} * b + addend;
        EXPECT_EQ(out.vgpr[6], static_cast<uint32_t>(mad)) << what;
        EXPECT_EQ(out.vgpr[7], static_cast<uint32_t>(mad >> 32)) << what;
        // The product of two 32-bit values fits in 64 bits, so a carry can come from the addition
        // alone, and the wrapped sum is then below the addend.
        EXPECT_EQ(out.sgpr[6], mad < addend ? 1u : 0u) << what;
        EXPECT_EQ(out.vgpr[8], std::min(a, b)) << what;
        // b serves as the class mask and a as the float: 0xFF800000 is negative infinity, class 2,
        // and 0x3C has bit 2 set, so that pair gives 1.
        EXPECT_EQ(out.vgpr[9], (b >> ReferenceClass(a)) & 1) << what;
        EXPECT_EQ(out.vgpr[10], (a >> 4) & 0xFF) << what;
        const uint32_t offset = a & 31, count = std::min(5u, 32 - offset);
        // The left shift brings the top bit of the field to bit 31 and the arithmetic right shift
        // spreads it. For a = 0x12345678 the offset is 24 and the count 5; b = 0x9ABCDEF0 has
        // 0b11010 there, giving 0xFFFFFFFA. The count is at least 1, so neither shift reaches 32.
        const int32_t field = static_cast<int32_t>(b << (32 - offset - count)) >> (32 - count);
        EXPECT_EQ(out.vgpr[11], static_cast<uint32_t>(field)) << what;
        // countl_zero(0) is 32, but the instruction returns all ones when no bit is set, so zero
        // is handled apart.
        EXPECT_EQ(out.vgpr[12], a == 0 ? 0xFFFFFFFFu : std::countl_zero(a)) << what;
        EXPECT_EQ(out.vgpr[13], (b >> 8) | (a << 24)) << what;
        // b is the high word and a the low one; the three bits shifted out of a must arrive at the
        // bottom of v15.
        const uint64_t wide = (uint64_t{b} << 32 | a) << 3;
        EXPECT_EQ(out.vgpr[14], static_cast<uint32_t>(wide)) << what;
        EXPECT_EQ(out.vgpr[15], static_cast<uint32_t>(wide >> 32)) << what;
        EXPECT_EQ(out.vgpr[16], 0u) << what; // lane 0 counts no lane below it
        // Subtracting the smaller from the larger keeps the unsigned distance from wrapping.
        EXPECT_EQ(out.vgpr[17], a > b ? a - b : b - a) << what;
        EXPECT_EQ(out.vgpr[18], static_cast<uint32_t>((uint64_t{a} * b) >> 32)) << what;
        EXPECT_EQ(out.vgpr[19], static_cast<uint32_t>(std::popcount(a))) << what;
        EXPECT_EQ(out.vgpr[21], std::min({a, b, v2})) << what;
        const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
        // The median of sa, sb and 0, written with min and max. For -1 and 1 it is max(-1, min(1,
        // 0)) = 0; for 5 and 3 it is max(3, 0) = 3.
        EXPECT_EQ(out.vgpr[22], static_cast<uint32_t>(std::max(std::min(sa, sb),
                                                               std::min(std::max(sa, sb), 0))))
            << what;
        EXPECT_EQ(out.vgpr[23], sa < sb ? 1u : 0u) << what;
        // A bit select with a as the mask: bits come from b where a is 1 and from a ^ b where it
        // is 0.
        EXPECT_EQ(out.vgpr[25], (a & b) | (~a & (a ^ b))) << what;
        // The program ends by narrowing EXEC, so the pair {0, 0} leaves the lane inactive.
        EXPECT_EQ(out.exec, a != b) << what;
    }
}

TEST_F(IntegerAlu, PackedCorpusProgramMatchesItsSource) {
    // h is 0 for the low half and 1 for the high half; the loop below uses the same index to put
    // each result back in place.
    const auto half = [](uint32_t word, int h) { return (word >> (16 * h)) & 0xFFFFu; };
    const auto shalf = [&](uint32_t word, int h) {
        // Passing through int16_t sign-extends the half: 0x8000 becomes -32768, which the signed
        // saturation needs.
        return static_cast<int32_t>(static_cast<int16_t>(half(word, h)));
    };
    const auto f = [](uint32_t h) { return IrEvaluator::FromHalf(h); };
    const uint32_t pairs[][2] = {{0x3C004000, 0x40003C00}, {0x00010002, 0x7FFF8000},
                                 {0xFFFF0003, 0x00050011}, {0xC2003800, 0x3800BC00}};
    for (const auto& [a, b] : pairs) {
        const LaneState out = RunCorpusLane(*this, "valu_packed", a, b);
        const std::string what = fmt::format("a = {:#x}, b = {:#x}", a, b);
        // These start at 0 because each pass of the loop ORs in one half.
        uint32_t v2 = 0, v3 = 0, v4 = 0, v5 = 0, v6 = 0, v7 = 0, v12 = 0, v13 = 0;
        for (int h = 0; h < 2; ++h) {
            // Cut to 16 bits since it is also the third operand of the multiply-add and, read as a
            // half float, of the fused multiply-add.
            const uint32_t sum = (half(a, h) + half(b, h)) & 0xFFFF;
            v2 |= sum << (16 * h);
            // The difference is taken in 32 bits and limited afterwards: for the low halves 0x0002
            // and 0x8000 it is 2 + 32768 = 32770, which becomes 32767.
            const int32_t diff = std::clamp(shalf(a, h) - shalf(b, h), -32768, 32767);
            v3 |= (static_cast<uint32_t>(diff) & 0xFFFF) << (16 * h);
            // The low four bits of the amount count: 3 shifted by 0x11 is shifted by 1 and gives
            // 6.
            v4 |= ((half(a, h) << (half(b, h) & 15)) & 0xFFFF) << (16 * h);
            // The largest product plus the sum, 0xFFFE0001 + 0xFFFF, still fits in 32 bits, so
            // masking at the end loses nothing that belongs to the low half.
            v5 |= ((half(a, h) * half(b, h) + sum) & 0xFFFF) << (16 * h);
            const float fma = std::fma(f(half(a, h)), f(half(b, h)), f(sum));
            v6 |= IrEvaluator::ToHalf(fma) << (16 * h);
            v7 |= std::max(half(a, h), half(b, h)) << (16 * h);
            v12 |= ((half(a, h) * half(b, h)) & 0xFFFF) << (16 * h);
            v13 |= IrEvaluator::ToHalf(std::fmin(f(half(a, h)), f(half(b, h)))) << (16 * h);
        }
        EXPECT_EQ(out.vgpr[2], v2) << what;
        EXPECT_EQ(out.vgpr[3], v3) << what;
        EXPECT_EQ(out.vgpr[4], v4) << what;
        EXPECT_EQ(out.vgpr[5], v5) << what;
        EXPECT_EQ(out.vgpr[6], v6) << what;
        EXPECT_EQ(out.vgpr[7], v7) << what;
        // Unpacked operations read the low halves. The whole register is compared, so the upper
        // half has to be still zero from the start state.
        EXPECT_EQ(out.vgpr[10], IrEvaluator::ToHalf(f(half(a, 0)) + f(half(b, 0)))) << what;
        EXPECT_EQ(out.vgpr[11], IrEvaluator::ToHalf(f(half(a, 0)) * f(half(b, 0)))) << what;
        EXPECT_EQ(out.vgpr[12], v12) << what;
        EXPECT_EQ(out.vgpr[13], v13) << what;
    }
}

// llc-14's code for integer intrinsics (carry chains, bit fields, leading zeros, bit counts,
// masked bit count, align, compare and select) against the same operations in C++.
TEST_F(IntegerAlu, LlcIntegerCodeMatchesItsSource) {
    const uint32_t pairs[][2] = {{5, 3},          {0xFFFFFFFF, 1},          {0x80000000, 31},
                                 {0, 0x12345678}, {0x12345678, 0x9ABCDEF0}, {7, 29},
                                 {0xFFFF0000, 40}};
    for (const auto& [x, y] : pairs) {
        // The results begin at v0, so this program overwrites its own inputs; the expected values
        // are computed from x and y instead.
        const LaneState out = RunCorpusLane(*this, "llc_integer", x, y);
        const std::string what = fmt::format("x = {:#x}, y = {:#x}", x, y);
        const uint32_t sum = x + y;
        const uint64_t wide = uint64_t{x} * y;
        EXPECT_EQ(out.vgpr[0], sum) << what;
        // The carry of the 32-bit sum is added to the high word of the product: for 0xFFFFFFFF and
        // 1 the high word is 0 and the sum wraps, so v1 is 1.
        EXPECT_EQ(out.vgpr[1], static_cast<uint32_t>(wide >> 32) + (sum < x ? 1u : 0u)) << what;
        EXPECT_EQ(out.vgpr[2], static_cast<uint32_t>(wide)) << what;
        // A field reaching past bit 31 reads zeros there.
        const uint32_t offset = y & 31, count = std::min(7u, 32 - offset);
        // count is at most 7, so the shift that builds the mask stays within the word. With y = 29
        // three bits are left and the mask is 7.
        const uint32_t ub = (x >> offset) & ((1u << count) - 1);
        // A signed 9-bit field starting at bit 3: the left shift puts bit 11 at the top and the
        // right shift brings bit 3 down to bit 0. For 0x9ABCDEF0 the field is 0x1DE, which extends
        // to 0xFFFFFFDE.
        const int32_t sb = static_cast<int32_t>(y << 20) >> 23;
        EXPECT_EQ(out.vgpr[3], ub ^ static_cast<uint32_t>(sb)) << what;
        // Zero counts as 32 here, unlike the all-ones result of the bare instruction in the
        // integer corpus test, so the compiled code has to handle that input itself.
        const uint32_t lz = x == 0 ? 32u : static_cast<uint32_t>(std::countl_zero(x));
        EXPECT_EQ(out.vgpr[4], lz + static_cast<uint32_t>(std::popcount(y))) << what;
        const uint64_t joined = uint64_t{x} << 32 | y;
        // x is the high word, so bits of x enter from the top as y is shifted out; with an amount
        // of 0 the result is y.
        EXPECT_EQ(out.vgpr[5], static_cast<uint32_t>(joined >> (y & 31))) << what;
        const int32_t sx = static_cast<int32_t>(x), sy = static_cast<int32_t>(y);
        // The comparison is signed, but the two arms differ: unsigned minimum if x is less, signed
        // maximum otherwise. For 0xFFFFFFFF and 1, -1 < 1 holds and the unsigned minimum is 1.
        EXPECT_EQ(out.vgpr[6], sx < sy ? std::min(x, y) : static_cast<uint32_t>(std::max(sx, sy)))
            << what;
        EXPECT_EQ(out.vgpr[7], (x << 5) | y) << what;
    }
}

} // namespace
} // namespace Shader::Test

// Field extraction, operand kinds, control words and the stops of the decoder, on
// hand-built instruction words.
#include <cstdlib>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"

namespace {

using namespace Shader;
using Kind = GcnOperandKind;
using Type = GcnScalarType;

// Decodes one instruction from the start of words with a new decoder, so no test depends on an
// earlier one. Words after that instruction stay unread, and consumed, when given, receives the
// distance the cursor moved, counted in 32-bit words and not in bytes like inst.length. The slice
// points into words, which is taken by value and therefore outlives the decode even when the
// caller passes a braced list.
GcnInstruction Decode(std::vector<uint32_t> words, size_t* consumed = nullptr) {
    GcnDecoder decoder;
    GcnCodeSlice code(words);
    const GcnInstruction inst = decoder.decodeInstruction(code);
    if (consumed) {
        *consumed = static_cast<size_t>(code.cursor - words.data());
    }
    return inst;
}

// Checks an operand slot that no instruction wrote. The literal values pin the defaults
// themselves: the select and unused fields start at 7 and 3, not 0, because 0 is a real SDWA
// setting (BYTE_0, UNUSED_PAD), and code starts at all ones so that it cannot pass for register 0.
void ExpectFresh(const GcnOperand& op) {
    const GcnOperand fresh{};
    EXPECT_EQ(op.kind, fresh.kind);
    EXPECT_EQ(op.type, fresh.type);
    EXPECT_FALSE(op.neg || op.neg_hi || op.abs || op.sext || op.clamp || op.op_sel || op.op_sel_hi);
    EXPECT_EQ(op.multiplier, 0.0f);
    EXPECT_EQ(op.sdwa_unused, 3u);
    EXPECT_EQ(op.sdwa_sel, 7u);
    EXPECT_FALSE(op.dpp.has_value());
    EXPECT_EQ(op.code, 0xFFFFFFFFu);
}

// The encodings have prefixes of different lengths, and a longer one is cut out of the range of a
// shorter one. The cases sit on these borders: 0xBE7FFFFF is still SOPK while the next word,
// 0xBE800000, is SOP1, and VOP2 runs up to 0x7BFFFFFF, just below VOPC. A classifier that tried
// the short prefixes first would fail here.
TEST(GcnDecoder, ClassifiesEveryEncodingByItsHighBits) {
    const std::pair<uint32_t, GcnEncoding> cases[] = {
        {0x80000000, GcnEncoding::SOP2},   {0xAFFFFFFF, GcnEncoding::SOP2},
        {0xB0000000, GcnEncoding::SOPK},   {0xBE7FFFFF, GcnEncoding::SOPK},
        {0xBE800000, GcnEncoding::SOP1},   {0xBF000000, GcnEncoding::SOPC},
        {0xBF800000, GcnEncoding::SOPP},   {0xC0000000, GcnEncoding::SMRD},
        {0xC7FFFFFF, GcnEncoding::SMRD},   {0xC8000000, GcnEncoding::VINTRP},
        {0x00000000, GcnEncoding::VOP2},   {0x7BFFFFFF, GcnEncoding::VOP2},
        {0x7C000000, GcnEncoding::VOPC},   {0x7E000000, GcnEncoding::VOP1},
        {0xCC000000, GcnEncoding::VOP3P},  {0xD0000000, GcnEncoding::VOP3},
        {0xD8000000, GcnEncoding::DS},     {0xE0000000, GcnEncoding::MUBUF},
        {0xE8000000, GcnEncoding::MTBUF},  {0xF0000000, GcnEncoding::MIMG},
        {0xF8000000, GcnEncoding::EXP},
    };
    for (const auto& [word, encoding] : cases) {
        EXPECT_EQ(ClassifyEncoding(word), encoding) << std::hex << word;
    }
}

TEST(GcnDecoder, ScalarMoveWithLiteral) {
    size_t consumed = 0;
    // In 0xBEEB03FF bits 16-22 hold SDST 0x6B = 107, bits 8-15 hold opcode 3, and the low byte 255
    // asks for a literal. The S_ENDPGM word at the end must stay unread, which the consumed count
    // of 2 shows.
    const GcnInstruction inst = Decode({0xBEEB03FF, 0x12345678, 0xBF810000}, &consumed);
    EXPECT_EQ(inst.opcode, GcnOpcode::S_MOV_B32);
    EXPECT_EQ(inst.encoding, GcnEncoding::SOP1);
    EXPECT_EQ(inst.category, GcnCategory::ScalarALU);
    EXPECT_EQ(inst.dst_count, 1u);
    EXPECT_EQ(inst.dst[0].kind, Kind::VccHi);
    EXPECT_EQ(inst.dst[0].code, 107u);
    EXPECT_EQ(inst.dst[0].type, Type::Uint32);
    EXPECT_EQ(inst.src_count, 1u);
    EXPECT_EQ(inst.src[0].kind, Kind::Literal);
    EXPECT_EQ(inst.src[0].code, 0x12345678u);
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 2u);
}

// Both sources name the literal code, but the instruction carries one literal word.
TEST(GcnDecoder, OnlyTheFirstLiteralSourceReadsTheWord) {
    size_t consumed = 0;
    const GcnInstruction inst = Decode({0x8001FFFF, 0xDEADBEEF, 0xBF810000}, &consumed);
    EXPECT_EQ(inst.opcode, GcnOpcode::S_ADD_U32);
    EXPECT_EQ(inst.src[0].code, 0xDEADBEEFu);
    EXPECT_EQ(inst.src[1].kind, Kind::Literal);
    // The second source keeps its raw field value 255 in code. Kind Literal alone therefore does
    // not mean that code holds the constant; here the constant is found in src[0].
    EXPECT_EQ(inst.src[1].code, 255u);
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 2u);
}

// Runs source codes through the nine-bit SRC0 field of a VOP1 move. Codes below 256 are stored
// unchanged, while vector registers are stored less 256, so 511 becomes v255.
TEST(GcnDecoder, OperandKindsFromCodes) {
    struct Case {
        uint32_t code;
        Kind kind;
        uint32_t stored;
    };
    // The rows take the ends of the ranges, such as 192 and 193, where the inline integers turn
    // from positive to negative. Codes with no named kind, such as 104 or 209, become a kind with
    // the same number instead of stopping the decoder. 249, 250 and 255 are absent because each
    // pulls in a second word, which would break the length check of 4.
    const Case cases[] = {
        {0, Kind::ScalarGpr, 0},        {103, Kind::ScalarGpr, 103},
        {104, Kind(104), 104},          {106, Kind::VccLo, 106},
        {107, Kind::VccHi, 107},        {113, Kind(113), 113},
        {124, Kind::M0, 124},           {125, Kind(125), 125},
        {126, Kind::ExecLo, 126},       {127, Kind::ExecHi, 127},
        {128, Kind::IntZero, 128},      {129, Kind::IntPositive, 129},
        {192, Kind::IntPositive, 192},  {193, Kind::IntNegative, 193},
        {208, Kind::IntNegative, 208},  {209, Kind(209), 209},
        {240, Kind::FloatHalf, 240},    {247, Kind::FloatMinusFour, 247},
        {248, Kind::FloatInvTwoPi, 248}, {251, Kind::VccZ, 251},
        {252, Kind::ExecZ, 252},        {253, Kind::Scc, 253},
        {254, Kind::LdsDirect, 254},    {256, Kind::VectorGpr, 0},
        {511, Kind::VectorGpr, 255},
    };
    for (const Case& c : cases) {
        // v_mov_b32 v1, <code>
        const GcnInstruction inst = Decode({0x7E020200 | c.code});
        EXPECT_EQ(inst.src[0].kind, c.kind) << c.code;
        EXPECT_EQ(inst.src[0].code, c.stored) << c.code;
        EXPECT_EQ(inst.src[0].type, Type::Uint32) << c.code;
        EXPECT_EQ(inst.length, 4u) << c.code;
    }
}

TEST(GcnDecoder, CompareWritesVccInBothForms) {
    const GcnInstruction vopc = Decode({0x7C020501}); // v_cmp_lt_f32 vcc, v1, v2
    EXPECT_EQ(vopc.opcode, GcnOpcode::V_CMP_LT_F32);
    // The result mask of a compare goes to dst[1] even though the count is 0, so code that walks
    // only the first dst_count slots would miss it.
    EXPECT_EQ(vopc.dst_count, 0u);
    EXPECT_EQ(vopc.dst[0].kind, Kind::Undefined);
    EXPECT_EQ(vopc.dst[1].kind, Kind::VccLo);
    EXPECT_EQ(vopc.dst[1].code, 106u);
    EXPECT_EQ(vopc.dst[1].type, Type::Uint64);

    const GcnInstruction vop3 = Decode({0xD0020004, 0x00020501}); // _e64 s[4:5], v1, v2
    EXPECT_EQ(vop3.opcode, GcnOpcode::V_CMP_LT_F32);
    EXPECT_EQ(vop3.encoding, GcnEncoding::VOP3);
    EXPECT_EQ(vop3.dst_count, 1u);
    // The one VDST field, value 4, is read twice: as a vector register for dst[0] and as a scalar
    // code for dst[1]. The mask s[4:5] is the dst[1] reading.
    EXPECT_EQ(vop3.dst[0].kind, Kind::VectorGpr);
    EXPECT_EQ(vop3.dst[0].code, 4u);
    EXPECT_EQ(vop3.dst[1].kind, Kind::ScalarGpr);
    EXPECT_EQ(vop3.dst[1].code, 4u);
    EXPECT_EQ(vop3.dst[1].type, Type::Uint64);

    // V_CMP_CLASS_F32 in VOP3 form: field 0x88.
    const GcnInstruction cls = Decode({0xD0000000 | (0x88 << 17) | 0x6A, 0x00010701});
    // A compare gets the same opcode number in both forms: the compare opcodes start at 165, and
    // 165 + 0x88 (136) = 301. SDST 0x6A is 106, which is VCC.
    EXPECT_EQ(static_cast<uint32_t>(cls.opcode), 301u);
    EXPECT_EQ(cls.dst[1].kind, Kind::VccLo);
}

TEST(GcnDecoder, Vop3DestinationsAndCarry) {
    // v_add_i32_e64 v1, s[2:3], v2, v3
    const GcnInstruction add = Decode({0xD24A0201, 0x00020702});
    EXPECT_EQ(add.opcode, GcnOpcode::V_ADD_I32);
    // SDST lies in bits 8-14 of the first word, where 0xD24A0201 holds 2, and the pair counts as a
    // second destination.
    EXPECT_EQ(add.dst_count, 2u);
    EXPECT_EQ(add.dst[1].kind, Kind::ScalarGpr);
    EXPECT_EQ(add.dst[1].code, 2u);
    EXPECT_EQ(add.dst[1].type, Type::Uint64);
    // The count follows the three source fields of the encoding, although the instruction as
    // written has two sources.
    EXPECT_EQ(add.src_count, 3u);

    // VOP2 form: the carry goes to VCC and the count stays 1.
    const GcnInstruction add32 = Decode({0x4A020702});
    EXPECT_EQ(add32.dst_count, 1u);
    EXPECT_EQ(add32.dst[1].kind, Kind::VccLo);
    EXPECT_EQ(add32.dst[1].type, Type::Uint64);

    // v_mad_u64_u32 v[1:2], s[2:3], v2, v3, v[4:5]
    const GcnInstruction mad = Decode({0xD2EC0201, 0x04120702});
    EXPECT_EQ(mad.opcode, GcnOpcode::V_MAD_U64_U32);
    // VOP3 opcodes outside the compares are numbered from 559 plus the field. Bits 17-25 of
    // 0xD2EC0201 hold 374, and 559 + 374 = 933.
    EXPECT_EQ(static_cast<uint32_t>(mad.opcode), 933u);
    // The carry pair sits in dst[1] here as well, but unlike v_add_i32 it is not counted.
    EXPECT_EQ(mad.dst_count, 1u);
    EXPECT_EQ(mad.dst[0].type, Type::Uint64);
    EXPECT_EQ(mad.dst[1].code, 2u);
    // The operand types differ within one instruction: the two factors are 32 bits wide while the
    // addend and the result are 64.
    EXPECT_EQ(mad.src[0].type, Type::Uint32);
    EXPECT_EQ(mad.src[2].type, Type::Uint64);

    // v_mad_legacy_f32 lies in the two-destination field range but writes one register.
    const GcnInstruction legacy = Decode({0xD2800001, 0x04120702});
    EXPECT_EQ(legacy.opcode, GcnOpcode::V_MAD_LEGACY_F32);
    // A count of 2 does not promise two real destinations. Code that loops over dst must still
    // test for kind Undefined, even where the slot has a type.
    EXPECT_EQ(legacy.dst_count, 2u);
    EXPECT_EQ(legacy.dst[1].kind, Kind::Undefined);
    EXPECT_EQ(legacy.dst[1].type, Type::Uint64);
}

TEST(GcnDecoder, Vop3Modifiers) {
    // v_mad_f32 v1, -v2, |v3|, -|v4| clamp div:2
    const GcnInstruction inst = Decode({0xD2820E01, 0xB8120702 | (1u << 30)});
    // The digit 0xE in bits 8-11 of the first word sets ABS for sources 1 and 2 (bits 9 and 10)
    // and CLAMP (bit 11). In the second word OMOD, bits 27-28, is 3 and gives the factor 0.5, and
    // NEG starts at bit 29 with source 0.
    EXPECT_EQ(inst.opcode, GcnOpcode::V_MAD_F32);
    EXPECT_TRUE(inst.src[0].neg);
    EXPECT_FALSE(inst.src[0].abs);
    EXPECT_TRUE(inst.src[1].abs);
    EXPECT_TRUE(inst.src[2].neg);
    EXPECT_TRUE(inst.src[2].abs);
    EXPECT_TRUE(inst.dst[0].clamp);
    EXPECT_EQ(inst.dst[0].multiplier, 0.5f);

    // OMOD 0 is stored as 0.0, the value a fresh operand also has. It means that no scaling was
    // asked for, so a user of the field must test for it before multiplying.
    for (const auto& [omod, multiplier] : {std::pair{0u, 0.0f}, {1u, 2.0f}, {2u, 4.0f}, {3u, 0.5f}}) {
        const GcnInstruction m = Decode({0xD2820001, 0x04120702 | (omod << 27)});
        EXPECT_EQ(m.dst[0].multiplier, multiplier) << omod;
    }
}

// In VOP3b the bits that carry ABS, CLAMP and OP_SEL elsewhere hold SDST.
TEST(GcnDecoder, Vop3bScalarDestinationIsNotReadAsModifiers) {
    // v_div_scale_f32 v1, s[126:127]-like high SDST: 0x7E sets bits 9-14.
    const GcnInstruction inst = Decode({0xD2DA7E01, 0x04120702});
    EXPECT_EQ(inst.opcode, GcnOpcode::V_DIV_SCALE_F32);
    // SDST is 0x7E = 126 and fills bits 8-14. Read in the common VOP3 layout, the same set bits
    // would mean ABS on sources 1 and 2, CLAMP, and OP_SEL on three sources, which is why the
    // checks below look at exactly these flags.
    EXPECT_EQ(inst.dst[1].kind, Kind::ExecLo);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(inst.src[i].abs);
        EXPECT_FALSE(inst.src[i].op_sel);
    }
    EXPECT_FALSE(inst.dst[0].clamp);
    EXPECT_FALSE(inst.dst[0].op_sel);
}

TEST(GcnDecoder, Vop3TenBitOpcodeAndOpSel) {
    // V_ADD_NC_U16, field 771: low nine bits in 17-25, the tenth in bit 16; op_sel src1 + dst.
    const uint32_t field = 771;
    const uint32_t w0 = 0xD0000000 | ((field & 0x1FF) << 17) | ((field >> 9) << 16) | (1u << 13) |
                        (1u << 15) | 1;
    const GcnInstruction inst = Decode({w0, 0x00020702});
    EXPECT_EQ(inst.opcode, GcnOpcode::V_ADD_NC_U16);
    // 559 + 771 = 1330. Dropping the tenth bit would give field 259 and so a different,
    // valid-looking opcode.
    EXPECT_EQ(static_cast<uint32_t>(inst.opcode), 1330u);
    EXPECT_FALSE(inst.src[0].op_sel);
    EXPECT_TRUE(inst.src[1].op_sel);
    EXPECT_TRUE(inst.dst[0].op_sel);
    EXPECT_EQ(inst.src[0].type, Type::Uint16);
}

TEST(GcnDecoder, Vop3pModifiers) {
    // v_pk_fma_f16 v1, v2, v3, v4; NEG src2, NEG_HI src0, OP_SEL src1, op_sel_hi src0+src2, clamp
    const uint32_t w0 = 0xCC0E0001 | (1u << 8) | (1u << 12) | (1u << 14) | (1u << 15);
    // OP_SEL_HI is split between the words: source 2 has bit 14 of the first word, while source 0
    // has bit 27 of the second. Each modifier is set on some sources and clear on others, so that
    // a swapped index or a wrong shift shows up.
    const uint32_t w1 = 0x04120702 | (1u << 27) | (1u << 31);
    const GcnInstruction inst = Decode({w0, w1});
    EXPECT_EQ(inst.opcode, GcnOpcode::V_PK_FMA_F16);
    EXPECT_EQ(inst.src_count, 3u);
    // The count is 0 for this encoding even though dst[0] carries the clamp flag.
    EXPECT_EQ(inst.dst_count, 0u);
    EXPECT_TRUE(inst.src[0].neg_hi);
    EXPECT_FALSE(inst.src[1].neg_hi);
    EXPECT_TRUE(inst.src[1].op_sel);
    EXPECT_FALSE(inst.src[0].op_sel);
    EXPECT_TRUE(inst.src[0].op_sel_hi);
    EXPECT_FALSE(inst.src[1].op_sel_hi);
    EXPECT_TRUE(inst.src[2].op_sel_hi);
    EXPECT_TRUE(inst.src[2].neg);
    EXPECT_TRUE(inst.dst[0].clamp);
    // control keeps both words unchanged here, the first in the low half and the second in the
    // high half.
    EXPECT_EQ(inst.control, (uint64_t{w1} << 32) | w0);
}

TEST(GcnDecoder, MadmkAppendsTheLiteralAsLastSource) {
    size_t consumed = 0;
    // Neither source field holds 255 (they name v2 and v3), so the opcode alone must make the
    // decoder take the second word. Otherwise the constant would be decoded as the next
    // instruction.
    const GcnInstruction inst = Decode({0x40020702, 0x41000000}, &consumed);
    EXPECT_EQ(inst.opcode, GcnOpcode::V_MADMK_F32);
    EXPECT_EQ(inst.src_count, 3u);
    // The slot follows the order of reading, not the arithmetic: v_madmk computes src0 * K + src1,
    // so the constant in src[2] is a factor and src[1] is the addend.
    EXPECT_EQ(inst.src[2].kind, Kind::Literal);
    EXPECT_EQ(inst.src[2].code, 0x41000000u);
    EXPECT_EQ(inst.src[2].type, Type::Float32);
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 2u);
}

TEST(GcnDecoder, LaneAccessUsesScalarOperands) {
    const GcnInstruction read = Decode({0x02030B02}); // v_readlane_b32 s1, v2, 5
    EXPECT_EQ(read.opcode, GcnOpcode::V_READLANE_B32);
    EXPECT_EQ(read.dst[0].kind, Kind::ScalarGpr);
    EXPECT_EQ(read.dst[0].code, 1u);
    EXPECT_EQ(read.dst[0].type, Type::Uint32);
    EXPECT_EQ(read.src[1].kind, Kind::IntPositive);
    // The eight-bit VSRC1 field holds 0x85 = 133, which means the inline constant 5 (128 + 5).
    // Read as an ordinary VOP2 source it would name v133.
    EXPECT_EQ(read.src[1].code, 133u);

    const GcnInstruction first = Decode({0x7ED40507}); // v_readfirstlane_b32 vcc_lo, v7
    EXPECT_EQ(first.opcode, GcnOpcode::V_READFIRSTLANE_B32);
    EXPECT_EQ(first.dst[0].kind, Kind::VccLo);
    EXPECT_EQ(first.dst[0].type, Type::Uint32);
}

TEST(GcnDecoder, SubDwordAddressing) {
    // v_add_f32_sdwa v1, v2, v3 dst_sel:WORD_1 dst_unused:UNUSED_PAD src0_sel:BYTE_0 src1_sel:DWORD
    const GcnInstruction vop2 = Decode({0x060206F9, 0x06000502});
    EXPECT_EQ(vop2.opcode, GcnOpcode::V_ADD_F32);
    EXPECT_EQ(vop2.length, 8u);
    // SRC0 in the first word is the marker 0xF9. The real register number is the low byte of the
    // second word, and that byte replaces the marker in src[0].
    EXPECT_EQ(vop2.src[0].kind, Kind::VectorGpr);
    EXPECT_EQ(vop2.src[0].code, 2u);
    EXPECT_EQ(vop2.src[0].sdwa_sel, 0u);
    EXPECT_EQ(vop2.src[1].sdwa_sel, 6u);
    EXPECT_EQ(vop2.dst[0].sdwa_sel, 5u);
    // Zero is a decoded setting here, distinct from the default of 3 that a slot without SDWA
    // keeps.
    EXPECT_EQ(vop2.dst[0].sdwa_unused, 0u);

    // v_cmp_lt_f32_sdwa s[4:5], -|v1|, s2 src0_sel:WORD_0 src1_sel:BYTE_2
    const GcnInstruction vopc = Decode({0x7C0204F9, 0x82348401});
    // The scalar destination comes from the SDWA word, where bit 15 selects it and bits 8-14 hold
    // 4. It is found in dst[0], whereas the plain VOPC form above puts its mask in dst[1].
    EXPECT_EQ(vopc.dst_count, 0u);
    EXPECT_EQ(vopc.dst[0].kind, Kind::ScalarGpr);
    EXPECT_EQ(vopc.dst[0].code, 4u);
    EXPECT_TRUE(vopc.src[0].neg);
    EXPECT_TRUE(vopc.src[0].abs);
    // VSRC1 is 2 either way. Bit 31 of the SDWA word makes it s2 instead of v2.
    EXPECT_EQ(vopc.src[1].kind, Kind::ScalarGpr);
    EXPECT_EQ(vopc.src[1].code, 2u);
    EXPECT_EQ(vopc.src[1].sdwa_sel, 2u);

    // A VOP1 word has no second source for the SDWA word to describe.
    const GcnInstruction vop1 = Decode({0x7E0202F9, 0xFF0D0802});
    EXPECT_EQ(vop1.opcode, GcnOpcode::V_MOV_B32);
    EXPECT_TRUE(vop1.src[0].sext);
    EXPECT_EQ(vop1.src[0].sdwa_sel, 5u);
    EXPECT_EQ(vop1.dst[0].sdwa_unused, 1u);
    // The top byte of the SDWA word is 0xFF, which in a VOP2 would set modifiers on the second
    // source. Here it must leave src[1] as it was.
    EXPECT_EQ(vop1.src[1].kind, Kind::Undefined);
    EXPECT_EQ(vop1.src[1].sdwa_sel, 7u);
}

// The extra word must be consumed even where SDWA has no meaning, because the decoder would
// otherwise take it for the next instruction. Its raw value goes into code and is not unpacked
// into modifiers.
TEST(GcnDecoder, SdwaOutsideVectorAluIsReadAndKept) {
    size_t consumed = 0;
    const GcnInstruction inst = Decode({0xBE8103F9, 0x00060006}, &consumed);
    EXPECT_EQ(inst.opcode, GcnOpcode::S_MOV_B32);
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(inst.src[0].kind, Kind::Sdwa);
    EXPECT_EQ(inst.src[0].code, 0x00060006u);
}

TEST(GcnDecoder, DataParallelPrimitives) {
    struct Case {
        uint32_t ctrl;
        DppOperation op;
        uint32_t value;
    };
    // A control up to 0xFF is a quad permute and the whole byte is its value. For the row shifts
    // and the rotate the low four bits are the distance, so 0x11F is a right shift by 15. The two
    // mirrors take no distance and report 0.
    const Case cases[] = {
        {0xE4, DppOperation::DppQuadPerm, 0xE4},        {0x101, DppOperation::DppRowShiftLeft, 1},
        {0x104, DppOperation::DppRowShiftLeft, 4},      {0x11F, DppOperation::DppRowShiftRight, 15},
        {0x121, DppOperation::DppRowRotateRight, 1},    {0x140, DppOperation::DppRowMirror, 0},
        {0x141, DppOperation::DppRowHalfMirror, 0},
    };
    for (const Case& c : cases) {
        // v_add_f32_dpp v1, -v2, |v3| with bound_ctrl, row_mask 0xa, bank_mask 0x5
        const uint32_t dpp = 0xA5000002 | (c.ctrl << 8) | (1u << 19) | (1u << 20) | (1u << 23);
        const GcnInstruction inst = Decode({0x060206FA, dpp});
        // This one is an ASSERT because the next line dereferences the optional.
        ASSERT_TRUE(inst.src[0].dpp.has_value()) << c.ctrl;
        const DppControl d = *inst.src[0].dpp;
        EXPECT_EQ(d.op(), c.op) << c.ctrl;
        EXPECT_EQ(d.value(), c.value) << c.ctrl;
        EXPECT_TRUE(d.bound_ctrl());
        EXPECT_EQ(d.row_mask(), 0xAu);
        EXPECT_EQ(d.bank_mask(), 0x5u);
        EXPECT_EQ(inst.src[0].kind, Kind::VectorGpr);
        EXPECT_EQ(inst.src[0].code, 2u);
        // Bits 20 and 23 of the DPP word are NEG for source 0 and ABS for source 1, so the word
        // also changes the source that it does not name.
        EXPECT_TRUE(inst.src[0].neg);
        EXPECT_TRUE(inst.src[1].abs);
        EXPECT_EQ(inst.length, 8u);
    }
}

TEST(GcnDecoder, ScalarMemoryControl) {
    const GcnInstruction imm = Decode({0xC0820310}); // s_load_dwordx4 s[4:7], s[2:3], 0x10
    EXPECT_EQ(imm.opcode, GcnOpcode::S_LOAD_DWORDX4);
    EXPECT_EQ(imm.src[0].kind, Kind::ScalarGpr);
    // SBASE counts register pairs: the stored 1 means s[2:3]. Code that needs the register number
    // must double it.
    EXPECT_EQ(imm.src[0].code, 1u);
    // With the IMM bit (bit 8) set, the offset is a number that stays in the low byte of control
    // and no second source exists. With it clear, as in the next case, the same byte names a
    // scalar register.
    EXPECT_EQ(imm.src[1].kind, Kind::Undefined);
    // The dword count is a power of two taken from the opcode field: field 2 gives 1 << 2 = 4. The
    // buffer loads start again at field 8, so field 12 further down gives 1 << 4 = 16.
    EXPECT_EQ(GcnControl::SmrdDwords(imm.control), 4u);
    EXPECT_EQ(imm.control & 0xFF, 0x10u);
    EXPECT_EQ(imm.dst[0].code, 4u);

    const GcnInstruction reg = Decode({0xC0820205}); // s_load_dwordx4 s[4:7], s[2:3], s5
    EXPECT_EQ(reg.src[1].kind, Kind::ScalarGpr);
    EXPECT_EQ(reg.src[1].code, 5u);
    EXPECT_EQ(reg.src[1].type, Type::Uint32);

    const GcnInstruction x16 = Decode({0xC3000401}); // s_buffer_load_dwordx16 s[0:15], s[4:7], s1
    EXPECT_EQ(GcnControl::SmrdDwords(x16.control), 16u);
    EXPECT_EQ(x16.src[0].type, Type::Float32);
}

TEST(GcnDecoder, BufferControl) {
    struct Case {
        uint32_t field;
        uint32_t count, size, dwords;
    };
    // In these rows an access in whole dwords has size 0 and a dword count equal to its component
    // count. The sub-dword accesses have a nonzero size and a dword count of 0, so the two values
    // have to be read together.
    const Case cases[] = {
        {3, 4, 0, 4},  {6, 3, 0, 3},  {9, 1, 1, 0},  {11, 1, 2, 0}, {13, 2, 0, 2},
        {15, 3, 0, 3}, {24, 1, 1, 0}, {26, 1, 2, 0}, {30, 4, 0, 4}, {48, 1, 0, 1},
        {64, 1, 0, 1}, {80, 2, 0, 2}, {96, 2, 0, 2},
    };
    for (const Case& c : cases) {
        const GcnInstruction inst = Decode({0xE0000000 | (c.field << 18), 0x85010203});
        EXPECT_EQ(GcnControl::BufferCount(inst.control), c.count) << c.field;
        EXPECT_EQ(GcnControl::BufferSize(inst.control), c.size) << c.field;
        EXPECT_EQ(GcnControl::BufferDwords(inst.control), c.dwords) << c.field;
        // The second word 0x85010203 is split from its low byte up into the address register 3,
        // the data register 2, the resource field 1 and SOFFSET 0x85.
        EXPECT_EQ(inst.src[0].code, 3u);
        EXPECT_EQ(inst.src[1].code, 2u);
        EXPECT_EQ(inst.src[2].code, 1u);
        EXPECT_EQ(inst.src[3].kind, Kind::IntPositive); // SOFFSET 0x85 = 5
        // The data register is listed as src[1] for loads and stores alike, so dst_count says
        // nothing about whether a vector register is written.
        EXPECT_EQ(inst.dst_count, 0u);
    }
    // MTBUF: count from the opcode, SOFFSET bits 3-7 kept above it.
    const GcnInstruction t = Decode({0xE8000000 | (6u << 16), 0xF8010203});
    EXPECT_EQ(t.opcode, GcnOpcode::TBUFFER_STORE_FORMAT_XYZ);
    // The component count takes over bits 56-58 of control, which are the low three bits of
    // SOFFSET in the raw second word. SOFFSET 0xF8 has zeros there, so the 3 can come from the
    // opcode alone, and the upper five bits must survive as 31.
    EXPECT_EQ((t.control >> 56) & 7, 3u);
    EXPECT_EQ(t.control >> 59, 0xF8u >> 3);
}

TEST(GcnDecoder, DataShareControl) {
    struct Case {
        GcnOpcode op;
        bool dual, is_signed, src2, stride64;
        uint32_t size;
    };
    // The flags are independent of each other: the ST64 read sets stride64 but not dual. The two
    // floating-point rows report size 0, so 0 must not be used as a byte count.
    const Case cases[] = {
        {GcnOpcode::DS_WRITE2_B32, true, false, false, false, 4},
        {GcnOpcode::DS_READ2ST64_B32, false, false, false, true, 4},
        {GcnOpcode::DS_READ2_B64, true, false, false, false, 8},
        {GcnOpcode::DS_READ_I16, false, true, false, false, 2},
        {GcnOpcode::DS_READ_U8, false, false, false, false, 1},
        {GcnOpcode::DS_MIN_I32, false, true, false, false, 4},
        {GcnOpcode::DS_MAX_I64, false, false, false, false, 8},
        {GcnOpcode::DS_MIN_F32, false, false, false, false, 0},
        {GcnOpcode::DS_ADD_SRC2_U32, false, false, true, false, 4},
        {GcnOpcode::DS_MAX_SRC2_F64, false, false, true, false, 0},
    };
    for (const Case& c : cases) {
        // The opcode field is the enum value less the base of its encoding, the reverse of what
        // the decoder computes, so each row makes a full round trip.
        const uint32_t field = static_cast<uint32_t>(c.op) - GcnOpcodeBase::DS;
        const GcnInstruction inst = Decode({0xD8000000 | (field << 18) | (1u << 17) | 0x0804, 0x04030201});
        SCOPED_TRACE(GetOpcodeName(c.op));
        EXPECT_EQ(inst.opcode, c.op);
        EXPECT_EQ(GcnControl::DsDual(inst.control), c.dual);
        EXPECT_EQ(GcnControl::DsSigned(inst.control), c.is_signed);
        EXPECT_EQ(GcnControl::DsSrc2(inst.control), c.src2);
        EXPECT_EQ(GcnControl::DsStride64(inst.control), c.stride64);
        EXPECT_EQ(GcnControl::DsElementSize(inst.control), c.size);
        // The two offset bytes, 4 and 8, and the GDS bit keep their places from the first word
        // beside the derived flags.
        EXPECT_EQ(inst.control & 0xFFFF, 0x0804u);
        EXPECT_EQ((inst.control >> 17) & 1, 1u); // GDS
        EXPECT_EQ(inst.src[0].code, 1u);
        EXPECT_EQ(inst.src[2].code, 3u);
        EXPECT_EQ(inst.dst[0].code, 4u);
        EXPECT_EQ(inst.dst_count, 1u);
    }
}

TEST(GcnDecoder, ImageSamplingModifiers) {
    struct Case {
        GcnOpcode op;
        uint32_t modifiers;
    };
    // The modifiers combine as bits. The rows give L 0x01, B 0x02, CL 0x04, D 0x08, CD 0x10 and LZ
    // 0x20, with C and O together 0xC0, so C_D_CL_O is 0xC0 + 0x08 + 0x04 = 0xCC. Operations that
    // do not sample expect 0.
    const Case cases[] = {
        {GcnOpcode::IMAGE_SAMPLE, 0},           {GcnOpcode::IMAGE_SAMPLE_L, 0x01},
        {GcnOpcode::IMAGE_SAMPLE_B_CL, 0x06},   {GcnOpcode::IMAGE_SAMPLE_C_LZ_O, 0xE0},
        {GcnOpcode::IMAGE_SAMPLE_C_D_CL_O, 0xCC}, {GcnOpcode::IMAGE_SAMPLE_CD, 0x10},
        {GcnOpcode::IMAGE_GATHER4_C_B_CL_O, 0xC6}, {GcnOpcode::IMAGE_GET_LOD, 0},
        {GcnOpcode::IMAGE_LOAD_MIP, 0},         {GcnOpcode::IMAGE_ATOMIC_ADD, 0},
    };
    for (const Case& c : cases) {
        const uint32_t field = static_cast<uint32_t>(c.op) - GcnOpcodeBase::MIMG;
        // vaddr v3 (low bits of the second word sit under the modifier byte), vdata v2
        const GcnInstruction inst = Decode({0xF0000F00 | (field << 18), 0x00630203});
        SCOPED_TRACE(GetOpcodeName(c.op));
        EXPECT_EQ(inst.opcode, c.op);
        EXPECT_EQ(GcnControl::MimgModifiers(inst.control), c.modifiers);
        // The address register has to be taken from src[0], since the modifier byte replaces its
        // bits in control. As the address is 3, the rows that expect 0 also prove that no old bits
        // shine through.
        EXPECT_EQ(inst.src[0].code, 3u);
        EXPECT_EQ(inst.src[1].kind, Kind::Undefined);
        // Byte 0x63 packs two five-bit fields, the resource in bits 16-20 and the sampler in bits
        // 21-25, and both are 3.
        EXPECT_EQ(inst.src[2].code, 3u);
        EXPECT_EQ(inst.src[3].code, 3u);
        EXPECT_EQ(inst.dst[0].code, 2u);
        EXPECT_EQ(inst.dst_count, 0u);
    }
    const GcnInstruction gather = Decode({0xF0000100 | (72u << 18), 0x00630203});
    EXPECT_EQ(gather.opcode, GcnOpcode::IMAGE_GATHER4_C);
    EXPECT_EQ(gather.src[0].type, Type::Any);
}

TEST(GcnDecoder, ExportAndInterpolation) {
    const GcnInstruction exp = Decode({0xF800140F, 0x04030201}); // exp mrt0 ... compr vm
    EXPECT_EQ(exp.opcode, GcnOpcode::EXP);
    EXPECT_EQ(exp.category, GcnCategory::Export);
    // Four sources are listed even though this export is compressed. The flag has to be read from
    // control to know how the registers are packed.
    EXPECT_EQ(exp.src_count, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(exp.src[i].code, i + 1);
        EXPECT_EQ(exp.src[i].type, Type::Float32);
    }
    EXPECT_EQ(exp.control, 0x04030201F800140Full);

    const GcnInstruction interp = Decode({0xC8040D02}); // v_interp_p1_f32 v1, v2, attr3.y
    EXPECT_EQ(interp.opcode, GcnOpcode::V_INTERP_P1_F32);
    EXPECT_EQ(interp.src[0].code, 2u);
    EXPECT_EQ(interp.dst[0].code, 1u);
    // Channel and attribute have no operand slot and are read from the raw word: 0x0D in bits 8-15
    // is channel 1 (y) in the low two bits and attribute 3 above them.
    EXPECT_EQ((interp.control >> 8) & 3, 1u);
    EXPECT_EQ((interp.control >> 10) & 0x3F, 3u);
}

// Two decodes share one decoder and one slice. The first sets modifiers, clamp and a multiplier,
// and the second is S_ENDPGM, which sets no operands, so anything left over from the first would
// show.
TEST(GcnDecoder, EachDecodeStartsFromAFreshRecord) {
    GcnDecoder decoder;
    const std::vector<uint32_t> words = {0xD2820E01, 0xB8120702, 0xBF810000};
    GcnCodeSlice code(words);
    decoder.decodeInstruction(code);
    const GcnInstruction end = decoder.decodeInstruction(code);
    EXPECT_EQ(end.opcode, GcnOpcode::S_ENDPGM);
    EXPECT_EQ(end.control, 0u);
    EXPECT_EQ(end.src_count, 0u);
    EXPECT_EQ(end.dst_count, 0u);
    // The loops go over the whole arrays, not just the counted slots, because a leftover would
    // otherwise hide behind a count of 0.
    for (const GcnOperand& op : end.src) ExpectFresh(op);
    for (const GcnOperand& op : end.dst) ExpectFresh(op);
    EXPECT_TRUE(code.atEnd());
}

TEST(GcnDecoder, BranchPredicates) {
    GcnInstruction inst;
    inst.control = 0xFFFD; // -3
    // The low 16 bits of control are a signed distance in dwords, counted from the instruction
    // after the branch: 8 + 4 - 3 * 4 = 0. The forward case gives 8 + 4 + 5 * 4 = 32.
    EXPECT_EQ(inst.BranchTarget(8), 0u);
    inst.control = 5;
    EXPECT_EQ(inst.BranchTarget(8), 32u);

    struct Case {
        GcnOpcode op;
        bool unconditional, conditional, fork_join, terminator;
    };
    // In this table a row sets at most one of the three branch flags, and those that set one are
    // also terminators. S_ENDPGM ends a block without branching, while S_SWAPPC_B64 does not count
    // as a terminator.
    const Case cases[] = {
        {GcnOpcode::S_BRANCH, true, false, false, true},
        {GcnOpcode::S_SETPC_B64, true, false, false, true},
        {GcnOpcode::S_CBRANCH_SCC0, false, true, false, true},
        {GcnOpcode::S_CBRANCH_EXECNZ, false, true, false, true},
        {GcnOpcode::S_CBRANCH_G_FORK, false, false, true, true},
        {GcnOpcode::S_CBRANCH_I_FORK, false, false, true, true},
        {GcnOpcode::S_CBRANCH_JOIN, false, false, true, true},
        {GcnOpcode::S_ENDPGM, false, false, false, true},
        {GcnOpcode::S_SWAPPC_B64, false, false, false, false},
        {GcnOpcode::S_NOP, false, false, false, false},
    };
    for (const Case& c : cases) {
        inst.opcode = c.op;
        SCOPED_TRACE(GetOpcodeName(c.op));
        EXPECT_EQ(inst.IsUnconditionalBranch(), c.unconditional);
        EXPECT_EQ(inst.IsConditionalBranch(), c.conditional);
        EXPECT_EQ(inst.IsForkOrJoin(), c.fork_join);
        EXPECT_EQ(inst.IsTerminator(), c.terminator);
    }
}

TEST(GcnDecoderLog, EveryDppInstructionLogsItsControl) {
    testing::internal::CaptureStderr();
    Decode({0x7E0202FA, 0xA5090402}); // row_shl:4 bound_ctrl row_mask:0xa bank_mask:0x5
    Decode({0x7E0202FA, 0xFF00E402}); // quad_perm:[0,1,2,3]
    const std::string log = testing::internal::GetCapturedStderr();
    // The log prints the operation and its value apart: control 0x104 appears as operation 0x101
    // with value 4. The two spaces are deliberate in the match, as the name before the bracket is
    // empty for this operation.
    EXPECT_NE(log.find("unhandled DPP operation:  (0x101), value 4, bc true, row_mask 0b1010, "
                       "bank_mask 0b101"),
              std::string::npos)
        << log;
    // Two bits per lane make the permute value: 0 + 1 * 4 + 2 * 16 + 3 * 64 = 228.
    EXPECT_NE(log.find("unhandled DPP operation: DppQuadPerm (0x0), value 228, bc false, "
                       "row_mask 0b1111, bank_mask 0b1111"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Render.Recompiler"), std::string::npos) << log;
}

// Warnings are below the default log threshold: a fresh process turns them on first.
TEST(GcnDecoderLogDeathTest, SdwaOutsideVectorAluIsAWarning) {
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // the child has not set up its logging before the variable is set. The change stays in the
    // child's environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DUSKREND_VERBOSE", "1", 1);
            Decode({0xBE8103F9, 0x00060006});
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "Render.Recompiler.*illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
}

// Stops end the process with the assertion exit code and the decoder's message.
struct StopCase {
    // Also becomes the test name through the generator below, so two cases must still differ once
    // their punctuation is replaced.
    const char* what;
    std::vector<uint32_t> words;
    // A regular expression searched for in the child's stderr, which is why literal brackets are
    // escaped in the cases.
    const char* message;
};

class GcnDecoderDeathTest : public testing::TestWithParam<StopCase> {};

TEST_P(GcnDecoderDeathTest, Stops) {
    const StopCase& c = GetParam();
    // The decode runs in a child process, so a stop ends the child and the other cases still run.
    // If the decode returned normally, the check would fail.
    EXPECT_EXIT(Decode(c.words), testing::ExitedWithCode(23), c.message);
}

// The cut-off cases supply fewer words than the instruction needs, and the message then names the
// first word, without leading zeros. In the table cases the number is base plus field, for example
// 165 + 250 = 415 for VOPC. Such a number can run into another encoding's range, as 472 does by
// printing V_LDEXP_F16, so the encoding is part of the match.
INSTANTIATE_TEST_SUITE_P(
    Malformed, GcnDecoderDeathTest,
    testing::Values(
        StopCase{"unassigned encoding", {0xD4000000, 0}, "Assertion Failed!\n.*illegal encoding: 0xd4000000"},
        StopCase{"unassigned encoding 0xdc", {0xDC000000, 0}, "illegal encoding: 0xdc000000"},
        StopCase{"unassigned encoding 0xfc", {0xFC123456, 0}, "illegal encoding: 0xfc123456"},
        StopCase{"second word cut off", {0xD2060901}, "illegal encoding: 0xd2060901"},
        StopCase{"literal cut off", {0xBEEB03FF}, "illegal encoding: 0xbeeb03ff"},
        StopCase{"SDWA word cut off", {0x060206F9}, "illegal encoding: 0x60206f9"},
        StopCase{"DPP word cut off", {0x7E0202FA}, "illegal encoding: 0x7e0202fa"},
        StopCase{"malformed dpp_ctrl", {0x7E0202FA, 0xFF013002}, "Unreachable code!\n.*malformed dpp_ctrl"},
        StopCase{"dpp_ctrl 0x100", {0x7E0202FA, 0xFF010002}, "malformed dpp_ctrl"},
        StopCase{"dpp_ctrl row_share", {0x7E0202FA, 0xFF015002}, "malformed dpp_ctrl"},
        StopCase{"unnamed SMRD field", {0xC0000000 | (29u << 22)},
                 "Instruction format table incomplete for opcode 1615 \\(, encoding = 0xc0000000\\)"},
        StopCase{"VOP2 field past its table", {0x76020702},
                 "Instruction format table incomplete for opcode 472 \\(V_LDEXP_F16, encoding = 0x0\\)"},
        StopCase{"VOPC field past its table", {0x7C000000 | (250u << 17)},
                 "incomplete for opcode 415 \\(, encoding = 0x7c000000\\)"},
        StopCase{"MIMG field past its table", {0xF1FC0000, 0},
                 "incomplete for opcode 2123 \\(, encoding = 0xf0000000\\)"},
        StopCase{"VOP3 field past its table", {0xD0000000 | ((1000u & 0x1FF) << 17) | (1u << 16), 0},
                 "incomplete for opcode 1559 \\(, encoding = 0xd0000000\\)"},
        StopCase{"VINTRP field 3", {0xC80F0000},
                 "incomplete for opcode 1586 \\(, encoding = 0xc8000000\\)"}),
    [](const testing::TestParamInfo<StopCase>& param_info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so
        // "dpp_ctrl 0x100" becomes dpp_ctrl_0x100. The cast to unsigned char is needed because
        // isalnum is undefined for negative values.
        std::string name;
        for (const char* p = param_info.param.what; *p; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

TEST(GcnDecoderStopDeathTest, OtherStops) {
    // The second argument is the source index. An instruction has sources 0 to 2, so 3 is the
    // first value out of range.
    EXPECT_EXIT(get_op_sel_hi(0, 3), testing::ExitedWithCode(23), "Unreachable code!\n.*get_op_sel_hi: 3");
    GcnInstruction debug_branch;
    debug_branch.opcode = GcnOpcode::S_CBRANCH_CDBGSYS;
    // The debug branches stop the process instead of returning false, since a false answer would
    // let a caller treat them as plain instructions.
    EXPECT_EXIT(debug_branch.IsConditionalBranch(), testing::ExitedWithCode(23),
                "Assertion Failed!\n.*Unimplemented code!");
    EXPECT_EXIT(InstructionFormat(static_cast<GcnEncoding>(0x12345678u), 0),
                testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace

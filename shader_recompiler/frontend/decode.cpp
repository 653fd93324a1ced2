/*
 * Turns 32-bit code words into GcnInstruction records, one instruction per call. The top nine bits
 * of the first word select an encoding, whose step extracts the operands, opcode and control word
 * and then calls updateInstructionMeta for the classes, counts, types and length held in the
 * format tables. Four-byte encodings may then consume one more word, for a literal, SDWA or DPP.
 * The steps of one decode share first_word_ and format_, so their order matters. A record reused
 * by the caller is cleared just where the new decode would leave old data behind.
 */
#include "shader_recompiler/frontend/decode.h"

#include <array>
#include "common/assert.h"

// The per-encoding steps are small and run once per instruction: inlining them into the
// decode loop saves a call per step.
#define DUSKREND_DECODE_INLINE [[gnu::always_inline]] inline

namespace Shader {
namespace {

// The default operand state, which ClearStale and ClearIdentity copy back into reused records.
constexpr GcnOperand kFreshOperand{};

// The mask is built in 64 bits, so a count of 32 works as well. Bits(0xBEEB03FF, 16, 7) is 0x6B,
// or 107.
constexpr uint32_t Bits(uint64_t v, unsigned lo, unsigned count) {
    return static_cast<uint32_t>((v >> lo) & ((uint64_t{1} << count) - 1));
}

// Operand kind of every 9-bit source code: the scalar rule for 0-255, VGPRs at 256-511.
constexpr std::array<uint16_t, 512> BuildSourceKinds() {
    std::array<uint16_t, 512> kinds{};
    for (uint32_t code = 0; code < kinds.size(); ++code) {
        // A code outside the ranges below keeps its own number as its kind: code 106 becomes the
        // kind numbered 106. The enumerators therefore have to match the source codes.
        GcnOperandKind kind = static_cast<GcnOperandKind>(code);
        if (code < 104) {
            kind = GcnOperandKind::ScalarGpr;
        } else if (code >= 129 && code <= 192) {
            kind = GcnOperandKind::IntPositive;
        } else if (code >= 193 && code <= 208) {
            kind = GcnOperandKind::IntNegative;
        } else if (code >= 256) {
            kind = GcnOperandKind::VectorGpr;
        }
        kinds[code] = static_cast<uint16_t>(kind);
    }
    return kinds;
}

// One load instead of a chain of range tests, whose outcome follows the register numbers.
constexpr auto kSourceKinds = BuildSourceKinds();

// 8-bit scalar source rule.
constexpr void SetScalar(GcnOperand& op, uint32_t code) {
    // The mask keeps the lookup in the scalar half of the table, so this rule cannot produce a
    // VGPR kind.
    op.kind = static_cast<GcnOperandKind>(kSourceKinds[code & 0xFF]);
    op.code = code;
}

// 9-bit source rule: the scalar rule plus VGPRs at 256-511, numbered from 0.
constexpr void SetSource(GcnOperand& op, uint32_t code) {
    // The kind needs all nine bits, the stored number just eight: code 261 becomes a VGPR with
    // code 5, while a scalar code is stored unchanged.
    op.kind = static_cast<GcnOperandKind>(kSourceKinds[code & 0x1FF]);
    op.code = code & 0xFF;
}

// 7-bit scalar destination rule: below 128 it is the scalar source rule.
constexpr void SetScalarDst(GcnOperand& op, uint32_t code) {
    SetScalar(op, code & 0x7F);
}

constexpr void SetVgpr(GcnOperand& op, uint32_t reg) {
    op.kind = GcnOperandKind::VectorGpr;
    op.code = reg;
}

// Sets the type as well, because VCC as a lane mask is a 64-bit pair and updateInstructionMeta
// leaves a type that is already set.
constexpr void SetVcc(GcnOperand& op) {
    op.kind = GcnOperandKind::VccLo;
    op.type = GcnScalarType::Uint64;
    op.code = 106;
}

// Omod 0 means no output scaling in the instruction set, yet it maps to 0.0 and not 1.0, so the
// result cannot be used as a factor without testing for zero.
constexpr float OutputMultiplier(uint32_t omod) {
    constexpr float kMultipliers[] = {0.0f, 2.0f, 4.0f, 0.5f};
    return kMultipliers[omod & 3];
}

// Expects native opcode values. BuildVop3Fields translates the field first, so the VOP3 form of
// V_ADD_I32 is recognised by its VOP2 value.
constexpr bool IsVop3b(GcnOpcode op) {
    switch (op) {
    case GcnOpcode::V_ADD_I32:
    case GcnOpcode::V_SUB_I32:
    case GcnOpcode::V_SUBREV_I32:
    case GcnOpcode::V_ADDC_U32:
    case GcnOpcode::V_SUBB_U32:
    case GcnOpcode::V_SUBBREV_U32:
    case GcnOpcode::V_DIV_SCALE_F32:
    case GcnOpcode::V_DIV_SCALE_F64:
    case GcnOpcode::V_MAD_U64_U32:
    case GcnOpcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

// What a VOP3 opcode field decodes to: the opcode value (the native VOPC, VOP2 and VOP1
// values for their VOP3 forms) and the destination layout, looked up once per instruction.
struct Vop3Field {
    enum Flags : uint8_t {
        Vop3b = 1 << 0,         // bits 8-14 are a scalar carry/condition destination
        CompareMask = 1 << 1,   // a compare: the lane mask goes to the SGPR pair of bits 0-7
        LaneRead = 1 << 2,      // V_READLANE_B32, V_READFIRSTLANE_B32: scalar destination
        TwoDestinations = 1 << 3,
        Src2Uint64 = 1 << 4,    // 64-bit third source
        Src2Sint64 = 1 << 5,
    };
    uint16_t opcode = 0;
    uint8_t flags = 0;
};

// Fields 0-247 are the VOPC opcodes, 256-315 the VOP2 ones and 384-469 the VOP1 ones. Field 293,
// for example, becomes VOP2 base + 37, the same opcode value that DecodeVop2 produces, so later
// code need not tell the two forms apart by opcode.
constexpr std::array<Vop3Field, 1024> BuildVop3Fields() {
    std::array<Vop3Field, 1024> table{};
    for (uint32_t field = 0; field < table.size(); ++field) {
        uint32_t value;
        if (field < 248) {
            value = GcnOpcodeBase::VOPC + field;
        } else if (field >= 256 && field <= 315) {
            value = GcnOpcodeBase::VOP2 + field - 256;
        } else if (field >= 384 && field <= 469) {
            value = GcnOpcodeBase::VOP1 + field - 384;
        } else {
            // Gaps between the ranges land here too. They get a VOP3 value, and the format lookup
            // in updateInstructionMeta decides whether such a field is accepted.
            value = GcnOpcodeBase::VOP3 + field;
        }
        const auto opcode = static_cast<GcnOpcode>(value);
        uint32_t flags = 0;
        if (IsVop3b(opcode)) {
            flags |= Vop3Field::Vop3b;
        } else if (field < 248) {
            flags |= Vop3Field::CompareMask;
        } else if (field == 257 || field == 386) {
            // Field 257 is VOP2 field 1 and field 386 is VOP1 field 2, the two opcodes for which
            // DecodeVop2 and DecodeVop1 also switch to a scalar destination.
            flags |= Vop3Field::LaneRead;
        }
        if (field >= 0x125 && field <= 0x16E) {
            flags |= Vop3Field::TwoDestinations;
        }
        // The carry-in of V_ADDC_U32 is a lane mask, and the 64-bit multiply-adds take a 64-bit
        // addend, so src[2] is wider than the factors.
        if (opcode == GcnOpcode::V_ADDC_U32 || opcode == GcnOpcode::V_MAD_U64_U32) {
            flags |= Vop3Field::Src2Uint64;
        } else if (opcode == GcnOpcode::V_MAD_I64_I32) {
            flags |= Vop3Field::Src2Sint64;
        }
        table[field] = Vop3Field{static_cast<uint16_t>(value), static_cast<uint8_t>(flags)};
    }
    return table;
}

// Has an entry for each ten-bit field, so DecodeVop3 can index it without a bounds test.
constexpr auto kVop3Fields = BuildVop3Fields();

// DS opcode fields: the two-address forms, their stride-64 variants, and the byte and
// 16-bit accesses, whose element size the source type does not give.
constexpr uint32_t kDsDual = 1, kDsStride64 = 2;
constexpr uint32_t kDsSizeShift = 2; // bits 2-3: element bytes, 0 when the source type gives it

// Fields not listed stay zero: one address, with the element size taken from the source type.
constexpr std::array<uint8_t, 256> BuildDsShapes() {
    std::array<uint8_t, 256> table{};
    const auto set = [&table](GcnOpcode op, uint32_t shape) {
        // The index is relative to the DS base. As the table is built at compile time, an opcode
        // outside the 256 DS fields fails the build instead of writing out of bounds.
        table[static_cast<uint32_t>(op) - GcnOpcodeBase::DS] = static_cast<uint8_t>(shape);
    };
    for (GcnOpcode op : {GcnOpcode::DS_WRITE2_B32, GcnOpcode::DS_WRXCHG2_RTN_B32,
                         GcnOpcode::DS_READ2_B32, GcnOpcode::DS_WRITE2_B64,
                         GcnOpcode::DS_WRXCHG2_RTN_B64, GcnOpcode::DS_READ2_B64}) {
        set(op, kDsDual);
    }
    // These carry the stride bit alone, without kDsDual, so a test for two addresses has to look
    // at both bits.
    for (GcnOpcode op : {GcnOpcode::DS_WRITE2ST64_B32, GcnOpcode::DS_WRXCHG2ST64_RTN_B32,
                         GcnOpcode::DS_READ2ST64_B32, GcnOpcode::DS_WRITE2ST64_B64,
                         GcnOpcode::DS_WRXCHG2ST64_RTN_B64, GcnOpcode::DS_READ2ST64_B64}) {
        set(op, kDsStride64);
    }
    for (GcnOpcode op : {GcnOpcode::DS_WRITE_B8, GcnOpcode::DS_READ_I8, GcnOpcode::DS_READ_U8}) {
        set(op, 1 << kDsSizeShift);
    }
    // The entry is 2 << 2 = 8, and DecodeDs shifts it back by two to get 2 bytes.
    for (GcnOpcode op : {GcnOpcode::DS_WRITE_B16, GcnOpcode::DS_READ_I16, GcnOpcode::DS_READ_U16}) {
        set(op, 2 << kDsSizeShift);
    }
    return table;
}

constexpr auto kDsShapes = BuildDsShapes();

// Element size of the other DS operations, from their source type; 0 when it gives none.
constexpr uint32_t DsElementBytes(GcnScalarType type) {
    switch (type) {
    case GcnScalarType::Uint32:
    case GcnScalarType::Sint32:
        return 4;
    case GcnScalarType::Uint64:
    case GcnScalarType::Sint64:
        return 8;
    default:
        return 0;
    }
}

// Sampling-modifier byte of every MIMG opcode field, from the suffixes of its name.
std::array<uint8_t, GcnFormatCount::MIMG> BuildMimgModifiers() {
    // Fields that are not a sample or gather opcode keep zero.
    std::array<uint8_t, GcnFormatCount::MIMG> table{};
    for (uint32_t field = 33; field < GcnFormatCount::MIMG; ++field) {
        std::string_view name = GetOpcodeName(GcnOpcodeBase::MIMG + field);
        size_t prefix = 0;
        if (name.starts_with("IMAGE_SAMPLE")) {
            prefix = std::string_view("IMAGE_SAMPLE").size();
        } else if (name.starts_with("IMAGE_GATHER4")) {
            prefix = std::string_view("IMAGE_GATHER4").size();
        } else {
            continue;
        }
        uint8_t bits = 0;
        std::string_view rest = name.substr(prefix);
        while (!rest.empty()) {
            // The remainder starts with an underscore at the top of each round, since the cut
            // below keeps the separator. The suffix _C_LZ_O is read as C, LZ and O and yields
            // compare, level zero and offset.
            rest.remove_prefix(1); // '_'
            const size_t next = rest.find('_');
            // Whole tokens are compared, so CL is not taken for C followed by L. For the last
            // token next is npos, and substr then returns everything that is left.
            const std::string_view token = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
            if (token == "L") bits |= GcnControl::MimgLod;
            else if (token == "B") bits |= GcnControl::MimgBias;
            else if (token == "CL") bits |= GcnControl::MimgLodClamp;
            else if (token == "D") bits |= GcnControl::MimgDerivative;
            else if (token == "CD") bits |= GcnControl::MimgCoarseDerivative;
            else if (token == "LZ") bits |= GcnControl::MimgLevelZero;
            else if (token == "C") bits |= GcnControl::MimgCompare;
            else if (token == "O") bits |= GcnControl::MimgOffset;
        }
        table[field] = bits;
    }
    return table;
}


// MUBUF load/store/atomic control: count | size << 3 | dwords << 5; 0xFF keeps SOFFSET.
constexpr std::array<uint8_t, 128> BuildMubufControl() {
    std::array<uint8_t, 128> t{};
    // No entry set below can equal 0xFF, as that would need a count of 7, so the value is free to
    // mark fields without an entry.
    for (auto& v : t) {
        v = 0xFF;
    }
    auto set = [&](uint32_t field, uint32_t count, uint32_t size, uint32_t dwords) {
        // Count takes bits 0-2, size bits 3-4 and dwords bits 5-7. A four-component format load
        // has count 4, size 0 and dwords 4, giving 4 | 4 << 5 = 0x84.
        t[field] = static_cast<uint8_t>(count | (size << 3) | (dwords << 5));
    };
    for (uint32_t i = 0; i < 4; ++i) {
        set(i, i + 1, 0, i + 1);     // BUFFER_LOAD_FORMAT_X.._XYZW
        set(4 + i, i + 1, 0, i + 1); // BUFFER_STORE_FORMAT_X.._XYZW
    }
    set(8, 1, 1, 0);
    set(9, 1, 1, 0);
    set(10, 1, 2, 0);
    set(11, 1, 2, 0);
    // The four-dword form is numbered before the three-dword one, so the count cannot be computed
    // as i + 1 the way it is for the format opcodes.
    constexpr uint32_t kDwordCounts[] = {1, 2, 4, 3}; // DWORD, X2, X4, X3
    for (uint32_t i = 0; i < 4; ++i) {
        set(12 + i, kDwordCounts[i], 0, kDwordCounts[i]);
        set(28 + i, kDwordCounts[i], 0, kDwordCounts[i]);
    }
    set(24, 1, 1, 0);
    set(25, 1, 2, 0);
    set(26, 1, 2, 0);
    for (uint32_t f = 48; f <= 64; ++f) {
        set(f, 1, 0, 1);
    }
    // The 64-bit atomics sit 32 fields above their 32-bit forms and move two dwords for each
    // value.
    for (uint32_t f = 80; f <= 96; ++f) {
        set(f, 2, 0, 2);
    }
    return t;
}

// Its 128 entries cover the seven-bit opcode field, so DecodeMubuf needs no bounds test.
constexpr auto kMubufControl = BuildMubufControl();


// End of the encoding's range of opcode values. A field past the end of a format table can
// produce a value in the next encoding's range, whose name would mislead in a stop message.
uint32_t OpcodeRangeEnd(GcnEncoding encoding) {
    // The chain follows the order of the opcode bases, which differs from that of EncodingIndex. A
    // new encoding has to be spliced in where its base lies, which also changes the case before
    // it.
    switch (encoding) {
    case GcnEncoding::SOP2: return GcnOpcodeBase::SOPK;
    case GcnEncoding::SOPK: return GcnOpcodeBase::SOP1;
    case GcnEncoding::SOP1: return GcnOpcodeBase::SOPC;
    case GcnEncoding::SOPC: return GcnOpcodeBase::SOPP;
    case GcnEncoding::SOPP: return GcnOpcodeBase::VOPC;
    case GcnEncoding::VOPC: return GcnOpcodeBase::VOP2;
    case GcnEncoding::VOP2: return GcnOpcodeBase::VOP1;
    case GcnEncoding::VOP1: return GcnOpcodeBase::VOP3;
    case GcnEncoding::VOP3: return GcnOpcodeBase::VINTRP;
    case GcnEncoding::VINTRP: return GcnOpcodeBase::SMRD;
    case GcnEncoding::SMRD: return GcnOpcodeBase::DS;
    case GcnEncoding::DS: return GcnOpcodeBase::MUBUF;
    case GcnEncoding::MUBUF: return GcnOpcodeBase::MTBUF;
    case GcnEncoding::MTBUF: return GcnOpcodeBase::MIMG;
    case GcnEncoding::MIMG: return GcnOpcodeBase::EXP;
    case GcnEncoding::EXP: return GcnOpcodeBase::VOP3P;
    case GcnEncoding::VOP3P: return GcnOpcodeBase::End;
    }
    // For an unknown encoding no opcode is below the end, so the message shows an empty name.
    return 0;
}

} // namespace

namespace {

// Dense numbering of the encodings, for the classification table and the decode dispatch.
enum class EncodingIndex : uint8_t {
    // The order has to match kEncodingOfIndex entry by entry, with Illegal last because it has no
    // counterpart there.
    SOP2, SOPK, SOP1, SOPC, SOPP, SMRD, VINTRP, VOP2, VOPC, VOP1,
    VOP3, VOP3P, DS, MUBUF, MTBUF, MIMG, EXP, Illegal,
};

constexpr GcnEncoding kEncodingOfIndex[] = {
    GcnEncoding::SOP2, GcnEncoding::SOPK,  GcnEncoding::SOP1, GcnEncoding::SOPC,
    GcnEncoding::SOPP, GcnEncoding::SMRD,  GcnEncoding::VINTRP, GcnEncoding::VOP2,
    GcnEncoding::VOPC, GcnEncoding::VOP1,  GcnEncoding::VOP3, GcnEncoding::VOP3P,
    GcnEncoding::DS,   GcnEncoding::MUBUF, GcnEncoding::MTBUF, GcnEncoding::MIMG,
    GcnEncoding::EXP,
};

// The encoding of a first word whose top nine bits are `top9`: every pattern is decided by
// those bits (the longest fixed patterns, SOP1/SOPC/SOPP, are nine bits long).
constexpr EncodingIndex ClassifyTop9(uint32_t top9) {
    // Rebuilds the lowest word with this prefix, so one comparison stands for all words that share
    // it. 0xBEEB03FF has the prefix 0x17D, which becomes 0xBE800000 and is classified as SOP1.
    const uint32_t w = top9 << 23;
    // These three patterns lie inside the SOPK range tested further down, so they have to be
    // picked out first.
    if (w == 0xBE800000u) return EncodingIndex::SOP1;
    if (w == 0xBF000000u) return EncodingIndex::SOPC;
    if (w == 0xBF800000u) return EncodingIndex::SOPP;
    // VOPC and VOP1 have the top bit clear, as VOP2 does, and would end up as VOP2 if this test
    // came after the fallback at the end.
    if (w >= 0x7C000000u && w < 0x80000000u) {
        return w < 0x7E000000u ? EncodingIndex::VOPC : EncodingIndex::VOP1;
    }
    switch (w >> 26) {
    case 0x32: return EncodingIndex::VINTRP;
    case 0x33: return EncodingIndex::VOP3P;
    case 0x34: return EncodingIndex::VOP3;
    case 0x36: return EncodingIndex::DS;
    case 0x38: return EncodingIndex::MUBUF;
    case 0x3A: return EncodingIndex::MTBUF;
    case 0x3C: return EncodingIndex::MIMG;
    case 0x3E: return EncodingIndex::EXP;
    default: break;
    }
    if (w >= 0xC0000000u && w <= 0xC7FFFFFFu) return EncodingIndex::SMRD;
    if (w >= 0xB0000000u && w <= 0xBFFFFFFFu) return EncodingIndex::SOPK;
    if (w >= 0x80000000u && w <= 0xAFFFFFFFu) return EncodingIndex::SOP2;
    // With the top bit set, what remains here are the six-bit prefixes 0x35, 0x37, 0x39, 0x3B,
    // 0x3D and 0x3F, which belong to no encoding.
    return (w & 0x80000000u) == 0 ? EncodingIndex::VOP2 : EncodingIndex::Illegal;
}

// Precomputes the answer for each nine-bit prefix, so Classify takes one load and no bounds test.
constexpr std::array<EncodingIndex, 512> BuildEncodingTable() {
    std::array<EncodingIndex, 512> table{};
    for (uint32_t top9 = 0; top9 < table.size(); ++top9) {
        table[top9] = ClassifyTop9(top9);
    }
    return table;
}

constexpr auto kEncodingTable = BuildEncodingTable();

DUSKREND_DECODE_INLINE EncodingIndex Classify(uint32_t w) {
    const EncodingIndex index = kEncodingTable[w >> 23];
    // Stopping here keeps Illegal from being used as an index into kEncodingOfIndex, which has no
    // entry for it.
    ASSERT_MSG(index != EncodingIndex::Illegal, "illegal encoding: {:#x}", w);
    return index;
}

} // namespace

GcnEncoding ClassifyEncoding(uint32_t w) {
    return kEncodingOfIndex[static_cast<uint32_t>(Classify(w))];
}

// Just the quad permutation has a name; for other operations the log line in
// decodeDataParallelPrimitive identifies them by number.
std::string_view GetDppOperationName(DppOperation op) {
    return op == DppOperation::DppQuadPerm ? "DppQuadPerm" : "";
}

// Splits the nine-bit control into an operation and its argument: 0x0E4 is a quad permutation with
// value 0xE4, and 0x103 a left row shift by 3. Shifts and rotations by zero (0x100, 0x110, 0x120)
// match no range and stop the process like other malformed values. The mirrors take no argument
// and keep value 0.
DppControl GetOperation(uint32_t word) {
    const uint32_t ctrl = Bits(word, 8, 9);
    DppOperation op{};
    uint32_t value = 0;
    if (ctrl < 0x100) {
        op = DppOperation::DppQuadPerm;
        value = ctrl;
    } else if (ctrl >= 0x101 && ctrl <= 0x10F) {
        op = DppOperation::DppRowShiftLeft;
        value = ctrl & 0xF;
    } else if (ctrl >= 0x111 && ctrl <= 0x11F) {
        op = DppOperation::DppRowShiftRight;
        value = ctrl & 0xF;
    } else if (ctrl >= 0x121 && ctrl <= 0x12F) {
        op = DppOperation::DppRowRotateRight;
        value = ctrl & 0xF;
    } else if (ctrl == 0x140) {
        op = DppOperation::DppRowMirror;
    } else if (ctrl == 0x141) {
        op = DppOperation::DppRowHalfMirror;
    } else {
        UNREACHABLE_MSG("malformed dpp_ctrl");
    }
    return DppControl::Make(op, value, Bits(word, 19, 1) != 0, Bits(word, 28, 4),
                            Bits(word, 24, 4));
}

// The bits for sources 0 and 1 are neighbours in the second word, but the one for source 2 is at
// bit 14 of the first, so no single shift covers all three.
bool get_op_sel_hi(uint64_t control, uint32_t index) {
    switch (index) {
    case 0: return (control >> 59) & 1;
    case 1: return (control >> 60) & 1;
    case 2: return (control >> 14) & 1;
    default: UNREACHABLE_MSG("get_op_sel_hi: {}", index);
    }
}

// Reads a word that the current instruction still needs. If the code ends in the middle of an
// instruction, the message shows first_word_, which Decode must have set by then.
DUSKREND_DECODE_INLINE uint32_t GcnDecoder::ReadWord(GcnCodeSlice& code) {
    ASSERT_MSG(code.cursor < code.end, "illegal encoding: {:#x}", first_word_);
    return *code.cursor++;
}

// The second word becomes the high half, so a field at bit n of that word is extracted at position
// 32 + n.
DUSKREND_DECODE_INLINE uint64_t GcnDecoder::ReadSecondWord(GcnCodeSlice& code, uint32_t w) {
    return w | (uint64_t{ReadWord(code)} << 32);
}

namespace {

// Only VOP3, VOP3P and the SDWA and DPP words of a four-byte encoding set operand
// modifiers, and only on sources 0-2 and destination 0. A four-byte encoding longer than
// four bytes may also just carry a literal: clearing its modifiers then costs a little, no more.
DUSKREND_DECODE_INLINE bool MayHoldModifiers(const GcnInstruction& inst) {
    // Looks at the encoding and length left by the previous decode, so a caller that reuses a
    // record must not change them in between. The tests also rely on the numeric order of
    // GcnEncoding: four-byte encodings first, then VOP3P and VOP3, then the eight-byte encodings
    // without modifiers.
    const auto encoding = static_cast<uint32_t>(inst.encoding);
    return encoding < static_cast<uint32_t>(GcnEncoding::VOP3P)
               ? inst.length > 4
               : encoding <= static_cast<uint32_t>(GcnEncoding::VOP3);
}

// Leaves modifiers such as neg, abs and the SDWA selection alone; ClearStale has already reset
// those where needed.
DUSKREND_DECODE_INLINE void ClearIdentity(GcnOperand& op) {
    op.kind = kFreshOperand.kind;
    op.type = kFreshOperand.type;
    op.code = kFreshOperand.code;
}

// The modifiers a previous decode may have set, the control word and the destination count;
// every other header field is written by each decode.
DUSKREND_DECODE_INLINE void ClearStale(GcnInstruction& inst) {
    if (MayHoldModifiers(inst)) {
        inst.src[0] = kFreshOperand;
        inst.src[1] = kFreshOperand;
        inst.src[2] = kFreshOperand;
        inst.dst[0] = kFreshOperand;
    }
    // Both have to start at zero because some steps do not write them: DecodeSop2 sets no control,
    // and DecodeSopc sets no destination count.
    inst.control = 0;
    inst.dst_count = 0;
}

// Operand slots, as bits: sources 0-3, then destinations 0-1.
constexpr uint32_t Src(uint32_t i) {
    // Src(2) is 4, Dst(0) is 16 and Dst(1) is 32, so a set of slots is the bitwise OR of these
    // values.
    return 1u << i;
}
constexpr uint32_t Dst(uint32_t i) {
    return 1u << (4 + i);
}

// Slots whose kind and code an encoding's decode always writes (source types are always
// written too). The other slots go back to fresh, and a written destination loses its type,
// which the decode sets only where the record's type is still unset.
template <uint32_t kWritten>
DUSKREND_DECODE_INLINE void ClearUnwritten(GcnInstruction& inst) {
    // The mask has to match the step exactly in one direction: a slot listed as written that the
    // step does not write would keep the operand of the previous instruction. Listing too few
    // slots just costs a redundant clear.
    for (uint32_t i = 0; i < 4; ++i) {
        if (!(kWritten & Src(i))) {
            ClearIdentity(inst.src[i]);
        }
    }
    for (uint32_t i = 0; i < 2; ++i) {
        if (!(kWritten & Dst(i))) {
            ClearIdentity(inst.dst[i]);
        } else {
            // Without this, a type left by the previous instruction would look like one chosen by
            // the current step, and updateInstructionMeta would not replace it.
            inst.dst[i].type = kFreshOperand.type;
        }
    }
}

} // namespace

// Decodes one instruction and leaves the cursor behind its last word. With kReused the record may
// hold an earlier result and is cleaned in two stages: ClearStale before the encoding is known,
// because it needs the old header, and ClearUnwritten once the new encoding is selected.
template <bool kReused>
DUSKREND_DECODE_INLINE void GcnDecoder::Decode(GcnCodeSlice& code, GcnInstruction& inst) {
    ASSERT_MSG(code.cursor < code.end, "decodeInstruction at the end of the code");
    if constexpr (kReused) {
        ClearStale(inst);
    }
    const uint32_t w = *code.cursor++;
    // Kept for the stop message of ReadWord, which may run after the cursor has moved on.
    first_word_ = w;
    // A reused record first loses what this encoding's decode does not overwrite.
#define DUSKREND_DECODE(index, written, step)                                                      \
    case EncodingIndex::index:                                                                     \
        if constexpr (kReused) {                                                                   \
            ClearUnwritten<written>(inst);                                                         \
        }                                                                                          \
        step;                                                                                      \
        break;
    // A slot that a step fills for some opcodes only, such as src[1] in SMRD or dst[1] in VOP2 and
    // VOP3, is left out of the mask, so it is fresh whenever the step skips it.
    switch (Classify(w)) {
    DUSKREND_DECODE(SOP2, Src(0) | Src(1) | Dst(0), DecodeSop2(inst, w))
    DUSKREND_DECODE(SOPK, Dst(0), DecodeSopk(inst, w))
    DUSKREND_DECODE(SOP1, Src(0) | Dst(0), DecodeSop1(inst, w))
    DUSKREND_DECODE(SOPC, Src(0) | Src(1), DecodeSopc(inst, w))
    DUSKREND_DECODE(SOPP, 0, DecodeSopp(inst, w))
    DUSKREND_DECODE(SMRD, Src(0) | Dst(0), DecodeSmrd(inst, w))
    DUSKREND_DECODE(VINTRP, Src(0) | Dst(0), DecodeVintrp(inst, w))
    DUSKREND_DECODE(VOP2, Src(0) | Src(1) | Dst(0), DecodeVop2(inst, w))
    DUSKREND_DECODE(VOPC, Src(0) | Src(1) | Dst(1), DecodeVopc(inst, w))
    DUSKREND_DECODE(VOP1, Src(0) | Dst(0), DecodeVop1(inst, w))
    DUSKREND_DECODE(VOP3, Src(0) | Src(1) | Src(2) | Dst(0),
                    DecodeVop3(inst, ReadSecondWord(code, w)))
    DUSKREND_DECODE(VOP3P, Src(0) | Src(1) | Src(2) | Dst(0),
                    DecodeVop3p(inst, ReadSecondWord(code, w)))
    DUSKREND_DECODE(DS, Src(0) | Src(1) | Src(2) | Dst(0), DecodeDs(inst, ReadSecondWord(code, w)))
    DUSKREND_DECODE(MUBUF, Src(0) | Src(1) | Src(2) | Src(3),
                    DecodeMubuf(inst, ReadSecondWord(code, w)))
    DUSKREND_DECODE(MTBUF, Src(0) | Src(1) | Src(2) | Src(3),
                    DecodeMtbuf(inst, ReadSecondWord(code, w)))
    DUSKREND_DECODE(MIMG, Src(0) | Src(2) | Src(3) | Dst(0),
                    DecodeMimg(inst, ReadSecondWord(code, w)))
    DUSKREND_DECODE(EXP, Src(0) | Src(1) | Src(2) | Src(3),
                    DecodeExp(inst, ReadSecondWord(code, w)))
    case EncodingIndex::Illegal: UNREACHABLE();
    }
#undef DUSKREND_DECODE
    // Eight-byte encodings take no further word. In the others, src[0] may hold a kind that merely
    // announces an SDWA or DPP word; the two calls below replace it with the operand named in that
    // word. They depend on the encoding and types already set by the step.
    if (inst.length == 4) {
        ReadLiteral(inst, code);
        if (inst.src[0].kind == GcnOperandKind::Sdwa) {
            decodeSubDwordAddressing(inst, code);
        }
        if (inst.src[0].kind == GcnOperandKind::Dpp) {
            decodeDataParallelPrimitive(inst, code);
        }
    }
}

// The record is new, so the clearing code is compiled out.
GcnInstruction GcnDecoder::decodeInstruction(GcnCodeSlice& code) {
    GcnInstruction inst;
    Decode<false>(code, inst);
    return inst;
}

// For loops that keep one record, such as the one in ParseCopyShader. The result does not depend
// on what the record held, provided it is new or comes from an earlier decode.
void GcnDecoder::decodeInstruction(GcnCodeSlice& code, GcnInstruction& inst) {
    Decode<true>(code, inst);
}

// Completes the record from its format entry. A step has to set the opcode, dst_count and special
// destination types before the call, since they are read here, and to adjust source types after
// it, since they are overwritten here. It also leaves format_ pointing at the entry for
// ReadLiteral and DecodeDs.
DUSKREND_DECODE_INLINE void GcnDecoder::updateInstructionMeta(GcnInstruction& inst, GcnEncoding encoding,
                                       std::span<const GcnFormat> table, uint32_t slot) {
    const uint32_t opcode = static_cast<uint32_t>(inst.opcode);
    // The slot is the opcode field itself for every encoding (FormatIndex of the value).
    static constexpr GcnFormat kNoRecord{};
    // A slot past the end of the table gets the empty record, so it stops at the completeness
    // check below instead of reading out of bounds.
    format_ = slot < table.size() ? &table[slot] : &kNoRecord;
    ASSERT_MSG(format_->IsComplete(),
               "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})", opcode,
               opcode < OpcodeRangeEnd(encoding) ? GetOpcodeName(opcode) : std::string_view{},
               static_cast<uint32_t>(encoding));
    inst.op_class = format_->op_class;
    inst.category = format_->category;
    inst.encoding = encoding;
    inst.src_count = format_->src_count;
    // Encodings from 0xCC000000 up take two words. A literal, SDWA or DPP word adds its four bytes
    // later.
    inst.length = static_cast<uint32_t>(encoding) >= 0xCC000000u ? 8 : 4;
    // No decode step sets a source type before this point; the few that differ from the
    // record's are set after it. Stores of a selected type cost less than a branch per source.
    static_assert(static_cast<uint32_t>(GcnScalarType::Undefined) == 0);
    const auto src_type = static_cast<uint32_t>(format_->src_type);
    for (uint32_t i = 0; i < inst.src.size(); ++i) {
        // With src_count 2 the mask is all ones for i = 0 and 1 and zero from there on, which
        // turns the type into Undefined.
        const uint32_t in_use = 0u - static_cast<uint32_t>(i < inst.src_count);
        inst.src[i].type = static_cast<GcnScalarType>(src_type & in_use);
    }
    // An untyped second destination is treated as a lane mask, hence 64 bits wide.
    if (inst.dst_count == 2 && inst.dst[1].type == GcnScalarType::Undefined) {
        inst.dst[1].type = GcnScalarType::Uint64;
    }
    // A type chosen by the step wins over the record's, as with the Uint32 of a lane read.
    if ((inst.dst_count == 1 || inst.dst_count == 2) &&
        inst.dst[0].type == GcnScalarType::Undefined) {
        inst.dst[0].type = format_->dst_type;
    }
}

DUSKREND_DECODE_INLINE void GcnDecoder::ReadLiteral(GcnInstruction& inst, GcnCodeSlice& code) {
    const GcnOpcode op = inst.opcode;
    // These opcodes carry a literal without any source field announcing it. It is appended after
    // the record's own sources, so src_count grows and the literal comes last whatever its place
    // in the arithmetic.
    if (op == GcnOpcode::S_SETREG_IMM32_B32 || op == GcnOpcode::V_MADMK_F32 ||
        op == GcnOpcode::V_MADAK_F32) {
        GcnOperand& lit = inst.src[inst.src_count];
        lit.kind = GcnOperandKind::Literal;
        lit.type = format_->src_type;
        lit.code = ReadWord(code);
        ++inst.src_count;
        inst.length += 4;
        return;
    }
    // Several sources may name the literal code, but the instruction carries one word.
    for (GcnOperand& src : inst.src) {
        // The scan covers unused slots too. A Literal kind left there by an earlier decode would
        // swallow the first word of the next instruction, which is why ClearUnwritten resets those
        // slots.
        if (src.kind == GcnOperandKind::Literal) {
            src.code = ReadWord(code);
            inst.length += 4;
            return;
        }
    }
}

// The SDWA word supplies the real src[0] register, since the instruction's own field held just the
// marker, and adds selection and sign modifiers to the operands.
void GcnDecoder::decodeSubDwordAddressing(GcnInstruction& inst, GcnCodeSlice& code) {
    const uint32_t s = ReadWord(code);
    inst.length += 4;
    const GcnEncoding enc = inst.encoding;
    if (enc != GcnEncoding::VOP1 && enc != GcnEncoding::VOP2 && enc != GcnEncoding::VOPC) {
        LOG_WARNING("Render.Recompiler", "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        // The word has been consumed, so the next instruction still starts in the right place. The
        // raw word is kept as the code, and the kind stays Sdwa.
        inst.src[0].code = s;
        return;
    }
    GcnOperand& src0 = inst.src[0];
    // Bit 23 tells a scalar register from a VGPR, as the register field has eight bits and no room
    // for that distinction.
    if (Bits(s, 23, 1)) {
        SetScalar(src0, Bits(s, 0, 8));
    } else {
        SetVgpr(src0, Bits(s, 0, 8));
    }
    src0.sdwa_sel = Bits(s, 16, 3);
    src0.sext = Bits(s, 19, 1);
    src0.neg = Bits(s, 20, 1);
    src0.abs = Bits(s, 21, 1);
    // VOP1 has no second source: its bits 24-31 must not make one up.
    if (enc != GcnEncoding::VOP1) {
        GcnOperand& src1 = inst.src[1];
        if (Bits(s, 31, 1)) {
            // DecodeVop2 and DecodeVopc stored the eight-bit field as a VGPR number. Read again as
            // a source code it is below 256, so it resolves to the scalar kind.
            SetSource(src1, src1.code);
        } else {
            src1.kind = GcnOperandKind::VectorGpr;
        }
        src1.sdwa_sel = Bits(s, 24, 3);
        src1.sext = Bits(s, 27, 1);
        src1.neg = Bits(s, 28, 1);
        src1.abs = Bits(s, 29, 1);
    }
    GcnOperand& dst0 = inst.dst[0];
    // Bits 8-15 have two meanings. For a compare, bit 15 chooses between an SGPR destination
    // numbered in bits 8-14 and VCC; for VOP1 and VOP2 the same bits hold the destination
    // selection, clamp and output multiplier.
    if (enc == GcnEncoding::VOPC) {
        dst0.kind = Bits(s, 15, 1) ? GcnOperandKind::ScalarGpr : GcnOperandKind::VccLo;
        dst0.code = Bits(s, 8, 7);
    } else {
        dst0.sdwa_sel = Bits(s, 8, 3);
        dst0.sdwa_unused = Bits(s, 11, 2);
        dst0.clamp = Bits(s, 13, 1);
        dst0.multiplier = OutputMultiplier(Bits(s, 14, 2));
    }
}

// Here src[0] is a VGPR in every case, with its number in the low eight bits of the DPP word. A
// malformed control stops the process in GetOperation.
void GcnDecoder::decodeDataParallelPrimitive(GcnInstruction& inst, GcnCodeSlice& code) {
    const uint32_t d = ReadWord(code);
    inst.length += 4;
    GcnOperand& src0 = inst.src[0];
    SetVgpr(src0, Bits(d, 0, 8));
    src0.neg = Bits(d, 20, 1);
    src0.abs = Bits(d, 21, 1);
    inst.src[1].neg = Bits(d, 22, 1);
    inst.src[1].abs = Bits(d, 23, 1);
    const DppControl ctrl = GetOperation(d);
    // Logging does not end the decode: the control is still stored on src[0].
    LOG_ERROR("Render.Recompiler",
              "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
              GetDppOperationName(ctrl.op()), static_cast<uint32_t>(ctrl.op()), ctrl.value(),
              ctrl.bound_ctrl(), ctrl.row_mask(), ctrl.bank_mask());
    src0.dpp = ctrl;
}

// SOP2 words end at 0xAFFFFFFF, so the seven-bit field does not exceed 95 here.
DUSKREND_DECODE_INLINE void GcnDecoder::DecodeSop2(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 23, 7);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::SOP2 + field);
    SetScalar(inst.src[0], Bits(w, 0, 8));
    SetScalar(inst.src[1], Bits(w, 8, 8));
    SetScalarDst(inst.dst[0], Bits(w, 16, 7));
    inst.dst_count = 1;
    updateInstructionMeta(inst, GcnEncoding::SOP2, GcnFormatTables::SOP2, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeSopk(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 23, 5);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::SOPK + field);
    SetScalarDst(inst.dst[0], Bits(w, 16, 7));
    inst.dst_count = 1;
    // Stored without sign extension; a reader that needs a signed value extends it itself, as
    // CopyImmediate16 does.
    inst.control = Bits(w, 0, 16);
    updateInstructionMeta(inst, GcnEncoding::SOPK, GcnFormatTables::SOPK, field);
}

// For 0xBEEB03FF the field is 3, the destination 0x6B (107) and the source 0xFF, the code that
// makes ReadLiteral fetch the next word.
DUSKREND_DECODE_INLINE void GcnDecoder::DecodeSop1(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 8, 8);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::SOP1 + field);
    SetScalar(inst.src[0], Bits(w, 0, 8));
    SetScalarDst(inst.dst[0], Bits(w, 16, 7));
    inst.dst_count = 1;
    updateInstructionMeta(inst, GcnEncoding::SOP1, GcnFormatTables::SOP1, field);
}

// Compares report through SCC, which has no operand slot, so dst_count stays zero.
DUSKREND_DECODE_INLINE void GcnDecoder::DecodeSopc(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 16, 7);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::SOPC + field);
    SetScalar(inst.src[0], Bits(w, 0, 8));
    SetScalar(inst.src[1], Bits(w, 8, 8));
    updateInstructionMeta(inst, GcnEncoding::SOPC, GcnFormatTables::SOPC, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeSopp(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 16, 7);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::SOPP + field);
    // The immediate is all that a SOPP word carries besides its opcode. For a branch it is the
    // offset, not sign-extended here.
    inst.control = Bits(w, 0, 16);
    updateInstructionMeta(inst, GcnEncoding::SOPP, GcnFormatTables::SOPP, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeSmrd(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 22, 5);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::SMRD + field);
    inst.src[0].kind = GcnOperandKind::ScalarGpr;
    // The field counts pairs of SGPRs and is stored unscaled: code 2 stands for the base at s4.
    inst.src[0].code = Bits(w, 9, 6);
    // With bit 8 set, the low eight bits are an immediate offset, which is left in the control
    // word, and src[1] stays fresh.
    const bool offset_in_sgpr = !Bits(w, 8, 1);
    if (offset_in_sgpr) {
        SetScalar(inst.src[1], Bits(w, 0, 8));
    }
    inst.dst[0].kind = GcnOperandKind::ScalarGpr;
    inst.dst[0].code = Bits(w, 15, 7);
    // S_DCACHE_INV names no register: its record has no operand at all.
    inst.dst_count = field == 31 ? 0 : 1;
    inst.control = w;
    if (field <= 4 || (field >= 8 && field <= 12)) {
        // Fields 0-4 and 8-12 load 1, 2, 4, 8 or 16 dwords: field 10 gives 1 << (10 & 7) = 4. The
        // count takes bits 9-13, whose register number src[0] already holds, and its maximum of 16
        // just fits.
        const uint32_t dwords = 1u << (field & 7);
        inst.control = (w & ~(0x1Fu << 9)) | (dwords << 9);
    }
    updateInstructionMeta(inst, GcnEncoding::SMRD, GcnFormatTables::SMRD, field);
    // The offset is a plain 32-bit value whatever type the record gives its sources, and it has to
    // be set after the call that overwrites source types.
    if (offset_in_sgpr) {
        inst.src[1].type = GcnScalarType::Uint32;
    }
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeVintrp(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 16, 2);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::VINTRP + field);
    SetVgpr(inst.src[0], Bits(w, 0, 8));
    SetVgpr(inst.dst[0], Bits(w, 18, 8));
    inst.dst_count = 1;
    // Keeps the whole word, because the attribute and channel numbers have no operand slot.
    inst.control = w;
    updateInstructionMeta(inst, GcnEncoding::VINTRP, GcnFormatTables::VINTRP, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeVop2(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 25, 6);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::VOP2 + field);
    SetSource(inst.src[0], Bits(w, 0, 9));
    SetVgpr(inst.src[1], Bits(w, 9, 8));
    SetVgpr(inst.dst[0], Bits(w, 17, 8));
    inst.dst_count = 1;
    // The general rule above reads both registers as VGPRs. A lane read takes its lane number from
    // a scalar source and writes a scalar register, so both are set again.
    if (field == 1) { // V_READLANE_B32
        SetScalar(inst.src[1], Bits(w, 9, 8));
        SetScalar(inst.dst[0], Bits(w, 17, 8));
        inst.dst[0].type = GcnScalarType::Uint32;
    } else if (field == 2) { // V_WRITELANE_B32
        // Here just the lane number is scalar; the destination remains a VGPR.
        SetScalar(inst.src[1], Bits(w, 9, 8));
    } else if (field >= 37 && field <= 42) { // carry out to VCC
        // The carry is recorded in dst[1] while dst_count stays 1, so the count alone does not
        // reveal it.
        SetVcc(inst.dst[1]);
    }
    updateInstructionMeta(inst, GcnEncoding::VOP2, GcnFormatTables::VOP2, field);
    if (inst.opcode == GcnOpcode::V_ADDC_U32) { // carry in from VCC
        inst.src[2].type = GcnScalarType::Uint64;
    }
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeVopc(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 17, 8);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::VOPC + field);
    SetSource(inst.src[0], Bits(w, 0, 9));
    SetVgpr(inst.src[1], Bits(w, 9, 8));
    // The mask goes to dst[1], the slot DecodeVop3 uses for compares as well, so a reader finds it
    // in one place for both forms. It is not included in dst_count.
    SetVcc(inst.dst[1]);
    updateInstructionMeta(inst, GcnEncoding::VOPC, GcnFormatTables::VOPC, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeVop1(GcnInstruction& inst, uint32_t w) {
    const uint32_t field = Bits(w, 9, 8);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::VOP1 + field);
    SetSource(inst.src[0], Bits(w, 0, 9));
    SetVgpr(inst.dst[0], Bits(w, 17, 8));
    inst.dst_count = 1;
    // The result is one value for all lanes, so the destination number is read again as a scalar
    // register.
    if (field == 2) { // V_READFIRSTLANE_B32
        SetScalar(inst.dst[0], Bits(w, 17, 8));
        inst.dst[0].type = GcnScalarType::Uint32;
    }
    updateInstructionMeta(inst, GcnEncoding::VOP1, GcnFormatTables::VOP1, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeVop3(GcnInstruction& inst, uint64_t q) {
    // Ten-bit opcode: bits 17-25 are the low nine bits, bit 16 the tenth.
    const uint32_t field = Bits(q, 17, 9) | (Bits(q, 16, 1) << 9);
    // One lookup gives the native opcode and the destination layout, in place of a test per opcode
    // family.
    const Vop3Field shape = kVop3Fields[field];
    inst.opcode = static_cast<GcnOpcode>(shape.opcode);
    SetSource(inst.src[0], Bits(q, 32, 9));
    SetSource(inst.src[1], Bits(q, 41, 9));
    SetSource(inst.src[2], Bits(q, 50, 9));
    SetVgpr(inst.dst[0], Bits(q, 0, 8));
    const bool vop3b = shape.flags & Vop3Field::Vop3b;
    if (vop3b) {
        SetScalarDst(inst.dst[1], Bits(q, 8, 7));
        inst.dst[1].type = GcnScalarType::Uint64;
    } else if (shape.flags & Vop3Field::CompareMask) {
        // For a compare, bits 0-7 name an SGPR pair. The true destination is dst[1]; dst[0] still
        // holds the same number as a VGPR from the general rule above.
        SetScalar(inst.dst[1], Bits(q, 0, 8));
        inst.dst[1].type = GcnScalarType::Uint64;
    } else if (shape.flags & Vop3Field::LaneRead) {
        SetScalar(inst.dst[0], Bits(q, 0, 8));
        inst.dst[0].type = GcnScalarType::Uint32;
    }
    inst.dst_count = shape.flags & Vop3Field::TwoDestinations ? 2 : 1;
    if (!vop3b) {
        // In VOP3b bits 8-14 are SDST: they carry no modifiers.
        for (uint32_t i = 0; i < 3; ++i) {
            // The bits run in source order: abs in 8-10 and op_sel in 12-14, with the clamp bit
            // between them at 11.
            inst.src[i].abs = Bits(q, 8 + i, 1);
            inst.src[i].op_sel = Bits(q, 12 + i, 1);
        }
        inst.dst[0].clamp = Bits(q, 11, 1);
        inst.dst[0].op_sel = Bits(q, 15, 1);
    }
    // Negation is in the second word, clear of SDST, so it applies to both VOP3 layouts.
    for (uint32_t i = 0; i < 3; ++i) {
        inst.src[i].neg = Bits(q, 61 + i, 1);
    }
    inst.dst[0].multiplier = OutputMultiplier(Bits(q, 59, 2));
    inst.control = q;
    // The lookup uses the VOP3 field, not the native opcode: field 293 reads entry 293 of the VOP3
    // table, although the opcode is a VOP2 value.
    updateInstructionMeta(inst, GcnEncoding::VOP3, GcnFormatTables::VOP3, field);
    if (shape.flags & Vop3Field::Src2Uint64) {
        inst.src[2].type = GcnScalarType::Uint64;
    } else if (shape.flags & Vop3Field::Src2Sint64) {
        inst.src[2].type = GcnScalarType::Sint64;
    }
}

// Differs from VOP3 in the low word: bits 8-10 negate the high halves instead of taking absolute
// values, op_sel starts at bit 11 and clamp is bit 15.
DUSKREND_DECODE_INLINE void GcnDecoder::DecodeVop3p(GcnInstruction& inst, uint64_t q) {
    const uint32_t field = Bits(q, 16, 7);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::VOP3P + field);
    SetSource(inst.src[0], Bits(q, 32, 9));
    SetSource(inst.src[1], Bits(q, 41, 9));
    SetSource(inst.src[2], Bits(q, 50, 9));
    SetVgpr(inst.dst[0], Bits(q, 0, 8));
    for (uint32_t i = 0; i < 3; ++i) {
        inst.src[i].neg = Bits(q, 61 + i, 1);
        inst.src[i].neg_hi = Bits(q, 8 + i, 1);
        inst.src[i].op_sel = Bits(q, 11 + i, 1);
        inst.src[i].op_sel_hi = get_op_sel_hi(q, i);
    }
    inst.dst[0].clamp = Bits(q, 15, 1);
    inst.control = q;
    updateInstructionMeta(inst, GcnEncoding::VOP3P, GcnFormatTables::VOP3P, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeDs(GcnInstruction& inst, uint64_t q) {
    const uint32_t field = Bits(q, 18, 8);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::DS + field);
    SetVgpr(inst.src[0], Bits(q, 32, 8));
    SetVgpr(inst.src[1], Bits(q, 40, 8));
    SetVgpr(inst.src[2], Bits(q, 48, 8));
    SetVgpr(inst.dst[0], Bits(q, 56, 8));
    inst.dst_count = 1;
    // Called before the control word is built, because the element size and signedness below come
    // from format_.
    updateInstructionMeta(inst, GcnEncoding::DS, GcnFormatTables::DS, field);

    const uint32_t shape = kDsShapes[field];
    const bool dual = shape & kDsDual;
    const bool stride64 = shape & kDsStride64;
    uint32_t size = shape >> kDsSizeShift;
    if (size == 0) {
        size = DsElementBytes(format_->src_type);
    }
    const bool is_signed = format_->src_type == GcnScalarType::Sint32;
    const bool src2 = field >= 128 && field <= 211;
    // Bit 0 is dual, bit 1 signed, bit 2 src2, bit 3 stride-64 and bits 4-7 the element size, at
    // most 8. A stride-64 access to unsigned 4-byte elements gives 8 | 4 << 4 = 0x48. The byte
    // replaces the opcode field at bits 18-25, which inst.opcode already represents.
    const uint64_t flags = uint64_t{dual} | (uint64_t{is_signed} << 1) | (uint64_t{src2} << 2) |
                           (uint64_t{stride64} << 3) | (uint64_t{size} << 4);
    inst.control = (q & ~(uint64_t{0xFF} << 18)) | (flags << 18);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeMubuf(GcnInstruction& inst, uint64_t q) {
    const uint32_t field = Bits(q, 18, 7);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::MUBUF + field);
    SetVgpr(inst.src[0], Bits(q, 32, 8));
    // The data register is kept as a source for loads and stores alike, and no destination is
    // recorded.
    SetVgpr(inst.src[1], Bits(q, 40, 8));
    inst.src[2].kind = GcnOperandKind::ScalarGpr;
    // Counts groups of four SGPRs, unscaled: code 3 is the descriptor starting at s12.
    inst.src[2].code = Bits(q, 48, 5);
    SetScalar(inst.src[3], Bits(q, 56, 8));
    inst.control = q;
    if (kMubufControl[field] != 0xFF) {
        // Replaces the SOFFSET bits, which src[3] has already taken; a field without an entry
        // keeps them.
        inst.control = (q & ~(uint64_t{0xFF} << 56)) | (uint64_t{kMubufControl[field]} << 56);
    }
    updateInstructionMeta(inst, GcnEncoding::MUBUF, GcnFormatTables::MUBUF, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeMtbuf(GcnInstruction& inst, uint64_t q) {
    const uint32_t field = Bits(q, 16, 3);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::MTBUF + field);
    SetVgpr(inst.src[0], Bits(q, 32, 8));
    SetVgpr(inst.src[1], Bits(q, 40, 8));
    inst.src[2].kind = GcnOperandKind::ScalarGpr;
    inst.src[2].code = Bits(q, 48, 5);
    SetScalar(inst.src[3], Bits(q, 56, 8));
    // Loads are fields 0-3 and stores 4-7, each from one to four components: field 6 gives 6 % 4 +
    // 1 = 3. The count overwrites the low three SOFFSET bits, which src[3] already holds.
    inst.control = (q & ~(uint64_t{7} << 56)) | (uint64_t{(field % 4) + 1} << 56);
    updateInstructionMeta(inst, GcnEncoding::MTBUF, GcnFormatTables::MTBUF, field);
}

DUSKREND_DECODE_INLINE void GcnDecoder::DecodeMimg(GcnInstruction& inst, uint64_t q) {
    const uint32_t field = Bits(q, 18, 7);
    inst.opcode = static_cast<GcnOpcode>(GcnOpcodeBase::MIMG + field);
    SetVgpr(inst.src[0], Bits(q, 32, 8));
    inst.src[2].kind = GcnOperandKind::ScalarGpr;
    inst.src[2].code = Bits(q, 48, 5);
    inst.src[3].kind = GcnOperandKind::ScalarGpr;
    inst.src[3].code = Bits(q, 53, 5);
    // The data register goes to dst[0] for stores as well. Since dst_count stays zero,
    // updateInstructionMeta gives it no type.
    SetVgpr(inst.dst[0], Bits(q, 40, 8));
    // Built at the first image instruction, as it needs the opcode names at run time; C++ makes
    // this initialisation happen once even with several threads.
    static const auto kMimgModifiers = BuildMimgModifiers();
    const uint64_t modifiers = field < kMimgModifiers.size() ? kMimgModifiers[field] : 0;
    // The byte covers bits 26-33: the six encoding bits and the two lowest bits of the address
    // register, whose number src[0] already holds.
    inst.control = (q & ~(uint64_t{0xFF} << 26)) | (modifiers << 26);
    updateInstructionMeta(inst, GcnEncoding::MIMG, GcnFormatTables::MIMG, field);
    if (inst.opcode == GcnOpcode::IMAGE_GATHER4_C || inst.opcode == GcnOpcode::IMAGE_GATHER4_C_O) {
        inst.src[0].type = GcnScalarType::Any;
    }
}

// All four register fields are decoded whether or not the export uses them. The enable bits, the
// low four of the control word, tell a reader such as CopyStep which ones count.
DUSKREND_DECODE_INLINE void GcnDecoder::DecodeExp(GcnInstruction& inst, uint64_t q) {
    const uint32_t field = 0;
    inst.opcode = GcnOpcode::EXP;
    for (uint32_t i = 0; i < 4; ++i) {
        SetVgpr(inst.src[i], Bits(q, 32 + 8 * i, 8));
    }
    inst.control = q;
    updateInstructionMeta(inst, GcnEncoding::EXP, GcnFormatTables::EXP, field);
}

} // namespace Shader

// The opcode numbering and the per-encoding format records.
#include <set>
#include <string>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace {

using namespace Shader;
using Cat = GcnCategory;
using Type = GcnScalarType;
using Enc = GcnEncoding;

// Values that no opcode uses have an empty name, so the walk can cross gaps in the numbering. The
// set insert fails on a repeated name, which catches one name given to two values.
TEST(GcnOpcodeTable, NumberingAndBases) {
    size_t named = 0;
    std::set<std::string_view> names;
    for (uint32_t v = 0; v < GcnOpcodeBase::End; ++v) {
        if (!GetOpcodeName(v).empty()) {
            ++named;
            EXPECT_TRUE(names.insert(GetOpcodeName(v)).second) << GetOpcodeName(v);
        }
    }
    // Adding or removing an opcode changes this count, and End itself must stay nameless.
    EXPECT_EQ(named, 906u);
    EXPECT_TRUE(GetOpcodeName(GcnOpcodeBase::End).empty());

    // Fixed points of the numbering. A change that moves later values shows up here, and it would
    // also move the format slots, which are computed from these values. V_LDEXP_F16 at 472 and
    // V_NOP at 473, for instance, are neighbours across the border between two encodings.
    const std::pair<GcnOpcode, uint32_t> values[] = {
        {GcnOpcode::S_ADD_U32, 0},           {GcnOpcode::S_MOVK_I32, 45},
        {GcnOpcode::S_MOV_B32, 70},          {GcnOpcode::S_CMP_EQ_I32, 121},
        {GcnOpcode::S_CBRANCH_EXECZ, 146},   {GcnOpcode::V_CMP_CLASS_F32, 301},
        {GcnOpcode::V_CNDMASK_B32, 413},     {GcnOpcode::V_LDEXP_F16, 472},
        {GcnOpcode::V_NOP, 473},             {GcnOpcode::V_MAD_LEGACY_F32, 879},
        {GcnOpcode::V_MAD_U64_U32, 933},     {GcnOpcode::V_OR3_B32, 1441},
        {GcnOpcode::V_INTERP_P1_F32, 1583},  {GcnOpcode::S_LOAD_DWORD, 1586},
        {GcnOpcode::DS_ADD_U32, 1618},       {GcnOpcode::BUFFER_LOAD_FORMAT_X, 1874},
        {GcnOpcode::TBUFFER_LOAD_FORMAT_X, 1988}, {GcnOpcode::IMAGE_LOAD, 1996},
        {GcnOpcode::EXP, 2108},              {GcnOpcode::V_MAD_MIXHI_F16, 2143},
    };
    for (const auto& [op, value] : values) {
        EXPECT_EQ(static_cast<uint32_t>(op), value) << GetOpcodeName(op);
    }
    // The base is the value at which an encoding's own opcodes start. EXP at 2108 is directly
    // followed by the VOP3P base, and V_MAD_MIXHI_F16 at 2143 lies 34 above it.
    EXPECT_EQ(OpcodeBase(Enc::VOP3P), 2109u);
    EXPECT_EQ(OpcodeBase(Enc::SOP2), 0u);
    // A value that is no encoding yields base 0, the same as SOP2, so the result alone can't tell
    // the two apart.
    EXPECT_EQ(OpcodeBase(static_cast<Enc>(0x12345678u)), 0u);
}

TEST(GcnOpcodeTable, Vop3FormatSlots) {
    // VOP3 can also carry the opcodes of VOPC, VOP2 and VOP1, so its slot isn't a single
    // subtraction. In these pairs 165 to 412 lose 165, 413 and 472 lose 157 and so start at slot
    // 256, 473 and 558 lose 89 and start at 384, and the values from 879 lose 559: 879 gives 320
    // and 1441 gives 882.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {165, 0},   {301, 136}, {412, 247}, {413, 256}, {472, 315},
        {473, 384}, {558, 469}, {879, 320}, {933, 374}, {1441, 882},
    };
    for (const auto& [value, slot] : cases) {
        EXPECT_EQ(FormatIndex(Enc::VOP3, value), slot) << value;
    }
    // The plain case is value minus base: 1673 - 1618 = 55.
    EXPECT_EQ(FormatIndex(Enc::DS, 1618 + 55), 55u);
    EXPECT_EQ(FormatIndex(static_cast<Enc>(0x12345678u), 77), 77u);
    // One more than the slot of V_OR3_B32, 882. Slot 883 is therefore the first one past the end,
    // which the test of incomplete records asks for.
    EXPECT_EQ(FormatCount(Enc::VOP3), 883u);
}

// One expected record. The encoding belongs to the key because one opcode can have different
// records: V_CNDMASK_B32 has two sources in VOP2 and three in VOP3.
struct RecordCase {
    Enc encoding;
    GcnOpcode op;
    Cat category;
    uint32_t src_count;
    Type src, dst;
};

// InstructionFormat takes a slot, not an opcode value, so the value goes through FormatIndex
// first. V_LDEXP_F16 in VOP3, for example, is value 472 and reads slot 315.
GcnFormat Record(Enc encoding, GcnOpcode op) {
    return InstructionFormat(encoding, FormatIndex(encoding, static_cast<uint32_t>(op)));
}

TEST(GcnFormatTable, RecordsFollowTheNameRulesAndTheirExceptions) {
    // Where a name holds two types, the first can be the destination and the second the source:
    // S_BCNT1_I32_B64 reads Uint64 and writes Sint32. Other rows pin what the name alone would not
    // give, such as three sources for V_ADD_I32 in VOP3, or Uint32 to Float32 for
    // BUFFER_LOAD_SBYTE.
    const RecordCase cases[] = {
        {Enc::SOP1, GcnOpcode::S_MOV_B32, Cat::ScalarALU, 1, Type::Uint32, Type::Uint32},
        {Enc::SOP1, GcnOpcode::S_BCNT1_I32_B64, Cat::ScalarALU, 1, Type::Uint64, Type::Sint32},
        {Enc::SOP1, GcnOpcode::S_SEXT_I32_I16, Cat::ScalarALU, 1, Type::Sint32, Type::Sint32},
        {Enc::SOP1, GcnOpcode::S_GETPC_B64, Cat::FlowControl, 0, Type::Uint64, Type::Uint64},
        {Enc::SOP1, GcnOpcode::S_MOV_FED_B32, Cat::Undefined, 1, Type::Uint32, Type::Uint32},
        {Enc::SOPK, GcnOpcode::S_SETREG_IMM32_B32, Cat::FlowControl, 0, Type::Uint32, Type::Uint32},
        {Enc::SOPP, GcnOpcode::S_WAITCNT, Cat::FlowControl, 0, Type::Any, Type::Any},
        {Enc::SOPP, GcnOpcode::S_INCPERFLEVEL, Cat::DebugProfile, 0, Type::Any, Type::Any},
        {Enc::SOPP, GcnOpcode::S_SETHALT, Cat::Undefined, 0, Type::Any, Type::Any},
        {Enc::VOP2, GcnOpcode::V_CNDMASK_B32, Cat::VectorALU, 2, Type::Uint32, Type::Uint32},
        {Enc::VOP3, GcnOpcode::V_CNDMASK_B32, Cat::VectorALU, 3, Type::Uint32, Type::Uint32},
        {Enc::VOP3, GcnOpcode::V_ADD_I32, Cat::VectorALU, 3, Type::Sint32, Type::Sint32},
        {Enc::VOP3, GcnOpcode::V_SUBREV_F16, Cat::VectorALU, 2, Type::Float16, Type::Float16},
        {Enc::VOP3, GcnOpcode::V_LDEXP_F16, Cat::VectorALU, 2, Type::Float16, Type::Float16},
        {Enc::VOP3, GcnOpcode::V_MUL_LO_U32, Cat::VectorALU, 2, Type::Uint32, Type::Uint32},
        {Enc::VOP3, GcnOpcode::V_MAD_U64_U32, Cat::VectorALU, 3, Type::Uint32, Type::Uint64},
        {Enc::VOP3, GcnOpcode::V_QSAD_U8, Cat::Undefined, 3, Type::Uint32, Type::Uint32},
        {Enc::VOP3, GcnOpcode::V_CVT_PK_U8_F32, Cat::VectorALU, 3, Type::Float32, Type::Uint32},
        {Enc::VOP3, GcnOpcode::V_SUB_CO_U32, Cat::VectorALU, 2, Type::Uint32, Type::Uint32},
        {Enc::VOP3, GcnOpcode::V_MAD_I16, Cat::VectorALU, 3, Type::Sint16, Type::Sint16},
        {Enc::VOP1, GcnOpcode::V_NOP, Cat::VectorALU, 0, Type::Any, Type::Any},
        {Enc::VOP1, GcnOpcode::V_CVT_F32_I32, Cat::VectorALU, 1, Type::Sint32, Type::Float32},
        {Enc::VOP1, GcnOpcode::V_CVT_F32_UBYTE3, Cat::VectorALU, 1, Type::Uint32, Type::Float32},
        {Enc::VOP1, GcnOpcode::V_CVT_OFF_F32_I4, Cat::VectorALU, 1, Type::Sint32, Type::Float32},
        {Enc::VOP1, GcnOpcode::V_MOV_FED_B32, Cat::Undefined, 1, Type::Uint32, Type::Uint32},
        {Enc::VOPC, GcnOpcode::V_CMP_EQ_U16, Cat::VectorALU, 2, Type::Uint16, Type::Uint16},
        {Enc::VOP2, GcnOpcode::V_CVT_PKRTZ_F16_F32, Cat::VectorALU, 2, Type::Float32, Type::Uint32},
        {Enc::VOP3P, GcnOpcode::V_PK_MAD_I16, Cat::VectorALU, 3, Type::Sint16, Type::Sint16},
        {Enc::VOP3P, GcnOpcode::V_PK_ASHRREV_I16, Cat::VectorALU, 2, Type::Sint16, Type::Uint16},
        {Enc::VOP3P, GcnOpcode::V_MAD_MIXLO_F16, Cat::VectorALU, 3, Type::Float32, Type::Float32},
        {Enc::VINTRP, GcnOpcode::V_INTERP_MOV_F32, Cat::VectorInterpolation, 1, Type::Float32, Type::Float32},
        {Enc::SMRD, GcnOpcode::S_LOAD_DWORDX8, Cat::ScalarMemory, 1, Type::Uint32, Type::Uint32},
        {Enc::SMRD, GcnOpcode::S_BUFFER_LOAD_DWORD, Cat::ScalarMemory, 1, Type::Float32, Type::Float32},
        {Enc::SMRD, GcnOpcode::S_MEMTIME, Cat::ScalarMemory, 0, Type::Any, Type::Uint64},
        // Decoded with no operands, so that the translation decides what becomes of it.
        {Enc::SMRD, GcnOpcode::S_DCACHE_INV, Cat::ScalarMemory, 0, Type::Any, Type::Any},
        {Enc::DS, GcnOpcode::DS_READ_I8, Cat::DataShare, 3, Type::Sint32, Type::Sint32},
        {Enc::DS, GcnOpcode::DS_APPEND, Cat::DataShare, 3, Type::Uint32, Type::Uint32},
        {Enc::DS, GcnOpcode::DS_MAX_RTN_F64, Cat::DataShare, 3, Type::Float64, Type::Float64},
        {Enc::DS, GcnOpcode::DS_MIN_SRC2_I64, Cat::DataShare, 3, Type::Sint64, Type::Sint64},
        {Enc::MUBUF, GcnOpcode::BUFFER_LOAD_SBYTE, Cat::VectorMemory, 4, Type::Uint32, Type::Float32},
        {Enc::MUBUF, GcnOpcode::BUFFER_ATOMIC_SMIN_X2, Cat::VectorMemory, 4, Type::Uint64, Type::Uint32},
        {Enc::MUBUF, GcnOpcode::BUFFER_ATOMIC_FMAX_X2, Cat::VectorMemory, 4, Type::Float64, Type::Float64},
        {Enc::MUBUF, GcnOpcode::BUFFER_ATOMIC_FCMPSWAP, Cat::VectorMemory, 4, Type::Float32, Type::Float32},
        // The cache invalidations take no operands; compilers emit them around atomics.
        {Enc::MUBUF, GcnOpcode::BUFFER_WBINVL1_SC, Cat::VectorMemory, 0, Type::Any, Type::Any},
        {Enc::MUBUF, GcnOpcode::BUFFER_WBINVL1, Cat::VectorMemory, 0, Type::Any, Type::Any},
        {Enc::MTBUF, GcnOpcode::TBUFFER_STORE_FORMAT_XY, Cat::VectorMemory, 4, Type::Uint32, Type::Float32},
        {Enc::MIMG, GcnOpcode::IMAGE_ATOMIC_SMAX, Cat::VectorMemory, 4, Type::Sint32, Type::Sint32},
        {Enc::MIMG, GcnOpcode::IMAGE_GET_RESINFO, Cat::VectorMemory, 4, Type::Uint32, Type::Uint32},
        {Enc::MIMG, GcnOpcode::IMAGE_GATHER4_C_LZ_O, Cat::VectorMemory, 4, Type::Uint32, Type::Float32},
        {Enc::MIMG, GcnOpcode::IMAGE_SAMPLE_CD, Cat::VectorMemory, 4, Type::Float32, Type::Float32},
        {Enc::EXP, GcnOpcode::EXP, Cat::Export, 4, Type::Float32, Type::Any},
    };
    for (const RecordCase& c : cases) {
        // The trace names the encoding too, since V_CNDMASK_B32 appears under two of them and the
        // opcode alone would not identify the failing row.
        SCOPED_TRACE(std::string(GetOpcodeName(c.op)) + " in " + std::string(GetEncodingName(c.encoding)));
        const GcnFormat f = Record(c.encoding, c.op);
        // Completeness does not depend on a defined category or on operands: S_SETHALT, with
        // category Undefined, no sources and both types Any, must still pass.
        EXPECT_TRUE(f.IsComplete());
        EXPECT_EQ(f.category, c.category);
        EXPECT_EQ(f.src_count, c.src_count);
        EXPECT_EQ(f.src_type, c.src);
        EXPECT_EQ(f.dst_type, c.dst);
    }
}

TEST(GcnFormatTable, UnsupportedOpcodesHaveIncompleteRecords) {
    // Completeness belongs to the pair, not to the opcode. V_SUBREV_F16 and V_LDEXP_F16 are
    // incomplete in VOP2 here but have full VOP3 records in the test above, while V_CMP_LT_U16 is
    // incomplete in both VOPC and VOP3.
    const std::pair<Enc, GcnOpcode> cases[] = {
        {Enc::SOP2, GcnOpcode::S_CBRANCH_G_FORK},     {Enc::SOPK, GcnOpcode::S_CBRANCH_I_FORK},
        {Enc::SOPK, GcnOpcode::S_GETREG_REGRD_B32},   {Enc::SOP1, GcnOpcode::S_CBRANCH_JOIN},
        {Enc::SOP1, GcnOpcode::S_MOV_REGRD_B32},      {Enc::SOPC, GcnOpcode::S_SETVSKIP},
        {Enc::SOPP, GcnOpcode::S_SETKILL},
        {Enc::VOPC, GcnOpcode::V_CMP_LT_U16},         {Enc::VOP3, GcnOpcode::V_CMP_LT_U16},
        {Enc::VOP3, GcnOpcode::V_CMP_GE_U16},         {Enc::VOP2, GcnOpcode::V_SUBREV_F16},
        {Enc::VOP2, GcnOpcode::V_LDEXP_F16},          {Enc::VOP1, GcnOpcode::V_CLREXCP},
        {Enc::VOP3, GcnOpcode::V_EXP_LEGACY_F32},     {Enc::VOP3, GcnOpcode::V_NOP},
        {Enc::VOP3, GcnOpcode::V_CVT_F32_UBYTE1},     {Enc::VOP3, GcnOpcode::V_FLOOR_F64},
        {Enc::DS, GcnOpcode::DS_NOP},                 {Enc::DS, GcnOpcode::DS_GWS_BARRIER},
        {Enc::DS, GcnOpcode::DS_READ_B128},           {Enc::MIMG, GcnOpcode::IMAGE_SAMPLE_CD_CL},
        {Enc::MIMG, GcnOpcode::IMAGE_SAMPLE_C_CD_CL_O},
    };
    for (const auto& [encoding, op] : cases) {
        EXPECT_FALSE(Record(encoding, op).IsComplete()) << GetOpcodeName(op);
    }
    // Unnamed slots and slots past a table's end.
    EXPECT_FALSE(InstructionFormat(Enc::SOP2, 12).IsComplete());
    // Counted from S_LOAD_DWORD at 1586, slot 29 is value 1615, a gap without a name.
    EXPECT_FALSE(InstructionFormat(Enc::SMRD, 29).IsComplete());
    // 165 + 248 is 413, the value of V_CNDMASK_B32, so a lookup past the end must not run on into
    // the opcodes of the next encoding.
    EXPECT_FALSE(InstructionFormat(Enc::VOPC, 248).IsComplete());
    EXPECT_FALSE(InstructionFormat(Enc::VOP3, 883).IsComplete());
    EXPECT_FALSE(InstructionFormat(Enc::VINTRP, 3).IsComplete());
    // The other forms of the same operations are complete.
    EXPECT_TRUE(Record(Enc::VOPC, GcnOpcode::V_CMP_GE_U16).IsComplete());
    EXPECT_TRUE(Record(Enc::VOP1, GcnOpcode::V_FLOOR_F64).IsComplete());
}

// The compares that write EXEC, by the value ranges of the numbering.
TEST(GcnOpcodeTable, CmpxOpcodes) {
    // Both ends are inclusive. Counted from 165, each range starts at 16 plus a multiple of 32:
    // 181 is slot 16, 213 is 48 and 405 is 240. The first four ranges hold 16 values, the next two
    // 9 and the last two 8.
    const std::pair<uint32_t, uint32_t> ranges[] = {{181, 196}, {213, 228}, {245, 260}, {277, 292},
                                                    {309, 317}, {341, 349}, {373, 380}, {405, 412}};
    // One instruction serves for all values and only its opcode changes, so the answer has to come
    // from the opcode.
    GcnInstruction inst;
    for (uint32_t v = 0; v < GcnOpcodeBase::End; ++v) {
        if (GetOpcodeName(v).empty()) {
            continue;
        }
        bool in_range = false;
        for (const auto& [first, last] : ranges) {
            in_range |= v >= first && v <= last;
        }
        inst.opcode = static_cast<GcnOpcode>(v);
        // Comparing for equality also catches an opcode outside the ranges that claims to be such
        // a compare.
        EXPECT_EQ(inst.IsCmpx(), in_range) << GetOpcodeName(v);
    }
}

TEST(GcnOpcodeTable, PrintableNames) {
    EXPECT_EQ(GetCategoryName(Cat::VectorInterpolation), "VectorInterpolation");
    EXPECT_EQ(GetCategoryName(Cat::DebugProfile), "DebugProfile");
    // A number without a category gives an empty name, just as an unnamed opcode value does.
    EXPECT_EQ(GetCategoryName(static_cast<Cat>(10)), "");
    EXPECT_EQ(GetOpcodeName(GcnOpcode::V_CMPSX_TRU_F64), "V_CMPSX_TRU_F64");
    EXPECT_EQ(GetOpcodeName(1615u), "");
    EXPECT_EQ(GetScalarTypeName(Type::Float16), "Float16");
}

} // namespace

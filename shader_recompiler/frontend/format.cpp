/*
 * Expands the opcode list in opcodes.inc into constant tables at compile time, so that lookups at
 * run time are plain array reads. Each list line becomes a record, which BuildTable files under
 * its encoding and opcode field and BuildNames under its opcode value. To look up a format,
 * FormatIndex turns an opcode value into a slot, and InstructionFormat or FormatTable gives access
 * to that slot. The tables are never written at run time, so calls need no order or locking; a
 * slot no record claims keeps an incomplete format or an empty name.
 */
#include "shader_recompiler/frontend/format.h"

#include <array>
#include "common/assert.h"

namespace Shader {
namespace {

// One line of the opcode list. `field` is the number in the encoding's own opcode field and picks
// the table slot, while `value` is the GcnOpcode number and picks the name.
struct OpRecord {
    GcnEncoding encoding;
    uint32_t field;
    uint32_t value;
    std::string_view name;
    // The macros below set op_class and dst_count to 0 in every record; only the category, source
    // count and the two types carry data.
    GcnFormat format;
};

// Every GCN_OP line, then every GCN_VOP3_FORM line (encoding VOP3, field = VOP3 field).
constexpr OpRecord kRecords[] = {
#define GCN_OP(enc, field, name, cat, srcs, st, dt)                                                \
    {GcnEncoding::enc, field, static_cast<uint32_t>(GcnOpcode::name), #name,                      \
     {0, GcnCategory::cat, srcs, 0, GcnScalarType::st, GcnScalarType::dt}},
#define GCN_VOP3_FORM(field, name, cat, srcs, st, dt)                                              \
    {GcnEncoding::VOP3, field, static_cast<uint32_t>(GcnOpcode::name), #name,                     \
     {0, GcnCategory::cat, srcs, 0, GcnScalarType::st, GcnScalarType::dt}},
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OP
#undef GCN_VOP3_FORM
};

// VOP3 also encodes the VOPC, VOP2 and VOP1 operations, in field ranges of their own, and those
// keep the opcode value of their short form: field 257 gives VOP2 + 1 and field 385 gives VOP1 +
// 1. Fields outside the three ranges, gaps such as 316 to 383 included, are counted from the VOP3
// base.
constexpr uint32_t Vop3FieldToValue(uint32_t field) {
    if (field < 248) {
        return GcnOpcodeBase::VOPC + field;
    }
    // The range holds 60 fields though the VOP2 table has 59 slots: field 315 gives VOP2 + 59, an
    // opcode that can have a slot only in the VOP3 table.
    if (field >= 256 && field < 316) {
        return GcnOpcodeBase::VOP2 + field - 256;
    }
    if (field >= 384 && field < 470) {
        return GcnOpcodeBase::VOP1 + field - 384;
    }
    return GcnOpcodeBase::VOP3 + field;
}

template <size_t N>
constexpr std::array<GcnFormat, N> BuildTable(GcnEncoding encoding) {
    std::array<GcnFormat, N> table{};
    for (const OpRecord& r : kRecords) {
        // A record past the table's end (V_LDEXP_F16 in VOP2 form) stays without a slot.
        if (r.encoding == encoding && r.field < N) {
            table[r.field] = r.format;
        }
    }
    return table;
}

// An opcode listed in both a short and a VOP3 form has its slot written twice, with the same text
// when both lines use the same enumerator. A value at or past End would index outside the array,
// which constant evaluation rejects, so it fails the build.
constexpr std::array<std::string_view, GcnOpcodeBase::End> BuildNames() {
    std::array<std::string_view, GcnOpcodeBase::End> names{};
    for (const OpRecord& r : kRecords) {
        names[r.value] = r.name;
    }
    return names;
}

// The VOP3-form lines must name the opcode their VOP3 field maps to.
constexpr bool CheckVop3Forms() {
    for (const OpRecord& r : kRecords) {
        // This covers native VOP3 opcodes too, whose value must be the VOP3 base plus the field. A
        // mismatch would make FormatIndex look in a slot other than the one the record was filed
        // under.
        if (r.encoding == GcnEncoding::VOP3 && Vop3FieldToValue(r.field) != r.value) {
            return false;
        }
    }
    return true;
}
static_assert(CheckVop3Forms());

// The size comes from GcnFormatCount, not from the list, so adding an opcode above an encoding's
// highest slot means raising its count as well; otherwise BuildTable drops the record without an
// error.
constexpr auto kSop2 = BuildTable<GcnFormatCount::SOP2>(GcnEncoding::SOP2);
constexpr auto kSopk = BuildTable<GcnFormatCount::SOPK>(GcnEncoding::SOPK);
constexpr auto kSop1 = BuildTable<GcnFormatCount::SOP1>(GcnEncoding::SOP1);
constexpr auto kSopc = BuildTable<GcnFormatCount::SOPC>(GcnEncoding::SOPC);
constexpr auto kSopp = BuildTable<GcnFormatCount::SOPP>(GcnEncoding::SOPP);
constexpr auto kVopc = BuildTable<GcnFormatCount::VOPC>(GcnEncoding::VOPC);
constexpr auto kVop2 = BuildTable<GcnFormatCount::VOP2>(GcnEncoding::VOP2);
constexpr auto kVop1 = BuildTable<GcnFormatCount::VOP1>(GcnEncoding::VOP1);
constexpr auto kVop3 = BuildTable<GcnFormatCount::VOP3>(GcnEncoding::VOP3);
constexpr auto kVintrp = BuildTable<GcnFormatCount::VINTRP>(GcnEncoding::VINTRP);
constexpr auto kSmrd = BuildTable<GcnFormatCount::SMRD>(GcnEncoding::SMRD);
constexpr auto kDs = BuildTable<GcnFormatCount::DS>(GcnEncoding::DS);
constexpr auto kMubuf = BuildTable<GcnFormatCount::MUBUF>(GcnEncoding::MUBUF);
constexpr auto kMtbuf = BuildTable<GcnFormatCount::MTBUF>(GcnEncoding::MTBUF);
constexpr auto kMimg = BuildTable<GcnFormatCount::MIMG>(GcnEncoding::MIMG);
constexpr auto kExp = BuildTable<GcnFormatCount::EXP>(GcnEncoding::EXP);
constexpr auto kVop3p = BuildTable<GcnFormatCount::VOP3P>(GcnEncoding::VOP3P);
constexpr auto kNames = BuildNames();

} // namespace

namespace GcnFormatTables {
// These spans view the constexpr arrays above and own nothing. With constinit the build fails if
// one of them needs run-time initialisation. The extern declarations in format.h give these const
// objects external linkage.
constinit const std::span<const GcnFormat> SOP2{kSop2}, SOPK{kSopk}, SOP1{kSop1}, SOPC{kSopc},
    SOPP{kSopp}, VOPC{kVopc}, VOP2{kVop2}, VOP1{kVop1}, VOP3{kVop3}, VINTRP{kVintrp}, SMRD{kSmrd},
    DS{kDs}, MUBUF{kMubuf}, MTBUF{kMtbuf}, MIMG{kMimg}, EXP{kExp}, VOP3P{kVop3p};
} // namespace GcnFormatTables

uint32_t OpcodeBase(GcnEncoding encoding) {
    switch (encoding) {
    case GcnEncoding::SOP2: return GcnOpcodeBase::SOP2;
    case GcnEncoding::SOPK: return GcnOpcodeBase::SOPK;
    case GcnEncoding::SOP1: return GcnOpcodeBase::SOP1;
    case GcnEncoding::SOPC: return GcnOpcodeBase::SOPC;
    case GcnEncoding::SOPP: return GcnOpcodeBase::SOPP;
    case GcnEncoding::VOPC: return GcnOpcodeBase::VOPC;
    case GcnEncoding::VOP2: return GcnOpcodeBase::VOP2;
    case GcnEncoding::VOP1: return GcnOpcodeBase::VOP1;
    case GcnEncoding::VOP3: return GcnOpcodeBase::VOP3;
    case GcnEncoding::VINTRP: return GcnOpcodeBase::VINTRP;
    case GcnEncoding::SMRD: return GcnOpcodeBase::SMRD;
    case GcnEncoding::DS: return GcnOpcodeBase::DS;
    case GcnEncoding::MUBUF: return GcnOpcodeBase::MUBUF;
    case GcnEncoding::MTBUF: return GcnOpcodeBase::MTBUF;
    case GcnEncoding::MIMG: return GcnOpcodeBase::MIMG;
    case GcnEncoding::EXP: return GcnOpcodeBase::EXP;
    case GcnEncoding::VOP3P: return GcnOpcodeBase::VOP3P;
    }
    return 0;
}

// The opcode must belong to the encoding: one below its base wraps to a huge unsigned number,
// which InstructionFormat answers with an incomplete record, but which must not be used to index
// FormatTable directly.
uint32_t FormatIndex(GcnEncoding encoding, uint32_t opcode) {
    if (encoding != GcnEncoding::VOP3) {
        return opcode - OpcodeBase(encoding);
    }
    // The inverse of Vop3FieldToValue: VOPC at field 0, VOP2 at 256, VOP1 at 384.
    if (opcode >= GcnOpcodeBase::VOPC && opcode < GcnOpcodeBase::VOP2) {
        return opcode - GcnOpcodeBase::VOPC;
    }
    // The range tests rely on the bases rising in the order VOPC, VOP2, VOP1, VOP3. For example,
    // VOP2 + 3 becomes slot 259 and VOP1 + 3 becomes slot 387.
    if (opcode >= GcnOpcodeBase::VOP2 && opcode < GcnOpcodeBase::VOP1) {
        return opcode - GcnOpcodeBase::VOP2 + 256;
    }
    if (opcode >= GcnOpcodeBase::VOP1 && opcode < GcnOpcodeBase::VOP3) {
        return opcode - GcnOpcodeBase::VOP1 + 384;
    }
    return opcode - GcnOpcodeBase::VOP3;
}

std::span<const GcnFormat> FormatTable(GcnEncoding encoding) {
    switch (encoding) {
    case GcnEncoding::SOP2: return kSop2;
    case GcnEncoding::SOPK: return kSopk;
    case GcnEncoding::SOP1: return kSop1;
    case GcnEncoding::SOPC: return kSopc;
    case GcnEncoding::SOPP: return kSopp;
    case GcnEncoding::VOPC: return kVopc;
    case GcnEncoding::VOP2: return kVop2;
    case GcnEncoding::VOP1: return kVop1;
    case GcnEncoding::VOP3: return kVop3;
    case GcnEncoding::VINTRP: return kVintrp;
    case GcnEncoding::SMRD: return kSmrd;
    case GcnEncoding::DS: return kDs;
    case GcnEncoding::MUBUF: return kMubuf;
    case GcnEncoding::MTBUF: return kMtbuf;
    case GcnEncoding::MIMG: return kMimg;
    case GcnEncoding::EXP: return kExp;
    case GcnEncoding::VOP3P: return kVop3p;
    }
    // Reached by a value that no case names; the empty span makes FormatCount return 0 and
    // InstructionFormat stop.
    return {};
}

uint32_t FormatCount(GcnEncoding encoding) {
    return static_cast<uint32_t>(FormatTable(encoding).size());
}

GcnFormat InstructionFormat(GcnEncoding encoding, uint32_t index) {
    // Every encoding's table has at least one record: empty means no encoding at all.
    const std::span<const GcnFormat> table = FormatTable(encoding);
    if (table.empty()) {
        UNREACHABLE();
    }
    return index < table.size() ? table[index] : GcnFormat{};
}

// The names are string literals, so a returned view stays valid for the whole run of the program.
std::string_view GetOpcodeName(uint32_t opcode) {
    return opcode < kNames.size() ? kNames[opcode] : std::string_view{};
}

std::string_view GetOpcodeName(GcnOpcode opcode) {
    return GetOpcodeName(static_cast<uint32_t>(opcode));
}

std::string_view GetCategoryName(GcnCategory category) {
    // The order must follow the numeric values of GcnCategory, since the value itself is the
    // index. The returned view points to a string literal, so it outlives this local array.
    constexpr std::string_view kCategoryNames[] = {
        "Undefined", "ScalarALU",   "ScalarMemory",        "VectorALU", "VectorMemory",
        "FlowControl", "DataShare", "VectorInterpolation", "Export",    "DebugProfile"};
    const auto index = static_cast<uint32_t>(category);
    return index < std::size(kCategoryNames) ? kCategoryNames[index] : std::string_view{};
}

std::string_view GetEncodingName(GcnEncoding encoding) {
    switch (encoding) {
    case GcnEncoding::SOP2: return "SOP2";
    case GcnEncoding::SOPK: return "SOPK";
    case GcnEncoding::SOP1: return "SOP1";
    case GcnEncoding::SOPC: return "SOPC";
    case GcnEncoding::SOPP: return "SOPP";
    case GcnEncoding::VOPC: return "VOPC";
    case GcnEncoding::VOP2: return "VOP2";
    case GcnEncoding::VOP1: return "VOP1";
    case GcnEncoding::VOP3: return "VOP3";
    case GcnEncoding::VINTRP: return "VINTRP";
    case GcnEncoding::SMRD: return "SMRD";
    case GcnEncoding::DS: return "DS";
    case GcnEncoding::MUBUF: return "MUBUF";
    case GcnEncoding::MTBUF: return "MTBUF";
    case GcnEncoding::MIMG: return "MIMG";
    case GcnEncoding::EXP: return "EXP";
    case GcnEncoding::VOP3P: return "VOP3P";
    }
    return {};
}

std::string_view GetScalarTypeName(GcnScalarType type) {
    // Indexed by the GcnScalarType value in the same way as the category names: 3 gives "Uint32",
    // and 11 or more gives an empty name.
    constexpr std::string_view kTypeNames[] = {"Undefined", "Any",    "Uint16",  "Uint32",
                                               "Uint64",    "Sint16", "Sint32",  "Sint64",
                                               "Float16",   "Float32", "Float64"};
    const auto index = static_cast<uint32_t>(type);
    return index < std::size(kTypeNames) ? kTypeNames[index] : std::string_view{};
}

} // namespace Shader

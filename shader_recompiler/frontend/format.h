#pragma once
// Per-encoding format tables: category, source count and default operand types of every
// opcode, looked up by direct indexing.
#include <span>
#include <string_view>
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader {

struct GcnFormat {
    uint32_t op_class = 0;
    GcnCategory category = GcnCategory::Undefined;
    uint32_t src_count = 0;
    uint32_t dst_count = 0;
    GcnScalarType src_type = GcnScalarType::Undefined;
    GcnScalarType dst_type = GcnScalarType::Undefined;

    // An incomplete record marks an opcode the recompiler does not support.
    constexpr bool IsComplete() const {
        return src_type != GcnScalarType::Undefined && dst_type != GcnScalarType::Undefined;
    }
};
static_assert(sizeof(GcnFormat) == 24);

// Record counts of the per-encoding tables.
namespace GcnFormatCount {
inline constexpr uint32_t SOP2 = 45, SOPK = 22, SOP1 = 54, SOPC = 17, SOPP = 27, VOPC = 248,
                          VOP2 = 59, VOP1 = 86, VOP3 = 883, VINTRP = 3, SMRD = 32, DS = 256,
                          MUBUF = 114, MTBUF = 8, MIMG = 112, EXP = 1, VOP3P = 35;
}

// First opcode value of the encoding; 0 for SOP2 and for a value that is not an encoding.
uint32_t OpcodeBase(GcnEncoding encoding);
// Slot of the opcode's record in the encoding's table.
uint32_t FormatIndex(GcnEncoding encoding, uint32_t opcode);
// Copy of the record. A slot past the table's end yields an incomplete record; an encoding
// without a table stops.
GcnFormat InstructionFormat(GcnEncoding encoding, uint32_t index);
// Number of records in the encoding's table (0 for a value that is not an encoding).
uint32_t FormatCount(GcnEncoding encoding);
// The encoding's whole table (empty for a value that is not an encoding), for direct indexing.
std::span<const GcnFormat> FormatTable(GcnEncoding encoding);

// The same tables as constant-initialised objects, safe to use from any static initialiser.
namespace GcnFormatTables {
extern const std::span<const GcnFormat> SOP2, SOPK, SOP1, SOPC, SOPP, VOPC, VOP2, VOP1, VOP3,
    VINTRP, SMRD, DS, MUBUF, MTBUF, MIMG, EXP, VOP3P;
}

// Upper-case opcode name, empty for a value without one.
std::string_view GetOpcodeName(GcnOpcode opcode);
std::string_view GetOpcodeName(uint32_t opcode);
std::string_view GetCategoryName(GcnCategory category);
std::string_view GetEncodingName(GcnEncoding encoding);
std::string_view GetScalarTypeName(GcnScalarType type);

} // namespace Shader

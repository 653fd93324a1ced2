#pragma once
// The GCN opcode numbering shared by every frontend stage, and the small enums of the
// instruction records. The opcode list itself is opcodes.inc.
#include <cstdint>

namespace Shader {

// Each value is the fixed high-bit pattern of the encoding's first word.
enum class GcnEncoding : uint32_t {
    SOP2 = 0x80000000u,
    SOPK = 0xB0000000u,
    SOP1 = 0xBE800000u,
    SOPC = 0xBF000000u,
    SOPP = 0xBF800000u,
    SMRD = 0xC0000000u,
    VINTRP = 0xC8000000u,
    VOP2 = 0x00000000u,
    VOPC = 0x7C000000u,
    VOP1 = 0x7E000000u,
    VOP3P = 0xCC000000u,
    VOP3 = 0xD0000000u,
    DS = 0xD8000000u,
    MUBUF = 0xE0000000u,
    MTBUF = 0xE8000000u,
    MIMG = 0xF0000000u,
    EXP = 0xF8000000u,
};

enum class GcnCategory : uint32_t {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

enum class GcnScalarType : uint32_t {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
};

// First opcode value of each encoding's range.
namespace GcnOpcodeBase {
inline constexpr uint32_t SOP2 = 0;
inline constexpr uint32_t SOPK = 45;
inline constexpr uint32_t SOP1 = 67;
inline constexpr uint32_t SOPC = 121;
inline constexpr uint32_t SOPP = 138;
inline constexpr uint32_t VOPC = 165;
inline constexpr uint32_t VOP2 = 413;
inline constexpr uint32_t VOP1 = 473;
inline constexpr uint32_t VOP3 = 559;
inline constexpr uint32_t VINTRP = 1583;
inline constexpr uint32_t SMRD = 1586;
inline constexpr uint32_t DS = 1618;
inline constexpr uint32_t MUBUF = 1874;
inline constexpr uint32_t MTBUF = 1988;
inline constexpr uint32_t MIMG = 1996;
inline constexpr uint32_t EXP = 2108;
inline constexpr uint32_t VOP3P = 2109;
inline constexpr uint32_t End = 2144;
} // namespace GcnOpcodeBase

enum class GcnOpcode : uint32_t {
#define GCN_OP(enc, field, name, cat, srcs, st, dt) name = GcnOpcodeBase::enc + (field),
#define GCN_VOP3_FORM(field, name, cat, srcs, st, dt)
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OP
#undef GCN_VOP3_FORM
};

} // namespace Shader

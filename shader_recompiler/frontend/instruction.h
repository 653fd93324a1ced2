#pragma once
// One decoded GCN instruction and its operands.
#include <array>
#include <cstdint>
#include <optional>
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader {

// For special operands the kind is the ISA operand code itself; codes with no enumerator
// below (104, 105, 108-123, 125, 209-239) are stored with kind = code.
enum class GcnOperandKind : uint32_t {
    ScalarGpr = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    IntZero = 128,
    IntPositive = 129, // codes 129-192: 1 to 64
    IntNegative = 193, // codes 193-208: -1 to -16
    FloatHalf = 240,
    FloatMinusHalf = 241,
    FloatOne = 242,
    FloatMinusOne = 243,
    FloatTwo = 244,
    FloatMinusTwo = 245,
    FloatFour = 246,
    FloatMinusFour = 247,
    FloatInvTwoPi = 248, // 1/(2 pi), bits 0x3e22f983
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    Literal = 255,
    VectorGpr = 256,
    Undefined = 0xFFFFFFFFu,
};

enum class DppOperation : uint16_t {
    DppQuadPerm = 0,
    DppRowShiftLeft = 0x101,
    DppRowShiftRight = 0x111,
    DppRowRotateRight = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

// Packed: bits 0-15 operation, 16-31 value, bit 32 bound_ctrl, 40-43 row_mask, 48-51 bank_mask.
struct DppControl {
    uint64_t raw = 0;

    static constexpr DppControl Make(DppOperation op, uint32_t value, bool bound_ctrl,
                                     uint32_t row_mask, uint32_t bank_mask) {
        return DppControl{static_cast<uint64_t>(op) | (uint64_t{value & 0xFFFF} << 16) |
                          (uint64_t{bound_ctrl} << 32) | (uint64_t{row_mask & 0xF} << 40) |
                          (uint64_t{bank_mask & 0xF} << 48)};
    }
    constexpr DppOperation op() const { return static_cast<DppOperation>(raw & 0xFFFF); }
    constexpr uint32_t value() const { return static_cast<uint32_t>((raw >> 16) & 0xFFFF); }
    constexpr bool bound_ctrl() const { return (raw >> 32) & 1; }
    constexpr uint32_t row_mask() const { return static_cast<uint32_t>((raw >> 40) & 0xF); }
    constexpr uint32_t bank_mask() const { return static_cast<uint32_t>((raw >> 48) & 0xF); }
    constexpr bool operator==(const DppControl&) const = default;
};

struct GcnOperand {
    GcnOperandKind kind = GcnOperandKind::Undefined;
    GcnScalarType type = GcnScalarType::Undefined;
    bool neg = false;
    bool neg_hi = false;
    bool abs = false;
    bool sext = false;
    bool clamp = false;
    float multiplier = 0.0f; // output multiplier: 0 none, 2, 4 or 0.5
    bool op_sel = false;
    bool op_sel_hi = false;
    uint32_t sdwa_unused = 3; // 0 pad, 1 sign-extend, 2 preserve; 3 not SDWA
    uint32_t sdwa_sel = 7;    // 0-3 byte, 4-5 word, 6 dword; 7 not SDWA
    std::optional<DppControl> dpp;
    // Register number (dwords), the raw code of other kinds, or the literal value.
    uint32_t code = 0xFFFFFFFFu;
};

struct GcnInstruction {
    GcnOpcode opcode{};
    GcnEncoding encoding{};
    uint32_t op_class = 0;
    GcnCategory category = GcnCategory::Undefined;
    uint64_t control = 0;
    uint32_t length = 0;    // bytes, trailing literal/SDWA/DPP words included
    uint32_t src_count = 0; // from the format record, plus an appended literal
    uint32_t dst_count = 0;
    std::array<GcnOperand, 4> src{};
    std::array<GcnOperand, 2> dst{};

    // pc + 4 + 4 x SIMM16, in bytes from the shader start.
    uint32_t BranchTarget(uint32_t pc) const;
    bool IsUnconditionalBranch() const;
    // Stops on the debugger branches, which no shader should contain.
    bool IsConditionalBranch() const;
    bool IsForkOrJoin() const;
    bool IsTerminator() const;
    // The compares that also write EXEC (V_CMPX_*, V_CMPSX_*).
    bool IsCmpx() const;
};

// op_sel_hi of source 0-2 of a VOP3P control word.
bool get_op_sel_hi(uint64_t control, uint32_t index);

// Accessors of the per-encoding control word.
namespace GcnControl {
// MUBUF load/store/atomic: element count, sub-dword size in bytes, dwords.
inline uint32_t BufferCount(uint64_t c) { return static_cast<uint32_t>((c >> 56) & 7); }
inline uint32_t BufferSize(uint64_t c) { return static_cast<uint32_t>((c >> 59) & 3); }
inline uint32_t BufferDwords(uint64_t c) { return static_cast<uint32_t>((c >> 61) & 7); }
// DS flags.
inline bool DsDual(uint64_t c) { return (c >> 18) & 1; }
inline bool DsSigned(uint64_t c) { return (c >> 19) & 1; }
inline bool DsSrc2(uint64_t c) { return (c >> 20) & 1; }
inline bool DsStride64(uint64_t c) { return (c >> 21) & 1; }
inline uint32_t DsElementSize(uint64_t c) { return static_cast<uint32_t>((c >> 22) & 0xF); }
// MIMG sampling modifiers.
enum MimgModifier : uint32_t {
    MimgLod = 1u << 0,
    MimgBias = 1u << 1,
    MimgLodClamp = 1u << 2,
    MimgDerivative = 1u << 3,
    MimgCoarseDerivative = 1u << 4,
    MimgLevelZero = 1u << 5,
    MimgCompare = 1u << 6,
    MimgOffset = 1u << 7,
};
inline uint32_t MimgModifiers(uint64_t c) { return static_cast<uint32_t>((c >> 26) & 0xFF); }
// SMRD loads: dword count.
inline uint32_t SmrdDwords(uint64_t c) { return static_cast<uint32_t>((c >> 9) & 0x1F); }
} // namespace GcnControl

} // namespace Shader

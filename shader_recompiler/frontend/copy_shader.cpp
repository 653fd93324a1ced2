/*
 * Runs a copy shader symbolically to learn which ring offset feeds which export component.
 * ParseCopyShader decodes one instruction at a time and passes it to CopyStep, which carries a
 * shared state forward in code order: scalar moves, adds and shifts give register values, buffer
 * loads turn those into a ring offset per VGPR, and exports look the offsets up to fill the map.
 * Other opcodes are skipped and leave the state as it was. The attribute count and spacing are
 * derived once the code has run out.
 */
#include "shader_recompiler/frontend/copy_shader.h"

#include <algorithm>
#include <array>
#include <optional>
#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader {

namespace {

constexpr uint32_t kCopyShaderFirstWord = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal
constexpr uint32_t kRingOffsetRegisters = 64;
constexpr uint64_t kMubufOffsetBits = 0xFFF;
constexpr uint32_t kExpEnableBits = 0xF;
constexpr uint32_t kExpTargetShift = 4;
constexpr uint32_t kExpTargetBits = 0x3F;
constexpr uint32_t kFirstPositionTarget = 12;
constexpr uint32_t kFirstParamTarget = 32;

// The symbolic state of one parse: scalar values by operand code, ring offsets by VGPR.
struct CopyShaderState {
    std::array<std::optional<int32_t>, 256> scalars{};
    std::array<std::optional<int32_t>, kRingOffsetRegisters> offsets{};
    // Starts below the parameter targets, so a shader that exports no parameter ends with a count
    // of zero.
    uint32_t highest_target = kFirstPositionTarget;
};

// Codes 129-192 stand for 1 to 64 and codes 193-208 for -1 to -16: code 193 gives 192 - 193 = -1.
// Other kinds, registers included, give no value.
std::optional<int32_t> CopyInlineValue(const GcnOperand& op) {
    const uint32_t code = op.code;
    switch (op.kind) {
    case GcnOperandKind::IntZero:
        return 0;
    case GcnOperandKind::IntPositive:
        return static_cast<int32_t>(code - 128);
    case GcnOperandKind::IntNegative:
        return 192 - static_cast<int32_t>(code);
    default:
        break;
    }
    // Float constants track their bits.
    static constexpr std::array<uint32_t, 9> kFloatBits = {
        0x3F000000, 0xBF000000, 0x3F800000, 0xBF800000, 0x40000000,
        0xC0000000, 0x40800000, 0xC0800000, 0x3E22F983};
    // The nine float kinds must stay consecutive from FloatHalf on, in the order of the table.
    const uint32_t first = static_cast<uint32_t>(GcnOperandKind::FloatHalf);
    const uint32_t kind = static_cast<uint32_t>(op.kind);
    if (kind >= first && kind < first + kFloatBits.size()) {
        return static_cast<int32_t>(kFloatBits[kind - first]);
    }
    return std::nullopt;
}

// The value a scalar source holds: a literal or inline constant's own value, a register's
// tracked value, or none.
std::optional<int32_t> CopySourceValue(const CopyShaderState& state, const GcnOperand& op) {
    if (op.kind == GcnOperandKind::Literal) {
        return static_cast<int32_t>(op.code);
    }
    // Must come before the register lookup: inline constants also have codes below 256 and would
    // read a slot of the scalar table.
    if (const std::optional<int32_t> value = CopyInlineValue(op)) {
        return value;
    }
    return op.code < state.scalars.size() ? state.scalars[op.code] : std::nullopt;
}

// Shift and bit-mask operands: inline constants 1-64 only.
uint32_t CopySmallConstant(const GcnOperand& op) {
    ASSERT(op.kind == GcnOperandKind::IntPositive);
    return op.code - 128;
}

// Returns the slot itself, so assigning a source without a known value also forgets what the
// register held before.
std::optional<int32_t>& CopyDestination(CopyShaderState& state, const GcnInstruction& inst) {
    return state.scalars[inst.dst[0].code & 0xFF];
}

int32_t CopyImmediate16(const GcnInstruction& inst) {
    return static_cast<int16_t>(inst.control & 0xFFFF);
}

void CopyStep(CopyShaderState& state, CopyShaderLayout& layout, const GcnInstruction& inst) {
    switch (inst.opcode) {
    case GcnOpcode::S_MOV_B32:
        CopyDestination(state, inst) = CopySourceValue(state, inst.src[0]);
        break;
    case GcnOpcode::S_MOVK_I32:
        CopyDestination(state, inst) = CopyImmediate16(inst);
        break;
    case GcnOpcode::S_ADDK_I32: {
        std::optional<int32_t>& dst = CopyDestination(state, inst);
        if (dst) {
            // Added as unsigned because signed overflow is undefined; an unknown register stays
            // unknown.
            dst = static_cast<int32_t>(static_cast<uint32_t>(*dst) +
                                       static_cast<uint32_t>(CopyImmediate16(inst)));
        }
        break;
    }
    case GcnOpcode::S_LSHL_B32: {
        const uint32_t a = CopySmallConstant(inst.src[0]);
        const uint32_t b = CopySmallConstant(inst.src[1]);
        // The shift uses five bits, so a constant of 32 or 64 shifts by zero.
        CopyDestination(state, inst) = static_cast<int32_t>(a << (b & 31));
        break;
    }
    case GcnOpcode::S_BFM_B32: {
        const uint32_t a = CopySmallConstant(inst.src[0]);
        const uint32_t b = CopySmallConstant(inst.src[1]);
        // Width a, position b: 4 and 8 give 0xF << 8 = 0xF00. A width of 32 masks to zero and
        // gives an empty mask.
        CopyDestination(state, inst) = static_cast<int32_t>(((1u << (a & 31)) - 1) << (b & 31));
        break;
    }
    case GcnOpcode::BUFFER_LOAD_DWORD: {
        // DecodeMubuf puts the data register in src[1] for loads too, so the register written is
        // found among the sources.
        const uint32_t vdata = inst.src[1].code;
        ASSERT_MSG(vdata < kRingOffsetRegisters, "offsets array for geometry shaders is too short");
        uint32_t offset = static_cast<uint32_t>(inst.control & kMubufOffsetBits);
        if (inst.src[3].kind != GcnOperandKind::IntZero) {
            const std::optional<int32_t> soffset = CopySourceValue(state, inst.src[3]);
            ASSERT(soffset.has_value());
            offset += static_cast<uint32_t>(*soffset);
        }
        state.offsets[vdata] = static_cast<int32_t>(offset);
        ++layout.dwords_per_vertex;
        break;
    }
    case GcnOpcode::EXP: {
        const uint32_t enable = static_cast<uint32_t>(inst.control) & kExpEnableBits;
        const uint32_t target =
            static_cast<uint32_t>(inst.control >> kExpTargetShift) & kExpTargetBits;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t reg = inst.src[i].code;
            // Registers past the table were never loaded from the ring.
            if (((enable >> i) & 1) == 0 || reg >= kRingOffsetRegisters || !state.offsets[reg]) {
                continue;
            }
            const uint32_t key = static_cast<uint32_t>(*state.offsets[reg]);
            // When two exports read the same ring offset, the later one replaces the earlier.
            layout.attribute_map.insert_or_assign(
                key, std::make_pair(static_cast<IR::Attribute>(target), i));
            state.highest_target = std::max(state.highest_target, target);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

CopyShaderLayout ParseCopyShader(std::span<const uint32_t> code) {
    ASSERT_MSG(!code.empty() && code[0] == kCopyShaderFirstWord,
               "First instruction is not s_mov_b32 vcc_hi, #imm");
    CopyShaderState state;
    CopyShaderLayout layout;
    GcnCodeSlice slice(code);
    GcnDecoder decoder;
    GcnInstruction inst;
    while (!slice.atEnd()) {
        decoder.decodeInstruction(slice, inst);
        CopyStep(state, layout, inst);
    }
    // Only parameter targets count: a reserved target (16-31) would wrap the count.
    if (state.highest_target >= kFirstParamTarget) {
        // Targets are numbered from 32, so a highest target of 34 gives 3 attributes.
        layout.attribute_count = state.highest_target - kFirstParamTarget + 1;
    }
    if (layout.attribute_map.size() >= 2) {
        const auto first = layout.attribute_map.begin();
        // The map is sorted, so these are the two lowest offsets: 0 and 0x400 give 0x400 >> 6 =
        // 16. With fewer than two entries the spacing stays zero.
        layout.attribute_spacing = (std::next(first)->first - first->first) >> 6;
    }
    return layout;
}

} // namespace Shader

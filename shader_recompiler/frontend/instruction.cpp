/*
 * Answers control-flow questions about a decoded instruction and tells which compares also write
 * EXEC. The methods look only at the opcode, except BranchTarget, which reads the control word.
 * IsTerminator combines the three branch tests with S_ENDPGM to tell where a straight run of
 * instructions ends, and IsCmpx reads a table filled at compile time from the opcode list.
 */
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/frontend/format.h"

#include <array>
#include <string_view>
#include "common/assert.h"

namespace Shader {
namespace {

// Built from the opcode names at compile time, so the check is one load instead of a
// string comparison per call.
constexpr std::array<bool, GcnOpcodeBase::End> BuildCmpxTable() {
    std::array<bool, GcnOpcodeBase::End> table{};
    const auto mark = [&table](GcnOpcode opcode, std::string_view name) {
        table[static_cast<uint32_t>(opcode)] =
            name.starts_with("V_CMPX_") || name.starts_with("V_CMPSX_");
    };
#define GCN_OP(enc, field, name, cat, srcs, st, dt) mark(GcnOpcode::name, #name);
// Must be defined because the list uses it, but only GCN_OP lines mark opcodes.
#define GCN_VOP3_FORM(field, name, cat, srcs, st, dt)
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OP
#undef GCN_VOP3_FORM
    return table;
}
constexpr auto kIsCmpx = BuildCmpxTable();

} // namespace

uint32_t GcnInstruction::BranchTarget(uint32_t pc) const {
    // The cast makes the offset signed, so branches can go backwards. With pc 0x100 and SIMM16
    // 0xFFFE (-2), the target is 0x100 + 4 - 8 = 0xFC.
    const auto simm16 = static_cast<int16_t>(control & 0xFFFF);
    return static_cast<uint32_t>(static_cast<int64_t>(pc) + 4 + 4 * int64_t{simm16});
}

// S_SETPC_B64 takes its target from a register pair, so BranchTarget gives a meaningful address
// only for S_BRANCH here.
bool GcnInstruction::IsUnconditionalBranch() const {
    return opcode == GcnOpcode::S_BRANCH || opcode == GcnOpcode::S_SETPC_B64;
}

bool GcnInstruction::IsConditionalBranch() const {
    switch (opcode) {
    case GcnOpcode::S_CBRANCH_SCC0:
    case GcnOpcode::S_CBRANCH_SCC1:
    case GcnOpcode::S_CBRANCH_VCCZ:
    case GcnOpcode::S_CBRANCH_VCCNZ:
    case GcnOpcode::S_CBRANCH_EXECZ:
    case GcnOpcode::S_CBRANCH_EXECNZ:
        return true;
    case GcnOpcode::S_CBRANCH_CDBGSYS:
    case GcnOpcode::S_CBRANCH_CDBGUSER:
    case GcnOpcode::S_CBRANCH_CDBGSYS_OR_USER:
    case GcnOpcode::S_CBRANCH_CDBGSYS_AND_USER:
        // Named, so that a shader holding one says which instruction it is.
        ASSERT_MSG(false, "Unimplemented code!\n{}: a branch on the debugger's state",
                   GetOpcodeName(opcode));
        return false;
    default:
        return false;
    }
}

bool GcnInstruction::IsForkOrJoin() const {
    return opcode == GcnOpcode::S_CBRANCH_G_FORK || opcode == GcnOpcode::S_CBRANCH_I_FORK ||
           opcode == GcnOpcode::S_CBRANCH_JOIN;
}

bool GcnInstruction::IsTerminator() const {
    // A debugger branch passed to this method reaches the assertion in IsConditionalBranch.
    return IsUnconditionalBranch() || IsConditionalBranch() || IsForkOrJoin() ||
           opcode == GcnOpcode::S_ENDPGM;
}

bool GcnInstruction::IsCmpx() const {
    const auto value = static_cast<uint32_t>(opcode);
    return value < kIsCmpx.size() && kIsCmpx[value];
}

} // namespace Shader

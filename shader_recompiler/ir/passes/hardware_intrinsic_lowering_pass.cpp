// GCN features with no SPIR-V counterpart become plain IR: the masked bit count, bit fields of
// the packed ancillary fragment input, and the float class test.
#include <vector>
#include "common/assert.h"
#include "shader_recompiler/ir/float_class.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// Builds the count from a mask of the lanes below the current one: argument 0 is ANDed with one
// 32-bit half of SubgroupLtMask, chosen by argument 2, and argument 1 is added to the bit count.
// For lane 5, mask 0xFF and addend 3 in the low half, the lane mask is 0x1F, so the result is 5 +
// 3 = 8.
void LowerMaskedBitCount(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const bool high = inst.Arg(2).U1();
    const IR::U32 below = ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, high ? 1 : 0);
    const IR::U32 lanes{ir.BitwiseAnd(IR::U32{inst.Arg(0)}, below)};
    inst.ReplaceUsesWith(ir.IAdd(ir.BitCount(lanes), IR::U32{inst.Arg(1)}));
}

// The immediate test has to come first, since only a non-immediate value has an instruction to
// look at.
bool IsPackedAncillaryRead(const IR::Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    const IR::Inst* const inst = value.InstPtr();
    return inst->GetOpcode() == Opcode::GetAttributeU32 &&
           inst->Arg(0).Attribute() == IR::Attribute::PackedAncillary;
}

// LowerPackedAncillary reads the offset and the bit count as numbers, so both must be immediates.
// The same predicate later decides which other users of the packed word are left for their own
// turn in the pass.
bool IsLowerableExtract(const IR::Inst& inst) {
    return inst.GetOpcode() == Opcode::BitFieldUExtract && IsPackedAncillaryRead(inst.Arg(0)) &&
           inst.Arg(1).IsImmediate() && inst.Arg(2).IsImmediate();
}

void LowerPackedAncillary(IR::Inst& inst) {
    IR::Inst* const read = inst.Arg(0).InstPtr();
    const uint32_t offset = inst.Arg(1).U32();
    const uint32_t count = inst.Arg(2).U32();
    const auto stop = [&] {
        UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}",
                        offset, count);
    };
    if (offset < 8) {
        stop();
    }
    IR::Attribute attribute;
    uint32_t start = 0;
    uint32_t width = 0;
    // Bits 8 to 11 are served by SampleIndex and bits 16 to 26 by RenderTargetIndex. A range that
    // starts below 8, or is not wholly inside one of the two fields, stops the compilation.
    if (offset + count <= 12) {
        attribute = IR::Attribute::SampleIndex;
        start = 8;
        width = 4;
    } else if (offset >= 16 && offset + count <= 27) {
        attribute = IR::Attribute::RenderTargetIndex;
        start = 16;
        width = 11;
    } else {
        stop();
    }
    IR::IREmitter ir{inst};
    const IR::U32 field = ir.GetAttributeU32(attribute, 0);
    // The attribute holds its field from bit 0, so the offset is rebased. Offset 8 with 4 bits is
    // the whole sample index and needs no extract, while offset 18 with 3 bits becomes an extract
    // of 3 bits at offset 2 of RenderTargetIndex.
    const IR::U32 result = offset == start && count == width
                               ? field
                               : ir.BitFieldExtract(field, ir.Imm32(offset - start),
                                                    ir.Imm32(count));
    inst.ReplaceUsesWith(result);
    // No other use may keep reading the packed word: it has no SPIR-V counterpart.
    const std::vector<IR::Use> uses(read->Uses().begin(), read->Uses().end());
    // The loop runs over a copy because SetArg changes the uses of the read. Extracts that this
    // pass can still lower keep their operand, and phis are skipped too.
    for (const IR::Use& use : uses) {
        if (!IsLowerableExtract(*use.user) && use.user->GetOpcode() != Opcode::Phi) {
            use.user->SetArg(use.operand, ir.Imm32(0u));
        }
    }
}

void LowerCmpClass(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::F32 value{inst.Arg(0)};
    const IR::Value mask = inst.Arg(1);
    // A mask still in a register is legal: its bits select the class tests at run time.
    const IR::U1 result = mask.IsImmediate()
                              ? IR::EmitFloatClassTest(ir, value, mask.U32())
                              : IR::EmitFloatClassTest(ir, value, IR::U32{mask});
    inst.ReplaceUsesWith(result);
}

} // namespace

// One walk over the blocks is enough, as each case depends on its own instruction and operands.
// Extracts of anything but the packed ancillary word pass through unchanged.
void LowerHardwareIntrinsics(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::MaskedBitCount32:
                LowerMaskedBitCount(inst);
                break;
            case Opcode::BitFieldUExtract:
                if (IsLowerableExtract(inst)) {
                    LowerPackedAncillary(inst);
                }
                break;
            case Opcode::FPCmpClass32:
                LowerCmpClass(inst);
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization

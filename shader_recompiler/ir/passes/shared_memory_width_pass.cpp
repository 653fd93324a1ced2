// Compute shaders on devices without 16-bit explicit workgroup layout declare shared memory as
// 32-bit words: 16-bit accesses become accesses of their containing word, and 64-bit loads and
// stores become word pairs unless 64-bit shared atomics need the 64-bit view anyway.
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/shared_memory_passes.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;


void LowerLoad16(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 a{inst.Arg(0)};
    const IR::U32 word{ir.BitwiseAnd(a, ir.Imm32(~3u))};
    const IR::U32 bit{ir.ShiftLeftLogical(ir.BitwiseAnd(a, ir.Imm32(2u)), ir.Imm32(3u))};
    const IR::U32 x{ir.LoadShared(32, false, word)};
    inst.ReplaceUsesWith(ir.UConvert(16, ir.BitFieldExtract(x, bit, ir.Imm32(16u))));
}

// Only this store's half changes: an atomic AND clears it, an atomic OR sets it, so a store of
// another invocation to the other half of the word is kept.
void LowerWrite16(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 a{inst.Arg(0)};
    const IR::U32 word{ir.BitwiseAnd(a, ir.Imm32(~3u))};
    const IR::U32 bit{ir.ShiftLeftLogical(ir.BitwiseAnd(a, ir.Imm32(2u)), ir.Imm32(3u))};
    const IR::U32 value{ir.UConvert(32, inst.Arg(1))};
    const IR::U32 keep{ir.BitwiseNot(ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), bit))};
    ir.SharedAtomicAnd(word, keep, false);
    ir.SharedAtomicOr(word, IR::U32{ir.ShiftLeftLogical(value, bit)}, false);
    inst.Invalidate();
}

void LowerLoad64(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 a{inst.Arg(0)};
    const IR::Value lo = ir.LoadShared(32, false, a);
    const IR::Value hi = ir.LoadShared(32, false, IR::U32{ir.IAdd(a, ir.Imm32(4u))});
    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
}

void LowerWrite64(IR::Inst& inst) {
    IR::IREmitter ir{inst};
    const IR::U32 a{inst.Arg(0)};
    const IR::Value words = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
    ir.WriteShared(32, ir.CompositeExtract(words, 0), a);
    const IR::Value hi = ir.CompositeExtract(words, 1);
    ir.WriteShared(32, hi, IR::U32{ir.IAdd(a, ir.Imm32(4u))});
    inst.Invalidate();
}

} // namespace

void LowerSharedMemoryWidths(IR::Program& program, const Profile& profile) {
    if (program.info->hw_stage != HwStage::Compute ||
        profile.supports_workgroup_explicit_memory_layout) {
        return;
    }
    bool has_atomic64 = false;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            has_atomic64 = has_atomic64 || IR::IsSharedAtomic64(inst.GetOpcode());
        }
    }
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            switch (inst.GetOpcode()) {
            case Opcode::LoadSharedU16:
                LowerLoad16(inst);
                break;
            case Opcode::WriteSharedU16:
                LowerWrite16(inst);
                break;
            case Opcode::LoadSharedU64:
                if (!has_atomic64) {
                    LowerLoad64(inst);
                }
                break;
            case Opcode::WriteSharedU64:
                if (!has_atomic64) {
                    LowerWrite64(inst);
                }
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization

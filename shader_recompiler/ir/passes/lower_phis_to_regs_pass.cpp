/*
 * Takes phis out of the program by turning them into register reads. The leading phis of a block
 * are gathered, then each is replaced by a load emitted in front of it. A phi with a register tag
 * is read back from that register with no store added, while an untagged one gets a virtual
 * register that its operands' blocks fill.
 */
#include <vector>
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {

IR::Value LoadForRegType(IR::IREmitter& ir, const IR::RegTag& tag) {
    using IR::RegTagKind;
    switch (tag.kind) {
    case RegTagKind::Scalar:
        return ir.GetScalarReg(IR::ScalarReg{tag.RegNumber()});
    case RegTagKind::Vector:
        return ir.GetVectorReg(IR::VectorReg{tag.RegNumber()});
    case RegTagKind::Scc:
        return ir.GetScc();
    case RegTagKind::Exec:
        return ir.GetExec();
    case RegTagKind::VccLo:
        return ir.GetVccLo();
    case RegTagKind::VccHi:
        return ir.GetVccHi();
    case RegTagKind::M0:
        return ir.GetM0();
    case RegTagKind::Virtual:
        return ir.GetVirtualRegister(tag.AsVirtual());
    // RegTagKind::None ends here too, so a caller must test for it first, as the pass below does.
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<uint32_t>(tag.kind));
    }
}

void LowerPhisToRegs(IR::Program& program) {
    std::vector<IR::Inst*> phis;
    for (auto block_it = program.post_order_blocks.rbegin();
         block_it != program.post_order_blocks.rend(); ++block_it) {
        IR::Block& block = **block_it;
        // Collected first: the reads emitted in front of each phi would end the walk.
        phis.clear();
        for (IR::Inst& inst : block.Instructions()) {
            // Void entries among the phis are passed over; stopping at one would leave the phis
            // behind it unlowered.
            if (inst.GetOpcode() == IR::Opcode::Void) {
                continue;
            }
            if (inst.GetOpcode() != IR::Opcode::Phi) {
                break;
            }
            phis.push_back(&inst);
        }
        for (IR::Inst* const phi : phis) {
            const IR::RegTag tag = phi->GetRegTag();
            IR::IREmitter ir{*phi};
            if (tag.kind != IR::RegTagKind::None) {
                phi->ReplaceUsesWith(LoadForRegType(ir, tag));
                continue;
            }
            // Each untagged phi takes a fresh number, so two phis of one block never share a
            // register, and the register has the phi's own type.
            const IR::VirtualReg reg{program.next_virtual_reg++, phi->Type()};
            for (const IR::PhiOperand& operand : phi->PhiOperands()) {
                IR::IREmitter{*operand.block}.SetVirtualRegister(reg, operand.value);
            }
            phi->ReplaceUsesWith(ir.GetVirtualRegister(reg));
        }
    }
}

} // namespace Shader::Optimization

/*
 * Translates the GCN scalar program-control instructions that still need code once the block graph
 * exists. EmitFlowControl picks the handler by opcode: program-counter reads and message sends go
 * to their own methods, a barrier maps straight to one IR call, and an opcode outside the list
 * ends in UNREACHABLE.
 */
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

void Translator::EmitFlowControl(const GcnInstruction& inst) {
    switch (inst.opcode) {
    case GcnOpcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    case GcnOpcode::S_BARRIER:
        return ir.Barrier();
    case GcnOpcode::S_SENDMSG:
        return S_SENDMSG(inst);
    case GcnOpcode::S_SETPRIO:
        LOG_WARNING("Render.Vulkan", "S_SETPRIO instruction!");
        return;
    case GcnOpcode::S_TRAP:
        LOG_WARNING("Render.Vulkan", "S_TRAP instruction!");
        return;
    // Branches are block edges and conditions already; waits and hints mean nothing here.
    case GcnOpcode::S_SETPC_B64:
    case GcnOpcode::S_NOP:
    case GcnOpcode::S_ENDPGM:
    case GcnOpcode::S_BRANCH:
    case GcnOpcode::S_CBRANCH_SCC0:
    case GcnOpcode::S_CBRANCH_SCC1:
    case GcnOpcode::S_CBRANCH_VCCZ:
    case GcnOpcode::S_CBRANCH_VCCNZ:
    case GcnOpcode::S_CBRANCH_EXECZ:
    case GcnOpcode::S_CBRANCH_EXECNZ:
    case GcnOpcode::S_WAITCNT:
        return;
    default:
        UNREACHABLE();
    }
}

void Translator::S_GETPC_B64(const GcnInstruction& inst) {
    // Code-relative: the descriptor readers add the code address at draw time.
    const IR::ScalarReg dst{inst.dst[0].code};
    // Translate has already moved pc past this instruction, so the value is the position of the
    // next one, as GCN defines it.
    ir.SetScalarReg(dst, ir.GetPcLo(ir.Imm32(pc)));
    ir.SetScalarReg(dst + 1, ir.Imm32(0u));
}

void Translator::S_SENDMSG(const GcnInstruction& inst) {
    // Bits 0-3 give the type and bits 4-5 the operation: 0x22 is type 2 with operation 2 and emits
    // a vertex, 0x12 emits a primitive.
    const uint32_t message = static_cast<uint32_t>(inst.control & 0xFFFF);
    const uint32_t type = message & 0xF;
    if (type == 3) { // geometry done
        return;
    }
    if (type != 2) {
        UNREACHABLE();
    }
    switch ((message >> 4) & 3) {
    case 0:
        return;
    case 1:
        return ir.EmitPrimitive();
    case 2:
        return ir.EmitVertex();
    default:
        UNREACHABLE();
    }
}

} // namespace Shader

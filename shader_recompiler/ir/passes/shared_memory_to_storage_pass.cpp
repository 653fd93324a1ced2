// Shared memory that the device cannot hold as workgroup memory goes to a storage buffer: each
// workgroup's accesses land in its own slice of the shared size.
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/shared_memory_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;


uint32_t ElementShift(IR::Type width) {
    return width == IR::Type::U16 ? 1 : width == IR::Type::U64 ? 3 : 2;
}

void MoveToStorage(IR::Inst& inst, const IR::Value& h, uint32_t shared_size) {
    const Opcode op = inst.GetOpcode();
    IR::IREmitter ir{inst};
    const IR::BufferInstInfo none{};
    const IR::U32 group = ir.GetAttributeU32(IR::Attribute::WorkgroupIndex);
    const IR::U32 slice{ir.IMul(group, ir.Imm32(shared_size))};
    const IR::U32 base{ir.IAdd(IR::U32{inst.Arg(0)}, slice)};
    const IR::U32 address{ir.ShiftRightLogical(base, ir.Imm32(ElementShift(IR::SharedAccessWidth(op))))};
    const IR::Value value = inst.NumArgs() > 1 ? inst.Arg(1) : IR::Value{};
    IR::Value result;
    switch (op) {
    case Opcode::LoadSharedU16:
        result = ir.LoadBufferU16(h, address, none);
        break;
    case Opcode::LoadSharedU32:
        result = ir.LoadBufferU32(1, h, address, none);
        break;
    case Opcode::LoadSharedU64:
        result = ir.LoadBufferU64(h, address, none);
        break;
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(h, address, IR::U16{value}, none);
        return inst.Invalidate();
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, h, address, value, none);
        return inst.Invalidate();
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(h, address, IR::U64{value}, none);
        return inst.Invalidate();
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        result = ir.BufferAtomicIAdd(h, address, value, none);
        break;
    case Opcode::SharedAtomicISub32:
        result = ir.BufferAtomicISub32(h, address, value, none);
        break;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64:
        result = ir.BufferAtomicIMin(
            h, address, value, op == Opcode::SharedAtomicSMin32 || op == Opcode::SharedAtomicSMin64,
            none);
        break;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64:
        result = ir.BufferAtomicIMax(
            h, address, value, op == Opcode::SharedAtomicSMax32 || op == Opcode::SharedAtomicSMax64,
            none);
        break;
    case Opcode::SharedAtomicInc32:
        result = ir.BufferAtomicInc32(h, address, IR::U32{value}, none);
        break;
    case Opcode::SharedAtomicDec32:
        result = ir.BufferAtomicDec32(h, address, IR::U32{value}, none);
        break;
    case Opcode::SharedAtomicAnd32:
        result = ir.BufferAtomicAnd32(h, address, value, none);
        break;
    case Opcode::SharedAtomicOr32:
        result = ir.BufferAtomicOr32(h, address, value, none);
        break;
    case Opcode::SharedAtomicXor32:
        result = ir.BufferAtomicXor32(h, address, value, none);
        break;
    case Opcode::SharedAtomicCmpSwap32:
        result = ir.BufferAtomicCmpSwap32(h, address, value, inst.Arg(2), none);
        break;
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
        UNREACHABLE();
    default:
        // SharedAtomicCmpSwap64 (DS_CMPST_B64) and the 64-bit subtract and logic operations.
        UNREACHABLE_MSG("Shared memory moved to a storage buffer: no buffer form of {}", op);
    }
    inst.ReplaceUsesWith(result);
}

} // namespace

void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    Info& info = *program.info;
    if (info.hw_stage != HwStage::Compute) {
        return;
    }
    IR::Type widths = IR::Type::Void;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (IR::IsSharedMemoryOp(inst.GetOpcode())) {
                widths = widths | IR::SharedAccessWidth(inst.GetOpcode());
            }
        }
    }
    if (widths == IR::Type::Void) {
        return;
    }
    const uint32_t shared_size = runtime_info.cs_info.shared_memory_size;
    const bool single_width = std::popcount(static_cast<uint32_t>(widths)) == 1;
    if (shared_size <= profile.max_shared_memory_size &&
        (profile.supports_workgroup_explicit_memory_layout || single_width)) {
        return;
    }
    BufferBinding binding{};
    binding.used_types = widths;
    binding.buffer_kind = BufferKind::SharedMemory;
    binding.is_written = 1;
    const uint32_t index = static_cast<uint32_t>(info.buffers.size());
    info.buffers.push_back(binding);
    const IR::Value h{index};
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (IR::IsSharedMemoryOp(inst.GetOpcode())) {
                MoveToStorage(inst, h, shared_size);
            }
        }
    }
}

} // namespace Shader::Optimization

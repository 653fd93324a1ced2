// The two passes that close the sequence: the interpolated-integer fix of fragment shaders and
// the scan that records in Shader::Info what the SPIR-V backend must declare.
#include <atomic>
#include <cstdio>

#include "common/gpu_log.h"
#include "common/gpu_switches.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// One plus 2^-16 (0x3F800080): an interpolated value that lands a hair below an integer is
// nudged over it before truncation.
constexpr float kInterpolationNudge = 1.0000152587890625f;
constexpr uint32_t kReportedFixes = 32;

bool IsInterpolatedParam(const IR::Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    const IR::Inst* const producer = value.InstPtr();
    if (producer->GetOpcode() != Opcode::GetAttribute) {
        return false;
    }
    const IR::Attribute attr = producer->Arg(0).Attribute();
    return attr >= IR::Attribute::Param0 && attr <= IR::Attribute::Param31;
}

void AddBuffer(Info& info, IR::Type used_types, BufferKind kind, bool written) {
    BufferBinding binding{};
    binding.used_types = used_types;
    binding.buffer_kind = kind;
    binding.is_written = written ? 1 : 0;
    info.buffers.push_back(binding);
}

// A double made and used without a register pair between (a conversion to a double converted
// straight back) has no PackDouble2x32 or UnpackDouble2x32 to mark it.
bool HandlesDoubles(const IR::Inst& inst) {
    constexpr IR::Type kDoubles = IR::Type::F64 | IR::Type::F64x2 | IR::Type::F64x3 |
                                  IR::Type::F64x4;
    if ((inst.Type() & kDoubles) != IR::Type::Void) {
        return true;
    }
    const Opcode op = inst.GetOpcode();
    for (size_t i = 0; i < IR::NumArgsOf(op); ++i) {
        if ((IR::ArgTypeOf(op, i) & kDoubles) != IR::Type::Void) {
            return true;
        }
    }
    return false;
}

void Collect(Info& info, const IR::Inst& inst) {
    if (HandlesDoubles(inst)) {
        info.uses_fp64 = true;
    }
    if (IR::IsSharedMemoryOp(inst.GetOpcode())) {
        info.shared_types = info.shared_types | IR::SharedAccessWidth(inst.GetOpcode());
        info.uses_shared_int64_atomics |= IR::IsSharedAtomic64(inst.GetOpcode());
        return;
    }
    switch (inst.GetOpcode()) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        break;
    case Opcode::ReadConst:
        if (!info.has_readconst) {
            AddBuffer(info, IR::Type::U32, BufferKind::FlatUserData, false);
            info.has_readconst = true;
        }
        if (inst.Flags<uint32_t>() == 0) {
            info.readconst_kinds |= 3;
            info.uses_dma = true;
        }
        break;
    case Opcode::GetUserData:
        info.ud_mask |= 1u << (static_cast<uint32_t>(inst.Arg(0).ScalarReg()) % 32);
        break;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32: {
        const auto attr = static_cast<size_t>(inst.Arg(0).Attribute());
        const uint32_t comp = inst.Arg(1).U32();
        if (attr < info.loads.size() && comp < 8) {
            info.loads[attr] |= static_cast<uint8_t>(1u << comp);
        }
        break;
    }
    case Opcode::SetAttribute: {
        const auto attr = static_cast<size_t>(inst.Arg(0).Attribute());
        const uint32_t comp = inst.Arg(2).U32();
        if (attr < info.stores.size() && comp < 8) {
            info.stores[attr] |= static_cast<uint8_t>(1u << comp);
        }
        break;
    }
    case Opcode::GetPatch: {
        const auto p = static_cast<uint32_t>(inst.Arg(0).Patch());
        if (p >= 6) {
            info.patch_mask |= 1u << (((p - 6) / 4) % 32);
        }
        break;
    }
    case Opcode::SetPatch: {
        const auto p = static_cast<uint32_t>(inst.Arg(0).Patch());
        if (p <= 3) {
            info.stores_outer_tess_factors = true;
        } else if (p <= 5) {
            info.stores_inner_tess_factors = true;
        } else {
            info.patch_mask |= 1u << (((p - 6) / 4) % 32);
        }
        break;
    }
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        break;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_float_minmax = true;
        break;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = true;
        break;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = true;
        break;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        break;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        break;
    case Opcode::BitwiseXor32:
        info.uses_bitwise_xor = true;
        break;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.uses_image_gather = true;
        break;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.uses_image_query = true;
        break;
    case Opcode::ImageWrite:
        info.uses_image_write = true;
        break;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_float_minmax = true;
        break;
    case Opcode::LaneId:
        info.uses_lane_id = true;
        break;
    case Opcode::QuadBroadcast:
        info.uses_quad_broadcast = true;
        break;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_shuffle = true;
        break;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
        info.uses_group_ops = true;
        break;
    case Opcode::WriteLane:
        // The write compares each lane's own id with the lane written.
        info.uses_group_ops = true;
        info.uses_lane_id = true;
        break;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.uses_group_ops = true;
        info.uses_lane_id = true;
        break;
    case Opcode::Memtime:
        info.uses_memtime = true;
        break;
    default:
        break;
    }
}

// Shaders fixed so far in this process; compile threads count them together.
std::atomic<uint32_t> g_interpolated_integer_fixes{0};

} // namespace

uint32_t InterpolatedIntegerFixPass(IR::Program& program) {
    uint32_t count = 0;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            switch (inst.GetOpcode()) {
            case Opcode::FPFloor32:
            case Opcode::FPTrunc32:
            case Opcode::ConvertS32F32:
            case Opcode::ConvertU32F32:
                break;
            default:
                continue;
            }
            const IR::Value argument = inst.Arg(0);
            if (!IsInterpolatedParam(argument)) {
                continue;
            }
            IR::IREmitter ir{*block, IR::Block::InstructionList::s_iterator_to(inst)};
            inst.SetArg(0, ir.FPMul(IR::F32{argument}, ir.Imm32(kInterpolationNudge)));
            ++count;
        }
    }
    if (count != 0) {
        const uint32_t before =
            g_interpolated_integer_fixes.fetch_add(1, std::memory_order_relaxed);
        if (before < kReportedFixes) {
            const uint64_t hash = program.info != nullptr ? program.info->pgm_hash : 0;
            std::printf("Shader: interpolated integer fix, %u truncations in %016llx\n", count,
                        static_cast<unsigned long long>(hash));
            std::fflush(stdout);
        }
    }
    return count;
}

void CollectShaderInfoPass(IR::Program& program) {
    Info& info = *program.info;
    for (const IR::Block* const block : program.post_order_blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            Collect(info, inst);
        }
    }
    if (!Common::DirectMemoryAccess()) {
        info.uses_dma = false;
        info.readconst_kinds = 0;
        return;
    }
    if (info.uses_dma) {
        AddBuffer(info, IR::Type::U64, BufferKind::DmaPageTable, true);
        AddBuffer(info, IR::Type::U32, BufferKind::DmaFaultBuffer, true);
        LOG_ERROR("Render", "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Shader::Optimization

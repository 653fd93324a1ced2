// A console compute wave has 64 lanes; a host subgroup of s < 64 lanes holds a part of one.
// Each host subgroup writes its share into one 32-bit slot of a scratch area behind the
// shader's shared memory, and every invocation reads back the slots of its own wave. Lane
// masks then hold the wave's 64 bits, so whatever reads one lane's bit or names a lane does so
// by the lane's place in the wave (local invocation index mod 64), not in the host subgroup.
#include <bit>
#include <unordered_set>
#include <vector>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/thread_dependence.h"
#include "shader_recompiler/ir/passes/wave_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;

constexpr uint32_t kWaveLanes = 64;

bool IsLaneSource(const IR::Inst& inst) {
    return IsPerLaneSource(inst) || (inst.GetOpcode() == Opcode::GetAttributeU32 &&
                                     inst.Arg(0).Attribute() == IR::Attribute::LocalInvocationId);
}

// A ballot read as a whole mask (halves, bit counts, lane searches, copies into SGPRs). One
// only read back lane by lane needs no exchange: it stays the lane's own predicate.
bool HasMaskUser(const IR::Inst& inst) {
    for (const IR::Use& use : inst.Uses()) {
        if (use.user->GetOpcode() != Opcode::InverseBallot) {
            return true;
        }
    }
    return false;
}

// Rewritten wherever they are: per-lane arithmetic on the wave lane, with no exchange.
bool IsLaneLocal(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::WriteLane:
    case Opcode::InverseBallot:
    case Opcode::BallotFindLsb:
        return true;
    case Opcode::GetAttributeU32:
        return inst.Arg(0).Attribute() == IR::Attribute::SubgroupLtMask;
    default:
        return false;
    }
}

// Where the slots of the host subgroups live, for one workgroup and subgroup size.
struct ScratchLayout {
    uint32_t base;          // shared-memory size rounded up to 8 bytes
    uint32_t lane_bits;     // log2 of the host subgroup size
    uint32_t slot_bits;     // log2 of the slots of one wave
    uint32_t subgroups;     // host subgroups of the workgroup
    bool whole_waves;       // every wave of the workgroup has all its slots

    uint32_t Lanes() const {
        return 1u << lane_bits;
    }
};

class Wave64Rewriter {
public:
    explicit Wave64Rewriter(const ScratchLayout& layout_) : layout{layout_} {}

    void Rewrite(IR::Inst& inst) const {
        LOG_INFO("Render.Recompiler", "Lowering {} instruction for wave64", inst.GetOpcode());
        IR::IREmitter ir{inst};
        const IR::U32 index = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
        const IR::U32 lane = ir.BitwiseAnd(index, ir.Imm32(kWaveLanes - 1));
        IR::Value result;
        switch (inst.GetOpcode()) {
        case Opcode::Ballot:
            result = RewriteBallot(ir, inst, index);
            break;
        case Opcode::ReadLane:
            result = RewriteReadLane(ir, inst, index);
            break;
        case Opcode::WriteLane: {
            // Only the named lane of the wave (the lane select's low six bits) takes the value.
            const IR::U32 named = ir.BitwiseAnd(IR::U32{inst.Arg(2)}, ir.Imm32(kWaveLanes - 1));
            result = ir.Select(ir.IEqual(lane, named), inst.Arg(1), inst.Arg(0));
            break;
        }
        case Opcode::InverseBallot: {
            // The lane's bit of the mask, from the half that holds it.
            const IR::Value words = ir.UnpackUint2x32(IR::U64{inst.Arg(0)});
            const IR::U32 word{ir.Select(ir.ILessThan(lane, ir.Imm32(32u), false),
                                         ir.CompositeExtract(words, 0),
                                         ir.CompositeExtract(words, 1))};
            const IR::U32 bit = ir.BitwiseAnd(
                ir.ShiftRightLogical(word, ir.BitwiseAnd(lane, ir.Imm32(31u))), ir.Imm32(1u));
            result = ir.INotEqual(bit, ir.Imm32(0u));
            break;
        }
        case Opcode::BallotFindLsb:
            result = FindLowestLane(ir, IR::U64{inst.Arg(0)});
            break;
        default: {
            // The lower-lanes mask of the wave: (1 << (index mod 64)) - 1, one half of it.
            const IR::U64 below = ir.ISub(ir.ShiftLeftLogical(ir.Imm64(uint64_t{1}), lane),
                                          ir.Imm64(uint64_t{1}));
            result = ir.CompositeExtract(ir.UnpackUint2x32(below), inst.Arg(1).U32());
            break;
        }
        }
        inst.ReplaceUsesWith(result);
        inst.Invalidate();
    }

private:
    IR::U32 Slot(IR::IREmitter& ir, const IR::U32& index) const {
        const IR::U32 subgroup = ir.ShiftRightLogical(index, ir.Imm32(layout.lane_bits));
        return ir.IAdd(ir.Imm32(layout.base), ir.ShiftLeftLogical(subgroup, ir.Imm32(2u)));
    }

    // The first slot of the invocation's wave.
    IR::U32 WaveBase(IR::IREmitter& ir, const IR::U32& index) const {
        const IR::U32 wave = ir.ShiftRightLogical(index, ir.Imm32(6u));
        return ir.IAdd(ir.Imm32(layout.base),
                       ir.ShiftLeftLogical(wave, ir.Imm32(layout.slot_bits + 2)));
    }

    // Slot i of the wave, 0 where the wave has no such host subgroup (a last, partial wave):
    // no lane there, as no lane of the console wave would be active.
    IR::U32 LoadSlot(IR::IREmitter& ir, const IR::U32& wave_base, const IR::U32& index,
                     uint32_t i) const {
        const IR::U32 value{ir.LoadShared(32, false, ir.IAdd(wave_base, ir.Imm32(i * 4)))};
        if (layout.whole_waves) {
            return value;
        }
        const IR::U32 first = ir.ShiftLeftLogical(ir.ShiftRightLogical(index, ir.Imm32(6u)),
                                                  ir.Imm32(layout.slot_bits));
        const IR::U1 exists =
            ir.ILessThan(ir.IAdd(first, ir.Imm32(i)), ir.Imm32(layout.subgroups), false);
        return IR::U32{ir.Select(exists, value, ir.Imm32(0u))};
    }

    IR::U64 LoadWaveMask(IR::IREmitter& ir, const IR::U32& slot, const IR::U32& index) const {
        if (layout.lane_bits == 5 && layout.whole_waves) {
            // The 64-bit load reads the 8-byte unit of the wave: both slots, low one first.
            return IR::U64{ir.LoadShared(64, false, slot)};
        }
        const IR::U32 wave_base = WaveBase(ir, index);
        const uint32_t per_half = 32 >> layout.lane_bits;
        IR::U32 halves[2];
        for (uint32_t half = 0; half < 2; ++half) {
            IR::U32 word = LoadSlot(ir, wave_base, index, half * per_half);
            for (uint32_t i = 1; i < per_half; ++i) {
                const IR::U32 part = LoadSlot(ir, wave_base, index, half * per_half + i);
                word = ir.BitwiseOr(word, ir.ShiftLeftLogical(part, ir.Imm32(i * layout.Lanes())));
            }
            halves[half] = word;
        }
        return ir.PackUint2x32(ir.CompositeConstruct(halves[0], halves[1]));
    }

    IR::Value RewriteBallot(IR::IREmitter& ir, const IR::Inst& inst,
                            const IR::U32& index) const {
        const IR::U64 host = ir.Ballot(IR::U1{inst.Arg(0)});
        const IR::U32 low{ir.CompositeExtract(ir.UnpackUint2x32(host), 0)};
        const IR::U32 slot = Slot(ir, index);
        ir.WriteShared(32, low, slot);
        ir.Barrier();
        const IR::U64 mask = LoadWaveMask(ir, slot, index);
        ir.Barrier();
        return mask;
    }

    // The lowest set bit of a 64-bit mask, or 0xFFFFFFFF when none is set. The subgroup's own
    // search would only look at as many bits as the host subgroup has lanes.
    static IR::U32 FindLowestLane(IR::IREmitter& ir, const IR::U64& mask) {
        const IR::Value words = ir.UnpackUint2x32(mask);
        const IR::U32 low{ir.CompositeExtract(words, 0)};
        const IR::U32 high{ir.CompositeExtract(words, 1)};
        const IR::U32 in_high{ir.Select(ir.INotEqual(high, ir.Imm32(0u)),
                                        ir.IAdd(ir.FindILsb(high), ir.Imm32(32u)),
                                        ir.Imm32(0xFFFFFFFFu))};
        return IR::U32{
            ir.Select(ir.INotEqual(low, ir.Imm32(0u)), ir.FindILsb(low), in_high)};
    }

    IR::Value RewriteReadLane(IR::IREmitter& ir, const IR::Inst& inst,
                              const IR::U32& index) const {
        if (!inst.Arg(1).IsImmediate()) {
            return RewriteReadDynamicLane(ir, inst, index);
        }
        const uint32_t lane = inst.Arg(1).U32();
        const IR::U32 value =
            ir.ReadLane(IR::U32{inst.Arg(0)}, ir.Imm32(lane & (layout.Lanes() - 1)));
        const IR::U32 slot = Slot(ir, index);
        ir.WriteShared(32, value, slot);
        ir.Barrier();
        // The slot of the host subgroup that holds the lane, within this wave.
        const uint32_t offset = ((lane & (kWaveLanes - 1)) >> layout.lane_bits) * 4;
        IR::U32 wave_base;
        if (layout.lane_bits == 5) {
            wave_base = ir.BitwiseAnd(slot, ir.Imm32(~7u));
        } else {
            wave_base = WaveBase(ir, index);
        }
        const IR::U32 result{ir.LoadShared(32, false, ir.IAdd(wave_base, ir.Imm32(offset)))};
        ir.Barrier();
        return result;
    }

    // A lane named by a value the same in the whole wave (an SGPR, the first active lane):
    // every host subgroup reads its lane of that number, and the one holding it is read back.
    IR::Value RewriteReadDynamicLane(IR::IREmitter& ir, const IR::Inst& inst,
                                     const IR::U32& index) const {
        const IR::U32 lane = ir.BitwiseAnd(IR::U32{inst.Arg(1)}, ir.Imm32(kWaveLanes - 1));
        const IR::U32 value = ir.ReadLane(
            IR::U32{inst.Arg(0)}, ir.BitwiseAnd(lane, ir.Imm32(layout.Lanes() - 1)));
        const IR::U32 slot = Slot(ir, index);
        ir.WriteShared(32, value, slot);
        ir.Barrier();
        const IR::U32 holder = ir.ShiftRightLogical(lane, ir.Imm32(layout.lane_bits));
        const IR::U32 address =
            ir.IAdd(WaveBase(ir, index), ir.ShiftLeftLogical(holder, ir.Imm32(2u)));
        const IR::U32 result{ir.LoadShared(32, false, address)};
        ir.Barrier();
        return result;
    }

    ScratchLayout layout;
};

uint32_t RoundUp(uint32_t value, uint32_t unit) {
    return (value + unit - 1) / unit * unit;
}

} // namespace

std::vector<IR::Block*> FindUniformBlocks(const IR::AbstractSyntaxList& syntax_list) {
    struct OpenIf {
        const IR::Block* merge;
        bool non_uniform;
    };
    std::vector<OpenIf> ifs;
    std::vector<const IR::Block*> loops;
    uint32_t open_non_uniform = 0;
    std::vector<IR::Block*> uniform;
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        switch (node.type) {
        case NodeType::Block:
            if (open_non_uniform == 0 && loops.empty()) {
                uniform.push_back(node.data.block);
            }
            break;
        case NodeType::If: {
            const bool non_uniform = DependsOnThreadSource(node.data.if_node.cond, IsLaneSource);
            ifs.push_back({node.data.if_node.merge, non_uniform});
            open_non_uniform += non_uniform ? 1 : 0;
            break;
        }
        case NodeType::EndIf:
            ASSERT_MSG(!ifs.empty() && ifs.back().merge == node.data.end_if.merge,
                       "FindUniformBlocks: EndIf does not close the innermost If");
            open_non_uniform -= ifs.back().non_uniform ? 1 : 0;
            ifs.pop_back();
            break;
        case NodeType::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case NodeType::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!ifs.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    const uint32_t lanes = profile.subgroup_size;
    const auto& cs = runtime_info.cs_info;
    const uint32_t workgroup = cs.workgroup_size[0] * cs.workgroup_size[1] * cs.workgroup_size[2];
    // A subgroup size of 0 is a profile made without a device; one of 64 or more holds whole
    // waves, and a workgroup within one host subgroup sees every lane of its wave.
    if (program.info->hw_stage != HwStage::Compute || lanes == 0 || lanes >= kWaveLanes ||
        workgroup <= lanes) {
        return;
    }
    if (!std::has_single_bit(lanes)) {
        LOG_ERROR("Render.Recompiler",
                  "Host subgroups of {} lanes cannot hold parts of 64-lane waves; wave-wide "
                  "operations stay per subgroup",
                  lanes);
        return;
    }
    const std::vector<IR::Block*> uniform_list = FindUniformBlocks(program.syntax_list);
    const std::unordered_set<const IR::Block*> uniform(uniform_list.begin(), uniform_list.end());
    std::vector<IR::Inst*> collected;
    bool exchanges = false; // some rewrite goes through the scratch slots
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (IsLaneLocal(inst)) {
                collected.push_back(&inst);
                continue;
            }
            const bool wave_wide =
                (op == Opcode::Ballot && HasMaskUser(inst)) || op == Opcode::ReadLane;
            if (!wave_wide) {
                continue;
            }
            if (uniform.contains(block)) {
                collected.push_back(&inst);
                exchanges = true;
            } else {
                LOG_WARNING("Render.Recompiler", "{} instruction in non uniform control flow",
                            op);
            }
        }
    }
    if (collected.empty()) {
        return;
    }
    const ScratchLayout layout{
        .base = RoundUp(cs.shared_memory_size, 8),
        .lane_bits = static_cast<uint32_t>(std::countr_zero(lanes)),
        .slot_bits = static_cast<uint32_t>(std::countr_zero(kWaveLanes / lanes)),
        .subgroups = (workgroup + lanes - 1) / lanes,
        .whole_waves = workgroup % kWaveLanes == 0,
    };
    if (exchanges) {
        program.info->extra_shared_memory =
            layout.base + RoundUp(workgroup, kWaveLanes) / lanes * 4 - cs.shared_memory_size;
    }
    const Wave64Rewriter rewriter{layout};
    for (IR::Inst* const inst : collected) {
        rewriter.Rewrite(*inst);
    }
}

} // namespace Shader::Optimization

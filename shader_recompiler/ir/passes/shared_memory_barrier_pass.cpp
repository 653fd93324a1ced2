// A 64-invocation console workgroup is one wave in lockstep, so its shared-memory exchanges
// carry no barriers; a host may split it, and then each read and write phase needs one. The
// workgroup barriers go only where every invocation arrives: conditions on anything that can
// differ between lanes (ids, memory reads) keep them out of the branch, at its merge.
#include <unordered_set>
#include "common/assert.h"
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

bool IsSharedLoad(Opcode op) {
    return op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
           op == Opcode::LoadSharedU64;
}

bool IsSharedStore(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 ||
        op == Opcode::WriteSharedU64) {
        return true;
    }
    // Global-data-share atomics (flags bit 0) leave the workgroup's memory alone.
    return op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64 &&
           (inst.Flags() & 1) == 0;
}

void EmitBarrier(IR::IREmitter ir, Opcode barrier) {
    if (barrier == Opcode::Barrier) {
        ir.Barrier();
    } else {
        ir.SubgroupBarrier();
    }
}

// A barrier between every change of direction, and one after the block's last access so
// that the next block's accesses see it. (In front of the block's last instruction would
// leave a block that ends in a store unseparated from the next block's read.)
void ScanBlock(IR::Block& block, Opcode barrier) {
    enum class Access { None, Read, Write };
    Access last = Access::None;
    IR::Block::iterator last_access = block.end();
    for (auto it = block.begin(); it != block.end(); ++it) {
        IR::Inst& inst = *it;
        if (IsSharedLoad(inst.GetOpcode())) {
            if (last == Access::Write) {
                EmitBarrier(IR::IREmitter{inst}, barrier);
            }
            last = Access::Read;
            last_access = it;
        } else if (IsSharedStore(inst)) {
            if (last == Access::Read) {
                EmitBarrier(IR::IREmitter{inst}, barrier);
            }
            last = Access::Write;
            last_access = it;
        }
    }
    if (last != Access::None) {
        EmitBarrier(IR::IREmitter{block, std::next(last_access)}, barrier);
    }
}

void BarrierAtMergeStart(IR::Block& merge) {
    auto it = merge.begin();
    while (it != merge.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    IR::IREmitter{merge, it}.Barrier();
}

class DivergenceTest {
public:
    explicit DivergenceTest(const std::array<uint32_t, 3>& workgroup_size)
        : size{workgroup_size} {}

    bool operator()(const IR::U1& cond) const {
        return DependsOnThreadSource(cond, [this](const IR::Inst& inst) {
            if (IsPerLaneSource(inst)) {
                return true;
            }
            if (inst.GetOpcode() != Opcode::GetAttributeU32 ||
                inst.Arg(0).Attribute() != IR::Attribute::LocalInvocationId) {
                return false;
            }
            const uint32_t component = inst.Arg(1).U32();
            return component < 3 && size[component] > 1;
        });
    }

private:
    std::array<uint32_t, 3> size;
};

// Workgroup barriers are legal only where every invocation arrives: never inside an if on
// the invocation id, nor inside a loop that invocations leave at different times.
void PlaceWorkgroupBarriers(IR::Program& program, const DivergenceTest& divergent) {
    std::unordered_set<const IR::Block*> divergent_loop_merges;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == NodeType::Break && divergent(node.data.break_node.cond)) {
            divergent_loop_merges.insert(node.data.break_node.merge);
        } else if (node.type == NodeType::Repeat && divergent(node.data.repeat.cond)) {
            divergent_loop_merges.insert(node.data.repeat.merge);
        }
    }
    std::unordered_set<const IR::Block*> divergent_if_merges;
    uint32_t depth = 0;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case NodeType::If:
            if (divergent(node.data.if_node.cond)) {
                if (depth == 0) {
                    BarrierAtMergeStart(*node.data.if_node.merge);
                }
                divergent_if_merges.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case NodeType::EndIf:
            if (divergent_if_merges.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case NodeType::Loop:
            if (divergent_loop_merges.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case NodeType::Repeat:
            if (!divergent_loop_merges.contains(node.data.repeat.merge)) {
                break;
            }
            ASSERT_MSG(depth != 0, "Divergent loop closed by a Repeat the walk never entered");
            if (depth == 1) {
                BarrierAtMergeStart(*node.data.repeat.merge);
                depth = 0;
            } else {
                --depth;
            }
            break;
        case NodeType::Block:
            if (depth == 0) {
                ScanBlock(*node.data.block, Opcode::Barrier);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    if (program.info->hw_stage != HwStage::Compute ||
        runtime_info.cs_info.shared_memory_size == 0) {
        return;
    }
    const std::array<uint32_t, 3>& size = runtime_info.cs_info.workgroup_size;
    const uint32_t invocations = size[0] * size[1] * size[2];
    // A host subgroup narrower than the wave splits it, and the console code's exchanges
    // without S_BARRIER then cross subgroups; a wider one holds the whole workgroup.
    const uint32_t host_lanes = profile.subgroup_size;
    const bool splits_waves = host_lanes != 0 && host_lanes < 64 && invocations > host_lanes;
    if ((invocations == 64 && profile.needs_workgroup_barriers) || splits_waves) {
        PlaceWorkgroupBarriers(program, DivergenceTest{size});
        return;
    }
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == NodeType::Block) {
            ScanBlock(*node.data.block, Opcode::SubgroupBarrier);
        }
    }
}

} // namespace Shader::Optimization

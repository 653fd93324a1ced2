#pragma once
// Whether a value can differ between the invocations of a workgroup: the passes that place
// barriers or exchange data through shared memory need every invocation to reach them.
#include <deque>
#include <unordered_set>
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Optimization {

// True when the value is an instruction that is, or reaches through its operands (phi
// operands included), an instruction for which `is_source` holds. Breadth first, each
// instruction visited once, so loops of phis end. An immediate reaches nothing.
template <typename Predicate>
bool DependsOnThreadSource(const IR::Value& value, Predicate&& is_source) {
    if (value.IsImmediate() || value.IsEmpty()) {
        return false;
    }
    std::unordered_set<const IR::Inst*> visited;
    std::deque<const IR::Inst*> queue{value.InstPtr()};
    visited.insert(value.InstPtr());
    while (!queue.empty()) {
        const IR::Inst* const inst = queue.front();
        queue.pop_front();
        if (is_source(*inst)) {
            return true;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const IR::Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && !arg.IsEmpty() && visited.insert(arg.InstPtr()).second) {
                queue.push_back(arg.InstPtr());
            }
        }
    }
    return false;
}

// Instructions whose result may differ between invocations whatever their operands: lane
// numbers, a lane's bit of a mask, and reads and atomics of memory, whose addresses are the
// lanes' own. (The local invocation id is left to the caller, which may know a dimension of
// size 1.) Values only from these through immediates, user data, scalar loads and the
// workgroup id are the same in every invocation.
inline bool IsPerLaneSource(const IR::Inst& inst) {
    using IR::Opcode;
    const Opcode op = inst.GetOpcode();
    const auto in = [op](Opcode first, Opcode last) { return op >= first && op <= last; };
    if (op == Opcode::GetAttributeU32) {
        const IR::Attribute attribute = inst.Arg(0).Attribute();
        return attribute == IR::Attribute::LocalInvocationIndex ||
               attribute == IR::Attribute::GlobalInvocationId ||
               attribute == IR::Attribute::SubgroupLtMask;
    }
    return op == Opcode::LaneId || op == Opcode::InverseBallot || op == Opcode::DataAppend ||
           op == Opcode::DataConsume || in(Opcode::LoadSharedU16, Opcode::LoadSharedU64) ||
           in(Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) ||
           in(Opcode::LoadBufferU8, Opcode::LoadBufferFormatF32) ||
           in(Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageSampleRaw, Opcode::ImageAtomicCmpSwap32);
}

} // namespace Shader::Optimization

#pragma once
// Whether a value can differ between the invocations of a workgroup: the passes that place
// barriers or exchange data through shared memory need every invocation to reach them.
#include <deque>
#include <unordered_set>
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

} // namespace Shader::Optimization

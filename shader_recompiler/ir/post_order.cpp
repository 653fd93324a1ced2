/*
 * Lists the blocks of a control flow graph depth first, using an explicit stack so that deep
 * graphs do not exhaust the call stack.
 */
#include "shader_recompiler/ir/post_order.h"
#include <algorithm>
#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>

namespace Shader::IR {

BlockList PostOrder(Block* entry) {
    boost::container::small_vector<Block*, 16> stack;
    boost::container::flat_set<Block*> visited;
    BlockList result;

    visited.insert(entry);
    stack.push_back(entry);
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        const auto successors = block->ImmSuccessors();
        const auto next = std::find_if(successors.begin(), successors.end(),
                                       [&](Block* successor) { return !visited.contains(successor); });
        if (next != successors.end()) {
            // Marked when pushed, so a back edge cannot push a block twice.
            visited.insert(*next);
            // The block waits below its successor and is searched again afterwards. For A to B and
            // C, both to D, the result is D, B, C, A.
            stack.push_back(block);
            stack.push_back(*next);
            continue;
        }
        block->SetPostOrderNumber(static_cast<uint32_t>(result.size()));
        result.push_back(block);
    }
    return result;
}

} // namespace Shader::IR

#pragma once
// The basic blocks of one decoded shader, linked by their branches, with every region that
// runs under a narrowed EXEC mask split into a block of its own so that it can be skipped
// when no lane is active. Addresses are byte offsets from the first instruction.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <boost/intrusive/set.hpp>
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/object_pool.h"

namespace Shader {

namespace IR {
class Block;
}

enum class EndClass : uint32_t {
    Branch = 0, // successors in branch_true / branch_false
    Exit = 1,   // program end
};

struct FlowBlock : boost::intrusive::set_base_hook<
                       boost::intrusive::link_mode<boost::intrusive::normal_link>> {
    uint32_t begin = 0;
    uint32_t end = 0;         // just past the last instruction
    uint32_t begin_index = 0;
    uint32_t end_index = 0;   // inclusive
    uint32_t num_predecessors = 0;
    IR::Condition cond = IR::Condition::False; // when branch_true is taken
    GcnInstruction end_inst{};
    EndClass end_class = EndClass::Branch;
    FlowBlock* branch_true = nullptr;
    FlowBlock* branch_false = nullptr; // null for cond True
    IR::Block* ir = nullptr;
    bool is_dummy = false; // placeholder made by the structuring pass

    // An entry block made ahead of a first block that has predecessors holds no instruction:
    // begin == end, and begin_index is end_index + 1 so that an inclusive walk visits nothing.
    bool IsEmpty() const {
        return begin == end;
    }
    uint32_t NumInstructions() const {
        return IsEmpty() ? 0 : end_index - begin_index + 1;
    }

    // By begin, and the empty entry block before the block that shares its address.
    friend bool operator<(const FlowBlock& a, const FlowBlock& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    }
};

using FlowBlockPool = IR::ObjectPool<FlowBlock>;

class ControlFlowGraph {
public:
    using BlockSet = boost::intrusive::set<FlowBlock, boost::intrusive::constant_time_size<true>>;

    // Builds the whole graph. Bad input (a branch target inside an instruction or outside the
    // code, an unrecognised S_SETPC_B64, a fork or join at a block end) stops the process.
    ControlFlowGraph(FlowBlockPool& block_pool, std::span<const GcnInstruction> inst_list);

    ControlFlowGraph(const ControlFlowGraph&) = delete;
    ControlFlowGraph& operator=(const ControlFlowGraph&) = delete;

    // Index of the first instruction starting at or after the address.
    uint32_t GetIndex(uint32_t address) const;

    // Graphviz text of the graph, for debugging.
    std::string RenderDot() const;

    std::span<const uint32_t> IndexToPc() const {
        return index_to_pc;
    }

    // The pool the blocks live in; later passes take their placeholder blocks from it.
    FlowBlockPool& BlockPool() {
        return block_pool;
    }

    // In ascending order of begin; the blocks live in the caller's pool.
    BlockSet blocks;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    void RemoveUnreachableBlocks();
    void AddEntryBlock();

    uint32_t SetPcTargetOrStop(uint32_t index) const;
    void CheckBranchTarget(uint32_t target, uint32_t index) const;
    FlowBlock& BlockAt(uint32_t address);
    // Handles the scope over [first_candidate, last_candidate]; true when the block was split.
    bool HandleScope(FlowBlock& block, uint32_t first_candidate, uint32_t last_candidate);
    void SplitBlock(FlowBlock& block, uint32_t first, uint32_t last);

    FlowBlockPool& block_pool;
    std::span<const GcnInstruction> inst_list;
    std::vector<uint32_t> index_to_pc;
    std::vector<uint32_t> labels;
    std::vector<FlowBlock*> label_blocks; // the block beginning at each label
};

// The target of the S_SETPC_B64 at index when the three instructions before it build it
// from S_GETPC_B64 and a literal offset; no value for any other pattern.
std::optional<uint32_t> ResolveSetPcTarget(std::span<const GcnInstruction> inst_list,
                                           uint32_t index, std::span<const uint32_t> index_to_pc);

} // namespace Shader

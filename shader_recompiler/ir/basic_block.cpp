/*
 * Builds the contents of a block and the edges between blocks. Instructions are created in the
 * shared pool and then linked into the block's intrusive list, so the list holds no copies and the
 * pool must outlive the links. Each edge is stored twice, as a successor of one block and a
 * predecessor of the other.
 */
#include "shader_recompiler/ir/basic_block.h"
#include <algorithm>
#include "common/assert.h"

namespace Shader::IR {

Block::Block(ObjectPool<Inst>& inst_pool_) : inst_pool{&inst_pool_} {}

Block::~Block() {
    instructions.clear();
}

Block::iterator Block::PrependNewInst(iterator position, Opcode op, std::span<const Value> args,
                                      uint64_t flags) {
    Inst* const inst = inst_pool->Create(op, flags);
    inst->SetParent(this);
    const iterator result = instructions.insert(position, *inst);
    ++num_instructions;
    if (inst->NumArgs() != args.size()) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    for (size_t index = 0; index < args.size(); ++index) {
        inst->SetArg(index, args[index]);
    }
    return result;
}

Block::iterator Block::PrependInstCopy(iterator position, const Inst& base) {
    Inst* const inst = inst_pool->Create(base);
    inst->SetParent(this);
    const iterator result = instructions.insert(position, *inst);
    ++num_instructions;
    return result;
}

void Block::AddBranch(Block* target) {
    // Both ends are searched because ClearEdges empties the lists of one block only, so an edge
    // may survive at its other end.
    if (std::find(imm_successors.begin(), imm_successors.end(), target) != imm_successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    const auto& target_preds = target->imm_predecessors;
    if (std::find(target_preds.begin(), target_preds.end(), this) != target_preds.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors.push_back(target);
    target->imm_predecessors.push_back(this);
}

} // namespace Shader::IR

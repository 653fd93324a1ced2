#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <vector>
#include <boost/intrusive/list.hpp>
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader {
struct FlowBlock;
}

namespace Shader::IR {

class Block;
using BlockList = std::vector<Block*>;

// Blocks and instructions of one compilation; owned by the compiling caller.
struct Pools {
    static constexpr size_t kInstChunkSize = 8192;
    static constexpr size_t kBlockChunkSize = 32;

    ObjectPool<Inst> inst_pool{kInstChunkSize};
    ObjectPool<Block> block_pool{kBlockChunkSize};

    // Blocks go first: their lists still link instructions of the other pool.
    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

class Block {
public:
    using InstructionList = boost::intrusive::list<Inst, boost::intrusive::constant_time_size<false>>;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    explicit Block(ObjectPool<Inst>& inst_pool);
    // Unlinks the instructions; the pool still owns and destroys them.
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Creates an instruction before the position and records its arguments'
    // uses; the argument count must match the opcode (0 for a phi).
    iterator PrependNewInst(iterator position, Opcode op, std::span<const Value> args,
                            uint64_t flags = 0);
    iterator PrependNewInst(iterator position, Opcode op, std::initializer_list<Value> args = {},
                            uint64_t flags = 0) {
        return PrependNewInst(position, op, std::span<const Value>{args.begin(), args.size()},
                              flags);
    }
    iterator AppendNewInst(Opcode op, std::initializer_list<Value> args = {}) {
        return PrependNewInst(end(), op, args, 0);
    }
    iterator PrependInstCopy(iterator position, const Inst& base);

    // Adds the edge this -> target; a repeated edge stops the process.
    void AddBranch(Block* target);

    InstructionList& Instructions() {
        return instructions;
    }
    const InstructionList& Instructions() const {
        return instructions;
    }
    bool empty() const {
        return instructions.empty();
    }
    iterator begin() {
        return instructions.begin();
    }
    const_iterator begin() const {
        return instructions.begin();
    }
    iterator end() {
        return instructions.end();
    }
    const_iterator end() const {
        return instructions.end();
    }
    reverse_iterator rbegin() {
        return instructions.rbegin();
    }
    reverse_iterator rend() {
        return instructions.rend();
    }
    Inst& front() {
        return instructions.front();
    }
    Inst& back() {
        return instructions.back();
    }

    // Counts insertions; passes that unlink an instruction decrease it.
    uint32_t NumInstructions() const {
        return num_instructions;
    }
    void SetNumInstructions(uint32_t count) {
        num_instructions = count;
    }

    std::span<Block* const> ImmPredecessors() const {
        return imm_predecessors;
    }
    std::span<Block* const> ImmSuccessors() const {
        return imm_successors;
    }
    // Used when the structured list is rebuilt.
    void ClearEdges() {
        imm_predecessors.clear();
        imm_successors.clear();
    }

    Block* ImmDominator() const {
        return imm_dominator;
    }
    void SetImmDominator(Block* block) {
        imm_dominator = block;
    }
    const BlockList& DomFrontier() const {
        return dom_frontier;
    }
    BlockList& DomFrontier() {
        return dom_frontier;
    }
    uint32_t PostOrderNumber() const {
        return post_order_number;
    }
    void SetPostOrderNumber(uint32_t number) {
        post_order_number = number;
    }

    const Value& RegDefinition(uint32_t slot) const {
        return reg_defs.at(slot);
    }
    void SetRegDefinition(uint32_t slot, const Value& value) {
        reg_defs.at(slot) = value;
    }
    void ClearRegDefinitions() {
        reg_defs.fill(Value{});
    }

    const Value& Cond() const {
        return cond;
    }
    void SetCond(const Value& value) {
        cond = value;
    }
    FlowBlock* CfgBlock() const {
        return cfg_block;
    }
    void SetCfgBlock(FlowBlock* block) {
        cfg_block = block;
    }
    uint32_t Definition() const {
        return definition;
    }
    void SetDefinition(uint32_t id) {
        definition = id;
    }

private:
    std::array<Value, kNumRegSlots> reg_defs{};
    FlowBlock* cfg_block{};
    Value cond;
    ObjectPool<Inst>* inst_pool;
    uint32_t num_instructions{};
    InstructionList instructions;
    Block* imm_dominator{};
    BlockList dom_frontier;
    uint32_t post_order_number{};
    BlockList imm_predecessors;
    BlockList imm_successors;
    uint32_t definition{};
};

using BlockNumbering = std::map<const Block*, size_t>;
using InstNumbering = std::map<const Inst*, size_t>;

// The text of one block: a header line naming its predecessors, then one line
// per instruction. Instructions get numbers from the shared numbering as they
// are first met; unnumbered blocks print a placeholder.
std::string DumpBlock(const Block& block, const BlockNumbering& block_numbers,
                      InstNumbering& inst_numbers, size_t& inst_index);
// Convenience: numbers only this block (as 0) and its own instructions.
std::string DumpBlock(const Block& block);

} // namespace Shader::IR

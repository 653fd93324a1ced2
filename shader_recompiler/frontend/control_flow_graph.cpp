/*
 * Turns a decoded GCN instruction list into basic blocks with successor edges. Branches first
 * yield a sorted list of label addresses, consecutive labels become blocks, and the last
 * instruction of a block decides its edges. Blocks are then split where EXEC is narrowed, so that
 * lane-dependent work sits behind an Execnz branch. Finally, dead blocks are dropped and an empty
 * entry is added if something branches to the first block. The steps share index_to_pc, which maps
 * an instruction index to its address and ends with the address just past the code.
 */
#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>
#include <unordered_set>
#include <fmt/format.h>
#include "common/assert.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader {
namespace {

struct BeginOf {
    bool operator()(uint32_t address, const FlowBlock& block) const {
        return address < block.begin;
    }
    bool operator()(const FlowBlock& block, uint32_t address) const {
        return block.begin < address;
    }
};

// The default covers unconditional branches as well as instructions that do not branch, so a block
// cut short by a label starts out as True. V_CMPX maps to Execnz because it writes EXEC;
// LinkBlocks resets that to True when the instruction merely ends a block before a label.
IR::Condition BranchCondition(const GcnInstruction& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    switch (inst.opcode) {
    case GcnOpcode::S_CBRANCH_SCC0:
        return IR::Condition::Scc0;
    case GcnOpcode::S_CBRANCH_SCC1:
        return IR::Condition::Scc1;
    case GcnOpcode::S_CBRANCH_VCCZ:
        return IR::Condition::Vccz;
    case GcnOpcode::S_CBRANCH_VCCNZ:
        return IR::Condition::Vccnz;
    case GcnOpcode::S_CBRANCH_EXECZ:
        return IR::Condition::Execz;
    case GcnOpcode::S_CBRANCH_EXECNZ:
        return IR::Condition::Execnz;
    default:
        return IR::Condition::True;
    }
}

// Tells which instructions may stay outside a divergence scope. HandleScope trims these from both
// ends of a candidate range, while those between two EXEC-dependent instructions go into the scope
// with them.
bool IgnoresExec(const GcnInstruction& inst) {
    switch (inst.category) {
    case GcnCategory::ScalarALU:
    case GcnCategory::ScalarMemory:
    case GcnCategory::FlowControl:
        return true;
    default:
        // An export with the valid mask acts on every lane: those outside EXEC are discarded,
        // so it must not sit inside the scope that only EXEC lanes enter.
        return inst.opcode == GcnOpcode::V_READLANE_B32 ||
               inst.opcode == GcnOpcode::V_WRITELANE_B32 ||
               inst.opcode == GcnOpcode::V_READFIRSTLANE_B32 ||
               (inst.opcode == GcnOpcode::EXP && ((inst.control >> 12) & 1) != 0);
    }
}

bool WritesExec(const GcnInstruction& inst) {
    return inst.dst_count > 0 && inst.dst[0].kind == GcnOperandKind::ExecLo;
}

// S_AND_SAVEEXEC_B64 needs no destination check, since it writes EXEC implicitly and its operand
// receives the old mask. S_ANDN2_B64 opens a scope only when EXEC is its destination; it then also
// counts as a closer, as when an else side follows a then side.
bool OpensScope(const GcnInstruction& inst) {
    return inst.opcode == GcnOpcode::S_AND_SAVEEXEC_B64 ||
           (inst.opcode == GcnOpcode::S_ANDN2_B64 && WritesExec(inst)) || inst.IsCmpx();
}

bool ClosesScope(const GcnInstruction& inst) {
    return ((inst.opcode == GcnOpcode::S_MOV_B64 || inst.opcode == GcnOpcode::S_ANDN2_B64) &&
            WritesExec(inst)) ||
           inst.opcode == GcnOpcode::S_ENDPGM || inst.opcode == GcnOpcode::S_CBRANCH_EXECZ;
}

} // namespace

// Recognises a PC-relative jump by its S_GETPC_B64 three instructions back and the literal
// S_ADD_U32 or S_SUB_U32 two back, with the same register running through to the jump. Another
// shape gives nullopt. Only the address of an earlier instruction is read, so this works while
// EmitLabels is still filling index_to_pc.
std::optional<uint32_t> ResolveSetPcTarget(std::span<const GcnInstruction> inst_list,
                                           uint32_t index, std::span<const uint32_t> index_to_pc) {
    // Also keeps index - 3 below from wrapping around.
    if (index < 3 || index >= inst_list.size()) {
        return std::nullopt;
    }
    const GcnInstruction& getpc = inst_list[index - 3];
    const GcnInstruction& add = inst_list[index - 2];
    const GcnInstruction& setpc = inst_list[index];
    if (getpc.opcode != GcnOpcode::S_GETPC_B64) {
        return std::nullopt;
    }
    const uint32_t reg = getpc.dst[0].code;
    if ((add.opcode != GcnOpcode::S_ADD_U32 && add.opcode != GcnOpcode::S_SUB_U32) ||
        add.dst[0].code != reg || add.src_count <= 1 ||
        add.src[1].kind != GcnOperandKind::Literal) {
        return std::nullopt;
    }
    if (setpc.opcode != GcnOpcode::S_SETPC_B64 || setpc.src[0].code != reg) {
        return std::nullopt;
    }
    // S_GETPC_B64 yields the address of the instruction after it, hence the added length. With it
    // at 0x100 and 4 bytes long, base is 0x104; subtracting a literal of 0x24 gives 0xE0.
    const uint32_t base = index_to_pc[index - 3] + getpc.length;
    const uint32_t literal = add.src[1].code;
    // Subtraction becomes adding the negated literal. The unsigned arithmetic here and in the sum
    // wraps modulo 2^32, so backward jumps need no case of their own.
    const int32_t offset = static_cast<int32_t>(add.opcode == GcnOpcode::S_ADD_U32 ? literal : 0u - literal);
    const uint32_t sum = base + static_cast<uint32_t>(offset);
    LOG_DEBUG("Render.Recompiler", "SetPC target: {} + {} = {}", base, offset, sum);
    return sum & ~3u;
}

ControlFlowGraph::ControlFlowGraph(FlowBlockPool& block_pool_,
                                   std::span<const GcnInstruction> inst_list_)
    : block_pool{block_pool_}, inst_list{inst_list_} {
    // One extra slot holds the end of the code, so the end address of the last instruction can be
    // looked up like a start.
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    // The order matters. Blocks need the complete label list, and linking needs the blocks.
    // Splitting hands existing successors on to the new blocks, so it follows linking. Pruning
    // follows the edges left by the split. The entry check comes last, so that a branch to address
    // 0 from a dead block does not cause an extra entry.
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
    AddEntryBlock();
}

// Gives the index of the first instruction starting at or after the address. With starts 0, 4, 12
// and the code ending at 16, address 4 gives 1, 8 gives 2 and 16 gives 3, one past the last
// instruction. Anything beyond 16 gives 4, the size of the table.
uint32_t ControlFlowGraph::GetIndex(uint32_t address) const {
    if (address == 0) {
        return 0;
    }
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), address);
    return static_cast<uint32_t>(it - index_to_pc.begin());
}

// EmitLabels and LinkBlocks both come through here, so the label made for a jump and the block
// looked up for it agree.
uint32_t ControlFlowGraph::SetPcTargetOrStop(uint32_t index) const {
    const auto target = ResolveSetPcTarget(inst_list, index, index_to_pc);
    ASSERT_MSG(target.has_value(),
               "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
               "instructions not recognized or invalid pattern",
               index_to_pc[index], index);
    return *target;
}

// Targets come from the shader's own bytes: one that is not an instruction start would make a
// block begin mid-instruction, and one at or past the end would index past the instructions.
void ControlFlowGraph::CheckBranchTarget(uint32_t target, uint32_t index) const {
    const uint32_t code_end = index_to_pc.back();
    const std::string_view name = GetOpcodeName(inst_list[index].opcode);
    ASSERT_MSG(target < code_end,
               "{} at PC {:#x} (Index {}) targets {:#x}, at or past the end of the code ({:#x})",
               name, index_to_pc[index], index, target, code_end);
    // Leaves out the end-of-code slot, which is not an instruction start. With starts 0, 4, 12, a
    // target of 8 finds 12, and the entry before it, 4, is the instruction that contains the
    // target. Stepping back is valid because the first start is 0, so a mismatch can't occur at
    // the first entry.
    const auto starts = std::span{index_to_pc}.first(inst_list.size());
    const auto it = std::lower_bound(starts.begin(), starts.end(), target);
    ASSERT_MSG(it != starts.end() && *it == target,
               "{} at PC {:#x} (Index {}) targets {:#x}, inside the instruction at PC {:#x}", name,
               index_to_pc[index], index, target, *std::prev(it));
}

// Fills index_to_pc and collects the addresses where blocks begin or end: address 0, branch
// targets, and the address after an instruction that ends a block. The address after an
// unconditional branch gets a label too, even if nothing jumps there; RemoveUnreachableBlocks
// deals with such a block later.
void ControlFlowGraph::EmitLabels() {
    struct Jump {
        uint32_t target;
        uint32_t index;
    };
    std::vector<Jump> jumps;
    labels.push_back(0);
    uint32_t pc = 0;
    for (uint32_t index = 0; index < inst_list.size(); ++index) {
        const GcnInstruction& inst = inst_list[index];
        // Must be set before SetPcTargetOrStop, whose failure message reads this slot.
        index_to_pc[index] = pc;
        const uint32_t next = pc + inst.length;
        if (inst.IsUnconditionalBranch()) {
            const uint32_t target = inst.opcode == GcnOpcode::S_SETPC_B64
                                        ? SetPcTargetOrStop(index)
                                        : inst.BranchTarget(pc);
            jumps.push_back({target, index});
            labels.push_back(target);
            labels.push_back(next);
        } else if (inst.IsConditionalBranch()) {
            // A branch to the next instruction does not end a block by itself.
            const uint32_t target = inst.BranchTarget(pc);
            if (target != next) {
                jumps.push_back({target, index});
                labels.push_back(target);
                labels.push_back(next);
            }
        } else if (inst.opcode == GcnOpcode::S_ENDPGM) {
            labels.push_back(next);
        }
        pc = next;
    }
    index_to_pc.back() = pc;
    // Every instruction start is known only now.
    for (const Jump& jump : jumps) {
        CheckBranchTarget(jump.target, jump.index);
    }
    // EmitBlocks pairs neighbouring labels, so they must ascend. A duplicate would produce a block
    // without instructions, whose end_index falls before its begin_index.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
}

void ControlFlowGraph::EmitBlocks() {
    // Labels ascend, so the instruction index of each follows from the previous one by a walk
    // instead of a search, and every block goes in at the end of the set.
    label_blocks.reserve(labels.size());
    uint32_t index = 0;
    // Only moves forward, so calls must come with ascending addresses. Begin followed by end
    // satisfies this, as the end of one block is the begin of the next.
    const auto index_of = [&](uint32_t address) {
        while (index_to_pc[index] < address) {
            ++index;
        }
        return index;
    };
    // The last label only closes the block before it, so n labels make n - 1 blocks.
    for (size_t i = 0; i + 1 < labels.size(); ++i) {
        FlowBlock* block = block_pool.Create();
        block->begin = labels[i];
        block->end = labels[i + 1];
        block->begin_index = index_of(block->begin);
        // The end address is exclusive but end_index is inclusive. With starts 0, 4, 12, code end
        // 16 and labels 0, 12, 16, the blocks hold instructions 0 to 1 and 2 to 2.
        block->end_index = index_of(block->end) - 1;
        block->end_inst = inst_list[block->end_index];
        block->cond = BranchCondition(block->end_inst);
        blocks.insert(blocks.end(), *block);
        label_blocks.push_back(block);
    }
}

// Before any split, block i begins at label i.
FlowBlock& ControlFlowGraph::BlockAt(uint32_t address) {
    const auto it = std::lower_bound(labels.begin(), labels.end(), address);
    const auto i = static_cast<size_t>(it - labels.begin());
    // The last label has no block of its own, so a block that would run on past it stops here.
    ASSERT_MSG(i < label_blocks.size() && labels[i] == address, "no block begins at {:#x}",
               address);
    return *label_blocks[i];
}

// Sets the end class and successors of each block and counts incoming edges. It must run before
// any split, while BlockAt can still rely on labels and blocks having matching positions.
void ControlFlowGraph::LinkBlocks() {
    for (FlowBlock& block : blocks) {
        const GcnInstruction& end_inst = block.end_inst;
        if (!end_inst.IsTerminator()) {
            // Ends only because a label follows. A V_CMPX here would leave an Execnz condition
            // with no false successor, which nothing downstream can branch on: fall through.
            block.cond = IR::Condition::True;
            block.end_class = EndClass::Branch;
            block.branch_true = &BlockAt(block.end);
            ++block.branch_true->num_predecessors;
            continue;
        }
        // The last instruction's address is rebuilt from the block's end, because BranchTarget
        // needs the address of the branch itself.
        const uint32_t pc = block.end - end_inst.length;
        const uint32_t last_index = block.end_index;
        if (end_inst.IsForkOrJoin()) {
            UNREACHABLE();
        }
        if (end_inst.opcode == GcnOpcode::S_ENDPGM) {
            block.end_class = EndClass::Exit;
            continue;
        }
        const uint32_t target = end_inst.opcode == GcnOpcode::S_SETPC_B64
                                    ? SetPcTargetOrStop(last_index)
                                    : end_inst.BranchTarget(pc);
        block.end_class = EndClass::Branch;
        if (end_inst.IsUnconditionalBranch()) {
            block.branch_true = &BlockAt(target);
            ++block.branch_true->num_predecessors;
            continue;
        }
        FlowBlock& follower = BlockAt(block.end);
        // A conditional branch to the next instruction goes to the same place either way, so it
        // becomes a plain fall-through with one edge. EmitLabels adds no label for such a branch,
        // so this happens only when another label follows it.
        if (target == block.end) {
            block.cond = IR::Condition::True;
            block.branch_true = &follower;
        } else {
            block.branch_true = &BlockAt(target);
            block.branch_false = &follower;
            ++block.branch_true->num_predecessors;
        }
        // Counts the fall-through edge of a real conditional branch, or the single edge of a
        // collapsed one.
        ++follower.num_predecessors;
    }
}

// Looks within each block for instructions that run under a narrowed EXEC and moves them into a
// block of their own, entered only if EXEC is not zero. The search state is per block, so a scope
// still open at the last instruction ends there.
void ControlFlowGraph::SplitDivergenceScopes() {
    // Blocks inserted by a split follow the block that made them and are walked in turn.
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        FlowBlock& block = *it;
        // Index of the instruction that opened the current scope; empty while outside one.
        std::optional<uint32_t> open;
        for (uint32_t i = block.begin_index; i <= block.end_index; ++i) {
            const GcnInstruction& inst = inst_list[i];
            if (open) {
                if (ClosesScope(inst)) {
                    const uint32_t opener = *open;
                    open.reset();
                    if (i == opener + 1) {
                        continue; // empty scope; this closer opens nothing either
                    }
                    if (HandleScope(block, opener + 1, i - 1)) {
                        // The block now ends before the scope. What follows, including the closer,
                        // went into an epilogue that this loop reaches later, so a closer that
                        // also opens a scope gets its turn there.
                        break;
                    }
                } else if (i == block.end_index) {
                    const uint32_t opener = *open;
                    open.reset();
                    if (HandleScope(block, opener + 1, i)) {
                        break;
                    }
                }
            }
            if (OpensScope(inst)) {
                open = i;
            }
        }
    }
}

// Narrows the inclusive candidate range to its first and last EXEC-dependent instructions and
// splits there. For candidates 5 to 9 where only 6 and 8 depend on EXEC, the scope is 6 to 8.
// Returns false, leaving the block whole, if none depends on it; the caller then goes on scanning
// the same block.
bool ControlFlowGraph::HandleScope(FlowBlock& block, uint32_t first_candidate,
                                   uint32_t last_candidate) {
    std::optional<uint32_t> first;
    uint32_t last = 0;
    for (uint32_t i = first_candidate; i <= last_candidate; ++i) {
        if (!IgnoresExec(inst_list[i])) {
            if (!first) {
                first = i;
            }
            last = i;
        }
    }
    if (!first) {
        return false;
    }
    SplitBlock(block, *first, last);
    return true;
}

// Cuts a block into head, scope and, if instructions remain, epilogue. Splitting 10 to 20 at 12 to
// 15 leaves 10 to 11 in the head, 12 to 15 in the scope and 16 to 20 in the epilogue. The head
// must keep at least one instruction, which holds because the opener precedes first.
void ControlFlowGraph::SplitBlock(FlowBlock& block, uint32_t first, uint32_t last) {
    FlowBlock* scope = block_pool.Create();
    scope->begin = index_to_pc[first];
    scope->end = index_to_pc[last + 1];
    scope->begin_index = first;
    scope->end_index = last;
    scope->end_inst = inst_list[last];
    scope->num_predecessors = 1;
    scope->cond = IR::Condition::True;
    scope->end_class = EndClass::Branch;

    if (last != block.end_index) {
        FlowBlock* epilogue = block_pool.Create();
        epilogue->begin = index_to_pc[last + 1];
        epilogue->end = block.end;
        epilogue->begin_index = last + 1;
        epilogue->end_index = block.end_index;
        // The epilogue takes over the original ending and edges, so the predecessor counts of the
        // old successors stay right. Its own two predecessors are the scope and the head, which
        // skips the scope when EXEC is zero.
        epilogue->end_inst = block.end_inst;
        epilogue->cond = block.cond;
        epilogue->end_class = block.end_class;
        epilogue->branch_true = block.branch_true;
        epilogue->branch_false = block.branch_false;
        epilogue->num_predecessors = 2;
        scope->branch_true = epilogue;
        block.branch_false = epilogue;
        blocks.insert(std::next(blocks.iterator_to(block)), *epilogue);
    } else {
        // With no epilogue, both the scope and the head go straight to the old successor. That
        // works only for a single unconditional edge, since the head's own condition is about to
        // be replaced by Execnz.
        ASSERT_MSG(block.cond == IR::Condition::True && block.branch_true != nullptr,
                   "divergence scope at {:#x} reaches the end of a block that does not fall "
                   "through",
                   index_to_pc[first]);
        scope->branch_true = block.branch_true;
        block.branch_false = block.branch_true;
        // The old successor already counted the original block once; the scope adds a second edge.
        ++block.branch_true->num_predecessors;
    }
    // Done after the epilogue has copied the old ending, which these lines overwrite. The begin
    // address stays as it was, so the block keeps its place among the others.
    block.end_index = first - 1;
    block.end = index_to_pc[first];
    block.end_inst = inst_list[first - 1];
    block.cond = IR::Condition::Execnz;
    block.end_class = EndClass::Branch;
    block.branch_true = scope;
    blocks.insert(std::next(blocks.iterator_to(block)), *scope);
}

void ControlFlowGraph::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    // Everything the entry does not reach goes, cycles and chains of dead blocks included: a
    // kept block that no path enters would carry raw register reads past every pass, which
    // only walk the blocks reached from the entry. Successor counts are left as they are.
    std::unordered_set<const FlowBlock*> reached{&*blocks.begin()};
    std::vector<FlowBlock*> stack{&*blocks.begin()};
    const auto reach = [&](FlowBlock* block) {
        // The insert succeeds only on the first visit, so cycles end the walk instead of repeating
        // it.
        if (block != nullptr && reached.insert(block).second) {
            stack.push_back(block);
        }
    };
    while (!stack.empty()) {
        FlowBlock* const block = stack.back();
        stack.pop_back();
        if (block->end_class == EndClass::Branch) {
            reach(block->branch_true);
            reach(block->branch_false);
        }
    }
    if (reached.size() == blocks.size()) {
        return;
    }
    // Starts at the second block, as the entry is the root of the walk and is kept.
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        if (!reached.contains(&*it)) {
            LOG_WARNING("Render.Recompiler", "Removing unreachable block begin={:#x}", it->begin);
            it = blocks.erase(it);
        } else {
            ++it;
        }
    }
}

// A branch back to address 0 would make the first block a loop header: the prologue that goes
// into the entry would run on every iteration, and the entry would have no edge from outside
// the loop to carry the values it starts with. Such a program gets an empty entry of its own.
void ControlFlowGraph::AddEntryBlock() {
    if (blocks.empty()) {
        return;
    }
    FlowBlock& first = *blocks.begin();
    // Scans the actual edges instead of reading num_predecessors, which may still count edges from
    // blocks that were removed.
    const bool has_predecessor = std::any_of(blocks.begin(), blocks.end(), [&](const FlowBlock& b) {
        return b.end_class == EndClass::Branch &&
               (b.branch_true == &first || b.branch_false == &first);
    });
    if (!has_predecessor) {
        return;
    }
    FlowBlock* entry = block_pool.Create();
    // Begin equal to end marks a block without code. The index range is empty as begin 1 and end 0
    // when the first block starts at index 0; placing it one lower would wrap the unsigned
    // end_index.
    entry->begin = first.begin;
    entry->end = first.begin;
    entry->begin_index = first.begin_index + 1;
    entry->end_index = first.begin_index;
    entry->cond = IR::Condition::True;
    entry->end_class = EndClass::Branch;
    entry->branch_true = &first;
    ++first.num_predecessors;
    // The new entry shares its address with the old first block, so the position hint is what asks
    // for it to go in front.
    blocks.insert(blocks.begin(), *entry);
}

// Writes the graph as Graphviz DOT text, naming nodes by begin address so that edges can refer to
// blocks directly.
std::string ControlFlowGraph::RenderDot() const {
    // The empty entry block shares its address with the block after it.
    const auto node = [](const FlowBlock& block) {
        return block.IsEmpty() ? std::string{"\"entry\""} : fmt::format("\"{:#x}\"", block.begin);
    };
    std::string dot = "digraph shader {\n";
    dot += "\tsubgraph cluster_0 {\n\t\tlabel = \"main\";\n";
    for (const FlowBlock& block : blocks) {
        dot += fmt::format("\t\t{} [style=filled];\n", node(block));
    }
    dot += "\t}\n";
    // Numbers the exit nodes, so each exiting block gets its own square instead of all sharing
    // one.
    uint32_t exit_nodes = 0;
    for (const FlowBlock& block : blocks) {
        const std::string from = node(block);
        if (block.end_class == EndClass::Exit) {
            dot += fmt::format("\tN{0} [label=\"Exit\", shape=square];\n\t{1} -> N{0};\n",
                               exit_nodes++, from);
            continue;
        }
        // A False condition drops the true edge and a True condition drops the false edge. Only
        // the true edge of a real condition carries a label, so an unlabelled second edge is the
        // fall-through or skip path.
        if (block.cond != IR::Condition::False && block.branch_true != nullptr) {
            dot += fmt::format("\t{} -> {}", from, node(*block.branch_true));
            if (block.cond != IR::Condition::True) {
                dot += fmt::format(" [label=\"{}\"]", IR::NameOf(block.cond));
            }
            dot += ";\n";
        }
        if (block.cond != IR::Condition::True && block.branch_false != nullptr) {
            dot += fmt::format("\t{} -> {};\n", from, node(*block.branch_false));
        }
    }
    dot += "\tStart [shape=diamond];\n";
    if (!blocks.empty()) {
        dot += fmt::format("\tStart -> {};\n", node(*blocks.begin()));
    }
    dot += "}\n";
    return dot;
}

} // namespace Shader

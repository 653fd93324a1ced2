/*
 * Decodes shader code words into an instruction list, builds a control-flow graph over it and
 * returns the graph as text. The listing prints a header for each block followed by its
 * instructions, while the Graphviz form is left to the graph's own renderer. Blocks refer to
 * instructions by index, so the list must stay unchanged while the graph is in use.
 */
#include "tools/gcn_dis/gcn_cfg_listing.h"

#include <vector>
#include <fmt/format.h>
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "tools/gcn_dis/gcn_format.h"

namespace Shader::Disassembler {
namespace {

std::vector<GcnInstruction> DecodeAll(std::span<const uint32_t> words) {
    std::vector<GcnInstruction> insts;
    GcnDecoder decoder;
    for (GcnCodeSlice code(words); !code.atEnd();) {
        insts.push_back(decoder.decodeInstruction(code));
    }
    return insts;
}

// The order of the tests matters: an exit block reads neither branch pointer, an unconditional one
// only branch_true, and only a conditional block needs both.
std::string Successors(const FlowBlock& block) {
    if (block.end_class == EndClass::Exit) {
        return "exit";
    }
    if (block.cond == IR::Condition::True) {
        return fmt::format("goto 0x{:06x}", block.branch_true->begin);
    }
    return fmt::format("if {} goto 0x{:06x} else 0x{:06x}", IR::NameOf(block.cond),
                       block.branch_true->begin, block.branch_false->begin);
}

} // namespace

std::string FormatControlFlowGraph(std::span<const uint32_t> words) {
    const std::vector<GcnInstruction> insts = DecodeAll(words);
    // Declared before the graph, the pool is destroyed after it.
    FlowBlockPool pool{64};
    const ControlFlowGraph cfg(pool, insts);
    if (cfg.blocks.empty()) {
        // Code covered by no label (truncated, or without s_endpgm and branches) makes no block.
        return "no blocks: no s_endpgm or branch ends the code\n";
    }
    const auto index_to_pc = cfg.IndexToPc();
    std::string out;
    for (const FlowBlock& block : cfg.blocks) {
        if (block.IsEmpty()) {
            out += fmt::format("entry block, no instructions: {}\n", Successors(block));
            continue;
        }
        out += fmt::format("block 0x{:06x}-0x{:06x} instructions {}-{}, {} predecessor{}: {}\n",
                           block.begin, block.end, block.begin_index, block.end_index,
                           block.num_predecessors, block.num_predecessors == 1 ? "" : "s",
                           Successors(block));
        // end_index is inclusive: a block with instructions 3-5 prints three lines. Blocks without
        // instructions have already been skipped.
        for (uint32_t i = block.begin_index; i <= block.end_index; ++i) {
            out += fmt::format("    {:06x}: {}\n", index_to_pc[i], FormatInstruction(insts[i]));
        }
    }
    return out;
}

std::string FormatControlFlowGraphDot(std::span<const uint32_t> words) {
    const std::vector<GcnInstruction> insts = DecodeAll(words);
    FlowBlockPool pool{64};
    return ControlFlowGraph(pool, insts).RenderDot();
}

} // namespace Shader::Disassembler

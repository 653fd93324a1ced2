#pragma once
// gcn-dis --cfg and --dot: the control-flow graph of a shader binary.
#include <cstdint>
#include <span>
#include <string>

namespace Shader::Disassembler {

// One header line per block (its address range, instruction indices, predecessor count and
// successors), each followed by the block's instructions.
std::string FormatControlFlowGraph(std::span<const uint32_t> words);
// The graph as Graphviz text.
std::string FormatControlFlowGraphDot(std::span<const uint32_t> words);

} // namespace Shader::Disassembler

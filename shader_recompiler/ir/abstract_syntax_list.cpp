/*
 * Reads the flat node list of a structured program in two ways: one pass gathers its basic blocks,
 * and the dump turns a single node into text. Nothing here changes a node, a block or a numbering.
 * The dump picks the union member from the node's type, then passes its block pointers and
 * conditions to two lookup helpers, which print the number found in the caller's maps or a
 * placeholder holding the address.
 */
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include <algorithm>
#include <fmt/format.h>

namespace Shader::IR {

BlockList CollectBlocks(const AbstractSyntaxList& syntax_list) {
    const auto is_block = [](const AbstractSyntaxNode& node) {
        return node.type == AbstractSyntaxNode::Type::Block;
    };
    BlockList blocks;
    // Counting first costs a second pass over the list, but the vector then never reallocates
    // while it is filled.
    blocks.reserve(std::count_if(syntax_list.begin(), syntax_list.end(), is_block));
    for (const AbstractSyntaxNode& node : syntax_list) {
        if (is_block(node)) {
            // Nothing is filtered: a Block node that has no block yet adds a null pointer, and a
            // block named by two nodes appears twice.
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

namespace {

std::string BlockText(const Block* block, const BlockNumbering& block_numbers) {
    if (const auto it = block_numbers.find(block); it != block_numbers.end()) {
        return fmt::format("${}", it->second);
    }
    return fmt::format("$<unknown block {:016x}>", reinterpret_cast<uintptr_t>(block));
}

std::string CondText(const Value& cond, const InstNumbering& inst_numbers) {
    // The immediate test must come first, so that the instruction pointer is asked for only when
    // the value is not a constant. A constant condition therefore prints as null too, whether it
    // is true or false.
    if (cond.IsImmediate() || cond.InstPtr() == nullptr) {
        return "%<null>";
    }
    if (const auto it = inst_numbers.find(cond.InstPtr()); it != inst_numbers.end()) {
        return fmt::format("%{}", it->second);
    }
    return fmt::format("%<unknown inst {:016x}>", reinterpret_cast<uintptr_t>(cond.InstPtr()));
}

} // namespace

std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbering& block_numbers,
                        const InstNumbering& inst_numbers) {
    const auto block = [&](const Block* b) { return BlockText(b, block_numbers); };
    const auto cond = [&](const Value& v) { return CondText(v, inst_numbers); };
    const auto& data = node.data;
    switch (node.type) {
    case AbstractSyntaxNode::Type::Block:
        return fmt::format("Block: {}", block(data.block));
    case AbstractSyntaxNode::Type::If:
        return fmt::format("If: cond = {}, body = {}, merge = {}", cond(data.if_node.cond),
                           block(data.if_node.body), block(data.if_node.merge));
    case AbstractSyntaxNode::Type::EndIf:
        return fmt::format("EndIf: merge = {}", block(data.end_if.merge));
    case AbstractSyntaxNode::Type::Loop:
        return fmt::format("Loop: body = {}, continue = {}, merge = {}", block(data.loop.body),
                           block(data.loop.continue_block), block(data.loop.merge));
    case AbstractSyntaxNode::Type::Repeat:
        return fmt::format("Repeat: cond = {}, header = {}, merge = {}", cond(data.repeat.cond),
                           block(data.repeat.loop_header), block(data.repeat.merge));
    case AbstractSyntaxNode::Type::Break:
        return fmt::format("Break: cond = {}, merge = {}, skip = {}", cond(data.break_node.cond),
                           block(data.break_node.merge), block(data.break_node.skip));
    case AbstractSyntaxNode::Type::Return:
        return "Return";
    case AbstractSyntaxNode::Type::Unreachable:
        return "Unreachable";
    }
    // Reached by type values outside the enum: a node of type 9 prints as <unknown node 9>.
    return fmt::format("<unknown node {}>", static_cast<uint32_t>(node.type));
}

} // namespace Shader::IR

/*
 * Checks a structured program in two walks over its flat node list: one follows the nesting with a
 * stack, the other derives the control-flow edges from the nodes, which are then compared with the
 * successors stored on the blocks. CheckStructure is the entry point and returns fault texts, none
 * of them meaning the program passed. ImpliedEdges does no checking itself, so a malformed list
 * gives it odd edges that the comparison then reports.
 */
#pragma once
// Checks of a structured program: Block nodes name each block once, If/EndIf and Loop/Repeat
// nest, breaks stay in their loop, and the IR edges are exactly those the list implies.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <fmt/format.h>
#include "shader_recompiler/ir/program.h"

namespace Shader::Test {

using IR::AbstractSyntaxNode;
using NodeType = AbstractSyntaxNode::Type;
using Edge = std::pair<const IR::Block*, const IR::Block*>;

// The edges the list stands for, read from the nodes alone: a block falls into the next Block
// node, an If branches to its body and merge, a loop header to its body, a continue block to
// the header and the merge, a Break to its merge and skip; Return and Unreachable end flow.
inline std::set<Edge> ImpliedEdges(const IR::AbstractSyntaxList& list) {
    std::set<Edge> edges;
    // The block whose way out is still undecided, null once a node has settled it. For Block A,
    // If(body B, merge C), Block B, EndIf(C), Block C the If adds A-B and A-C, Block B adds
    // nothing because the slot is empty, and the EndIf adds B-C.
    const IR::Block* open = nullptr;
    for (const AbstractSyntaxNode& node : list) {
        switch (node.type) {
        case NodeType::Block:
            if (open && open != node.data.block) {
                edges.emplace(open, node.data.block);
            }
            open = node.data.block;
            break;
        case NodeType::If:
            // There is no null test here: with no block open the edge starts at null, which no
            // real edge can match, so CheckStructure reports it as missing.
            edges.emplace(open, node.data.if_node.body);
            edges.emplace(open, node.data.if_node.merge);
            open = nullptr;
            break;
        case NodeType::EndIf:
            // Null is legal here, since the body may already have ended in a Return or
            // Unreachable.
            if (open) {
                edges.emplace(open, node.data.end_if.merge);
            }
            open = nullptr;
            break;
        case NodeType::Loop:
            edges.emplace(open, node.data.loop.body);
            open = nullptr;
            break;
        case NodeType::Repeat:
            edges.emplace(open, node.data.repeat.loop_header);
            edges.emplace(open, node.data.repeat.merge);
            open = nullptr;
            break;
        case NodeType::Break:
            edges.emplace(open, node.data.break_node.merge);
            edges.emplace(open, node.data.break_node.skip);
            open = nullptr;
            break;
        case NodeType::Return:
        case NodeType::Unreachable:
            open = nullptr;
            break;
        }
    }
    return edges;
}

inline std::vector<std::string> CheckStructure(const IR::Program& program) {
    std::vector<std::string> faults;
    const IR::AbstractSyntaxList& list = program.syntax_list;
    // The empty test has to come first, because front() on an empty list is undefined.
    if (list.empty() || list.front().type != NodeType::Block) {
        return {"the list does not start with a Block node"};
    }
    std::map<const IR::Block*, size_t> seen;
    struct Open {
        NodeType type;
        const IR::Block* merge;
    };
    std::vector<Open> stack;
    for (size_t i = 0; i < list.size(); ++i) {
        const AbstractSyntaxNode& node = list[i];
        switch (node.type) {
        case NodeType::Block:
            // Null is tested first so that it never enters the map, whose size then counts the
            // distinct blocks for the comparison further down.
            if (node.data.block == nullptr || ++seen[node.data.block] != 1) {
                faults.push_back(fmt::format("node {}: block missing or listed twice", i));
            }
            break;
        case NodeType::If:
            stack.push_back({NodeType::If, node.data.if_node.merge});
            break;
        case NodeType::Loop:
            stack.push_back({NodeType::Loop, node.data.loop.merge});
            break;
        case NodeType::EndIf:
        case NodeType::Repeat: {
            const NodeType opener = node.type == NodeType::EndIf ? NodeType::If : NodeType::Loop;
            const IR::Block* merge = node.type == NodeType::EndIf ? node.data.end_if.merge
                                                                  : node.data.repeat.merge;
            // A closer must match the innermost open construct in both kind and merge block. On a
            // mismatch nothing is popped, so one wrong closer can lead to further faults, such as
            // an unclosed construct at the end.
            if (stack.empty() || stack.back().type != opener || stack.back().merge != merge) {
                faults.push_back(fmt::format("node {}: closes nothing it opened", i));
            } else {
                stack.pop_back();
            }
            break;
        }
        case NodeType::Break: {
            // The search runs from the innermost construct outwards and passes over Ifs, so a
            // break inside an If still belongs to the nearest Loop.
            const auto loop = std::find_if(stack.rbegin(), stack.rend(),
                                           [](const Open& o) { return o.type == NodeType::Loop; });
            if (loop == stack.rend() || loop->merge != node.data.break_node.merge) {
                faults.push_back(fmt::format("node {}: break outside its loop", i));
            }
            break;
        }
        default:
            break;
        }
    }
    if (!stack.empty()) {
        faults.push_back("an If or Loop is never closed");
    }
    if (program.blocks.size() != seen.size()) {
        faults.push_back("the block list is not the list's blocks");
    }
    std::set<Edge> actual;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Block* succ : block->ImmSuccessors()) {
            if (succ == block) {
                faults.push_back("a block branches to itself");
            }
            if (!seen.contains(succ)) {
                faults.push_back("an edge leaves the list");
            }
            // Parallel edges between the same two blocks collapse in the set, as they do in
            // ImpliedEdges when an If has the same body and merge.
            actual.emplace(block, succ);
        }
    }
    const std::set<Edge> implied = ImpliedEdges(list);
    for (const Edge& edge : implied) {
        if (!actual.contains(edge)) {
            faults.push_back("an edge the list implies is missing");
        }
    }
    for (const Edge& edge : actual) {
        if (!implied.contains(edge)) {
            faults.push_back("an edge the list does not imply");
        }
    }
    return faults;
}

} // namespace Shader::Test

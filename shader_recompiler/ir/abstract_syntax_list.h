#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// One node of the structured program. A node appended before its kind is
// known is all zero: a Block node without a block.
struct AbstractSyntaxNode {
    enum class Type : uint32_t {
        Block = 0,
        If = 1,
        EndIf = 2,
        Loop = 3,
        Repeat = 4,
        Break = 5,
        Return = 6,
        Unreachable = 7,
    };
    union Data {
        Data() : raw{} {}

        std::array<uint64_t, 4> raw;
        Block* block;
        struct {
            U1 cond;
            Block* body;
            Block* merge;
        } if_node;
        struct {
            Block* merge;
        } end_if;
        struct {
            Block* body;
            Block* continue_block;
            Block* merge;
        } loop;
        struct {
            U1 cond;
            Block* loop_header;
            Block* merge;
        } repeat;
        struct {
            U1 cond;
            Block* merge;
            Block* skip;
        } break_node;
    };

    Data data{};
    Type type{};
};
static_assert(sizeof(AbstractSyntaxNode::Data) == 32);

using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

// The blocks of the list's Block nodes, in list order.
BlockList CollectBlocks(const AbstractSyntaxList& syntax_list);

// The text of one node (no line break). Blocks or condition instructions
// without a number, and unknown kinds, print placeholders.
std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbering& block_numbers,
                        const InstNumbering& inst_numbers);

} // namespace Shader::IR

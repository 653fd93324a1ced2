#pragma once
// Structured IR programs written by hand for module-emission tests: blocks in program order,
// syntax nodes in the order the structurizer would lay them out.
#include <memory>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace EmitContextTest {

namespace IR = Shader::IR;
using NodeType = IR::AbstractSyntaxNode::Type;

class ProgramBuilder {
public:
    explicit ProgramBuilder(Shader::Info& info) : program{info} {}

    // A new block, added to the program's blocks and as a Block node.
    IR::Block* Block() {
        owned.push_back(std::make_unique<IR::Block>(inst_pool));
        IR::Block* const block = owned.back().get();
        program.blocks.push_back(block);
        IR::AbstractSyntaxNode node;
        node.type = NodeType::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
        return block;
    }
    // A block created now, placed into the syntax list later with Place.
    IR::Block* Later() {
        owned.push_back(std::make_unique<IR::Block>(inst_pool));
        return owned.back().get();
    }
    IR::Block* Place(IR::Block* block) {
        program.blocks.push_back(block);
        IR::AbstractSyntaxNode node;
        node.type = NodeType::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
        return block;
    }

    void If(IR::U1 cond, IR::Block* body, IR::Block* merge) {
        IR::AbstractSyntaxNode node;
        node.type = NodeType::If;
        node.data.if_node.cond = cond;
        node.data.if_node.body = body;
        node.data.if_node.merge = merge;
        program.syntax_list.push_back(node);
    }
    void EndIf(IR::Block* merge) {
        IR::AbstractSyntaxNode node;
        node.type = NodeType::EndIf;
        node.data.end_if.merge = merge;
        program.syntax_list.push_back(node);
    }
    void Loop(IR::Block* body, IR::Block* continue_block, IR::Block* merge) {
        IR::AbstractSyntaxNode node;
        node.type = NodeType::Loop;
        node.data.loop.body = body;
        node.data.loop.continue_block = continue_block;
        node.data.loop.merge = merge;
        program.syntax_list.push_back(node);
    }
    void Repeat(IR::U1 cond, IR::Block* header, IR::Block* merge) {
        IR::AbstractSyntaxNode node;
        node.type = NodeType::Repeat;
        node.data.repeat.cond = cond;
        node.data.repeat.loop_header = header;
        node.data.repeat.merge = merge;
        program.syntax_list.push_back(node);
    }
    void Break(IR::U1 cond, IR::Block* merge, IR::Block* skip) {
        IR::AbstractSyntaxNode node;
        node.type = NodeType::Break;
        node.data.break_node.cond = cond;
        node.data.break_node.merge = merge;
        node.data.break_node.skip = skip;
        program.syntax_list.push_back(node);
    }
    void Return() {
        IR::AbstractSyntaxNode node;
        node.type = NodeType::Return;
        program.syntax_list.push_back(node);
    }

    // An instruction of the opcode with no arguments, appended to the block.
    static IR::Inst* Append(IR::Block* block, IR::Opcode op) {
        return &*block->AppendNewInst(op);
    }
    // A phi of the type at the head of the block.
    static IR::Inst* Phi(IR::Block* block, IR::Type type,
                         std::initializer_list<std::pair<IR::Block*, IR::Value>> operands) {
        IR::Inst* const phi = &*block->PrependNewInst(block->begin(), IR::Opcode::Phi, {},
                                                      static_cast<uint64_t>(type));
        for (const auto& [predecessor, value] : operands) {
            phi->AddPhiOperand(predecessor, value);
        }
        return phi;
    }

    IR::ObjectPool<IR::Inst> inst_pool; // outlives the blocks, which unlink their instructions
    std::vector<std::unique_ptr<IR::Block>> owned;
    IR::Program program;
};

} // namespace EmitContextTest

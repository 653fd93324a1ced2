// Whole programs of the three control-flow shapes, written with the emitter
// the way the translator writes them, printed through the IR dumps and
// compared with golden text kept in golden/ beside this file. Run with
// DUSKREND_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change.
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "test_util.h"

namespace Shader::IR {
namespace {

// Instruction addresses change from run to run; the golden text leaves them out.
std::string WithoutAddresses(const std::string& text) {
    std::istringstream in{text};
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 19 && line[0] == '[' && line[17] == ']') {
            line.erase(0, 19);
        }
        out += line;
        out += '\n';
    }
    return out;
}

void ExpectGolden(const std::string& name, const std::string& text) {
    const std::string path = std::string{DUSKREND_IR_GOLDEN_DIR} + "/" + name;
    const char* update = std::getenv("DUSKREND_UPDATE_GOLDEN");
    if (update != nullptr && update[0] == '1') {
        std::ofstream{path, std::ios::trunc} << text;
        return;
    }
    std::ifstream file{path};
    ASSERT_TRUE(file) << "missing golden file " << path;
    std::stringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(text, golden.str()) << path;
}

class IrEmitterPrograms : public Test::IrFixture {
protected:
    Program program;

    Block* AddBlock() {
        Block* block = NewBlock();
        program.blocks.push_back(block);
        return block;
    }
    // A phi at the top of the block, as the SSA construction places them.
    Inst* Phi(Block* block, Type type) {
        return &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                       static_cast<uint32_t>(type));
    }
    void Node(AbstractSyntaxNode::Type type, const std::function<void(AbstractSyntaxNode::Data&)>&
                                                  fill = {}) {
        AbstractSyntaxNode node;
        node.type = type;
        if (fill) {
            fill(node.data);
        }
        program.syntax_list.push_back(node);
    }
    void BlockNode(Block* block) {
        Node(AbstractSyntaxNode::Type::Block, [&](auto& data) { data.block = block; });
    }
    void Check(const std::string& name) {
        const ProgramDumpText text = DumpProgramText(program);
        ExpectGolden(name + ".irprogram.txt", WithoutAddresses(text.ir_program));
        ExpectGolden(name + ".asl.txt", text.asl);
    }
};

TEST_F(IrEmitterPrograms, StraightLine) {
    // out.rgb = saturate(attr0 * attr1 + 0.5), out.a = 1: one block.
    Block* b0 = AddBlock();
    IREmitter ir{*b0};
    ir.Prologue();
    for (uint32_t component = 0; component < 3; ++component) {
        const F32 a = ir.GetAttribute(Attribute::Param0, component);
        const F32 b = ir.GetAttribute(Attribute::Param1, component);
        const F32F64 lit = ir.FPFma(a, b, ir.Imm32(0.5f));
        ir.SetAttribute(Attribute::RenderTarget0, F32{ir.FPSaturate(lit)}, component);
    }
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 3);
    ir.Epilogue();

    BlockNode(b0);
    Node(AbstractSyntaxNode::Type::Return);
    Check("straight_line");
}

TEST_F(IrEmitterPrograms, IfElseWithPhis) {
    // v1 = v0 > 10 ? v0 * 2 : v0 + 1, as two guarded regions:
    //   $0 -> $1 -> $2 -> $3 -> $4, $0 -> $2, $2 -> $4
    Block* b0 = AddBlock(); // condition
    Block* b1 = AddBlock(); // then
    Block* b2 = AddBlock(); // merge of then, guard of else
    Block* b3 = AddBlock(); // else
    Block* b4 = AddBlock(); // merge
    b0->AddBranch(b1);
    b0->AddBranch(b2);
    b1->AddBranch(b2);
    b2->AddBranch(b3);
    b2->AddBranch(b4);
    b3->AddBranch(b4);

    IREmitter entry{*b0};
    const U32 x = entry.GetVectorReg(VectorReg{0});
    const U1 taken = entry.IGreaterThan(x, entry.Imm32(10u), true);
    const U1 then_cond = entry.ConditionRef(taken);
    b0->SetCond(then_cond);

    IREmitter then_ir{*b1};
    const U32U64 doubled = then_ir.IMul(x, then_ir.Imm32(2u));

    IREmitter guard{*b2};
    Inst* after_then = Phi(b2, Type::U32);
    after_then->AddPhiOperand(b1, doubled);
    after_then->AddPhiOperand(b0, x);
    const U1 else_cond = guard.ConditionRef(guard.LogicalNot(taken));
    b2->SetCond(else_cond);

    IREmitter else_ir{*b3};
    const U32U64 incremented = else_ir.IAdd(x, else_ir.Imm32(1u));

    IREmitter merge{*b4};
    Inst* result = Phi(b4, Type::U32);
    result->AddPhiOperand(b3, incremented);
    result->AddPhiOperand(b2, Value{after_then});
    merge.SetVectorReg(VectorReg{1}, U32{Value{result}});

    BlockNode(b0);
    Node(AbstractSyntaxNode::Type::If, [&](auto& data) {
        data.if_node.cond = then_cond;
        data.if_node.body = b1;
        data.if_node.merge = b2;
    });
    BlockNode(b1);
    Node(AbstractSyntaxNode::Type::EndIf, [&](auto& data) { data.end_if.merge = b2; });
    BlockNode(b2);
    Node(AbstractSyntaxNode::Type::If, [&](auto& data) {
        data.if_node.cond = else_cond;
        data.if_node.body = b3;
        data.if_node.merge = b4;
    });
    BlockNode(b3);
    Node(AbstractSyntaxNode::Type::EndIf, [&](auto& data) { data.end_if.merge = b4; });
    BlockNode(b4);
    Node(AbstractSyntaxNode::Type::Return);
    Check("if_else");
}

TEST_F(IrEmitterPrograms, LoopWithPhis) {
    // sum = 0; i = 0; do { sum += load(i); i++; } while (i < count); v0 = sum
    //   $0 -> $1 -> $2 -> $1, $2 -> $3
    Block* b0 = AddBlock(); // preheader
    Block* b1 = AddBlock(); // header and body
    Block* b2 = AddBlock(); // continue
    Block* b3 = AddBlock(); // exit
    b0->AddBranch(b1);
    b1->AddBranch(b2);
    b2->AddBranch(b1);
    b2->AddBranch(b3);

    IREmitter pre{*b0};
    const U32 count = pre.GetUserData(ScalarReg{4});
    // The buffer resource from four consecutive scalar registers, read in order.
    Value words[4];
    for (uint32_t index = 0; index < 4; ++index) {
        words[index] = pre.GetScalarReg(ScalarReg{8 + index});
    }
    const Value buffer = pre.CompositeConstruct(std::span<const Value>{words});

    // The back-edge operands do not exist yet: the phis get them later. Each
    // phi goes to the top, so the last one made comes first.
    Inst* sum = Phi(b1, Type::U32);
    Inst* i = Phi(b1, Type::U32);
    i->AddPhiOperand(b0, pre.Imm32(0u));
    sum->AddPhiOperand(b0, pre.Imm32(0u));
    IREmitter body{*b1};
    BufferInstInfo info{};
    info.offen = 1;
    const U32 offset = U32{body.ShiftLeftLogical(U32{Value{i}}, body.Imm32(2u))};
    const Value element = body.LoadBufferU32(1, buffer, offset, info);
    const U32U64 next_sum = body.IAdd(U32{Value{sum}}, U32{element});

    IREmitter latch{*b2};
    const U32U64 next_i = latch.IAdd(U32{Value{i}}, latch.Imm32(1u));
    const U1 again = latch.ConditionRef(latch.ILessThan(next_i, count, false));
    b2->SetCond(again);
    i->AddPhiOperand(b2, next_i);
    sum->AddPhiOperand(b2, next_sum);

    IREmitter tail{*b3};
    tail.SetVectorReg(VectorReg{0}, U32{next_sum});
    tail.Epilogue();

    BlockNode(b0);
    Node(AbstractSyntaxNode::Type::Loop, [&](auto& data) {
        data.loop.body = b1;
        data.loop.continue_block = b2;
        data.loop.merge = b3;
    });
    BlockNode(b1);
    BlockNode(b2);
    Node(AbstractSyntaxNode::Type::Repeat, [&](auto& data) {
        data.repeat.cond = again;
        data.repeat.loop_header = b1;
        data.repeat.merge = b3;
    });
    BlockNode(b3);
    Node(AbstractSyntaxNode::Type::Return);
    Check("loop");
}

} // namespace
} // namespace Shader::IR

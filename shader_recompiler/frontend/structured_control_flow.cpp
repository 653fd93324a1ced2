/*
 * Rewrites a control-flow graph with arbitrary branches as nested ifs, loops, breaks and returns,
 * in three passes over one tree of Statements. BuildTree lays the blocks out flat under a Function
 * root, each behind a Label and followed by Gotos for its branches. RemoveGoto takes the gotos
 * from last to first, shifts them through the nesting by keeping their condition in a variable
 * numbered like the label, and replaces them with structure. Visit then emits variables and
 * conditions as IR, connects the blocks and fills the syntax list. That order is fixed, since
 * Visit stops on a leftover Goto.
 */
#include "shader_recompiler/frontend/structured_control_flow.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <boost/intrusive/list.hpp>
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader {
namespace {

// Identity, Not, Or and Variable are expression nodes: conditions and assignments point to them,
// they never stand in a child list, and VisitExpr evaluates them. Visit handles the others except
// Goto and Function.
enum class StatementType : uint32_t {
    Code = 0,
    Goto = 1,
    Label = 2,
    If = 3,
    Loop = 4,
    Break = 5,
    Return = 6,
    Unreachable = 7,
    Function = 8,
    Identity = 9,
    Not = 10,
    Or = 11,
    SetVariable = 12,
    Variable = 13,
};

// Declared ahead because a Statement holds a list of Statements. The list only links its nodes, so
// erasing one detaches it without destroying it, and as no size is stored a range can be spliced
// without being counted.
struct Statement;
using StatementHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using StatementList = boost::intrusive::list<Statement, boost::intrusive::constant_time_size<false>>;

// One node type serves every kind, so which fields mean something depends on type; the Make
// functions below fill in the ones their kind needs.
struct Statement : StatementHook {
    explicit Statement(StatementType type_, Statement* up_) : up{up_}, type{type_} {}

    bool HasChildren() const {
        return type == StatementType::If || type == StatementType::Loop ||
               type == StatementType::Function;
    }

    // Parent in the tree, null only for the Function root. Whoever moves a statement to another
    // list must update this too, because Level and the sibling searches climb through it.
    // Expression nodes carry the root here without being among its children.
    Statement* up;
    StatementType type;
    StatementList children;
    // For a Goto, jump when true; for an If, enter the body; for a Loop, run another pass; for a
    // Break, leave the loop.
    Statement* cond{};
    Statement* label{};
    // Number of a goto variable. A Label and the SetVariable and Variable nodes that serve jumps
    // to it share the same number.
    uint32_t id{};
    // Operand of Not, first operand of Or, or the value a SetVariable assigns.
    Statement* op{};
    Statement* op_b{};
    FlowBlock* block{};
    IR::U1 value;
    IR::Condition guest_cond{};
};

constexpr size_t kStatementChunk = 64;

// Break and Return both end the IR block they are met in, which is why the searches for a block to
// emit into or merge at must not look past them.
bool EndsBlock(const Statement& stmt) {
    return stmt.type == StatementType::Break || stmt.type == StatementType::Return;
}

using Iterator = StatementList::iterator;

// Constant time, as the hook is part of the statement. The statement must currently be linked into
// a list, which the root never is.
Iterator IteratorOf(Statement& stmt) {
    return StatementList::s_iterator_to(stmt);
}

// Counts the ancestors: the root is at level 0, its children at 1, the children of an If directly
// under the root at 2.
size_t Level(const Statement* stmt) {
    size_t level = 0;
    for (const Statement* node = stmt->up; node; node = node->up) {
        ++level;
    }
    return level;
}

// The ancestor of nephew (or nephew itself) that shares uncle's parent.
Statement* SiblingFromNephew(const Statement* uncle, Statement* nephew) {
    Statement* node = nephew;
    while (node->up != uncle->up) {
        node = node->up;
        // Climbing past the root means that uncle's parent is no ancestor of nephew, so the caller
        // asked about unrelated statements.
        ASSERT(node != nullptr);
    }
    return node;
}

// True when the parent of one statement is also the parent or a further ancestor of the other. The
// deeper side is raised by the difference in levels before comparing: with the goto at level 3 and
// the label at level 1, a climbs two steps from the goto's parent and must arrive at the label's
// parent.
bool IsDirectlyRelated(const Statement* goto_stmt, const Statement* label) {
    size_t goto_level = Level(goto_stmt);
    size_t label_level = Level(label);
    const Statement* a = goto_stmt->up;
    const Statement* b = label->up;
    while (goto_level > label_level) {
        a = a->up;
        --goto_level;
    }
    while (label_level > goto_level) {
        b = b->up;
        --label_level;
    }
    return a == b;
}

// True when a stands before b among their shared siblings.
bool IsBefore(Statement& a, Statement& b) {
    // A linear walk from a to the end of the list; b is not found if it stands earlier.
    const Statement& parent = *a.up;
    for (auto it = IteratorOf(a); it != parent.children.end(); ++it) {
        if (&*it == &b) {
            return true;
        }
    }
    return false;
}

// Holds the state of one conversion. It keeps references to the pools, the graph and the list, so
// all three must outlive it, and it is meant for a single Build.
class TreeBuilder {
public:
    TreeBuilder(IR::Pools& pools_, ControlFlowGraph& cfg_, IR::AbstractSyntaxList& list_)
        : pools{pools_}, cfg{cfg_}, syntax_list{list_} {}

    // Take blocks 0, 1 and 2, where 0 goes to 2 if c and otherwise to 1, 1 goes to 2, and 2 exits.
    // The gotos from 1 to 2 and from 0 to 1 each stand right before their label and are dropped;
    // the remaining one wraps block 1, giving block 0, If(not c) with block 1 inside, then block 2
    // and a Return.
    void Build() {
        BuildTree();
        // Removing the last goto first keeps the earlier ones' positions meaningful.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
        // At the top level there is no loop to break out of and no block to fall through to.
        Visit(*root, nullptr, nullptr);
    }

private:
    Statement* Make(StatementType type, Statement* up) {
        return statement_pool.Create(type, up);
    }
    Statement* MakeIdentity(IR::U1 value, IR::Condition guest_cond) {
        Statement* stmt = Make(StatementType::Identity, root);
        stmt->value = value;
        stmt->guest_cond = guest_cond;
        return stmt;
    }
    Statement* MakeVariable(uint32_t id) {
        Statement* stmt = Make(StatementType::Variable, root);
        stmt->id = id;
        return stmt;
    }
    Statement* MakeNot(Statement* op) {
        Statement* stmt = Make(StatementType::Not, root);
        stmt->op = op;
        return stmt;
    }
    Statement* MakeOr(Statement* a, Statement* b) {
        Statement* stmt = Make(StatementType::Or, root);
        stmt->op = a;
        stmt->op_b = b;
        return stmt;
    }
    Statement* MakeSetVariable(uint32_t id, Statement* op, Statement* up) {
        Statement* stmt = Make(StatementType::SetVariable, up);
        stmt->id = id;
        stmt->op = op;
        return stmt;
    }
    Statement* MakeGoto(Statement* label, Statement* cond, Statement* up) {
        Statement* stmt = Make(StatementType::Goto, up);
        stmt->label = label;
        stmt->cond = cond;
        return stmt;
    }
    Statement* MakeWithChildren(StatementType type, Statement* cond, Statement* up) {
        Statement* stmt = Make(type, up);
        stmt->cond = cond;
        return stmt;
    }

    // Moves [first, last) of from's children to the end of to's children.
    static void MoveRange(Statement& from, Iterator first, Iterator last, Statement& to) {
        // The parents are updated before the splice, because afterwards last still belongs to the
        // old list and the walk from first would no longer reach it.
        for (auto it = first; it != last; ++it) {
            it->up = &to;
        }
        to.children.splice(to.children.end(), from.children, first, last);
    }

    // Leaves a flat list in which each block contributes its Label, a reset of its variable, its
    // Code, and then a Return or one or two Gotos.
    void BuildTree() {
        // The root has to exist first, since the other Make functions hand it out as the parent.
        root = Make(StatementType::Function, nullptr);
        Statement* const false_stmt = MakeIdentity(IR::U1{IR::Value{false}}, IR::Condition::False);
        std::unordered_map<const FlowBlock*, Statement*> labels;
        labels.reserve(cfg.blocks.size());
        uint32_t label_id = 0;
        // All labels are made before any goto, because a branch may target a block further down.
        // The ids follow the graph's block order from 0.
        for (const FlowBlock& block : cfg.blocks) {
            Statement* label = Make(StatementType::Label, root);
            label->id = label_id++;
            root->children.push_back(*label);
            labels.emplace(&block, label);
        }
        for (FlowBlock& block : cfg.blocks) {
            Statement* const label = labels.at(&block);
            // The position just before the next block's label, or the end of the list. Inserting
            // there repeatedly keeps the statements in the order they are written below.
            const Iterator ip = std::next(IteratorOf(*label));
            // Every variable starts as false, because a goto moved out of an If is tested after
            // that If even when its body, and the assignment in it, was skipped.
            root->children.push_front(*MakeSetVariable(label->id, false_stmt, root));
            // Cleared again once the label is reached; otherwise a goto placed at the front of a
            // loop body would see the old true on the next pass and jump again.
            root->children.insert(ip, *MakeSetVariable(label->id, false_stmt, root));
            Statement* code = Make(StatementType::Code, root);
            code->block = &block;
            root->children.insert(ip, *code);
            if (block.end_class == EndClass::Exit) {
                root->children.insert(ip, *Make(StatementType::Return, root));
                continue;
            }
            const auto add_goto = [&](FlowBlock* target, Statement* cond) {
                ASSERT_MSG(target != nullptr, "Branch block without a target");
                Statement* stmt = MakeGoto(labels.at(target), cond, root);
                root->children.insert(ip, *stmt);
                gotos.push_back(stmt);
            };
            Statement* const true_stmt = MakeIdentity(IR::U1{IR::Value{true}}, IR::Condition::True);
            switch (block.cond) {
            case IR::Condition::False:
                add_goto(block.branch_false, true_stmt);
                break;
            case IR::Condition::True:
                add_goto(block.branch_true, true_stmt);
                break;
            default: {
                const IR::Value ref = block.ir->Cond();
                ASSERT(!ref.IsEmpty() && !ref.IsImmediate() &&
                       ref.InstPtr()->GetOpcode() == IR::Opcode::ConditionRef);
                IR::Inst* const ref_inst = ref.InstPtr();
                // The bare condition is taken out before the reference is invalidated. Visit wraps
                // the final condition in a new ConditionRef wherever the If, Loop or Break ends
                // up.
                const IR::U1 value{ref_inst->Arg(0)};
                ref_inst->Invalidate();
                add_goto(block.branch_true, MakeIdentity(value, block.cond));
                // Placed second and unconditional: it is reached only if the goto before it did
                // not jump, so it needs no negated condition.
                add_goto(block.branch_false, true_stmt);
                break;
            }
            }
        }
    }

    // Replaces one goto with structure. The moves return a new goto statement each time, so
    // goto_stmt must be reassigned after each of them; the pointer stored in gotos is stale after
    // the first move.
    void RemoveGoto(Statement* goto_stmt) {
        Statement* const label = goto_stmt->label;
        const size_t label_level = Level(label);
        size_t goto_level = Level(goto_stmt);
        // With neither parent enclosing the other, the goto climbs until its parent is an ancestor
        // of the label.
        if (goto_stmt->up != label->up && !IsDirectlyRelated(goto_stmt, label)) {
            while (!IsDirectlyRelated(goto_stmt, label)) {
                goto_stmt = MoveOutward(goto_stmt);
                --goto_level;
            }
        }
        if (goto_level > label_level) {
            while (goto_level > label_level) {
                goto_stmt = MoveOutward(goto_stmt);
                --goto_level;
            }
        } else if (goto_level < label_level) {
            Statement* const sibling = SiblingFromNephew(goto_stmt, label);
            if (IsBefore(*sibling, *goto_stmt)) {
                goto_stmt = LiftGoto(goto_stmt);
                ++goto_level;
            }
            while (goto_level < label_level) {
                goto_stmt = MoveInward(goto_stmt);
                ++goto_level;
            }
        }
        // The rewrites below cut a range out of a single child list, so both ends must be in that
        // list.
        ASSERT(goto_stmt->up == label->up);
        Statement& parent = *goto_stmt->up;
        const Iterator goto_it = IteratorOf(*goto_stmt);
        const Iterator label_it = IteratorOf(*label);
        if (std::next(goto_it) == label_it) {
            // A fall-through: the visit adds the edge when it meets the label's block.
            parent.children.erase(goto_it);
        } else if (IsBefore(*goto_stmt, *label)) {
            // A forward jump skips what lies between, so that part runs only when the jump is not
            // taken: A, goto L if c, B, L becomes A, If(not c) with B inside, L.
            Statement* const if_stmt =
                MakeWithChildren(StatementType::If, MakeNot(goto_stmt->cond), &parent);
            MoveRange(parent, std::next(goto_it), label_it, *if_stmt);
            parent.children.insert(goto_it, *if_stmt);
            parent.children.erase(goto_it);
        } else {
            // A backward jump repeats everything from the label on: L, A, goto L if c becomes a
            // Loop with L and A inside and c as its condition. The label moves into the loop too,
            // so gotos still waiting for it now have a deeper target.
            Statement* const loop =
                MakeWithChildren(StatementType::Loop, goto_stmt->cond, &parent);
            MoveRange(parent, label_it, goto_it, *loop);
            parent.children.insert(goto_it, *loop);
            parent.children.erase(goto_it);
        }
    }

    // Moves the goto from its If or Loop to just after that statement. If{A, goto L if c, B}
    // becomes If{A, v = c, If(not v){B}}, goto L if v, while Loop{A, goto L if c, B} becomes
    // Loop{A, v = c, Break if v, B}, goto L if v.
    Statement* MoveOutward(Statement* goto_stmt) {
        Statement& parent = *goto_stmt->up;
        Statement* const label = goto_stmt->label;
        const Iterator goto_it = IteratorOf(*goto_stmt);
        // A goto directly under the Function cannot go further out, as the root has no list around
        // it.
        if (parent.type != StatementType::If && parent.type != StatementType::Loop) {
            UNREACHABLE_MSG("Invalid outward movement");
        }
        // The condition is stored first, because the guard or Break here and the new goto outside
        // must all act on the same decision.
        parent.children.insert(goto_it,
                               *MakeSetVariable(label->id, goto_stmt->cond, &parent));
        if (parent.type == StatementType::Loop) {
            Statement* const break_stmt = Make(StatementType::Break, &parent);
            break_stmt->cond = MakeVariable(label->id);
            parent.children.insert(goto_it, *break_stmt);
        } else {
            Statement* const if_stmt = MakeWithChildren(
                StatementType::If, MakeNot(MakeVariable(label->id)), &parent);
            // When the goto is the last child this range is empty and the If is left without
            // children; Visit gives such a body a block of its own.
            MoveRange(parent, std::next(goto_it), parent.children.end(), *if_stmt);
            parent.children.insert(goto_it, *if_stmt);
        }
        parent.children.erase(goto_it);
        Statement& grand = *parent.up;
        Statement* const new_goto = MakeGoto(label, MakeVariable(label->id), &grand);
        grand.children.insert(std::next(IteratorOf(parent)), *new_goto);
        return new_goto;
    }

    // For a goto that stands after the statement holding its label. Everything from that statement
    // up to the goto becomes a Loop with a new goto at its front, so the jump now leads forward:
    // S, A, goto L if c becomes Loop{goto L if v, S, A, v = c} repeated while v. The variable must
    // be false on entry, or the first pass would jump too.
    Statement* LiftGoto(Statement* goto_stmt) {
        Statement& parent = *goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Statement* const sibling = SiblingFromNephew(goto_stmt, label);
        const Iterator goto_it = IteratorOf(*goto_stmt);
        // A Break drawn into the new loop would leave that loop instead of the one it was made
        // for.
        for (auto it = IteratorOf(*sibling); it != goto_it; ++it) {
            if (it->type == StatementType::Break) {
                UNREACHABLE_MSG("Capturing statement with break nodes");
            }
        }
        Statement* const loop =
            MakeWithChildren(StatementType::Loop, MakeVariable(label->id), &parent);
        MoveRange(parent, IteratorOf(*sibling), goto_it, *loop);
        parent.children.insert(goto_it, *loop);
        Statement* const new_goto = MakeGoto(label, MakeVariable(label->id), loop);
        loop->children.push_front(*new_goto);
        loop->children.push_back(*MakeSetVariable(label->id, goto_stmt->cond, loop));
        parent.children.erase(goto_it);
        return new_goto;
    }

    // Moves the goto to the front of the sibling that contains its label, one level deeper. A goto
    // L if c, A, If(d){.., L} becomes v = c, If(not v){A}, If(v or d){goto L if v, .., L}.
    Statement* MoveInward(Statement* goto_stmt) {
        Statement& parent = *goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Statement* const sibling = SiblingFromNephew(goto_stmt, label);
        const Iterator goto_it = IteratorOf(*goto_stmt);
        parent.children.insert(goto_it,
                               *MakeSetVariable(label->id, goto_stmt->cond, &parent));
        Statement* const variable = MakeVariable(label->id);
        const Iterator sibling_it = IteratorOf(*sibling);
        if (std::next(goto_it) != sibling_it) {
            Statement* const if_stmt =
                MakeWithChildren(StatementType::If, MakeNot(variable), &parent);
            MoveRange(parent, std::next(goto_it), sibling_it, *if_stmt);
            parent.children.insert(goto_it, *if_stmt);
        }
        parent.children.erase(goto_it);
        // The jump must get into the body even where the If's own condition is false. A Loop needs
        // no such change, because its body is entered before its condition is tested.
        if (sibling->type == StatementType::If) {
            sibling->cond = MakeOr(variable, sibling->cond);
        } else if (sibling->type != StatementType::Loop) {
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Statement* const new_goto = MakeGoto(label, variable, sibling);
        sibling->children.push_front(*new_goto);
        return new_goto;
    }

    IR::Block* NewBlock() {
        return pools.block_pool.Create(pools.inst_pool);
    }

    // Emits the expression at the emitter's position, so goto variables are read as they stand
    // there and not where the goto was first written.
    IR::U1 VisitExpr(const Statement& expr, IR::IREmitter& ir) {
        switch (expr.type) {
        case StatementType::Identity:
            return expr.value;
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(*expr.op, ir));
        case StatementType::Or: {
            // Both operands are evaluated into locals so that their instructions come out in a
            // fixed order.
            const IR::U1 a = VisitExpr(*expr.op, ir);
            const IR::U1 b = VisitExpr(*expr.op_b, ir);
            return ir.LogicalOr(a, b);
        }
        case StatementType::Variable:
            return ir.GetGotoVariable(expr.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<uint32_t>(expr.type));
        }
    }

    // Finds the block in which control continues after stmt. Labels and assignments in between are
    // passed over, as they can be emitted into that block ahead of its own code.
    IR::Block* FindMergeBlock(Statement& parent, Statement& stmt) {
        for (auto it = std::next(IteratorOf(stmt)); it != parent.children.end(); ++it) {
            if (it->type == StatementType::Code) {
                return it->block->ir;
            }
            // A merge found past a Break or Return would branch to itself.
            if (it->HasChildren() || EndsBlock(*it)) {
                break;
            }
        }
        FlowBlock* const flow = cfg.BlockPool().Create();
        flow->is_dummy = true;
        IR::Block* const block = NewBlock();
        flow->ir = block;
        block->SetCfgBlock(flow);
        // The new block is also put into the tree as a Code right after stmt, so that Visit comes
        // across it next and appends it like any other block.
        Statement* const code = Make(StatementType::Code, &parent);
        code->block = flow;
        parent.children.insert(std::next(IteratorOf(stmt)), *code);
        return block;
    }

    void AppendBlockNode(IR::Block* block) {
        IR::AbstractSyntaxNode node;
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        syntax_list.push_back(node);
    }

    // Emits the parent's children; returns the block the list starts in.
    IR::Block* Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        using NodeType = IR::AbstractSyntaxNode::Type;
        IR::Block* current = nullptr;
        IR::Block::iterator ip;
        // Assignments in front of the first Code go to the start of that Code's block, and no
        // separate block is made. The block is not appended here; the Code case does that.
        for (Statement& stmt : parent.children) {
            if (stmt.type == StatementType::Code) {
                current = stmt.block->ir;
                ip = current->begin();
                break;
            }
            // A Break or Return in front of the first Code needs a block of its own: in the
            // Code's block it would branch to that block itself.
            if (stmt.HasChildren() || EndsBlock(stmt)) {
                break;
            }
        }
        if (!current) {
            current = NewBlock();
            AppendBlockNode(current);
            ip = current->end();
        }
        IR::Block* const entry = current;
        // After a Return there is no current block until the next Code, Loop or recursive visit
        // supplies one.
        const auto need_current = [&] {
            ASSERT_MSG(current != nullptr, "Statement without a block to emit into");
        };
        for (auto it = parent.children.begin(); it != parent.children.end(); ++it) {
            Statement& stmt = *it;
            switch (stmt.type) {
            case StatementType::Label:
                break;
            case StatementType::Code: {
                IR::Block* const block = stmt.block->ir;
                // An IR block may appear once in the list; a second Code for the same block would
                // duplicate its edges and nodes.
                const bool first_time = emitted.insert(block).second;
                ASSERT(first_time);
                // A branch to the next block whose goto was simply deleted leaves two Code
                // statements in a row; the edge between them exists nowhere else.
                if (current && current != block) {
                    current->AddBranch(block);
                }
                AppendBlockNode(block);
                current = block;
                ip = block->end();
                break;
            }
            case StatementType::SetVariable: {
                need_current();
                IR::IREmitter ir{*current, ip};
                ir.SetGotoVariable(stmt.id, VisitExpr(*stmt.op, ir));
                break;
            }
            case StatementType::If: {
                need_current();
                // The merge is settled before the body is visited, because the body needs it as
                // its fall-through target.
                IR::Block* const merge = FindMergeBlock(parent, stmt);
                IR::IREmitter ir{*current, ip};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(*stmt.cond, ir));
                // The If node must precede its body in the list but needs the body's entry block,
                // so its slot is reserved and found again by index after Visit has appended more
                // nodes.
                const size_t index = syntax_list.size();
                syntax_list.emplace_back();
                // break_block is passed on unchanged, so a Break inside an If still leaves the
                // enclosing loop.
                IR::Block* const then_block = Visit(stmt, break_block, merge);
                // The successor for a true condition is added first, as it is for loops and breaks
                // below.
                current->AddBranch(then_block);
                current->AddBranch(merge);
                IR::AbstractSyntaxNode& node = syntax_list[index];
                node.type = NodeType::If;
                node.data.if_node.cond = cond;
                node.data.if_node.body = then_block;
                node.data.if_node.merge = merge;
                IR::AbstractSyntaxNode end_if;
                end_if.type = NodeType::EndIf;
                end_if.data.end_if.merge = merge;
                syntax_list.push_back(end_if);
                current = merge;
                // The merge may be the translated block of a later Code; statements standing
                // before that Code belong ahead of its instructions.
                ip = merge->begin();
                break;
            }
            // The list receives the header block, the Loop node, the body, the continue block and
            // the Repeat node, in that order. The header gets its own block so that the back edge
            // has a target apart from the code before the loop.
            case StatementType::Loop: {
                IR::Block* const header = NewBlock();
                if (current) {
                    current->AddBranch(header);
                }
                AppendBlockNode(header);
                IR::Block* const continue_block = NewBlock();
                IR::Block* const merge = FindMergeBlock(parent, stmt);
                const size_t index = syntax_list.size();
                syntax_list.emplace_back();
                IR::Block* const body = Visit(stmt, merge, continue_block);
                // The condition is evaluated in the continue block, after the body, and so sees
                // the variables set during this pass.
                IR::IREmitter ir{*continue_block};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(*stmt.cond, ir));
                header->AddBranch(body);
                continue_block->AddBranch(header);
                continue_block->AddBranch(merge);
                IR::AbstractSyntaxNode& node = syntax_list[index];
                node.type = NodeType::Loop;
                node.data.loop.body = body;
                node.data.loop.continue_block = continue_block;
                node.data.loop.merge = merge;
                AppendBlockNode(continue_block);
                IR::AbstractSyntaxNode repeat;
                repeat.type = NodeType::Repeat;
                repeat.data.repeat.cond = cond;
                repeat.data.repeat.loop_header = header;
                repeat.data.repeat.merge = merge;
                syntax_list.push_back(repeat);
                current = merge;
                ip = merge->begin();
                break;
            }
            case StatementType::Break: {
                need_current();
                // Only a Loop's visit supplies a break target, and Ifs hand it down.
                ASSERT_MSG(break_block != nullptr, "Break outside a loop");
                IR::Block* const skip = FindMergeBlock(parent, stmt);
                IR::IREmitter ir{*current, ip};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(*stmt.cond, ir));
                current->AddBranch(break_block);
                current->AddBranch(skip);
                IR::AbstractSyntaxNode node;
                node.type = NodeType::Break;
                node.data.break_node.cond = cond;
                node.data.break_node.merge = break_block;
                node.data.break_node.skip = skip;
                syntax_list.push_back(node);
                current = skip;
                ip = skip->end();
                break;
            }
            case StatementType::Return: {
                // The epilogue gets a block of its own with an edge from the current one;
                // afterwards nothing can be emitted until another block begins.
                IR::Block* const block = NewBlock();
                IR::IREmitter{*block}.Epilogue();
                if (current) {
                    current->AddBranch(block);
                }
                AppendBlockNode(block);
                IR::AbstractSyntaxNode node;
                node.type = NodeType::Return;
                syntax_list.push_back(node);
                current = nullptr;
                break;
            }
            case StatementType::Unreachable: {
                IR::AbstractSyntaxNode node;
                node.type = NodeType::Unreachable;
                syntax_list.push_back(node);
                current = nullptr;
                break;
            }
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<uint32_t>(stmt.type));
            }
        }
        // Control can still run off the end here. Inside an If or Loop it continues at the merge
        // or continue block; at the top level there is nowhere to go, and the list is closed as
        // unreachable.
        if (current) {
            if (fallthrough_block) {
                current->AddBranch(fallthrough_block);
            } else {
                IR::AbstractSyntaxNode node;
                node.type = NodeType::Unreachable;
                syntax_list.push_back(node);
            }
        }
        return entry;
    }

    IR::Pools& pools;
    ControlFlowGraph& cfg;
    IR::AbstractSyntaxList& syntax_list;
    IR::ObjectPool<Statement> statement_pool{kStatementChunk};
    Statement* root{};
    std::vector<Statement*> gotos;
    std::unordered_set<const IR::Block*> emitted;
};

} // namespace

// The statement tree lives in the builder and is gone on return, while the nodes in the result
// point to IR blocks from the pools, which have to outlive the list.
IR::AbstractSyntaxList BuildAbstractSyntaxList(IR::Pools& pools, ControlFlowGraph& cfg) {
    IR::AbstractSyntaxList syntax_list;
    TreeBuilder{pools, cfg, syntax_list}.Build();
    return syntax_list;
}

} // namespace Shader

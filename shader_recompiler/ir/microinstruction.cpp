/*
 * Keeps an SSA instruction's operands and the use lists of the instructions they refer to in step.
 * An operand that refers to another instruction is matched by a record of user and operand index
 * in that instruction's use list, so operands change through these methods rather than by writing
 * the slots. The opcode also decides which member of the argument union is alive, the fixed array
 * or the phi list, so storage and opcode have to change together. Rewrites end in Invalidate,
 * which leaves a Void instruction in place instead of removing it from its block.
 */
#include "shader_recompiler/ir/microinstruction.h"
#include <algorithm>
#include <memory>
#include "common/assert.h"

namespace Shader::IR {

namespace {
Inst* ReferencedInst(const Value& value) {
    return value.IsImmediate() ? nullptr : value.InstPtr();
}
} // namespace

Inst::Inst(Opcode op_, uint64_t flags_) : op{op_}, flags{flags_} {
    // Neither union member is alive until it is constructed here, and the later IsPhi tests rely
    // on this choice matching op.
    if (IsPhi()) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

Inst::Inst(const Inst& base) : op{base.op}, flags{base.flags} {
    if (base.IsPhi()) {
        ASSERT_MSG(false, "Copying phi node");
    }
    // SetArg reads the old slot before writing it, so the array has to be constructed before the
    // loop.
    std::construct_at(&args);
    const size_t num_args = base.NumArgs();
    for (size_t index = 0; index < num_args; ++index) {
        SetArg(index, base.Arg(index));
    }
}

// Ends only the storage's lifetime. The use lists of the operands' instructions are left alone,
// since a pool destroying everything in order may have destroyed those instructions already.
Inst::~Inst() {
    if (IsPhi()) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

Block* Inst::GetParent() const {
    ASSERT(parent != nullptr);
    return parent;
}

size_t Inst::NumArgs() const {
    return IsPhi() ? phi_args.size() : NumArgsOf(op);
}

Value Inst::Arg(size_t index) const {
    if (IsPhi()) {
        ASSERT_MSG(index < phi_args.size(), "Out of bounds argument index {} in phi instruction",
                   index);
        return phi_args[index].value;
    }
    // The bound is the array size, not the opcode's own argument count, so an unused slot below
    // kMaxOpcodeArgs can be read.
    ASSERT_MSG(index < kMaxOpcodeArgs, "Out of bounds argument index {} in opcode {}", index, op);
    return args[index];
}

std::span<const Value> Inst::Args() const {
    // A phi keeps its values interleaved with blocks, so it has no contiguous run of Value to hand
    // out.
    ASSERT(!IsPhi());
    return {args.data(), NumArgsOf(op)};
}

void Inst::SetArg(size_t index, Value value) {
    if (index >= NumArgs()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    Value& slot = IsPhi() ? phi_args[index].value : args[index];
    // The old record must go while the slot still names the old instruction. Setting the same
    // value again removes and re-adds one record, leaving the count unchanged.
    if (Inst* old_inst = ReferencedInst(slot)) {
        old_inst->RemoveUse(this, static_cast<uint32_t>(index));
    }
    if (Inst* new_inst = ReferencedInst(value)) {
        new_inst->AddUse(this, static_cast<uint32_t>(index));
    }
    slot = value;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    ASSERT(IsPhi());
    if (Inst* referenced = ReferencedInst(value)) {
        // The size before the push is the index the new operand will get: 0 for the first, 1 for
        // the second.
        referenced->AddUse(this, static_cast<uint32_t>(phi_args.size()));
    }
    phi_args.push_back(PhiOperand{predecessor, value});
}

Block* Inst::PhiBlock(size_t index) const {
    if (!IsPhi()) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].block;
}

std::span<const PhiOperand> Inst::PhiOperands() const {
    ASSERT(IsPhi());
    return {phi_args.data(), phi_args.size()};
}

IR::Type Inst::Type() const {
    switch (op) {
    case Opcode::Phi:
        // A phi's result type is carried in the low 32 bits of its flags, so SetFlags on a phi
        // also changes its type.
        return static_cast<IR::Type>(static_cast<uint32_t>(flags));
    case Opcode::GetVirtualRegister:
        return args[0].VirtualReg().type;
    default:
        return TypeOf(op);
    }
}

bool Inst::AreAllArgsImmediates() const {
    if (IsPhi()) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const size_t num_args = NumArgsOf(op);
    // An opcode without arguments yields true, since all_of holds on an empty range.
    return std::all_of(args.begin(), args.begin() + num_args,
                       [](const Value& value) { return value.IsImmediate(); });
}

bool Inst::MayHaveSideEffects() const {
    const auto in = [this](Opcode first, Opcode last) {
        return op >= first && op <= last;
    };
    switch (op) {
    case Opcode::ConditionRef:
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Discard:
    case Opcode::DiscardCond:
    case Opcode::DebugPrint:
    case Opcode::Barrier:
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
    case Opcode::SubgroupBarrier:
    case Opcode::EmitVertex:
    case Opcode::EmitPrimitive:
    case Opcode::WriteSharedU16:
    case Opcode::WriteSharedU32:
    case Opcode::WriteSharedU64:
    case Opcode::SetAttribute:
    case Opcode::SetPatch:
    case Opcode::SetTcsGenericAttribute:
    case Opcode::ImageWrite:
        return true;
    default:
        break;
    }
    // These tests depend on the order of the opcode list: an opcode added inside a run counts as
    // having side effects, one added outside does not.
    return in(Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) ||
           in(Opcode::StoreBufferU8, Opcode::StoreBufferFormatF32) ||
           in(Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
}

void Inst::AddUse(Inst* user, uint32_t operand) {
    uses.push_back(Use{user, operand});
}

void Inst::RemoveUse(Inst* user, uint32_t operand) {
    // A record is unique. Searched from the back: the passes that drop uses in bulk walk the
    // program backwards, so the latest users, appended last, go first.
    const Use record{user, operand};
    const auto it = std::find(uses.rbegin(), uses.rend(), record);
    if (it != uses.rend()) {
        // A reverse iterator's base lies one past its element. With the match at index 1,
        // it.base() is index 2 and std::next(it).base() is index 1, the one to erase.
        uses.erase(std::next(it).base());
    }
}

void Inst::ClearArgs() {
    if (IsPhi()) {
        for (size_t index = 0; index < phi_args.size(); ++index) {
            if (Inst* referenced = ReferencedInst(phi_args[index].value)) {
                referenced->RemoveUse(this, static_cast<uint32_t>(index));
            }
        }
        phi_args.clear();
        return;
    }
    // Covers the whole array rather than NumArgs, so operands left over from a longer opcode
    // release their uses too.
    for (size_t index = 0; index < args.size(); ++index) {
        if (Inst* referenced = ReferencedInst(args[index])) {
            referenced->RemoveUse(this, static_cast<uint32_t>(index));
        }
        args[index] = Value{};
    }
}

void Inst::DestroyPhiStorage() {
    std::destroy_at(&phi_args);
    std::construct_at(&args);
}

void Inst::Invalidate() {
    // Clearing needs the phi list alive and IsPhi reads op, so op changes last.
    ClearArgs();
    if (IsPhi()) {
        DestroyPhiStorage();
    }
    op = Opcode::Void;
}

void Inst::ReplaceUsesWith(const Value& value) {
    // A value that refers back to this instruction is meaningless: refuse it.
    ASSERT(ReferencedInst(value) != this);
    // Each operand is redirected in place and the whole list dropped at the end: removing the
    // records one by one would cost a search per use.
    Inst* const target = ReferencedInst(value);
    if (target != nullptr) {
        // Grown geometrically: an exact reserve per call copies the whole list each time a
        // value takes over the uses of many reads, one by one (the SSA rewrite's pattern).
        const size_t needed = target->uses.size() + uses.size();
        if (needed > target->uses.capacity()) {
            target->uses.reserve(std::max(needed, 2 * target->uses.capacity()));
        }
    }
    // The assertion above makes target a different instruction, so appending to its list cannot
    // disturb this loop.
    for (const Use& use : uses) {
        Inst* const user = use.user;
        (user->IsPhi() ? user->phi_args[use.operand].value : user->args[use.operand]) = value;
        if (target != nullptr) {
            target->AddUse(user, use.operand);
        }
    }
    uses.clear();
    // Drops this instruction's own operand records. When value was its argument, the target gains
    // the users here and loses this instruction as one.
    Invalidate();
}

void Inst::ReplaceOpcode(Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (IsPhi()) {
        // Drop the operands' use records first: nothing may keep pointing
        // at operand slots that no longer exist.
        ClearArgs();
        DestroyPhiStorage();
    }
    // Arguments of a non-phi stay as they are, so the caller has to make them fit the new opcode.
    op = opcode;
}

} // namespace Shader::IR

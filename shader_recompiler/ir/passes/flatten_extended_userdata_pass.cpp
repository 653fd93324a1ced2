/*
 * Collects constant reads in reverse post order, together with the buffer reads their offsets
 * depend on, and groups them by table pointer so that they can be served from a flat buffer.
 * Pointer-plus-offset addresses are folded into the read offset first, because that changes both
 * the pointer and the offset used for grouping. Reads with the same value number share one
 * canonical instruction, which alone enters the pointer tree. At the end its slot is copied to
 * every collected read with that number.
 */
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"

#include <algorithm>
#include <deque>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"

namespace Shader::Optimization {

using IR::Opcode;

namespace {

// The slot takes the low 16 bits of the flags on ReadConst and the top 16 bits on ReadConstBuffer,
// whose lower 48 bits hold other data such as the sharp source flag.
constexpr uint64_t kReadConstSlotMask = 0xFFFF;
constexpr unsigned kReadConstBufferSlotShift = 48;

bool IsConstantReadSource(const IR::Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    const Opcode op = value.InstPtr()->GetOpcode();
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData;
}

bool IsOpcodeOf(const IR::Value& value, Opcode op) {
    return !value.IsImmediate() && value.InstPtr()->GetOpcode() == op;
}

// Separates the buffer reads the pass collects directly from those it takes in only when an offset
// depends on them.
bool IsSharpSourceRead(const IR::Inst& inst) {
    return (inst.Flags() & kSharpSourceFlag) != 0;
}

using ReadList = boost::container::small_vector<IR::Inst*, 32>;
using VisitedList = boost::container::small_vector<IR::Inst*, 32>;

// The constant-buffer reads an instruction offset is computed from are flattened too, so that
// the walker can compute the offset from the flat buffer.
void CollectOffsetReads(IR::Inst* offset, ReadList& reads, VisitedList& visited) {
    // Breadth-first walk up the operands. Only offset arithmetic and unflagged buffer reads are
    // followed; anything else ends its branch. The visited list is shared by all calls in the
    // pass, so operands reached from several offsets are expanded once and loops terminate. The
    // starting instruction is not entered in it, so a read used directly as an offset twice can be
    // listed twice.
    std::deque<IR::Inst*> queue{offset};
    const auto enqueue = [&](const IR::Value& value) {
        if (value.IsImmediate() ||
            std::find(visited.begin(), visited.end(), value.InstPtr()) != visited.end()) {
            return;
        }
        visited.push_back(value.InstPtr());
        queue.push_back(value.InstPtr());
    };
    while (!queue.empty()) {
        IR::Inst* const inst = queue.front();
        queue.pop_front();
        if (IR::IsSrtOffsetArithmetic(inst->GetOpcode())) {
            for (size_t i = inst->NumArgs(); i-- > 0;) {
                enqueue(inst->Arg(i));
            }
        } else if (inst->GetOpcode() == Opcode::ReadConstBuffer && !IsSharpSourceRead(*inst)) {
            reads.push_back(inst);
            // The offset of this read may itself come from another buffer read, so the chain is
            // followed further.
            enqueue(inst->Arg(1));
        }
    }
}

// Immediates first, ascending; then instructions in program order.
bool OffsetBefore(const FlattenPassState& state, const IR::Value& a, const IR::Value& b) {
    if (a.IsImmediate() != b.IsImmediate()) {
        return a.IsImmediate();
    }
    if (a.IsImmediate()) {
        return a.U32() < b.U32();
    }
    // Both instructions must have been numbered by NumberPositions, since at() throws for an
    // unknown key.
    return state.positions.at(a.InstPtr()) < state.positions.at(b.InstPtr());
}

void InsertRead(FlattenPassState& state, PointerReadList& list, const IR::Value& offset,
                IR::Inst* read) {
    // The binary search relies on the list being sorted by OffsetBefore, which inserting at the
    // found place preserves.
    const auto it = std::lower_bound(list.begin(), list.end(), offset,
                                     [&](const PointerReadEntry& entry, const IR::Value& value) {
                                         return OffsetBefore(state, entry.offset, value);
                                     });
    if (it != list.end() && it->offset == offset) {
        it->read = read;
        return;
    }
    list.insert(it, PointerReadEntry{offset, read});
}

void NumberPositions(const IR::Program& program, FlattenPassState& state) {
    uint64_t block_index = 0;
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it, ++block_index) {
        uint64_t index = 0;
        for (const IR::Inst& inst : (*it)->Instructions()) {
            // The block's place in reverse post order fills the high half and the index within the
            // block the low half: instruction 5 of block 2 gets 0x200000005, after everything in
            // block 1.
            state.positions.emplace(&inst, (block_index << 32) | index++);
        }
    }
}

// Enters the read into the pointer tree; false when its table pointer cannot be followed.
bool AddToPointerTree(FlattenPassState& state, IR::Inst* read) {
    const IR::Value address = read->Arg(0);
    if (address.IsImmediate()) {
        LOG_ERROR("Render.Recompiler", "Constant read from a fixed address is not flattened");
        return false;
    }
    const IR::Value low = address.InstPtr()->Arg(0);
    const IR::Value high = address.InstPtr()->Arg(1);
    // Addresses taken from a lane read are left out of the tree without a message.
    if (IsOpcodeOf(low, Opcode::ReadFirstLane) || IsOpcodeOf(low, Opcode::ReadLane)) {
        return false;
    }
    // Shader code decides what the address is built from: an unknown source leaves the read
    // unflattened (the backend reports it) instead of ending the process. A fixed or undefined
    // address is no table pointer and goes unremarked.
    if (!IsConstantReadSource(low) || !IsConstantReadSource(high)) {
        const IR::Value& bad = IsConstantReadSource(low) ? high : low;
        if (!bad.IsImmediate() && bad.InstPtr()->GetOpcode() != Opcode::UndefU32) {
            LOG_ERROR("Render.Recompiler",
                      "ReadConst base {} not from constant memory ({}); not flattened",
                      &bad == &low ? "low" : "high", IR::NameOf(bad.InstPtr()->GetOpcode()));
        }
        return false;
    }
    // Equal pointers loaded by different instructions resolve to one key, so their reads end up in
    // the same list.
    IR::Inst* const pointer = state.Canonical(low.InstPtr());
    InsertRead(state, state.pointer_reads[pointer], read->Arg(1), read);
    if (pointer->GetOpcode() == Opcode::GetUserData) {
        // Pointers held directly in user data are the roots of the tree, keyed by scalar register
        // number.
        state.root_pointers[static_cast<uint32_t>(pointer->Arg(0).ScalarReg())] = pointer;
    }
    return true;
}

} // namespace

// The first instruction seen with a value number stands for all later ones with that number.
// Pointers and reads share this map.
IR::Inst* FlattenPassState::Canonical(IR::Inst* inst) {
    const uint32_t number = gvn_table.GetValueNumber(IR::Value{inst});
    return canonical_reads.try_emplace(number, inst).first->second;
}

// Replaces only the slot bits. Slot 0x12 on a ReadConstBuffer becomes 0x12 << 48 and leaves the
// lower 48 bits as they were.
void SetFlatbufOffset(IR::Inst& inst, uint16_t slot) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        inst.SetFlags((inst.Flags() & ~kReadConstSlotMask) | slot);
        return;
    case Opcode::ReadConstBuffer:
        inst.SetFlags((inst.Flags() & ~(kReadConstSlotMask << kReadConstBufferSlotShift)) |
                      (uint64_t{slot} << kReadConstBufferSlotShift));
        return;
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

uint16_t GetFlatbufOffset(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        return static_cast<uint16_t>(inst.Flags() & kReadConstSlotMask);
    case Opcode::ReadConstBuffer:
        return static_cast<uint16_t>(inst.Flags() >> kReadConstBufferSlotShift);
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

// Matches an address whose low word is base + off and whose high word is base high + select(1, 0),
// then moves off into the offset of every read using it. For a byte offset of 16 and a read offset
// of 3, the delta is 16 >> 2 = 4 and the read offset becomes 7, as read offsets count dwords. Any
// other shape is left untouched.
void SimplifyReadConstAddressAdd(IR::Inst& read) {
    const IR::Value address = read.Arg(0);
    if (address.IsImmediate()) {
        return;
    }
    IR::Inst& composite = *address.InstPtr();
    const IR::Value lo = composite.Arg(0);
    const IR::Value hi = composite.Arg(1);
    if (!IsOpcodeOf(lo, Opcode::IAdd32) || !IsOpcodeOf(hi, Opcode::IAdd32)) {
        return;
    }
    IR::Value base;
    IR::Value off;
    if (IsConstantReadSource(lo.InstPtr()->Arg(0))) {
        base = lo.InstPtr()->Arg(0);
        off = lo.InstPtr()->Arg(1);
    } else if (IsConstantReadSource(lo.InstPtr()->Arg(1))) {
        base = lo.InstPtr()->Arg(1);
        off = lo.InstPtr()->Arg(0);
    } else {
        return;
    }
    // The carry is looked for only as the second operand of the high sum.
    const IR::Value carry = hi.InstPtr()->Arg(1);
    if (!IsOpcodeOf(carry, Opcode::SelectU32)) {
        return;
    }
    const IR::Value one = carry.InstPtr()->Arg(1);
    const IR::Value zero = carry.InstPtr()->Arg(2);
    if (!one.IsImmediate() || one.U32() != 1 || !zero.IsImmediate() || zero.U32() != 0) {
        return;
    }
    // The address may also feed something else than a constant read (a 64-bit address
    // computation); folding would change that use, so the sum is then left as it is.
    for (const IR::Use& use : composite.Uses()) {
        if (use.user->GetOpcode() != Opcode::ReadConst || use.operand != 0) {
            LOG_WARNING("Render.Recompiler",
                        "Pointer plus offset feeds more than constant reads; not folded");
            return;
        }
    }
    // The composite is changed in place, so all its users see the bare base at once and must all
    // be adjusted below. A later call for another of these reads no longer finds this sum, which
    // keeps the delta from being added twice.
    composite.SetArg(0, base);
    composite.SetArg(1, hi.InstPtr()->Arg(0));
    // Copied first: rewriting an offset adds uses to the list being walked.
    boost::container::small_vector<IR::Inst*, 8> users;
    for (const IR::Use& use : composite.Uses()) {
        users.push_back(use.user);
    }
    for (IR::Inst* user : users) {
        IR::IREmitter ir{*user};
        const IR::Value offset = user->Arg(1);
        if (off.IsImmediate()) {
            const uint32_t delta = off.U32() >> 2;
            if (offset.IsImmediate()) {
                user->SetArg(1, IR::Value{offset.U32() + delta});
            } else {
                user->SetArg(1, ir.IAdd(IR::U32{offset}, ir.Imm32(delta)));
            }
        } else {
            // The byte offset is known only at run time, so the shift to dwords is emitted ahead
            // of each read.
            const IR::U32 delta = IR::U32{ir.ShiftRightLogical(IR::U32{off}, ir.Imm32(2u))};
            user->SetArg(1, ir.IAdd(IR::U32{offset}, delta));
        }
    }
}

void FlattenExtendedUserdataPass(IR::Program& program) {
    Info& info = *program.info;
    FlattenPassState state;
    ReadList reads;
    VisitedList visited;
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        for (IR::Inst& inst : (*it)->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::ReadConst) {
                // Has to come before the offset is examined below, since folding can replace an
                // immediate offset with computed arithmetic.
                SimplifyReadConstAddressAdd(inst);
            } else if (op != Opcode::ReadConstBuffer || !IsSharpSourceRead(inst)) {
                continue;
            }
            reads.push_back(&inst);
            if (!inst.Arg(1).IsImmediate()) {
                CollectOffsetReads(inst.Arg(1).InstPtr(), reads, visited);
            }
        }
    }
    // Numbered only after folding, so that the offset instructions it inserted have positions too.
    NumberPositions(program, state);
    for (IR::Inst* read : reads) {
        const uint32_t number = state.gvn_table.GetValueNumber(IR::Value{read});
        const auto [canonical, added] = state.canonical_reads.try_emplace(number, read);
        // A read may already be canonical here, because it was listed twice or was registered as
        // the pointer of another read; it still has to be entered. Only a different instruction
        // with the same number is skipped.
        if (!added && canonical->second != read) {
            continue;
        }
        AddToPointerTree(state, read);
    }
    if (!state.root_pointers.empty()) {
        GenerateSrtProgram(info, state);
    }
    // Duplicates skipped above get their slot here. The lookup cannot miss, since the loop above
    // registered the number of every listed read.
    for (IR::Inst* read : reads) {
        const uint32_t number = state.gvn_table.GetValueNumber(IR::Value{read});
        const auto canonical = state.canonical_reads.find(number);
        ASSERT(canonical != state.canonical_reads.end());
        SetFlatbufOffset(*read, GetFlatbufOffset(*canonical->second));
    }
    RefreshFlatBuf(info);
}

} // namespace Shader::Optimization

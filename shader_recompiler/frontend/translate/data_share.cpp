// Data-share instructions (DS encoding): LDS and GDS reads, writes and atomics, the cross-lane
// swizzle and the GDS append/consume counters; and the three lane instructions of the vector
// ALU. Shared addresses are byte addresses; the GDS bit becomes the IR flags word.
#include <optional>
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

namespace {

// Bit position in the control word, above the two offset bytes.
constexpr uint32_t kDsGdsBit = 17;

// The offset fields are the low 16 bits of the control word. With control 0x20104, OFFSET0 is
// 0x04, OFFSET1 is 0x01, the combined offset is 0x104 and the GDS bit is set.
uint32_t DsOffset0(const GcnInstruction& inst) {
    return static_cast<uint32_t>(inst.control) & 0xFF;
}

uint32_t DsOffset1(const GcnInstruction& inst) {
    return static_cast<uint32_t>(inst.control >> 8) & 0xFF;
}

// OFFSET1:OFFSET0, the byte offset of the single-address forms.
uint32_t DsOffset16(const GcnInstruction& inst) {
    return static_cast<uint32_t>(inst.control) & 0xFFFF;
}

// Tells which of the two memories the access goes to; the result is handed unchanged to the IR's
// shared-memory operations.
bool DsIsGds(const GcnInstruction& inst) {
    return ((inst.control >> kDsGdsBit) & 1) != 0;
}

// How a DS read or write moves its data.
struct DsAccess {
    uint32_t bits;  // 16, 32 or 64
    bool dual;      // WRITE2 / READ2: two addresses from OFFSET0 and OFFSET1
    uint32_t shift; // the two-address forms' offset scale, log2 bytes
};

// Describes a plain write, or gives nullopt for other opcodes so that EmitDataShare tries the next
// group. The two-address offsets count elements, hence shift 2 for 4 bytes and 3 for 8; the ST64
// forms count in steps of 64 elements, which adds 6 and gives 8 and 9.
std::optional<DsAccess> DsWriteAccess(GcnOpcode op) {
    using Op = GcnOpcode;
    switch (op) {
    case Op::DS_WRITE_B16:
        return DsAccess{16, false, 0};
    case Op::DS_WRITE_B32:
        return DsAccess{32, false, 0};
    case Op::DS_WRITE_B64:
        return DsAccess{64, false, 0};
    case Op::DS_WRITE2_B32:
        return DsAccess{32, true, 2};
    case Op::DS_WRITE2_B64:
        return DsAccess{64, true, 3};
    case Op::DS_WRITE2ST64_B32:
        return DsAccess{32, true, 8};
    case Op::DS_WRITE2ST64_B64:
        return DsAccess{64, true, 9};
    default:
        return std::nullopt;
    }
}

// The counterpart for reads, with the same sizes and scales. Single-address forms have shift 0
// because their 16-bit offset is already in bytes.
std::optional<DsAccess> DsReadAccess(GcnOpcode op) {
    using Op = GcnOpcode;
    switch (op) {
    case Op::DS_READ_U16:
        return DsAccess{16, false, 0};
    case Op::DS_READ_B32:
        return DsAccess{32, false, 0};
    case Op::DS_READ_B64:
        return DsAccess{64, false, 0};
    case Op::DS_READ2_B32:
        return DsAccess{32, true, 2};
    case Op::DS_READ2_B64:
        return DsAccess{64, true, 3};
    case Op::DS_READ2ST64_B32:
        return DsAccess{32, true, 8};
    case Op::DS_READ2ST64_B64:
        return DsAccess{64, true, 9};
    default:
        return std::nullopt;
    }
}

// The 32-bit atomics: the IR operation and whether the pre-operation value is returned.
enum class DsAtomic : uint32_t { Add, Sub, SMin, SMax, UMin, UMax, And, Or, Xor, Inc, Dec };

// Ties an opcode to its operation, so the returning and plain variants share one code path in
// DsAtomic32.
struct DsAtomicRow {
    GcnOpcode opcode;
    DsAtomic op;
    bool returns;
};

// An opcode without a row is not treated as a 32-bit atomic here; it goes on to the switch in
// EmitDataShare, whose default logs it as missing. A new row is enough to support another variant
// of an operation already listed.
constexpr DsAtomicRow kDsAtomics[] = {
    {GcnOpcode::DS_ADD_U32, DsAtomic::Add, false},
    {GcnOpcode::DS_ADD_RTN_U32, DsAtomic::Add, true},
    {GcnOpcode::DS_SUB_U32, DsAtomic::Sub, false},
    {GcnOpcode::DS_SUB_RTN_U32, DsAtomic::Sub, true},
    {GcnOpcode::DS_MIN_I32, DsAtomic::SMin, false},
    {GcnOpcode::DS_MAX_I32, DsAtomic::SMax, false},
    {GcnOpcode::DS_MIN_U32, DsAtomic::UMin, false},
    {GcnOpcode::DS_MIN_RTN_U32, DsAtomic::UMin, true},
    {GcnOpcode::DS_MAX_U32, DsAtomic::UMax, false},
    {GcnOpcode::DS_MAX_RTN_U32, DsAtomic::UMax, true},
    {GcnOpcode::DS_AND_B32, DsAtomic::And, false},
    {GcnOpcode::DS_AND_RTN_B32, DsAtomic::And, true},
    {GcnOpcode::DS_OR_B32, DsAtomic::Or, false},
    {GcnOpcode::DS_OR_RTN_B32, DsAtomic::Or, true},
    {GcnOpcode::DS_XOR_B32, DsAtomic::Xor, false},
    {GcnOpcode::DS_XOR_RTN_B32, DsAtomic::Xor, true},
    {GcnOpcode::DS_INC_U32, DsAtomic::Inc, false},
    {GcnOpcode::DS_DEC_U32, DsAtomic::Dec, false},
};

// A linear search that returns null for opcodes outside the table. The pointer refers to the
// constant table and stays valid.
const DsAtomicRow* FindDsAtomic(GcnOpcode op) {
    for (const DsAtomicRow& row : kDsAtomics) {
        if (row.opcode == op) {
            return &row;
        }
    }
    return nullptr;
}

// Low dword first: the reads are sequenced, not left to argument evaluation order.
IR::U64 ReadDsPair(Translator& t, IR::VectorReg reg) {
    const IR::U32 lo = t.ir.GetVectorReg(reg);
    const IR::U32 hi = t.ir.GetVectorReg(reg + 1);
    return t.ir.PackUint2x32(t.ir.CompositeConstruct(lo, hi));
}

// The inverse of ReadDsPair: the low dword goes to reg and the high one to reg + 1.
void WriteDsPair(Translator& t, IR::VectorReg reg, const IR::U64& value) {
    const IR::Value words = t.ir.UnpackUint2x32(value);
    t.ir.SetVectorReg(reg, IR::U32{t.ir.CompositeExtract(words, 0)});
    t.ir.SetVectorReg(reg + 1, IR::U32{t.ir.CompositeExtract(words, 1)});
}

// Fragment shaders keep no LDS: a 32-bit access at a 256-byte aligned offset lives in a
// scratch register of its own, anything else stops.
void FragmentScratchAccess(Translator& t, const GcnInstruction& inst, bool is_write,
                           const DsAccess& access) {
    const uint32_t offset = DsOffset16(inst);
    // OFFSET0 is the low byte of the offset, so it must be zero for a multiple of 256: 0x300 is
    // accepted, 0x304 stops. The address register is not read; the offset alone picks the scratch
    // register.
    if (access.bits != 32 || access.dual || DsOffset0(inst) != 0) {
        UNREACHABLE_MSG("Unexpected shared memory offset alignment: {}", offset);
    }
    const IR::VectorReg scratch{t.GetScratchVgpr(offset)};
    if (is_write) {
        t.ir.SetVectorReg(scratch, t.ir.GetVectorReg(IR::VectorReg{inst.src[1].code}));
    } else {
        t.ir.SetVectorReg(IR::VectorReg{inst.dst[0].code}, t.ir.GetVectorReg(scratch));
    }
}

// Emits one or two stores at the address register plus a constant offset. The data comes from
// src[1] and, in the two-address forms, from src[2] for the second address.
void DsWrite(Translator& t, const GcnInstruction& inst, const DsAccess& access) {
    auto& ir = t.ir;
    const bool gds = DsIsGds(inst);
    const IR::U32 a = ir.GetVectorReg(IR::VectorReg{inst.src[0].code});
    const auto datum = [&](const GcnOperand& operand) -> IR::Value {
        const IR::VectorReg reg{operand.code};
        switch (access.bits) {
        case 16:
            // Only the low 16 bits of the register are stored.
            return ir.UConvert(16, ir.GetVectorReg(reg));
        case 32:
            return ir.GetVectorReg(reg);
        default:
            return ReadDsPair(t, reg);
        }
    };
    if (!access.dual) {
        const IR::U32 address{ir.IAdd(a, ir.Imm32(DsOffset16(inst)))};
        return ir.WriteShared(static_cast<int>(access.bits), datum(inst.src[1]), address, gds);
    }
    // The byte offset is scaled by the form: an OFFSET0 of 2 means 8 bytes for DS_WRITE2_B32 and
    // 512 for DS_WRITE2ST64_B32. The first store is emitted before the second, so where both hit
    // the same address the second one stays.
    const IR::U32 first{ir.IAdd(a, ir.Imm32(DsOffset0(inst) << access.shift))};
    ir.WriteShared(static_cast<int>(access.bits), datum(inst.src[1]), first, gds);
    const IR::U32 second{ir.IAdd(a, ir.Imm32(DsOffset1(inst) << access.shift))};
    ir.WriteShared(static_cast<int>(access.bits), datum(inst.src[2]), second, gds);
}

void DsRead(Translator& t, const GcnInstruction& inst, const DsAccess& access) {
    auto& ir = t.ir;
    const bool gds = DsIsGds(inst);
    // The address is read once, before any result is written. The destination may include the
    // address register, and the second load of a two-address read must still use the original
    // value.
    const IR::U32 a = ir.GetVectorReg(IR::VectorReg{inst.src[0].code});
    const IR::VectorReg dst{inst.dst[0].code};
    const auto load = [&](uint32_t offset, IR::VectorReg reg) {
        const IR::U32 address{ir.IAdd(a, ir.Imm32(offset))};
        const IR::Value value = ir.LoadShared(static_cast<int>(access.bits), false, address, gds);
        switch (access.bits) {
        case 16:
            // Widened as unsigned, so the upper half of the register becomes zero.
            return ir.SetVectorReg(reg, IR::U32{ir.UConvert(32, value)});
        case 32:
            return ir.SetVectorReg(reg, IR::U32{value});
        default:
            return WriteDsPair(t, reg, IR::U64{value});
        }
    };
    if (!access.dual) {
        return load(DsOffset16(inst), dst);
    }
    // A 64-bit element fills two registers, so with v4 as destination DS_READ2_B64 writes v4 and
    // v5 first, then v6 and v7.
    const int step = access.bits == 64 ? 2 : 1;
    load(DsOffset0(inst) << access.shift, dst);
    load(DsOffset1(inst) << access.shift, dst + step);
}

// The operation is emitted whether or not its result is wanted; returns only decides if the old
// value is written to the destination.
void DsAtomic32(Translator& t, const GcnInstruction& inst, const DsAtomicRow& row) {
    auto& ir = t.ir;
    const bool gds = DsIsGds(inst);
    const IR::U32 address{ir.IAdd(t.GetSrc(inst.src[0]), ir.Imm32(DsOffset16(inst)))};
    const IR::U32 data = t.GetSrc(inst.src[1]);
    IR::U32 result;
    switch (row.op) {
    case DsAtomic::Add:
        result = IR::U32{ir.SharedAtomicIAdd(address, data, gds)};
        break;
    case DsAtomic::Sub:
        result = IR::U32{ir.SharedAtomicISub(address, data, gds)};
        break;
    // The signed and unsigned minimum share one IR call and differ only in the flag, as do the two
    // maximum operations.
    case DsAtomic::SMin:
    case DsAtomic::UMin:
        result = IR::U32{ir.SharedAtomicIMin(address, data, row.op == DsAtomic::SMin, gds)};
        break;
    case DsAtomic::SMax:
    case DsAtomic::UMax:
        result = IR::U32{ir.SharedAtomicIMax(address, data, row.op == DsAtomic::SMax, gds)};
        break;
    case DsAtomic::And:
        result = IR::U32{ir.SharedAtomicAnd(address, data, gds)};
        break;
    case DsAtomic::Or:
        result = IR::U32{ir.SharedAtomicOr(address, data, gds)};
        break;
    case DsAtomic::Xor:
        result = IR::U32{ir.SharedAtomicXor(address, data, gds)};
        break;
    // DATA0 is the value the counter wraps at.
    case DsAtomic::Inc:
        result = ir.SharedAtomicInc32(address, data, gds);
        break;
    case DsAtomic::Dec:
        result = ir.SharedAtomicDec32(address, data, gds);
        break;
    }
    if (row.returns) {
        t.SetDst(inst.dst[0], result);
    }
}

// Both widths use the same operand order; the 64-bit form takes its operands and result through
// register pairs. Note that the IR call receives the new value ahead of the comparand, the reverse
// of the instruction's operands.
void DsCompareStore(Translator& t, const GcnInstruction& inst, bool is_64, bool returns) {
    auto& ir = t.ir;
    const bool gds = DsIsGds(inst);
    const IR::U32 address{ir.IAdd(t.GetSrc(inst.src[0]), ir.Imm32(DsOffset16(inst)))};
    // DATA0 is compared, DATA1 stored.
    if (is_64) {
        const IR::U64 compare = t.GetSrc64(inst.src[1]);
        const IR::U64 value = t.GetSrc64(inst.src[2]);
        const IR::U64 result{ir.SharedAtomicCmpSwap(address, value, compare, gds)};
        if (returns) {
            t.SetDst64(inst.dst[0], result);
        }
        return;
    }
    const IR::U32 compare = t.GetSrc(inst.src[1]);
    const IR::U32 value = t.GetSrc(inst.src[2]);
    const IR::U32 result{ir.SharedAtomicCmpSwap(address, value, compare, gds)};
    if (returns) {
        t.SetDst(inst.dst[0], result);
    }
}

// Gives each lane the source value of another lane, chosen by the offset field. Bit 15 selects
// between two readings of it: a permutation inside groups of four lanes, or AND, OR and XOR masks
// on the lane number.
void DsSwizzle(Translator& t, const GcnInstruction& inst) {
    auto& ir = t.ir;
    const IR::U32 source = t.GetSrc(inst.src[0]);
    const uint32_t offset = DsOffset16(inst);
    if ((offset & 0x8000) != 0) {
        const uint32_t selectors = offset & 0xFF;
        // These four patterns hold the same 2-bit selector four times, so all lanes of a quad read
        // one lane, and the low two bits already name it.
        if (selectors == 0x00 || selectors == 0x55 || selectors == 0xAA || selectors == 0xFF) {
            return t.SetDst(inst.dst[0], ir.QuadBroadcast(source, ir.Imm32(offset & 3)));
        }
        const IR::U32 lane = ir.LaneId();
        // Each lane picks its own 2-bit selector, at bit position twice its place in the quad, and
        // keeps the upper bits of its number. With selectors 0xB1, lane 6 is third in its quad,
        // shifts by 4, reads selector 3 and so takes the value of lane 7.
        const IR::U32 shift{ir.ShiftLeftLogical(ir.BitwiseAnd(lane, ir.Imm32(3u)), ir.Imm32(1u))};
        const IR::U32 selector = ir.BitFieldExtract(ir.Imm32(selectors), shift, ir.Imm32(2u));
        const IR::U32 index{ir.BitwiseOr(ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFFCu)), selector)};
        return t.SetDst(inst.dst[0], ir.Shuffle(source, index));
    }
    // Three 5-bit masks, from the lowest bits upward.
    const uint32_t and_mask = offset & 0x1F;
    const uint32_t or_mask = (offset >> 5) & 0x1F;
    const uint32_t xor_mask = (offset >> 10) & 0x1F;
    // When the AND mask keeps all bits and the OR mask adds none, only the XOR remains: offset
    // 0x041F swaps neighbouring lanes.
    if (and_mask == 0x1F && or_mask == 0) {
        return t.SetDst(inst.dst[0], ir.ShuffleXor(source, ir.Imm32(xor_mask)));
    }
    const IR::U32 lane = ir.LaneId();
    // The masks act on the low five bits alone, and the rest of the lane number is put back below,
    // so a lane never reads outside its own group of 32. With offset 0x003E, AND is 0x1E, OR is 1
    // and XOR is 0: lane 38 has low bits 6, which become 7, and reads lane 39.
    const IR::U32 low{ir.BitwiseAnd(ir.BitwiseAnd(lane, ir.Imm32(31u)), ir.Imm32(and_mask | 0xE0))};
    const IR::U32 mixed{ir.BitwiseXor(ir.BitwiseOr(low, ir.Imm32(or_mask)), ir.Imm32(xor_mask))};
    const IR::U32 index{ir.BitwiseOr(mixed, ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFE0u)))};
    t.SetDst(inst.dst[0], ir.Shuffle(source, index));
}

// The counter's byte address is M0's high half plus the offset; the counters are dwords.
void DsAppendConsume(Translator& t, const GcnInstruction& inst, bool append) {
    auto& ir = t.ir;
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    const IR::U32 address{ir.IAdd(base, ir.Imm32(DsOffset16(inst)))};
    // From byte address to dword index: M0 of 0x00400000 gives base 0x40, and with offset 8 the
    // address 0x48 becomes index 18.
    const IR::U32 index{ir.ShiftRightLogical(address, ir.Imm32(2u))};
    t.SetDst(inst.dst[0], append ? ir.DataAppend(index) : ir.DataConsume(index));
}

} // namespace

// Tries the write, read and atomic tables in turn, then the opcodes with a shape of their own. The
// pixel stage differs only for plain reads and writes, which go to scratch registers.
void Translator::EmitDataShare(const GcnInstruction& inst) {
    using Op = GcnOpcode;
    const bool fragment = info.hw_stage == HwStage::Pixel;
    if (const std::optional<DsAccess> access = DsWriteAccess(inst.opcode)) {
        return fragment ? FragmentScratchAccess(*this, inst, true, *access)
                        : DsWrite(*this, inst, *access);
    }
    if (const std::optional<DsAccess> access = DsReadAccess(inst.opcode)) {
        return fragment ? FragmentScratchAccess(*this, inst, false, *access)
                        : DsRead(*this, inst, *access);
    }
    if (const DsAtomicRow* row = FindDsAtomic(inst.opcode)) {
        return DsAtomic32(*this, inst, *row);
    }
    switch (inst.opcode) {
    // Handled here because DsAtomic32 reads and returns single registers. This form returns
    // nothing, so the result is dropped.
    case Op::DS_ADD_U64: {
        const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), ir.Imm32(DsOffset16(inst)))};
        ir.SharedAtomicIAdd(address, GetSrc64(inst.src[1]), DsIsGds(inst));
        return;
    }
    case Op::DS_CMPST_B32:
        return DsCompareStore(*this, inst, false, false);
    case Op::DS_CMPST_RTN_B32:
        return DsCompareStore(*this, inst, false, true);
    case Op::DS_CMPST_B64:
        return DsCompareStore(*this, inst, true, false);
    case Op::DS_CMPST_RTN_B64:
        return DsCompareStore(*this, inst, true, true);
    case Op::DS_SWIZZLE_B32:
        return DsSwizzle(*this, inst);
    case Op::DS_APPEND:
        return DsAppendConsume(*this, inst, true);
    case Op::DS_CONSUME:
        return DsAppendConsume(*this, inst, false);
    default:
        return LogMissingOpcode(inst);
    }
}

// Returns false without emitting anything when the opcode is not one of the three lane
// instructions, so the caller can go on to other handlers.
bool Translator::EmitVectorLane(const GcnInstruction& inst) {
    switch (inst.opcode) {
    case GcnOpcode::V_READFIRSTLANE_B32: {
        const IR::U32 value = GetSrc(inst.src[0]);
        // Outside compute the IR's own first-lane read is used directly.
        if (info.hw_stage != HwStage::Compute) {
            SetDst(inst.dst[0], ir.ReadFirstLane(value));
            return true;
        }
        // A compute wave may span several host subgroups, and the instruction may run outside
        // the scope that only EXEC's lanes enter: the lane is found in EXEC itself, so the
        // wave64 lowering can read it from whichever subgroup holds it. With EXEC empty the
        // search gives 0xFFFFFFFF, which the clamp to 64 turns into lane 0.
        const IR::U32 first = ir.BallotFindLsb(ir.Ballot(ir.GetExec()));
        const IR::U32 lane =
            ir.BitwiseAnd(ir.UMin32(first, ir.Imm32(64u)), ir.Imm32(63u));
        SetDst(inst.dst[0], ir.ReadLane(value, lane));
        return true;
    }
    case GcnOpcode::V_READLANE_B32: {
        // Only a vector register has a separate value in each lane to choose from.
        ASSERT(inst.src[0].kind == GcnOperandKind::VectorGpr);
        const IR::U32 value = GetSrc(inst.src[0]);
        SetDst(inst.dst[0], ir.ReadLane(value, GetSrc(inst.src[1])));
        return true;
    }
    case GcnOpcode::V_WRITELANE_B32: {
        const IR::VectorReg dst{inst.dst[0].code};
        // The old contents are an input as well, because just the selected lane changes and the
        // other lanes must keep their values.
        const IR::U32 old = ir.GetVectorReg(dst);
        const IR::U32 value = GetSrc(inst.src[0]);
        ir.SetVectorReg(dst, ir.WriteLane(old, value, GetSrc(inst.src[1])));
        return true;
    }
    default:
        return false;
    }
}

} // namespace Shader

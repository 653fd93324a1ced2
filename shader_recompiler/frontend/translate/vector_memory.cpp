// Buffer loads, stores and atomics (MUBUF and MTBUF). The translation is syntactic: the V# goes
// in as four raw dwords, the address as (index, voffset, soffset) and the options as the
// instruction's BufferInstInfo word; later passes compute addresses and convert formats.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

namespace {

// Apart from this mask, which limits the immediate offset to 0 to 4095, these constants are bit
// positions in the control word.
constexpr uint32_t kMubufOffsetMask = 0xFFF;
constexpr uint32_t kMubufOffen = 12;
constexpr uint32_t kMubufIdxen = 13;
constexpr uint32_t kMubufGlc = 14;
constexpr uint32_t kMubufAddr64 = 15;
// The data format takes the four bits from 19 and the number format the three bits from 23. They
// are read only for MTBUF instructions.
constexpr uint32_t kMtbufDfmt = 19;
constexpr uint32_t kMtbufNfmt = 23;
constexpr uint32_t kMubufSlc = 54;

// The shift is done on the full control word before masking, which is what lets it reach SLC at
// bit 54.
bool ControlBit(const GcnInstruction& inst, uint32_t bit) {
    return ((inst.control >> bit) & 1) != 0;
}

// The operation of a buffer atomic, in the order of the rows it is translated by.
enum class BufferAtomicOp : uint32_t {
    // EmitVectorMemory passes these as plain integers and BUFFER_ATOMIC casts them back, so both
    // sides must use the same enumerators. The 64-bit forms do not go through this list.
    Swap,
    CmpSwap,
    Add,
    SMin,
    UMin,
    SMax,
    UMax,
    And,
    Or,
    Xor,
    Inc,
    Dec,
    FCmpSwap,
    FMin,
    FMax,
};

} // namespace

// The options of one buffer instruction as its IR flags word.
static IR::BufferInstInfo MakeBufferInfo(const GcnInstruction& inst, bool typed) {
    IR::BufferInstInfo info{};
    info.idxen = ControlBit(inst, kMubufIdxen);
    info.offen = ControlBit(inst, kMubufOffen);
    // A control word of 0x3010 has bits 12 and 13 set, so offen and idxen are both on, and the
    // offset is 0x10, or 16 bytes.
    info.offset = static_cast<uint32_t>(inst.control) & kMubufOffsetMask;
    info.slc = ControlBit(inst, kMubufSlc);
    info.glc = ControlBit(inst, kMubufGlc);
    info.typed = typed;
    // The encoding is tested as well as the flag because BUFFER_LOAD_FORMAT and
    // BUFFER_STORE_FORMAT are typed but encoded as MUBUF. They take their format from the V#, and
    // these bits belong to other fields there.
    if (typed && inst.encoding == GcnEncoding::MTBUF) {
        // With 0x3A00000 in the control word, the shift by 19 gives 0x74 and the mask leaves data
        // format 4; the shift by 23 gives number format 7.
        info.dfmt = static_cast<uint32_t>(inst.control >> kMtbufDfmt) & 0xF;
        info.nfmt = static_cast<uint32_t>(inst.control >> kMtbufNfmt) & 0x7;
        // Three packed channels of 10 and 11 bits exist only as small floats (7); the lowering
        // has no integer packing for them, so the instruction is refused here, by name.
        constexpr uint32_t kFormat10_11_11 = 6, kFormat11_11_10 = 7, kNumberFloat = 7;
        ASSERT_MSG((info.dfmt != kFormat10_11_11 && info.dfmt != kFormat11_11_10) ||
                       info.nfmt == kNumberFloat,
                   "Data format {} with number format {}: only float numbers pack into 10 and "
                   "11 bits",
                   static_cast<uint32_t>(info.dfmt), static_cast<uint32_t>(info.nfmt));
    }
    return info;
}

namespace {

// The V#, the address and the flags word every buffer form starts from.
struct BufferOperands {
    IR::Value vsharp;
    IR::Value address;
    IR::BufferInstInfo info;
    // First VGPR of the data: the destination of a load, the source of a store, and for an atomic
    // the operand and, with GLC, the place of the result.
    IR::VectorReg vdata;
};

} // namespace

// Gathers the operands all buffer forms share; src holds VADDR, VDATA, SRSRC and SOFFSET in that
// order. The address registers are read here, before a caller writes VDATA, so a load may name the
// same VGPR as address and destination.
static BufferOperands ReadBufferOperands(Translator& t, const GcnInstruction& inst,
                                         bool typed) {
    const IR::BufferInstInfo info = MakeBufferInfo(inst, typed);
    const IR::VectorReg vaddr{inst.src[0].code};
    // A part of the address that the instruction does not enable stays an immediate zero, so the
    // address composite has three members in every form.
    IR::U32 index = t.ir.Imm32(0u);
    IR::U32 voffset = t.ir.Imm32(0u);
    if (info.idxen) {
        index = t.ir.GetVectorReg(vaddr);
    }
    if (info.offen) {
        // With both options on, VADDR holds the index and the next register the offset. For VADDR
        // v4 that means index v4 and offset v5, but with offen alone the offset is in v4 itself.
        voffset = t.ir.GetVectorReg(info.idxen ? vaddr + 1 : vaddr);
    }
    // SOFFSET can be an inline constant as well as a scalar register, hence the general operand
    // reader. The immediate offset is not added in here; it travels in the flags word.
    const IR::U32 soffset = t.GetSrc(inst.src[3]);
    const IR::Value address = t.ir.CompositeConstruct(index, voffset, soffset);
    // SRSRC counts in groups of four scalar registers, so a code of 2 names s8 to s11.
    const IR::ScalarReg srsrc{inst.src[2].code * 4};
    std::array<IR::Value, 4> words;
    for (uint32_t i = 0; i < 4; ++i) {
        words[i] = t.ir.GetScalarReg(srsrc + static_cast<int>(i));
    }
    const IR::Value vsharp = t.ir.CompositeConstruct(words[0], words[1], words[2], words[3]);
    return {vsharp, address, info, IR::VectorReg{inst.src[1].code}};
}

// Loads num_dwords consecutive registers starting at VDATA. Typed loads go through format
// conversion and yield floats, while the others move raw dwords; callers pass a count of 1 to 4.
void Translator::BUFFER_LOAD(uint32_t num_dwords, bool typed, const GcnInstruction& inst) {
    const BufferOperands op = ReadBufferOperands(*this, inst, typed);
    if (typed) {
        // The load is not told how many components are wanted. Only the first num_dwords are
        // extracted, so the registers after them keep their old contents.
        const IR::Value value = ir.LoadBufferFormatF32(op.vsharp, op.address, op.info);
        for (uint32_t i = 0; i < num_dwords; ++i) {
            const IR::F32 component{ir.CompositeExtract(value, i)};
            ir.SetVectorReg(op.vdata + static_cast<int>(i), component);
        }
        return;
    }
    const IR::Value value =
        ir.LoadBufferU32(static_cast<int>(num_dwords), op.vsharp, op.address, op.info);
    // A single dword is used as a plain value, not as a composite, so there is nothing to extract
    // from.
    if (num_dwords == 1) {
        return ir.SetVectorReg(op.vdata, IR::U32{value});
    }
    for (uint32_t i = 0; i < num_dwords; ++i) {
        ir.SetVectorReg(op.vdata + static_cast<int>(i), IR::U32{ir.CompositeExtract(value, i)});
    }
}

// Loads one byte or halfword and widens it to fill the whole destination register. A byte of 0xFF
// becomes 0xFFFFFFFF when is_signed is set and 0x000000FF otherwise.
void Translator::BUFFER_LOAD_NARROW(uint32_t bits, bool is_signed, const GcnInstruction& inst) {
    const BufferOperands op = ReadBufferOperands(*this, inst, false);
    // Any width other than 8 is taken as 16; EmitVectorMemory passes only these two. Both arms are
    // wrapped in IR::Value because the conditional operator needs a common type.
    const IR::Value value = bits == 8 ? IR::Value{ir.LoadBufferU8(op.vsharp, op.address, op.info)}
                                      : IR::Value{ir.LoadBufferU16(op.vsharp, op.address, op.info)};
    const IR::U32 widened = is_signed ? ir.SConvert(32, value) : IR::U32{ir.UConvert(32, value)};
    ir.SetVectorReg(op.vdata, widened);
}

// Mirror of BUFFER_LOAD: reads num_dwords registers from VDATA on and stores them either through
// the format conversion or as raw dwords.
void Translator::BUFFER_STORE(uint32_t num_dwords, bool typed, const GcnInstruction& inst) {
    const BufferOperands op = ReadBufferOperands(*this, inst, typed);
    if (typed) {
        std::array<IR::Value, 4> components;
        for (uint32_t i = 0; i < 4; ++i) {
            // The format store takes four components, so those the instruction does not supply
            // become 0.0 and their registers are not read. An XY store from v6 passes v6, v7, 0.0
            // and 0.0.
            components[i] = i < num_dwords
                                ? IR::Value{ir.GetVectorReg<IR::F32>(op.vdata + int(i))}
                                : IR::Value{ir.Imm32(0.0f)};
        }
        const IR::Value data =
            ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
        return ir.StoreBufferFormatF32(op.vsharp, op.address, data, op.info);
    }
    std::array<IR::Value, 4> components;
    for (uint32_t i = 0; i < num_dwords; ++i) {
        components[i] = ir.GetVectorReg(op.vdata + static_cast<int>(i));
    }
    // As in the load, one dword goes in as a plain value. For more, the span ends at num_dwords,
    // which keeps the unfilled entries of the array out of the composite.
    const IR::Value data =
        num_dwords == 1
            ? components[0]
            : ir.CompositeConstruct(std::span<const IR::Value>{components.data(), num_dwords});
    ir.StoreBufferU32(static_cast<int>(num_dwords), op.vsharp, op.address, data, op.info);
}

// Stores the low bits of VDATA: for 0x12345678 a byte store writes 0x78 and a halfword store
// 0x5678. Signedness does not matter when narrowing, so there is no flag for it as there is in the
// load.
void Translator::BUFFER_STORE_NARROW(uint32_t bits, const GcnInstruction& inst) {
    const BufferOperands op = ReadBufferOperands(*this, inst, false);
    const IR::U32 value = ir.GetVectorReg(op.vdata);
    if (bits == 8) {
        return ir.StoreBufferU8(op.vsharp, op.address, IR::U8{ir.UConvert(8, value)}, op.info);
    }
    ir.StoreBufferU16(op.vsharp, op.address, IR::U16{ir.UConvert(16, value)}, op.info);
}

// Translates the 32-bit atomics in three steps: read the operands with the type the operation
// needs, emit the operation, and write the old memory value back if GLC asks for it.
void Translator::BUFFER_ATOMIC(uint32_t op_index, const GcnInstruction& inst) {
    const BufferOperands op = ReadBufferOperands(*this, inst, false);
    const auto atomic = static_cast<BufferAtomicOp>(op_index);
    const IR::VectorReg vdata = op.vdata;
    const auto vsharp = op.vsharp;
    const auto address = op.address;
    const auto info = op.info;
    // This decides the type of the registers read below and also of the result written at the end,
    // so a new float operation has to be listed here as well as in the switch.
    const bool is_float = atomic == BufferAtomicOp::FCmpSwap || atomic == BufferAtomicOp::FMin ||
                          atomic == BufferAtomicOp::FMax;
    const bool has_compare =
        atomic == BufferAtomicOp::CmpSwap || atomic == BufferAtomicOp::FCmpSwap;
    // Operands are read in register order, before the operation.
    IR::Value data;
    IR::Value compare;
    data = is_float ? IR::Value{ir.GetVectorReg<IR::F32>(vdata)}
                    : IR::Value{ir.GetVectorReg(vdata)};
    // The compare forms use two registers: VDATA has the new value and VDATA+1 the value to
    // compare with. The result goes back to VDATA alone, so the compare register is left as it
    // was.
    if (has_compare) {
        compare = is_float ? IR::Value{ir.GetVectorReg<IR::F32>(vdata + 1)}
                           : IR::Value{ir.GetVectorReg(vdata + 1)};
    }
    IR::Value result;
    switch (atomic) {
    case BufferAtomicOp::Swap:
        result = ir.BufferAtomicSwap32(vsharp, address, data, info);
        break;
    case BufferAtomicOp::CmpSwap:
        result = ir.BufferAtomicCmpSwap32(vsharp, address, data, compare, info);
        break;
    case BufferAtomicOp::Add:
        result = ir.BufferAtomicIAdd(vsharp, address, data, info);
        break;
    case BufferAtomicOp::SMin:
    case BufferAtomicOp::UMin:
        // The signed and unsigned forms share one call and differ only in this flag. It matters
        // for values with the top bit set: 0xFFFFFFFF is -1 to a signed minimum but the largest
        // value to an unsigned one.
        result = ir.BufferAtomicIMin(vsharp, address, data, atomic == BufferAtomicOp::SMin, info);
        break;
    case BufferAtomicOp::SMax:
    case BufferAtomicOp::UMax:
        // Signedness is chosen as for the minimum: true for SMax, false for UMax.
        result = ir.BufferAtomicIMax(vsharp, address, data, atomic == BufferAtomicOp::SMax, info);
        break;
    case BufferAtomicOp::And:
        result = ir.BufferAtomicAnd32(vsharp, address, data, info);
        break;
    case BufferAtomicOp::Or:
        result = ir.BufferAtomicOr32(vsharp, address, data, info);
        break;
    case BufferAtomicOp::Xor:
        result = ir.BufferAtomicXor32(vsharp, address, data, info);
        break;
    // VDATA holds the value the counter wraps at.
    case BufferAtomicOp::Inc:
        result = ir.BufferAtomicInc32(vsharp, address, IR::U32{data}, info);
        break;
    case BufferAtomicOp::Dec:
        result = ir.BufferAtomicDec32(vsharp, address, IR::U32{data}, info);
        break;
    // The compare value is the register's bits; the operation takes both as floats.
    case BufferAtomicOp::FCmpSwap:
        result = ir.BufferAtomicFCmpSwap32(vsharp, address, data, compare, info);
        break;
    case BufferAtomicOp::FMin:
        result = ir.BufferAtomicFMin32(vsharp, address, data, info);
        break;
    case BufferAtomicOp::FMax:
        result = ir.BufferAtomicFMax32(vsharp, address, data, info);
        break;
    }
    // Without GLC the atomic still acts on memory, but its result is dropped and VDATA must keep
    // its value, since later instructions may go on using it.
    if (!info.glc) {
        return;
    }
    if (is_float) {
        return ir.SetVectorReg(vdata, IR::F32{result});
    }
    ir.SetVectorReg(vdata, IR::U32{result});
}

// 64-bit minimum and maximum. With GLC the pre-operation value goes back to VDATA and
// VDATA+1, low dword first, as the hardware returns it.
void Translator::BUFFER_ATOMIC_X2(bool is_max, bool is_signed, const GcnInstruction& inst) {
    const BufferOperands op = ReadBufferOperands(*this, inst, false);
    const IR::U32 lo = ir.GetVectorReg(op.vdata);
    const IR::U32 hi = ir.GetVectorReg(op.vdata + 1);
    // The first component becomes the low half, so lo = 1 and hi = 2 pack to 0x0000000200000001.
    const IR::U64 value = ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
    // These are the same IR calls the 32-bit forms use; here the operand is a 64-bit value, and
    // the result is unpacked as one.
    const IR::Value result =
        is_max ? ir.BufferAtomicIMax(op.vsharp, op.address, value, is_signed, op.info)
               : ir.BufferAtomicIMin(op.vsharp, op.address, value, is_signed, op.info);
    if (!op.info.glc) {
        return;
    }
    const IR::Value words = ir.UnpackUint2x32(IR::U64{result});
    ir.SetVectorReg(op.vdata, IR::U32{ir.CompositeExtract(words, 0)});
    ir.SetVectorReg(op.vdata + 1, IR::U32{ir.CompositeExtract(words, 1)});
}

// Sends each opcode to the translator of its form, with the width, count and signedness that tell
// the opcodes of a form apart. The address form is checked before the switch, so no buffer handler
// sees an ADDR64 instruction.
void Translator::EmitVectorMemory(const GcnInstruction& inst) {
    using Op = GcnOpcode;
    // A 64-bit address in v[VADDR:VADDR+1] replaces index and offset: the buffer forms below
    // would read the V# base at offset 0 instead, so the form is refused.
    if ((inst.encoding == GcnEncoding::MUBUF || inst.encoding == GcnEncoding::MTBUF) &&
        ControlBit(inst, kMubufAddr64)) {
        // The encoding is tested along with the bit because image instructions also come through
        // this function, and their control word has a layout of its own.
        return LogUntranslatedForm(inst, "ADDR64 (a 64-bit address in two VGPRs)");
    }
    switch (inst.opcode) {
    case Op::BUFFER_LOAD_FORMAT_X:
    case Op::BUFFER_LOAD_FORMAT_XY:
    case Op::BUFFER_LOAD_FORMAT_XYZ:
    case Op::BUFFER_LOAD_FORMAT_XYZW:
        // The distance from the X form plus one is the component count: XYZ lies two after X and
        // gives 3. This needs the four enumerators to be consecutive and in this order, as do the
        // three similar groups below.
        return BUFFER_LOAD(
            static_cast<uint32_t>(inst.opcode) - static_cast<uint32_t>(Op::BUFFER_LOAD_FORMAT_X) +
                1,
            true, inst);
    case Op::TBUFFER_LOAD_FORMAT_X:
    case Op::TBUFFER_LOAD_FORMAT_XY:
    case Op::TBUFFER_LOAD_FORMAT_XYZ:
    case Op::TBUFFER_LOAD_FORMAT_XYZW:
        // Handled by the same function as the MUBUF format loads; MakeBufferInfo sees the MTBUF
        // encoding and adds the format held in the instruction.
        return BUFFER_LOAD(static_cast<uint32_t>(inst.opcode) -
                               static_cast<uint32_t>(Op::TBUFFER_LOAD_FORMAT_X) + 1,
                           true, inst);
    case Op::BUFFER_LOAD_UBYTE:
        return BUFFER_LOAD_NARROW(8, false, inst);
    case Op::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD_NARROW(8, true, inst);
    case Op::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD_NARROW(16, false, inst);
    case Op::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD_NARROW(16, true, inst);
    case Op::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, inst);
    case Op::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, inst);
    case Op::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, inst);
    case Op::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, inst);
    case Op::BUFFER_STORE_FORMAT_X:
    case Op::BUFFER_STORE_FORMAT_XY:
    case Op::BUFFER_STORE_FORMAT_XYZ:
    case Op::BUFFER_STORE_FORMAT_XYZW:
        // The count comes from the opcode distance again; here it decides how many registers are
        // read before the rest is filled with zeros.
        return BUFFER_STORE(static_cast<uint32_t>(inst.opcode) -
                                static_cast<uint32_t>(Op::BUFFER_STORE_FORMAT_X) + 1,
                            true, inst);
    case Op::TBUFFER_STORE_FORMAT_X:
    case Op::TBUFFER_STORE_FORMAT_XY:
    case Op::TBUFFER_STORE_FORMAT_XYZ:
    case Op::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(static_cast<uint32_t>(inst.opcode) -
                                static_cast<uint32_t>(Op::TBUFFER_STORE_FORMAT_X) + 1,
                            true, inst);
    case Op::BUFFER_STORE_BYTE:
        return BUFFER_STORE_NARROW(8, inst);
    case Op::BUFFER_STORE_SHORT:
        return BUFFER_STORE_NARROW(16, inst);
    case Op::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, inst);
    case Op::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, inst);
    case Op::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, inst);
    case Op::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, inst);
    case Op::BUFFER_ATOMIC_SWAP:
        // Each 32-bit atomic has its own case with a named operation, so unlike the format groups
        // these do not depend on the order of the opcodes.
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::Swap), inst);
    case Op::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::CmpSwap), inst);
    case Op::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::Add), inst);
    case Op::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::SMin), inst);
    case Op::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::UMin), inst);
    case Op::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::SMax), inst);
    case Op::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::UMax), inst);
    case Op::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::And), inst);
    case Op::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::Or), inst);
    case Op::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::Xor), inst);
    case Op::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::Inc), inst);
    case Op::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::Dec), inst);
    case Op::BUFFER_ATOMIC_FCMPSWAP:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::FCmpSwap), inst);
    case Op::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::FMin), inst);
    case Op::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC(static_cast<uint32_t>(BufferAtomicOp::FMax), inst);
    case Op::BUFFER_ATOMIC_SMIN_X2:
        // The first flag selects maximum over minimum and the second signed over unsigned
        // comparison.
        return BUFFER_ATOMIC_X2(false, true, inst);
    case Op::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC_X2(false, false, inst);
    case Op::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC_X2(true, true, inst);
    case Op::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC_X2(true, false, inst);
    // Both write back and invalidate the vector L1 cache; a device-scope barrier keeps the
    // ordering code relies on them for (llc emits one after every sequentially consistent
    // atomic).
    case Op::BUFFER_WBINVL1:
    case Op::BUFFER_WBINVL1_SC:
        return ir.DeviceMemoryBarrier();
    default:
        // Opcodes without a case above are offered to the image translator, and only those it does
        // not accept are logged as missing.
        if (EmitVectorImage(inst)) {
            return;
        }
        return LogMissingOpcode(inst);
    }
}

} // namespace Shader

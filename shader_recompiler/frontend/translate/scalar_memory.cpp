/*
 * Translates scalar memory reads: constant loads through a 64-bit base address, buffer loads
 * through a four-dword descriptor, and the time counter. Each load first checks that its registers
 * have an IR counterpart, then works out a dword offset, reads its base registers and writes one
 * destination register per dword. A form that fails the check is reported through
 * LogMissingOpcode, which marks the translation as failed.
 */
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

namespace {

// When this control bit is set, the low eight bits are the offset itself; when it is clear, they
// name where the offset comes from.
constexpr uint32_t kSmrdImm = 1u << 8;

} // namespace

void Translator::EmitScalarMemory(const GcnInstruction& inst) {
    using Op = GcnOpcode;
    switch (inst.opcode) {
    case Op::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Op::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Op::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Op::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Op::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Op::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Op::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Op::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Op::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Op::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Op::S_MEMTIME:
        return S_MEMTIME(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

namespace {

// The register codes of a run of `count` dwords from `first`. A run that starts at a plain
// SGPR uses register arithmetic (which stops past the last SGPR); one that starts at a special
// register names each code on its own. False when a code has no IR register.
bool RunIsMapped(uint32_t first, uint32_t count) {
    if (first < IR::kNumScalarRegs) {
        return true;
    }
    // The pair 106 and 107 passes, but a run of four from 106 fails at 108.
    for (uint32_t i = 0; i < count; ++i) {
        if (!Translator::IsScalarCodeMapped(first + i)) {
            return false;
        }
    }
    return true;
}

uint32_t RunCode(uint32_t first, uint32_t i) {
    if (first < IR::kNumScalarRegs) {
        return static_cast<uint32_t>(IR::ScalarReg{first} + static_cast<int>(i));
    }
    return first + i;
}

} // namespace

// The dword offset: the immediate field, a literal dword count, or a register's byte offset.
static IR::U32 SmrdOffset(Translator& t, const GcnInstruction& inst) {
    // A control value of 0x104 has bit 8 set and gives dword 4. With that bit clear, 0xFF takes
    // the literal from src[1], and other codes name a register whose byte offset, say 16, is
    // shifted down to dword 4.
    const uint32_t control = static_cast<uint32_t>(inst.control);
    if (control & kSmrdImm) {
        return t.ir.Imm32(control & 0xFFu);
    }
    if ((control & 0xFFu) == 255) {
        return t.ir.Imm32(inst.src[1].code);
    }
    return IR::U32{t.ir.ShiftRightLogical(t.GetScalarCode(control & 0xFFu), t.ir.Imm32(2u))};
}

static bool SmrdCodesMapped(const GcnInstruction& inst, uint32_t base_dwords,
                            uint32_t num_dwords) {
    const uint32_t control = static_cast<uint32_t>(inst.control);
    // Only a register offset needs a mapped code; for an immediate or a literal the same eight
    // bits name no register.
    const bool offset_reg = !(control & kSmrdImm) && (control & 0xFFu) != 255;
    return RunIsMapped(inst.src[0].code * 2, base_dwords) &&
           RunIsMapped(inst.dst[0].code, num_dwords) &&
           (!offset_reg || Translator::IsScalarCodeMapped(control & 0xFFu));
}

void Translator::S_MEMTIME(const GcnInstruction& inst) {
    const uint32_t dst = inst.dst[0].code;
    if (dst < IR::kNumScalarRegs) {
        return SetDst64(inst.dst[0], ir.Memtime());
    }
    if (!RunIsMapped(dst, 2)) {
        return LogMissingOpcode(inst);
    }
    // Both words are cut from a single Memtime value, so the low and high halves belong to the
    // same reading.
    const IR::Value words = ir.UnpackUint2x32(ir.Memtime());
    SetScalarCode(dst, IR::U32{ir.CompositeExtract(words, 0)});
    SetScalarCode(dst + 1, IR::U32{ir.CompositeExtract(words, 1)});
}

void Translator::S_LOAD_DWORD(uint32_t num_dwords, const GcnInstruction& inst) {
    // This check comes before any IR is emitted, so a rejected load leaves no partly written
    // destination.
    if (!SmrdCodesMapped(inst, 2, num_dwords)) {
        return LogMissingOpcode(inst);
    }
    const IR::U32 offset = SmrdOffset(*this, inst);
    // The field counts register pairs: 3 means s6 and s7, and 53 means code 106, the VCC pair.
    const uint32_t sbase = inst.src[0].code * 2;
    const IR::U32 lo = GetScalarCode(RunCode(sbase, 0));
    const IR::U32 hi = GetScalarCode(RunCode(sbase, 1));
    const IR::Value base = ir.CompositeConstruct(lo, hi);
    for (uint32_t i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(i))};
        SetScalarCode(RunCode(inst.dst[0].code, i), ir.ReadConst(base, index));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(uint32_t num_dwords, const GcnInstruction& inst) {
    if (!SmrdCodesMapped(inst, 4, num_dwords)) {
        return LogMissingOpcode(inst);
    }
    // The offset and all four descriptor words are read before the first write, so a destination
    // run that overlaps them does not alter the later loads.
    const IR::U32 offset = SmrdOffset(*this, inst);
    const uint32_t sbase = inst.src[0].code * 2;
    std::array<IR::Value, 4> words;
    for (uint32_t i = 0; i < 4; ++i) {
        words[i] = GetScalarCode(RunCode(sbase, i));
    }
    const IR::Value vsharp = ir.CompositeConstruct(words[0], words[1], words[2], words[3]);
    for (uint32_t i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(i))};
        SetScalarCode(RunCode(inst.dst[0].code, i), ir.ReadConstBuffer(vsharp, index));
    }
}

} // namespace Shader

/*
 * Turns one decoded GCN instruction record into a line of assembler text. FormatInstruction builds
 * the mnemonic, lets FormatOperands pick a formatter by encoding, then adds the DPP or SDWA
 * suffix, and the formatters bring nearly every operand down to FormatOperand. Registers come from
 * the record's src and dst arrays, while flags, offsets and immediates are cut out of its packed
 * control word with Bits, at positions that depend on the encoding. Nothing is stored between
 * calls, and a value with no symbolic name is mostly printed as a number or a placeholder, so odd
 * encodings still give readable text.
 */
#include "tools/gcn_dis/gcn_format.h"

#include <bit>
#include <fmt/format.h>
#include "common/string_util.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Disassembler {
namespace {

using Kind = GcnOperandKind;

// Returns count bits of v starting at bit lo, moved down to bit 0. The mask is built in 64 bits,
// so a full 32-bit field works, but count must stay below 64 because a shift by the full width is
// undefined.
uint32_t Bits(uint64_t v, unsigned lo, unsigned count) {
    return static_cast<uint32_t>((v >> lo) & ((uint64_t{1} << count) - 1));
}

// Width of a value in 32-bit registers. Types not listed, including those of 16 bits or less,
// still occupy one whole register.
unsigned Dwords(GcnScalarType type) {
    switch (type) {
    case GcnScalarType::Uint64:
    case GcnScalarType::Sint64:
    case GcnScalarType::Float64:
        return 2;
    default:
        return 1;
    }
}

// The upper bound is inclusive: prefix 's', first 4 and 4 dwords give "s[4:7]". A width of 0
// counts as a single register, so callers may pass an empty mask's count without underflowing the
// bound.
std::string Range(char prefix, uint32_t first, unsigned dwords) {
    if (dwords <= 1) {
        return fmt::format("{}{}", prefix, first);
    }
    return fmt::format("{}[{}:{}]", prefix, first, first + dwords - 1);
}

// A run of scalar registers named by a register field of the memory encodings. Where it is
// one special register, an aligned special pair or trap temporaries it takes the ISA's name,
// as the source and destination operands of the scalar encodings do.
std::string ScalarRange(uint32_t first, unsigned dwords) {
    // A width of 0 is treated as one register here too, which keeps last from falling below first.
    const uint32_t last = first + (dwords == 0 ? 0 : dwords - 1);
    // Trap temporaries may be a run of any length, but the whole run has to lie inside 112 to 123.
    // For example, first 112 with 4 dwords becomes "ttmp[0:3]".
    const bool trap_temporaries = first >= 112 && last <= 123;
    const bool single = dwords <= 1 && first >= 104 && first <= 127 && first != 125;
    // Only these starting codes have a name for the pair as a whole, so 106 with 2 dwords prints
    // as "vcc", while a pair starting at 107 stays "s[107:108]".
    const bool pair = dwords == 2 && (first == 104 || first == 106 || first == 108 ||
                                      first == 110 || first == 126);
    if (!trap_temporaries && !single && !pair) {
        return Range('s', first, dwords);
    }
    // The register number doubles as the operand kind, which relies on Kind using the hardware
    // source codes as its numeric values. Renumbering that enum would break this cast as well as
    // the numeric cases in FormatOperand.
    GcnOperand op;
    op.kind = static_cast<Kind>(first);
    op.code = first;
    return FormatOperand(op, dwords);
}

bool NameIs(const GcnInstruction& inst, std::string_view prefix) {
    return GetOpcodeName(inst.opcode).starts_with(prefix);
}

bool NameHas(const GcnInstruction& inst, std::string_view part) {
    return GetOpcodeName(inst.opcode).find(part) != std::string_view::npos;
}

// Wraps the operand text in its input modifiers from the inside out: sign extension, then absolute
// value, then negation. With all three set, v3 becomes "-|sext(v3)|", so the order of the tests
// fixes the meaning of the result.
std::string Source(const GcnOperand& op, unsigned dwords) {
    std::string text = FormatOperand(op, dwords);
    if (op.sext) {
        text = fmt::format("sext({})", text);
    }
    if (op.abs) {
        text = fmt::format("|{}|", text);
    }
    if (op.neg) {
        text = "-" + text;
    }
    return text;
}

// The printed width follows the type recorded on the operand itself. Formatters that know the
// width from the encoding instead call FormatOperand or ScalarRange directly.
std::string Src(const GcnInstruction& inst, int i) {
    return Source(inst.src[i], Dwords(inst.src[i].type));
}

std::string Dst(const GcnInstruction& inst, int i) {
    return FormatOperand(inst.dst[i], Dwords(inst.dst[i].type));
}

// The exact float comparisons work because 2, 4 and 0.5 are all represented exactly. Any other
// multiplier, such as 1, adds no text.
std::string OutputModifiers(const GcnOperand& dst) {
    std::string text;
    if (dst.clamp) {
        text += " clamp";
    }
    if (dst.multiplier == 2.0f) {
        text += " mul:2";
    } else if (dst.multiplier == 4.0f) {
        text += " mul:4";
    } else if (dst.multiplier == 0.5f) {
        text += " div:2";
    }
    return text;
}

// Splits the immediate into a register id (6 bits), a bit offset (5 bits) and a size stored minus
// one (5 bits). 0xF801 gives id 1, offset 0 and size 32, which covers the whole register and
// prints as "hwreg(HW_REG_MODE)".
std::string HwReg(uint32_t simm16) {
    constexpr std::string_view kNames[] = {"",          "HW_REG_MODE",      "HW_REG_STATUS",
                                           "HW_REG_TRAPSTS", "HW_REG_HW_ID", "HW_REG_GPR_ALLOC",
                                           "HW_REG_LDS_ALLOC", "HW_REG_IB_STS"};
    const uint32_t id = Bits(simm16, 0, 6);
    const uint32_t offset = Bits(simm16, 6, 5);
    const uint32_t size = Bits(simm16, 11, 5) + 1;
    // Id 0 and ids beyond the table have no name here and are shown as numbers. The bound check
    // must come before the lookup, since the 6-bit field reaches 63.
    const std::string name =
        id > 0 && id < std::size(kNames) ? std::string(kNames[id]) : std::to_string(id);
    if (offset == 0 && size == 32) {
        return fmt::format("hwreg({})", name);
    }
    return fmt::format("hwreg({}, {}, {})", name, offset, size);
}

std::string SendMsg(uint32_t simm16) {
    const uint32_t msg = Bits(simm16, 0, 4);
    const uint32_t op = Bits(simm16, 4, 2);
    const uint32_t stream = Bits(simm16, 8, 2);
    constexpr std::string_view kGsOps[] = {"GS_OP_NOP", "GS_OP_CUT", "GS_OP_EMIT", "GS_OP_EMIT_CUT"};
    if (msg == 1 && simm16 == 1) {
        return "sendmsg(MSG_INTERRUPT)";
    }
    // The mask 0x33F covers the message, operation and stream fields. If any other bit is set, the
    // symbolic form could not express it, so the plain number is printed. For example, 0x122 has
    // message 2, operation 2 and stream 1, giving "sendmsg(MSG_GS, GS_OP_EMIT, 1)".
    if ((msg == 2 || msg == 3) && (simm16 & ~0x33Fu) == 0) {
        const std::string_view name = msg == 2 ? "MSG_GS" : "MSG_GS_DONE";
        if (op == 0) {
            return fmt::format("sendmsg({}, {})", name, kGsOps[op]);
        }
        return fmt::format("sendmsg({}, {}, {})", name, kGsOps[op], stream);
    }
    return fmt::format("{}", simm16);
}

// Each counter at its maximum means no wait on it and is left out. 0x007F has vm 15, exp 7 and
// lgkm 0, so only "lgkmcnt(0)" is printed.
std::string WaitCnt(uint32_t simm16) {
    const uint32_t vm = Bits(simm16, 0, 4);
    const uint32_t exp = Bits(simm16, 4, 3);
    const uint32_t lgkm = Bits(simm16, 8, 4);
    std::string text;
    auto add = [&](std::string_view name, uint32_t v) {
        text += fmt::format("{}{}({})", text.empty() ? "" : " ", name, v);
    };
    if (vm != 15) add("vmcnt", vm);
    if (exp != 7) add("expcnt", exp);
    if (lgkm != 15) add("lgkmcnt", lgkm);
    // With every counter at its maximum there is nothing to name, and the raw immediate keeps the
    // instruction from ending up without an operand.
    return text.empty() ? fmt::format("{}", simm16) : text;
}

// The separator depends on what has been collected so far, not on the part being added. An empty
// first part vanishes, but an empty later one would leave a dangling comma, so callers should pass
// text for each operand.
std::string Join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) {
            out += ", ";
        }
        out += p;
    }
    return out;
}

std::string FormatSopk(const GcnInstruction& inst) {
    const uint32_t simm = static_cast<uint32_t>(inst.control & 0xFFFF);
    switch (inst.opcode) {
    case GcnOpcode::S_GETREG_B32:
        return Join({Dst(inst, 0), HwReg(simm)});
    case GcnOpcode::S_SETREG_B32:
        // A register write has the hardware register as its target, so it is printed first. The
        // general register being read sits in the record's destination slot, hence Dst.
        return Join({HwReg(simm), Dst(inst, 0)});
    case GcnOpcode::S_SETREG_IMM32_B32:
        // The value to write is a 32-bit constant held as the first source instead of a register.
        return Join({HwReg(simm), FormatOperand(inst.src[0])});
    default:
        return Join({Dst(inst, 0), fmt::format("{:#x}", simm)});
    }
}

// Most of these have one destination and one source. The listed opcodes lack one of the two, and
// printing the unused slot would show an operand the instruction does not have.
std::string FormatSop1(const GcnInstruction& inst) {
    switch (inst.opcode) {
    case GcnOpcode::S_GETPC_B64:
        return Dst(inst, 0);
    case GcnOpcode::S_SETPC_B64:
    case GcnOpcode::S_RFE_B64:
    case GcnOpcode::S_CBRANCH_JOIN:
        return Src(inst, 0);
    default:
        return Join({Dst(inst, 0), Src(inst, 0)});
    }
}

std::string FormatSopp(const GcnInstruction& inst) {
    const uint32_t simm = static_cast<uint32_t>(inst.control & 0xFFFF);
    switch (inst.opcode) {
    case GcnOpcode::S_ENDPGM:
    case GcnOpcode::S_BARRIER:
    case GcnOpcode::S_ICACHE_INV:
    case GcnOpcode::S_TTRACEDATA:
        return "";
    case GcnOpcode::S_WAITCNT:
        return WaitCnt(simm);
    case GcnOpcode::S_SENDMSG:
    case GcnOpcode::S_SENDMSGHALT:
        return SendMsg(simm);
    default:
        if (NameIs(inst, "S_BRANCH") || NameIs(inst, "S_CBRANCH")) {
            // Branch distances are signed, so the immediate is narrowed to 16 bits before
            // printing: 0xFFFE shows as -2 instead of 65534. The value stays relative, and no
            // target address is worked out.
            return fmt::format("{}", static_cast<int16_t>(simm));
        }
        return fmt::format("{}", simm);
    }
}

std::string FormatSmrd(const GcnInstruction& inst) {
    if (inst.opcode == GcnOpcode::S_DCACHE_INV) {
        return {};
    }
    if (inst.opcode == GcnOpcode::S_MEMTIME) {
        return ScalarRange(inst.dst[0].code, 2);
    }
    const bool buffer = NameIs(inst, "S_BUFFER");
    // The base field counts register pairs, so it is doubled to get the first register. Code 2
    // means s[4:5] for a plain load with its 64-bit address, or s[4:7] for a buffer load with its
    // four-dword descriptor.
    const std::string base = ScalarRange(inst.src[0].code * 2, buffer ? 4 : 2);
    std::string offset;
    // Bit 8 tells whether the offset is the 8-bit immediate in the low bits or a scalar operand in
    // the second source. The immediate is printed as encoded, without scaling.
    if (Bits(inst.control, 8, 1)) {
        offset = fmt::format("{:#x}", Bits(inst.control, 0, 8));
    } else {
        offset = FormatOperand(inst.src[1]);
    }
    return Join({ScalarRange(inst.dst[0].code, GcnControl::SmrdDwords(inst.control)), base, offset});
}

std::string FormatVintrp(const GcnInstruction& inst) {
    constexpr char kChannels[] = {'x', 'y', 'z', 'w'};
    // Bits 10 to 15 hold the attribute number and bits 8 to 9 the channel. A control value of
    // 0x500 therefore reads "attr1.y".
    const std::string attr = fmt::format("attr{}.{}", Bits(inst.control, 10, 6),
                                         kChannels[Bits(inst.control, 8, 2)]);
    std::string src;
    if (inst.opcode == GcnOpcode::V_INTERP_MOV_F32) {
        constexpr std::string_view kParams[] = {"p10", "p20", "p0", "?"};
        // For this opcode the source field is a selector for an interpolation parameter, not a
        // vector register, so it must not go through Src. The mask keeps the index inside the four
        // entries.
        src = std::string(kParams[inst.src[0].code & 3]);
    } else {
        src = Src(inst, 0);
    }
    return Join({Dst(inst, 0), src, attr});
}

// Selector 7 names no part of a register. The rest of the code uses that value to mark an operand
// that is not in SDWA form, so it reaches this table only when another operand of an SDWA
// instruction carries it.
std::string SdwaSel(uint32_t sel) {
    constexpr std::string_view kSel[] = {"BYTE_0", "BYTE_1", "BYTE_2", "BYTE_3",
                                         "WORD_0", "WORD_1", "DWORD",  "?"};
    return std::string(kSel[sel & 7]);
}

std::string SdwaSuffix(const GcnInstruction& inst) {
    std::string text;
    // Compares write a lane mask instead of a vector register, so there is no destination part to
    // select and no output modifier to show.
    if (inst.encoding != GcnEncoding::VOPC) {
        constexpr std::string_view kUnused[] = {"UNUSED_PAD", "UNUSED_SEXT", "UNUSED_PRESERVE", "?"};
        text += OutputModifiers(inst.dst[0]);
        text += fmt::format(" dst_sel:{} dst_unused:{}", SdwaSel(inst.dst[0].sdwa_sel),
                            kUnused[inst.dst[0].sdwa_unused & 3]);
    }
    text += fmt::format(" src0_sel:{}", SdwaSel(inst.src[0].sdwa_sel));
    // VOP1 has a single source, so a src1_sel would refer to an operand that does not exist.
    if (inst.encoding != GcnEncoding::VOP1) {
        text += fmt::format(" src1_sel:{}", SdwaSel(inst.src[1].sdwa_sel));
    }
    return text;
}

std::string DppSuffix(const DppControl& dpp) {
    std::string text;
    switch (dpp.op()) {
    case DppOperation::DppQuadPerm: {
        const uint32_t v = dpp.value();
        // The control value packs four 2-bit lane numbers, lowest lane first. 0x1B comes out as
        // quad_perm:[3,2,1,0].
        text = fmt::format(" quad_perm:[{},{},{},{}]", v & 3, (v >> 2) & 3, (v >> 4) & 3, (v >> 6) & 3);
        break;
    }
    case DppOperation::DppRowShiftLeft: text = fmt::format(" row_shl:{}", dpp.value()); break;
    case DppOperation::DppRowShiftRight: text = fmt::format(" row_shr:{}", dpp.value()); break;
    case DppOperation::DppRowRotateRight: text = fmt::format(" row_ror:{}", dpp.value()); break;
    case DppOperation::DppRowMirror: text = " row_mirror"; break;
    case DppOperation::DppRowHalfMirror: text = " row_half_mirror"; break;
    }
    // Both masks are always written, even when they enable everything, so each DPP line shows
    // them.
    text += fmt::format(" row_mask:{:#x} bank_mask:{:#x}", dpp.row_mask(), dpp.bank_mask());
    if (dpp.bound_ctrl()) {
        text += " bound_ctrl:1";
    }
    return text;
}

std::string FormatVop2(const GcnInstruction& inst) {
    const GcnOpcode op = inst.opcode;
    if (op == GcnOpcode::V_MADMK_F32) {
        // The literal is stored in the third source slot, but this opcode multiplies by it, so it
        // is printed between the two register sources. V_MADAK_F32 adds it instead, and there it
        // comes last.
        return Join({Dst(inst, 0), Src(inst, 0), Src(inst, 2), Src(inst, 1)});
    }
    if (op == GcnOpcode::V_MADAK_F32) {
        return Join({Dst(inst, 0), Src(inst, 0), Src(inst, 1), Src(inst, 2)});
    }
    std::string text = Dst(inst, 0);
    // A second destination is the carry-out, present only for opcodes that produce one.
    if (inst.dst[1].kind != Kind::Undefined) {
        text += ", " + Dst(inst, 1);
    }
    text += ", " + Src(inst, 0) + ", " + Src(inst, 1);
    switch (op) {
    case GcnOpcode::V_CNDMASK_B32:
    case GcnOpcode::V_ADDC_U32:
    case GcnOpcode::V_SUBB_U32:
    case GcnOpcode::V_SUBBREV_U32:
        // In this short encoding the carry-in or select mask is implicitly VCC and has no field of
        // its own, so it is added as fixed text.
        text += ", vcc";
        break;
    default:
        break;
    }
    return text;
}

std::string FormatVop3(const GcnInstruction& inst) {
    const GcnOpcode op = inst.opcode;
    const uint32_t value = static_cast<uint32_t>(op);
    // Opcode values are grouped by their native encoding, so this range finds compares that were
    // promoted to VOP3. Their result is a 64-bit lane mask kept in the second destination slot,
    // and the first slot is not printed for them.
    const bool vopc_form = value >= GcnOpcodeBase::VOPC && value < GcnOpcodeBase::VOP2;
    std::string text;
    if (vopc_form) {
        text = FormatOperand(inst.dst[1], 2);
    } else {
        text = Dst(inst, 0);
        if (inst.dst[1].kind != Kind::Undefined) {
            text += ", " + FormatOperand(inst.dst[1], 2);
        }
    }
    uint32_t count = inst.src_count;
    if (op == GcnOpcode::V_ADD_I32 || op == GcnOpcode::V_SUB_I32 || op == GcnOpcode::V_SUBREV_I32) {
        count = 2; // the third slot of the record is the carry-out's place, not a source
    }
    for (uint32_t i = 0; i < count && i < 3; ++i) {
        text += ", " + Src(inst, static_cast<int>(i));
    }
    // One set bit is enough to print the entire list. The order is the three sources and then the
    // destination, even if the instruction uses fewer sources.
    if (inst.dst[0].op_sel || inst.src[0].op_sel || inst.src[1].op_sel || inst.src[2].op_sel) {
        text += fmt::format(" op_sel:[{:d},{:d},{:d},{:d}]", inst.src[0].op_sel, inst.src[1].op_sel,
                            inst.src[2].op_sel, inst.dst[0].op_sel);
    }
    text += OutputModifiers(inst.dst[0]);
    return text;
}

std::string FormatVop3p(const GcnInstruction& inst) {
    const uint32_t n = inst.src_count < 3 ? inst.src_count : 3;
    std::string text = FormatOperand(inst.dst[0]);
    // The mixed-precision forms use NEG as a plain negate and NEG_HI as absolute value.
    const bool mix = NameHas(inst, "_MIX");
    for (uint32_t i = 0; i < n; ++i) {
        if (mix) {
            // A copy is changed so that Source can draw the bars for the absolute value. The plain
            // negate flag is already where Source looks for it.
            GcnOperand op = inst.src[i];
            op.abs = op.neg_hi;
            text += ", " + Source(op, 1);
        } else {
            // Packed operands skip Source because their negate flags apply to each half
            // separately. They appear in the neg_lo and neg_hi lists further down.
            text += ", " + FormatOperand(inst.src[i], Dwords(inst.src[i].type));
        }
    }
    // op_sel_hi defaults to all ones for packed math and to all zeros for the mixed forms.
    auto list = [&](std::string_view name, auto get, bool default_value) {
        bool all_default = true;
        std::string values;
        for (uint32_t i = 0; i < n; ++i) {
            const bool v = get(inst.src[i]);
            // One source that differs from the default forces out the full list, so that positions
            // stay clear. Flags 0, 1, 0 against a default of 0 print as "[0,1,0]".
            all_default &= v == default_value;
            values += fmt::format("{}{:d}", i ? "," : "", v);
        }
        if (!all_default) {
            text += fmt::format(" {}:[{}]", name, values);
        }
    };
    list("op_sel", [](const GcnOperand& o) { return o.op_sel; }, false);
    list("op_sel_hi", [](const GcnOperand& o) { return o.op_sel_hi; }, !mix);
    // The mixed forms have already shown these flags as a minus sign and bars on the operands, and
    // listing them again would give them a second meaning.
    if (!mix) {
        list("neg_lo", [](const GcnOperand& o) { return o.neg; }, false);
        list("neg_hi", [](const GcnOperand& o) { return o.neg_hi; }, false);
    }
    if (inst.dst[0].clamp) {
        text += " clamp";
    }
    return text;
}

std::string FormatDs(const GcnInstruction& inst) {
    const std::string_view name = GetOpcodeName(inst.opcode);
    const uint64_t c = inst.control;
    // The control word does not say which slots are in use, so the operand list is derived from
    // the opcode name. A new data-share opcode has to fit these name patterns or be added to them.
    const bool has_vdst = name.find("_RTN_") != std::string_view::npos ||
                          name.starts_with("DS_READ") || name == "DS_SWIZZLE_B32" ||
                          name == "DS_CONSUME" || name == "DS_APPEND" ||
                          name == "DS_ORDERED_COUNT";
    const bool has_addr = name != "DS_CONSUME" && name != "DS_APPEND";
    uint32_t data = 1;
    // This test has to come before the dual one. A dual read also satisfies DsDual, but it takes
    // no data operands.
    if (name.starts_with("DS_READ") || name == "DS_SWIZZLE_B32" || name == "DS_CONSUME" ||
        name == "DS_APPEND" || name == "DS_ORDERED_COUNT" || name.find("_SRC2_") != std::string_view::npos) {
        data = 0;
    } else if (GcnControl::DsDual(c) || GcnControl::DsStride64(c) ||
               name.starts_with("DS_CMPST") || name.starts_with("DS_MSKOR") ||
               name == "DS_WRAP_RTN_B32") {
        data = 2;
    }
    // The type on the address operand describes the data being moved. The address itself is still
    // printed as a single register.
    const unsigned width = Dwords(inst.src[0].type);
    std::string text;
    auto add = [&](const std::string& part) {
        text += text.empty() ? part : ", " + part;
    };
    if (has_vdst) {
        // Two-element accesses return both values in consecutive registers, so a dual read of
        // 64-bit data fills 2 * 2 = 4 dwords.
        const unsigned dst_width = width * ((GcnControl::DsDual(c) || GcnControl::DsStride64(c)) ? 2 : 1);
        add(FormatOperand(inst.dst[0], dst_width));
    }
    if (has_addr) {
        add(FormatOperand(inst.src[0]));
    }
    for (uint32_t i = 0; i < data; ++i) {
        // Data operands follow the address, in source slots 1 and 2.
        add(FormatOperand(inst.src[1 + i], width));
    }
    const uint32_t offset0 = Bits(c, 0, 8);
    const uint32_t offset1 = Bits(c, 8, 8);
    // Two-element accesses use the two bytes as separate offsets. In the other forms they are the
    // low and high halves of one 16-bit offset, so bytes 0x10 and 0x01 give 0x110, printed as 272.
    if (GcnControl::DsDual(c) || GcnControl::DsStride64(c)) {
        if (offset0) text += fmt::format(" offset0:{}", offset0);
        if (offset1) text += fmt::format(" offset1:{}", offset1);
    } else {
        const uint32_t offset = offset0 | (offset1 << 8);
        // Bit 15 selects the quad permutation, whose low byte holds four 2-bit lane numbers:
        // 0x80E4 prints as QUAD_PERM,0,1,2,3. Without that bit, the offset is printed as a plain
        // number.
        if (inst.opcode == GcnOpcode::DS_SWIZZLE_B32 && (offset & 0x8000)) {
            text += fmt::format(" offset:swizzle(QUAD_PERM,{},{},{},{})", offset & 3,
                                (offset >> 2) & 3, (offset >> 4) & 3, (offset >> 6) & 3);
        } else if (offset) {
            text += fmt::format(" offset:{}", offset);
        }
    }
    if (Bits(c, 17, 1)) {
        text += " gds";
    }
    return text;
}

// Without an index, offset or 64-bit address, the address register is ignored by the instruction,
// so "off" takes its place. A 64-bit address, or index and offset together, needs two registers.
std::string BufferAddress(const GcnInstruction& inst, uint64_t c) {
    const bool offen = Bits(c, 12, 1), idxen = Bits(c, 13, 1), addr64 = Bits(c, 15, 1);
    if (!offen && !idxen && !addr64) {
        return "off";
    }
    return FormatOperand(inst.src[0], (addr64 || (offen && idxen)) ? 2 : 1);
}

// Shared by both buffer encodings, whose flags sit at the same positions. Bit 16 is the exception:
// it marks LDS only in MUBUF, and in MTBUF it belongs to the opcode, so that caller passes false.
std::string BufferFlags(uint64_t c, bool lds_bit) {
    std::string text;
    if (Bits(c, 13, 1)) text += " idxen";
    if (Bits(c, 12, 1)) text += " offen";
    if (Bits(c, 15, 1)) text += " addr64";
    if (Bits(c, 0, 12)) text += fmt::format(" offset:{}", Bits(c, 0, 12));
    if (Bits(c, 14, 1)) text += " glc";
    if (Bits(c, 54, 1)) text += " slc";
    if (lds_bit && Bits(c, 16, 1)) text += " lds";
    if (Bits(c, 55, 1)) text += " tfe";
    return text;
}

std::string FormatMubuf(const GcnInstruction& inst) {
    if (inst.src_count == 0) {
        return {}; // the cache invalidations
    }
    const uint64_t c = inst.control;
    const unsigned dwords = std::max(1u, GcnControl::BufferDwords(c));
    // The operands are data, address, descriptor and scalar offset. The descriptor field counts
    // groups of four registers, so code 3 names s[12:15].
    return Join({FormatOperand(inst.src[1], dwords), BufferAddress(inst, c),
                 ScalarRange(inst.src[2].code * 4, 4), FormatOperand(inst.src[3])}) +
           BufferFlags(c, true);
}

std::string FormatMtbuf(const GcnInstruction& inst) {
    constexpr std::string_view kData[] = {
        "INVALID",  "8",          "16",          "8_8",        "32",    "16_16",
        "10_11_11", "11_11_10",   "10_10_10_2",  "2_10_10_10", "8_8_8_8", "32_32",
        "16_16_16_16", "32_32_32", "32_32_32_32", "RESERVED_15"};
    constexpr std::string_view kNum[] = {"UNORM", "SNORM", "USCALED", "SSCALED",
                                         "UINT",  "SINT",  "SNORM_OGL", "FLOAT"};
    const uint64_t c = inst.control;
    // The field widths of 4 and 3 bits match the 16 and 8 table entries, so neither lookup can run
    // past its end.
    const uint32_t dfmt = Bits(c, 19, 4), nfmt = Bits(c, 23, 3);
    std::string format;
    // Data format 1 with number format 0 is the default and prints nothing. Otherwise only the
    // parts that differ are named: 14 with 7 gives BUF_DATA_FORMAT_32_32_32_32 and
    // BUF_NUM_FORMAT_FLOAT, while 14 with 0 gives the data format alone.
    if (dfmt != 1 && nfmt != 0) {
        format = fmt::format(" format:[BUF_DATA_FORMAT_{},BUF_NUM_FORMAT_{}]", kData[dfmt], kNum[nfmt]);
    } else if (dfmt != 1) {
        format = fmt::format(" format:[BUF_DATA_FORMAT_{}]", kData[dfmt]);
    } else if (nfmt != 0) {
        format = fmt::format(" format:[BUF_NUM_FORMAT_{}]", kNum[nfmt]);
    }
    // The number of data registers is read from bits 56 to 58 of the control word, not derived
    // from the data format.
    return Join({FormatOperand(inst.src[1], Bits(c, 56, 3)), BufferAddress(inst, c),
                 ScalarRange(inst.src[2].code * 4, 4), FormatOperand(inst.src[3])}) +
           format + BufferFlags(c, false);
}

std::string FormatMimg(const GcnInstruction& inst) {
    const uint64_t c = inst.control;
    const uint32_t dmask = Bits(c, 8, 4);
    const bool r128 = Bits(c, 15, 1);
    const bool sampler = NameIs(inst, "IMAGE_SAMPLE") || NameIs(inst, "IMAGE_GATHER4") ||
                         inst.opcode == GcnOpcode::IMAGE_GET_LOD;
    // A gather returns four texels and uses dmask to choose the channel, so its result is four
    // registers wide. Elsewhere each set bit returns one component: 0xB gives three registers.
    const unsigned data = NameIs(inst, "IMAGE_GATHER4") ? 4 : std::popcount(dmask);
    // Only the first address register is shown, since its count is not worked out here. The image
    // descriptor takes eight scalar registers, or four when r128 is set.
    std::string text = Join({FormatOperand(inst.dst[0], data), FormatOperand(inst.src[0]),
                             ScalarRange(inst.src[2].code * 4, r128 ? 4 : 8)});
    if (sampler) {
        text += ", " + ScalarRange(inst.src[3].code * 4, 4);
    }
    if (dmask) text += fmt::format(" dmask:{:#x}", dmask);
    if (Bits(c, 12, 1)) text += " unorm";
    if (Bits(c, 13, 1)) text += " glc";
    if (Bits(c, 25, 1)) text += " slc";
    if (r128) text += " r128";
    if (Bits(c, 16, 1)) text += " tfe";
    if (Bits(c, 17, 1)) text += " lwe";
    if (Bits(c, 14, 1)) text += " da";
    return text;
}

// Maps the 6-bit target number to its name, so 13 becomes "pos1" and 33 becomes "param1". The gaps
// at 10, 11 and 16 to 31 are printed with their number.
std::string ExportTarget(uint32_t target) {
    if (target <= 7) return fmt::format("mrt{}", target);
    if (target == 8) return "mrtz";
    if (target == 9) return "null";
    if (target >= 12 && target <= 15) return fmt::format("pos{}", target - 12);
    if (target >= 32 && target <= 63) return fmt::format("param{}", target - 32);
    return fmt::format("invalid_target_{}", target);
}

std::string FormatExp(const GcnInstruction& inst) {
    const uint64_t c = inst.control;
    const uint32_t en = Bits(c, 0, 4);
    std::string text = ExportTarget(Bits(c, 4, 6));
    // A compressed export packs two 16-bit channels into each of VSRC0 and VSRC1.
    const bool compr = Bits(c, 10, 1);
    for (int i = 0; i < 4; ++i) {
        // In compressed form channels 0 and 1 both show the first source, and channels 2 and 3 the
        // second.
        const GcnOperand& src = inst.src[compr ? i / 2 : i];
        // The target is followed by a space and the channels by commas. An enable mask of 0x3 on
        // target 0 gives "mrt0 v0, v1, off, off" when the sources are v0 and v1.
        text += (i ? ", " : " ") + ((en >> i) & 1 ? FormatOperand(src) : std::string("off"));
    }
    if (Bits(c, 11, 1)) text += " done";
    if (compr) text += " compr";
    if (Bits(c, 12, 1)) text += " vm";
    return text;
}

std::string Mnemonic(const GcnInstruction& inst) {
    std::string name = Common::ToLowerCopy(GetOpcodeName(inst.opcode));
    // The suffix marks the long encoding of an opcode that also has a short one. Opcodes numbered
    // from the VOP3 base upward exist only in the long form and need no mark.
    if (inst.encoding == GcnEncoding::VOP3 &&
        static_cast<uint32_t>(inst.opcode) < GcnOpcodeBase::VOP3) {
        name += "_e64";
    } else if (inst.src[0].dpp) {
        name += "_dpp";
    } else if (inst.src[0].sdwa_sel != 7) {
        name += "_sdwa";
    }
    return name;
}

std::string FormatOperands(const GcnInstruction& inst) {
    switch (inst.encoding) {
    case GcnEncoding::SOP2: return Join({Dst(inst, 0), Src(inst, 0), Src(inst, 1)});
    case GcnEncoding::SOPK: return FormatSopk(inst);
    case GcnEncoding::SOP1: return FormatSop1(inst);
    case GcnEncoding::SOPC: return Join({Src(inst, 0), Src(inst, 1)});
    case GcnEncoding::SOPP: return FormatSopp(inst);
    case GcnEncoding::SMRD: return FormatSmrd(inst);
    case GcnEncoding::VINTRP: return FormatVintrp(inst);
    case GcnEncoding::VOP2: return FormatVop2(inst);
    case GcnEncoding::VOPC: {
        // An SDWA compare keeps its mask destination in the first slot, the ordinary form in the
        // second. Either way it is printed as a register pair.
        const GcnOperand& sdst = inst.src[0].sdwa_sel != 7 ? inst.dst[0] : inst.dst[1];
        return Join({FormatOperand(sdst, 2), Src(inst, 0), Src(inst, 1)});
    }
    case GcnEncoding::VOP1:
        // An instruction without sources, such as a no-op, is taken to have no destination either.
        return inst.src_count == 0 ? std::string{} : Join({Dst(inst, 0), Src(inst, 0)});
    case GcnEncoding::VOP3: return FormatVop3(inst);
    case GcnEncoding::VOP3P: return FormatVop3p(inst);
    case GcnEncoding::DS: return FormatDs(inst);
    case GcnEncoding::MUBUF: return FormatMubuf(inst);
    case GcnEncoding::MTBUF: return FormatMtbuf(inst);
    case GcnEncoding::MIMG: return FormatMimg(inst);
    case GcnEncoding::EXP: return FormatExp(inst);
    }
    return {};
}

} // namespace

// Names a single operand without its modifiers. The width matters for register ranges and for the
// special registers that have a pair name. Kinds without a case of their own fall through to the
// numeric checks at the end.
std::string FormatOperand(const GcnOperand& op, unsigned dwords) {
    const uint32_t code = op.code;
    switch (op.kind) {
    case Kind::ScalarGpr: return Range('s', code, dwords);
    case Kind::VectorGpr: return Range('v', code, dwords);
    case Kind::VccLo: return dwords == 2 ? "vcc" : "vcc_lo";
    case Kind::VccHi: return "vcc_hi";
    case Kind::M0: return "m0";
    case Kind::ExecLo: return dwords == 2 ? "exec" : "exec_lo";
    case Kind::ExecHi: return "exec_hi";
    case Kind::IntZero: return "0";
    // Inline integers are encoded as offsets: 129 is 1 and 192 is 64. On the negative side, 193 is
    // -1 and 208 is -16, and the signed cast there keeps the subtraction from wrapping around.
    case Kind::IntPositive: return fmt::format("{}", code - 128);
    case Kind::IntNegative: return fmt::format("{}", 192 - static_cast<int32_t>(code));
    case Kind::FloatHalf: return "0.5";
    case Kind::FloatMinusHalf: return "-0.5";
    case Kind::FloatOne: return "1.0";
    case Kind::FloatMinusOne: return "-1.0";
    case Kind::FloatTwo: return "2.0";
    case Kind::FloatMinusTwo: return "-2.0";
    case Kind::FloatFour: return "4.0";
    case Kind::FloatMinusFour: return "-4.0";
    case Kind::FloatInvTwoPi: return "0.15915494";
    case Kind::VccZ: return "src_vccz";
    case Kind::ExecZ: return "src_execz";
    case Kind::Scc: return "src_scc";
    case Kind::LdsDirect: return "src_lds_direct";
    case Kind::Literal: return fmt::format("{:#x}", code);
    case Kind::Undefined: return "?";
    default: break;
    }
    const auto raw = static_cast<uint32_t>(op.kind);
    if (raw >= 112 && raw <= 123) {
        // Range takes a one-character prefix, so the rest of the name is inserted after the "t".
        // This works for both shapes: "t3" becomes "ttmp3" and "t[0:3]" becomes "ttmp[0:3]".
        return Range('t', raw - 112, dwords).insert(1, "tmp");
    }
    switch (raw) {
    case 104: return dwords == 2 ? "flat_scratch" : "flat_scratch_lo";
    case 105: return "flat_scratch_hi";
    case 108: return dwords == 2 ? "tba" : "tba_lo";
    case 109: return "tba_hi";
    case 110: return dwords == 2 ? "tma" : "tma_lo";
    case 111: return "tma_hi";
    default: return fmt::format("src_{}", raw);
    }
}

std::string FormatInstruction(const GcnInstruction& inst) {
    std::string text = Mnemonic(inst);
    std::string operands = FormatOperands(inst);
    // The tests run in the same order as in Mnemonic, so the suffix on the name and the one on the
    // operands agree.
    if (inst.src[0].dpp) {
        operands += DppSuffix(*inst.src[0].dpp);
    } else if (inst.src[0].sdwa_sel != 7) {
        operands += SdwaSuffix(inst);
    }
    if (!operands.empty()) {
        // Suffix text starts with its own space. If an instruction has no operands but does have a
        // suffix, adding another space would double it.
        text += (operands.front() == ' ' ? "" : " ") + operands;
    }
    return text;
}

} // namespace Shader::Disassembler

/*
 * Scans an IR program for instructions that use a buffer, image or sampler descriptor or the
 * global data share, and appends one record per match to a list in program order.
 * ResourceDiscoverPass classifies an instruction and hands descriptor users to the buffer or image
 * half. Each half copies the descriptor's source values into the record, strips the arithmetic of
 * known edits and stores a pattern number in its place. ReadConstBuffer sources then get a flag,
 * so the pass also changes the IR. Marking comes last, because it stops on a source that is still
 * an arithmetic instruction.
 */
#include "shader_recompiler/ir/passes/resource_discover_pass.h"

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

using IR::Opcode;

namespace {

// Both ends are included, and the test relies on the opcodes of a group being declared side by
// side: an opcode inserted between the two ends joins the group.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return op >= first && op <= last;
}

// The producing instruction of a value, or null for an immediate.
IR::Inst* Producer(const IR::Value& value) {
    return value.IsImmediate() ? nullptr : value.InstPtr();
}

bool IsOp(const IR::Value& value, Opcode op) {
    const IR::Inst* inst = Producer(value);
    return inst && inst->GetOpcode() == op;
}

// The type is tested before U32() reads the value, so an immediate of another type never matches,
// even with the same bits.
bool IsImm(const IR::Value& value, uint32_t imm) {
    return value.IsImmediate() && value.Type() == IR::Type::U32 && value.U32() == imm;
}

// OR(c, x) / AND(x, c) style matches with the constant at a fixed operand.
bool IsOpWithImm(const IR::Value& value, Opcode op, size_t imm_index, uint32_t imm) {
    return IsOp(value, op) && IsImm(value.InstPtr()->Arg(imm_index), imm);
}

// Appends at count, so the two halves of an image descriptor land one after the other: four
// operands fill slots 0-3, the next four slots 4-7. The total is checked before the first write,
// so a ninth value stops here.
void CopyOperands(const IR::Inst& producer, std::array<IR::Value, 8>& out, uint32_t& count) {
    const size_t num_args = producer.NumArgs();
    ASSERT_MSG(count + num_args <= out.size(), "Descriptor built from {} values", count + num_args);
    for (size_t i = 0; i < num_args; ++i) {
        out[count++] = producer.Arg(i);
    }
}

} // namespace

bool IsBufferInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::ReadConstBuffer ||
           InRange(op, Opcode::LoadBufferU8, Opcode::BufferAtomicFCmpSwap32);
}

bool UsesGlobalDataShare(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    // For this range the opcode alone does not decide; bit 0 of the flags does. Append and consume
    // qualify whatever their flags.
    if (InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64)) {
        return (inst.Flags() & 1) != 0;
    }
    return op == Opcode::DataAppend || op == Opcode::DataConsume;
}

bool IsDiscoveredImageInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryDimensions ||
           op == Opcode::ImageQueryLod || op == Opcode::ImageRead || op == Opcode::ImageWrite ||
           InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
}

IR::Inst* FindSharpSource(IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    ASSERT_MSG(op == Opcode::ReadConst || op == Opcode::ReadConstBuffer ||
                   op == Opcode::GetUserData,
               "Descriptor dword supplied by {}", op);
    return inst;
}

// Immediates need no mark. The flag is ORed in so that bits already set on the read survive.
// Callers must strip matched edits first, or FindSharpSource stops on the leftover instruction.
void MarkReadConstBufferSharpSources(const std::array<IR::Value, 8>& values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        IR::Inst* const inst = Producer(values[i]);
        if (!inst) {
            continue;
        }
        IR::Inst* const source = FindSharpSource(inst);
        if (source->GetOpcode() == Opcode::ReadConstBuffer) {
            source->SetFlags(source->Flags() | kSharpSourceFlag);
        }
    }
}

void DiscoverBufferSharp(IR::Inst& inst, DiscoveredUseList& list) {
    // The reference into the list stays valid because nothing else is appended before this
    // function returns.
    DiscoveredUse& use = list.emplace_back();
    use.inst = &inst;
    const IR::Inst* const producer = Producer(inst.Arg(0));
    ASSERT_MSG(producer, "Buffer descriptor is an immediate");
    CopyOperands(*producer, use.sharp_sources, use.sharp_source_count);
    for (uint32_t i = 0; i < use.sharp_source_count; ++i) {
        // A lane read of a descriptor dword gives that dword: descriptors are the same in
        // every lane.
        if (IsOp(use.sharp_sources[i], Opcode::ReadFirstLane) ||
            IsOp(use.sharp_sources[i], Opcode::ReadLane)) {
            use.sharp_sources[i] = use.sharp_sources[i].InstPtr()->Arg(0);
        }
    }
    // Pattern 2: dword 0 = GetPcLo + immediate, either order.
    const IR::Value dword0 = use.sharp_sources[0];
    // GetPcLo carries its value as an operand, so the sum folds to a constant, wrapping at 32
    // bits: 0x1000 + 0x40 becomes 0x1040. Dword 1 becomes a literal zero with it.
    if (IsOp(dword0, Opcode::IAdd32)) {
        const IR::Value a = dword0.InstPtr()->Arg(0);
        const IR::Value b = dword0.InstPtr()->Arg(1);
        // Exactly one side must be an immediate; the other is then the candidate for GetPcLo.
        if (a.IsImmediate() != b.IsImmediate()) {
            const IR::Value pc = a.IsImmediate() ? b : a;
            const IR::Value imm = a.IsImmediate() ? a : b;
            if (IsOp(pc, Opcode::GetPcLo) && imm.Type() == IR::Type::U32) {
                use.sharp_sources[0] = IR::Value{pc.InstPtr()->Arg(0).U32() + imm.U32()};
                use.sharp_sources[1] = IR::Value{0u};
                use.address_pattern = 2;
            }
        }
    }
    // Pattern 1: dword 1 (as produced) = x | constant.
    if (use.address_pattern == 0 && producer->NumArgs() > 1) {
        const IR::Value dword1 = producer->Arg(1);
        if (IsOp(dword1, Opcode::BitwiseOr32) && dword1.InstPtr()->Arg(1).IsImmediate() &&
            dword1.InstPtr()->Arg(1).Type() == IR::Type::U32) {
            use.sharp_sources[1] = dword1.InstPtr()->Arg(0);
            use.pattern_value = dword1.InstPtr()->Arg(1).U32();
            use.address_pattern = 1;
        }
    }
    MarkReadConstBufferSharpSources(use.sharp_sources, use.sharp_source_count);
}

// Matches select(bits 12-19 of t == 0, x & 0xFFFFF1FF, y) and returns y, t and true; the mask
// clears bits 9-11. Operand positions are fixed, so 0 == t is no match. On a mismatch the input
// value comes back with an empty tested value.
std::tuple<IR::Value, IR::Value, bool> CheckDisableAnisoLod0Pattern(const IR::Value& value) {
    const std::tuple<IR::Value, IR::Value, bool> no_match{value, IR::Value{}, false};
    if (!IsOp(value, Opcode::SelectU32)) {
        return no_match;
    }
    const IR::Inst& select = *value.InstPtr();
    const IR::Value condition = select.Arg(0);
    if (!IsOp(condition, Opcode::IEqual32) || !IsImm(condition.InstPtr()->Arg(1), 0)) {
        return no_match;
    }
    const IR::Value extract = condition.InstPtr()->Arg(0);
    ASSERT_MSG(!extract.IsPhi(), "Phi in the bit-field position of the anisotropy pattern");
    if (!IsOp(extract, Opcode::BitFieldUExtract) || !IsImm(extract.InstPtr()->Arg(1), 12) ||
        !IsImm(extract.InstPtr()->Arg(2), 8)) {
        return no_match;
    }
    if (!IsOpWithImm(select.Arg(1), Opcode::BitwiseAnd32, 1, 0xFFFFF1FF)) {
        return no_match;
    }
    const IR::Value otherwise = select.Arg(2);
    ASSERT_MSG(!otherwise.IsPhi(), "Phi in the false-value position of the anisotropy pattern");
    if (otherwise.IsImmediate()) {
        return no_match;
    }
    return {otherwise, extract.InstPtr()->Arg(0), true};
}

// The handle supplies the descriptor in two halves. An immediate high half is not copied, which
// leaves the record with the low half's sources alone.
void DiscoverImageSharp(IR::Inst& inst, DiscoveredUseList& list) {
    const IR::Inst* const handle = Producer(inst.Arg(0));
    ASSERT_MSG(handle && handle->GetOpcode() == Opcode::ImageHandle,
               "Image instruction {} without an image handle", inst.GetOpcode());
    DiscoveredUse& use = list.emplace_back();
    use.inst = &inst;
    const IR::Inst* const low = Producer(handle->Arg(0));
    ASSERT_MSG(low, "Image descriptor is an immediate");
    CopyOperands(*low, use.sharp_sources, use.sharp_source_count);
    if (const IR::Inst* const high = Producer(handle->Arg(1))) {
        CopyOperands(*high, use.sharp_sources, use.sharp_source_count);
    }
    // Pattern 3: a cube forced to a 2D array.
    if (use.sharp_source_count > 4) {
        const IR::Value dword3 = use.sharp_sources[3];
        const IR::Value dword4 = use.sharp_sources[4];
        if (IsOpWithImm(dword3, Opcode::BitwiseOr32, 0, 0xD0000000) &&
            IsOpWithImm(dword3.InstPtr()->Arg(1), Opcode::BitwiseAnd32, 1, 0x0FFFFFFF) &&
            IsOp(dword4, Opcode::BitwiseOr32) && !dword4.InstPtr()->Arg(0).IsImmediate() &&
            IsOpWithImm(dword4.InstPtr()->Arg(1), Opcode::BitwiseAnd32, 1, 0xFFFFE000)) {
            use.sharp_sources[3] = dword3.InstPtr()->Arg(1).InstPtr()->Arg(0);
            use.sharp_sources[4] = dword4.InstPtr()->Arg(1).InstPtr()->Arg(0);
            use.address_pattern = 3;
        }
    }
    // Done before the return below, so that image uses without a sampler have their descriptor
    // reads marked too.
    MarkReadConstBufferSharpSources(use.sharp_sources, use.sharp_source_count);
    if (inst.GetOpcode() != Opcode::ImageSampleRaw) {
        return;
    }
    const IR::Inst* const sampler = Producer(inst.Arg(1));
    ASSERT_MSG(sampler, "Sampler descriptor is an immediate");
    CopyOperands(*sampler, use.sampler_sources, use.sampler_source_count);
    // A reference to the record's own slot: the assignments below replace the source in place.
    // Patterns 5 and 6 expect the constant as the first operand, pattern 7 as the second.
    IR::Value& dword0 = use.sampler_sources[0];
    if (auto [replacement, tested, matched] = CheckDisableAnisoLod0Pattern(dword0); matched) {
        dword0 = replacement;
        use.pattern_source = tested;
        use.sampler_pattern = 4;
    } else if (IsOpWithImm(dword0, Opcode::BitwiseAnd32, 0, 0xFFFFFE00)) {
        dword0 = dword0.InstPtr()->Arg(1);
        use.sampler_pattern = 5;
    } else if (IsOpWithImm(dword0, Opcode::BitwiseOr32, 0, 0x12) &&
               IsOpWithImm(dword0.InstPtr()->Arg(1), Opcode::BitwiseAnd32, 0, 0xFFFFFE00)) {
        // Peels two layers: from 0x12 | (0xFFFFFE00 & x) only x remains.
        dword0 = dword0.InstPtr()->Arg(1).InstPtr()->Arg(1);
        use.sampler_pattern = 6;
    } else if (IsOpWithImm(dword0, Opcode::BitwiseAnd32, 1, 0xFFF8F1FF)) {
        dword0 = dword0.InstPtr()->Arg(0);
        use.sampler_pattern = 7;
    }
    MarkReadConstBufferSharpSources(use.sampler_sources, use.sampler_source_count);
}

DiscoveredUseList ResourceDiscoverPass(IR::Program& program) {
    DiscoveredUseList list;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (IsBufferInstruction(inst)) {
                DiscoverBufferSharp(inst, list);
            } else if (IsDiscoveredImageInstruction(inst)) {
                DiscoverImageSharp(inst, list);
            } else if (UsesGlobalDataShare(inst)) {
                // There is no descriptor to trace here, so both source counts stay zero.
                list.emplace_back().inst = &inst;
            }
        }
    }
    return list;
}

} // namespace Shader::Optimization

/*
 * Turns the resource uses collected earlier into accesses to numbered bindings of the shader's
 * Info, in two walks over the same list. The first walk describes each buffer's descriptor sources
 * as a binding, merges equal ones and writes the binding index into argument 0. The second walk
 * reads that index back to fetch the descriptor and replaces the address triple by one computed
 * address. Global data share accesses are handled in the second walk alone, where they become
 * buffer operations on one common binding. Image uses go through the same two steps in
 * PatchImageSharp and PatchImageArgs.
 */
#include "shader_recompiler/ir/passes/resource_patching_pass.h"

#include <algorithm>
#include <initializer_list>
#include <vector>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/sharp_readers.h"

namespace Shader::Optimization {

using IR::Opcode;

namespace {

constexpr size_t kMaxBufferBindings = 40;
constexpr uint8_t kBufferKindGds = static_cast<uint8_t>(BufferKind::GlobalDataShare);

bool IsBetween(Opcode op, Opcode first, Opcode last) {
    return op >= first && op <= last;
}

// BufferUsedTypes and ElementShift treat opcodes rejected here as 32-bit by default, so a 64-bit
// buffer opcode left out of the list would be typed U32 and have its address shifted by 2 instead
// of 3.
bool IsBuffer64(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return true;
    default:
        return false;
    }
}

bool IsFormatted(Opcode op) {
    return op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
}

IR::Type BufferUsedTypes(Opcode op, const Profile& profile) {
    using IR::Type;
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return Type::U8;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return Type::U16;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        return Type::U8 | Type::U16 | Type::U32 | Type::F32;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        return profile.supports_buffer_fp32_atomic_min_max ? Type::F32 : Type::U32;
    default:
        return IsBuffer64(op) ? Type::U64 : Type::U32;
    }
}

// Compares where the descriptor comes from and how it is addressed, but not used_types, is_written
// or is_formatted. A U8 load and a U32 store through one descriptor therefore share a binding.
bool SameBufferIdentity(const BufferBinding& a, const BufferBinding& b) {
    return a.sharp_dwords == b.sharp_dwords && a.sharp_locations == b.sharp_locations &&
           a.location_mask == b.location_mask && a.buffer_kind == b.buffer_kind &&
           a.address_pattern == b.address_pattern && a.pattern_value == b.pattern_value;
}

// Records each descriptor dword either as a constant or as a location, then overwrites argument 0
// with the binding index. PatchBufferArgs relies on that index, so this has to run first.
void PatchBufferSharp(Info& info, const DiscoveredUse& use, const Profile& profile) {
    IR::Inst& inst = *use.inst;
    const Opcode op = inst.GetOpcode();
    BufferBinding binding{};
    const uint32_t count = use.sharp_source_count < 4 ? use.sharp_source_count : 4;
    for (uint32_t i = 0; i < count; ++i) {
        const IR::Value& source = use.sharp_sources[i];
        if (source.IsImmediate()) {
            binding.sharp_dwords[i] = source.U32();
        } else {
            binding.sharp_locations[i] = SharpLocationFromSource(*source.InstPtr());
            // Bit i set means dword i is read through sharp_locations[i]; clear means it is the
            // constant in sharp_dwords[i]. With dwords 1 and 2 loaded and the others constant, the
            // mask is 0b0110.
            binding.location_mask |= static_cast<uint8_t>(1u << i);
        }
    }
    binding.used_types = BufferUsedTypes(op, profile);
    binding.buffer_kind = BufferKind::Guest;
    // The range test depends on the declaration order of Opcode: whatever lies from StoreBufferU8
    // to BufferAtomicFCmpSwap32 counts as a write, so a read-only opcode placed between them would
    // mark its buffer as written.
    binding.is_written = IsBetween(op, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32);
    binding.is_formatted = IsFormatted(op);
    binding.address_pattern = use.address_pattern;
    binding.pattern_value = use.pattern_value;
    inst.SetArg(0, IR::Value{FindOrAddBufferBinding(info, binding)});
}

// Element shift of an access: bytes per element as a power of two; nullopt when the address
// stays in bytes.
std::optional<uint32_t> ElementShift(Opcode op, uint32_t data_format) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return std::nullopt;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 1;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // Only formatted accesses look at data_format; a format outside the listed ones leaves the
        // address in bytes.
        switch (data_format) {
        case 4: case 5: case 6: case 9: case 10: case 11: case 12: case 13: case 14:
            return 2;
        case 2: case 3:
            return 1;
        default:
            return std::nullopt;
        }
    default:
        return IsBuffer64(op) ? 3 : 2;
    }
}

// The low (false) or high (true) word of the ballot of `mask`, as a masked bit count's base.
bool IsBallotHalf(const IR::Value& value, const IR::Value& mask, uint32_t half) {
    if (value.IsImmediate() || value.InstPtr()->GetOpcode() != Opcode::CompositeExtractU32x2) {
        return false;
    }
    const IR::Inst& extract = *value.InstPtr();
    if (!extract.Arg(1).IsImmediate() || extract.Arg(1).U32() != half) {
        return false;
    }
    const IR::Value unpack = extract.Arg(0);
    if (unpack.IsImmediate() || unpack.InstPtr()->GetOpcode() != Opcode::UnpackUint2x32) {
        return false;
    }
    const IR::Value ballot = unpack.InstPtr()->Arg(0);
    return !ballot.IsImmediate() && ballot.InstPtr()->GetOpcode() == Opcode::Ballot &&
           ballot.InstPtr()->Arg(0) == mask;
}

// A lane's rank among the active lanes of `mask`: the low or the high masked bit count.
bool IsRank(const IR::Value& value, const IR::Value& mask, bool high) {
    if (value.IsImmediate() || value.InstPtr()->GetOpcode() != Opcode::MaskedBitCount32) {
        return false;
    }
    const IR::Inst& count = *value.InstPtr();
    return count.Arg(2).IsImmediate() && count.Arg(2).U1() == high &&
           IsBallotHalf(count.Arg(0), mask, high ? 1 : 0);
}

} // namespace

IR::Inst* FindUniqueUser(IR::Inst& inst, std::initializer_list<Opcode> opcodes) {
    IR::Inst* found = nullptr;
    // An instruction that takes inst in two operands shows up twice in Uses(), which is why
    // meeting the same user again is accepted.
    for (const IR::Use& use : inst.Uses()) {
        if (std::find(opcodes.begin(), opcodes.end(), use.user->GetOpcode()) != opcodes.end()) {
            ASSERT_MSG(found == nullptr || found == use.user, "{} has two such users",
                       inst.GetOpcode());
            found = use.user;
        }
    }
    ASSERT_MSG(found != nullptr, "{} has no such user", inst.GetOpcode());
    return found;
}

// Recognises two shapes. Either the counter is the base of the high masked bit count, and the low
// count on top of it yields counter plus rank, or the rank is counted from zero and then added to
// or subtracted from the counter. In both, the rank must be taken over the counter's own mask, its
// argument 1.
void RemoveAppendBufferLaneOffset(IR::Inst& counter) {
    const IR::Value mask = counter.Arg(1);
    const bool consume = counter.GetOpcode() == Opcode::DataConsume;
    bool restart = true;
    while (restart) {
        restart = false;
        // The loop walks a copy because the replacements below add new uses to the counter while
        // it runs.
        const std::vector<IR::Use> uses(counter.Uses().begin(), counter.Uses().end());
        for (const IR::Use& use : uses) {
            IR::Inst& user = *use.user;
            const Opcode op = user.GetOpcode();
            if (op == Opcode::MaskedBitCount32) {
                ASSERT(!consume);
                ASSERT(IsRank(IR::Value{&user}, mask, true) &&
                       user.Arg(1) == IR::Value{&counter});
                IR::Inst* const low = FindUniqueUser(user, {Opcode::MaskedBitCount32});
                ASSERT(IsRank(IR::Value{low}, mask, false) && low->Arg(1) == IR::Value{&user});
                low->ReplaceUsesWith(IR::Value{&counter});
                continue;
            }
            if (op != Opcode::IAdd32 && op != Opcode::ISub32) {
                continue;
            }
            const IR::Value other = user.Arg(1 - use.operand);
            IR::Value rank;
            if (other.IsImmediate()) {
                const uint32_t value = other.U32();
                // A zero offset changes nothing, except in 0 - counter, which is not folded. After
                // the fold the users of that sum read the counter directly, so the scan starts
                // again to see them: (counter + 0) + rank first becomes counter + rank.
                if (value == 0 && (op == Opcode::IAdd32 || use.operand == 0)) {
                    user.ReplaceUsesWith(IR::Value{&counter});
                    restart = true;
                    break;
                }
                ASSERT_MSG(value == 1 || (value == 0xFFFFFFFFu && consume),
                           "Unexpected constant offset {} to DataConsume result",
                           static_cast<int32_t>(value));
                // With a constant offset the rank sits one step further on: in (counter + 1) +
                // rank, next is the outer addition and the rank is whichever of its operands is
                // not user.
                IR::Inst* const next = FindUniqueUser(user, {Opcode::IAdd32, Opcode::ISub32});
                rank = next->Arg(next->Arg(0) == IR::Value{&user} ? 1 : 0);
            } else {
                rank = other;
            }
            if (!IsRank(rank, mask, false)) {
                continue;
            }
            const IR::Value high = rank.InstPtr()->Arg(1);
            ASSERT(IsRank(high, mask, true) && high.InstPtr()->Arg(1).IsImmediate() &&
                   high.InstPtr()->Arg(1).U32() == 0);
            // Only the rank becomes 0; the additions and the constant offset stay, so (counter +
            // 1) + rank ends as (counter + 1) + 0.
            rank.InstPtr()->ReplaceUsesWith(IR::Value{0u});
        }
    }
}

uint16_t SharpLocationFromSource(const IR::Inst& inst) {
    uint16_t location = 0;
    switch (inst.GetOpcode()) {
    case Opcode::GetUserData:
        // Returned at once, so register 0 is a valid location and does not reach the zero test
        // below.
        return static_cast<uint16_t>(static_cast<uint32_t>(inst.Arg(0).ScalarReg()));
    case Opcode::ReadConstBuffer:
        // ReadConstBuffer keeps the location in the top 16 bits of its flags, the remaining
        // sources in the low 16: flags 0x0012000000000000 give 0x12 here.
        location = static_cast<uint16_t>(inst.Flags() >> 48);
        break;
    default:
        location = static_cast<uint16_t>(inst.Flags());
        break;
    }
    if (location == 0) {
        LOG_WARNING("Render.Recompiler", "Sharp source was not flatenned");
        return kNoSharpLocation;
    }
    return location;
}

uint32_t FindOrAddBufferBinding(Info& info, const BufferBinding& binding) {
    for (size_t i = 0; i < info.buffers.size(); ++i) {
        BufferBinding& existing = info.buffers[i];
        // The search comes before the limit test, so a shader with 40 bindings can go on reusing
        // them and only a 41st distinct one throws. Indices handed out earlier stay valid because
        // this function only appends.
        if (SameBufferIdentity(existing, binding)) {
            existing.used_types = existing.used_types | binding.used_types;
            existing.is_written |= binding.is_written;
            existing.is_formatted |= binding.is_formatted;
            return static_cast<uint32_t>(i);
        }
    }
    if (info.buffers.size() >= kMaxBufferBindings) {
        throw ResourceListFull{fmt::format(
            "Shader {:#x} uses more than {} buffers: the buffer binding list is full",
            info.pgm_hash, kMaxBufferBindings)};
    }
    info.buffers.push_back(binding);
    return static_cast<uint32_t>(info.buffers.size() - 1);
}

IR::U32 GetBufferAddressComponent(const IR::Inst& inst, uint32_t index) {
    const IR::Value address = inst.Arg(1);
    ASSERT_MSG(!address.IsImmediate() &&
                   address.InstPtr()->GetOpcode() == Opcode::CompositeConstructU32x3,
               "Buffer address of {} is not an (index, offset, soffset) triple", inst.GetOpcode());
    return IR::U32{address.InstPtr()->Arg(index)};
}

// Emits the arithmetic for the address, in elements where ElementShift gives a shift and in bytes
// otherwise. The descriptor's stride, swizzle and thread-id settings are read now and built in as
// constants, so the emitted code holds only for descriptors with the same values.
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const std::array<uint32_t, 4>& vsharp, uint32_t stride) {
    const auto options = inst.Flags<IR::BufferInstInfo>();
    uint32_t data_format = options.dfmt != 0 ? options.dfmt : (vsharp[3] >> 15) & 0xF;
    // Formats 7 and 8 are mapped onto 6 and 9, which ElementShift lists with a shift of 2;
    // unmapped, they would reach its default and stay in bytes.
    if (data_format == 7) {
        data_format = 6;
    } else if (data_format == 8) {
        data_format = 9;
    }
    const std::optional<uint32_t> shift = ElementShift(inst.GetOpcode(), data_format);
    const uint32_t s = shift.value_or(0);
    const IR::U32 index = GetBufferAddressComponent(inst, 0);
    const IR::U32 voffset = GetBufferAddressComponent(inst, 1);
    const IR::U32 soffset = GetBufferAddressComponent(inst, 2);
    const bool swizzle = (vsharp[1] >> 31) != 0;
    const bool add_tid = ((vsharp[3] >> 23) & 1) != 0;
    const uint32_t element_size = (vsharp[3] >> 19) & 3;
    const uint32_t index_stride = (vsharp[3] >> 21) & 3;
    const uint32_t unit = 1u << s;
    // Short form for index * stride + constant. Stride and constant must both be multiples of the
    // element size because each is shifted on its own: with stride 6 and 4-byte elements, index 2
    // would give 2 * (6 >> 2) = 2 instead of 12 >> 2 = 3. Stride 16 with offset 4 gives index * 4
    // + 1.
    if (options.idxen && !options.offen && soffset.IsImmediate() && !swizzle && !add_tid &&
        stride % unit == 0 && (options.offset + soffset.U32()) % unit == 0) {
        const IR::U32 scaled = ir.IMul(index, ir.Imm32(stride >> s));
        return ir.IAdd(scaled, ir.Imm32((options.offset + soffset.U32()) >> s));
    }
    IR::U32 i = options.idxen ? index : ir.Imm32(0u);
    // The lane within the wave, in every stage: a V# of the game's asks for it.
    if (add_tid) {
        i = ir.IAdd(i, ir.LaneId());
    }
    IR::U32 o = ir.IAdd(ir.Imm32(static_cast<uint32_t>(options.offset)), soffset);
    if (options.offen) {
        o = ir.IAdd(o, voffset);
    }
    IR::U32 address;
    if (!swizzle) {
        address = ir.IAdd(ir.IMul(i, ir.Imm32(stride)), o);
    } else {
        // Swizzled layout: records are grouped t at a time, and an element of e bytes is stored
        // for all t records before the next element follows. Take stride 16, t = 32, e = 4, i =
        // 35, o = 6: record is 16, element is 4, swizzled is 20 * 32 = 640, and adding 3 * 4 + 2
        // gives byte 654, or element 163 after a shift of 2.
        const IR::U32 t = ir.Imm32(8u << index_stride);
        const IR::U32 e = ir.Imm32(2u << element_size);
        const IR::U32 record = ir.IMul(ir.IDiv(i, t), ir.Imm32(stride));
        const IR::U32 element = ir.IMul(ir.IDiv(o, e), e);
        const IR::U32 swizzled = ir.IMul(ir.IAdd(record, element), t);
        address = ir.IAdd(ir.IAdd(swizzled, ir.IMul(ir.IMod(i, t), e)), ir.IMod(o, e));
    }
    // The shift comes last, on the full byte sum, so low bits of the separate terms can still
    // carry into the element number.
    if (shift && s != 0) {
        address = IR::U32{ir.ShiftRightLogical(address, ir.Imm32(s))};
    }
    return address;
}

// Argument 0 must already hold the binding index from PatchBufferSharp. ReadConstBuffer has only
// its handle replaced and keeps its address argument as it is.
void PatchBufferArgs(IR::Inst& inst, const Info& info) {
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    const BufferBinding& binding = info.buffers[inst.Arg(0).U32()];
    const std::array<uint32_t, 4> vsharp = GetBufferSharp(binding, info);
    const uint32_t stride = (vsharp[1] >> 16) & 0x3FFF;
    IR::IREmitter ir{inst};
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, vsharp, stride));
}

// Each access asks for the same binding identity, so the first call appends the binding and later
// ones find it. The buffer operations made here are not in the pass's list of uses, so
// PatchBufferArgs does not see them and their addresses must already be final.
void PatchGlobalDataShareAccess(IR::Inst& inst, Info& info) {
    BufferBinding gds{};
    gds.used_types = IR::Type::U32;
    gds.buffer_kind = BufferKind::GlobalDataShare;
    gds.is_written = 1;
    const uint32_t index = FindOrAddBufferBinding(info, gds);
    BufferBinding& binding = info.buffers[index];
    const IR::Value h{index};
    const Opcode op = inst.GetOpcode();
    IR::IREmitter ir{inst};
    const IR::BufferInstInfo none{};
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // Every lane takes its own counter value here: the wave's rank arithmetic goes.
        RemoveAppendBufferLaneOffset(inst);
        const IR::Value counter = op == Opcode::DataAppend
                                      ? ir.BufferAtomicIAdd(h, inst.Arg(0), ir.Imm32(1u), none)
                                      : ir.BufferAtomicISub32(h, inst.Arg(0), ir.Imm32(1u), none);
        return inst.ReplaceUsesWith(counter);
    }
    const IR::U32 a{inst.Arg(0)};
    // Turns a byte address into an index of elements of 1 << s bytes: address 24 becomes 12 for
    // U16, 6 for U32 and 3 for U64.
    const auto at = [&](uint32_t s) { return IR::U32{ir.ShiftRightLogical(a, ir.Imm32(s))}; };
    const IR::Value value = inst.NumArgs() > 1 ? inst.Arg(1) : IR::Value{};
    IR::Value result;
    switch (op) {
    case Opcode::LoadSharedU16:
        binding.used_types = binding.used_types | IR::Type::U16;
        result = ir.LoadBufferU16(h, at(1), none);
        break;
    case Opcode::LoadSharedU32:
        result = ir.LoadBufferU32(1, h, at(2), none);
        break;
    case Opcode::LoadSharedU64:
        binding.used_types = binding.used_types | IR::Type::U64;
        result = ir.LoadBufferU64(h, at(3), none);
        break;
    case Opcode::WriteSharedU16:
        binding.used_types = binding.used_types | IR::Type::U16;
        // A write has no result to hand on, so the instruction is dropped here and the common
        // ReplaceUsesWith at the end is skipped.
        ir.StoreBufferU16(h, at(1), IR::U16{value}, none);
        return inst.Invalidate();
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, h, at(2), value, none);
        return inst.Invalidate();
    case Opcode::WriteSharedU64:
        binding.used_types = binding.used_types | IR::Type::U64;
        ir.StoreBufferU64(h, at(3), IR::U64{value}, none);
        return inst.Invalidate();
    case Opcode::SharedAtomicIAdd32:
        result = ir.BufferAtomicIAdd(h, at(2), value, none);
        break;
    case Opcode::SharedAtomicIAdd64:
        result = ir.BufferAtomicIAdd(h, at(3), value, none);
        break;
    case Opcode::SharedAtomicISub32:
        result = ir.BufferAtomicISub32(h, at(2), value, none);
        break;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
        result = ir.BufferAtomicIMin(h, at(2), value, op == Opcode::SharedAtomicSMin32, none);
        break;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        result = ir.BufferAtomicIMax(h, at(2), value, op == Opcode::SharedAtomicSMax32, none);
        break;
    case Opcode::SharedAtomicInc32:
        result = ir.BufferAtomicInc32(h, at(2), IR::U32{value}, none);
        break;
    case Opcode::SharedAtomicDec32:
        result = ir.BufferAtomicDec32(h, at(2), IR::U32{value}, none);
        break;
    case Opcode::SharedAtomicAnd32:
        result = ir.BufferAtomicAnd32(h, at(2), value, none);
        break;
    case Opcode::SharedAtomicOr32:
        result = ir.BufferAtomicOr32(h, at(2), value, none);
        break;
    case Opcode::SharedAtomicXor32:
        result = ir.BufferAtomicXor32(h, at(2), value, none);
        break;
    case Opcode::SharedAtomicCmpSwap32:
        result = ir.BufferAtomicCmpSwap32(h, at(2), value, inst.Arg(2), none);
        break;
    default:
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
    inst.ReplaceUsesWith(result);
}

void ResourcePatchingPass(Info& info, const DiscoveredUseList& uses, const Profile& profile) {
    for (const DiscoveredUse& use : uses) {
        if (IsBufferInstruction(*use.inst)) {
            PatchBufferSharp(info, use, profile);
        } else if (IsDiscoveredImageInstruction(*use.inst)) {
            PatchImageSharp(info, use, profile, uses);
        }
    }
    // Needs the first walk to be complete for a use's binding index to be readable. The global
    // data share binding is appended during this walk, so its index follows those of the guest
    // buffers.
    for (const DiscoveredUse& use : uses) {
        if (IsBufferInstruction(*use.inst)) {
            PatchBufferArgs(*use.inst, info);
        } else if (UsesGlobalDataShare(*use.inst)) {
            PatchGlobalDataShareAccess(*use.inst, info);
        } else if (IsDiscoveredImageInstruction(*use.inst)) {
            PatchImageArgs(*use.inst, info);
        }
    }
}

} // namespace Shader::Optimization

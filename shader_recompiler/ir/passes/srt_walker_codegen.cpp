// The SRT walker's code: for each table of the pointer tree, the table pointer is loaded and
// masked to 48 bits, checked against the guest range (r11 points at the run record: range,
// unread count, last unread address), and each word the shader reads is copied to its slot.
// The slots of a table outside the range are zeroed and counted instead.
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>
#include <fmt/format.h>
#include <xbyak/xbyak.h>
#include "common/assert.h"
#include "common/env.h"
#include "common/gpu_log.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_walker_code.h"

namespace Shader::Optimization {

using IR::Opcode;

namespace {

using namespace Xbyak::util;

constexpr uint64_t kAddressMask = 0x0000FFFFFFFFFFFFull;
constexpr int32_t kRunBegin = 0;
constexpr int32_t kRunEnd = 8;
constexpr int32_t kRunUnread = 16;
constexpr int32_t kRunUnreadAddress = 24;
// Byte offsets that fit a displacement with room for the 8 bytes of a pointer.
constexpr uint64_t kMaxDisplacement = std::numeric_limits<int32_t>::max() - 8;

class WalkerEmitter {
public:
    WalkerEmitter(Xbyak::CodeGenerator& code_, FlattenPassState& state_)
        : c{code_}, state{state_} {}

    void Emit() {
        c.mov(r11, rdx);
        for (const auto& [reg, root] : state.root_pointers) {
            VisitPointer(IR::Value{reg}, root, true);
        }
        c.ret();
    }

private:
    bool IsSmallImmediate(const IR::Value& offset) const {
        return offset.IsImmediate() && uint64_t{offset.U32()} * 4 <= kMaxDisplacement;
    }

    // Whether ComputeOffset can emit the value; an instruction it cannot compute is logged.
    bool CanComputeOffset(const IR::Value& value) {
        if (value.IsImmediate()) {
            return true;
        }
        IR::Inst* const inst = value.InstPtr();
        switch (inst->GetOpcode()) {
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer:
            // Not in the flat buffer (yet): the walker cannot read it back.
            return GetFlatbufOffset(*state.Canonical(inst)) != 0;
        case Opcode::GetUserData:
            return static_cast<uint32_t>(inst->Arg(0).ScalarReg()) < kFirstFlatSlot;
        default:
            if (IR::IsSrtOffsetArithmetic(inst->GetOpcode())) {
                for (size_t i = 0; i < inst->NumArgs(); ++i) {
                    if (!CanComputeOffset(inst->Arg(i))) {
                        return false;
                    }
                }
                return true;
            }
            LOG_ERROR("Render.Recompiler", "Unexpected instruction for offset computation, {}",
                      IR::NameOf(inst->GetOpcode()));
            return false;
        }
    }

    // Leaves the value in `reg` (r10d or ecx); an instruction goes through r10d.
    void Load(const Xbyak::Reg32& reg, const IR::Value& value) {
        if (value.IsImmediate()) {
            c.mov(reg, value.U32());
            return;
        }
        ComputeOffset(value);
        if (reg != r10d) {
            c.mov(reg, r10d);
        }
    }

    // Operand a in r10d, operand b in ecx.
    void LoadPair(const IR::Value& a, const IR::Value& b) {
        if (b.IsImmediate()) {
            Load(r10d, a);
            c.mov(ecx, b.U32());
        } else if (a.IsImmediate()) {
            Load(ecx, b);
            c.mov(r10d, a.U32());
        } else {
            ComputeOffset(a);
            c.push(r10);
            Load(ecx, b);
            c.pop(r10);
        }
    }

    // Emits the 32-bit value of a computable expression into r10d.
    void ComputeOffset(const IR::Value& value) {
        if (value.IsImmediate()) {
            c.mov(r10d, value.U32());
            return;
        }
        IR::Inst* const inst = value.InstPtr();
        const auto arg = [inst](size_t i) { return inst->Arg(i); };
        switch (inst->GetOpcode()) {
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer:
            c.mov(r10d, dword[rsi + 4 * GetFlatbufOffset(*state.Canonical(inst))]);
            return;
        case Opcode::GetUserData:
            c.mov(r10d, dword[rsi + 4 * static_cast<uint32_t>(arg(0).ScalarReg())]);
            return;
        case Opcode::BitwiseNot32:
            Load(r10d, arg(0));
            c.not_(r10d);
            return;
        case Opcode::BitFieldUExtract: {
            const IR::Value offset = arg(1);
            const IR::Value count = arg(2);
            if (!count.IsImmediate()) {
                ComputeOffset(count);
                c.push(r10);
            }
            if (!offset.IsImmediate()) {
                ComputeOffset(offset);
                c.push(r10);
            }
            Load(r10d, arg(0));
            if (!offset.IsImmediate()) {
                c.pop(rcx);
                c.shr(r10d, cl);
            } else if ((offset.U32() & 31) != 0) {
                c.shr(r10d, static_cast<uint8_t>(offset.U32() & 31));
            }
            if (!count.IsImmediate()) {
                c.pop(rcx);
                c.mov(edx, 1);
                c.shl(edx, cl);
                c.sub(edx, 1);
                c.and_(r10d, edx);
            } else {
                c.and_(r10d, static_cast<uint32_t>((uint64_t{1} << (count.U32() & 31)) - 1));
            }
            return;
        }
        default:
            break;
        }
        LoadPair(arg(0), arg(1));
        switch (inst->GetOpcode()) {
        case Opcode::IAdd32:
            c.add(r10d, ecx);
            break;
        case Opcode::ISub32:
            c.sub(r10d, ecx);
            break;
        case Opcode::IMul32:
            c.imul(r10d, ecx);
            break;
        case Opcode::ShiftLeftLogical32:
            c.shl(r10d, cl);
            break;
        case Opcode::ShiftRightLogical32:
            c.shr(r10d, cl);
            break;
        case Opcode::BitwiseAnd32:
            c.and_(r10d, ecx);
            break;
        case Opcode::BitwiseOr32:
            c.or_(r10d, ecx);
            break;
        case Opcode::BitwiseXor32:
            c.xor_(r10d, ecx);
            break;
        case Opcode::UMin32:
            c.cmp(r10d, ecx);
            c.cmova(r10d, ecx);
            break;
        case Opcode::UMax32:
            c.cmp(r10d, ecx);
            c.cmovb(r10d, ecx);
            break;
        default:
            UNREACHABLE_MSG("{} in an offset", IR::NameOf(inst->GetOpcode()));
        }
    }

    // r10 = the byte offset of a dword offset (at most 2^34: no wrap in 64 bits).
    void OffsetBytes(const IR::Value& offset) {
        ComputeOffset(offset);
        c.shl(r10, 2);
    }

    // Jumps to `fail` unless [rdi + r10, + size) lies in the guest range; leaves rcx spent.
    void CheckIndexed(uint8_t size, Xbyak::Label& fail) {
        c.lea(rcx, ptr[rdi + r10]);
        c.cmp(rcx, qword[r11 + kRunBegin]);
        c.jb(fail, Xbyak::CodeGenerator::T_NEAR);
        c.add(rcx, size);
        c.cmp(rcx, qword[r11 + kRunEnd]);
        c.ja(fail, Xbyak::CodeGenerator::T_NEAR);
    }

    void CountUnread(uint32_t words) {
        if (words != 0) {
            c.add(dword[r11 + kRunUnread], words);
            c.mov(qword[r11 + kRunUnreadAddress], rdi);
        }
    }

    // Every slot is written on every run: what could not be read becomes 0 here.
    void ZeroSlots(uint32_t first, uint32_t end) {
        if (first == end) {
            return;
        }
        c.xor_(r10d, r10d);
        for (uint32_t slot = first; slot < end;) {
            if (slot + 1 < end) {
                c.mov(qword[rsi + 4 * slot], r10);
                slot += 2;
            } else {
                c.mov(dword[rsi + 4 * slot], r10d);
                ++slot;
            }
        }
    }

    uint16_t TakeSlot() {
        if (state.next_slot > kLastFlatSlot) {
            throw SrtWalkerError{fmt::format(
                "SRT walker: the shader reads more than {} table words; a slot has 16 bits",
                kLastFlatSlot - kFirstFlatSlot + 1)};
        }
        return static_cast<uint16_t>(state.next_slot++);
    }

    void StoreSlot(IR::Inst* read) {
        const uint16_t slot = TakeSlot();
        c.mov(dword[rsi + 4 * uint32_t{slot}], r10d);
        SetFlatbufOffset(*read, slot);
    }

    void VisitPointer(const IR::Value& offset, IR::Inst* node, bool root) {
        if (!root && GetFlatbufOffset(*node) == 0) {
            return;
        }
        const auto list_it = state.pointer_reads.find(node);
        ASSERT(list_it != state.pointer_reads.end());
        // Copied: visiting children may add instructions to the map.
        const PointerReadList list = list_it->second;
        Xbyak::Label fail;
        Xbyak::Label done;
        bool can_fail = false;
        c.push(rdi);
        if (root) {
            // The user data: 16 words of the flat buffer's own copy. s15 has no high word there.
            const uint32_t reg = offset.U32();
            if (reg + 1 < kFirstFlatSlot) {
                c.mov(rdi, qword[rdi + 4 * reg]);
            } else {
                c.mov(edi, dword[rdi + 4 * reg]);
            }
        } else if (IsSmallImmediate(offset)) {
            c.mov(rdi, qword[rdi + 4 * offset.U32()]); // the parent's range check covered it
        } else {
            OffsetBytes(offset);
            CheckIndexed(8, fail);
            can_fail = true;
            c.mov(rdi, qword[rdi + r10]);
        }
        c.mov(r10, kAddressMask);
        c.and_(rdi, r10);
        // One range check for every word read at an immediate offset (a child pointer's two).
        uint64_t low = std::numeric_limits<uint64_t>::max();
        uint64_t high = 0;
        for (const PointerReadEntry& entry : list) {
            if (IsSmallImmediate(entry.offset)) {
                const uint64_t first = uint64_t{entry.offset.U32()} * 4;
                const uint64_t size = state.pointer_reads.contains(entry.read) ? 8 : 4;
                low = std::min(low, first);
                high = std::max(high, first + size);
            }
        }
        if (high != 0) {
            c.lea(rcx, ptr[rdi + static_cast<uint32_t>(low)]);
            c.cmp(rcx, qword[r11 + kRunBegin]);
            c.jb(fail, Xbyak::CodeGenerator::T_NEAR);
            c.lea(rcx, ptr[rdi + static_cast<uint32_t>(high)]);
            c.cmp(rcx, qword[r11 + kRunEnd]);
            c.ja(fail, Xbyak::CodeGenerator::T_NEAR);
            can_fail = true;
        }
        const uint32_t first_slot = state.next_slot;
        for (size_t i = 0; i < list.size(); ++i) {
            const PointerReadEntry& entry = list[i];
            if (IsSmallImmediate(entry.offset)) {
                // Two neighbouring words land in neighbouring slots: one 8-byte copy.
                if (i + 1 < list.size() && IsSmallImmediate(list[i + 1].offset) &&
                    list[i + 1].offset.U32() == entry.offset.U32() + 1 &&
                    state.next_slot + 1 <= kLastFlatSlot) {
                    c.mov(r10, qword[rdi + 4 * entry.offset.U32()]);
                    const uint16_t slot = TakeSlot();
                    c.mov(qword[rsi + 4 * uint32_t{slot}], r10);
                    SetFlatbufOffset(*entry.read, slot);
                    SetFlatbufOffset(*list[i + 1].read, TakeSlot());
                    ++i;
                    continue;
                }
                c.mov(r10d, dword[rdi + 4 * entry.offset.U32()]);
                StoreSlot(entry.read);
                continue;
            }
            if (!CanComputeOffset(entry.offset)) {
                LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
                continue;
            }
            Xbyak::Label skip;
            Xbyak::Label stored;
            OffsetBytes(entry.offset);
            CheckIndexed(4, skip);
            c.mov(r10d, dword[rdi + r10]);
            const uint16_t slot = static_cast<uint16_t>(state.next_slot);
            StoreSlot(entry.read);
            c.jmp(stored, Xbyak::CodeGenerator::T_NEAR);
            c.L(skip);
            CountUnread(1);
            ZeroSlots(slot, slot + 1);
            c.L(stored);
        }
        for (const PointerReadEntry& entry : list) {
            if (state.pointer_reads.contains(entry.read)) {
                VisitPointer(entry.offset, entry.read, false);
            }
        }
        if (can_fail) {
            c.jmp(done, Xbyak::CodeGenerator::T_NEAR);
            c.L(fail);
            CountUnread(state.next_slot - first_slot);
            ZeroSlots(first_slot, state.next_slot);
            c.L(done);
        }
        c.pop(rdi);
    }

    Xbyak::CodeGenerator& c;
    FlattenPassState& state;
};

// "<stage>_<hash>.srtprogram.txt" in the dumps folder when shader dumps are on; a file that
// cannot be made is skipped.
void DumpSrtProgram(const Info& info, std::span<const uint8_t> bytes) {
    static const bool enabled = EnvFlag("DUSKREND_DUMP_SHADERS", false);
    if (!enabled) {
        return;
    }
    std::filesystem::path folder;
    try {
        folder = UserPathFor(UserPathKind::Shader) / "dumps";
    } catch (const std::exception&) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string name =
        fmt::format("{}_{:#018x}.srtprogram.txt",
                    IR::StageShortName(static_cast<uint32_t>(info.hw_stage)), info.pgm_hash);
    HostFile file;
    if (error || file.Open(folder / name, HostFileAccessMode::Create, HostFileType::Text) != 0) {
        return;
    }
    file.WriteString(
        DisassembleSrtWalker(bytes, reinterpret_cast<uint64_t>(info.srt_walker)));
}

// Slots of an abandoned attempt would make later offsets look computable.
void ClearSlots(FlattenPassState& state) {
    for (auto& [pointer, list] : state.pointer_reads) {
        for (const PointerReadEntry& entry : list) {
            SetFlatbufOffset(*entry.read, 0);
        }
    }
}

} // namespace

void GenerateSrtProgram(Info& info, FlattenPassState& state) {
    ASSERT(info.flat_buffer_size == kFirstFlatSlot);
    state.next_slot = kFirstFlatSlot;
    // Generated in ordinary memory and appended whole: one walker's code stays contiguous and
    // the code buffer is only written under its lock.
    std::vector<uint8_t> bytes;
    size_t entries = 0;
    for (const auto& [pointer, list] : state.pointer_reads) {
        entries += list.size();
    }
    // About 8 bytes a word and 40 a table; computed offsets may need more, then it doubles.
    for (size_t size = std::max<size_t>(64 << 10, entries * 64);; size *= 2) {
        if (size > kSrtCodeBufferSize) {
            throw SrtWalkerError{"SRT walker: the code is larger than the walker code buffer"};
        }
        bytes.assign(size, 0);
        ClearSlots(state);
        state.next_slot = kFirstFlatSlot;
        try {
            Xbyak::CodeGenerator code{size, bytes.data()};
            WalkerEmitter{code, state}.Emit();
            bytes.resize(code.getSize());
            break;
        } catch (const Xbyak::Error& error) {
            if (static_cast<int>(error) != Xbyak::ERR_CODE_IS_TOO_BIG) {
                throw SrtWalkerError{fmt::format("SRT walker: code generation failed: {}",
                                                 error.what())};
            }
        }
    }
    // The generator's own output passes the check stored code must pass.
    const std::string problem =
        CheckSrtWalkerCode(bytes, std::max<uint32_t>(state.next_slot, kFirstFlatSlot));
    ASSERT_MSG(problem.empty(), "generated SRT walker: {}", problem);
    info.srt_walker = AppendGeneratedSrtWalker(bytes);
    info.srt_walker_size = bytes.size();
    info.flat_buffer_size = state.next_slot;
    DumpSrtProgram(info, bytes);
}

} // namespace Shader::Optimization

/*
 * Keeps x86-64 walker code in one buffer that only grows, runs it, and recovers from its faulting
 * loads. Stored code must pass CheckSrtWalkerCode before it is appended, while freshly generated
 * code is appended directly. RunSrtWalker publishes a run record through a thread-local pointer;
 * the walker reads the guest bounds from it, and both the walker and the signal handler can note
 * unread words in it. The end of the used code is an atomic, so the signal handler and
 * SrtWalkerCodeRange read it without the lock.
 */
#include "shader_recompiler/ir/srt_walker_code.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <Zydis/Zydis.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include "platform/exceptions.h"
#include "runtime/memory/guest_address_space.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"

namespace Shader {

// Laid out as the generated code reads and writes it through r11.
struct SrtWalkerRun {
    // The two bounds are what the walker compares an address in rcx with before it follows a
    // pointer.
    uint64_t guest_begin;
    uint64_t guest_end;
    // Number of 32-bit words that were not read; the signal handler adds to it, and the checker
    // also lets the code add to it.
    uint32_t unread_words;
    uint32_t reserved;
    // A single slot, so the latest unread address replaces an earlier one.
    uint64_t unread_address;
};
// IsRunField checks operands against these same offsets, so a moved field would break both the
// checker and code already generated.
static_assert(offsetof(SrtWalkerRun, guest_end) == 8 &&
              offsetof(SrtWalkerRun, unread_words) == 16 &&
              offsetof(SrtWalkerRun, unread_address) == 24);

namespace {

// Indexes into the thread context's register array, which follow the x86 register encoding.
constexpr int kRegRdi = 7;
constexpr int kRegR10 = 10;
// Counted in pushes of 8 bytes each, so a walker uses at most 32 KiB of stack.
constexpr uint32_t kMaxStackDepth = 4096;

struct CodeBuffer {
    uint8_t* writable = nullptr;
    uint8_t* executable = nullptr;
    // Bytes filled so far. Appends change it under the mutex; it is atomic because the signal
    // handler cannot take a lock.
    std::atomic<size_t> used{0};
    std::mutex mutex;
    ZydisDecoder decoder;
    ZydisFormatter formatter;
};

CodeBuffer g_buffer;
std::once_flag g_buffer_once;
// Bounds for future runs, initially the whole guest range.
std::atomic<uint64_t> g_guest_begin{kGuestRangeBase};
std::atomic<uint64_t> g_guest_end{kGuestRangeEnd};
// Per thread, because a fault is handled on the thread that caused it and must find that thread's
// own run.
thread_local SrtWalkerRun* t_run = nullptr;

// Two views of one memory file: code is written through one and run through the other, so no
// page is ever writable and executable at once.
void CreateBuffer() {
    const int fd = memfd_create("duskrend-srt-walkers", MFD_CLOEXEC);
    if (fd < 0) {
        throw Optimization::SrtWalkerError{
            fmt::format("SRT walker code buffer: memfd_create failed: {}", std::strerror(errno))};
    }
    void* writable = MAP_FAILED;
    void* executable = MAP_FAILED;
    // If resizing fails, both pointers stay MAP_FAILED and the check below reports it with the
    // same message.
    if (ftruncate(fd, kSrtCodeBufferSize) == 0) {
        writable = mmap(nullptr, kSrtCodeBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        executable = mmap(nullptr, kSrtCodeBufferSize, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    // Saved at once, since close and munmap may overwrite errno.
    const int error = errno;
    // The mappings keep the memory file alive, so the descriptor is not needed any longer.
    close(fd);
    // One mapping may have succeeded where the other failed; it is released before the throw.
    if (writable == MAP_FAILED || executable == MAP_FAILED) {
        if (writable != MAP_FAILED) {
            munmap(writable, kSrtCodeBufferSize);
        }
        if (executable != MAP_FAILED) {
            munmap(executable, kSrtCodeBufferSize);
        }
        throw Optimization::SrtWalkerError{
            fmt::format("SRT walker code buffer: mapping failed: {}", std::strerror(error))};
    }
    // The fault handler decodes with these; they exist before any code can fault.
    ZydisDecoderInit(&g_buffer.decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&g_buffer.formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    g_buffer.writable = static_cast<uint8_t*>(writable);
    g_buffer.executable = static_cast<uint8_t*>(executable);
}

CodeBuffer& Buffer() {
    // If CreateBuffer throws, the flag stays unset and the next call tries again.
    std::call_once(g_buffer_once, CreateBuffer);
    return g_buffer;
}

// A decoder for checks and dumps that do not need the buffer.
const ZydisDecoder& Decoder() {
    static const ZydisDecoder decoder = [] {
        ZydisDecoder d;
        ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        return d;
    }();
    return decoder;
}

SrtWalker Append(std::span<const uint8_t> code) {
    CodeBuffer& buffer = Buffer();
    std::lock_guard lock{buffer.mutex};
    const size_t used = buffer.used.load(std::memory_order_relaxed);
    // Compared with the space left rather than by adding the sizes, so a huge size cannot wrap.
    // The used count never exceeds the buffer size, so the subtraction cannot wrap either.
    if (code.size() > kSrtCodeBufferSize - used) {
        throw Optimization::SrtWalkerError{fmt::format(
            "SRT walker code buffer full: {} bytes do not fit in the {} left of {} MiB",
            code.size(), kSrtCodeBufferSize - used, kSrtCodeBufferSize >> 20)};
    }
    std::memcpy(buffer.writable + used, code.data(), code.size());
    // Stored with release order after the copy, so a reader that acquires the new count also sees
    // the code bytes, the views and the decoder.
    buffer.used.store(used + code.size(), std::memory_order_release);
    // The same offset in the other view: bytes written at writable + 100 are run at executable +
    // 100.
    return reinterpret_cast<SrtWalker>(buffer.executable + used);
}

// --- Checking code against the forms the generator emits.

using Operands = ZydisDecodedOperand[ZYDIS_MAX_OPERAND_COUNT];

bool IsReg(const ZydisDecodedOperand& op, ZydisRegister reg) {
    return op.type == ZYDIS_OPERAND_TYPE_REGISTER && op.reg.value == reg;
}

bool IsImm(const ZydisDecodedOperand& op) {
    // Relative immediates are jump distances, which only the jump case of the checker accepts.
    return op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && !op.imm.is_relative;
}

// [base + disp] or, with `indexed`, [base + r10] too; default segment, scale 1.
bool IsMem(const ZydisDecodedOperand& op, ZydisRegister base, unsigned bits, bool indexed,
           bool address_only = false) {
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.base != base ||
        (op.mem.segment != ZYDIS_REGISTER_DS && op.mem.segment != ZYDIS_REGISTER_SS)) {
        return false;
    }
    // An address-only operand is the one lea uses; it touches no memory, so its size is not
    // compared.
    if (address_only != (op.mem.type == ZYDIS_MEMOP_TYPE_AGEN)) {
        return false;
    }
    if (!address_only && op.size != bits) {
        return false;
    }
    if (op.mem.index == ZYDIS_REGISTER_NONE) {
        return true;
    }
    // With an index the displacement must be zero, so [rdi + r10] passes and [rdi + r10 + 8] does
    // not.
    return indexed && op.mem.index == ZYDIS_REGISTER_R10 && op.mem.scale <= 1 &&
           (!op.mem.disp.has_displacement || op.mem.disp.value == 0);
}

int64_t Disp(const ZydisDecodedOperand& op) {
    return op.mem.disp.has_displacement ? op.mem.disp.value : 0;
}

// `words` flat-buffer words from slot first on, all below flat_size.
bool IsFlatWord(const ZydisDecodedOperand& op, uint32_t first, uint32_t flat_size,
                uint32_t words) {
    if (!IsMem(op, ZYDIS_REGISTER_RSI, 32 * words, false)) {
        return false;
    }
    const int64_t disp = Disp(op);
    // With flat_size 20 and two words, displacement 72 is slot 18 and fits, while 76 is slot 19
    // and would run one word past the end.
    return disp >= 0 && disp % 4 == 0 && disp / 4 >= first && disp / 4 + words <= flat_size;
}

bool IsRunField(const ZydisDecodedOperand& op, int64_t offset, unsigned bits) {
    return IsMem(op, ZYDIS_REGISTER_R11, bits, false) && Disp(op) == offset;
}

bool IsShiftByCl(const ZydisDecodedOperand& a, const ZydisDecodedOperand& b) {
    return (IsReg(a, ZYDIS_REGISTER_R10D) || IsReg(a, ZYDIS_REGISTER_EDX)) &&
           IsReg(b, ZYDIS_REGISTER_CL);
}

// Whether an instruction (other than jumps, push, pop and ret) is one the generator emits.
bool IsWalkerForm(const ZydisDecodedInstruction& inst, const Operands ops, uint32_t flat_size) {
    const ZydisDecodedOperand& a = ops[0];
    const ZydisDecodedOperand& b = ops[1];
    // The common two-operand shape, with r10d as left operand and result and ecx as right operand.
    const bool r10d_ecx = IsReg(a, ZYDIS_REGISTER_R10D) && IsReg(b, ZYDIS_REGISTER_ECX);
    // Among instructions without exactly two visible operands, only not r10d is accepted.
    if (inst.operand_count_visible != 2) {
        return inst.mnemonic == ZYDIS_MNEMONIC_NOT && inst.operand_count_visible == 1 &&
               IsReg(a, ZYDIS_REGISTER_R10D);
    }
    switch (inst.mnemonic) {
    // Loads go through rdi, or through rsi for flat-buffer words. Flat words may be read from slot
    // 0 but written only from kFirstFlatSlot on, so a walker cannot overwrite the slots below it.
    // No form writes rsi or r11, which keeps the flat buffer and the run record reachable
    // throughout.
    case ZYDIS_MNEMONIC_MOV:
        return (IsReg(a, ZYDIS_REGISTER_RDI) && IsMem(b, ZYDIS_REGISTER_RDI, 64, true)) ||
               (IsReg(a, ZYDIS_REGISTER_EDI) && IsMem(b, ZYDIS_REGISTER_RDI, 32, false)) ||
               (IsReg(a, ZYDIS_REGISTER_R10D) && IsMem(b, ZYDIS_REGISTER_RDI, 32, true)) ||
               (IsReg(a, ZYDIS_REGISTER_R10) && IsMem(b, ZYDIS_REGISTER_RDI, 64, false)) ||
               (IsReg(a, ZYDIS_REGISTER_R10D) && IsFlatWord(b, 0, flat_size, 1)) ||
               (IsFlatWord(a, Optimization::kFirstFlatSlot, flat_size, 1) &&
                IsReg(b, ZYDIS_REGISTER_R10D)) ||
               (IsFlatWord(a, Optimization::kFirstFlatSlot, flat_size, 2) &&
                IsReg(b, ZYDIS_REGISTER_R10)) ||
               (IsReg(a, ZYDIS_REGISTER_R10) && IsImm(b)) ||
               ((IsReg(a, ZYDIS_REGISTER_R10D) || IsReg(a, ZYDIS_REGISTER_ECX) ||
                 IsReg(a, ZYDIS_REGISTER_EDX)) &&
                IsImm(b)) ||
               (IsReg(a, ZYDIS_REGISTER_ECX) && IsReg(b, ZYDIS_REGISTER_R10D)) ||
               (IsRunField(a, 24, 64) && IsReg(b, ZYDIS_REGISTER_RDI));
    case ZYDIS_MNEMONIC_AND:
        return (IsReg(a, ZYDIS_REGISTER_RDI) && IsReg(b, ZYDIS_REGISTER_R10)) || r10d_ecx ||
               (IsReg(a, ZYDIS_REGISTER_R10D) && (IsImm(b) || IsReg(b, ZYDIS_REGISTER_EDX)));
    case ZYDIS_MNEMONIC_LEA:
        // Computes the address about to be read into rcx, where the cmp forms below test it
        // against the bounds of the run record.
        return IsReg(a, ZYDIS_REGISTER_RCX) && IsMem(b, ZYDIS_REGISTER_RDI, 0, true, true);
    case ZYDIS_MNEMONIC_CMP:
        return (IsReg(a, ZYDIS_REGISTER_RCX) && (IsRunField(b, 0, 64) || IsRunField(b, 8, 64))) ||
               r10d_ecx;
    case ZYDIS_MNEMONIC_ADD:
        // The run field at offset 16 is the unread word count, which the code may raise by a
        // constant.
        return (IsReg(a, ZYDIS_REGISTER_RCX) && IsImm(b)) || (IsRunField(a, 16, 32) && IsImm(b)) ||
               r10d_ecx;
    case ZYDIS_MNEMONIC_SUB:
        return r10d_ecx || (IsReg(a, ZYDIS_REGISTER_EDX) && IsImm(b));
    case ZYDIS_MNEMONIC_XOR:
        return r10d_ecx || (IsReg(a, ZYDIS_REGISTER_R10D) && IsReg(b, ZYDIS_REGISTER_R10D));
    case ZYDIS_MNEMONIC_IMUL:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_CMOVNBE:
    case ZYDIS_MNEMONIC_CMOVB:
        return r10d_ecx;
    case ZYDIS_MNEMONIC_SHL:
        return (IsReg(a, ZYDIS_REGISTER_R10) && IsImm(b)) || IsShiftByCl(a, b);
    case ZYDIS_MNEMONIC_SHR:
        return (IsReg(a, ZYDIS_REGISTER_R10D) && IsImm(b)) || IsShiftByCl(a, b);
    default:
        return false;
    }
}

bool IsEntry(const ZydisDecodedInstruction& inst, const Operands ops) {
    // rdx carries the third argument of the System V call, which is the run record that
    // RunSrtWalker passes.
    return inst.mnemonic == ZYDIS_MNEMONIC_MOV && inst.operand_count_visible == 2 &&
           IsReg(ops[0], ZYDIS_REGISTER_R11) && IsReg(ops[1], ZYDIS_REGISTER_RDX);
}

bool IsOneOf(const ZydisDecodedOperand& op, std::initializer_list<ZydisRegister> regs) {
    for (const ZydisRegister reg : regs) {
        if (IsReg(op, reg)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Decodes the code once from start to end and returns an empty text when it is accepted, otherwise
// the reason for the refusal. Since jumps only go forward, one pass sees every jump before its
// target.
std::string CheckSrtWalkerCode(std::span<const uint8_t> code, uint32_t flat_buffer_size) {
    if (flat_buffer_size < Optimization::kFirstFlatSlot ||
        flat_buffer_size > Optimization::kLastFlatSlot + 1) {
        return fmt::format("flat buffer of {} words", flat_buffer_size);
    }
    // Stack depth wanted at each forward jump target; pushes and pops must balance on every
    // path, so that the final ret returns to the caller.
    std::unordered_map<size_t, uint32_t> target_depth;
    // Empty after an unconditional jump, when the next instruction can be reached only as the
    // target of an earlier jump.
    std::optional<uint32_t> depth = 0;
    bool ended = false;
    size_t offset = 0;
    while (offset < code.size()) {
        if (ended) {
            return fmt::format("bytes after the final ret at offset {:#x}", offset);
        }
        ZydisDecodedInstruction inst;
        Operands ops;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Decoder(), code.data() + offset,
                                                 code.size() - offset, &inst, ops))) {
            return fmt::format("undecodable bytes at offset {:#x}", offset);
        }
        // All ways into a target must agree. If a jb to 0x20 was recorded at depth 1, falling into
        // 0x20 at depth 1 passes and at depth 2 is refused; after a jmp the recorded depth is
        // taken over.
        if (const auto it = target_depth.find(offset); it != target_depth.end()) {
            if (depth && *depth != it->second) {
                return fmt::format("stack depth differs at the jump target {:#x}", offset);
            }
            depth = it->second;
            // What remains in the map at the end are targets at which no instruction started.
            target_depth.erase(it);
        }
        if (!depth) {
            return fmt::format("unreachable instruction at offset {:#x}", offset);
        }
        if (inst.attributes & ZYDIS_ATTRIB_HAS_LOCK) {
            return fmt::format("locked instruction at offset {:#x}", offset);
        }
        const auto wrong = [&] {
            return fmt::format("instruction at offset {:#x} is not a walker instruction", offset);
        };
        const size_t next = offset + inst.length;
        if (offset == 0) {
            // r11 holds the run record from here on: nothing else may write it.
            if (!IsEntry(inst, ops)) {
                return "the code does not start by taking the run record";
            }
            offset = next;
            continue;
        }
        switch (inst.mnemonic) {
        case ZYDIS_MNEMONIC_PUSH:
            // The registers that push and pop may name are all caller-saved in the System V
            // convention, so the walker owes its caller no restore. A pop may name another
            // register than the push did; only the depth is tracked.
            if (inst.operand_count_visible != 1 ||
                !IsOneOf(ops[0], {ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_R10})) {
                return wrong();
            }
            // Raised before the test, so the 4096th nested push passes and the next is refused.
            if (++*depth > kMaxStackDepth) {
                return fmt::format("stack deeper than {} at offset {:#x}", kMaxStackDepth, offset);
            }
            break;
        case ZYDIS_MNEMONIC_POP:
            if (inst.operand_count_visible != 1 ||
                !IsOneOf(ops[0], {ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_R10, ZYDIS_REGISTER_RCX})) {
                return wrong();
            }
            // At depth 0 the top of the stack is the return address.
            if (*depth == 0) {
                return fmt::format("pop of the return address at offset {:#x}", offset);
            }
            --*depth;
            break;
        case ZYDIS_MNEMONIC_RET:
            // A ret that also releases stack bytes has a visible operand and is refused, as it
            // would shift the caller's stack.
            if (inst.operand_count_visible != 0 || *depth != 0) {
                return fmt::format("ret with an unbalanced stack at offset {:#x}", offset);
            }
            ended = true;
            break;
        case ZYDIS_MNEMONIC_JMP:
        case ZYDIS_MNEMONIC_JB:
        case ZYDIS_MNEMONIC_JNBE: {
            if (inst.operand_count_visible != 1 || ops[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE ||
                !ops[0].imm.is_relative) {
                return wrong();
            }
            // Forward only: the walker cannot loop, and every target is checked below.
            const int64_t target = static_cast<int64_t>(next) + ops[0].imm.value.s;
            // A target inside the jump's own bytes gets past this test but never matches an
            // instruction start, so the final check on leftover targets refuses it.
            if (target <= static_cast<int64_t>(offset) ||
                target >= static_cast<int64_t>(code.size())) {
                return fmt::format("jump at offset {:#x} leaves the walker", offset);
            }
            const auto [it, added] = target_depth.try_emplace(static_cast<size_t>(target), *depth);
            if (!added && it->second != *depth) {
                return fmt::format("stack depth differs at the jump target {:#x}", target);
            }
            // A conditional jump keeps the depth, because execution may also fall through to the
            // next instruction.
            if (inst.mnemonic == ZYDIS_MNEMONIC_JMP) {
                depth.reset();
            }
            break;
        }
        default:
            if (!IsWalkerForm(inst, ops, flat_buffer_size)) {
                return wrong();
            }
            break;
        }
        offset = next;
    }
    // Without this, execution could run on past the last byte into whatever is appended next.
    if (!ended) {
        return "the code does not end in ret";
    }
    if (!target_depth.empty()) {
        return fmt::format("jump into an instruction at offset {:#x}", target_depth.begin()->first);
    }
    return {};
}

// Reports a refusal, a full buffer and a failed buffer creation alike through the error text, so
// callers test that instead of catching SrtWalkerError.
AppendedSrtWalker AppendSrtWalkerCode(std::span<const uint8_t> code, uint32_t flat_buffer_size) {
    AppendedSrtWalker result;
    result.error = CheckSrtWalkerCode(code, flat_buffer_size);
    if (!result.error.empty()) {
        result.error = "stored SRT walker refused: " + result.error;
        return result;
    }
    try {
        result.walker = Append(code);
    } catch (const Optimization::SrtWalkerError& e) {
        result.error = e.what();
    }
    return result;
}

// Appends without the form check and, unlike AppendSrtWalkerCode, lets SrtWalkerError reach the
// caller.
SrtWalker AppendGeneratedSrtWalker(std::span<const uint8_t> code) {
    return Append(code);
}

// Affects only runs started afterwards, since each run copies the bounds into its own record.
void SetSrtGuestRange(uint64_t begin, uint64_t end) {
    g_guest_begin.store(begin, std::memory_order_relaxed);
    g_guest_end.store(end, std::memory_order_relaxed);
}

SrtWalkerResult RunSrtWalker(SrtWalker walker, uint32_t* flat_buffer) {
    SrtWalkerRun run{g_guest_begin.load(std::memory_order_relaxed),
                     g_guest_end.load(std::memory_order_relaxed), 0, 0, 0};
    // The previous record is put back after the call, so a run nested in another on the same
    // thread leaves the outer one published.
    SrtWalkerRun* const outer = t_run;
    t_run = &run;
    // Keeps the compiler from moving the store to t_run past the call; the signal handler reads it
    // on this same thread while the walker runs.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The flat buffer goes in both rdi and rsi: rdi is replaced as pointers are followed, while
    // rsi stays the base of the flat words.
    walker(flat_buffer, flat_buffer, &run);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_run = outer;
    return {run.unread_words, run.unread_address};
}

// Returns true once the faulting load has been replaced by a zero result and execution can resume
// behind it. Returns false, with the context unchanged, for a fault that is not such a load.
bool SrtWalkerSignalHandler(Platform::ThreadContext* context, uint64_t fault_address) {
    SrtWalkerRun* const run = t_run;
    // Published by the first append, after the views and the decoder were made.
    const size_t used = g_buffer.used.load(std::memory_order_acquire);
    const uint8_t* const code = used != 0 ? g_buffer.executable : nullptr;
    const uint64_t rip = context->rip;
    // Both a current run on this thread and an instruction pointer within the appended code are
    // needed; otherwise the fault did not come from a walker.
    if (run == nullptr || code == nullptr || rip < reinterpret_cast<uint64_t>(code) ||
        rip >= reinterpret_cast<uint64_t>(code) + used) {
        return false;
    }
    const size_t left = reinterpret_cast<uint64_t>(code) + used - rip;
    ZydisDecodedInstruction inst;
    Operands ops;
    // An x86 instruction has at most 15 bytes; near the end of the appended code fewer are
    // offered, so decoding stays within it. Only mov loads based on rdi are handled, so a faulting
    // flat-buffer access through rsi is not hidden.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&g_buffer.decoder, reinterpret_cast<const void*>(rip),
                                             left < 15 ? left : 15, &inst, ops)) ||
        inst.mnemonic != ZYDIS_MNEMONIC_MOV || inst.operand_count_visible != 2 ||
        ops[1].type != ZYDIS_OPERAND_TYPE_MEMORY || ops[1].mem.base != ZYDIS_REGISTER_RDI) {
        return false;
    }
    // The load yields 0 for this run only: a table pointer of 0 is then outside the guest
    // range and not followed, and the next run reads the memory again.
    if (IsReg(ops[0], ZYDIS_REGISTER_R10D) || IsReg(ops[0], ZYDIS_REGISTER_R10)) {
        // Clearing the full register suits both widths, because a 32-bit load into r10d also
        // zeroes the upper half.
        context->gpr[kRegR10] = 0;
        // A load into r10 stands for two flat-buffer words, one into r10d for a single word.
        run->unread_words += IsReg(ops[0], ZYDIS_REGISTER_R10) ? 2 : 1;
        run->unread_address = fault_address;
    } else if (IsReg(ops[0], ZYDIS_REGISTER_RDI) || IsReg(ops[0], ZYDIS_REGISTER_EDI)) {
        // A failed pointer load is not counted as unread words here; it only leaves a null pointer
        // behind.
        context->gpr[kRegRdi] = 0;
    } else {
        return false;
    }
    // Steps over the load, as repeating it would fault again.
    context->rip = rip + inst.length;
    return true;
}

// The address is what the first byte is printed as, so jump targets appear relative to it. Bytes
// that cannot be decoded or formatted end the listing, and the text so far is returned.
std::string DisassembleSrtWalker(std::span<const uint8_t> code, uint64_t address) {
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    std::string text;
    size_t offset = 0;
    while (offset < code.size()) {
        ZydisDecodedInstruction inst;
        Operands ops;
        const size_t left = code.size() - offset;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Decoder(), code.data() + offset,
                                                 left < 15 ? left : 15, &inst, ops))) {
            break;
        }
        char line[256];
        if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&formatter, &inst, ops,
                                                          inst.operand_count_visible, line,
                                                          sizeof(line), address + offset,
                                                          nullptr))) {
            break;
        }
        text += line;
        text += '\n';
        offset += inst.length;
    }
    return text;
}

std::span<const uint8_t> SrtWalkerCodeRange() {
    const size_t used = g_buffer.used.load(std::memory_order_acquire);
    // Before the first append the range is empty; after it, the acquired count guarantees that the
    // executable pointer is set.
    if (used == 0) {
        return {};
    }
    return {g_buffer.executable, used};
}

} // namespace Shader

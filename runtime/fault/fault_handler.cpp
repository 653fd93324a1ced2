/*
 * Decides whether a hardware exception is repaired and resumed, passed on, or reported as the end
 * of the process. Breakpoints go to the rewrite table's emulation; access violations are offered
 * to the GPU side, then to the thread's armed recovery block, and then judged by where the code
 * was running. The report prints the fault, the registers and a walk of the frame pointers from
 * fixed stack buffers, since the interrupted code may hold heap or stdio locks. Shared state is
 * one process-wide report flag and one recovery pointer per thread.
 */
#include "runtime/fault/fault_handler.h"

#include <atomic>
#include <cstring>

#include "platform/guest_tls.h"
#include "platform/virtual_memory.h"
#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/fault/signal_safe_text.h"
#include "runtime/isa_rewrite/isa_rewrite.h"
#include "runtime/kernel/context/saved_context.h"
#include "runtime/kernel/threads/stack_bounds.h"
#include "runtime/loader/boot_image.h"
#include "runtime/startup/runtime_state.h"

namespace {

using Platform::ExceptionDisposition;
using Platform::ExceptionRecord;
using Platform::ThreadContext;

constexpr int kMaxReportFrames = 24;
constexpr uint64_t kRecoveryStackDrop = 168;
// Positions in the gpr array, which follows the x86-64 register numbering: rax, rcx, rdx, rbx,
// rsp, rbp, rsi, rdi.
constexpr int kRdi = 7, kRsi = 6, kRsp = 4;

std::atomic<uint32_t> g_report_flag{0};
// Armed per thread, so a fault in one thread cannot resume at another's saved context.
thread_local SavedContext* t_recovery = nullptr;

void write_text(const SignalSafeText& text) {
    Platform::WriteStandardError(text.c_str(), text.size());
}

// Faults of the game, of the runtime itself or of no module are ours to report; those of
// other modules go to the module's own handling first.
ExceptionDisposition report_decision(ExceptionRecord* record, ThreadContext* context) {
    const uint64_t ip = context->rip;
    Platform::MemoryRegion region;
    // A region whose path does not begin with '/' is not a mapped file, so the address belongs to
    // no module. The failed query is tested before region is read.
    if (address_in_guest_image(ip) || !Platform::QueryMemoryRegion(ip, &region) ||
        region.path[0] != '/' || Platform::AddressInProgramFile(ip)) {
        report_fault(record, context);
    }
    return ExceptionDisposition::ContinueSearch;
}

// Works on a copy of the flags and general registers and writes it back only on success, so a
// breakpoint that is not ours reaches the next handler with its context untouched.
bool handle_breakpoint(ThreadContext* context) {
    IsaRewriteTable* table = isa_rewrite_table();
    if (table == nullptr) {
        return false;
    }
    IsaRegisterBlock block;
    block.flags = context->flags;
    std::memcpy(block.gpr, context->gpr, sizeof(block.gpr));
    uint64_t next_ip = 0;
    if (!emulate_isa_breakpoint(table, context->rip, &block, &next_ip)) {
        return false;
    }
    context->flags = block.flags;
    std::memcpy(context->gpr, block.gpr, sizeof(block.gpr));
    // Resumes at the address the emulation returned instead of at the breakpoint.
    context->rip = next_ip;
    return true;
}

} // namespace

bool address_in_guest_image(uint64_t address) {
    const auto base = reinterpret_cast<uint64_t>(runtime_image_base());
    // The lower bound is tested first because the subtraction is unsigned and would wrap for a
    // smaller address. Comparing the distance also avoids an overflow in base + size. A null base
    // means no image, so nothing matches.
    return base != 0 && address >= base && address - base < kBootMaxImageSize;
}

void install_fault_handler() {
    Platform::InstallExceptionHandlers(runtime_exception_handler, runtime_unhandled_filter);
}

// ContinueExecution resumes with the context as it now stands, including any changes made here;
// ContinueSearch leaves the exception to other handlers.
ExceptionDisposition runtime_exception_handler(ExceptionRecord* record, ThreadContext* context) {
    switch (record->code) {
    case Platform::kExceptionBreakpoint:
        return handle_breakpoint(context) ? ExceptionDisposition::ContinueExecution
                                          : ExceptionDisposition::ContinueSearch;
    case Platform::kExceptionDatatypeMisalignment:
    case Platform::kExceptionIllegalInstruction:
    case Platform::kExceptionIntegerDivideByZero:
    case Platform::kExceptionPrivilegedInstruction:
    case Platform::kExceptionStackOverflow:
        return report_decision(record, context);
    case Platform::kExceptionAccessViolation:
        // Parameter 0 is the kind of access and parameter 1 the address; without both, neither the
        // GPU side nor recovery is tried.
        if (record->parameter_count < 2) {
            return report_decision(record, context);
        }
        // Comes before recovery, so a fault the GPU side resolves is simply retried and leaves the
        // armed block in place.
        if (runtime_gpu_started() &&
            duskrend_gpu_handle_fault(record, context, record->parameters[1]) != 0) {
            return ExceptionDisposition::ContinueExecution;
        }
        if (SavedContext* block = t_recovery) {
            // Recovery works once per arming; clearing it first means a further fault is reported
            // rather than sent to the same block again.
            t_recovery = nullptr;
            // Rounds down to 16 and drops 168 (160 + 8), leaving rsp 8 past a 16-byte boundary, as
            // a function expects on entry after a call. For example, 0x1238 becomes 0x1230 and
            // then 0x1188. The drop also clears the 128-byte red zone below the old rsp.
            context->gpr[kRsp] = (context->gpr[kRsp] & ~uint64_t{15}) - kRecoveryStackDrop;
            // rdi and rsi carry the first two arguments in the System V convention, so the thread
            // resumes as if it had called restore_saved_context(block, 1).
            context->gpr[kRdi] = reinterpret_cast<uint64_t>(block);
            context->gpr[kRsi] = 1;
            context->rip = reinterpret_cast<uint64_t>(&restore_saved_context);
            return ExceptionDisposition::ContinueExecution;
        }
        return report_decision(record, context);
    case Platform::kExceptionInvalidHandle:
        // Reported wherever it happened, without the module test of report_decision.
        report_fault(record, context);
    default:
        return ExceptionDisposition::ContinueSearch;
    }
}

void runtime_unhandled_filter(ExceptionRecord* record, ThreadContext* context) {
    report_fault(record, context);
}

void report_fault(ExceptionRecord* record, ThreadContext* context) {
    // The first thread to arrive writes the report; later ones are parked, so their lines cannot
    // mix with it.
    if (g_report_flag.exchange(1) != 0) {
        Platform::ParkThreadForever();
    }
    char location[kLocationTextSize];
    describe_code_address(context->rip, location, sizeof(location));
    char buffer[1024];
    SignalSafeText line(buffer, sizeof(buffer));
    const uint64_t thread = Platform::CurrentThreadSystemId();
    if (record->code == Platform::kExceptionAccessViolation && record->parameter_count >= 2) {
        const uint64_t kind = record->parameters[0];
        line.text("Fault: ")
            .text(kind == Platform::kAccessWrite     ? "write"
                  : kind == Platform::kAccessExecute ? "execute"
                                                     : "read")
            .text(" access to ")
            .pointer(record->parameters[1]);
    } else {
        line.text("Fault: exception 0x").hex(record->code, 8);
    }
    line.text(" at ").text(location).text(" (thread ").dec(thread).text(")\n");
    write_text(line);

    // The indexes look out of order because gpr uses the hardware numbering: rbx is 3 and rcx is
    // 1.
    const uint64_t* r = context->gpr;
    line.clear();
    line.text("  rax=").hex(r[0], 16).text(" rbx=").hex(r[3], 16).text(" rcx=").hex(r[1], 16)
        .text(" rdx=").hex(r[2], 16).text("\n  rsi=").hex(r[6], 16).text(" rdi=").hex(r[7], 16)
        .text(" rbp=").hex(r[5], 16).text(" rsp=").hex(r[4], 16).text("\n");
    write_text(line);

    // The chain is followed only inside the stack running now (a fiber's while one runs).
    const StackBounds stack = current_stack_bounds();
    // With frame pointers, rbp points at two words: the caller's saved rbp and the return address
    // above it.
    uint64_t frame = r[5];
    for (int i = 0; i < kMaxReportFrames; ++i) {
        uint64_t words[2];
        // Both words must lie within the stack, so with a base of 0x8000 the highest frame
        // accepted is 0x7FF0. A limit of 0 means the bounds are unknown and skips this test.
        if (stack.limit != 0 && (frame < stack.limit || frame > stack.base - sizeof(words))) {
            break;
        }
        // The chain may be garbage, so the read must be able to fail without a new fault. Callers'
        // frames lie higher on a stack that grows down, so a link that does not rise ends the
        // walk, which also rules out cycles.
        if (!Platform::ReadMemorySafely(words, frame, sizeof(words)) || words[0] <= frame) {
            break;
        }
        describe_code_address(words[1], location, sizeof(location));
        line.clear();
        line.text("  #").dec(static_cast<uint64_t>(i)).text(" ").text(location).text("\n");
        write_text(line);
        frame = words[0];
    }
    if (const IsaRewriteTable* table = isa_rewrite_table()) {
        print_isa_statistics(table, 2);
    }
    // Standard output is unbuffered and standard error written directly: nothing to flush.
    Platform::ExitProcessNow(kFaultExitCode);
}

// Tries the most specific description first: an emulation stub with its site, then an offset in
// the guest image, then a host file with an offset, and last the bare address.
void describe_code_address(uint64_t address, char* out, size_t size) {
    SignalSafeText text(out, size);
    const auto base = reinterpret_cast<uint64_t>(runtime_image_base());
    const IsaRewriteTable* table = isa_rewrite_table();
    const int64_t site = isa_stub_site_index(table, address);
    if (site >= 0) {
        const IsaSiteRecord& record = table->records[site];
        text.text("guest offset 0x").hex(address - base).text(" While emulating site 0x")
            .hex(record.site_offset).text(" (").text(isa_kind_name(record.kind)).text(")");
        return;
    }
    if (address_in_guest_image(address)) {
        text.text("guest offset 0x").hex(address - base);
        return;
    }
    Platform::MemoryRegion region;
    if (Platform::QueryMemoryRegion(address, &region) && region.path[0] == '/') {
        // The path begins with '/', so strrchr finds a slash; "/usr/lib/libm.so" gives "libm.so".
        const char* name = std::strrchr(region.path, '/') + 1;
        text.text(name).text("+0x").hex(address - region.module_base);
        return;
    }
    text.pointer(address);
}

void arm_fault_recovery(SavedContext* block) {
    // Keeps the pointer, not a copy: the block must stay valid until a fault uses it or the thread
    // disarms it.
    t_recovery = block;
}

void disarm_fault_recovery() {
    t_recovery = nullptr;
}

uint64_t FaultInstructionPointer(const ExceptionRecord* record, const ThreadContext* context) {
    return context->rip;
}

bool IsWriteFault(const ExceptionRecord* record, const ThreadContext* context) {
    // The count is tested first, so an exception without parameters is not a write.
    return record->parameter_count >= 1 && record->parameters[0] == Platform::kAccessWrite;
}

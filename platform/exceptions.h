#pragma once
// Process-wide exception handling: the first-chance handler every fault of the process passes
// through, the filter for faults nobody handled, per-thread register snapshots of other threads,
// and the async-signal-safe helpers a fault report is written with. Codes are the Windows
// exception codes, so that reports read the same on every host.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Platform {

inline constexpr uint32_t kExceptionDatatypeMisalignment = 0x80000002;
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr uint32_t kExceptionInvalidHandle = 0xC0000008;
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kExceptionFloatDivideByZero = 0xC000008E;
inline constexpr uint32_t kExceptionFloatInexact = 0xC000008F;
inline constexpr uint32_t kExceptionFloatInvalid = 0xC0000090;
inline constexpr uint32_t kExceptionFloatOverflow = 0xC0000091;
inline constexpr uint32_t kExceptionFloatUnderflow = 0xC0000093;
inline constexpr uint32_t kExceptionIntegerDivideByZero = 0xC0000094;
inline constexpr uint32_t kExceptionIntegerOverflow = 0xC0000095;
inline constexpr uint32_t kExceptionPrivilegedInstruction = 0xC0000096;
inline constexpr uint32_t kExceptionStackOverflow = 0xC00000FD;

// Access-violation parameter 0.
inline constexpr uint64_t kAccessRead = 0;
inline constexpr uint64_t kAccessWrite = 1;
inline constexpr uint64_t kAccessExecute = 8;

struct ExceptionRecord {
    uint32_t code = 0;
    uint32_t parameter_count = 0;
    uint64_t parameters[2] = {};  // access violation: kind, data address
    uint64_t address = 0;         // the faulting instruction (the int3 itself for a breakpoint)
};

// General registers in encoding order: rax rcx rdx rbx rsp rbp rsi rdi r8..r15.
struct ThreadContext {
    uint64_t rip = 0;
    uint64_t flags = 0;
    uint64_t gpr[16] = {};
};

enum class ExceptionDisposition { ContinueExecution, ContinueSearch };

// Runs on the faulting thread, in a signal handler: async-signal-safe code only. Edits of the
// context take effect when it answers ContinueExecution.
using ExceptionHandler = ExceptionDisposition (*)(ExceptionRecord* record, ThreadContext* context);
// Faults the handler passed on and no earlier handler of the process took.
using UnhandledExceptionFilter = void (*)(ExceptionRecord* record, ThreadContext* context);

// Installs the handler ahead of every earlier one, and the filter; once per process. The
// calling thread gets its own fault stack.
void InstallExceptionHandlers(ExceptionHandler handler, UnhandledExceptionFilter filter);
// Gives the calling thread a stack of its own for fault handling (a stack overflow still gets
// its report); kept until the thread ends. Idempotent.
void EnsureFaultStack();

// The system ids of this process's threads, as the system lists them.
std::vector<uint64_t> ListProcessThreads();
// Interrupts the thread just long enough to copy its registers; false when it did not answer
// within `timeout_ms` (or no longer exists).
bool CaptureThreadContext(uint64_t system_id, ThreadContext* out, uint32_t timeout_ms);
// The thread's processor time in milliseconds (user plus system); 0 when unknown.
double ThreadCpuMilliseconds(uint64_t system_id);

// A mapping of the address space as the system lists it.
struct MemoryRegion {
    uint64_t start = 0;
    uint64_t end = 0;
    bool readable = false;
    uint64_t module_base = 0;  // lowest address of the file's mappings; 0 for anonymous memory
    char path[256] = {};       // the mapped file, empty for anonymous memory
};
// The region holding `address`. Async-signal-safe.
bool QueryMemoryRegion(uint64_t address, MemoryRegion* out);
// True when the address lies in a mapping of the running program's own file.
bool AddressInProgramFile(uint64_t address);

// write(2) to standard error, retried until everything is out. Async-signal-safe.
void WriteStandardError(const char* text, size_t size);
// Ends the process now with `code`: no exit handlers. Async-signal-safe.
[[noreturn]] void ExitProcessNow(int code);
// Parks the calling thread for good. Async-signal-safe.
[[noreturn]] void ParkThreadForever();

} // namespace Platform

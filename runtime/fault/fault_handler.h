#pragma once
// The first-chance handler every fault of the process passes through: rewrite breakpoints are
// emulated, access violations offered to the GPU side and to an armed recovery point, and
// faults of the game, of the runtime itself or of no module end the process with a report.
#include <cstddef>
#include <cstdint>

#include "platform/exceptions.h"

struct SavedContext;

inline constexpr int kFaultExitCode = 3;
inline constexpr size_t kLocationTextSize = 324;  // 323 characters and the terminator

// Installs the handler first and the unhandled filter (start-up).
void install_fault_handler();

Platform::ExceptionDisposition runtime_exception_handler(Platform::ExceptionRecord* record,
                                                         Platform::ThreadContext* context);
[[noreturn]] void runtime_unhandled_filter(Platform::ExceptionRecord* record,
                                           Platform::ThreadContext* context);
// Writes the fault report with write(2) and ends the process with exit code 3. A thread that
// finds a report already under way parks for good.
[[noreturn]] void report_fault(Platform::ExceptionRecord* record, Platform::ThreadContext* context);

// Whether the address lies within the largest image above the game's base; async-signal-safe.
bool address_in_guest_image(uint64_t address);

// "guest offset 0x..", "module+0x..", or the address; async-signal-safe.
void describe_code_address(uint64_t address, char* out, size_t size);

// The calling thread's recovery point: armed with a block saved by save_context before code
// that may fault; an access violation then resumes there with save_context returning 1.
void arm_fault_recovery(SavedContext* block);
void disarm_fault_recovery();

// For the GPU side's fault handlers.
uint64_t FaultInstructionPointer(const Platform::ExceptionRecord* record,
                                 const Platform::ThreadContext* context);
bool IsWriteFault(const Platform::ExceptionRecord* record, const Platform::ThreadContext* context);

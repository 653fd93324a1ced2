#pragma once
// A register context that a thread saves and later resumes from, like setjmp/longjmp but
// with a fixed layout shared with the fault handler, which builds resumptions by hand.
#include <cstddef>
#include <cstdint>

// Layout (byte offsets): rbx 0x00, rbp 0x08, rdi 0x10, rsi 0x18, r12 0x20, r13 0x28, r14 0x30,
// r15 0x38, stack pointer after the call returns 0x40, return address 0x48, xmm6-xmm15 0x50
// (16 bytes each), MXCSR 0xF0 (u32), x87 control word 0xF4 (u16). rdi, rsi and xmm6-xmm15 are
// not callee-saved in System V; they are kept so that code built for either convention can be
// resumed.
struct alignas(16) SavedContext {
    uint64_t gpr[8];
    uint64_t stack_pointer;
    uint64_t return_address;
    uint8_t xmm[10][16];
    uint32_t mxcsr;
    uint16_t x87_control;
    uint8_t reserved[10];
};
static_assert(sizeof(SavedContext) == 256);
static_assert(offsetof(SavedContext, stack_pointer) == 0x40);
static_assert(offsetof(SavedContext, xmm) == 0x50);
static_assert(offsetof(SavedContext, mxcsr) == 0xF0);
static_assert(offsetof(SavedContext, x87_control) == 0xF4);

extern "C" {
// Stores the caller's context and returns 0; returns again, with the value given to
// restore_saved_context, when that is called on the block.
__attribute__((returns_twice)) uint64_t save_context(SavedContext* block);
// Resumes the block's save_context with `value` (1 when value is 0). The frame that saved the
// block must still be live on the calling thread.
[[noreturn]] void restore_saved_context(SavedContext* block, uint64_t value);
}

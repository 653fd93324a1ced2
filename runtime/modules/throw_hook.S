// The throw hook: the game's __cxa_throw slots point here when the throw trace is on. It keeps
// the three argument registers, reports the throw and goes on into the game's own __cxa_throw
// with the caller's return address still on top of the stack.
    .text
    .globl duskrend_throw_hook
    .type duskrend_throw_hook, @function
duskrend_throw_hook:
    .cfi_startproc
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    pushq %rsi
    .cfi_adjust_cfa_offset 8
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    // Three pushes after the call's return address leave the stack 16-byte aligned.
    call throw_trace_report
    popq %rdx
    .cfi_adjust_cfa_offset -8
    popq %rsi
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    jmpq *g_real_cxa_throw(%rip)
    .cfi_endproc
    .size duskrend_throw_hook, .-duskrend_throw_hook
    .section .note.GNU-stack,"",@progbits

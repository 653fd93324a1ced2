// fiber_switch_stacks and fiber_entry_trampoline; the frame layout is in guest_fiber.h.
    .text
    .globl fiber_switch_stacks
    .type fiber_switch_stacks, @function
fiber_switch_stacks:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size fiber_switch_stacks, .-fiber_switch_stacks

    .globl fiber_entry_trampoline
    .type fiber_entry_trampoline, @function
fiber_entry_trampoline:
    .cfi_startproc
    // The first frame of a fiber's stack: unwinders stop here.
    .cfi_undefined rip
    movq %r12, %rdi
    andq $-16, %rsp
    call fiber_entry
    ud2
    .cfi_endproc
    .size fiber_entry_trampoline, .-fiber_entry_trampoline

    .section .note.GNU-stack,"",@progbits

// save_context / restore_saved_context; layout in saved_context.h.
    .text
    .globl save_context
    .type save_context, @function
save_context:
    .cfi_startproc
    movq %rbx, 0x00(%rdi)
    movq %rbp, 0x08(%rdi)
    movq %rdi, 0x10(%rdi)
    movq %rsi, 0x18(%rdi)
    movq %r12, 0x20(%rdi)
    movq %r13, 0x28(%rdi)
    movq %r14, 0x30(%rdi)
    movq %r15, 0x38(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 0x40(%rdi)
    movq (%rsp), %rax
    movq %rax, 0x48(%rdi)
    movdqu %xmm6, 0x50(%rdi)
    movdqu %xmm7, 0x60(%rdi)
    movdqu %xmm8, 0x70(%rdi)
    movdqu %xmm9, 0x80(%rdi)
    movdqu %xmm10, 0x90(%rdi)
    movdqu %xmm11, 0xa0(%rdi)
    movdqu %xmm12, 0xb0(%rdi)
    movdqu %xmm13, 0xc0(%rdi)
    movdqu %xmm14, 0xd0(%rdi)
    movdqu %xmm15, 0xe0(%rdi)
    stmxcsr 0xf0(%rdi)
    fnstcw 0xf4(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size save_context, .-save_context

    .globl restore_saved_context
    .type restore_saved_context, @function
restore_saved_context:
    .cfi_startproc
    movq %rsi, %rax
    testq %rax, %rax
    jnz 1f
    movl $1, %eax
1:
    movq 0x00(%rdi), %rbx
    movq 0x08(%rdi), %rbp
    movq 0x20(%rdi), %r12
    movq 0x28(%rdi), %r13
    movq 0x30(%rdi), %r14
    movq 0x38(%rdi), %r15
    movdqu 0x50(%rdi), %xmm6
    movdqu 0x60(%rdi), %xmm7
    movdqu 0x70(%rdi), %xmm8
    movdqu 0x80(%rdi), %xmm9
    movdqu 0x90(%rdi), %xmm10
    movdqu 0xa0(%rdi), %xmm11
    movdqu 0xb0(%rdi), %xmm12
    movdqu 0xc0(%rdi), %xmm13
    movdqu 0xd0(%rdi), %xmm14
    movdqu 0xe0(%rdi), %xmm15
    ldmxcsr 0xf0(%rdi)
    fldcw 0xf4(%rdi)
    movq 0x40(%rdi), %rsp
    movq 0x48(%rdi), %rdx
    movq 0x18(%rdi), %rsi
    movq 0x10(%rdi), %rdi
    jmp *%rdx
    .cfi_endproc
    .size restore_saved_context, .-restore_saved_context

    .section .note.GNU-stack,"",@progbits

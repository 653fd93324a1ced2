// A synthetic eboot with the instructions the game patches look for, each inside a small
// function built the way the game's own are, so that the tests can run them before and after
// patching. _start answers the table of the functions' offsets from _start.
    .intel_syntax noprefix
    .text

    .globl _start
_start:
    lea rax, [rip + site_table]
    ret

// uint64_t screen_method(uint64_t manager): answers manager + 1.
    .p2align 4
screen_method_a:
    .byte 0x55, 0x48, 0x89, 0xE5, 0x41, 0x57     // push rbp; mov rbp, rsp; push r15
    lea rax, [rdi + 1]
    pop r15
    pop rbp
    ret

    .p2align 4
screen_method_b:
    .byte 0x55, 0x48, 0x89, 0xE5, 0x41, 0x57
    lea rax, [rdi + 2]
    pop r15
    pop rbp
    ret

// uint64_t render_device(const uint64_t* source, uint64_t* device): device[1] = *source,
// answers the loaded value.
    .p2align 4
render_device:
    push r14
    push r15
    mov r14, rdi
    mov r15, rsi
render_device_site:
    .byte 0x49, 0x8B, 0x06, 0x49, 0x89, 0x47, 0x08  // mov rax, [r14]; mov [r15+8], rax
    pop r15
    pop r14
    ret

// float view_store(uint64_t view_key, const uint32_t* r12_value, float value, int* flags_kept):
// stores the value at the site and answers it; *flags_kept tells whether the flags set before
// the site survived it.
    .p2align 4
view_store:
    push rbp
    mov rbp, rsp
    push r12
    sub rsp, 0x58
    mov [rbp - 0x48], rdi
    mov r12, rsi
    cmp rdi, rdi                                   // ZF set
view_site_1:
    .byte 0xC5, 0xFA, 0x11, 0x45, 0xC0             // vmovss [rbp-0x40], xmm0
    setz al
    movzx eax, al
    mov [rdx], eax
    vmovss xmm0, [rbp - 0x40]
    add rsp, 0x58
    pop r12
    pop rbp
    ret

// float view_load(float value): loads the value at the site.
    .p2align 4
view_load:
    push rbp
    mov rbp, rsp
    sub rsp, 0x90
    vmovss [rbp - 0x8C], xmm0
    vxorps xmm0, xmm0, xmm0
view_site_2:
    .byte 0xC5, 0xFA, 0x10, 0x85, 0x74, 0xFF, 0xFF, 0xFF  // vmovss xmm0, [rbp-0x8C]
    leave
    ret

// uint32_t aspect_value(uint64_t view_key, float value): the bits the site moves to ecx.
    .p2align 4
aspect_value:
    push rbp
    mov rbp, rsp
    sub rsp, 0x30
    mov [rbp - 0x28], rdi
    xor ecx, ecx
aspect_site:
    .byte 0xC5, 0xF9, 0x7E, 0xC0, 0x89, 0xC1        // vmovd eax, xmm0; mov ecx, eax
    mov eax, ecx
    leave
    ret

// void draw_view(uint64_t view_key, CameraOut* out, Camera* camera): the caller's frame keeps
// the view key 0x48 bytes below its frame pointer, as the game's view drawing does; the
// projection is called twice, once at each camera call, with known values in every register.
// Each call writes a 192-byte record, call A at `out` and call B at `out` + 192: 0 the four
// values, 32 the registers (rax, rcx, rsi, rdi, r8, r9, r10, r11, rbx, r12..r15: 13 words),
// 136 ymm4 (32 bytes), 168 xmm8 (16 bytes).
    .p2align 4
draw_view:
    push rbp
    mov rbp, rsp
    sub rsp, 0x60
    mov [rbp - 0x48], rdi
    call camera_frame
    leave
    ret

    .p2align 4
camera_frame:
    push rbp
    mov rbp, rsp
    push rbx
    push r12
    push r13
    push r14
    push r15
    sub rsp, 0x18
    mov [rbp - 0x30], rsi                          // out
    mov rbx, 0x0B0B0B0B0B0B0B0B
    mov r12, 0x1212121212121212
    mov r13, 0x1313131313131313
    mov r14, 0x1414141414141414
    mov r15, 0x1515151515151515
    mov rdi, rsi
    mov rax, 0x0A0A0A0A0A0A0A0A
    mov rcx, 0x0C0C0C0C0C0C0C0C
    mov rsi, 0x5151515151515151
    mov r8, 0x0808080808080808
    mov r9, 0x0909090909090909
    mov r10, 0x1010101010101010
    mov r11, 0x1111111111111111
    mov r8d, 0x40490FDB                            // pi, for a recognisable ymm4
    vmovd xmm4, r8d
    vbroadcastss ymm4, xmm4
    vmovaps xmm8, xmm4
    mov r8, 0x0808080808080808
    mov dword ptr [rsp], 0x3F000000                // a = 0.5
    vmovss xmm0, [rsp]
    mov dword ptr [rsp], 0x3FE38E39                // b = 16/9
    vmovss xmm3, [rsp]
    mov dword ptr [rsp], 0x40400000                // c = 3
    vmovss xmm1, [rsp]
    mov dword ptr [rsp], 0x40800000                // d = 4
    vmovss xmm2, [rsp]
camera_call_a:
    call projection
    mov rdi, [rbp - 0x30]
    add rdi, 192
    mov dword ptr [rsp], 0x3F000000
    vmovss xmm0, [rsp]
    mov dword ptr [rsp], 0x3FE38E39
    vmovss xmm3, [rsp]
    mov dword ptr [rsp], 0x40400000
    vmovss xmm1, [rsp]
    mov dword ptr [rsp], 0x40800000
    vmovss xmm2, [rsp]
camera_call_b:
    call projection
    add rsp, 0x18
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbx
    pop rbp
    ret

// The projection: records a, b, c, d (xmm0, xmm3, xmm1, xmm2) and the registers the caller set
// at [rdi]. Both calls reach the same function.
    .p2align 4
projection:
    vmovss [rdi], xmm0
    vmovss [rdi + 4], xmm3
    vmovss [rdi + 8], xmm1
    vmovss [rdi + 12], xmm2
    mov [rdi + 32], rax
    mov [rdi + 40], rcx
    mov [rdi + 48], rsi
    mov [rdi + 56], rdi
    mov [rdi + 64], r8
    mov [rdi + 72], r9
    mov [rdi + 80], r10
    mov [rdi + 88], r11
    mov [rdi + 96], rbx
    mov [rdi + 104], r12
    mov [rdi + 112], r13
    mov [rdi + 120], r14
    mov [rdi + 128], r15
    vmovdqu [rdi + 136], ymm4
    vmovdqu [rdi + 168], xmm8
    ret

// const char* screen_name(Screen*): the screen's third virtual method; the name follows the
// method table.
    .p2align 4
screen_name:
    mov rax, [rdi + 8]
    ret

// The engine's frame-clock pointer: no clock yet.
    .p2align 3
clock_slot:
    .quad 0

site_table:
    .long screen_method_a - _start
    .long screen_method_b - _start
    .long render_device - _start
    .long render_device_site - _start
    .long view_store - _start
    .long view_site_1 - _start
    .long view_load - _start
    .long view_site_2 - _start
    .long aspect_value - _start
    .long aspect_site - _start
    .long draw_view - _start
    .long camera_call_a - _start
    .long camera_call_b - _start
    .long projection - _start
    .long screen_name - _start
    .long clock_slot - _start

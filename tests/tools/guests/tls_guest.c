// Packer test input with thread-local storage: initialised and zero-filled variables, never
// referenced, so the object carries a TLS segment without any TLS relocation.

__attribute__((used)) static __thread long tls_initialised[2] = {5, 6};
__attribute__((used)) static __thread char tls_zeroed[40];

void _start(void) {
    __asm__ volatile("mov $231, %%eax; xor %%edi, %%edi; syscall" ::: "rax", "rdi", "rcx", "r11", "memory");
    for (;;) {
    }
}

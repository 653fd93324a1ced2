// Packer test input: calls imports through the PLT, reads data imports (one with an addend),
// takes a function's address, and holds pointer tables that need image-relative relocations.

extern int sceKernelGetpid(void);
extern void sceKernelUsleep(unsigned microseconds);
extern int sceUserServiceInitialize(void* params);
extern int __stack_chk_guard;
extern int some_table[];
extern void exit(int code);

static const char* const kWords[] = {"alpha", "beta"};
const char* const* word_table = kWords;
int* table_entry = &some_table[3];
void* exit_address = (void*)exit;

void _start(void) {
    sceKernelUsleep((unsigned)(sceKernelGetpid() + __stack_chk_guard + *word_table[1]));
    sceUserServiceInitialize(0);
    __asm__ volatile("mov $231, %%eax; xor %%edi, %%edi; syscall" ::: "rax", "rdi", "rcx", "r11", "memory");
    for (;;) {
    }
}

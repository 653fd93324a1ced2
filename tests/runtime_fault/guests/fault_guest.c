// Guest programs that fault in the game's own code, one fault per build (FAULT_KIND), two
// calls deep so that the report has a frame chain. SPIN never ends: a second thread spins too.
// DEEP faults thirty frames down. The rest fault through alignment checking, privileged
// instructions and a non-canonical address.

typedef unsigned long u64;

struct GuestThread;
extern int scePthreadCreate(struct GuestThread** thread, void* attr, u64 (*entry)(u64), u64 arg,
                            const char* name);
extern char sceDuskrendMissingTable[];  // never bound: its slot holds a no-access data page

volatile int g_zero = 0;
volatile int g_result;

__attribute__((noinline)) static void fault_here(void) {
#if FAULT_KIND == 1
    __asm__ volatile("ud2");
#elif FAULT_KIND == 2
    g_result = 100 / g_zero;
#elif FAULT_KIND == 3
    *(volatile int*)0x10 = 1;
#elif FAULT_KIND == 4
    // Through a variable, so that the packer sees a data use of the import, not a call.
    char* volatile table = sceDuskrendMissingTable;
    ((void (*)(void))table)();
#elif FAULT_KIND == 7
    // A misaligned load with the alignment-check flag set.
    static unsigned long words[2];
    __asm__ volatile("pushfq; orq $0x40000, (%%rsp); popfq; movl 1(%0), %%eax" ::"r"(words)
                     : "rax", "memory", "cc");
#elif FAULT_KIND == 8
    __asm__ volatile("hlt");
#elif FAULT_KIND == 9
    __asm__ volatile("xor %%edx, %%edx; inb %%dx, %%al" ::: "rax", "rdx");
#elif FAULT_KIND == 10
    g_result = *(volatile int*)0x8000000000000000ul;  // not canonical
#else
    for (;;) {
        __asm__ volatile("" ::: "memory");
    }
#endif
}

__attribute__((noinline)) static void call_fault(void) {
    fault_here();
    __asm__ volatile("" ::: "memory");
}

// Thirty frames deep, then an illegal instruction.
__attribute__((noinline)) static int recurse(int depth) {
    if (depth == 0) {
        __asm__ volatile("ud2");
    }
    int below = recurse(depth - 1);
    __asm__ volatile("" ::: "memory");
    return below + 1;
}

static u64 spinner(u64 arg) {
    for (;;) {
        __asm__ volatile("" ::: "memory");
    }
    return arg;
}

void _start(void) {
#if FAULT_KIND == 5
    struct GuestThread* thread;
    scePthreadCreate(&thread, 0, spinner, 0, "Spinner");
#endif
#if FAULT_KIND == 6
    g_result = recurse(30);
#endif
    call_fault();
    __asm__ volatile("mov $231, %%eax; mov $7, %%edi; syscall" ::: "rax", "rdi", "rcx", "r11", "memory");
    for (;;) {
    }
}

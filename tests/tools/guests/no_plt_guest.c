// Built with -fno-plt: every import is reached through its GOT slot. `exit` is only tail-called
// (jmp *slot(%rip)), sceKernelUsleep only called (call *slot(%rip)), __stack_chk_guard only read.

extern void sceKernelUsleep(unsigned microseconds);
extern void exit(int code);
extern unsigned long __stack_chk_guard;

volatile int g_sleep_first;

__attribute__((noinline)) void finish(int code) {
    exit(code);
}

void _start(void) {
    if (g_sleep_first) {
        sceKernelUsleep((unsigned)__stack_chk_guard);
    }
    finish(42);
    for (;;) {
    }
}

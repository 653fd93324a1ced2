// The sample guest: prints one line through the raw write system call and ends the whole
// process with exit_group, so it runs before any system library exists.

#define SYS_WRITE 1
#define SYS_EXIT_GROUP 231
#define SAMPLE_EXIT_CODE 7

static long raw_syscall3(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c)
                     : "rcx", "r11", "memory");
    return result;
}

static const char kGreeting[] = "duskrend sample: hello from guest code running natively\n";

__attribute__((noreturn)) void _start(void) {
    raw_syscall3(SYS_WRITE, 1, (long)kGreeting, sizeof(kGreeting) - 1);
    for (;;) {
        raw_syscall3(SYS_EXIT_GROUP, SAMPLE_EXIT_CODE, 0, 0);
    }
}

// Uses the C-runtime natives through real import slots: static guards, the memory routines,
// the data imports __progname and __stack_chk_guard, the process parameters, and exit handlers
// that the runtime calls back into guest code. Each failed check sets a bit of the exit code
// above 40; the handlers print through the raw write system call.

typedef unsigned long size_t;

extern int __cxa_atexit(void (*handler)(void*), void* argument, void* module);
extern int atexit(void (*handler)(void));
extern int __cxa_guard_acquire(unsigned long* guard);
extern void __cxa_guard_release(unsigned long* guard);
extern void* memcpy(void* target, const void* source, size_t size);
extern void* memset(void* target, int byte, size_t size);
extern int memcmp(const void* a, const void* b, size_t size);
extern size_t strlen(const char* text);
extern void* sceKernelGetProcParam(void);
extern unsigned long __stack_chk_guard;
extern const char* __progname;
extern void exit(int status) __attribute__((noreturn));

static void write_text(const char* text) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(1L), "D"(1L), "S"(text), "d"(strlen(text))
                     : "rcx", "r11", "memory");
}

static void handler_with_argument(void* argument) {
    write_text((const char*)argument);
}

static void plain_handler(void) {
    write_text("guest: atexit handler\n");
}

static unsigned long guard;

__attribute__((noreturn)) void _start(void) {
    int failed = 0;
    if (__cxa_guard_acquire(&guard) == 1) {
        __cxa_guard_release(&guard);
    } else {
        failed |= 1;
    }
    if (__cxa_guard_acquire(&guard) != 0) {
        failed |= 2;
    }
    char buffer[16];
    memset(buffer, 0, sizeof(buffer));
    memcpy(buffer, "eboot", 5);
    if (memcmp(buffer, __progname, 5) != 0 || strlen(__progname) != 9) {
        failed |= 4;
    }
    if ((__stack_chk_guard & 0xFF) != 0 || __stack_chk_guard == 0) {
        failed |= 8;
    }
    if (sceKernelGetProcParam() == 0) {
        failed |= 16;
    }
    __cxa_atexit(handler_with_argument, "guest: cxa handler\n", 0);
    atexit(plain_handler);
    exit(40 + failed);
}

// Guest program for the memory natives reached through imports: allocates direct memory,
// maps it twice, writes through one mapping and reads through the other, refuses a fixed
// map over it with the no-overwrite flag, then releases it. Exits with 42 when every step
// held; 201 and above name the failed step.

typedef unsigned long u64;
typedef long i64;

extern u64 sceKernelGetDirectMemorySize(void);
extern int sceKernelAllocateDirectMemory(i64 start, i64 end, u64 length, u64 alignment, int type,
                                         i64* out);
extern int sceKernelMapDirectMemory(void** address, u64 length, int protection, int flags,
                                    i64 offset, u64 alignment);
extern int sceKernelReleaseDirectMemory(i64 start, u64 length);
extern int sceKernelMunmap(void* address, u64 length);
extern int sceKernelMapFlexibleMemory(void** address, u64 length, int protection, int flags);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

#define LENGTH 0x10000ul

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    if (sceKernelGetDirectMemorySize() < LENGTH) {
        exit_group(201);
    }
    i64 offset = -1;
    if (sceKernelAllocateDirectMemory(0, 0x100000000l, LENGTH, 0, 0, &offset) != 0 || offset < 0) {
        exit_group(202);
    }
    void* first = 0;
    void* second = 0;
    if (sceKernelMapDirectMemory(&first, LENGTH, 3, 0, offset, 0) != 0 ||
        sceKernelMapDirectMemory(&second, LENGTH, 3, 0, offset, 0) != 0) {
        exit_group(203);
    }
    if (first == second || first == 0 || second == 0) {
        exit_group(204);
    }
    volatile unsigned char* a = (volatile unsigned char*)first;
    volatile unsigned char* b = (volatile unsigned char*)second;
    for (u64 i = 0; i < LENGTH; i += 97) {
        a[i] = (unsigned char)(i * 7 + 3);
    }
    for (u64 i = 0; i < LENGTH; i += 97) {
        if (b[i] != (unsigned char)(i * 7 + 3)) {
            exit_group(205);
        }
    }
    void* over = first;
    if (sceKernelMapFlexibleMemory(&over, LENGTH, 3, 0x10 | 0x80) != (int)0x8002000C ||
        a[97] != (unsigned char)(97 * 7 + 3)) {
        exit_group(206);
    }
    if (sceKernelMunmap(second, LENGTH) != 0 || a[0] != 3) {
        exit_group(207);
    }
    if (sceKernelReleaseDirectMemory(offset, LENGTH) != 0 ||
        sceKernelReleaseDirectMemory(offset, LENGTH) != (int)0x80020016) {
        exit_group(208);
    }
    exit_group(42);
}

// Guest program whose code uses MOVBE, LZCNT and BMI1 in register, memory and
// instruction-pointer-relative forms, with sites of five bytes and more (jump), of four bytes
// followed by an ordinary instruction (the stub carries it) and of four bytes followed by an
// instruction-pointer-relative one (breakpoint). Every result and flag is checked three times;
// the program exits with 0, or with 100 + the first failed check. WITH_F16C adds a site the
// rewrite cannot emulate; STUB_FAULT ends in a fault inside a rewritten site.

typedef unsigned long u64;
typedef unsigned int u32;

extern void exit(int code);

volatile u64 g_word = 0x1122334455667788ul;
volatile u32 g_swapped;
volatile u64 g_table[8] = {0, 0, 0, 0x00F0, 0, 0, 0, 0};
volatile u64 g_sink;

static int g_failed;
static void check(int number, u64 got, u64 want) {
    if (got != want && g_failed == 0) {
        g_failed = 100 + number;
    }
}

__attribute__((noinline)) static void run_checks(u64 zero, u64 one) {
    u64 r, cf, zf;

    // lzcnt r32, r32: four bytes, then an ordinary instruction.
    __asm__ volatile("lzcnt %%ecx, %%eax\n\tmov %%eax, %%edx\n\tsetc %%bl\n\tsetz %%bh"
                     : "=a"(r), "=b"(cf) : "c"(zero) : "rdx", "cc");
    check(1, r, 32);
    check(2, cf & 0xFF, 1);
    check(3, (cf >> 8) & 0xFF, 0);
    // lzcnt r64, r64: five bytes.
    __asm__ volatile("lzcnt %%rcx, %%rax\n\tsetc %%bl" : "=a"(r), "=b"(cf) : "c"(one) : "cc");
    check(4, r, 63);
    check(5, cf & 0xFF, 0);
    // tzcnt r16, r16 keeps the upper bits of its destination.
    r = 0xAAAABBBBCCCC0000ul;
    __asm__ volatile("tzcnt %%cx, %%ax" : "+a"(r) : "c"(8ul) : "cc");
    check(6, r, 0xAAAABBBBCCCC0003ul);
    // tzcnt r32, r32 followed by an instruction-pointer-relative one: a breakpoint site.
    __asm__ volatile("tzcnt %%ecx, %%eax\n\tlea g_word(%%rip), %%rdx\n\tsetz %%bl"
                     : "=a"(r), "=b"(zf) : "c"(one) : "rdx", "cc");
    check(7, r, 0);
    check(8, zf & 0xFF, 1);
    // andn r64, r64, r64.
    __asm__ volatile("andn %%rdx, %%rcx, %%rax" : "=a"(r) : "c"(0xFF00ul), "d"(0xFFFFul) : "cc");
    check(9, r, 0xFF);
    // bextr r32, r32, r32: eight bits from bit 4.
    __asm__ volatile("bextr %%edx, %%ecx, %%eax\n\tsetz %%bl"
                     : "=a"(r), "=b"(zf) : "c"(0xABCDu), "d"(0x0804u) : "cc");
    check(10, r, 0xBC);
    check(11, zf & 0xFF, 0);
    // blsi, blsmsk, blsr on memory: base + index x 8 + displacement.
    const volatile u64* base = &g_table[1];
    __asm__ volatile("blsi 8(%%rcx,%%rdx,8), %%rax" : "=a"(r) : "c"(base), "d"(1ul) : "cc", "memory");
    check(12, r, 0x10);
    __asm__ volatile("blsmsk 8(%%rcx,%%rdx,8), %%rax" : "=a"(r) : "c"(base), "d"(1ul) : "cc", "memory");
    check(13, r, 0x1F);
    __asm__ volatile("blsr 8(%%rcx,%%rdx,8), %%eax\n\tsetc %%bl"
                     : "=a"(r), "=b"(cf) : "c"(base), "d"(1ul) : "cc", "memory");
    check(14, r, 0xE0);
    check(15, cf & 0xFF, 0);
    // movbe load, instruction-pointer relative.
    __asm__ volatile("movbe g_word(%%rip), %%rax" : "=a"(r) : : "memory");
    check(16, r, 0x8877665544332211ul);
    // movbe store through a register: four bytes, then an ordinary instruction.
    __asm__ volatile("movbe %%eax, (%%rdi)\n\tadd $1, %%rdx"
                     : : "a"(0x01020304u), "D"(&g_swapped), "d"(0ul) : "memory", "cc");
    check(17, g_swapped, 0x04030201u);
#ifdef WITH_F16C
    // A conversion the rewrite cannot emulate.
    __asm__ volatile("vcvtph2ps %%xmm1, %%xmm0" : : : "xmm0", "xmm1");
#endif
#ifdef STUB_FAULT
    // The carried instruction writes to an unmapped address: rewritten, it faults in the stub.
    __asm__ volatile("lzcnt %%ecx, %%eax\n\tmov %%eax, (%%rdx)" : : "c"(1u), "d"(0x10ul) : "rax", "memory", "cc");
#endif
}

void _start(void) {
    for (int i = 0; i < 3; ++i) {
        run_checks(g_sink, g_sink + 1);
    }
    exit(g_failed);
    for (;;) {
    }
}

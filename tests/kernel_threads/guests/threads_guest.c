// Guest program for the thread tests. The main thread starts two threads; each checks that
// its gs-relative TCB read gives its own TCB and that its TLS is its own copy, then one returns
// 10 and the other leaves through scePthreadExit(5) from a nested call. The main thread checks
// the join and detach errors, joins both and ends the process with the sum of their values
// (15), or with a code above 100 that names the first failed check.

typedef unsigned long u64;

struct GuestThread;
extern int scePthreadCreate(struct GuestThread** thread, void* attr, u64 (*entry)(u64), u64 arg,
                            const char* name);
extern int scePthreadJoin(struct GuestThread* thread, u64* value);
extern int scePthreadDetach(struct GuestThread* thread);
extern void scePthreadExit(u64 value) __attribute__((noreturn));
extern struct GuestThread* scePthreadSelf(void);
extern int scePthreadYield(void);

#define KERNEL_EINVAL ((int)0x80020016)
#define KERNEL_EDEADLK ((int)0x8002000b)
#define KERNEL_ESRCH ((int)0x80020003)
#define TLS_INITIAL 0x5151515151515151ul

// The only TLS object: 32 bytes aligned 16, so the static TLS block is exactly 32 bytes and the
// object starts 32 bytes below the TCB.
__attribute__((used, aligned(16))) static __thread u64 tls_words[4] = {TLS_INITIAL, 2, 3, 4};
#define TLS_BLOCK_SIZE 32

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

// mov rax, gs:[0]: the TCB load that the runtime redirects to the thread's TCB slot.
static u64* read_tcb(void) {
    u64* tcb;
    __asm__ volatile(".byte 0x65, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0" : "=a"(tcb) : : "memory");
    return tcb;
}

// 0 when this thread sees its own TCB and TLS, else a check number.
static u64 check_own_tcb_and_tls(u64 marker) {
    u64* tcb = read_tcb();
    if (tcb == 0 || tcb[0] != (u64)tcb) {
        return 1;
    }
    if (tcb[2] != (u64)scePthreadSelf()) {
        return 2;
    }
    volatile u64* tls = (volatile u64*)((char*)tcb - TLS_BLOCK_SIZE);
    if (tls[0] != TLS_INITIAL || tls[1] != 2) {
        return 3;
    }
    tls[0] = marker;
    for (int i = 0; i < 100; ++i) {
        scePthreadYield();
        if (tls[0] != marker || read_tcb() != tcb) {
            return 4;
        }
    }
    return 0;
}

static u64 returning_thread(u64 marker) {
    const u64 failed = check_own_tcb_and_tls(marker);
    if (failed) {
        return 100 + failed;
    }
    // A created thread cannot wait for itself.
    return scePthreadJoin(scePthreadSelf(), 0) == KERNEL_EDEADLK ? 10 : 130;
}

__attribute__((noinline)) static void leave_from_depth(int depth) {
    if (depth > 0) {
        leave_from_depth(depth - 1);
        __asm__ volatile("" ::: "memory");
    }
    scePthreadExit(5);
}

static u64 exiting_thread(u64 marker) {
    const u64 failed = check_own_tcb_and_tls(marker);
    if (failed) {
        return 110 + failed;
    }
    leave_from_depth(3);
    return 120;
}

static u64 idle_thread(u64 unused) {
    return 0;
}

void _start(void* args, void (*exit_handler)(void)) {
    struct GuestThread* a = 0;
    struct GuestThread* b = 0;
    struct GuestThread* c = 0;
    if (scePthreadCreate(&a, 0, returning_thread, 0xAAAA, "returning") != 0 ||
        scePthreadCreate(&b, 0, exiting_thread, 0xBBBB, "exiting") != 0 ||
        scePthreadCreate(&c, 0, idle_thread, 0, "detached") != 0) {
        exit_group(201);
    }
    if (check_own_tcb_and_tls(0xCCCC) != 0) {
        exit_group(202);
    }
    // The main thread's record belongs to the runtime: it is never joinable.
    if (scePthreadJoin(scePthreadSelf(), 0) != KERNEL_ESRCH) {
        exit_group(203);
    }
    if (scePthreadDetach(c) != 0 || scePthreadJoin(c, 0) != KERNEL_EINVAL ||
        scePthreadDetach(c) != KERNEL_EINVAL) {
        exit_group(204);
    }
    u64 value_a = 0;
    u64 value_b = 0;
    if (scePthreadJoin(a, &value_a) != 0 || scePthreadJoin(b, &value_b) != 0) {
        exit_group(205);
    }
    if (scePthreadJoin(a, 0) != KERNEL_EINVAL) {
        exit_group(206);
    }
    exit_group((long)(value_a + value_b));
}

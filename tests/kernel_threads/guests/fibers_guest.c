// Guest program for the fiber natives reached through imports. Three fibers pass a value around
// a ring with sceFiberSwitch, each changing it; the last one hands the result back to the thread,
// which later resumes the first fiber once more. Built with ENTRY_RETURNS, the program starts a
// fiber whose entry returns, which must stop the process. Ends with 0 on success, else with the
// number of the failed check.

typedef unsigned long u64;

struct Fiber {
    u64 words[16];
} __attribute__((aligned(8)));

extern int _sceFiberInitializeImpl(struct Fiber* fiber, const char* name,
                                   void (*entry)(u64, u64), u64 arg_on_initialize, void* context,
                                   u64 context_size, void* option, unsigned build_version);
extern int sceFiberFinalize(struct Fiber* fiber);
extern int sceFiberRun(struct Fiber* fiber, u64 value, u64* returned);
extern int sceFiberSwitch(struct Fiber* fiber, u64 value, u64* delivered);
extern int sceFiberGetSelf(struct Fiber** self);
extern int sceFiberReturnToThread(u64 value, u64* delivered);

#define FIBER_EPERM ((int)0x80590005)

static struct Fiber fibers[3];
static unsigned char context[4096] __attribute__((aligned(16)));

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static void check_self(int index) {
    struct Fiber* self = 0;
    if (sceFiberGetSelf(&self) != 0 || self != &fibers[index]) {
        exit_group(40 + index);
    }
}

// A: adds its start value; later takes a value from the thread and gives it back plus 1000.
static void entry_a(u64 on_initialize, u64 on_run) {
    check_self(0);
    u64 y = 0;
    if (sceFiberSwitch(&fibers[1], on_initialize + on_run, &y) != 0) {
        exit_group(50);
    }
    check_self(0);
    u64 from_thread = 0;
    if (sceFiberSwitch(&fibers[1], y + 1, &from_thread) != 0) {
        exit_group(51);
    }
    sceFiberReturnToThread(from_thread + 1000, 0);
    exit_group(52);
}

// B: doubles; on its second turn passes on one more.
static void entry_b(u64 on_initialize, u64 on_run) {
    check_self(1);
    u64 w = 0;
    if (sceFiberSwitch(&fibers[2], on_run * on_initialize, &w) != 0) {
        exit_group(53);
    }
    check_self(1);
    sceFiberSwitch(&fibers[2], w + 1, 0);
    exit_group(54);
}

// C: adds its start value and goes back to A; on its second turn returns to the thread.
static void entry_c(u64 on_initialize, u64 on_run) {
    check_self(2);
    if (sceFiberRun(&fibers[0], 0, 0) != FIBER_EPERM) {
        exit_group(55);
    }
    u64 u = 0;
    if (sceFiberSwitch(&fibers[0], on_run + on_initialize, &u) != 0) {
        exit_group(56);
    }
    check_self(2);
    sceFiberReturnToThread(u * 2, 0);
    exit_group(57);
}

static void quitting_entry(u64 on_initialize, u64 on_run) {}

void _start(void* args, void (*exit_handler)(void)) {
#ifdef ENTRY_RETURNS
    if (_sceFiberInitializeImpl(&fibers[0], "quitter", quitting_entry, 0, 0, 0, 0, 0) != 0) {
        exit_group(1);
    }
    sceFiberRun(&fibers[0], 0, 0);
    exit_group(2);
#else
    void (*entries[3])(u64, u64) = {entry_a, entry_b, entry_c};
    const char* names[3] = {"fiber a", "fiber b", "fiber c"};
    const u64 starts[3] = {10, 2, 30};
    for (int i = 0; i < 3; ++i) {
        void* buffer = i == 0 ? context : 0;
        if (_sceFiberInitializeImpl(&fibers[i], names[i], entries[i], starts[i], buffer,
                                    buffer ? sizeof(context) : 0, 0, 0) != 0) {
            exit_group(1);
        }
    }
    struct Fiber* self = 0;
    if (sceFiberGetSelf(&self) != FIBER_EPERM) {
        exit_group(2);
    }
    // A: 10 + 1 = 11; B: 11 * 2 = 22; C: 22 + 30 = 52; A: 53; B: 54; C: 54 * 2 = 108.
    u64 out = 0;
    if (sceFiberRun(&fibers[0], 1, &out) != 0 || out != 108) {
        exit_group(3);
    }
    if (sceFiberRun(&fibers[0], 7, &out) != 0 || out != 1007) {
        exit_group(4);
    }
    for (int i = 0; i < 3; ++i) {
        if (sceFiberFinalize(&fibers[i]) != 0) {
            exit_group(5);
        }
    }
    if (sceFiberRun(&fibers[0], 0, 0) != (int)0x80590004) {
        exit_group(6);
    }
    exit_group(0);
#endif
}

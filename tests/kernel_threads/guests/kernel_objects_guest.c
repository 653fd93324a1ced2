// Guest program for the event-flag, rwlock and semaphore natives reached through imports. Guest
// threads and the main thread hand work to each other through each kind of object. Ends with 0 on
// success, else with the number of the failed check.

typedef unsigned long u64;
typedef unsigned int u32;

struct GuestThread;
extern int scePthreadCreate(struct GuestThread** thread, void* attr, u64 (*entry)(u64), u64 arg,
                            const char* name);
extern int scePthreadJoin(struct GuestThread* thread, u64* value);

extern int sceKernelCreateEventFlag(void** flag, const char* name, u32 attributes, u64 pattern,
                                    void* option);
extern int sceKernelDeleteEventFlag(void* flag);
extern int sceKernelWaitEventFlag(void* flag, u64 wanted, u32 mode, u64* result, u32* timeout);
extern int sceKernelSetEventFlag(void* flag, u64 bits);

extern int scePthreadRwlockInit(u64* rwlock, void* attr, const char* name);
extern int scePthreadRwlockDestroy(u64* rwlock);
extern int scePthreadRwlockRdlock(u64* rwlock);
extern int scePthreadRwlockWrlock(u64* rwlock);
extern int scePthreadRwlockTryrdlock(u64* rwlock);
extern int scePthreadRwlockTrywrlock(u64* rwlock);
extern int scePthreadRwlockUnlock(u64* rwlock);

extern int sceKernelCreateSema(u32* id, const char* name, u32 attributes, int initial, int maximum,
                               void* option);
extern int sceKernelWaitSema(u32 id, int count, u32* timeout);
extern int sceKernelPollSema(u32 id, int count);
extern int sceKernelSignalSema(u32 id, int count);
extern int sceKernelDeleteSema(u32 id);

#define KERNEL_EDEADLK ((int)0x8002000b)
#define KERNEL_EBUSY ((int)0x80020010)
#define KERNEL_EINVAL ((int)0x80020016)
#define KERNEL_ESRCH ((int)0x80020003)
#define KERNEL_ETIMEDOUT ((int)0x8002003c)
// Main thread and workers loop the same number of times. The waits in these loops have no time
// limit, so a side that ran fewer rounds would leave the other blocked until the runner's timeout.
#define ROUNDS 200

#define BITS_WORK 0x3ul
#define BIT_DONE 0x100ul

static void* flag;
static u32 work_sema;
static u32 done_sema;
static u64 table_lock; // static initialiser: the first lock makes the object
static u64 table[2];

__attribute__((noreturn)) static void exit_group(long code) {
    // 231 is exit_group in the Linux x86-64 call table, so the process ends even while guest
    // threads still run or block. The syscall instruction overwrites rcx and r11, hence the
    // clobbers, and the loop keeps the noreturn promise.
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

// Waits for both work bits (taking them), then reports with the done bit.
static u64 flag_worker(u64 unused) {
    for (int i = 0; i < ROUNDS; ++i) {
        u64 seen = 0;
        // The wait has to consume both bits. If they stayed set, the next round would pass at once
        // and report work that was never handed over.
        if (sceKernelWaitEventFlag(flag, BITS_WORK, 0x21, &seen, 0) != 0 ||
            (seen & BITS_WORK) != BITS_WORK) {
            return 1;
        }
        if (sceKernelSetEventFlag(flag, BIT_DONE) != 0) {
            return 2;
        }
    }
    return 0;
}

// Takes three counts per round and hands one back on the other semaphore.
static u64 sema_worker(u64 unused) {
    for (int i = 0; i < ROUNDS; ++i) {
        // The three counts are asked for in one request, matching the single signal of 3 per round
        // from check_semaphores.
        if (sceKernelWaitSema(work_sema, 3, 0) != 0 || sceKernelSignalSema(done_sema, 1) != 0) {
            return 1;
        }
    }
    return 0;
}

// Writers keep the two table words equal; readers check them.
static u64 table_writer(u64 unused) {
    for (int i = 0; i < ROUNDS; ++i) {
        if (scePthreadRwlockWrlock(&table_lock) != 0) {
            return 1;
        }
        // Two separate increments leave a moment in which the words differ, for example 1 and 0.
        // Only the write lock hides that moment from table_reader.
        table[0] += 1;
        table[1] += 1;
        scePthreadRwlockUnlock(&table_lock);
    }
    return 0;
}

static u64 table_reader(u64 unused) {
    for (int i = 0; i < ROUNDS; ++i) {
        if (scePthreadRwlockRdlock(&table_lock) != 0) {
            return 1;
        }
        // The comparison is stored so that the lock can be released before returning; a reader
        // leaving with the lock held would block both writers for good.
        const int torn = table[0] != table[1];
        scePthreadRwlockUnlock(&table_lock);
        if (torn) {
            return 2;
        }
    }
    return 0;
}

static void check_event_flags(void) {
    if (sceKernelCreateEventFlag(&flag, "guest flag", 0x21, 0, 0) != 0) {
        exit_group(10);
    }
    struct GuestThread* worker;
    if (scePthreadCreate(&worker, 0, flag_worker, 0, "flag worker") != 0) {
        exit_group(11);
    }
    for (int i = 0; i < ROUNDS; ++i) {
        // Two sets: the worker needs both bits (AND) before it answers.
        if (sceKernelSetEventFlag(flag, 0x1) != 0 || sceKernelSetEventFlag(flag, 0x2) != 0) {
            exit_group(12);
        }
        u64 seen = 0;
        // The pattern seen must be exactly 0x100. The worker took 0x3 before it set the done bit,
        // so 0x103 here would mean that its wait had not cleared the work bits.
        if (sceKernelWaitEventFlag(flag, BIT_DONE, 0x12, &seen, 0) != 0 || seen != BIT_DONE) {
            exit_group(13);
        }
    }
    // No worker returns 99, so a join that succeeds without storing the value fails the check too.
    u64 result = 99;
    if (scePthreadJoin(worker, &result) != 0 || result != 0) {
        exit_group(14);
    }
    // The last round consumed every bit, so nothing satisfies this wait. On timeout the remaining
    // time is written back as 0 and the pattern as 0; seen starts at 1 to make that write visible.
    u32 timeout = 2000;
    u64 seen = 1;
    if (sceKernelWaitEventFlag(flag, 0x8, 0x01, &seen, &timeout) != KERNEL_ETIMEDOUT ||
        timeout != 0 || seen != 0) {
        exit_group(15);
    }
    // Mode 0x31 is the worker's 0x21 with the 0x10 of the main thread's 0x12 added, and it must be
    // refused. Bit 0x8 is never set and there is no timeout, so an accepted request would hang.
    if (sceKernelWaitEventFlag(flag, 0x8, 0x31, 0, 0) != KERNEL_EINVAL) {
        exit_group(16);
    }
    // The operands run left to right: the delete comes first, then the old handle must be answered
    // with ESRCH.
    if (sceKernelDeleteEventFlag(flag) != 0 || sceKernelSetEventFlag(flag, 1) != KERNEL_ESRCH) {
        exit_group(17);
    }
}

static void check_semaphores(void) {
    // The second id must directly follow the first, so no other semaphore may be created between
    // these two calls.
    if (sceKernelCreateSema(&work_sema, "work", 0, 0, 10, 0) != 0 ||
        sceKernelCreateSema(&done_sema, "done", 0, 0, 1, 0) != 0 || done_sema != work_sema + 1) {
        exit_group(20);
    }
    struct GuestThread* worker;
    if (scePthreadCreate(&worker, 0, sema_worker, 0, "sema worker") != 0) {
        exit_group(21);
    }
    for (int i = 0; i < ROUNDS; ++i) {
        // Waiting for the answer in each round keeps the counts within their maxima: work never
        // rises above 3 of 10, done never above 1 of 1.
        if (sceKernelSignalSema(work_sema, 3) != 0 || sceKernelWaitSema(done_sema, 1, 0) != 0) {
            exit_group(22);
        }
    }
    u64 result = 99;
    if (scePthreadJoin(worker, &result) != 0 || result != 0) {
        exit_group(23);
    }
    u32 zero = 0;
    // Both counts are 0 after the loop. A poll then reports EBUSY, while a wait with a zero
    // timeout reports ETIMEDOUT. Signalling 2 would pass the maximum of 1, which gives EINVAL.
    if (sceKernelPollSema(work_sema, 1) != KERNEL_EBUSY ||
        sceKernelWaitSema(work_sema, 1, &zero) != KERNEL_ETIMEDOUT ||
        sceKernelSignalSema(done_sema, 2) != KERNEL_EINVAL) {
        exit_group(24);
    }
    if (sceKernelDeleteSema(work_sema) != 0 || sceKernelDeleteSema(done_sema) != 0 ||
        sceKernelPollSema(work_sema, 1) != KERNEL_ESRCH) {
        exit_group(25);
    }
}

static void check_rwlocks(void) {
    u64 (*entries[4])(u64) = {table_writer, table_reader, table_writer, table_reader};
    struct GuestThread* threads[4];
    for (int i = 0; i < 4; ++i) {
        if (scePthreadCreate(&threads[i], 0, entries[i], 0, "table") != 0) {
            exit_group(30);
        }
    }
    for (int i = 0; i < 4; ++i) {
        u64 result = 99;
        if (scePthreadJoin(threads[i], &result) != 0 || result != 0) {
            exit_group(31);
        }
    }
    // Two writers with 200 rounds each give 400 in both words; a lower number means that
    // increments were lost.
    if (table[0] != 2 * ROUNDS || table[1] != 2 * ROUNDS) {
        exit_group(32);
    }
    // The holder's own conflicting requests come back at once.
    if (scePthreadRwlockRdlock(&table_lock) != 0 ||
        scePthreadRwlockWrlock(&table_lock) != KERNEL_EDEADLK ||
        scePthreadRwlockTrywrlock(&table_lock) != KERNEL_EBUSY ||
        scePthreadRwlockTryrdlock(&table_lock) != 0) {
        exit_group(33);
    }
    // The read lock and the try-read lock above each succeeded, so the thread has two holds and
    // needs two unlocks. Until then destroy answers EBUSY.
    if (scePthreadRwlockDestroy(&table_lock) != KERNEL_EBUSY ||
        scePthreadRwlockUnlock(&table_lock) != 0 || scePthreadRwlockUnlock(&table_lock) != 0) {
        exit_group(34);
    }
    // Destroy leaves 1 in the word, not the 0 of the static initialiser. A later lock is therefore
    // refused and does not make a new object.
    if (scePthreadRwlockDestroy(&table_lock) != 0 || table_lock != 1 ||
        scePthreadRwlockRdlock(&table_lock) != KERNEL_EINVAL) {
        exit_group(35);
    }
    // An explicit init is accepted on the destroyed word and makes the lock usable again.
    if (scePthreadRwlockInit(&table_lock, 0, "again") != 0 ||
        scePthreadRwlockWrlock(&table_lock) != 0 || scePthreadRwlockUnlock(&table_lock) != 0) {
        exit_group(36);
    }
}

void _start(void* args, void (*exit_handler)(void)) {
    check_event_flags();
    check_semaphores();
    check_rwlocks();
    exit_group(0);
}

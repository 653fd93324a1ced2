// Guest program for the mutex and condition-variable natives reached through imports. Two
// producers and two consumers pass numbered items through a four-slot ring guarded by a
// statically initialised mutex and two condition variables; a timed wait on a condition nobody
// signals must time out. Ends with 0 on success, else with the number of the failed check.

typedef unsigned long u64;

struct GuestThread;
extern int scePthreadCreate(struct GuestThread** thread, void* attr, u64 (*entry)(u64), u64 arg,
                            const char* name);
extern int scePthreadJoin(struct GuestThread* thread, u64* value);
extern int scePthreadMutexLock(u64* mutex);
extern int scePthreadMutexUnlock(u64* mutex);
extern int scePthreadMutexTrylock(u64* mutex);
extern int scePthreadCondWait(u64* cond, u64* mutex);
extern int scePthreadCondTimedwait(u64* cond, u64* mutex, unsigned int microseconds);
extern int scePthreadCondSignal(u64* cond);
extern int pthread_mutex_lock(u64* mutex);

#define KERNEL_EDEADLK ((int)0x8002000b)
#define KERNEL_ETIMEDOUT ((int)0x8002003c)
#define ITEMS 2000
#define SLOTS 4

static u64 ring_mutex = 0; // static initialisers: objects are made on first use
static u64 not_empty = 0;
static u64 not_full = 1;
static int slots[SLOTS];
static int head;
static int count;
static long consumed_sum;

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static u64 producer(u64 unused) {
    for (int i = 1; i <= ITEMS; ++i) {
        if (scePthreadMutexLock(&ring_mutex) != 0) {
            return 1;
        }
        while (count == SLOTS) {
            if (scePthreadCondWait(&not_full, &ring_mutex) != 0) {
                return 2;
            }
        }
        slots[(head + count) % SLOTS] = i;
        count += 1;
        scePthreadCondSignal(&not_empty);
        scePthreadMutexUnlock(&ring_mutex);
    }
    return 0;
}

static u64 consumer(u64 unused) {
    for (int i = 0; i < ITEMS; ++i) {
        if (scePthreadMutexLock(&ring_mutex) != 0) {
            return 1;
        }
        while (count == 0) {
            if (scePthreadCondWait(&not_empty, &ring_mutex) != 0) {
                return 2;
            }
        }
        consumed_sum += slots[head];
        head = (head + 1) % SLOTS;
        count -= 1;
        scePthreadCondSignal(&not_full);
        scePthreadMutexUnlock(&ring_mutex);
    }
    return 0;
}

void _start(void* args, void (*exit_handler)(void)) {
    u64 (*entries[4])(u64) = {producer, consumer, producer, consumer};
    struct GuestThread* threads[4];
    for (int i = 0; i < 4; ++i) {
        if (scePthreadCreate(&threads[i], 0, entries[i], 0, "ring") != 0) {
            exit_group(1);
        }
    }
    for (int i = 0; i < 4; ++i) {
        u64 result = 99;
        if (scePthreadJoin(threads[i], &result) != 0 || result != 0) {
            exit_group(2);
        }
    }
    if (consumed_sum != 2L * ITEMS * (ITEMS + 1) / 2 || count != 0) {
        exit_group(3);
    }

    // The static mutex is error-checking: its holder cannot take it again.
    u64 lonely = 0;
    u64 mutex = 1;
    if (scePthreadMutexLock(&mutex) != 0 || scePthreadMutexLock(&mutex) != KERNEL_EDEADLK ||
        pthread_mutex_lock(&mutex) != 11 || scePthreadMutexTrylock(&mutex) == 0) {
        exit_group(4);
    }
    if (scePthreadCondTimedwait(&lonely, &mutex, 20000) != KERNEL_ETIMEDOUT) {
        exit_group(5);
    }
    if (scePthreadMutexUnlock(&mutex) != 0) {
        exit_group(6);
    }
    exit_group(0);
}

// Guest program for the kernel event queues reached through imports: a timer event wakes the
// waiter with its data, a user event triggered by another thread wakes a waiting thread, a timed
// wait with nothing triggered times out, kqueue/kevent apply a change list, and deleting a queue
// wakes its waiter with an error. Ends with 0 on success, else with the number of the failed
// check.

typedef unsigned long u64;
typedef long i64;

struct GuestThread;
struct Event {
    u64 ident;
    short filter;
    unsigned short flags;
    unsigned int fflags;
    i64 data;
    u64 udata;
};
struct Timespec {
    i64 sec;
    i64 nsec;
};

extern int scePthreadCreate(struct GuestThread** thread, void* attr, u64 (*entry)(u64), u64 arg,
                            const char* name);
extern int scePthreadJoin(struct GuestThread* thread, u64* value);
extern int sceKernelCreateEqueue(i64* queue, const char* name);
extern int sceKernelDeleteEqueue(i64 queue);
extern int sceKernelWaitEqueue(i64 queue, struct Event* events, int capacity, int* count,
                               unsigned int* timeout);
extern int sceKernelAddTimerEvent(i64 queue, int id, unsigned int period_us, u64 udata);
extern int sceKernelDeleteTimerEvent(i64 queue, int id);
extern int sceKernelAddUserEventEdge(i64 queue, int id);
extern int sceKernelTriggerUserEvent(i64 queue, int id, u64 udata);
extern u64 sceKernelGetEventId(const struct Event* event);
extern int sceKernelGetEventFilter(const struct Event* event);
extern u64 sceKernelGetEventData(const struct Event* event);
extern u64 sceKernelGetEventUserData(const struct Event* event);
extern int kqueue(void);
extern int kevent(int queue, const struct Event* changes, int change_count, struct Event* results,
                  int capacity, const struct Timespec* timeout);

#define FILTER_TIMER (-7)
#define FILTER_USER (-11)
#define EV_ADD 0x1
#define EV_CLEAR 0x20
#define NOTE_TRIGGER 0x01000000
#define KERNEL_EBADF ((int)0x80020009)
#define KERNEL_ETIMEDOUT ((int)0x8002003c)

static i64 user_queue;
static i64 doomed_queue;

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

// Triggers the user event after a timed wait of its own on an empty queue, so the main thread
// is most likely already blocked; the wait must time out with count 0 and leave the timeout be.
static u64 trigger_thread(u64 unused) {
    i64 empty = 0;
    if (sceKernelCreateEqueue(&empty, "empty") != 0) {
        return 1;
    }
    struct Event event;
    int count = 7;
    unsigned int timeout = 20000;
    if (sceKernelWaitEqueue(empty, &event, 1, &count, &timeout) != KERNEL_ETIMEDOUT || count != 0 ||
        timeout != 20000) {
        return 2;
    }
    if (sceKernelDeleteEqueue(empty) != 0) {
        return 3;
    }
    return sceKernelTriggerUserEvent(user_queue, 5, 0xBEEF) == 0 ? 0 : 4;
}

// Waits on a queue that the main thread deletes.
static u64 doomed_waiter(u64 unused) {
    struct Event event;
    int count = 7;
    const int result = sceKernelWaitEqueue(doomed_queue, &event, 1, &count, 0);
    return result == KERNEL_EBADF && count == 0 ? 0 : 1;
}

void _start(void* args, void (*exit_handler)(void)) {
    // A timer event: the first queue of the process has the first handle.
    i64 timer_queue = 0;
    if (sceKernelCreateEqueue(&timer_queue, "timer queue") != 0 || timer_queue != 262144) {
        exit_group(1);
    }
    if (sceKernelAddTimerEvent(timer_queue, 7, 20000, 0x1234) != 0) {
        exit_group(2);
    }
    struct Event events[4];
    int count = 0;
    if (sceKernelWaitEqueue(timer_queue, events, 4, &count, 0) != 0 || count != 1) {
        exit_group(3);
    }
    if (sceKernelGetEventId(&events[0]) != 7 || sceKernelGetEventFilter(&events[0]) != FILTER_TIMER ||
        sceKernelGetEventData(&events[0]) < 1 || sceKernelGetEventUserData(&events[0]) != 0x1234 ||
        events[0].flags != EV_CLEAR) {
        exit_group(4);
    }
    if (sceKernelDeleteTimerEvent(timer_queue, 7) != 0 || sceKernelDeleteEqueue(timer_queue) != 0) {
        exit_group(5);
    }

    // A user event triggered from another thread wakes this one.
    if (sceKernelCreateEqueue(&user_queue, "user queue") != 0 ||
        sceKernelAddUserEventEdge(user_queue, 5) != 0) {
        exit_group(6);
    }
    struct GuestThread* trigger = 0;
    if (scePthreadCreate(&trigger, 0, trigger_thread, 0, "trigger") != 0) {
        exit_group(7);
    }
    count = 0;
    if (sceKernelWaitEqueue(user_queue, events, 4, &count, 0) != 0 || count != 1 ||
        events[0].ident != 5 || events[0].filter != FILTER_USER || events[0].udata != 0xBEEF) {
        exit_group(8);
    }
    u64 trigger_result = 99;
    if (scePthreadJoin(trigger, &trigger_result) != 0 || trigger_result != 0) {
        exit_group(10 + (int)trigger_result);
    }

    // kqueue and kevent: add and trigger in one list, delivered at once.
    const int kq = kqueue();
    if (kq <= 262144) {
        exit_group(20);
    }
    struct Event changes[2] = {
        {3, FILTER_USER, EV_ADD | EV_CLEAR, 0, 0, 0},
        {3, FILTER_USER, 0, NOTE_TRIGGER, 0, 0x77},
    };
    const struct Timespec no_wait = {0, 0};
    if (kevent(kq, changes, 2, events, 4, &no_wait) != 1 || events[0].ident != 3 ||
        events[0].udata != 0x77) {
        exit_group(21);
    }
    if (kevent(kq, 0, 0, events, 4, &no_wait) != 0) {
        exit_group(22);
    }

    // Deleting a queue wakes its waiter with an error.
    if (sceKernelCreateEqueue(&doomed_queue, "doomed") != 0 ||
        sceKernelAddUserEventEdge(doomed_queue, 1) != 0) {
        exit_group(30);
    }
    struct GuestThread* waiter = 0;
    if (scePthreadCreate(&waiter, 0, doomed_waiter, 0, "waiter") != 0) {
        exit_group(31);
    }
    unsigned int pause = 20000;
    i64 pause_queue = 0;
    sceKernelCreateEqueue(&pause_queue, "pause");
    sceKernelWaitEqueue(pause_queue, events, 1, &count, &pause);  // let the waiter block
    if (sceKernelDeleteEqueue(doomed_queue) != 0) {
        exit_group(32);
    }
    u64 waiter_result = 99;
    if (scePthreadJoin(waiter, &waiter_result) != 0 || waiter_result != 0) {
        exit_group(33);
    }
    exit_group(0);
}

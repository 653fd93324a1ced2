// Guest program for the VR tracker reached through imports: a memory query, the refusals
// before initialisation and two stubs. Exits 0 when every answer is right; 200 and above
// name the failed call.

typedef unsigned long u64;

extern unsigned int sceVrTrackerQueryMemory(const void* parameter, void* result);
extern unsigned int sceVrTrackerGetTime(u64* time);
extern unsigned int sceVrTrackerTerm(void);
extern unsigned int sceVrTrackerCpuProcess(void* parameter);
extern unsigned int sceVrTrackerStartLiveCapture(void);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static unsigned int query[12] = {64};
static unsigned int result[7];

void _start(void* args, void (*exit_handler)(void)) {
    query[10] = 1;  // the large onion area
    if (sceVrTrackerQueryMemory(query, result) != 0 || result[1] != 0x800000 || result[3] != 0x3000000) {
        exit_group(201);
    }
    u64 time = 0;
    if (sceVrTrackerGetTime(&time) != 0x81260801u || sceVrTrackerTerm() != 0x81260801u) {
        exit_group(202);
    }
    if (sceVrTrackerCpuProcess(0) != 0 || sceVrTrackerStartLiveCapture() != 0) {
        exit_group(203);
    }
    exit_group(0);
}

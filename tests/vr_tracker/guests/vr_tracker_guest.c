// Guest program for the VR tracker reached through imports: a memory query, the refusals
// before initialisation, an initialisation over areas mapped with the kernel's flexible
// memory, the time and a stub of a side library. Exits 0 when every answer is right; 200
// and above name the failed call. With UNMAPPED_WORK the work area is left unmapped, which
// stops the process.

typedef unsigned long u64;

extern unsigned int sceVrTrackerQueryMemory(const void* parameter, void* result);
extern unsigned int sceVrTrackerInit(const void* parameter);
extern unsigned int sceVrTrackerGetTime(u64* time);
extern unsigned int sceVrTrackerTerm(void);
extern unsigned int sceVrTrackerCpuProcess(void* parameter);
extern unsigned int sceVrTrackerStartLiveCapture(void);
extern int sceKernelMapFlexibleMemory(void** address, u64 length, int protection, int flags);

__attribute__((noreturn)) static void exit_group(long code) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    }
}

static unsigned int query[12] = {64};
static unsigned int result[7];
static unsigned char init[128];

static void put32(unsigned int offset, unsigned int value) {
    *(unsigned int*)(init + offset) = value;
}

static void put_area(unsigned int offset, u64 length) {
    void* address = 0;
#ifdef UNMAPPED_WORK
    if (offset == 104) {
        *(u64*)(init + offset) = 0x7f0000000ul;  // nothing is mapped there
        return;
    }
#endif
    if (sceKernelMapFlexibleMemory(&address, length, 3, 0) != 0) {
        exit_group(210);
    }
    *(u64*)(init + offset) = (u64)address;
}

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
    put32(0, 128);
    put_area(88, 0x3000000);  // garlic
    put32(96, 0x3000000);
    put32(100, 0x10000);
    put_area(72, 0x400000);  // onion
    put32(80, 0x400000);
    put32(84, 0x10000);
    put_area(104, 0x1000000);  // work
    put32(112, 0x1000000);
    put32(116, 0x10000);
    if (sceVrTrackerInit(init) != 0) {
        exit_group(204);
    }
    if (sceVrTrackerGetTime(&time) != 0 || time == 0) {
        exit_group(205);
    }
    exit_group(0);
}

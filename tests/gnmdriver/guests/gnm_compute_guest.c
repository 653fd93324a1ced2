// Guest program for a compute ring through GnmDriver: it maps a ring and its read pointer in
// direct memory it maps for the GPU, writes a dispatch and a release packet with a label and an
// interrupt into the ring, rings the doorbell, and waits on its event queue for event 0 (the
// release of compute pipe 0). It checks the label, sees the read pointer reach the doorbell's
// offset, and has a bad mapping refused. Ends with 0, or the number of the first failed check.

#include "orbis_guest.h"

#define LENGTH 0x10000ul
#define RELEASE_EVENT 0
#define RING_DWORDS 256
#define MAP_ERROR_PIPE ((int)0x80D17000)
#define USER_DATA ((void*)0xC0C0)

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    i64 offset = -1;
    check(sceKernelAllocateDirectMemory(0, 0x100000000l, LENGTH, 0, 0, &offset) == 0, 1);
    void* memory = 0;
    check(sceKernelMapDirectMemory(&memory, LENGTH, PROT_CPU_AND_GPU_RW, 0, offset, 0) == 0, 2);
    u32* const ring = (u32*)memory;
    volatile u32* const read_ptr = (volatile u32*)((char*)memory + 0x8000);
    volatile u32* const label = (volatile u32*)((char*)memory + 0x8010);
    *read_ptr = 0xFFFF;
    *label = 0;

    i64 queue = 0;
    check(sceKernelCreateEqueue(&queue, "compute") == 0, 3);
    check(sceGnmAddEqEvent(queue, RELEASE_EVENT, USER_DATA) == 0, 4);

    check(sceGnmMapComputeQueue(7, 0, (u64)ring, RING_DWORDS, (u64)read_ptr) == MAP_ERROR_PIPE, 5);
    const int vqid = sceGnmMapComputeQueue(0, 0, (u64)ring, RING_DWORDS, (u64)read_ptr);
    check(vqid == 1, 6);
    check(*read_ptr == 0, 7);

    u32 at = 0;
    ring[at++] = 0xC0031502; // IT_DISPATCH_DIRECT, compute: 1 x 1 x 1 groups, enabled
    ring[at++] = 1;
    ring[at++] = 1;
    ring[at++] = 1;
    ring[at++] = 1;
    const u64 address = (u64)label;
    ring[at++] = 0xC0054902; // IT_RELEASE_MEM: 32-bit data, then the pipe's interrupt
    ring[at++] = 0x504;
    ring[at++] = 2u << 24 | 1u << 29;
    ring[at++] = (u32)address;
    ring[at++] = (u32)(address >> 32);
    ring[at++] = 0x0C0FFEE0;
    ring[at++] = 0;
    sceGnmDingDong((u32)vqid, at);

    struct Event event = {0};
    int count = 0;
    unsigned int timeout = 10000000;
    check(sceKernelWaitEqueue(queue, &event, 1, &count, &timeout) == 0 && count == 1, 8);
    check(event.ident == RELEASE_EVENT && event.filter == GPU_FILTER, 9);
    check(event.data == RELEASE_EVENT && event.udata == (u64)USER_DATA, 10);
    check(*label == 0x0C0FFEE0, 11);
    // The read pointer moves past the release once its label is written.
    int moved = 0;
    for (int i = 0; i < 10000 && !moved; ++i) {
        moved = *read_ptr == at;
        if (!moved) {
            sceKernelUsleep(1000);
        }
    }
    check(moved, 12);
    check(sceGnmUnmapComputeQueue((u32)vqid) == 0, 13);
    exit_group(0);
}

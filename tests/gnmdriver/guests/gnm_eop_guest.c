// Guest program for a GPU frame through GnmDriver: its command buffer and labels lie in direct
// memory it maps itself for the GPU. It writes the default state, an automatic draw, a label
// write and an end-of-pipe event with 64-bit data and an interrupt, submits them, waits for the
// end-of-pipe event on its queue, checks both labels, closes the frame and sees submissions
// allowed again in time, and has a bad submission refused. Ends with 0, or the number of the
// first failed check.

#include "orbis_guest.h"

#define LENGTH 0x10000ul
#define SUBMIT_REFUSED ((int)0x80D11000)
#define USER_DATA ((void*)0x5EED)

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    i64 offset = -1;
    check(sceKernelAllocateDirectMemory(0, 0x100000000l, LENGTH, 0, 0, &offset) == 0, 1);
    void* memory = 0;
    check(sceKernelMapDirectMemory(&memory, LENGTH, PROT_CPU_AND_GPU_RW, 0, offset, 0) == 0, 2);
    u32* const dcb = (u32*)memory;
    volatile u32* const label32 = (volatile u32*)((char*)memory + 0x8000);
    volatile u64* const label64 = (volatile u64*)((char*)memory + 0x8010);
    *label32 = 0;
    *label64 = 0;

    i64 queue = 0;
    check(sceKernelCreateEqueue(&queue, "eop") == 0, 3);
    check(sceGnmAddEqEvent(queue, EOP_EVENT, USER_DATA) == 0, 4);

    u32 at = sceGnmDrawInitDefaultHardwareState350(dcb, 256);
    check(at != 0, 5);
    check(sceGnmDrawIndexAuto(dcb + at, 7, 3, 0) == 0, 6);
    at += 7;
    const u64 a32 = (u64)label32;
    dcb[at++] = 0xC0033700; // IT_WRITE_DATA to memory
    dcb[at++] = 0x500;
    dcb[at++] = (u32)a32;
    dcb[at++] = (u32)(a32 >> 32);
    dcb[at++] = 0xFEEDF00D;
    const u64 a64 = (u64)label64;
    dcb[at++] = 0xC0044700; // IT_EVENT_WRITE_EOP: 64-bit data, then an interrupt
    dcb[at++] = 0x504;
    dcb[at++] = (u32)a64;
    dcb[at++] = ((u32)(a64 >> 32) & 0xFFFF) | 2u << 24 | 2u << 29;
    dcb[at++] = 0x89ABCDEF;
    dcb[at++] = 0x01234567;

    const u64 address = (u64)dcb;
    const u32 size = at * 4;
    check(sceGnmSubmitCommandBuffers(1, &address, &size, 0, 0) == 0, 7);

    struct Event event = {0};
    int count = 0;
    unsigned int timeout = 10000000;
    check(sceKernelWaitEqueue(queue, &event, 1, &count, &timeout) == 0 && count == 1, 8);
    check(event.ident == EOP_EVENT && event.filter == GPU_FILTER, 9);
    check(event.data == EOP_EVENT && event.udata == (u64)USER_DATA, 10);
    check(sceGnmGetEqEventType(&event) == EOP_EVENT, 11);
    check(*label32 == 0xFEEDF00D, 12);
    check(*label64 == 0x0123456789ABCDEFul, 13);

    check(sceGnmSubmitDone() == 0, 14);
    int allowed = 0;
    for (int i = 0; i < 10000 && !allowed; ++i) {
        allowed = sceGnmAreSubmitsAllowed() == 1;
        if (!allowed) {
            sceKernelUsleep(1000);
        }
    }
    check(allowed, 15);

    // A command buffer outside mapped memory is refused before it reaches the GPU.
    const u64 unmapped = 0x10;
    check(sceGnmSubmitCommandBuffers(1, &unmapped, &size, 0, 0) == SUBMIT_REFUSED, 16);
    const u32 empty = 0;
    check(sceGnmSubmitCommandBuffers(1, &address, &empty, 0, 0) == SUBMIT_REFUSED, 17);
    exit_group(0);
}

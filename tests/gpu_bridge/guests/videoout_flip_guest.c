// Guest program for the VideoOut path of a whole run: opens the port, registers two linear
// display buffers filled with green and magenta, adds a flip and a vblank event to one queue,
// then flips the two buffers in turn and green alone for a few seconds, each flip once the
// previous one's event came back with its argument. Ends with the flip count it reads back from
// the flip status, or the number (below 32) of the first failed check.

#include "orbis_guest.h"

#define WIDTH 64
#define HEIGHT 36
#define BUFFER_BYTES (WIDTH * HEIGHT * 4ul)
#define LENGTH 0x10000ul
#define PIXEL_FORMAT_A8R8G8B8_SRGB 0x80000000u
#define GREEN 0xFF00FF00u
#define MAGENTA 0xFFFF00FFu
#define ALTERNATING_FLIPS 8
#define GREEN_FLIPS 112

static u64 g_vblank_events;

// Waits until the flip event of flip_arg comes back; vblank events on the way are counted.
static void wait_for_flip(i64 queue, i64 flip_arg) {
    for (int rounds = 0; rounds < 1000; ++rounds) {
        struct Event events[4];
        int count = 0;
        unsigned int timeout = 5000000;
        check(sceKernelWaitEqueue(queue, events, 4, &count, &timeout) == 0, 10);
        check(count > 0, 11);
        for (int i = 0; i < count; ++i) {
            check(events[i].filter == VIDEOOUT_FILTER, 12);
            const int id = sceVideoOutGetEventId(&events[i]);
            if (id == 1) {
                ++g_vblank_events;
                continue;
            }
            check(id == 0, 13);
            i64 data = -1;
            check(sceVideoOutGetEventData(&events[i], &data) == 0, 14);
            if (data == flip_arg) {
                return;
            }
        }
    }
    exit_group(15);
}

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    check(handle == 1, 1);

    i64 offset = -1;
    check(sceKernelAllocateDirectMemory(0, 0x100000000l, LENGTH, 0x10000, 0, &offset) == 0, 2);
    void* memory = 0;
    check(sceKernelMapDirectMemory(&memory, LENGTH, PROT_CPU_AND_GPU_RW, 0, offset, 0x10000) == 0,
          3);
    u32* const green = (u32*)memory;
    u32* const magenta = (u32*)((char*)memory + 0x8000);
    for (u64 i = 0; i < WIDTH * HEIGHT; ++i) {
        green[i] = GREEN;
        magenta[i] = MAGENTA;
    }
    const void* const buffers[2] = {green, magenta};
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8R8G8B8_SRGB, TILING_LINEAR, 0, WIDTH,
                                  HEIGHT, WIDTH);
    check(sceVideoOutRegisterBuffers(handle, 0, buffers, 2, &attribute) == 0, 4);

    i64 queue = 0;
    check(sceKernelCreateEqueue(&queue, "flips") == 0, 5);
    check(sceVideoOutAddFlipEvent(queue, handle, 0) == 0, 6);
    check(sceVideoOutAddVblankEvent(queue, handle, 0) == 0, 7);

    i64 flip_arg = 0;
    for (int i = 0; i < ALTERNATING_FLIPS + GREEN_FLIPS; ++i) {
        // Magenta first, then each in turn, the last of the turns green; then green alone.
        const int index = i < ALTERNATING_FLIPS ? (i + 1) % 2 : 0;
        ++flip_arg;
        check(sceVideoOutSubmitFlip(handle, index, 1, flip_arg) == 0, 8);
        wait_for_flip(queue, flip_arg);
    }
    check(g_vblank_events > 0, 9);

    struct FlipStatus status;
    check(sceVideoOutGetFlipStatus(handle, &status) == 0, 16);
    check(status.flip_arg == flip_arg, 17);
    check(status.current_buffer == 0, 18);
    exit_group((long)status.count);
}

// Guest program that clears part of its own colour target with the built-in rectangle: it fills
// a 64x64 linear RGBA8 target in direct memory with a pattern, points colour target 0 at it, sets
// a viewport over the top-left 32x32 quarter, binds the built-in VS 0 and PS 0, draws the
// 4-vertex strip, writes an end-of-pipe event with an interrupt and waits for it on its queue.
// It then writes the target to /out/target.rgba for the host and checks it itself: the quarter
// holds PS 0's zeros, the rest still holds the pattern. Ends with 0, or the number of the first
// failed check (pixel checks: 100 + the first wrong row).

#include "orbis_guest.h"

#define LENGTH 0x20000ul
#define OPEN_WRITE_CREATE_TRUNCATE (0x1 | 0x200 | 0x400)

#define SIDE 64u
#define DRAWN 32u
#define PATTERN 0xA5C3E18Fu
#define DONE_VALUE 0xD0E0F00Du

#define FLOAT_0_5 0x3F000000u
#define FLOAT_1 0x3F800000u
#define FLOAT_16 0x41800000u
#define PRIM_TRIANGLE_STRIP 6u
#define WINDOW_OFFSET_DISABLE 0x80000000u

// One SET_CONTEXT_REG run of `count` values from `first`.
static u32 set_context(u32* cmd, u32 first, const u32* values, u32 count) {
    cmd[0] = PACKET(IT_SET_CONTEXT_REG, count + 2);
    cmd[1] = first - 0xA000;
    for (u32 i = 0; i < count; ++i) {
        cmd[2 + i] = values[i];
    }
    return count + 2;
}

static u32 set_context1(u32* cmd, u32 reg, u32 value) {
    return set_context(cmd, reg, &value, 1);
}

static u32 corner(u32 x, u32 y) {
    return y << 16 | x;
}

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    i64 offset = -1;
    check(sceKernelAllocateDirectMemory(0, 0x100000000l, LENGTH, 0x10000, 0, &offset) == 0, 1);
    void* memory = 0;
    check(sceKernelMapDirectMemory(&memory, LENGTH, PROT_CPU_AND_GPU_RW, 0, offset, 0) == 0, 2);
    u32* const dcb = (u32*)memory;
    volatile u32* const label = (volatile u32*)((char*)memory + 0x8000);
    volatile u32* const target = (volatile u32*)((char*)memory + 0x10000);
    *label = 0;
    for (u32 i = 0; i < SIDE * SIDE; ++i) {
        target[i] = PATTERN;
    }

    i64 queue = 0;
    check(sceKernelCreateEqueue(&queue, "rect") == 0, 3);
    check(sceGnmAddEqEvent(queue, EOP_EVENT, 0) == 0, 4);

    u32 at = sceGnmDrawInitDefaultHardwareState350(dcb, 256);
    check(at != 0, 5);

    // Colour target 0: 64x64 R8G8B8A8 unorm, linear aligned (tile mode 8), one slice.
    const u64 target_address = (u64)target;
    const u32 color0[6] = {
        (u32)(target_address >> 8), // BASE
        SIDE / 8 - 1,               // PITCH: tile max
        SIDE * SIDE / 64 - 1,       // SLICE: tile max
        0,                          // VIEW: slice 0 only
        10u << 2,                   // INFO: format 8_8_8_8, number type unorm
        8,                          // ATTRIB: tile mode index 8
    };
    at += set_context(dcb + at, CB_COLOR0_BASE, color0, 6);
    at += set_context1(dcb + at, CB_TARGET_MASK, 0xF);
    at += set_context1(dcb + at, CB_BLEND0_CONTROL, 0);
    at += set_context1(dcb + at, DB_DEPTH_CONTROL, 0);
    at += set_context1(dcb + at, DB_Z_INFO, 0);
    at += set_context1(dcb + at, DB_STENCIL_INFO, 0);
    at += set_context1(dcb + at, PA_SU_SC_MODE_CNTL, 0);

    // Scissors over the whole target; the viewport over the top-left quarter.
    const u32 full = corner(SIDE, SIDE);
    const u32 screen[2] = {corner(0, 0), full};
    at += set_context(dcb + at, PA_SC_SCREEN_SCISSOR_TL, screen, 2);
    const u32 window[3] = {0, WINDOW_OFFSET_DISABLE, full};
    at += set_context(dcb + at, PA_SC_WINDOW_OFFSET, window, 3);
    const u32 generic[2] = {WINDOW_OFFSET_DISABLE, full};
    at += set_context(dcb + at, PA_SC_GENERIC_SCISSOR_TL, generic, 2);
    const u32 vport_scissor[2] = {corner(0, 0), full};
    at += set_context(dcb + at, PA_SC_VPORT_SCISSOR_0_TL, vport_scissor, 2);
    const u32 depth_range[2] = {0, FLOAT_1};
    at += set_context(dcb + at, PA_SC_VPORT_ZMIN_0, depth_range, 2);
    // XSCALE, XOFFSET, YSCALE, YOFFSET, ZSCALE, ZOFFSET: x and y in [0, 32), z in [0, 1].
    const u32 viewport[6] = {FLOAT_16, FLOAT_16, FLOAT_16, FLOAT_16, FLOAT_0_5, FLOAT_0_5};
    at += set_context(dcb + at, PA_CL_VPORT_XSCALE, viewport, 6);

    dcb[at++] = PACKET(IT_SET_UCONFIG_REG, 3);
    dcb[at++] = VGT_PRIMITIVE_TYPE - 0xC000;
    dcb[at++] = PRIM_TRIANGLE_STRIP;

    check(sceGnmSetEmbeddedVsShader(dcb + at, 29, 0) == 0, 6);
    at += 29;
    check(sceGnmSetEmbeddedPsShader(dcb + at, 40, 0) == 0, 7);
    at += 40;
    check(sceGnmDrawIndexAuto(dcb + at, 7, 4, 0) == 0, 8);
    at += 7;

    // End of pipe: a 32-bit label and an interrupt.
    const u64 label_address = (u64)label;
    dcb[at++] = PACKET(IT_EVENT_WRITE_EOP, 6);
    dcb[at++] = 0x504;
    dcb[at++] = (u32)label_address;
    dcb[at++] = ((u32)(label_address >> 32) & 0xFFFF) | 1u << 29 | 2u << 24;
    dcb[at++] = DONE_VALUE;
    dcb[at++] = 0;

    const u64 address = (u64)dcb;
    const u32 size = at * 4;
    check(sceGnmSubmitCommandBuffers(1, &address, &size, 0, 0) == 0, 9);

    struct Event event = {0};
    int count = 0;
    unsigned int timeout = 20000000;
    check(sceKernelWaitEqueue(queue, &event, 1, &count, &timeout) == 0 && count == 1, 10);
    check(event.ident == EOP_EVENT && event.filter == GPU_FILTER, 11);
    check(*label == DONE_VALUE, 12);

    const u64 bytes = SIDE * SIDE * 4;
    const i64 fd = sceKernelOpen("/out/target.rgba", OPEN_WRITE_CREATE_TRUNCATE, 0644);
    check(fd >= 0, 14);
    check(sceKernelWrite((int)fd, (const void*)target, bytes) == (i64)bytes, 15);
    check(sceKernelClose((int)fd) == 0, 16);

    for (u32 y = 0; y < SIDE; ++y) {
        for (u32 x = 0; x < SIDE; ++x) {
            const u32 expected = x < DRAWN && y < DRAWN ? 0u : PATTERN;
            check(target[y * SIDE + x] == expected, 100 + y);
        }
    }
    check(sceGnmSubmitDone() == 0, 13);
    exit_group(0);
}

// What the guests that draw whole frames through GnmDriver and VideoOut share (the sample and
// the game-frame benchmark): text output, the command-buffer writer and its screen state,
// resource descriptors, the placing of a GCN program, the memory and display set-up, and the
// submission of a frame with its flip. Freestanding like orbis_guest.h; a failed step ends the
// process with its number (below 64).
#ifndef DUSKREND_ORBIS_FRAME_GUEST_H
#define DUSKREND_ORBIS_FRAME_GUEST_H

#include "orbis_guest.h"

#define PIXEL_FORMAT_A8B8G8R8_SRGB 0x80002200u
#define FLIP_MODE_VSYNC 1

#define FLIP_PLACEHOLDER 0xC03E1000u
#define FLIP_ONLY 0x68750777u
#define FLIP_PLACEHOLDER_DWORDS 64u

#define PRIM_TRIANGLE_LIST 4u
#define F_0 0x00000000u
#define F_1 0x3F800000u

// The register blocks the shader exports read.
struct VsBlock {
    u32 program_lo, program_hi, rsrc1, rsrc2, spi_vs_out_config, spi_shader_pos_format,
        pa_cl_vs_out_cntl;
};
struct PsBlock {
    u32 program_lo, program_hi, rsrc1, rsrc2, spi_shader_z_format, spi_shader_col_format,
        spi_ps_input_ena, spi_ps_input_addr, spi_ps_in_control, spi_baryc_cntl,
        db_shader_control, cb_shader_mask;
};

extern int sceGnmSetVsShader(u32* cmd, u32 size, const struct VsBlock* block, u32 modifier);
extern int sceGnmSetPsShader(u32* cmd, u32 size, const struct PsBlock* block);

static inline u32 float_bits(float value) {
    union {
        float f;
        u32 u;
    } bits;
    bits.f = value;
    return bits.u;
}

// ---- Text output.

static inline void write_stdout(const char* text, u64 length) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(1), "D"(1), "S"(text), "d"(length)
                     : "rcx", "r11", "memory");
    (void)result;
}

static inline u32 decimal(char* out, u32 value) {
    char digits[10];
    u32 n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (u32 i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    return n;
}

static inline u32 append(char* out, u32 at, const char* text) {
    while (*text != 0) {
        out[at++] = *text++;
    }
    return at;
}

// Prints before, value in decimal, after. Built in place: a freestanding build must not call
// memcpy for an initialised array.
static inline void say(const char* before, u32 value, const char* after) {
    char line[96];
    u32 at = append(line, 0, before);
    at += decimal(line + at, value);
    at = append(line, at, after);
    write_stdout(line, at);
}

// ---- Command-buffer writing.

struct Writer {
    u32* words;
    u32 at;
    u32 capacity;
};

static inline u32* room(struct Writer* w, u32 count) {
    check(w->at + count <= w->capacity, 40);
    u32* place = w->words + w->at;
    w->at += count;
    return place;
}

static inline void set_regs(struct Writer* w, u32 opcode, u32 offset, const u32* values,
                            u32 count) {
    u32* p = room(w, count + 2);
    p[0] = PACKET(opcode, count + 2);
    p[1] = offset;
    for (u32 i = 0; i < count; ++i) {
        p[2 + i] = values[i];
    }
}

static inline void set_context(struct Writer* w, u32 reg, const u32* values, u32 count) {
    set_regs(w, IT_SET_CONTEXT_REG, reg - 0xA000, values, count);
}

static inline void set_context1(struct Writer* w, u32 reg, u32 value) {
    set_context(w, reg, &value, 1);
}

static inline void set_user_data(struct Writer* w, u32 reg, const u32* values, u32 count) {
    set_regs(w, IT_SET_SH_REG, reg - 0x2C00, values, count);
}

// Display buffer `target` (side x side) as an RGBA8 linear colour target, all four channels
// written, no blending.
static inline void write_colour_target(struct Writer* w, u64 target, u32 side) {
    const u32 color[13] = {
        (u32)(target >> 8), side / 8 - 1, side * side / 64 - 1, 0,
        10u << 2, // 8_8_8_8 unorm
        8,        // tile mode index 8: linear aligned
        0, 0, 0, 0, 0, 0, 0,
    };
    set_context(w, CB_COLOR0_BASE, color, 13);
    // A target's setup is followed by the one-dword NOP hint (0: no extent hint).
    u32* hint = room(w, 2);
    hint[0] = 0xC0001000u;
    hint[1] = 0;
    set_context1(w, CB_TARGET_MASK, 0xF);
    set_context1(w, CB_COLOR_CONTROL, 1u << 4 | 0xCCu << 16);
    set_context1(w, CB_BLEND0_CONTROL, 0);
}

// Scissors and viewport over a side x side target (x and y in [0, side) from NDC [-1, 1], z
// as it is), and triangle lists.
static inline void write_screen_state(struct Writer* w, u32 side) {
    set_context1(w, PA_SC_MODE_CNTL_0, 0);
    const u32 br = side | side << 16;
    const u32 screen[2] = {0, br};
    set_context(w, PA_SC_SCREEN_SCISSOR_TL, screen, 2);
    set_context1(w, PA_SC_WINDOW_OFFSET, 0);
    const u32 window[2] = {1u << 31, br};
    set_context(w, PA_SC_WINDOW_SCISSOR_TL, window, 2);
    set_context(w, PA_SC_GENERIC_SCISSOR_TL, window, 2);
    set_context(w, PA_SC_VPORT_SCISSOR_0_TL, screen, 2);
    const u32 depth_range[2] = {F_0, F_1};
    set_context(w, PA_SC_VPORT_ZMIN_0, depth_range, 2);
    const u32 half = float_bits((float)side / 2.0f);
    const u32 viewport[6] = {half, half, half, half, F_1, F_0};
    set_context(w, PA_CL_VPORT_XSCALE, viewport, 6);
    set_context1(w, PA_CL_VTE_CNTL, 0x43F);
    const u32 primitive = PRIM_TRIANGLE_LIST;
    set_regs(w, IT_SET_UCONFIG_REG, VGT_PRIMITIVE_TYPE - 0xC000, &primitive, 1);
}

// The end of a frame: an end-of-pipe event that writes `value` as a 32-bit label at `label`
// and raises an interrupt, then the flip placeholder the submit-and-flip export rewrites.
static inline void write_end_of_frame(struct Writer* w, u64 label, u32 value) {
    u32* eop = room(w, 6);
    eop[0] = PACKET(IT_EVENT_WRITE_EOP, 6);
    eop[1] = 0x504;
    eop[2] = (u32)label;
    eop[3] = ((u32)(label >> 32) & 0xFFFF) | 1u << 29 | 2u << 24;
    eop[4] = value;
    eop[5] = 0;

    u32* flip = room(w, FLIP_PLACEHOLDER_DWORDS);
    flip[0] = FLIP_PLACEHOLDER;
    flip[1] = FLIP_ONLY;
    for (u32 i = 2; i < FLIP_PLACEHOLDER_DWORDS; ++i) {
        flip[i] = 0;
    }
}

// ---- Resources.

// A V# of `records` 16-byte four-float records at address.
static inline void vertex_sharp(u32* out, u64 address, u32 records) {
    out[0] = (u32)address;
    out[1] = (u32)(address >> 32) | 16u << 16;                       // stride 16
    out[2] = records;
    out[3] = 4 | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 14u << 15; // xyzw, 32_32_32_32 float
}

// A T# of a side x side RGBA8 unorm texture, 1D-thin micro-tiled (tile mode index 13).
static inline void texture_sharp(u32* out, u64 address, u32 side) {
    out[0] = (u32)(address >> 8);
    out[1] = (u32)(address >> 40) | 10u << 20;
    out[2] = (side - 1) | (side - 1) << 14;
    out[3] = 4 | 5u << 3 | 6u << 6 | 7u << 9 | 13u << 20 | 9u << 28;
    out[4] = (side - 1) << 13;
    out[5] = 0;
    out[6] = 0;
    out[7] = 0;
}

// Copies a program into slot `slot` (4 KiB each) of `programs`, followed by its
// binary-information record, and answers its address.
static inline u64 place_program(u8* programs, u32 slot, const u32* code, u32 dwords, u64 hash) {
    u32* program = (u32*)(programs + (u64)slot * 0x1000);
    for (u32 i = 0; i < dwords; ++i) {
        program[i] = code[i];
    }
    u8* info = (u8*)(program + dwords);
    const char* const magic = "OrbShdr";
    for (u32 i = 0; i < 7; ++i) {
        info[i] = (u8)magic[i];
    }
    info[7] = 7;
    u32* info_words = (u32*)info;
    info_words[2] = dwords << 10 | 0x3FF;
    info_words[3] = 0;
    info_words[4] = (u32)hash;
    info_words[5] = (u32)(hash >> 32);
    return (u64)program;
}

// ---- Memory, display and events.

// `length` bytes of direct memory mapped for the CPU and the GPU.
static inline u8* map_memory(u64 length) {
    i64 offset = -1;
    check(sceKernelAllocateDirectMemory(0, 0x100000000l, length, 0x10000, 0, &offset) == 0, 1);
    void* memory = 0;
    check(sceKernelMapDirectMemory(&memory, length, PROT_CPU_AND_GPU_RW, 0, offset, 0x10000) == 0,
          2);
    return (u8*)memory;
}

// The video port with two side x side linear RGBA display buffers, and one event queue for the
// end-of-pipe and the flip events.
struct Display {
    int handle;
    i64 queue;
};

static inline struct Display open_display(const void* buffer0, const void* buffer1, u32 side,
                                          const char* queue_name) {
    struct Display display;
    display.handle = sceVideoOutOpen(255, 0, 0, 0);
    check(display.handle > 0, 3);
    const void* const buffers[2] = {buffer0, buffer1};
    struct BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, PIXEL_FORMAT_A8B8G8R8_SRGB, TILING_LINEAR, 0, side,
                                  side, side);
    check(sceVideoOutRegisterBuffers(display.handle, 0, buffers, 2, &attribute) == 0, 4);

    display.queue = 0;
    check(sceKernelCreateEqueue(&display.queue, queue_name) == 0, 5);
    check(sceGnmAddEqEvent(display.queue, EOP_EVENT, 0) == 0, 6);
    check(sceVideoOutAddFlipEvent(display.queue, display.handle, 0) == 0, 7);
    return display;
}

// Waits until both the end-of-pipe event and the flip event of flip_arg have come.
static inline void wait_for_frame(i64 queue, i64 flip_arg) {
    int eop_seen = 0;
    int flip_seen = 0;
    for (int rounds = 0; rounds < 64 && !(eop_seen && flip_seen); ++rounds) {
        struct Event events[4];
        int count = 0;
        unsigned int timeout = 20000000;
        check(sceKernelWaitEqueue(queue, events, 4, &count, &timeout) == 0 && count > 0, 20);
        for (int i = 0; i < count; ++i) {
            if (events[i].filter == GPU_FILTER && events[i].ident == EOP_EVENT) {
                eop_seen = 1;
            } else if (events[i].filter == VIDEOOUT_FILTER) {
                check(sceVideoOutGetEventId(&events[i]) == 0, 21);
                i64 data = -1;
                check(sceVideoOutGetEventData(&events[i], &data) == 0, 22);
                flip_seen |= data == flip_arg;
            } else {
                exit_group(23);
            }
        }
    }
    check(eop_seen && flip_seen, 24);
}

// Submits frame `frame`'s command buffer with the flip of display buffer `buffer`, waits for its
// end of pipe and its flip, and checks the label the end of pipe wrote (frame + 1).
static inline void submit_frame(const struct Display* display, const u32* words, u32 bytes,
                                u32 buffer, u32 frame, const volatile u32* label) {
    const u64 dcb = (u64)words;
    const i64 flip_arg = (i64)frame + 1;
    check(sceGnmSubmitAndFlipCommandBuffers(1, &dcb, &bytes, 0, 0, (u32)display->handle, buffer,
                                            FLIP_MODE_VSYNC, flip_arg) == 0,
          8);
    wait_for_frame(display->queue, flip_arg);
    check(*label == frame + 1, 9);
    check(sceGnmSubmitDone() == 0, 10);
}

#endif

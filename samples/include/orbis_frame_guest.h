// What the guests that draw whole frames through GnmDriver and VideoOut share (the sample and
// the game-frame benchmark): text output, the command-buffer writer, resource descriptors, the
// placing of a GCN program, the end-of-frame packets and the wait for a frame's events.
// Freestanding like orbis_guest.h.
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

// ---- Events.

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

#endif

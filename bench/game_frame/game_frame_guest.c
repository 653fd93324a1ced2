// The game-frame benchmark's guest: a game's frame of 2,000 changing draws (game_frame_scene.h)
// through GnmDriver and VideoOut. It opens the video port with two 256x256 linear RGBA display
// buffers and, for each frame, rewrites its ring of constant records, builds one command buffer
// (the background draw, then the 2,000 quads), submits it with the submit-and-flip export and
// waits for its end of pipe and its flip. After GF_WARM_FRAMES frames it prints "game frame:
// warm", after GF_WARM_FRAMES + GF_FRAMES frames "game frame: N frames measured"; then it
// checks the last frame's pixels (read back into its memory) against the CPU reference, prints
// "game frame: pixels match" and ends with 0, or prints the count of wrong pixels and ends with
// 70. Another failed step ends the process with its number (below 64).

#include "orbis_frame_guest.h"

#include "game_frame_scene.h"

// The GCN programs, assembled at build time (game_frame_programs.S): one vertex and one pixel
// program per pair, the pixel program textured for the odd pairs.
#define GF_PROGRAM(name) extern const u32 name[], name##_dwords;
GF_PROGRAM(gf_vs_0) GF_PROGRAM(gf_vs_1) GF_PROGRAM(gf_vs_2) GF_PROGRAM(gf_vs_3)
GF_PROGRAM(gf_vs_4) GF_PROGRAM(gf_vs_5) GF_PROGRAM(gf_vs_6) GF_PROGRAM(gf_vs_7)
GF_PROGRAM(gf_ps_0) GF_PROGRAM(gf_ps_1) GF_PROGRAM(gf_ps_2) GF_PROGRAM(gf_ps_3)
GF_PROGRAM(gf_ps_4) GF_PROGRAM(gf_ps_5) GF_PROGRAM(gf_ps_6) GF_PROGRAM(gf_ps_7)

#ifndef GF_WARM_FRAMES
#define GF_WARM_FRAMES 5
#endif
#ifndef GF_FRAMES
#define GF_FRAMES 40
#endif

#define LENGTH 0x400000ul

// Places in the guest's memory.
#define DCB_AT(i) ((u64)(i) * 0x80000ul) // one command buffer per display buffer
#define DCB_BYTES 0x80000ul
#define LABEL_AT 0x100000ul
#define PROGRAMS_AT 0x101000ul // 4 KiB per program
#define TEXTURES_AT 0x120000ul // 1 KiB per texture
#define QUAD_AT 0x130000ul
#define INDICES_AT 0x130100ul
#define RING_AT 0x140000ul // GF_DRAWS + 1 records of 64 bytes; the background's last
#define DEPTH_AT 0x180000ul
#define DISPLAY_AT(i) (0x200000ul + (u64)(i) * 0x40000ul)
#define REFERENCE_AT 0x300000ul
#define REFERENCE_DEPTH_AT 0x340000ul

#define DB_DEPTH_CLEAR 0xA00Bu
#define DEPTH_LESS_WRITE (1u << 1 | 1u << 2 | 1u << 4)
#define DEPTH_ALWAYS_WRITE (1u << 1 | 1u << 2 | 7u << 4)
// Source alpha over the target, for colour and alpha alike.
#define BLEND_SOURCE_ALPHA (4u | 5u << 8 | 4u << 16 | 5u << 24 | 1u << 29 | 1u << 30)

struct Pair {
    u64 vs, ps;
};

static void write_pass_state(struct Writer* w, u64 target, u64 depth) {
    write_colour_target(w, target, GF_SIDE);
    set_context1(w, PA_SU_SC_MODE_CNTL, 0);
    // Depth in [0, 1] clip space; a 32-bit float depth target.
    set_context1(w, PA_CL_CLIP_CNTL, 1u << 19);
    set_context1(w, DB_Z_INFO, 3);
    const u32 depth_block[7] = {0, (u32)(depth >> 8), 0, (u32)(depth >> 8), 0,
                                (GF_SIDE / 8 - 1) | (GF_SIDE / 8 - 1) << 11,
                                GF_SIDE * GF_SIDE / 64 - 1};
    set_context(w, DB_Z_INFO + 1, depth_block, 7);
    set_context1(w, DB_DEPTH_CLEAR, F_1);
    write_screen_state(w, GF_SIDE);
}

static void set_pair(struct Writer* w, const struct Pair* pair, u32 textured) {
    const struct VsBlock vs = {(u32)(pair->vs >> 8), 0, 0x000C0000, 8u << 1, 0, 4, 0};
    check(sceGnmSetVsShader(room(w, 29), 29, &vs, 0) == 0, 41);
    const u32 user_sgprs = textured ? 16u : 4u;
    const struct PsBlock ps = {
        (u32)(pair->ps >> 8), 0, 0x000C0000, user_sgprs << 1, 0, 9, 2, 2, 1, 0, 0x10, 0xF};
    check(sceGnmSetPsShader(room(w, 40), 40, &ps) == 0, 42);
}

// One quad: its record's V# to both stages, the texture's T# and S# to a textured pixel stage.
static void draw_quad(struct Writer* w, u8* base, u32 record, u32 textured, u32 texture) {
    u32 vs_user[8];
    vertex_sharp(vs_user, (u64)(base + QUAD_AT), 4);
    vertex_sharp(vs_user + 4, (u64)(base + RING_AT + (u64)record * GF_RECORD_BYTES), 4);
    set_user_data(w, SPI_SHADER_USER_DATA_VS_0, vs_user, 8);
    if (textured) {
        u32 ps_user[16];
        texture_sharp(ps_user, (u64)(base + TEXTURES_AT + (u64)texture * 0x400),
                      GF_TEXTURE_SIDE);
        ps_user[8] = 2 | 2u << 3 | 2u << 6; // clamp to edge, point filtering
        ps_user[9] = 0;
        ps_user[10] = 0;
        ps_user[11] = 0;
        for (u32 i = 0; i < 4; ++i) {
            ps_user[12 + i] = vs_user[4 + i];
        }
        set_user_data(w, SPI_SHADER_USER_DATA_PS_0, ps_user, 16);
    } else {
        set_user_data(w, SPI_SHADER_USER_DATA_PS_0, vs_user + 4, 4);
    }
    u32* type_packet = room(w, 2);
    type_packet[0] = PACKET(IT_INDEX_TYPE, 2);
    type_packet[1] = 0; // 16-bit
    check(sceGnmDrawIndex(room(w, 10), 10, 6, (u64)(base + INDICES_AT), 0, 0) == 0, 43);
}

static u32 build_frame(struct Writer* w, u8* base, const struct Pair* pairs, u32 frame,
                       u32 buffer) {
    w->at = 0;
    const u32 defaults = sceGnmDrawInitDefaultHardwareState350(w->words, 256);
    check(defaults != 0, 44);
    w->at = defaults;
    write_pass_state(w, (u64)(base + DISPLAY_AT(buffer)), (u64)(base + DEPTH_AT));

    // The background: depth cleared to 1.0 and written over the whole target.
    set_pair(w, &pairs[0], 0);
    set_context1(w, DB_DEPTH_CONTROL, DEPTH_ALWAYS_WRITE);
    set_context1(w, DB_RENDER_CONTROL, 1);
    draw_quad(w, base, GF_DRAWS, 0, 0);
    set_context1(w, DB_RENDER_CONTROL, 0);

    for (u32 d = 0; d < GF_DRAWS; ++d) {
        const struct GfDraw q = gf_draw(frame, d);
        if (d % GF_DRAWS_PER_PAIR == 0) {
            set_pair(w, &pairs[q.pair], q.textured);
        }
        if (d % GF_TOGGLE == 0) {
            set_context1(w, CB_BLEND0_CONTROL, q.blend ? BLEND_SOURCE_ALPHA : 0);
        }
        if (d == 0 || (d + GF_TOGGLE / 2) % GF_TOGGLE == 0) {
            set_context1(w, DB_DEPTH_CONTROL, q.depth ? DEPTH_LESS_WRITE : 0);
        }
        draw_quad(w, base, d, q.textured, q.texture);
    }

    write_end_of_frame(w, (u64)(base + LABEL_AT), frame + 1);
    return w->at * 4;
}

// The frame's records: the 2,000 quads', then the background's over the whole target.
static void write_ring(u8* base, u32 frame) {
    for (u32 d = 0; d < GF_DRAWS; ++d) {
        gf_record(frame, d, (float*)(base + RING_AT + (u64)d * GF_RECORD_BYTES));
    }
    float* background = (float*)(base + RING_AT + (u64)GF_DRAWS * GF_RECORD_BYTES);
    background[0] = -1.0f;
    background[1] = -1.0f;
    background[2] = 2.0f;
    background[3] = 2.0f;
    background[4] = 1.0f;
    background[5] = 0.0f;
    background[6] = 0.0f;
    background[7] = 0.0f;
    background[8] = (float)GF_BACKGROUND_R / 255.0f;
    background[9] = (float)GF_BACKGROUND_G / 255.0f;
    background[10] = (float)GF_BACKGROUND_B / 255.0f;
    background[11] = (float)GF_BACKGROUND_A / 255.0f;
}

static void place_programs(u8* base, struct Pair* pairs) {
    u8* const slots = base + PROGRAMS_AT;
#define GF_PLACE(p)                                                                              \
    pairs[p].vs = place_program(slots, 2 * p, gf_vs_##p, gf_vs_##p##_dwords,                     \
                                0x6A3E000000000100ul + p);                                       \
    pairs[p].ps = place_program(slots, 2 * p + 1, gf_ps_##p, gf_ps_##p##_dwords,                 \
                                0x6A3E000000000200ul + p);
    GF_PLACE(0) GF_PLACE(1) GF_PLACE(2) GF_PLACE(3) GF_PLACE(4) GF_PLACE(5) GF_PLACE(6)
    GF_PLACE(7)
#undef GF_PLACE
}

static void put_quad_and_textures(u8* base) {
    // The unit quad: (x, y, u, v) with u = x and v = y.
    static const float quad[16] = {0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 1};
    float* vertices = (float*)(base + QUAD_AT);
    for (u32 i = 0; i < 16; ++i) {
        vertices[i] = quad[i];
    }
    u16* const indices = (u16*)(base + INDICES_AT);
    static const u16 order[6] = {0, 1, 2, 0, 2, 3};
    for (u32 i = 0; i < 6; ++i) {
        indices[i] = order[i];
    }
    for (u32 t = 0; t < GF_TEXTURES; ++t) {
        for (u32 y = 0; y < GF_TEXTURE_SIDE; ++y) {
            for (u32 x = 0; x < GF_TEXTURE_SIDE; ++x) {
                *(u32*)(base + TEXTURES_AT + (u64)t * 0x400 +
                        gf_tiled_offset(x, y, GF_TEXTURE_SIDE)) = gf_texel(t, x, y);
            }
        }
    }
}

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    u8* const base = map_memory(LENGTH);
    const struct Display display =
        open_display(base + DISPLAY_AT(0), base + DISPLAY_AT(1), GF_SIDE, "game_frame");

    struct Pair pairs[GF_PAIRS];
    place_programs(base, pairs);
    put_quad_and_textures(base);

    volatile u32* const label = (volatile u32*)(base + LABEL_AT);
    const u32 frames = GF_WARM_FRAMES + GF_FRAMES;
    for (u32 frame = 0; frame < frames; ++frame) {
        const u32 buffer = frame % 2;
        write_ring(base, frame);
        struct Writer writer = {(u32*)(base + DCB_AT(buffer)), 0, DCB_BYTES / 4};
        const u32 bytes = build_frame(&writer, base, pairs, frame, buffer);
        submit_frame(&display, writer.words, bytes, buffer, frame, label);
        if (frame + 1 == GF_WARM_FRAMES) {
            write_stdout("game frame: warm\n", 17);
        }
    }
    say("game frame: ", GF_FRAMES, " frames measured\n");

    u32* const reference = (u32*)(base + REFERENCE_AT);
    gf_reference(frames - 1, reference, (float*)(base + REFERENCE_DEPTH_AT));
    const u32 wrong = gf_mismatches((const u32*)(base + DISPLAY_AT((frames - 1) % 2)), reference);
    if (wrong != 0) {
        say("game frame: ", wrong, " pixels off the reference\n");
        exit_group(70);
    }
    write_stdout("game frame: pixels match\n", 25);
    exit_group(0);
}

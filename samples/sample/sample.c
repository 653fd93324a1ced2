// The built-in sample: a small game's frame loop through GnmDriver and VideoOut. It opens the
// video port with two 64x64 linear RGBA display buffers, puts a 16x16 texture into its memory in
// the 1D-thin micro-tiled layout, and for each of SAMPLE_FRAMES frames builds one command buffer:
// a compute dispatch that writes the triangle's vertices (moved one pixel right per frame), a
// background, a textured quad drawn through an index buffer and the orange triangle drawn from
// the compute-written vertices; then an end-of-pipe interrupt and the flip. It submits with the
// submit-and-flip export, waits for the end-of-pipe and the flip events on one queue, prints
// "duskrend sample: N frames drawn and flipped" and ends with 0. A failed step ends the process
// with its number (below 64).

#include "orbis_frame_guest.h"

// The compute register block the shader export reads.
struct CsBlock {
    u32 program_lo, program_hi, rsrc1, rsrc2, num_thread_x, num_thread_y, num_thread_z;
};
extern int sceGnmSetCsShader(u32* cmd, u32 size, const struct CsBlock* block);

// The GCN programs, assembled at build time (sample_programs.S).
extern const u32 sample_cs_vertices[], sample_cs_vertices_dwords;
extern const u32 sample_vs[], sample_vs_dwords;
extern const u32 sample_ps_texture[], sample_ps_texture_dwords;
extern const u32 sample_ps_colour[], sample_ps_colour_dwords;

#ifndef SAMPLE_FRAMES
#define SAMPLE_FRAMES 8
#endif
#define SIDE 64u
#define TEXTURE_SIDE 16u

#define LENGTH 0x100000ul

// Places in the sample's memory.
#define DCB_AT(i) (0x00000ul + (u64)(i) * 0x4000ul) // one command buffer per display buffer
#define LABEL_AT 0x08000ul
#define PROGRAMS_AT 0x10000ul // 4 KiB per program
#define TEXTURE_AT 0x20000ul
#define TEMPLATE_AT 0x21000ul // the triangle before the frame's offset
#define VERTICES_AT 0x21100ul // the compute-written triangle
#define QUAD_AT 0x21200ul
#define BACKGROUND_AT 0x21300ul
#define INDICES_AT 0x21400ul
#define DISPLAY_AT(i) (0x40000ul + (u64)(i) * 0x8000ul)

// Texel (x, y) of the sample's texture; the CPU reference of the test makes the same one.
static u32 texel(u32 x, u32 y) {
    const u32 r = x * 16 + 8;
    const u32 g = y * 16 + 8;
    const u32 b = ((x ^ y) & 1) ? 0xE0 : 0x30;
    return r | g << 8 | b << 16 | 0xFFu << 24;
}

// Byte offset of texel (x, y) in the 1D-thin micro-tiled layout of 32-bit texels: 8x8 micro
// tiles of 256 bytes in rows, and inside a tile the thin (non-displayable) element order, whose
// index bits are x0 y0 x1 y1 x2 y2.
static u64 tiled_offset(u32 x, u32 y, u32 pitch) {
    const u32 tile = (y / 8) * (pitch / 8) + x / 8;
    const u32 element = (x & 1) | (y & 1) << 1 | ((x >> 1) & 1) << 2 | ((y >> 1) & 1) << 3 |
                        ((x >> 2) & 1) << 4 | ((y >> 2) & 1) << 5;
    return (u64)tile * 256 + (u64)element * 4;
}

static void put_vertex(u8* base, u64 at, u32 index, float x, float y, float u, float v) {
    float* p = (float*)(base + at) + index * 4;
    p[0] = x;
    p[1] = y;
    p[2] = u;
    p[3] = v;
}

struct Programs {
    u64 cs, vs, ps_texture, ps_colour;
};

// The state of one frame's pass: display buffer `target` as an RGBA8 linear target, the
// viewport over it, no depth, no blending, no culling.
static void write_pass_state(struct Writer* w, u64 target) {
    write_colour_target(w, target, SIDE);
    set_context1(w, DB_RENDER_CONTROL, 0);
    set_context1(w, DB_Z_INFO, 0);
    set_context1(w, DB_STENCIL_INFO, 0);
    set_context1(w, DB_DEPTH_CONTROL, 0);
    set_context1(w, PA_SU_SC_MODE_CNTL, 0);
    set_context1(w, PA_CL_CLIP_CNTL, 0);
    write_screen_state(w, SIDE);
}

static void set_vs(struct Writer* w, u64 program, u64 vertices, u32 records) {
    const struct VsBlock block = {(u32)(program >> 8), 0, 0x000C0000, 4u << 1, 0, 4, 0};
    check(sceGnmSetVsShader(room(w, 29), 29, &block, 0) == 0, 41);
    u32 sharp[4];
    vertex_sharp(sharp, vertices, records);
    set_user_data(w, SPI_SHADER_USER_DATA_VS_0, sharp, 4);
}

static void set_ps(struct Writer* w, u64 program, const u32* user_data, u32 user_sgprs) {
    const struct PsBlock block = {
        (u32)(program >> 8), 0, 0x000C0000, user_sgprs << 1, 0, 9, 2, 2, 1, 0, 0x10, 0xF};
    check(sceGnmSetPsShader(room(w, 40), 40, &block) == 0, 42);
    set_user_data(w, SPI_SHADER_USER_DATA_PS_0, user_data, user_sgprs);
}

static u32 build_frame(struct Writer* w, u8* base, const struct Programs* p, u32 frame,
                       u32 buffer) {
    w->at = 0;
    const u32 defaults = sceGnmDrawInitDefaultHardwareState350(w->words, 256);
    check(defaults != 0, 43);
    w->at = defaults;

    // Compute: the triangle's three vertices, moved by frame / 32 in NDC (one pixel).
    const struct CsBlock cs = {(u32)(p->cs >> 8), 0, 0x000C00C1, 9u << 1, 3, 1, 1};
    check(sceGnmSetCsShader(room(w, 25), 25, &cs) == 0, 44);
    u32 compute_user[9];
    vertex_sharp(compute_user, (u64)(base + TEMPLATE_AT), 3);
    vertex_sharp(compute_user + 4, (u64)(base + VERTICES_AT), 3);
    compute_user[8] = float_bits((float)frame / 32.0f);
    set_user_data(w, COMPUTE_USER_DATA_0, compute_user, 9);
    check(sceGnmDispatchDirect(room(w, 9), 9, 1, 1, 1, 0) == 0, 45);

    write_pass_state(w, (u64)(base + DISPLAY_AT(buffer)));

    // Background: one triangle over the whole target.
    const u32 background[4] = {float_bits(0.1f), float_bits(0.1f), float_bits(0.2f), F_1};
    set_vs(w, p->vs, (u64)(base + BACKGROUND_AT), 3);
    set_ps(w, p->ps_colour, background, 4);
    check(sceGnmDrawIndexAuto(room(w, 7), 7, 3, 0) == 0, 46);

    // The textured quad: four vertices, six 16-bit indices.
    u32 texture_user[12];
    texture_sharp(texture_user, (u64)(base + TEXTURE_AT), TEXTURE_SIDE);
    texture_user[8] = 2 | 2u << 3 | 2u << 6; // clamp to edge, point filtering
    texture_user[9] = 0;
    texture_user[10] = 0;
    texture_user[11] = 0;
    set_vs(w, p->vs, (u64)(base + QUAD_AT), 4);
    set_ps(w, p->ps_texture, texture_user, 12);
    const u32 index_type = 0; // 16-bit
    u32* type_packet = room(w, 2);
    type_packet[0] = PACKET(IT_INDEX_TYPE, 2);
    type_packet[1] = index_type;
    check(sceGnmDrawIndex(room(w, 10), 10, 6, (u64)(base + INDICES_AT), 0, 0) == 0, 47);

    // The orange triangle from the compute-written vertices.
    const u32 orange[4] = {F_1, float_bits(0.5f), F_0, F_1};
    set_vs(w, p->vs, (u64)(base + VERTICES_AT), 3);
    set_ps(w, p->ps_colour, orange, 4);
    check(sceGnmDrawIndexAuto(room(w, 7), 7, 3, 0) == 0, 48);

    // End of pipe: the frame number as the label; then the flip.
    write_end_of_frame(w, (u64)(base + LABEL_AT), frame + 1);
    return w->at * 4;
}

void _start(void* args, void (*exit_handler)(void)) {
    (void)args;
    (void)exit_handler;
    u8* const base = map_memory(LENGTH);
    const struct Display display =
        open_display(base + DISPLAY_AT(0), base + DISPLAY_AT(1), SIDE, "sample");

    struct Programs programs;
    u8* const slots = base + PROGRAMS_AT;
    programs.cs = place_program(slots, 0, sample_cs_vertices, sample_cs_vertices_dwords,
                                0x5A3D1E0000000001ul);
#ifdef SAMPLE_BROKEN_VERTEX_SHADER
    // The tests' damaged image: a vertex program of words no GCN decoder accepts.
    static const u32 broken_vs[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xBF810000u};
    programs.vs = place_program(slots, 1, broken_vs, 4, 0x5A3D1E00000000FFul);
#else
    programs.vs = place_program(slots, 1, sample_vs, sample_vs_dwords, 0x5A3D1E0000000002ul);
#endif
    programs.ps_texture = place_program(slots, 2, sample_ps_texture, sample_ps_texture_dwords,
                                        0x5A3D1E0000000003ul);
    programs.ps_colour = place_program(slots, 3, sample_ps_colour, sample_ps_colour_dwords,
                                       0x5A3D1E0000000004ul);

    for (u32 y = 0; y < TEXTURE_SIDE; ++y) {
        for (u32 x = 0; x < TEXTURE_SIDE; ++x) {
            *(u32*)(base + TEXTURE_AT + tiled_offset(x, y, TEXTURE_SIDE)) = texel(x, y);
        }
    }
    // The triangle before the frame's offset; the compute pass writes the one that is drawn.
    put_vertex(base, TEMPLATE_AT, 0, 0.125f, -0.75f, 0, 0);
    put_vertex(base, TEMPLATE_AT, 1, 0.625f, -0.375f, 0, 0);
    put_vertex(base, TEMPLATE_AT, 2, 0.25f, 0.625f, 0, 0);
    // The quad: 32x32 pixels from (4, 8), the whole texture over it.
    put_vertex(base, QUAD_AT, 0, -0.875f, -0.75f, 0, 0);
    put_vertex(base, QUAD_AT, 1, 0.125f, -0.75f, 1, 0);
    put_vertex(base, QUAD_AT, 2, 0.125f, 0.25f, 1, 1);
    put_vertex(base, QUAD_AT, 3, -0.875f, 0.25f, 0, 1);
    put_vertex(base, BACKGROUND_AT, 0, -1, -1, 0, 0);
    put_vertex(base, BACKGROUND_AT, 1, 3, -1, 0, 0);
    put_vertex(base, BACKGROUND_AT, 2, -1, 3, 0, 0);
    u16* const indices = (u16*)(base + INDICES_AT);
    indices[0] = 0;
    indices[1] = 1;
    indices[2] = 2;
    indices[3] = 0;
    indices[4] = 2;
    indices[5] = 3;

    volatile u32* const label = (volatile u32*)(base + LABEL_AT);
    for (u32 frame = 0; frame < SAMPLE_FRAMES; ++frame) {
        const u32 buffer = frame % 2;
        struct Writer writer = {(u32*)(base + DCB_AT(buffer)), 0, 0x4000 / 4};
        const u32 bytes = build_frame(&writer, base, &programs, frame, buffer);
        submit_frame(&display, writer.words, bytes, buffer, frame, label);
    }

    say("duskrend sample: ", SAMPLE_FRAMES, " frames drawn and flipped\n");
    exit_group(0);
}

// The frame of a game's shape that the game-frame benchmark draws, shared by its guest (built
// freestanding, C) and its plain Vulkan peer (C++): 2,000 indexed 16x16 quads over a 256x256
// RGBA8 target with a 32-bit float depth target, each draw with its own 64-byte constant record,
// eight vertex/pixel program pairs switched every 25 draws (the odd ones textured, texture
// `d % 64` of 64 16x16 textures), blending toggled every 100 draws and the depth test (less with
// writes, or off) toggled every 100 draws offset by 50. Before the quads a background draw over
// the whole target writes depth 1.0 everywhere (test always, writes on) and the background colour.
//
// The CPU reference below draws the same frame from the same numbers without any GPU rule beyond
// pixel centres: every quad edge lies on a pixel boundary and every texel is sampled at its
// centre, so coverage and texels are exact; blending rounds, hence the checks' tolerance.
#ifndef DUSKREND_GAME_FRAME_SCENE_H
#define DUSKREND_GAME_FRAME_SCENE_H

#define GF_SIDE 256u
#define GF_QUAD 16u
#define GF_DRAWS 2000u
#define GF_PAIRS 8u
#define GF_DRAWS_PER_PAIR 25u
#define GF_TEXTURES 64u
#define GF_TEXTURE_SIDE 16u
#define GF_RECORD_BYTES 64u
#define GF_TOGGLE 100u
// The largest difference of one channel from the reference that still matches (blending's
// rounding, carried through up to a few overlapping blended quads).
#define GF_TOLERANCE 3

// The background: colour (as unorm bytes) and its depth.
#define GF_BACKGROUND_R 25u
#define GF_BACKGROUND_G 25u
#define GF_BACKGROUND_B 51u
#define GF_BACKGROUND_A 255u

// What one quad of frame `frame` is: pixel rectangle (x, y)-(x + 16, y + 16), depth, colour
// bytes, program pair, texture, and its state.
struct GfDraw {
    unsigned int x, y;
    float z;
    unsigned int colour[4];
    unsigned int pair;
    unsigned int textured;
    unsigned int texture;
    unsigned int blend;
    unsigned int depth;
};

static inline struct GfDraw gf_draw(unsigned int frame, unsigned int d) {
    struct GfDraw q;
    q.x = (d * 37u + (d / 16u) * 5u + frame * 3u) % (GF_SIDE - GF_QUAD + 1u);
    q.y = (d * 11u + (d / 23u) * 7u + frame) % (GF_SIDE - GF_QUAD + 1u);
    // Distinct small multiples of 1/1024: exact in 32-bit floats, all below the background's 1.0.
    q.z = (float)((d * 7919u) % 1000u + 1u) / 1024.0f;
    q.colour[0] = (d * 29u + frame) & 0xFFu;
    q.colour[1] = (d * 53u) & 0xFFu;
    q.colour[2] = (d * 97u + 64u) & 0xFFu;
    q.colour[3] = 64u + (d * 13u) % 128u;
    q.pair = (d / GF_DRAWS_PER_PAIR) % GF_PAIRS;
    q.textured = q.pair & 1u;
    q.texture = d % GF_TEXTURES;
    q.blend = (d / GF_TOGGLE) & 1u;
    q.depth = ((d + GF_TOGGLE / 2u) / GF_TOGGLE) & 1u;
    return q;
}

// Texel (x, y) of texture t as RGBA bytes packed little-endian (r in the low byte).
static inline unsigned int gf_texel(unsigned int t, unsigned int x, unsigned int y) {
    const unsigned int r = (x * 16u + t * 3u) & 0xFFu;
    const unsigned int g = (y * 16u + t * 5u) & 0xFFu;
    const unsigned int b = ((x ^ y ^ t) & 1u) ? 0xE0u : 0x30u;
    return r | g << 8 | b << 16 | 0xFFu << 24;
}

// Byte offset of texel (x, y) in the 1D-thin micro-tiled layout of 32-bit texels: 8x8 micro
// tiles of 256 bytes in rows, inside a tile the element index bits x0 y0 x1 y1 x2 y2.
static inline unsigned long gf_tiled_offset(unsigned int x, unsigned int y, unsigned int pitch) {
    const unsigned int tile = (y / 8u) * (pitch / 8u) + x / 8u;
    const unsigned int element = (x & 1u) | (y & 1u) << 1 | ((x >> 1) & 1u) << 2 |
                                 ((y >> 1) & 1u) << 3 | ((x >> 2) & 1u) << 4 |
                                 ((y >> 2) & 1u) << 5;
    return (unsigned long)tile * 256u + (unsigned long)element * 4u;
}

// The draw's 64-byte constant record as 16 words: the quad's corner and size in NDC (x, y, w,
// h), its depth, three zeros, its colour as floats (unorm / 255), then four spare words.
static inline void gf_record(unsigned int frame, unsigned int d, float* out) {
    const struct GfDraw q = gf_draw(frame, d);
    out[0] = (float)q.x / 128.0f - 1.0f;
    out[1] = (float)q.y / 128.0f - 1.0f;
    out[2] = (float)GF_QUAD / 128.0f;
    out[3] = (float)GF_QUAD / 128.0f;
    out[4] = q.z;
    out[5] = 0.0f;
    out[6] = 0.0f;
    out[7] = 0.0f;
    for (unsigned int i = 0; i < 4; ++i) {
        out[8 + i] = (float)q.colour[i] / 255.0f;
    }
    out[12] = (float)frame;
    out[13] = (float)d;
    out[14] = 0.0f;
    out[15] = 0.0f;
}

static inline unsigned int gf_unorm(float value) {
    if (value <= 0.0f) {
        return 0u;
    }
    if (value >= 1.0f) {
        return 255u;
    }
    return (unsigned int)(value * 255.0f + 0.5f);
}

// The frame drawn on the CPU into `pixels` (GF_SIDE * GF_SIDE words, r in the low byte) with
// `depth` (as many floats) as its depth target.
static inline void gf_reference(unsigned int frame, unsigned int* pixels, float* depth) {
    const unsigned int background = GF_BACKGROUND_R | GF_BACKGROUND_G << 8 |
                                    GF_BACKGROUND_B << 16 | GF_BACKGROUND_A << 24;
    for (unsigned int i = 0; i < GF_SIDE * GF_SIDE; ++i) {
        pixels[i] = background;
        depth[i] = 1.0f;
    }
    for (unsigned int d = 0; d < GF_DRAWS; ++d) {
        const struct GfDraw q = gf_draw(frame, d);
        for (unsigned int y = 0; y < GF_QUAD; ++y) {
            for (unsigned int x = 0; x < GF_QUAD; ++x) {
                const unsigned int at = (q.y + y) * GF_SIDE + q.x + x;
                if (q.depth) {
                    if (!(q.z < depth[at])) {
                        continue;
                    }
                    depth[at] = q.z;
                }
                unsigned int source[4];
                if (q.textured) {
                    const unsigned int texel = gf_texel(q.texture, x, y);
                    source[0] = texel & 0xFFu;
                    source[1] = texel >> 8 & 0xFFu;
                    source[2] = texel >> 16 & 0xFFu;
                    source[3] = q.colour[3];
                } else {
                    for (unsigned int c = 0; c < 4; ++c) {
                        source[c] = q.colour[c];
                    }
                }
                unsigned int out = 0;
                for (unsigned int c = 0; c < 4; ++c) {
                    unsigned int value = source[c];
                    if (q.blend) {
                        // Source alpha over the target, alpha by the same factors.
                        const float a = (float)q.colour[3] / 255.0f;
                        const float s = (float)source[c] / 255.0f;
                        const float t = (float)(pixels[at] >> (8 * c) & 0xFFu) / 255.0f;
                        value = gf_unorm(s * a + t * (1.0f - a));
                    }
                    out |= value << (8 * c);
                }
                pixels[at] = out;
            }
        }
    }
}

// The number of pixels of `pixels` farther than the tolerance from the reference in a channel.
static inline unsigned int gf_mismatches(const unsigned int* pixels,
                                         const unsigned int* reference) {
    unsigned int wrong = 0;
    for (unsigned int i = 0; i < GF_SIDE * GF_SIDE; ++i) {
        for (unsigned int c = 0; c < 4; ++c) {
            const int a = (int)(pixels[i] >> (8 * c) & 0xFFu);
            const int b = (int)(reference[i] >> (8 * c) & 0xFFu);
            if (a - b > GF_TOLERANCE || b - a > GF_TOLERANCE) {
                ++wrong;
                break;
            }
        }
    }
    return wrong;
}

#endif

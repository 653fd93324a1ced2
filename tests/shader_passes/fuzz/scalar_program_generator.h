#pragma once
// Generated GCN programs for the recompiler's fuzz targets and tests: SOP1, SOP2, SOPC and SOPK
// instructions over SGPRs, inline constants, special registers and literals; vector moves, float
// arithmetic, conversions, integer, bit, carry and 16-bit operations in their VOP1, VOP2 and VOP3
// encodings with random source and output modifiers; compares in VOPC and VOP3 form; packed and
// mixed-precision VOP3P operations with random half selections; buffer loads, stores and
// atomics (MUBUF, MTBUF) with random address options, mostly through V#s in the user-data
// registers; LDS and GDS reads, writes, atomics, swizzles and counters (DS) and the lane
// instructions; image instructions (MIMG) with random options, their T#s and S#s mostly in the
// user-data registers; scalar memory loads through V#s and pointers in the user data; a
// geometry stage's emit and cut messages; and scalar branches to instruction starts. Every
// choice comes from a byte source.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace Shader::Test {

// Choices taken from the input bytes; zero once they run out.
class ByteSource {
public:
    ByteSource(const uint8_t* data, size_t size) : data_{data}, size_{size} {}
    uint32_t Byte() {
        return pos_ < size_ ? data_[pos_++] : 0u;
    }
    uint32_t Word() {
        return Byte() | Byte() << 8 | Byte() << 16 | Byte() << 24;
    }
    uint32_t Below(uint32_t n) {
        return (Byte() | Byte() << 8) % n;
    }
    const uint8_t* Rest(size_t* size) const {
        *size = size_ - pos_;
        return data_ + pos_;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A scalar source operand: mostly SGPRs, sometimes inline constants, special registers or a
// literal (which adds a word).
inline uint32_t ScalarSource(ByteSource& in, bool* literal) {
    const uint32_t pick = in.Below(16);
    if (pick < 10) {
        return in.Below(104);
    }
    if (pick < 14) {
        return 128 + in.Below(80); // inline integers and floats
    }
    if (pick == 14) {
        constexpr uint32_t kSpecial[] = {106, 107, 124, 126, 127, 253};
        return kSpecial[in.Below(std::size(kSpecial))];
    }
    *literal = true;
    return 255;
}

// Opcodes of each encoding that the translator handles: a program made of them is a valid
// instruction stream the whole recompile must turn into a module.
constexpr uint32_t kTranslatedSop2[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                        14, 15, 16, 17, 18, 19, 20, 21, 23, 24, 25, 27,
                                        29, 30, 31, 32, 34, 35, 36, 38, 39, 40, 44};
constexpr uint32_t kTranslatedSopk[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kTranslatedSop1[] = {3,  4,  7,  8,  10, 11, 15, 16, 19, 20,
                                        21, 22, 27, 28, 29, 30, 36, 40, 52};

// Vector ALU opcodes the translator handles, by encoding. `wide` marks 64-bit sources.
struct VectorOp {
    uint32_t op;
    bool wide = false;
};
constexpr VectorOp kTranslatedVop2[] = {
    {0},  {3},  {4},  {5},  {6},  {7},  {8},  {9},  {11}, {13}, {14}, {15}, {16}, {17},
    {18}, {19}, {20}, {21}, {22}, {23}, {24}, {25}, {26}, {27}, {28}, {29}, {30}, {31},
    {32}, {33}, {34}, {35}, {36}, {37}, {38}, {39}, {40}, {41}, {42}, {43}, {45}, {46},
    {47}, {48}, {49}, {50}, {51}, {53}, {57}, {58}};
constexpr VectorOp kTranslatedVop1[] = {
    {0},  {1},  {3, true}, {4},  {5},  {6},  {7},  {8},  {10}, {11},       {12},       {13},
    {14}, {15, true},      {16}, {17}, {18}, {19}, {20}, {22}, {26, true}, {32},       {33},
    {34}, {35}, {36},      {37}, {38}, {39}, {40}, {41}, {42}, {43},       {44},       {45},
    {46}, {47, true},      {51}, {53}, {54}, {55}, {56}, {57}, {58}, {59}, {60, true},
    {61, true}, {62, true}, {63}, {64}, {66}, {67}, {68}};
// The opcodes that exist only as VOP3 (fields of 512 and up carry their tenth bit in bit 16).
constexpr VectorOp kTranslatedVop3[] = {
    {320}, {321}, {322}, {323}, {324}, {325}, {326}, {327}, {328}, {329}, {330}, {331},
    {332, true}, {334}, {335}, {337}, {338}, {339}, {340}, {341}, {342}, {343}, {344}, {345},
    {349}, {350}, {353, true}, {354, true}, {355, true}, {356, true}, {357, true}, {359, true},
    {361}, {362}, {363}, {364}, {374, true}, {775}, {776}, {788}, {838}, {839}, {849}, {852},
    {855}, {877}, {879}, {881}, {882}};
// Compares (VOPC fields, also their VOP3 fields); `wide` for the 64-bit ones.
constexpr VectorOp kTranslatedVopc[] = {
    {0},   {1},   {2},   {3},   {4},   {5},   {6},   {8},   {9},   {11},  {12},
    {13},  {14},  {16},  {17},  {18},  {19},  {20},  {21},  {22},  {25},  {26},
    {27},  {28},  {29},  {30},  {32, true}, {33, true}, {34, true}, {35, true},
    {36, true}, {37, true}, {38, true}, {40, true}, {41, true}, {43, true}, {44, true},
    {45, true}, {46, true}, {129}, {130}, {131}, {132}, {133}, {134}, {136}, {145},
    {146}, {147}, {148}, {149}, {150}, {160, true}, {161, true}, {162, true}, {163, true},
    {164, true}, {165, true}, {166, true}, {167, true}, {178, true}, {192}, {193}, {194},
    {195}, {196}, {197}, {198}, {199}, {208}, {209}, {210}, {211}, {212}, {213}, {214},
    {215}, {225, true}, {226, true}, {228, true}, {229, true}, {242, true}, {245, true}};
// Packed and mixed-precision VOP3P opcodes.
constexpr uint32_t kTranslatedVop3p[] = {1,  2,  3,  4,  5,  9,  10, 11, 12,
                                         13, 14, 15, 16, 17, 18, 32, 33, 34};

// A vector source operand (9 bits): VGPRs, SGPRs, inline constants, special registers and, where
// the encoding allows one, a literal. 64-bit sources keep to register pairs, VCC and integers.
inline uint32_t VectorSource(ByteSource& in, bool wide, bool allow_literal, bool* literal) {
    const uint32_t pick = in.Below(16);
    if (pick < 8) {
        return 256 + in.Below(200);
    }
    if (pick < 11) {
        return in.Below(102);
    }
    if (pick < 14) {
        return wide ? 128 + in.Below(81) : (in.Below(2) ? 128 + in.Below(81) : 240 + in.Below(9));
    }
    if (pick == 14 || !allow_literal) {
        constexpr uint32_t kSpecial[] = {106, 107, 124, 126, 127};
        return wide ? 106 : kSpecial[in.Below(std::size(kSpecial))];
    }
    *literal = true;
    return 255;
}

// One vector ALU instruction's words: a VOP1 or VOP2 form, or the VOP3 form of either or of a
// VOP3-only opcode, with abs, neg, clamp and the output multiplier chosen at random.
inline void VectorInstruction(ByteSource& in, std::vector<uint32_t>& words) {
    bool literal = false;
    const uint32_t vdst = in.Below(250);
    // A lane-mask destination or source: an SGPR pair or VCC.
    const auto mask_register = [&] { return in.Below(2) ? 106u : 2 * in.Below(51); };
    switch (in.Below(6)) {
    case 0: { // VOP2
        const VectorOp op = kTranslatedVop2[in.Below(std::size(kTranslatedVop2))];
        const bool needs_k = op.op == 32 || op.op == 33; // MADMK/MADAK carry K
        const uint32_t s0 = VectorSource(in, false, !needs_k, &literal);
        words.push_back(op.op << 25 | vdst << 17 | in.Below(250) << 9 | s0);
        if (literal || needs_k) {
            words.push_back(in.Word());
        }
        return;
    }
    case 1: { // VOP1
        const VectorOp op = kTranslatedVop1[in.Below(std::size(kTranslatedVop1))];
        // Relative reads count from a VGPR.
        const uint32_t s0 = op.op == 67 || op.op == 68 ? 256 + in.Below(200)
                                                       : VectorSource(in, op.wide, true, &literal);
        words.push_back(0x7E000000u | vdst << 17 | op.op << 9 | s0);
        if (literal) {
            words.push_back(in.Word());
        }
        return;
    }
    case 2: { // a compare, VOPC or VOP3
        const VectorOp op = kTranslatedVopc[in.Below(std::size(kTranslatedVopc))];
        if (in.Below(2)) {
            const uint32_t s0 = VectorSource(in, op.wide, true, &literal);
            words.push_back(0x7C000000u | op.op << 17 | in.Below(250) << 9 | s0);
            if (literal) {
                words.push_back(in.Word());
            }
            return;
        }
        const uint32_t s0 = VectorSource(in, op.wide, false, &literal);
        const uint32_t s1 = VectorSource(in, op.wide, false, &literal);
        words.push_back(0xD0000000u | op.op << 17 | in.Below(8) << 8 | mask_register());
        words.push_back(in.Below(8) << 29 | s1 << 9 | s0);
        return;
    }
    case 3: { // VOP3P, with random half selections, negations and clamp
        const uint32_t op = kTranslatedVop3p[in.Below(std::size(kTranslatedVop3p))];
        const uint32_t s0 = VectorSource(in, false, false, &literal);
        const uint32_t s1 = VectorSource(in, false, false, &literal);
        const uint32_t s2 = VectorSource(in, false, false, &literal);
        words.push_back(0xCC000000u | op << 16 | in.Below(2) << 15 | in.Below(2) << 14 |
                        in.Below(8) << 11 | in.Below(8) << 8 | vdst);
        words.push_back(in.Below(8) << 29 | in.Below(4) << 27 | s2 << 18 | s1 << 9 | s0);
        return;
    }
    default: { // VOP3: of a VOP2 (not MADMK/MADAK) or VOP1 opcode, or VOP3-only
        VectorOp op;
        const uint32_t form = in.Below(3);
        if (form == 0) {
            op = kTranslatedVop2[in.Below(std::size(kTranslatedVop2))];
            op.op = 256 + (op.op == 32 || op.op == 33 ? 8 : op.op); // MADMK/MADAK: VOP2 only
        } else if (form == 1) {
            op = kTranslatedVop1[in.Below(std::size(kTranslatedVop1))];
            // V_NOP, the UBYTE conversions and V_FLOOR_F64 have no VOP3 form: V_MOV_B32's.
            const bool vop1_only = op.op == 0 || (op.op >= 17 && op.op <= 20) || op.op == 26;
            op.op = 384 + (vop1_only ? 1 : op.op);
            op.wide = vop1_only ? false : op.wide;
        } else {
            op = kTranslatedVop3[in.Below(std::size(kTranslatedVop3))];
        }
        const uint32_t s0 = op.op == 384 + 67 || op.op == 384 + 68
                                ? 256 + in.Below(200)
                                : VectorSource(in, op.wide, false, &literal);
        const uint32_t s1 = VectorSource(in, op.wide, false, &literal);
        // V_CNDMASK_B32's third source is its lane mask, and so is the carry-in of
        // V_ADDC_U32, V_SUBB_U32 and V_SUBBREV_U32.
        const bool mask_source = op.op == 256 || (op.op >= 256 + 40 && op.op <= 256 + 42);
        const uint32_t s2 =
            mask_source ? mask_register() : VectorSource(in, op.wide, false, &literal);
        const uint32_t abs = in.Below(8), neg = in.Below(8), omod = in.Below(4);
        const uint32_t clamp = in.Below(2);
        words.push_back(0xD0000000u | (op.op & 0x1FF) << 17 | (op.op >> 9) << 16 | clamp << 11 |
                        abs << 8 | vdst);
        words.push_back(neg << 29 | omod << 27 | s2 << 18 | s1 << 9 | s0);
        return;
    }
    }
}

// Buffer opcodes the translator handles: MUBUF loads, stores, atomics and the cache
// invalidations, and every MTBUF opcode.
constexpr uint32_t kTranslatedMubuf[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                         13, 14, 15, 24, 26, 28, 29, 30, 31, 48, 49, 50, 53,
                                         54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 85, 86,
                                         87, 88, 112, 113};

// One MUBUF or MTBUF instruction (two words). Seven in eight take their V# from the user-data
// registers s0-s15; the rest from any aligned SGPR quad.
inline void BufferInstruction(ByteSource& in, std::vector<uint32_t>& words) {
    const uint32_t control = in.Below(2) << 14 | in.Below(2) << 13 | in.Below(2) << 12 |
                             in.Below(4096);
    const uint32_t srsrc = in.Below(8) ? in.Below(4) : in.Below(26);
    const uint32_t pick = in.Below(4);
    const uint32_t soffset = pick == 0   ? in.Below(104)
                             : pick == 1 ? 124 // M0
                                         : 128 + in.Below(81);
    const uint32_t second =
        soffset << 24 | in.Below(2) << 22 | srsrc << 16 | in.Below(250) << 8 | in.Below(254);
    if (in.Below(6) == 0) {
        words.push_back(0xE8000000u | in.Below(8) << 23 | in.Below(16) << 19 | in.Below(8) << 16 |
                        control);
    } else {
        const uint32_t op = kTranslatedMubuf[in.Below(std::size(kTranslatedMubuf))];
        words.push_back(0xE0000000u | op << 18 | control);
    }
    words.push_back(second);
}

// DS opcodes the translator handles: reads and writes of 16, 32 and 64 bits (single and
// two-address), the atomics, compare-stores, the swizzle and the append/consume counters.
constexpr uint32_t kTranslatedDs[] = {0,  1,  3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  14,
                                      15, 16, 31, 32, 33, 39, 40, 41, 42, 43,  48,  53,  54,
                                      55, 56, 60, 61, 62, 64, 77, 78, 79, 80, 112, 118, 119, 120};

// One DS instruction (two words, the GDS bit one time in four), or one of the lane
// instructions: V_READFIRSTLANE_B32, V_READLANE_B32 (a VGPR source, the lane from an SGPR or
// an inline integer) and V_WRITELANE_B32.
inline void DataShareInstruction(ByteSource& in, std::vector<uint32_t>& words) {
    switch (in.Below(5)) {
    case 0: // V_READFIRSTLANE_B32
        words.push_back(0x7E000000u | in.Below(102) << 17 | 2u << 9 | (256 + in.Below(250)));
        return;
    case 1: { // V_READLANE_B32
        const uint32_t lane = in.Below(2) ? in.Below(102) : 128 + in.Below(65);
        words.push_back(1u << 25 | in.Below(102) << 17 | lane << 9 | (256 + in.Below(250)));
        return;
    }
    case 2: { // V_WRITELANE_B32
        bool literal = false;
        const uint32_t lane = in.Below(2) ? in.Below(102) : 128 + in.Below(65);
        uint32_t source = ScalarSource(in, &literal);
        if (literal) {
            source = 128; // the VOP2 form here carries no literal
        }
        words.push_back(2u << 25 | in.Below(250) << 17 | lane << 9 | source);
        return;
    }
    default: {
        const uint32_t op = kTranslatedDs[in.Below(std::size(kTranslatedDs))];
        const uint32_t gds = in.Below(4) == 0 ? 1 : 0;
        words.push_back(0xD8000000u | op << 18 | gds << 17 | in.Below(256) << 8 | in.Below(256));
        words.push_back(in.Below(250) << 24 | in.Below(250) << 16 | in.Below(250) << 8 |
                        in.Below(250));
        return;
    }
    }
}

// Image opcodes the translator handles (MIMG opcode fields): loads, stores, the size query,
// atomics, sampling, gathers and the level-of-detail query.
constexpr uint32_t kTranslatedMimg[] = {0,  1,  8,  9,  14, 15, 16, 17, 20, 21, 22, 23, 24, 25,
                                        26, 27, 28, 30, 31, 32, 34, 36, 37, 39, 40, 47, 48, 50,
                                        52, 53, 55, 56, 63, 64, 68, 71, 72, 79, 80, 87, 88, 95,
                                        96, 104};

// One MIMG instruction (two words) with random DMASK, UNORM, GLC, DA and R128 bits. Its T# and
// S# are user-data registers (s0-s7 or s4-s11, and one of the four S# quads) nine in ten times.
inline void ImageInstruction(ByteSource& in, std::vector<uint32_t>& words) {
    const uint32_t op = kTranslatedMimg[in.Below(std::size(kTranslatedMimg))];
    const bool gather = op >= 64 && op < 96;
    // Gathers want one DMASK bit (other masks are refused with a stop); any mask otherwise.
    const uint32_t dmask = gather && in.Below(8) ? 1u << in.Below(4) : in.Below(16);
    const uint32_t control = dmask << 8 | in.Below(2) << 12 | in.Below(2) << 13 |
                             in.Below(2) << 14 | in.Below(2) << 15;
    const bool user = in.Below(10) != 0;
    const uint32_t srsrc = user ? in.Below(3) : in.Below(25);
    const uint32_t ssamp = user ? in.Below(4) : in.Below(26);
    words.push_back(0xF0000000u | op << 18 | control);
    words.push_back(ssamp << 21 | srsrc << 16 | in.Below(240) << 8 | in.Below(240));
}

// A pixel or vertex stage's input and output: VINTRP (P1, P2, MOV over parameters 0-31) or EXP
// to a render target (sometimes compressed), the depth, a position, a parameter or null. Without
// `interpolation` (a vertex stage, which has no parameters to read) only EXP.
inline void StageIoInstruction(ByteSource& in, std::vector<uint32_t>& words,
                               bool interpolation = true) {
    if (in.Below(2) == 0 && interpolation) {
        const uint32_t op = in.Below(3);
        const uint32_t vsrc = op == 2 ? in.Below(3) : in.Below(16);
        words.push_back(0xC8000000u | in.Below(64) << 18 | op << 16 | in.Below(32) << 10 |
                        in.Below(4) << 8 | vsrc);
        return;
    }
    constexpr uint32_t kTargets[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 32, 33, 63};
    const uint32_t target = kTargets[in.Below(std::size(kTargets))];
    const uint32_t compressed = target <= 8 && in.Below(3) == 0;
    words.push_back(0xF8000000u | in.Below(2) << 12 | in.Below(2) << 11 | compressed << 10 |
                    target << 4 | in.Below(16));
    words.push_back(in.Below(256) | in.Below(256) << 8 | in.Below(256) << 16 | in.Below(256) << 24);
}

// S_BUFFER_LOAD_DWORD (to X8) through a V# of the user data, or S_LOAD_DWORD (to X8) through
// a pointer pair of it, into SGPRs 16-95.
inline void ScalarMemoryInstruction(ByteSource& in, std::vector<uint32_t>& words) {
    const bool buffer = in.Below(2) == 0;
    const uint32_t op = (buffer ? 8u : 0u) + in.Below(4);
    const uint32_t sbase = buffer ? in.Below(4) * 2 : in.Below(8); // in SGPR pairs
    const uint32_t sdst = 16 + 8 * in.Below(10);
    words.push_back(0xC0000000u | op << 22 | sdst << 15 | sbase << 9 | 1u << 8 | in.Below(64));
}

// S_SENDMSG of a geometry stage: emit, cut or both on stream 0, now and then GS_DONE.
inline void GsMessageInstruction(ByteSource& in, std::vector<uint32_t>& words) {
    const uint32_t message = in.Below(8) == 0 ? 3u : 2u;
    const uint32_t op = message == 3 ? 0u : 1u + in.Below(3);
    words.push_back(0xBF900000u | op << 4 | message);
}

struct Generated {
    std::vector<uint32_t> words;
    std::vector<uint32_t> starts; // byte address of each instruction
};

// s_branch, s_cbranch_scc0/scc1/vccz/vccnz/execz/execnz.
constexpr uint32_t kBranchFields[] = {2, 4, 5, 6, 7, 8, 9};

// `with_buffers` mixes buffer instructions in (one pick in eleven); `with_data_share` data-share
// and lane instructions, `with_images` image instructions and `with_stage_io` EXP and VINTRP add
// one more pick each (VINTRP only `with_interpolation`), as do `with_scalar_memory` and
// `with_gs_messages`.
inline Generated Generate(ByteSource& in, bool translated_only = false,
                          bool with_buffers = false, bool with_data_share = false,
                          bool with_images = false, bool with_stage_io = false,
                          bool with_interpolation = true, bool with_scalar_memory = false,
                          bool with_gs_messages = false) {
    Generated g;
    g.words = {0xBEEB03FFu, 0x1234u};
    g.starts = {0};
    std::vector<size_t> branches;
    const uint32_t count = 1 + in.Below(96);
    for (uint32_t i = 0; i < count; ++i) {
        g.starts.push_back(static_cast<uint32_t>(g.words.size() * 4));
        bool literal = false;
        uint32_t literal_word = 0;
        uint32_t families[6];
        uint32_t family_count = 0;
        for (const auto& [on, pick] :
             {std::pair{with_buffers, 10u}, std::pair{with_data_share, 11u},
              std::pair{with_images, 12u}, std::pair{with_stage_io, 13u},
              std::pair{with_scalar_memory, 14u}, std::pair{with_gs_messages, 15u}}) {
            if (on) {
                families[family_count++] = pick;
            }
        }
        uint32_t pick = in.Below(10 + family_count);
        if (pick >= 10) {
            pick = families[pick - 10];
        }
        switch (pick) {
        case 0:
        case 1:
        case 2: { // SOP2
            const uint32_t op = translated_only
                                    ? kTranslatedSop2[in.Below(std::size(kTranslatedSop2))]
                                    : in.Below(45);
            const uint32_t sdst = in.Below(104);
            const uint32_t s0 = ScalarSource(in, &literal);
            const uint32_t s1 = literal ? in.Below(104) : ScalarSource(in, &literal);
            g.words.push_back(0x80000000u | op << 23 | sdst << 16 | s1 << 8 | s0);
            break;
        }
        case 3: { // SOP1
            const uint32_t op = translated_only
                                    ? kTranslatedSop1[in.Below(std::size(kTranslatedSop1))]
                                    : 3 + in.Below(50);
            const uint32_t sdst = in.Below(104);
            g.words.push_back(0xBE800000u | sdst << 16 | op << 8 | ScalarSource(in, &literal));
            break;
        }
        case 4: { // SOPC
            const uint32_t op = in.Below(translated_only ? 16 : 17);
            const uint32_t s0 = ScalarSource(in, &literal);
            const uint32_t s1 = literal ? in.Below(104) : ScalarSource(in, &literal);
            g.words.push_back(0xBF000000u | op << 16 | s1 << 8 | s0);
            break;
        }
        case 5: { // SOPK
            const uint32_t op = translated_only
                                    ? kTranslatedSopk[in.Below(std::size(kTranslatedSopk))]
                                    : in.Below(16);
            g.words.push_back(0xB0000000u | op << 23 | in.Below(104) << 16 | (in.Word() & 0xFFFF));
            break;
        }
        case 6:
        case 7: // vector ALU
            VectorInstruction(in, g.words);
            break;
        case 10:
            BufferInstruction(in, g.words);
            break;
        case 11:
            DataShareInstruction(in, g.words);
            break;
        case 12:
            ImageInstruction(in, g.words);
            break;
        case 13:
            StageIoInstruction(in, g.words, with_interpolation);
            break;
        case 14:
            ScalarMemoryInstruction(in, g.words);
            break;
        case 15:
            GsMessageInstruction(in, g.words);
            break;
        default: // a branch, its target filled in below
            branches.push_back(g.words.size());
            g.words.push_back(0xBF800000u | kBranchFields[in.Below(std::size(kBranchFields))]
                                                << 16);
            break;
        }
        if (literal) {
            literal_word = in.Word();
            g.words.push_back(literal_word);
        }
    }
    g.words.push_back(0xBF810000u); // s_endpgm
    g.starts.push_back(static_cast<uint32_t>((g.words.size() - 1) * 4));
    for (const size_t at : branches) {
        const uint32_t target = g.starts[in.Below(static_cast<uint32_t>(g.starts.size()))];
        const auto simm = static_cast<uint16_t>(
            (static_cast<int32_t>(target) - static_cast<int32_t>(at * 4) - 4) / 4);
        g.words[at] |= simm;
    }
    return g;
}

} // namespace Shader::Test

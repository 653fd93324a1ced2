// Buffer instruction translation: MUBUF and MTBUF words from llvm-mc-14 (bonaire), decoded and
// translated, with the block's IR compared as text and the buffer operation's option word
// checked bit for bit. The V# is s[8:11] throughout.
#include <optional>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/opcodes.h"
#include "tests/support/gpu_log_capture.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

// Feeds encoded buffer instructions through the decoder and the translator and compares what lands
// in the IR block with hand-written expectations. A table covers the forms that translate,
// matching the whole block as text and the option word of its buffer operation as a number. Other
// tests take forms that must be refused with the failure flag set and the block left empty, and a
// resource operand so high that translation must abort. The looping tests share one translator and
// block, so each case has to call Reset and clear the failure flag before it translates.
constexpr std::optional<uint32_t> kNoFlags{};

// One row of the translation table: the encoded input and the two results checked separately,
// because the option word does not appear in the IR text.
struct BufferCase {
    // The assembly form of the words. It is used only to label a failing check, so changing it
    // does not change what is tested.
    const char* name;
    // The two dwords of the instruction. In the second, the low byte is the address VGPR, the next
    // byte the data VGPR, bits 16 to 20 the resource in units of four SGPRs, and the top byte the
    // scalar offset. 0x03020502 therefore reads as v2, v5, s[8:11] and s3, while a top byte of
    // 0x80 is the inline constant 0.
    std::vector<uint32_t> words;
    // The option word: bit 0 is IDXEN, bit 1 OFFEN, bits 2 to 13 the immediate offset, bit 14 SLC,
    // bit 15 GLC, and bit 16 is set on the format forms. For MTBUF, DFMT follows from bit 17 and
    // NFMT from bit 21. Offset 16 with OFFEN gives 16 * 4 + 2 = 0x42; dfmt 14, nfmt 4 and offset 8
    // give 0x10000 + (14 << 17) + (4 << 21) + 0x20 = 0x9D0020. An empty optional means the block
    // holds no buffer operation, which is different from a word of 0.
    std::optional<uint32_t> flags;
    // The complete block, with instructions joined by "; ". Values are numbered in emission order,
    // and instructions without a result, such as SetVectorRegister, take no number. The match is
    // exact, so merely emitting the address after the resource would renumber the values and fail
    // nearly all rows.
    std::string ir;
};

// Adds decoding and option word lookup to the shared fixture, which supplies the translator t, the
// block, the info record and Text().
struct BufferTranslate : TranslatorFixture {
    // Decodes the first instruction in the words. Slice and decoder are built anew on each call,
    // so no read position carries over from one case to the next.
    GcnInstruction Decode(const std::vector<uint32_t>& words) {
        GcnCodeSlice slice{words};
        GcnDecoder decoder;
        return decoder.decodeInstruction(slice);
    }
    // The flags word of the block's buffer load, store or atomic.
    std::optional<uint32_t> BufferFlags() const {
        // Stops at the first match, which is enough because the blocks tested here hold at most
        // one buffer operation. A block with two would have only the first one checked.
        for (const IR::Inst& inst : *block) {
            const std::string_view name = IR::NameOf(inst.GetOpcode());
            // Prefixes cover the width and format variants, such as LoadBufferU8, LoadBufferU32x3
            // and LoadBufferFormatF32. An operation named outside these three prefixes would come
            // back as having no flags and fail even against an expected 0x0.
            if (name.starts_with("LoadBuffer") || name.starts_with("StoreBuffer") ||
                name.starts_with("BufferAtomic")) {
                return static_cast<uint32_t>(inst.Flags());
            }
        }
        // Reached for the cache invalidation rows, whose block is a lone DeviceMemoryBarrier, and
        // equal to their kNoFlags.
        return std::nullopt;
    }
};

// Runs each row through decoding and translation and checks the failure flag, the IR text and the
// option word. Rows share the setup of address and resource, so a change there shows up across the
// table, while a change to one opcode's data handling shows up in its own row.
TEST_F(BufferTranslate, AddressesOptionsDataAndAtomics) {
    // The address is always three words: index, offset register, scalar offset, with 0 for each
    // unused one. With both IDXEN and OFFEN the index comes from v2 and the offset from v3; with
    // OFFEN alone the offset comes from v2. The immediate offset is never added in the IR and
    // travels only in the option word. Format stores fill absent components with 0, narrow loads
    // differ only in the widening conversion, and atomics write their result back only with GLC.
    const BufferCase cases[] = {
        {"buffer_load_dword v5, off, s[8:11], 0",
         {0xE0300000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = LoadBufferU32 %5, %0; SetVectorRegister VGPR5, %6"},
        {"buffer_load_dword v5, v2, s[8:11], s3 idxen",
         {0xE0302000, 0x03020502},
         0x1,
         "%0 = GetVectorRegister VGPR2; %1 = GetScalarRegister SGPR3; "
         "%2 = CompositeConstructU32x3 %0, #0, %1; %3 = GetScalarRegister SGPR8; "
         "%4 = GetScalarRegister SGPR9; %5 = GetScalarRegister SGPR10; "
         "%6 = GetScalarRegister SGPR11; %7 = CompositeConstructU32x4 %3, %4, %5, %6; "
         "%8 = LoadBufferU32 %7, %2; SetVectorRegister VGPR5, %8"},
        {"buffer_load_dword v5, v2, s[8:11], 0 offen offset:16",
         {0xE0301010, 0x80020502},
         0x42,
         "%0 = GetVectorRegister VGPR2; %1 = CompositeConstructU32x3 #0, %0, #0; "
         "%2 = GetScalarRegister SGPR8; %3 = GetScalarRegister SGPR9; "
         "%4 = GetScalarRegister SGPR10; %5 = GetScalarRegister SGPR11; "
         "%6 = CompositeConstructU32x4 %2, %3, %4, %5; %7 = LoadBufferU32 %6, %1; "
         "SetVectorRegister VGPR5, %7"},
        {"buffer_load_dword v5, v[2:3], s[8:11], 0 idxen offen",
         {0xE0303000, 0x80020502},
         0x3,
         "%0 = GetVectorRegister VGPR2; %1 = GetVectorRegister VGPR3; "
         "%2 = CompositeConstructU32x3 %0, %1, #0; %3 = GetScalarRegister SGPR8; "
         "%4 = GetScalarRegister SGPR9; %5 = GetScalarRegister SGPR10; "
         "%6 = GetScalarRegister SGPR11; %7 = CompositeConstructU32x4 %3, %4, %5, %6; "
         "%8 = LoadBufferU32 %7, %2; SetVectorRegister VGPR5, %8"},
        {"buffer_load_dword v5, off, s[8:11], 0 offset:4095 glc slc",
         {0xE0304FFF, 0x80420500},
         0xFFFC,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = LoadBufferU32 %5, %0; SetVectorRegister VGPR5, %6"},
        {"buffer_load_format_xy v[5:6], v2, s[8:11], 0 idxen",
         {0xE0042000, 0x80020502},
         0x10001,
         "%0 = GetVectorRegister VGPR2; %1 = CompositeConstructU32x3 %0, #0, #0; "
         "%2 = GetScalarRegister SGPR8; %3 = GetScalarRegister SGPR9; "
         "%4 = GetScalarRegister SGPR10; %5 = GetScalarRegister SGPR11; "
         "%6 = CompositeConstructU32x4 %2, %3, %4, %5; %7 = LoadBufferFormatF32 %6, %1; "
         "%8 = CompositeExtractF32x4 %7, #0; %9 = BitCastU32F32 %8; "
         "SetVectorRegister VGPR5, %9; %10 = CompositeExtractF32x4 %7, #1; "
         "%11 = BitCastU32F32 %10; SetVectorRegister VGPR6, %11"},
        {"tbuffer_load_format_x v5, off, s[8:11], 0 dfmt:4, nfmt:7",
         {0xEBA00000, 0x80020500},
         0xE90000,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = LoadBufferFormatF32 %5, %0; %7 = CompositeExtractF32x4 %6, #0; "
         "%8 = BitCastU32F32 %7; SetVectorRegister VGPR5, %8"},
        {"buffer_store_format_x v5, off, s[8:11], 0",
         {0xE0100000, 0x80020500},
         0x10000,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = BitCastF32U32 %6; "
         "%8 = CompositeConstructF32x4 %7, #0, #0, #0; StoreBufferFormatF32 %5, %0, %8"},
        {"buffer_load_dwordx3 v[5:7], off, s[8:11], 0",
         {0xE03C0000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = LoadBufferU32x3 %5, %0; %7 = CompositeExtractU32x3 %6, #0; "
         "SetVectorRegister VGPR5, %7; %8 = CompositeExtractU32x3 %6, #1; "
         "SetVectorRegister VGPR6, %8; %9 = CompositeExtractU32x3 %6, #2; "
         "SetVectorRegister VGPR7, %9"},
        {"buffer_store_dwordx2 v[5:6], off, s[8:11], 0",
         {0xE0740000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = GetVectorRegister VGPR6; "
         "%8 = CompositeConstructU32x2 %6, %7; StoreBufferU32x2 %5, %0, %8"},
        {"buffer_store_dword v5, off, s[8:11], 0",
         {0xE0700000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; StoreBufferU32 %5, %0, %6"},
        {"buffer_load_ubyte v5, off, s[8:11], 0",
         {0xE0200000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = LoadBufferU8 %5, %0; %7 = ConvertU32U8 %6; SetVectorRegister VGPR5, %7"},
        {"buffer_load_sbyte v5, off, s[8:11], 0",
         {0xE0240000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = LoadBufferU8 %5, %0; %7 = ConvertS32S8 %6; SetVectorRegister VGPR5, %7"},
        {"buffer_load_ushort v5, off, s[8:11], 0",
         {0xE0280000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = LoadBufferU16 %5, %0; %7 = ConvertU32U16 %6; SetVectorRegister VGPR5, %7"},
        {"buffer_load_sshort v5, off, s[8:11], 0",
         {0xE02C0000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = LoadBufferU16 %5, %0; %7 = ConvertS32S16 %6; SetVectorRegister VGPR5, %7"},
        {"buffer_store_byte v5, off, s[8:11], 0",
         {0xE0600000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = ConvertU8U32 %6; StoreBufferU8 %5, %0, %7"},
        {"buffer_store_short v5, off, s[8:11], 0",
         {0xE0680000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = ConvertU16U32 %6; StoreBufferU16 %5, %0, %7"},
        {"buffer_atomic_add v5, off, s[8:11], 0",
         {0xE0C80000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = BufferAtomicIAdd32 %5, %0, %6"},
        {"buffer_atomic_add v5, off, s[8:11], 0 glc",
         {0xE0C84000, 0x80020500},
         0x8000,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = BufferAtomicIAdd32 %5, %0, %6; "
         "SetVectorRegister VGPR5, %7"},
        {"buffer_atomic_cmpswap v[5:6], off, s[8:11], 0 glc",
         {0xE0C44000, 0x80020500},
         0x8000,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = GetVectorRegister VGPR6; "
         "%8 = BufferAtomicCmpSwap32 %5, %0, %6, %7; SetVectorRegister VGPR5, %8"},
        {"buffer_atomic_inc v5, off, s[8:11], 0 glc",
         {0xE0F04000, 0x80020500},
         0x8000,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = BufferAtomicInc32 %5, %0, %6; "
         "SetVectorRegister VGPR5, %7"},
        {"buffer_atomic_fmax v5, off, s[8:11], 0 glc",
         {0xE1004000, 0x80020500},
         0x8000,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = BitCastF32U32 %6; "
         "%8 = BufferAtomicFMax32 %5, %0, %7; %9 = BitCastU32F32 %8; "
         "SetVectorRegister VGPR5, %9"},
        {"buffer_atomic_umax_x2 v[5:6], off, s[8:11], 0 glc",
         {0xE1604000, 0x80020500},
         0x8000,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = GetVectorRegister VGPR6; "
         "%8 = CompositeConstructU32x2 %6, %7; %9 = PackUint2x32 %8; "
         "%10 = BufferAtomicUMax64 %5, %0, %9; %11 = UnpackUint2x32 %10; "
         "%12 = CompositeExtractU32x2 %11, #0; SetVectorRegister VGPR5, %12; "
         "%13 = CompositeExtractU32x2 %11, #1; SetVectorRegister VGPR6, %13"},
        {"buffer_atomic_smin_x2 v[5:6], off, s[8:11], 0",
         {0xE1540000, 0x80020500},
         0x0,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = GetVectorRegister VGPR6; "
         "%8 = CompositeConstructU32x2 %6, %7; %9 = PackUint2x32 %8; "
         "%10 = BufferAtomicSMin64 %5, %0, %9"},
        {"buffer_wbinvl1",
         {0xE1C40000, 0x00000000},
         kNoFlags,
         "DeviceMemoryBarrier"},
        {"buffer_wbinvl1_vol",
         {0xE1C00000, 0x00000000},
         kNoFlags,
         "DeviceMemoryBarrier"},
        {"buffer_load_dword v5, off, s[8:11], m0",
         {0xE0300000, 0x7C020500},
         0x0,
         "%0 = GetM0; %1 = CompositeConstructU32x3 #0, #0, %0; %2 = GetScalarRegister SGPR8; "
         "%3 = GetScalarRegister SGPR9; %4 = GetScalarRegister SGPR10; "
         "%5 = GetScalarRegister SGPR11; %6 = CompositeConstructU32x4 %2, %3, %4, %5; "
         "%7 = LoadBufferU32 %6, %1; SetVectorRegister VGPR5, %7"},
        {"tbuffer_store_format_xy v[5:6], off, s[8:11], 0 dfmt:14, nfmt:4 offset:8",
         {0xEA750008, 0x80020500},
         0x9D0020,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = BitCastF32U32 %6; %8 = GetVectorRegister VGPR6; "
         "%9 = BitCastF32U32 %8; %10 = CompositeConstructF32x4 %7, %9, #0, #0; "
         "StoreBufferFormatF32 %5, %0, %10"},
        {"buffer_atomic_fcmpswap v[5:6], off, s[8:11], 0 glc",
         {0xE0F84000, 0x80020500},
         0x8000,
         "%0 = CompositeConstructU32x3 #0, #0, #0; %1 = GetScalarRegister SGPR8; "
         "%2 = GetScalarRegister SGPR9; %3 = GetScalarRegister SGPR10; "
         "%4 = GetScalarRegister SGPR11; %5 = CompositeConstructU32x4 %1, %2, %3, %4; "
         "%6 = GetVectorRegister VGPR5; %7 = BitCastF32U32 %6; %8 = GetVectorRegister VGPR6; "
         "%9 = BitCastF32U32 %8; %10 = BufferAtomicFCmpSwap32 %5, %0, %7, %9; "
         "%11 = BitCastU32F32 %10; SetVectorRegister VGPR5, %11"},
    };
    // The checks in this loop are all EXPECT, so one bad row does not hide the rows after it.
    for (const BufferCase& c : cases) {
        // Needed before each row: the expected text starts at %0 and describes the whole block, so
        // instructions left from the previous row would break the match.
        Reset();
        // Cleared explicitly so that a failure in one row is not reported again under the name of
        // the next.
        info.translation_failed = false;
        // Goes through the general TranslateInstruction entry, so the route from a decoded
        // instruction to its buffer handler is exercised too, unlike the image tests, which call
        // EmitVectorMemory directly.
        t->TranslateInstruction(Decode(c.words));
        EXPECT_FALSE(info.translation_failed) << c.name;
        EXPECT_EQ(Text(), c.ir) << c.name;
        // Compares two optionals: empty equals only empty, so a row expecting 0x0 fails if no
        // buffer operation was emitted at all.
        EXPECT_EQ(BufferFlags(), c.flags) << c.name;
    }
}

// The forms left unsupported are reported and emit nothing.
TEST_F(BufferTranslate, UnsupportedFormsAreLoggedAsMissing) {
    // Near neighbours of forms that do translate: 32-bit add works but its x2 form does not, and
    // umax_x2 works while swap_x2 does not. A form that gains support will fail here and belongs
    // in the table above, with its IR and option word.
    const struct {
        const char* name;
        std::vector<uint32_t> words;
    } cases[] = {
        {"buffer_atomic_sub v5, off, s[8:11], 0", {0xE0CC0000, 0x80020500}},
        {"buffer_atomic_swap_x2 v[5:6], off, s[8:11], 0", {0xE1400000, 0x80020500}},
        {"buffer_atomic_add_x2 v[5:6], off, s[8:11], 0 glc", {0xE1484000, 0x80020500}},
    };
    for (const auto& c : cases) {
        Reset();
        info.translation_failed = false;
        t->TranslateInstruction(Decode(c.words));
        // The flag and the empty block are checked together. The flag alone would still pass if
        // address or resource reads had been emitted before the refusal.
        EXPECT_TRUE(info.translation_failed) << c.name;
        EXPECT_EQ(Text(), "") << c.name;
    }
}

// ADDR64 takes a 64-bit address from v[2:3] in place of index and offset: every buffer form
// with it is refused by name with its byte offset, and nothing is emitted that would read the
// V# base at offset 0 instead.
TEST_F(BufferTranslate, Addr64FormsAreRefusedByName) {
    // A load, a store, a typed load and an atomic, so that the refusal is seen for each kind of
    // buffer access. ADDR64 is bit 15 of the first dword: 0xE0308000 is the plain load 0xE0300000
    // with 0x8000 added.
    const struct {
        const char* name;
        std::vector<uint32_t> words;
        // The opcode name that the logged message has to begin with.
        const char* opcode;
    } cases[] = {
        {"buffer_load_dword v5, v[2:3], s[8:11], 0 addr64", {0xE0308000, 0x80020502},
         "BUFFER_LOAD_DWORD"},
        {"buffer_store_dword v5, v[2:3], s[8:11], 0 addr64 offset:8", {0xE0708008, 0x80020502},
         "BUFFER_STORE_DWORD"},
        {"tbuffer_load_format_x v5, v[2:3], s[8:11], 0 format:[32,UINT] addr64",
         {0xEA208000, 0x80020502}, "TBUFFER_LOAD_FORMAT_X"},
        {"buffer_atomic_add v5, v[2:3], s[8:11], 0 addr64 glc", {0xE0C8C000, 0x80020502},
         "BUFFER_ATOMIC_ADD"},
    };
    for (const auto& c : cases) {
        Reset();
        info.translation_failed = false;
        // Must exist before the translation so that the error is recorded. It lives for one pass
        // of the loop, which gives each case its own capture.
        const TestSupport::GpuLogCapture capture{nullptr};
        // An arbitrary non-zero position, so the offset in the message can be told apart from a
        // default of 0. It has to be set before translating, since the message is produced during
        // that call.
        t->inst_pc = 0x24;
        t->TranslateInstruction(Decode(c.words));
        const auto lines = TestSupport::GpuLogCapture::Take();
        EXPECT_TRUE(info.translation_failed) << c.name;
        EXPECT_EQ(Text(), "") << c.name;
        // ASSERT rather than EXPECT, because the checks below index lines[0]. It also requires the
        // refusal to be logged exactly once. A failure here leaves the whole test, including the
        // remaining cases.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, GpuLogLevel::Error) << c.name;
        // The " (" after the name makes the match exact: without it, BUFFER_LOAD_DWORD would also
        // accept a message about BUFFER_LOAD_DWORDX2.
        EXPECT_TRUE(lines[0].message.starts_with(std::string(c.opcode) + " (")) << lines[0].message;
        EXPECT_NE(lines[0].message.find("with ADDR64"), std::string::npos) << lines[0].message;
        EXPECT_NE(lines[0].message.find("at byte offset 0x24"), std::string::npos) << "[" << lines[0].message << "]"
            << lines[0].message;
    }
    // The same load without ADDR64 is translated.
    Reset();
    info.translation_failed = false;
    // The first case's words with only bit 15 cleared, which ties the refusals above to ADDR64 and
    // not to the opcode or its operands.
    t->TranslateInstruction(Decode({0xE0300000, 0x80020502}));
    EXPECT_FALSE(info.translation_failed);
    // Only the presence of a buffer operation matters here; its exact IR is covered by the table
    // test.
    EXPECT_TRUE(BufferFlags().has_value());
}

// s[124:127] runs past the last scalar register.
TEST_F(BufferTranslate, ResourcePastTheLastScalarRegisterStops) {
    // The resource field counts groups of four registers: 2 gives s8 in the other tests, and 31
    // gives 31 * 4 = 124.
    const std::vector<uint32_t> words{0xE0300000, 0x801F0500}; // SRSRC 31
    // The statement runs in a child process, so the abort does not end the test run. The child has
    // to die and its error output has to contain this text, so rewording the assertion message
    // breaks the test.
    EXPECT_DEATH(t->TranslateInstruction(Decode(words)), "Overflow on register arithmetic");
}

} // namespace
} // namespace Shader::Test

// Data-share and lane instruction translation: DS and VOP words from llvm-mc-14 (bonaire),
// decoded and translated, with the block's IR compared as text.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/decode.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

// Checks the IR text that data-share and lane instructions turn into. A case pairs machine words
// with expected text; the fixture decodes the words, resets the translator, translates one
// instruction and reads the block back, so value numbers start at %0. Settings on info must be in
// place before the translation, and settings on t must follow Reset. A form without a translation
// raises info.translation_failed, while an invalid one ends the process with code 23 and is
// therefore checked as a death test.
struct DsCase {
    const char* name;
    std::vector<uint32_t> words;
    std::string ir;
};

struct DataShareTranslate : TranslatorFixture {
    GcnInstruction Decode(const std::vector<uint32_t>& words) {
        GcnCodeSlice slice{words};
        GcnDecoder decoder;
        return decoder.decodeInstruction(slice);
    }
    std::string Translate(const std::vector<uint32_t>& words) {
        Reset();
        t->TranslateInstruction(Decode(words));
        return Text();
    }
    void ExpectCases(std::initializer_list<DsCase> cases) {
        for (const DsCase& c : cases) {
            // The flag lives in info and is cleared by hand, so that a failure is charged to the
            // case that raised it.
            info.translation_failed = false;
            EXPECT_EQ(Translate(c.words), c.ir) << c.name;
            EXPECT_FALSE(info.translation_failed) << c.name;
        }
    }
};

// With ST64 and 32-bit elements, offset 3 becomes 3 * 4 * 64 = 768; a 64-bit pair form turns 2
// into 2 * 8 = 16; single-address forms use the byte offset as it stands. The base register is
// read once, as %0, so a read whose destination overlaps the address register still computes its
// second address from the old value. 64-bit values span two consecutive registers, low half first.
TEST_F(DataShareTranslate, ReadsAndWritesWithTheirOffsetsAndWidths) {
    ExpectCases({
        // Two-address forms scale each offset by the element size, ST64 by 64 more.
        {"ds_write2st64_b32 v1, v2, v3 offset0:1 offset1:2",
         {0xD83C0201, 0x00030201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #256; %2 = GetVectorRegister VGPR2; "
         "WriteSharedU32 %1, %2; %3 = IAdd32 %0, #512; %4 = GetVectorRegister VGPR3; "
         "WriteSharedU32 %3, %4"},
        {"ds_write2_b64 v1, v[2:3], v[4:5] offset0:1 offset1:2",
         {0xD9380201, 0x00040201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #8; %2 = GetVectorRegister VGPR2; "
         "%3 = GetVectorRegister VGPR3; %4 = CompositeConstructU32x2 %2, %3; "
         "%5 = PackUint2x32 %4; WriteSharedU64 %1, %5; %6 = IAdd32 %0, #16; "
         "%7 = GetVectorRegister VGPR4; %8 = GetVectorRegister VGPR5; "
         "%9 = CompositeConstructU32x2 %7, %8; %10 = PackUint2x32 %9; WriteSharedU64 %6, %10"},
        {"ds_read2st64_b32 v[4:5], v1 offset0:1 offset1:3",
         {0xD8E00301, 0x04000001},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #256; %2 = LoadSharedU32 %1; "
         "SetVectorRegister VGPR4, %2; %3 = IAdd32 %0, #768; %4 = LoadSharedU32 %3; "
         "SetVectorRegister VGPR5, %4"},
        // Four registers: the first pair from offset 8, the second from offset 16.
        {"ds_read2_b64 v[4:7], v1 offset0:1 offset1:2",
         {0xD9DC0201, 0x04000001},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #8; %2 = LoadSharedU64 %1; "
         "%3 = UnpackUint2x32 %2; %4 = CompositeExtractU32x2 %3, #0; "
         "SetVectorRegister VGPR4, %4; %5 = CompositeExtractU32x2 %3, #1; "
         "SetVectorRegister VGPR5, %5; %6 = IAdd32 %0, #16; %7 = LoadSharedU64 %6; "
         "%8 = UnpackUint2x32 %7; %9 = CompositeExtractU32x2 %8, #0; "
         "SetVectorRegister VGPR6, %9; %10 = CompositeExtractU32x2 %8, #1; "
         "SetVectorRegister VGPR7, %10"},
        {"ds_read_u16 v4, v1 offset:6",
         {0xD8F00006, 0x04000001},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #6; %2 = LoadSharedU16 %1; "
         "%3 = ConvertU32U16 %2; SetVectorRegister VGPR4, %3"},
        {"ds_write_b16 v1, v2 offset:2",
         {0xD87C0002, 0x00000201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #2; %2 = GetVectorRegister VGPR2; "
         "%3 = ConvertU16U32 %2; WriteSharedU16 %1, %3"},
        {"ds_read_b64 v[4:5], v1 offset:16",
         {0xD9D80010, 0x04000001},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #16; %2 = LoadSharedU64 %1; "
         "%3 = UnpackUint2x32 %2; %4 = CompositeExtractU32x2 %3, #0; "
         "SetVectorRegister VGPR4, %4; %5 = CompositeExtractU32x2 %3, #1; "
         "SetVectorRegister VGPR5, %5"},
    });
}

// The rtn forms end with SetVectorRegister, while the others leave the atomic's result unused. An
// offset of 0 still produces an IAdd32 with #0, so the expected text has to include it.
TEST_F(DataShareTranslate, AtomicsPassTheirDataCompareAndWrapOperands) {
    ExpectCases({
        // The wrap value in DATA0 reaches the IR.
        {"ds_inc_u32 v1, v2 offset:16",
         {0xD80C0010, 0x00000201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #16; %2 = GetVectorRegister VGPR2; "
         "%3 = SharedAtomicInc32 %1, %2"},
        {"ds_dec_u32 v1, v2 gds",
         {0xD8120000, 0x00000201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #0; %2 = GetVectorRegister VGPR2; "
         "%3 = SharedAtomicDec32 %1, %2"},
        // New value DATA1, compare value DATA0.
        {"ds_cmpst_rtn_b32 v4, v1, v2, v3 offset:4",
         {0xD8C00004, 0x04030201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #4; %2 = GetVectorRegister VGPR2; "
         "%3 = GetVectorRegister VGPR3; %4 = SharedAtomicCmpSwap32 %1, %3, %2; "
         "SetVectorRegister VGPR4, %4"},
        {"ds_add_rtn_u32 v4, v1, v2 offset:12",
         {0xD880000C, 0x04000201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #12; %2 = GetVectorRegister VGPR2; "
         "%3 = SharedAtomicIAdd32 %1, %2; SetVectorRegister VGPR4, %3"},
        {"ds_max_i32 v1, v2",
         {0xD8180000, 0x00000201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #0; %2 = GetVectorRegister VGPR2; "
         "%3 = SharedAtomicSMax32 %1, %2"},
        {"ds_min_rtn_u32 v4, v1, v2",
         {0xD89C0000, 0x04000201},
         "%0 = GetVectorRegister VGPR1; %1 = IAdd32 %0, #0; %2 = GetVectorRegister VGPR2; "
         "%3 = SharedAtomicUMin32 %1, %2; SetVectorRegister VGPR4, %3"},
    });
    const std::string add64 = Translate({0xD9000008, 0x00000201});
    EXPECT_NE(add64.find("SharedAtomicIAdd64 %1, "), std::string::npos) << add64;
    const std::string cmpst64 = Translate({0xD9C00000, 0x04060201});
    EXPECT_NE(cmpst64.find("SharedAtomicCmpSwap64"), std::string::npos) << cmpst64;
    // The destination starts at v4, so a write to VGPR5 shows that the high half of the returned
    // 64-bit value is stored too.
    EXPECT_NE(cmpst64.find("SetVectorRegister VGPR5"), std::string::npos) << cmpst64;

    // The GDS bit is the atomic's flags word.
    Translate({0xD8120000, 0x00000201});
    // Flags aren't part of the compared text, so the instruction is looked up in the block. Bit 17
    // of the first word must arrive as 1. The table above pins that this word yields a
    // SharedAtomicDec32 for the loop to find.
    for (const IR::Inst& inst : *block) {
        if (inst.GetOpcode() == IR::Opcode::SharedAtomicDec32) {
            EXPECT_EQ(inst.Flags(), 1u);
        }
    }
}

// Bit 15 of the offset selects quad mode, with four 2-bit selectors in the low byte; otherwise the
// offset holds 5-bit and, or and xor masks from bit 0 up. In the reversed quad, lane 5 has 5 & 3 =
// 1, bits 2 and 3 of 27 give selector 2, and base 4 makes it lane 6. With xor 3, lane 37 gives 37
// & 31 = 5, then 4, then 7, and group base 32 makes it 39. The 254 acts like 0x1E there, because &
// 31 has already cleared the higher bits.
TEST_F(DataShareTranslate, SwizzleForms) {
    ExpectCases({
        // And-mask 0x1F, or-mask 0: a butterfly.
        {"ds_swizzle_b32 v4, v1 offset:0x041F",
         {0xD8D4041F, 0x04000001},
         "%0 = GetVectorRegister VGPR1; %1 = ShuffleXor %0, #1; SetVectorRegister VGPR4, %1"},
        // All four quad selectors equal: a broadcast of quad lane 2.
        {"ds_swizzle_b32 v4, v1 offset:0x80AA",
         {0xD8D480AA, 0x04000001},
         "%0 = GetVectorRegister VGPR1; %1 = QuadBroadcast %0, #2; SetVectorRegister VGPR4, %1"},
        // Selectors 3, 2, 1, 0: each quad reversed.
        {"ds_swizzle_b32 v4, v1 offset:0x801B",
         {0xD8D4801B, 0x04000001},
         "%0 = GetVectorRegister VGPR1; %1 = LaneId; %2 = BitwiseAnd32 %1, #3; "
         "%3 = ShiftLeftLogical32 %2, #1; %4 = BitFieldUExtract #27, %3, #2; "
         "%5 = BitwiseAnd32 %1, #4294967292; %6 = BitwiseOr32 %5, %4; %7 = Shuffle %0, %6; "
         "SetVectorRegister VGPR4, %7"},
        // And-mask 0x1E, or 0, xor 3.
        {"ds_swizzle_b32 v4, v1 offset:0x0C1E",
         {0xD8D40C1E, 0x04000001},
         "%0 = GetVectorRegister VGPR1; %1 = LaneId; %2 = BitwiseAnd32 %1, #31; "
         "%3 = BitwiseAnd32 %2, #254; %4 = BitwiseOr32 %3, #0; %5 = BitwiseXor32 %4, #3; "
         "%6 = BitwiseAnd32 %1, #4294967264; %7 = BitwiseOr32 %5, %6; %8 = Shuffle %0, %7; "
         "SetVectorRegister VGPR4, %8"},
    });
}

// The counter index is the upper half of M0 plus the offset, divided by 4: a base of 16 and offset
// 8 give 24, then index 6. The GDS bit in the second case doesn't change this form.
TEST_F(DataShareTranslate, AppendAndConsumeCountersFromM0) {
    ExpectCases({
        {"ds_append v4 offset:8",
         {0xD8F80008, 0x04000000},
         "%0 = GetM0; %1 = BitFieldUExtract %0, #16, #16; %2 = IAdd32 %1, #8; "
         "%3 = ShiftRightLogical32 %2, #2; %4 = GetExec; %5 = DataAppend %3, %4; "
         "SetVectorRegister VGPR4, %5"},
        {"ds_consume v4 offset:8 gds",
         {0xD8F60008, 0x04000000},
         "%0 = GetM0; %1 = BitFieldUExtract %0, #16, #16; %2 = IAdd32 %1, #8; "
         "%3 = ShiftRightLogical32 %2, #2; %4 = GetExec; %5 = DataConsume %3, %4; "
         "SetVectorRegister VGPR4, %5"},
    });
}

// Lane operands from 128 up encode inline constants: the second word holds 135, which is 7, so the
// lane becomes an immediate and no scalar register is read.
TEST_F(DataShareTranslate, LaneInstructions) {
    ExpectCases({
        {"v_readlane_b32 s4, v1, s2",
         {0x02080501},
         "%0 = GetVectorRegister VGPR1; %1 = GetScalarRegister SGPR2; %2 = ReadLane %0, %1; "
         "SetScalarRegister SGPR4, %2"},
        {"v_readlane_b32 s4, v1, 7",
         {0x02090F01},
         "%0 = GetVectorRegister VGPR1; %1 = ReadLane %0, #7; SetScalarRegister SGPR4, %1"},
        // Lane 5 of v3 takes s4; the other lanes keep v3.
        {"v_writelane_b32 v3, s4, 5",
         {0x04070A04},
         "%0 = GetVectorRegister VGPR3; %1 = GetScalarRegister SGPR4; "
         "%2 = WriteLane %0, %1, #5; SetVectorRegister VGPR3, %2"},
        // In compute, the lowest lane of EXEC (lane 0 when EXEC is empty: 0xFFFFFFFF
        // clamped to 64 is 0 mod 64), read as a named lane so that the wave64 lowering can
        // find it in whichever host subgroup holds it.
        {"v_readfirstlane_b32 s5, v2",
         {0x7E0A0502},
         "%0 = GetVectorRegister VGPR2; %1 = GetExec; %2 = Ballot %1; %3 = BallotFindLsb %2; "
         "%4 = UMin32 %3, #64; %5 = BitwiseAnd32 %4, #63; %6 = ReadLane %0, %5; "
         "SetScalarRegister SGPR5, %6"},
    });
    // Other stages keep the host's first-lane read.
    info.hw_stage = HwStage::Pixel;
    info.sw_stage = SwStage::Fragment;
    EXPECT_EQ(Translate({0x7E0A0502}),
              "%0 = GetVectorRegister VGPR2; %1 = ReadFirstLane %0; SetScalarRegister SGPR5, %1");
    // A lane read of anything but a vector register stops.
    const GcnInstruction scalar_source = Make(GcnOpcode::V_READLANE_B32, {S(4)}, {S(1), S(2)});
    // The statement runs in a child process, so this translator isn't disturbed, and a crash by
    // signal wouldn't satisfy the demand for exit code 23.
    EXPECT_EXIT(t->TranslateInstruction(scalar_source), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

// Here an offset names a vector register instead of an address, so the address operand v1 isn't
// read. Both instructions share one block with no Reset between them, because the read must find
// the register that the write used for the same offset. Alignment alone isn't enough: the 16-bit
// form stops at offset 256 too.
TEST_F(DataShareTranslate, FragmentStageKeepsAlignedWordsInScratchRegisters) {
    info.hw_stage = HwStage::Pixel;
    info.sw_stage = SwStage::Fragment;
    Reset();
    // Offset 256 is given this register; 40 keeps it clear of v1, v2 and v4. Reset would discard
    // the setting, so it comes afterwards.
    t->next_vgpr_num = 40;
    t->TranslateInstruction(Decode({0xD8340100, 0x00000201})); // ds_write_b32 v1, v2 offset:256
    t->TranslateInstruction(Decode({0xD8D80100, 0x04000001})); // ds_read_b32 v4, v1 offset:256
    EXPECT_EQ(Text(), "%0 = GetVectorRegister VGPR2; SetVectorRegister VGPR40, %0; "
                      "%1 = GetVectorRegister VGPR40; SetVectorRegister VGPR4, %1");
    EXPECT_FALSE(info.translation_failed);
    // ds_write_b32 v1, v2 offset:4
    EXPECT_EXIT(t->TranslateInstruction(Decode({0xD8340004, 0x00000201})),
                ::testing::ExitedWithCode(23), "Unexpected shared memory offset alignment: 4");
    // ds_read_u16 v4, v1 offset:256 (a narrow form)
    EXPECT_EXIT(t->TranslateInstruction(Decode({0xD8F00100, 0x04000001})),
                ::testing::ExitedWithCode(23), "Unexpected shared memory offset alignment: 256");
}

TEST_F(DataShareTranslate, UntranslatedFormsAreReportedMissing) {
    for (const std::vector<uint32_t>& words : std::vector<std::vector<uint32_t>>{
             {0xD8080000, 0x00000201}, // ds_rsub_u32
             {0xD9000008, 0x00000201}, // control: ds_add_u64 translates
         }) {
        // Without this, the flag raised by the first word would still be set when the control is
        // checked.
        info.translation_failed = false;
        Translate(words);
        EXPECT_EQ(info.translation_failed, words[0] == 0xD8080000u) << std::hex << words[0];
    }
}

} // namespace
} // namespace Shader::Test

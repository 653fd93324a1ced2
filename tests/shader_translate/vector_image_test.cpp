// Image instruction translation: MIMG words from llvm-mc-14 (bonaire), decoded and translated.
// Each case checks the image operation, its option word, the address words it reads and which
// result component every written register receives. T# s[8:15], S# s[16:19] throughout.
#include <bit>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/opcodes.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

struct ImageTranslate : TranslatorFixture {
    const IR::Inst* image = nullptr;

    void Run(const std::vector<uint32_t>& words) {
        GcnCodeSlice slice{words};
        GcnDecoder decoder;
        GcnInstruction inst = decoder.decodeInstruction(slice);
        t->pc = inst.length;
        t->EmitVectorMemory(inst);
        image = nullptr;
        for (const IR::Inst& i : *block) {
            const std::string_view name = IR::NameOf(i.GetOpcode());
            if (name.starts_with("Image") && name != "ImageHandle") {
                image = &i;
            }
        }
    }
    // The value under float/integer bit casts.
    static IR::Value Bare(IR::Value value) {
        while (!value.IsImmediate() &&
               IR::NameOf(value.InstPtr()->GetOpcode()).starts_with("BitCast")) {
            value = value.InstPtr()->Arg(0);
        }
        return value;
    }
    // "v2" for a register read, "0" for the float 0.0, "?" for anything else.
    static std::string Word(const IR::Value& raw) {
        const IR::Value value = Bare(raw);
        if (value.IsImmediate()) {
            return value.Type() == IR::Type::F32 && value.F32() == 0.0f   ? "0"
                   : value.Type() == IR::Type::U32 && value.U32() == 0u ? "0"
                                                                         : "?";
        }
        const IR::Inst& inst = *value.InstPtr();
        if (inst.GetOpcode() == IR::Opcode::GetVectorRegister) {
            return fmt::format("v{}", static_cast<uint32_t>(inst.Arg(0).VectorReg()));
        }
        return "?";
    }
    // The address words of an ImageSampleRaw: four groups, as "v2 v3 v4 v5|...|0".
    std::string SampleAddress() const {
        std::string out;
        for (size_t arg = 2; arg <= 5; ++arg) {
            const IR::Value value = image->Arg(arg);
            if (arg > 2) {
                out += "|";
            }
            if (arg == 5) {
                out += Word(value);
                continue;
            }
            const IR::Inst& vec = *value.InstPtr();
            for (size_t i = 0; i < vec.NumArgs(); ++i) {
                out += (i ? " " : "") + Word(vec.Arg(i));
            }
        }
        return out;
    }
    // Every register write as "v0=y" (component of the image result) or "v3=1" (the float 1.0).
    std::string Writes() const {
        std::string out;
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() != IR::Opcode::SetVectorRegister) {
                continue;
            }
            const IR::Value value = Bare(inst.Arg(1));
            std::string source = "?";
            if (value.IsImmediate() && value.Type() == IR::Type::U32) {
                source = fmt::format("{}", std::bit_cast<float>(value.U32()));
            } else if (value.IsImmediate() && value.Type() == IR::Type::F32) {
                source = fmt::format("{}", value.F32());
            } else if (!value.IsImmediate() && value.InstPtr() == image) {
                source = "r";
            } else if (!value.IsImmediate() &&
                       IR::NameOf(value.InstPtr()->GetOpcode()).starts_with("CompositeExtract") &&
                       value.InstPtr()->Arg(0).InstPtr() == image) {
                source = std::string(1, "xyzw"[value.InstPtr()->Arg(1).U32()]);
            }
            out += fmt::format("{}v{}={}", out.empty() ? "" : " ",
                               static_cast<uint32_t>(inst.Arg(0).VectorReg()), source);
        }
        return out;
    }
};

struct ImageCase {
    const char* name;
    std::vector<uint32_t> words;
    const char* opcode;
    uint32_t flags;   // the option word (pc_low is 8: the instruction's end)
    const char* address; // sampling only: the four address groups
    const char* writes;
};

TEST_F(ImageTranslate, SamplingGathersLoadsStoresQueriesAndAtomics) {
    const ImageCase cases[] = {
        {"image_sample v[0:1], v[2:5], s[8:15], s[16:19] dmask:0xa",
         {0xF0800A00, 0x00820002}, "ImageSampleRaw", 0x80000, "v2 v3 v4 v5|0 0 0 0|0 0 0 0|0",
         "v0=y v1=w"},
        {"image_sample_c v[0:3], v[2:5], s[8:15], s[16:19] dmask:0xf",
         {0xF0A00F00, 0x00820002}, "ImageSampleRaw", 0x80001, "v2 v3 v4 v5|v6 0 0 0|0 0 0 0|0",
         "v0=x v1=x v2=x v3=1"},
        // 4 + 1 (offsets) + 6 (derivatives): words 11 and 12 are 0.0.
        {"image_sample_d_o v[0:3], v[2:17], s[8:15], s[16:19] dmask:0xf",
         {0xF0C80F00, 0x00820002}, "ImageSampleRaw", 0x80120,
         "v2 v3 v4 v5|v6 v7 v8 v9|v10 v11 v12 0|0", "v0=x v1=y v2=z v3=w"},
        {"image_sample_c_o v[0:3], v[2:9], s[8:15], s[16:19] dmask:0xf",
         {0xF0E00F00, 0x00820002}, "ImageSampleRaw", 0x80021, "v2 v3 v4 v5|v6 v7 0 0|0 0 0 0|0",
         "v0=x v1=x v2=x v3=1"},
        {"image_sample_b v[0:3], v[2:6], s[8:15], s[16:19] dmask:0xf",
         {0xF0940F00, 0x00820002}, "ImageSampleRaw", 0x80002, "v2 v3 v4 v5|v6 0 0 0|0 0 0 0|0",
         "v0=x v1=y v2=z v3=w"},
        // The coarse derivatives are read as IMAGE_SAMPLE_D's six words.
        {"image_sample_cd v[0:3], v[2:17], s[8:15], s[16:19] dmask:0xf",
         {0xF1A00F00, 0x00820002}, "ImageSampleRaw", 0x80100,
         "v2 v3 v4 v5|v6 v7 v8 v9|v10 v11 0 0|0", "v0=x v1=y v2=z v3=w"},
        {"image_sample v[0:3], v[2:5], s[8:15], s[16:19] dmask:0xf unorm",
         {0xF0801F00, 0x00820002}, "ImageSampleRaw", 0x80400, "v2 v3 v4 v5|0 0 0 0|0 0 0 0|0",
         "v0=x v1=y v2=z v3=w"},
        // The gather component is the DMASK bit; all four registers are written.
        {"image_gather4 v[0:3], v[2:5], s[8:15], s[16:19] dmask:0x4",
         {0xF1000400, 0x00820002}, "ImageSampleRaw", 0x80880, "v2 v3 v4 v5|0 0 0 0|0 0 0 0|0",
         "v0=x v1=y v2=z v3=w"},
        {"image_gather4_c v[0:3], v[2:5], s[8:15], s[16:19] dmask:0x1",
         {0xF1200100, 0x00820002}, "ImageSampleRaw", 0x80801, "v2 v3 v4 v5|v6 0 0 0|0 0 0 0|0",
         "v0=x v1=y v2=z v3=w"},
        {"image_load v[0:3], v[2:5], s[8:15] dmask:0xf r128",
         {0xF0008F00, 0x00020002}, "ImageRead", 0x1000, "", "v0=x v1=y v2=z v3=w"},
        {"image_load_mip v[0:3], v[2:5], s[8:15] dmask:0xf da",
         {0xF0044F00, 0x00020002}, "ImageRead", 0x210, "", "v0=x v1=y v2=z v3=w"},
        {"image_store v[0:1], v[2:5], s[8:15] dmask:0x5",
         {0xF0200500, 0x00020002}, "ImageWrite", 0x0, "", ""},
        {"image_get_resinfo v[0:3], v2, s[8:15] dmask:0xf",
         {0xF0380F00, 0x00020002}, "ImageQueryDimensions", 0x0, "", "v0=x v1=y v2=z v3=w"},
        {"image_get_lod v[0:1], v[2:5], s[8:15], s[16:19] dmask:0xf",
         {0xF1800F00, 0x00820002}, "ImageQueryLod", 0x0, "", "v0=x v1=y"},
        {"image_atomic_add v0, v[2:5], s[8:15] dmask:0x1 glc",
         {0xF0442100, 0x00020002}, "ImageAtomicIAdd32", 0x0, "", "v0=r"},
        {"image_atomic_cmpswap v[0:1], v[2:5], s[8:15] dmask:0x3 glc",
         {0xF0402300, 0x00020002}, "ImageAtomicCmpSwap32", 0x0, "", "v0=r"},
        // SWAP carries an all-zero word; without GLC nothing is written back.
        {"image_atomic_swap v0, v[2:5], s[8:15] dmask:0x1 da",
         {0xF03C4100, 0x00020002}, "ImageAtomicExchange32", 0x0, "", ""},
        {"image_atomic_inc v0, v[2:5], s[8:15] dmask:0x1 glc da",
         {0xF06C6100, 0x00020002}, "ImageAtomicInc32", 0x200, "", "v0=r"},
    };
    for (const ImageCase& c : cases) {
        Reset();
        Run(c.words);
        ASSERT_NE(image, nullptr) << c.name;
        EXPECT_EQ(IR::NameOf(image->GetOpcode()), c.opcode) << c.name;
        EXPECT_EQ(static_cast<uint32_t>(image->Flags()), c.flags) << c.name;
        if (*c.address != '\0') {
            EXPECT_EQ(SampleAddress(), c.address) << c.name;
        }
        EXPECT_EQ(Writes(), c.writes) << c.name;
        EXPECT_FALSE(info.translation_failed) << c.name;
    }
}

TEST_F(ImageTranslate, HandleHalvesStoreDataAndAtomicOperands) {
    // R128: the high half of the handle is empty.
    Run({0xF0008F00, 0x00020002});
    const IR::Inst& handle = *image->Arg(0).InstPtr();
    ASSERT_EQ(handle.GetOpcode(), IR::Opcode::ImageHandle);
    EXPECT_TRUE(handle.Arg(1).IsEmpty());
    Reset();
    Run({0xF0000F00, 0x00020002}); // image_load without R128
    EXPECT_EQ(image->Arg(0).InstPtr()->Arg(1).InstPtr()->GetOpcode(),
              IR::Opcode::CompositeConstructU32x4);
    // IMAGE_STORE dmask 0b0101: (v0, 0.0, v1, 0.0).
    Reset();
    Run({0xF0200500, 0x00020002});
    const IR::Inst& data = *image->Arg(4).InstPtr();
    EXPECT_EQ(Word(data.Arg(0)), "v0");
    EXPECT_EQ(Word(data.Arg(1)), "0");
    EXPECT_EQ(Word(data.Arg(2)), "v1");
    EXPECT_EQ(Word(data.Arg(3)), "0");
    // CMPSWAP takes VDATA and VDATA+1; INC takes the wrap value from VDATA.
    Reset();
    Run({0xF0402300, 0x00020002});
    EXPECT_EQ(Word(image->Arg(2)), "v0");
    EXPECT_EQ(Word(image->Arg(3)), "v1");
    Reset();
    Run({0xF06C6100, 0x00020002});
    EXPECT_EQ(Word(image->Arg(2)), "v0");
    // IMAGE_GET_RESINFO: the mip-count flag is DMASK bit 3.
    Reset();
    Run({0xF0380700, 0x00020002});
    EXPECT_FALSE(image->Arg(2).U1());
}

TEST_F(ImageTranslate, UnhandledFormsAreReportedAndBadGatherMasksStop) {
    // image_load_pck: logged as missing, nothing emitted.
    Run({0xF0080F00, 0x00020002});
    EXPECT_EQ(image, nullptr);
    EXPECT_TRUE(info.translation_failed);
    // image_gather4 with dmask 0b0011 and image_gather4_c with dmask 0b0010.
    EXPECT_EXIT(Run({0xF1000300, 0x00820002}), ::testing::ExitedWithCode(23),
                "Unexpected bits in gather dmask");
    EXPECT_EXIT(Run({0xF1200200, 0x00820002}), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
} // namespace Shader::Test

// Formatted buffer loads and stores lowered to raw accesses: per format row, the raw operations,
// the packing and the final channel order; null descriptors, and the formats that stop.
#include <string>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "pass_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/support/gpu_log_capture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;

// The codes double as shuffle indices in the expected orders below: 4-7 pick channels x-w, while 0
// and 1 stand for the constants zero and one.
constexpr uint32_t kSelX = 4, kSelY = 5, kSelZ = 6, kSelW = 7;

// Three bits per channel, x lowest. X Y Z W gives 4 | 40 | 384 | 3584 = 0xFAC. A select above 7
// would spill into its neighbour.
constexpr uint32_t FormatSelects(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    return x | y << 3 | z << 6 | w << 9;
}
// Dword 3 of a V#: selects, number format, data format.
constexpr uint32_t FormatDword3(uint32_t dfmt, uint32_t nfmt, uint32_t selects) {
    // The selects fill bits 0-11, so nfmt starts at bit 12. It has to stay below 8, because dfmt
    // begins at bit 15.
    return selects | nfmt << 12 | dfmt << 15;
}

// Builds a one-block program around a single formatted access and lowers it inside the
// constructor, so the methods and fields describe the program after the pass. A format that stops
// the pass therefore stops the construction itself.
struct FormatProgram : BuiltProgram {
    FormatProgram(uint32_t dword3, IR::BufferInstInfo options, bool store) : BuiltProgram(1, {}) {
        BufferBinding binding{};
        binding.sharp_dwords = {0x1000, 16u << 16, 64, dword3};
        binding.is_formatted = 1;
        // The binding is registered before any access is emitted; the accesses name it by its
        // index in this list, 0.
        info.buffers.push_back(binding);
        IR::IREmitter ir = At(0);
        const IR::Value address = ir.Imm32(3u);
        if (store) {
            const IR::Value value = ir.CompositeConstruct(ir.Imm32(0.25f), ir.Imm32(0.5f),
                                                          ir.Imm32(0.75f), ir.Imm32(1.0f));
            ir.StoreBufferFormatF32(ir.Imm32(0u), address, value, options);
        } else {
            loaded = ir.LoadBufferFormatF32(ir.Imm32(0u), address, options);
            // Gives the load a user. The pass redirects this operand to the replacement value,
            // which is how LoadOrder() and the null test find what took the load's place. For a
            // store, both fields stay empty.
            first = ir.CompositeExtract(loaded, 0);
        }
        Finish();
        Optimization::LowerBufferFormatToRaw(program);
    }
    // The memory, packing and conversion operations left, in order.
    std::string Operations() const {
        std::string out;
        for (const IR::Inst& inst : *blocks[0]) {
            const std::string_view name = IR::NameOf(inst.GetOpcode());
            // Skips the Void instructions, and the vector building and shuffling, whose order
            // LoadOrder() and the unswizzle test check separately.
            if (inst.GetOpcode() == Opcode::Void || name.starts_with("Composite") ||
                name.starts_with("SetVector")) {
                continue;
            }
            out += fmt::format("{}{}", out.empty() ? "" : " ", name);
        }
        return out;
    }
    // The channel order of the loaded value: the shuffle that replaced the load.
    std::string LoadOrder() const {
        const IR::Inst& shuffle = *first.InstPtr()->Arg(0).InstPtr();
        // Without a shuffle, arguments 2-5 would mean something else or not exist; "?" matches no
        // expected order, so the row fails with a readable message.
        if (!IR::NameOf(shuffle.GetOpcode()).starts_with("CompositeShuffle")) {
            return "?";
        }
        return fmt::format("{} {} {} {}", shuffle.Arg(2).U32(), shuffle.Arg(3).U32(),
                           shuffle.Arg(4).U32(), shuffle.Arg(5).U32());
    }
    IR::Value loaded;
    IR::Value first; // channel x of the load, the load's one use
};

// A typed access carries its own format, so the rows using it leave dword 3 at zero and still get
// a real format.
IR::BufferInstInfo TypedFormat(uint32_t dfmt, uint32_t nfmt) {
    IR::BufferInstInfo options{};
    options.typed = 1;
    options.dfmt = dfmt;
    options.nfmt = nfmt;
    return options;
}

struct LoadRow {
    const char* name;
    uint32_t dword3;
    IR::BufferInstInfo options;
    const char* operations;
    const char* order; // shuffle indices: 0 zero, 1 one, 4-7 channels x-w
};

TEST(BufferFormatLowering, LoadsByFormatRow) {
    const uint32_t xyzw = FormatSelects(kSelX, kSelY, kSelZ, kSelW);
    // The selects are permuted by position to fit the packing. X Y Z W is 4 5 6 7; exchanging x
    // and z gives 6 5 4 7. For a reversed packing, X Y ZERO ONE is 4 5 0 1 and becomes 1 0 5 4.
    // With one-channel formats select W reads channel x, so the last index is 4 instead of 7.
    const LoadRow rows[] = {
        {"8_8_8_8 unorm, selects ZYXW",
         FormatDword3(10, 0, FormatSelects(kSelZ, kSelY, kSelX, kSelW)), {},
         "LoadBufferU32 UnpackUnorm4x8", "6 5 4 7"},
        // 32-bit unorm reads raw integers and converts them; Z and W of two channels read 0.
        {"32_32 unorm", FormatDword3(11, 0, xyzw), {},
         "LoadBufferF32x2 BitCastU32F32 ConvertF32U32 "
         "FPDiv32 BitCastU32F32 ConvertF32U32 FPDiv32", "4 5 6 7"},
        {"typed 8 float unpacks as uint", 0, TypedFormat(1, 7),
         "LoadBufferU8 ConvertU32U8 UnpackUint4x8", "4 5 6 4"},
        {"11_11_10 float through the V#: 10_11_11 with x and z exchanged",
         FormatDword3(7, 7, xyzw), {}, "LoadBufferU32 UnpackUfloat10_11_11", "6 5 4 7"},
        {"16_16_16_16 snorm", FormatDword3(12, 1, xyzw), {},
         "LoadBufferU32x2 UnpackSnorm2x16 UnpackSnorm2x16", "4 5 6 7"},
        {"8_8 uint, selects X ONE ZERO Y",
         FormatDword3(3, 4, FormatSelects(kSelX, 1, 0, kSelY)), {},
         "LoadBufferU16 ConvertU32U16 UnpackUint4x8", "4 1 0 5"},
        {"typed 10_10_10_2 unorm: reversed", 0, TypedFormat(8, 0),
         "LoadBufferU32 UnpackUnorm2_10_10_10", "7 6 5 4"},
        {"typed 16 sscaled", 0, TypedFormat(2, 3),
         "LoadBufferU16 ConvertU32U16 UnpackSint2x16 BitCastU32F32 ConvertF32S32", "4 5 6 4"},
        {"32_32_32_32 float", FormatDword3(14, 7, xyzw), {}, "LoadBufferF32x4", "4 5 6 7"},
        // The V#'s selects arranged for the packing of the format.
        {"32 float, selects W ONE ZERO Y: W reads the one channel",
         FormatDword3(4, 7, FormatSelects(kSelW, 1, 0, kSelY)), {}, "LoadBufferF32", "4 1 0 5"},
        {"10_10_10_2 unorm through the V#, selects X Y ZERO ONE: reversed",
         FormatDword3(8, 0, FormatSelects(kSelX, kSelY, 0, 1)), {},
         "LoadBufferU32 UnpackUnorm2_10_10_10", "1 0 5 4"},
        {"11_11_10 float, selects ZYXW: x and z exchanged back",
         FormatDword3(7, 7, FormatSelects(kSelZ, kSelY, kSelX, kSelW)), {},
         "LoadBufferU32 UnpackUfloat10_11_11", "4 5 6 7"},
    };
    for (const LoadRow& row : rows) {
        FormatProgram p{row.dword3, row.options, false};
        EXPECT_EQ(p.Operations(), row.operations) << row.name;
        EXPECT_EQ(p.LoadOrder(), row.order) << row.name;
        // The load must have lost its one user to the replacement; a remaining use would still
        // refer to the formatted load.
        EXPECT_FALSE(p.loaded.InstPtr()->HasUses()) << row.name;
    }
}

struct StoreRow {
    const char* name;
    uint32_t dword3;
    IR::BufferInstInfo options;
    const char* operations;
};

TEST(BufferFormatLowering, StoresByFormatRow) {
    const uint32_t xyzw = FormatSelects(kSelX, kSelY, kSelZ, kSelW);
    // Packing works on whole 32-bit words, so narrower formats pack first and then keep the low 8
    // or 16 bits. Four 16-bit channels need two packs and a two-word store. Three 32-bit channels
    // need no packing, and even the uint format is stored through the F32 form.
    const StoreRow rows[] = {
        // Only 16 bits are written; the other channels are dropped.
        {"typed 16 float", 0, TypedFormat(2, 7), "PackHalf2x16 ConvertU16U32 StoreBufferU16"},
        {"8 unorm", FormatDword3(1, 0, xyzw), {}, "PackUnorm4x8 ConvertU8U32 StoreBufferU8"},
        {"8_8 snorm", FormatDword3(3, 1, xyzw), {}, "PackSnorm4x8 ConvertU16U32 StoreBufferU16"},
        {"16_16 uint", FormatDword3(5, 4, xyzw), {}, "PackUint2x16 StoreBufferU32"},
        {"10_11_11 float", FormatDword3(6, 7, xyzw), {}, "PackUfloat10_11_11 StoreBufferU32"},
        {"2_10_10_10 sint", FormatDword3(9, 5, xyzw), {}, "PackSint2_10_10_10 StoreBufferU32"},
        {"8_8_8_8 unorm", FormatDword3(10, 0, xyzw), {}, "PackUnorm4x8 StoreBufferU32"},
        {"16_16_16_16 float", FormatDword3(12, 7, xyzw), {},
         "PackHalf2x16 PackHalf2x16 StoreBufferU32x2"},
        {"32_32_32 uint", FormatDword3(13, 4, xyzw), {}, "StoreBufferF32x3"},
    };
    for (const StoreRow& row : rows) {
        FormatProgram p{row.dword3, row.options, true};
        EXPECT_EQ(p.Operations(), row.operations) << row.name;
    }
}

// The store's value (0.25, 0.5, 0.75, 1.0) reaches the raw store unswizzled by the selects.
TEST(BufferFormatLowering, StoreUnswizzlesByTheSelects) {
    // Number format 7 on 32-bit channels needs no packing, so only the effect of the selects
    // separates the input value from what is stored.
    FormatProgram p{FormatDword3(14, 7, FormatSelects(kSelZ, kSelY, kSelX, 0)), {}, true};
    const IR::Inst* store = nullptr;
    for (const IR::Inst& inst : *p.blocks[0]) {
        if (inst.GetOpcode() == Opcode::StoreBufferF32x4) {
            store = &inst;
        }
    }
    ASSERT_NE(store, nullptr);
    // Walks back from the stored vector: its first component is an extract, and that extract's
    // source is the shuffle holding the channel order.
    const IR::Inst& joined = *store->Arg(2).InstPtr();
    const IR::Inst& shuffle = *joined.Arg(0).InstPtr()->Arg(0).InstPtr();
    ASSERT_TRUE(IR::NameOf(shuffle.GetOpcode()).starts_with("CompositeShuffle"));
    // x takes value channel 2 (select Z), y channel 1, z channel 0, w no select: 0.0.
    EXPECT_EQ(fmt::format("{} {} {} {}", shuffle.Arg(2).U32(), shuffle.Arg(3).U32(),
                          shuffle.Arg(4).U32(), shuffle.Arg(5).U32()),
              "6 5 4 0");
}

TEST(BufferFormatLowering, NullDescriptorLoadsZeroAndDropsStores) {
    // Set before the programs are built, so that warnings reach the captured stderr.
    const TestSupport::ScopedGpuLogFilter log_filter{"warning"};
    testing::internal::CaptureStderr();
    // With an untyped access the format has to come from dword 3, and zero there makes the
    // descriptor null. Both programs are built while stderr is captured because the pass runs in
    // their constructors.
    FormatProgram load{0, {}, false};
    FormatProgram store{0, {}, true};
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(load.Operations(), "");
    EXPECT_EQ(store.Operations(), "");
    // What replaced the load is a vector of four immediate zeros, so its arguments can be read
    // directly as floats.
    const IR::Inst& zero = *load.first.InstPtr()->Arg(0).InstPtr();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(zero.Arg(i).F32(), 0.0f);
    }
    size_t warnings = 0;
    // Counts every occurrence by resuming one character after the last hit: one warning for the
    // load and one for the store.
    for (size_t at = log.find("Skipping lowering for null buffer sharp"); at != std::string::npos;
         at = log.find("Skipping lowering for null buffer sharp", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << log;
}

// A game's V# may pair 32-bit channels with snorm, which no packing has: it reads and writes
// as sint instead of stopping the process.
TEST(BufferFormatLowering, ThirtyTwoBitSnormGoesAsSint) {
    const uint32_t xyzw = FormatSelects(kSelX, kSelY, kSelZ, kSelW);
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "store" : "load");
        // The two programs differ in the number format alone, 1 against 5, so equal operation
        // lists show that one is handled as the other.
        const FormatProgram snorm{FormatDword3(14, 1, xyzw), {}, store};
        const FormatProgram sint{FormatDword3(14, 5, xyzw), {}, store};
        EXPECT_EQ(snorm.Operations(), sint.Operations());
    }
}

TEST(BufferFormatLoweringDeathTest, FormatsWithoutARawFormStop) {
    // The threadsafe style runs the test binary again for each death test instead of continuing
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t xyzw = FormatSelects(kSelX, kSelY, kSelZ, kSelW);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. Load and store stop at different points: the store while joining a value with no
    // channels, the load on the data format. The number reported is 15 from the typed access, not
    // the 0 in dword 3.
    EXPECT_EXIT((FormatProgram{FormatDword3(0, 0, xyzw), TypedFormat(15, 4), true}),
                testing::ExitedWithCode(23), "Composite construct with 0 elements");
    EXPECT_EXIT((FormatProgram{FormatDword3(0, 0, xyzw), TypedFormat(15, 4), false}),
                testing::ExitedWithCode(23), "Unsupported buffer data format: 15");
}

} // namespace
} // namespace Shader::Test

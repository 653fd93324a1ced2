/*
 * Checks the rules of the IR's value layer: type sets and their names, tagged values with their
 * equality, hash and payload, typed views over them, and the bounds and names of register ids.
 * Cases that need real instructions build them in IrFixture, whose pools own what the raw Inst
 * pointers refer to. Forbidden operations end the process, so they run as exit tests in a child
 * that must leave with kStopExitCode and print the expected text. Hashes, payloads and slots are
 * compared with exact numbers, so a changed layout fails here.
 */
#include <limits>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/value.h"
#include "test_util.h"

namespace Shader::IR {
namespace {

using Test::IrFixture;
using Test::kStopExitCode;

TEST(IrType, NamesAndCompatibility) {
    EXPECT_EQ(NameOf(Type::Void), "Void");
    EXPECT_EQ(NameOf(Type::U32 | Type::F32), "U32|F32");
    EXPECT_EQ(NameOf(Type::StringLiteral), "StringLiteral");
    EXPECT_EQ(NameOf(Type::Opaque | Type::F64x4), "Opaque|F64x4");
    // A fixed number, not only a name: the tag's numeric value feeds the hash seed, so renumbering
    // the types changes hashes too.
    EXPECT_EQ(static_cast<uint32_t>(Type::StringLiteral), 0x4000000u);

    struct Case {
        Type lhs, rhs;
        bool compatible;
    };
    // Opaque matches anything when it stands alone on either side. Otherwise the two sets must be
    // equal: sharing a bit is not enough, so U32 against U32|F32 fails, and Opaque inside a larger
    // set is no wildcard.
    const Case cases[] = {
        {Type::Opaque, Type::F32, true},          {Type::U32, Type::Opaque, true},
        {Type::U32, Type::U32, true},             {Type::U32, Type::U32 | Type::F32, false},
        {Type::U32, Type::F32, false},            {Type::Void, Type::U32, false},
        {Type::Opaque | Type::U32, Type::F32, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AreTypesCompatible(c.lhs, c.rhs), c.compatible)
            << NameOf(c.lhs) << " vs " << NameOf(c.rhs);
    }
}

TEST(IrValue, EqualityAndHashByTag) {
    static const char text_a[] = "same";
    static const char text_b[] = "same";
    static const char text_c[] = "other";
    struct Case {
        const char* name;
        Value a, b;
        bool equal;
    };
    // Floats compare by bit pattern, which reverses two usual float results: 0.0 and -0.0 differ
    // in the sign bit and are unequal, while two NaNs with the same bits are equal. The tag takes
    // part as well, so 0x3c00 as U16 is not 0x3c00 as F16.
    const Case cases[] = {
        {"empty", Value{}, Value{}, true},
        {"u1 true", Value{true}, Value{true}, true},
        {"u1 differs", Value{true}, Value{false}, false},
        {"u8", Value{uint8_t{7}}, Value{uint8_t{7}}, true},
        {"u16 vs f16 tag", Value{uint16_t{0x3c00}}, Value::F16Bits(0x3c00), false},
        {"u32 vs u64 tag", Value{1u}, Value{uint64_t{1}}, false},
        {"f32 zero signs", Value{0.0f}, Value{-0.0f}, false},
        {"f32 nan bits", Value{std::numeric_limits<float>::quiet_NaN()},
         Value{std::numeric_limits<float>::quiet_NaN()}, true},
        {"f64", Value{2.5}, Value{2.5}, true},
        {"sgpr", Value{ScalarReg{3}}, Value{ScalarReg{3}}, true},
        {"sgpr vs vgpr", Value{ScalarReg{3}}, Value{VectorReg{3}}, false},
        {"attribute", Value{Attribute::Param3}, Value{Attribute::Param3}, true},
        {"strings by text", Value{text_a}, Value{text_b}, true},
        {"strings differ", Value{text_a}, Value{text_c}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
        // Strings can be compared but not hashed: Hash() stops the process for a StringLiteral, so
        // the equal-text row must skip the hash check.
        const bool hashable = c.a.Tag() != Type::StringLiteral;
        if (c.equal && hashable) {
            EXPECT_EQ(c.a.Hash(), c.b.Hash()) << c.name;
        }
    }
    EXPECT_NE(Value{0.0f}.Hash(), Value{-0.0f}.Hash());
    // Same payload, different tag: the seed keeps them apart.
    EXPECT_NE(Value{1u}.Hash(), Value{uint64_t{1}}.Hash());
}

TEST(IrValue, HashFormula) {
    // seed = t ^ ((t << 12) + (t >> 4) + golden); hash = v ^ ((v << 12) + (v >> 4) + golden + seed)
    const uint64_t t = static_cast<uint32_t>(Type::U32);
    // The tag is widened to 64 bits before it is shifted, and the sums are 64-bit too; doing this
    // in 32 bits would drop the carries and give another seed.
    const uint64_t seed = t ^ ((t << 12) + (t >> 4) + 0x9E3779B9);
    const uint64_t v = 0xdeadbeef;
    EXPECT_EQ(Value{uint32_t{0xdeadbeef}}.Hash(), v ^ ((v << 12) + (v >> 4) + 0x9E3779B9 + seed));
    const uint64_t void_t = 0;
    // An empty value ends at the seed, 0x9E3779B9. Running the payload step with v = 0 as well
    // would give golden + seed = 0x13C6EF372, so this line tells the two apart.
    EXPECT_EQ(Value{}.Hash(), void_t ^ ((void_t << 12) + (void_t >> 4) + 0x9E3779B9));
}

TEST_F(IrFixture, InstructionReferences) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    Inst* add = ir.IAdd(ir.Imm32(1u), ir.Imm32(2u)).InstPtr();
    // Same opcode and operands as the first add, yet a separate instruction. References compare by
    // pointer, so the two values must differ.
    Inst* other = ir.IAdd(ir.Imm32(1u), ir.Imm32(2u)).InstPtr();
    EXPECT_EQ(Value{add}, Value{add});
    EXPECT_NE(Value{add}, Value{other});
    EXPECT_EQ(Value{add}.Hash(), reinterpret_cast<size_t>(add));
    // The type comes from the instruction's result, here U32 from adding two 32-bit immediates,
    // and not from the fact that the value holds a reference.
    EXPECT_EQ(Value{add}.Type(), Type::U32);
    EXPECT_FALSE(Value{add}.IsImmediate());
    EXPECT_TRUE(Value{}.IsImmediate());
    EXPECT_FALSE(Value{add}.IsPhi());
    // The phi takes its result type from the flags argument, since it is created without operands
    // to derive one from.
    Inst* phi = &*block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                        static_cast<uint32_t>(Type::U32));
    EXPECT_TRUE(Value{phi}.IsPhi());
}

TEST_F(IrFixture, TypedValuesCheckOnConstruction) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    Inst* u64_inst = ir.IAdd(ir.Imm64(uint64_t{1}), ir.Imm64(uint64_t{2})).InstPtr();
    Inst* f32_inst = ir.FPAdd(ir.Imm32(1.0f), ir.Imm32(2.0f)).InstPtr();

    const U32U64 accepted{Value{u64_inst}};
    EXPECT_EQ(accepted.InstPtr(), u64_inst);
    const U32F32 immediate{Value{3u}};
    EXPECT_EQ(immediate.U32(), 3u);
    const Value plain = F32{Value{1.5f}};
    EXPECT_EQ(plain.F32(), 1.5f);

    // The pattern is a regular expression, so the bar between the type names is escaped; unescaped
    // it would mean "either side" and accept a shorter message.
    EXPECT_EXIT(U32U64{Value{f32_inst}}, ::testing::ExitedWithCode(kStopExitCode),
                "Assertion Failed!\nIncompatible types U32\\|U64 and F32");
    EXPECT_EXIT(U32{Value{}}, ::testing::ExitedWithCode(kStopExitCode),
                "Incompatible types U32 and Void");

    // Views convert freely to wider sets; narrowing checks the actual type.
    const U32 narrow{Value{4u}};
    const U32U64 widened = narrow;
    EXPECT_EQ(widened.U32(), 4u);
    const U32U64 wide_u32{Value{5u}};
    // Narrowing looks at what the view holds, not at what it may hold: this one carries a U32 and
    // passes, while the view over the 64-bit add below stops.
    EXPECT_EQ(U32{wide_u32}.U32(), 5u);
    EXPECT_EXIT(U32{accepted}, ::testing::ExitedWithCode(kStopExitCode),
                "Incompatible types U32 and U64");
}

TEST(IrValue, UnsupportedTagsStop) {
    const Value patch{Patch::TessellationLodTop};
    const Value vreg{VirtualReg{1, Type::U32}};
    static const char text[] = "x";
    // Comparing an object with itself still stops, so equality has no shortcut for identical
    // operands ahead of the switch on the tag. Building such values is allowed.
    EXPECT_EXIT((void)(patch == patch), ::testing::ExitedWithCode(kStopExitCode),
                "Unreachable code!\nInvalid type Patch");
    EXPECT_EXIT((void)(vreg == vreg), ::testing::ExitedWithCode(kStopExitCode),
                "Invalid type VirtualReg");
    EXPECT_EXIT((void)patch.Hash(), ::testing::ExitedWithCode(kStopExitCode),
                "Invalid type Patch");
    EXPECT_EXIT((void)Value{text}.Hash(), ::testing::ExitedWithCode(kStopExitCode),
                "Invalid type StringLiteral");
}

TEST(IrIds, PayloadsRoundTrip) {
    const VirtualReg reg{5, Type::F32};
    const Value value{reg};
    EXPECT_EQ(value.VirtualReg(), reg);
    // Register index in the low 32 bits, type in the high 32. The type is widened before the shift
    // because shifting a 32-bit number by 32 is undefined.
    EXPECT_EQ(value.RawPayload(), 5u | (uint64_t{static_cast<uint32_t>(Type::F32)} << 32));
    EXPECT_EQ(Value{uint8_t{0xab}}.RawPayload(), 0xabu);
    EXPECT_EXIT(VirtualReg(1, Type::Opaque), ::testing::ExitedWithCode(kStopExitCode),
                "Assertion Failed!");
}

TEST(IrIds, BoundedArithmetic) {
    EXPECT_EQ(Attribute::Position0 + 3, Attribute::Position3);
    EXPECT_EQ(Attribute::Param30 + 1, Attribute::Param31);
    EXPECT_EQ(ScalarReg{100} + 3, ScalarReg{103});
    // Both ends of a range are reachable: 255 - 255 lands on 0 without counting as underflow.
    EXPECT_EQ(VectorReg{255} + -255, VectorReg{0});

    const auto overflow = "Unreachable code!\nOverflow on register arithmetic";
    const auto underflow = "Unreachable code!\nUnderflow on register arithmetic";
    EXPECT_EXIT(Attribute::Param31 + 1, ::testing::ExitedWithCode(kStopExitCode), overflow);
    EXPECT_EXIT(Attribute::Param0 + -33, ::testing::ExitedWithCode(kStopExitCode), underflow);
    EXPECT_EXIT(ScalarReg{103} + 1, ::testing::ExitedWithCode(kStopExitCode), overflow);
    EXPECT_EXIT(ScalarReg{0} + -1, ::testing::ExitedWithCode(kStopExitCode), underflow);
    // 250 + 6 = 256, the first index past VGPR255; for scalars the last index is 103.
    EXPECT_EXIT(VectorReg{250} + 6, ::testing::ExitedWithCode(kStopExitCode), overflow);
    EXPECT_EXIT(VectorReg{0} + -1, ::testing::ExitedWithCode(kStopExitCode), underflow);
}

TEST(IrIds, Names) {
    EXPECT_EQ(NameOf(Attribute::RenderTarget0), "RenderTarget0");
    EXPECT_EQ(NameOf(Attribute::Param31), "Param31");
    EXPECT_EQ(NameOf(Attribute::IsHelperInvocation), "IsHelperInvocation");
    EXPECT_EQ(NameOf(Attribute{10}), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(Attribute{101}), "<reserved attribute 101>");
    size_t named = 0;
    // Walks the raw ids 0 to 128 inclusive, so gaps between attributes are visited and must count
    // as unnamed. Adding or removing a named attribute in this range changes the total below.
    for (uint64_t id = 0; id <= 128; ++id) {
        named += IsNamedAttribute(Attribute{id}) ? 1 : 0;
    }
    EXPECT_EQ(named, 83u);

    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
    EXPECT_EQ(NameOf(Patch{9}), "Component3");
    EXPECT_EQ(NameOf(PatchComponent(0)), "Component0");

    EXPECT_EQ(NameOf(Condition::False), "False");
    EXPECT_EQ(NameOf(Condition::Execnz), "Execnz");
    // Unlike a reserved attribute, which gets a placeholder name, an unknown condition stops the
    // process.
    EXPECT_EXIT((void)NameOf(Condition{8}), ::testing::ExitedWithCode(kStopExitCode),
                "Unreachable code!");
}

TEST(IrIds, RegTagText) {
    struct Case {
        RegTag tag;
        const char* text;
    };
    const Case cases[] = {
        {RegTag::Scalar(ScalarReg{5}), "SGPR5"},
        {RegTag::Vector(VectorReg{255}), "VGPR255"},
        {RegTag::Flag(RegTagKind::Scc), "SCC"},
        {RegTag::Flag(RegTagKind::Exec), "EXEC"},
        {RegTag::Flag(RegTagKind::VccLo), "VCC_LO"},
        {RegTag::Flag(RegTagKind::VccHi), "VCC_HI"},
        {RegTag::Flag(RegTagKind::M0), "M0"},
        {RegTag::Goto(4), "GOTO4"},
        {RegTag::Virtual(VirtualReg{2, Type::U1}), "REG2_U1"},
        // Not a tag kind: a dump prints a placeholder instead of stopping.
        {RegTag{RegTagKind{365}, 0}, "<unknown tag 365>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegTagInfo(c.tag), c.text);
    }
    // Scalars take slots 0-103 and vectors follow at 104 + index, so VGPR255 gets 104 + 255 = 359
    // and no two registers share a slot.
    EXPECT_EQ(SlotOf(ScalarReg{103}), 103u);
    EXPECT_EQ(SlotOf(VectorReg{0}), 104u);
    EXPECT_EQ(SlotOf(VectorReg{255}), 359u);
}

} // namespace
} // namespace Shader::IR

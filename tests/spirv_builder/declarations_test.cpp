// Type and constant declarations: exact words and deduplication.
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spirv_builder/module.h"

namespace {

using namespace SpirvBuilder;
using ::testing::ElementsAreArray;

// Every case starts with ids 1..9 handed out, so its declaration takes id 10.
struct DeclarationCase {
    // Printed by SCOPED_TRACE when a check of this case fails.
    const char* name;
    // Called twice on the same module, so it must make the same request both times.
    std::function<Id(Module&)> declare;
    // The whole instruction. The first word holds the word count in its high half and the opcode
    // in its low half: 0x00040015 is four words of opcode 21, OpTypeInt. The result id 10 is the
    // second word of a type, but the third word of a constant, after its type.
    std::vector<u32> words;
};

TEST(SpirvDeclarations, WordsOfEachDeclaration) {
    // Operand ids that no instruction here declares. The builder writes them as given, so a case
    // can check the words of one declaration without building the types it refers to.
    const Id a{7}, b{8}, c{9};
    // Literals wider than a word are written low word first: the u64 0x100000002 becomes 2, 1 and
    // the double 1.0 becomes 0, 0x3FF00000. Strings are packed low byte first with a terminating
    // zero, so "abcd" fills 0x64636261 and needs one more word of 0. A constant given Id{} as its
    // type leaves that word out, and its count drops from 3 to 2.
    const DeclarationCase cases[] = {
        {"void", [](Module& m) { return m.OpTypeVoid(); }, {0x00020013, 10}},
        {"bool", [](Module& m) { return m.OpTypeBool(); }, {0x00020014, 10}},
        {"int32 signed", [](Module& m) { return m.OpTypeInt(32, true); }, {0x00040015, 10, 32, 1}},
        {"uint16", [](Module& m) { return m.TypeUInt(16); }, {0x00040015, 10, 16, 0}},
        {"sint64", [](Module& m) { return m.TypeSInt(64); }, {0x00040015, 10, 64, 1}},
        {"float64", [](Module& m) { return m.OpTypeFloat(64); }, {0x00030016, 10, 64}},
        {"vector", [&](Module& m) { return m.OpTypeVector(a, 4); }, {0x00040017, 10, 7, 4}},
        {"matrix", [&](Module& m) { return m.OpTypeMatrix(a, 3); }, {0x00040018, 10, 7, 3}},
        {"image",
         [&](Module& m) {
             // After the sampled type 7 the words are Dim2D as 1, depth 0, arrayed 1, multisampled
             // 0, sampled 1 and format 4, which makes nine words with the header and the result
             // id.
             return m.OpTypeImage(a, spv::Dim2D, 0, true, false, 1, spv::ImageFormatRgba8);
         },
         {0x00090019, 10, 7, 1, 0, 1, 0, 1, 4}},
        {"image with access qualifier",
         [&](Module& m) {
             // The optional access qualifier adds a tenth word, so the count in the first word
             // goes from 9 to 0xA. ReadWrite is the final 2.
             return m.OpTypeImage(a, spv::Dim3D, 2, false, true, 2, spv::ImageFormatR32ui,
                                  spv::AccessQualifierReadWrite);
         },
         {0x000A0019, 10, 7, 2, 2, 0, 1, 2, 33, 2}},
        {"sampler", [](Module& m) { return m.OpTypeSampler(); }, {0x0002001A, 10}},
        {"sampled image", [&](Module& m) { return m.OpTypeSampledImage(a); }, {0x0003001B, 10, 7}},
        {"array", [&](Module& m) { return m.OpTypeArray(a, b); }, {0x0004001C, 10, 7, 8}},
        {"runtime array", [&](Module& m) { return m.OpTypeRuntimeArray(a); }, {0x0003001D, 10, 7}},
        {"struct", [&](Module& m) { return m.OpTypeStruct({a, b, a}); }, {0x0005001E, 10, 7, 8, 7}},
        {"empty struct", [](Module& m) { return m.OpTypeStruct({}); }, {0x0002001E, 10}},
        {"opaque", [](Module& m) { return m.OpTypeOpaque("abcd"); },
         {0x0004001F, 10, 0x64636261, 0}},
        {"pointer",
         [&](Module& m) { return m.OpTypePointer(spv::StorageClassStorageBuffer, a); },
         {0x00040020, 10, 12, 7}},
        {"function", [&](Module& m) { return m.OpTypeFunction(a, {b, c}); },
         {0x00050021, 10, 7, 8, 9}},
        {"event", [](Module& m) { return m.OpTypeEvent(); }, {0x00020022, 10}},
        {"device event", [](Module& m) { return m.OpTypeDeviceEvent(); }, {0x00020023, 10}},
        {"reserve id", [](Module& m) { return m.OpTypeReserveId(); }, {0x00020024, 10}},
        {"queue", [](Module& m) { return m.OpTypeQueue(); }, {0x00020025, 10}},
        {"pipe", [](Module& m) { return m.OpTypePipe(spv::AccessQualifierWriteOnly); },
         {0x00030026, 10, 1}},
        {"true", [&](Module& m) { return m.OpConstantTrue(a); }, {0x00030029, 7, 10}},
        {"true without type", [](Module& m) { return m.OpConstantTrue(Id{}); }, {0x00020029, 10}},
        {"false", [&](Module& m) { return m.OpConstantFalse(a); }, {0x0003002A, 7, 10}},
        {"u32", [&](Module& m) { return m.OpConstant(a, 5u); }, {0x0004002B, 7, 10, 5}},
        {"s32", [&](Module& m) { return m.OpConstant(a, s32{-3}); },
         {0x0004002B, 7, 10, 0xFFFFFFFD}},
        {"f32", [&](Module& m) { return m.OpConstant(a, -1.5f); },
         {0x0004002B, 7, 10, 0xBFC00000}},
        {"u64", [&](Module& m) { return m.OpConstant(a, u64{0x100000002}); },
         {0x0005002B, 7, 10, 2, 1}},
        {"f64", [&](Module& m) { return m.OpConstant(a, 1.0); },
         {0x0005002B, 7, 10, 0, 0x3FF00000}},
        {"composite", [&](Module& m) { return m.OpConstantComposite(a, {b, c, b}); },
         {0x0006002C, 7, 10, 8, 9, 8}},
        {"sampler constant",
         [&](Module& m) {
             // The three literals come out as 2 for Clamp, 1 for normalised coordinates and 1 for
             // Linear.
             return m.OpConstantSampler(a, spv::SamplerAddressingModeClamp, true,
                                        spv::SamplerFilterModeLinear);
         },
         {0x0006002D, 7, 10, 2, 1, 1}},
        {"null", [&](Module& m) { return m.OpConstantNull(a); }, {0x0003002E, 7, 10}},
    };
    for (const DeclarationCase& c_ : cases) {
        SCOPED_TRACE(c_.name);
        // A new module for each case, since a declaration left from an earlier one would shift the
        // section's words and could be found as a repeat. The argument is the SPIR-V version word,
        // here 1.6.
        Module module{0x00010600};
        for (int i = 0; i < 9; ++i) {
            module.ReserveId();
        }
        EXPECT_EQ(c_.declare(module), Id{10});
        // Compares the section from its first word to its last, so a stray extra declaration fails
        // too.
        EXPECT_THAT(module.SectionWords(Section::Declarations), ElementsAreArray(c_.words));
        // The same request again is a repeat: same id, nothing written, no id taken.
        EXPECT_EQ(c_.declare(module), Id{10});
        // The size alone is enough here, as the words themselves were compared before the repeat.
        EXPECT_EQ(module.SectionWords(Section::Declarations).size(), c_.words.size());
        // IdBound is the highest id handed out, 10 here, and not one above it as in the bound word
        // of a SPIR-V header.
        EXPECT_EQ(module.IdBound(), 10u);
    }
}

// Pairs of requests and whether they must share one id.
struct DedupCase {
    const char* name;
    // Both requests run on one module, this one first.
    std::function<Id(Module&)> first;
    std::function<Id(Module&)> second;
    // True when the second request must return the first one's id, false when it must get a new
    // one.
    bool same;
};

// Two requests are the same declaration when their words match apart from the result id. How the
// request was spelled does not matter, nor does the C++ type of a literal: 1u and s32{1} with the
// same type id are one constant.
TEST(SpirvDeclarations, EqualWordsShareAnIdOthersDoNot) {
    // Stands for a type. It is not handed out in these modules, whose ids end at 3.
    const Id t{7};
    const DedupCase cases[] = {
        {"int and uint shorthand", [](Module& m) { return m.OpTypeInt(32, false); },
         [](Module& m) { return m.TypeUInt(32); }, true},
        {"signedness", [](Module& m) { return m.TypeSInt(32); },
         [](Module& m) { return m.TypeUInt(32); }, false},
        {"u32 and s32 literal 1", [&](Module& m) { return m.OpConstant(t, 1u); },
         [&](Module& m) { return m.OpConstant(t, s32{1}); }, true},
        // Compared by their words, not their values: -0.0 and 0.0 stay apart.
        {"float zero and negative zero", [&](Module& m) { return m.OpConstant(t, 0.0f); },
         [&](Module& m) { return m.OpConstant(t, -0.0f); }, false},
        {"32- and 64-bit literal 1", [&](Module& m) { return m.OpConstant(t, 1u); },
         [&](Module& m) { return m.OpConstant(t, u64{1}); }, false},
        {"struct member lists", [](Module& m) { return m.OpTypeStruct({Id{3}, Id{4}}); },
         [](Module& m) { return m.OpTypeStruct({Id{3}, Id{4}}); }, true},
        {"struct member order", [](Module& m) { return m.OpTypeStruct({Id{3}, Id{4}}); },
         [](Module& m) { return m.OpTypeStruct({Id{4}, Id{3}}); }, false},
        // Same XOR hash (4 ^ 23 ^ 7 ^ 4 == 4 ^ 23 ^ 4 ^ 7), different words.
        {"hash collision", [](Module& m) { return m.OpTypeVector(Id{7}, 4); },
         [](Module& m) { return m.OpTypeVector(Id{4}, 7); }, false},
        {"image access qualifier",
         [&](Module& m) { return m.OpTypeImage(t, spv::Dim2D, 0, false, false, 2, 0); },
         [&](Module& m) {
             // ReadOnly has the value 0 but is still written, so this image has ten words against
             // the nine of the one without a qualifier. Treating 0 as absent would merge the two.
             return m.OpTypeImage(t, spv::Dim2D, 0, false, false, 2, 0,
                                  spv::AccessQualifierReadOnly);
         },
         false},
        {"true with and without type", [&](Module& m) { return m.OpConstantTrue(t); },
         [](Module& m) { return m.OpConstantTrue(Id{}); }, false},
        {"true and false", [&](Module& m) { return m.OpConstantTrue(t); },
         [&](Module& m) { return m.OpConstantFalse(t); }, false},
        {"constant types", [](Module& m) { return m.OpConstant(Id{7}, 1u); },
         [](Module& m) { return m.OpConstant(Id{8}, 1u); }, false},
        {"pointer storage class",
         [&](Module& m) { return m.OpTypePointer(spv::StorageClassPrivate, t); },
         [&](Module& m) { return m.OpTypePointer(spv::StorageClassFunction, t); }, false},
        {"opaque names", [](Module& m) { return m.OpTypeOpaque("abcd"); },
         [](Module& m) { return m.OpTypeOpaque("abce"); }, false},
    };
    for (const DedupCase& c : cases) {
        SCOPED_TRACE(c.name);
        Module module{0x00010600};
        // Takes id 1, so the first request gets 2 and the second gets either 2 again or 3.
        module.ReserveId();
        const Id first = c.first(module);
        const Id second = c.second(module);
        EXPECT_EQ(first == second, c.same);
        // Checks the counter as well as the ids: a shared declaration must leave the bound at 2,
        // not merely return the old id after using up a new one.
        EXPECT_EQ(module.IdBound(), c.same ? 2u : 3u);
    }
}

// Sharing has to work from the inside out. The second vector matches the first only because its
// float request returned the first float's id, and the arrays match only because their vectors,
// lengths and length types do.
TEST(SpirvDeclarations, DependentTypesMatchThroughDeduplicatedIds) {
    Module module{0x00010600};
    const Id vec_a = module.OpTypeVector(module.OpTypeFloat(32), 4);
    const Id vec_b = module.OpTypeVector(module.OpTypeFloat(32), 4);
    EXPECT_EQ(vec_a, vec_b);
    const Id array_a = module.OpTypeArray(vec_a, module.OpConstant(module.TypeUInt(32), 8u));
    const Id array_b = module.OpTypeArray(vec_b, module.OpConstant(module.TypeUInt(32), 8u));
    EXPECT_EQ(array_a, array_b);
    // Five distinct declarations were made: float 1, vector 2, uint 3, the constant 4 and the
    // array 5. The second round took no ids.
    EXPECT_EQ(module.IdBound(), 5u);
}

// Follows the counter and the section through two repeats. The float takes id 1, the reserve after
// the first repeat gets 2, the bool 3, the label 4 and the last reserve 5, so neither repeat
// leaves a gap.
TEST(SpirvDeclarations, RepeatGivesItsIdBackAndItsWordsAreOverwritten) {
    Module module{0x00010600};
    const Id float_type = module.OpTypeFloat(32);
    // Three words at this point: header, id and width.
    const std::size_t length = module.SectionWords(Section::Declarations).size();
    EXPECT_EQ(module.OpTypeFloat(32), float_type);
    // The id the repeat briefly took is handed out next, by any emitter.
    EXPECT_EQ(module.ReserveId(), Id{float_type.value + 1});
    // The next declaration starts where the repeat did.
    const Id bool_type = module.OpTypeBool();
    const auto words = module.SectionWords(Section::Declarations);
    // Only the bool's two words were added after the float, so the repeat left none behind. The
    // two reads below depend on this size.
    ASSERT_EQ(words.size(), length + 2);
    EXPECT_EQ(words[length], 0x00020014u);
    EXPECT_EQ(words[length + 1], bool_type.value);
    // Code ids interleave with declaration ids from the one counter.
    const Id label = module.ReserveId();
    // The float is still found although other ids have been handed out since it was declared.
    EXPECT_EQ(module.OpTypeFloat(32), float_type);
    EXPECT_EQ(module.ReserveId(), Id{label.value + 1});
}

// A consequence of sharing that callers must know: two structs with equal member lists are one id,
// so an offset put on one is an offset on the other. OpTypeStruct cannot give two blocks the same
// members with different layouts.
TEST(SpirvDeclarations, MemberDecorationsOfSharedStructApplyToBoth) {
    Module module{0x00010600};
    const Id u32_type = module.TypeUInt(32);
    const Id block_a = module.OpTypeStruct({u32_type});
    const Id block_b = module.OpTypeStruct({u32_type});
    ASSERT_EQ(block_a, block_b);
    module.OpMemberDecorate(block_a, 0u, spv::DecorationOffset, {0u});
    // Five words of opcode 72, OpMemberDecorate: the struct, member 0, the decoration and its
    // value. Written with block_b's id although block_a was decorated.
    const std::vector<u32> expected{0x00050048, block_b.value, 0, spv::DecorationOffset, 0};
    EXPECT_THAT(module.SectionWords(Section::Annotations), ElementsAreArray(expected));
}

// Specialisation constants are the one declaration never shared: each takes its own SpecId.
TEST(SpirvDeclarations, SpecConstantsWithEqualDefaultsStayApart) {
    Module module{0x00010600};
    const Id u32_type = module.TypeUInt(32);
    // Same type and same default as the next request, which would be enough to share an ordinary
    // constant.
    const Id first = module.OpSpecConstant(u32_type, 1u);
    const Id second = module.OpSpecConstant(u32_type, 1u);
    EXPECT_NE(first, second);
    // The type appears once and is followed by two instructions of opcode 50, OpSpecConstant,
    // which differ only in the result id.
    const std::vector<u32> expected{0x00040015, u32_type.value, 32,          0,
                                    0x00040032, u32_type.value, first.value, 1,
                                    0x00040032, u32_type.value, second.value, 1};
    EXPECT_THAT(module.SectionWords(Section::Declarations), ElementsAreArray(expected));
}

} // namespace

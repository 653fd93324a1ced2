// Bit, extended-set, barrier, subgroup, atomic and image emitters: exact words.
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spirv_builder/module.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace SpirvBuilder;
using ::testing::ElementsAreArray;

// Copies the code section into a vector of its own. The macros below keep that copy in lists that
// outlive the module it was taken from.
std::vector<u32> Code(const Module& module) {
    const auto words = module.SectionWords(Section::Code);
    return {words.begin(), words.end()};
}

// Starts with ids 1..29 handed out; a new id is 30.
struct CodeCase {
    const char* name;
    // Returns nothing: a result id is checked through the words and the bound instead.
    std::function<void(Module&)> emit;
    std::vector<u32> words;
    // 30 when the emitter takes a result id, 29 when it has none. An instruction without a result
    // that still used up an id would write the right words but fail here.
    u32 bound_after;
    // The same instruction as spirv-as text, or null where spirv-as cannot write it.
    const char* assembly = nullptr;
};

// Ids below the 30 that a new result gets, with t standing for the result type. None is defined by
// an instruction; the emitters just write the numbers.
constexpr Id t{12}, a{20}, b{21}, c{22}, d{23};

TEST(SpirvExtendedInstructions, WordsOfEachEmitter) {
    // An empty result type drops its word: OpNot without one is three words, header, 30 and 20.
    // For image operands, a mask of 0 is not the same as no mask: 0u writes a word of 0, which
    // spirv-as spells None, while std::nullopt writes nothing, even when a list of ids follows.
    const CodeCase cases[] = {
        {"not without type", [](Module& m) { m.OpNot(Id{}, a); }, {0x000300C8, 30, 20}, 30},
        {"bit field insert", [](Module& m) { m.OpBitFieldInsert(t, a, b, c, d); },
         {0x000700C9, 12, 30, 20, 21, 22, 23}, 30, "%30 = OpBitFieldInsert %12 %20 %21 %22 %23"},

        {"shift", [](Module& m) { m.OpShiftLeftLogical(t, a, b); }, {0x000500C4, 12, 30, 20, 21}, 30, "%30 = OpShiftLeftLogical %12 %20 %21"},

        {"ext inst, no operands, no type", [](Module& m) { m.OpExtInst(Id{}, Id{3}, 99, {}); },
         {0x0004000C, 30, 3, 99}, 30},
        {"undef without type", [](Module& m) { m.OpUndef(Id{}); }, {0x00020001, 30}, 30},
        {"emit vertex", [](Module& m) { m.OpEmitVertex(); }, {0x000100DA}, 29, "OpEmitVertex"},

        {"end primitive", [](Module& m) { m.OpEndPrimitive(); }, {0x000100DB}, 29, "OpEndPrimitive"},

        {"emit stream vertex", [](Module& m) { m.OpEmitStreamVertex(a); }, {0x000200DC, 20}, 29, "OpEmitStreamVertex %20"},

        {"end stream primitive", [](Module& m) { m.OpEndStreamPrimitive(a); }, {0x000200DD, 20}, 29, "OpEndStreamPrimitive %20"},

        {"clock", [](Module& m) { m.OpReadClockKHR(t, a); }, {0x000413C0, 12, 30, 20}, 30, "%30 = OpReadClockKHR %12 %20"},

        {"control barrier", [](Module& m) { m.OpControlBarrier(a, b, c); },
         {0x000400E0, 20, 21, 22}, 29, "OpControlBarrier %20 %21 %22"},

        {"memory barrier", [](Module& m) { m.OpMemoryBarrier(a, b); }, {0x000300E1, 20, 21}, 29, "OpMemoryBarrier %20 %21"},

        {"ballot bit count", [](Module& m) {
             // The group operation is a literal and not an id: Reduce is written as 0 between the
             // scope 20 and the value 21.
             m.OpGroupNonUniformBallotBitCount(t, a, spv::GroupOperationReduce, b);
         },
         {0x00060156, 12, 30, 20, 0, 21}, 30, "%30 = OpGroupNonUniformBallotBitCount %12 %20 Reduce %21"},

        {"group iadd", [](Module& m) {
             // Same layout as the ballot count, with ExclusiveScan as the literal 2.
             m.OpGroupNonUniformIAdd(t, a, spv::GroupOperationExclusiveScan, b);
         },
         {0x0006015D, 12, 30, 20, 2, 21}, 30, "%30 = OpGroupNonUniformIAdd %12 %20 ExclusiveScan %21"},

        {"atomic store", [](Module& m) { m.OpAtomicStore(a, b, c, d); },
         {0x000500E4, 20, 21, 22, 23}, 29, "OpAtomicStore %20 %21 %22 %23"},

        {"compare exchange without type",
         [](Module& m) { m.OpAtomicCompareExchange(Id{}, a, b, c, d, Id{24}, Id{25}); },
         {0x000800E6, 30, 20, 21, 22, 23, 24, 25}, 30},
        {"atomic add", [](Module& m) { m.OpAtomicIAdd(t, a, b, c, d); },
         {0x000700EA, 12, 30, 20, 21, 22, 23}, 30, "%30 = OpAtomicIAdd %12 %20 %21 %22 %23"},

        {"sample with mask and list", [](Module& m) { m.OpImageSampleImplicitLod(t, a, b, 2u, {c}); },
         {0x00070057, 12, 30, 20, 21, 2, 22}, 30, "%30 = OpImageSampleImplicitLod %12 %20 %21 Lod %22"},

        {"sample bare", [](Module& m) { m.OpImageSampleImplicitLod(t, a, b); },
         {0x00050057, 12, 30, 20, 21}, 30, "%30 = OpImageSampleImplicitLod %12 %20 %21"},

        {"sample list without mask",
         [](Module& m) { m.OpImageSampleImplicitLod(t, a, b, std::nullopt, {c}); },
         {0x00060057, 12, 30, 20, 21, 22}, 30},
        {"explicit lod with mask 0", [](Module& m) { m.OpImageSampleExplicitLod(t, a, b, 0u); },
         {0x00060058, 12, 30, 20, 21, 0}, 30, "%30 = OpImageSampleExplicitLod %12 %20 %21 None"},

        {"dref explicit", [](Module& m) {
             // The mask follows the fixed operands and its ids follow the mask: 22 is the depth
             // reference, 2 the Lod bit and 23 the level.
             m.OpImageSampleDrefExplicitLod(t, a, b, c, spv::ImageOperandsLodMask, {d});
         },
         {0x0008005A, 12, 30, 20, 21, 22, 2, 23}, 30, "%30 = OpImageSampleDrefExplicitLod %12 %20 %21 %22 Lod %23"},

        {"write bare", [](Module& m) { m.OpImageWrite(a, b, c); }, {0x00040063, 20, 21, 22}, 29, "OpImageWrite %20 %21 %22"},

        {"write with mask", [](Module& m) { m.OpImageWrite(a, b, c, 0x40u, {d}); },
         {0x00060063, 20, 21, 22, 0x40, 23}, 29, "OpImageWrite %20 %21 %22 Sample %23"},

        {"sparse read", [](Module& m) { m.OpImageSparseRead(t, a, b, 0x40u, {c}); },
         {0x00070140, 12, 30, 20, 21, 0x40, 22}, 30, "%30 = OpImageSparseRead %12 %20 %21 Sample %22"},

        {"gather", [](Module& m) { m.OpImageGather(t, a, b, c); }, {0x00060060, 12, 30, 20, 21, 22}, 30, "%30 = OpImageGather %12 %20 %21 %22"},

        {"query size lod", [](Module& m) { m.OpImageQuerySizeLod(t, a, b); },
         {0x00050067, 12, 30, 20, 21}, 30, "%30 = OpImageQuerySizeLod %12 %20 %21"},

        {"sparse texels resident", [](Module& m) { m.OpImageSparseTexelsResident(t, a); },
         {0x0004013C, 12, 30, 20}, 30, "%30 = OpImageSparseTexelsResident %12 %20"},
    };
    // The expected words against spirv-as, which takes them from its own grammar.
    std::vector<std::string> texts;
    // Runs parallel to texts, so index i means the same case in both. The pointers stay valid
    // because cases is a fixed array that lives to the end of the test.
    std::vector<const CodeCase*> assembled;
    for (const CodeCase& k : cases) {
        if (k.assembly != nullptr) {
            texts.emplace_back(k.assembly);
            assembled.push_back(&k);
        }
    }
    // One call for the whole batch. The ids in the texts are numbers such as %30 and must come
    // back as those numbers for the words to compare equal.
    const auto reference = SpirvTestTools::AssembleEach(texts);
    // Stops the test before the loop if the assembler returned another number of results, since
    // reference is indexed by the position in assembled.
    ASSERT_EQ(reference.size(), assembled.size());
    for (std::size_t i = 0; i < assembled.size(); ++i) {
        EXPECT_EQ(reference[i], assembled[i]->words) << assembled[i]->name << ": " << texts[i];
    }

    // Goes over the full table again, so cases without assembly text are still checked against
    // their handwritten words.
    for (const CodeCase& k : cases) {
        SCOPED_TRACE(k.name);
        Module module{0x00010600};
        // Ids 1 to 29 are used up, which makes 30 the next result and covers the operand ids
        // above.
        for (int i = 0; i < 29; ++i) {
            module.ReserveId();
        }
        k.emit(module);
        EXPECT_THAT(Code(module), ElementsAreArray(k.words));
        EXPECT_EQ(module.IdBound(), k.bound_after);
    }
}

// Shows the order in which a wrapper takes ids: first the import of its set, if this is the first
// use, then its own result. An import that already exists takes none.
TEST(SpirvExtendedInstructions, WrapperRequestsItsSetThenWritesExtInst) {
    Module module{0x00010600};
    // Two ids go first so that the import gets 3, a number that cannot be mistaken for the result
    // or an operand in the words below.
    module.ReserveId();
    module.ReserveId();
    const Id glsl = module.GetGLSLStd450Import();
    ASSERT_EQ(glsl, Id{3});
    // Fills up to 29 so that the wrapper's result is 30, as in the table above.
    while (module.IdBound() < 29) {
        module.ReserveId();
    }
    EXPECT_EQ(module.OpFClamp(t, a, b, c), Id{30});
    // Eight words of opcode 12, OpExtInst: type 12, result 30, set 3, instruction 43 for FClamp,
    // then the three operands.
    EXPECT_THAT(Code(module), ElementsAreArray({0x0008000Cu, 12u, 30u, 3u, 43u, 20u, 21u, 22u}));

    // A second wrapper of the set writes no second import; another set's import follows it.
    module.OpFindUMsb(t, a);
    // The FindUMsb before it took 31 and reused import 3. This is the first request for the other
    // set, so its import takes 32 and the result 33.
    const Id time = module.OpTimeAMD(t);
    const auto imports = module.SectionWords(Section::ExtInstImports);
    // Import lengths follow from the names. "GLSL.std.450" with its terminator is 13 bytes, four
    // words, plus header and id makes 6; "SPV_AMD_gcn_shader" is 19 bytes, five words, which makes
    // 7.
    ASSERT_EQ(imports.size(), 6u + 7u);
    // The second import starts at index 6, right after the first. Its id is the word after this
    // header.
    EXPECT_EQ(imports[6], (7u << 16) | 11u);
    const Id gcn{imports[7]};
    EXPECT_EQ(gcn.value, time.value - 1); // first request: the import takes the id just below
    const auto code = module.SectionWords(Section::Code);
    // TimeAMD has no operands, so its instruction is the last five words of the section, ending
    // with its number 3.
    EXPECT_THAT(std::vector<u32>(code.end() - 5, code.end()),
                ElementsAreArray({0x0005000Cu, 12u, time.value, gcn.value, 3u}));
}

// OpDebugPrintf takes no result type from the caller and has to declare void itself. From the
// format string's id 1, void becomes 2, the import 3 and the printf result 4.
TEST(SpirvExtendedInstructions, DebugPrintfDeclaresVoidBeforeItsImport) {
    Module module{0x00010600};
    const Id format = module.OpString("%u %u");
    const Id printf_id = module.OpDebugPrintf(format, {a, b});
    const Id void_type{format.value + 1};
    const Id import{format.value + 2};
    // Asking for void again returns the id it already has, which is how the test reads an id that
    // the printf call did not hand back.
    EXPECT_EQ(module.OpTypeVoid(), void_type);
    EXPECT_EQ(module.SectionWords(Section::ExtInstImports)[1], import.value);
    // The instruction number is 1. The format string is the first operand and the values follow it
    // in the order given.
    EXPECT_THAT(Code(module), ElementsAreArray({0x0008000Cu, void_type.value, printf_id.value,
                                                import.value, 1u, format.value, 20u, 21u}));
}

// Every listed emitter writes its own opcode with the listed number of id operands.
TEST(SpirvExtendedInstructions, ListedEmittersWriteTheirOpcode) {
    // Consecutive from 2, because the result is id 1 in a module where nothing was reserved. The
    // text and value macros below repeat these numbers and must change together with them.
    const Id operand_1{2}, operand_2{3}, operand_3{4}, operand_4{5}, operand_5{6}, operand_6{7};
    int checked = 0;
    // Filled in step with written by the three macros, so an index names the same instruction in
    // both.
    std::vector<std::string> texts; // each instruction as spirv-as text
    std::vector<std::vector<u32>> written;
// Checks one emitter that has a result type, a result and n id operands, on a module of its own.
// The length is 3 + n, so two operands give five words: header, type 9, result 1, then 2 and 3.
// The opcode comes from the header's constant of the same name. The helper macros it uses are
// defined further down, which works because they are expanded where CHECK_N is used.
#define CHECK_N(name, n)                                                                           \
    {                                                                                              \
        SCOPED_TRACE(#name);                                                                       \
        Module module{0x00010600};                                                                 \
        module.Op##name(Id{9} SPIRV_BUILDER_ARGS_WITH_COMMA_##n);                                  \
        const std::vector<u32> ids{SPIRV_BUILDER_VALUES_##n};                                      \
        std::vector<u32> expected{((3u + n) << 16) | u32{spv::Op##name}, 9u, 1u};                  \
        expected.insert(expected.end(), ids.begin(), ids.end());                                   \
        EXPECT_THAT(Code(module), ElementsAreArray(expected));                                     \
        texts.push_back("%1 = Op" #name " %9" SPIRV_TEXT_IDS_##n);                                 \
        written.push_back(Code(module));                                                           \
        ++checked;                                                                                 \
    }
// The same check for emitters without a result: the length is 1 + n, with neither type nor result
// id, and the bound must stay at 0 because no id was taken.
#define CHECK_NO_RESULT(name, n)                                                                   \
    {                                                                                              \
        SCOPED_TRACE(#name);                                                                       \
        Module module{0x00010600};                                                                 \
        module.Op##name(SPIRV_BUILDER_ARGS_##n);                                                   \
        const std::vector<u32> ids{SPIRV_BUILDER_VALUES_##n};                                      \
        std::vector<u32> expected{((1u + n) << 16) | u32{spv::Op##name}};                          \
        expected.insert(expected.end(), ids.begin(), ids.end());                                   \
        EXPECT_THAT(Code(module), ElementsAreArray(expected));                                     \
        EXPECT_EQ(module.IdBound(), 0u);                                                           \
        texts.push_back("Op" #name SPIRV_TEXT_IDS_##n);                                            \
        written.push_back(Code(module));                                                           \
        ++checked;                                                                                 \
    }
// Like CHECK_N with image operands added: mask 0x2, which is Lod, and its one id 8. These two
// words make the length 5 + n, so two operands give seven words.
#define CHECK_IMAGE(name, n, mask)                                                                 \
    {                                                                                              \
        SCOPED_TRACE(#name);                                                                       \
        Module module{0x00010600};                                                                 \
        module.Op##name(Id{9} SPIRV_BUILDER_ARGS_WITH_COMMA_##n, 0x2u, {Id{8}});                   \
        const std::vector<u32> ids{SPIRV_BUILDER_VALUES_##n};                                      \
        std::vector<u32> expected{((5u + n) << 16) | u32{spv::Op##name}, 9u, 1u};                  \
        expected.insert(expected.end(), ids.begin(), ids.end());                                   \
        expected.insert(expected.end(), {0x2u, 8u});                                               \
        EXPECT_THAT(Code(module), ElementsAreArray(expected));                                     \
        texts.push_back("%1 = Op" #name " %9" SPIRV_TEXT_IDS_##n " Lod %8");                       \
        written.push_back(Code(module));                                                           \
        ++checked;                                                                                 \
    }
#define SPIRV_BUILDER_ARGS_WITH_COMMA_0
// The comma belongs to the macro, so that with no operands the call ends cleanly after Id{9}. The
// operand count is pasted into the macro name and must therefore be a plain digit in the lists. A
// new count needs an entry here, in the text ids and in the values.
#define SPIRV_BUILDER_ARGS_WITH_COMMA_1 , operand_1
#define SPIRV_BUILDER_ARGS_WITH_COMMA_2 , operand_1, operand_2
#define SPIRV_BUILDER_ARGS_WITH_COMMA_3 , operand_1, operand_2, operand_3
#define SPIRV_BUILDER_ARGS_WITH_COMMA_4 , operand_1, operand_2, operand_3, operand_4
#define SPIRV_BUILDER_ARGS_WITH_COMMA_6 , operand_1, operand_2, operand_3, operand_4, operand_5, operand_6
// String literals that join the ones before them when compiled. The others begin with a space to
// separate their ids from the type or the name in front.
#define SPIRV_TEXT_IDS_0 ""
#define SPIRV_TEXT_IDS_1 " %2"
#define SPIRV_TEXT_IDS_2 " %2 %3"
#define SPIRV_TEXT_IDS_3 " %2 %3 %4"
#define SPIRV_TEXT_IDS_4 " %2 %3 %4 %5"
#define SPIRV_TEXT_IDS_6 " %2 %3 %4 %5 %6 %7"
#define SPIRV_BUILDER_VALUES_0
// The numbers of operand_1 onwards, as expected words. Used inside braces, 2u makes a vector
// holding the single value 2 and not one of two zeros.
#define SPIRV_BUILDER_VALUES_1 2u
#define SPIRV_BUILDER_VALUES_2 2u, 3u
#define SPIRV_BUILDER_VALUES_3 2u, 3u, 4u
#define SPIRV_BUILDER_VALUES_4 2u, 3u, 4u, 5u
#define SPIRV_BUILDER_VALUES_6 2u, 3u, 4u, 5u, 6u, 7u
    // Each list applies the macro it is given to the emitters it names. Since checked is compared
    // with a fixed total of 82, adding an emitter to a list or dropping one means changing the
    // count for that list below.
    SPIRV_BUILDER_BIT_OPERATIONS(CHECK_N)
    SPIRV_BUILDER_MISC_OPERATIONS(CHECK_N)
    SPIRV_BUILDER_SUBGROUP_OPERATIONS(CHECK_N)
    SPIRV_BUILDER_ATOMIC_OPERATIONS(CHECK_N)
    SPIRV_BUILDER_IMAGE_QUERY_OPERATIONS(CHECK_N)
    SPIRV_BUILDER_NO_RESULT_OPERATIONS(CHECK_NO_RESULT)
    SPIRV_BUILDER_IMAGE_OPERATIONS(CHECK_IMAGE)
    EXPECT_EQ(checked, 12 + 2 + 17 + 16 + 8 + 7 + 20);
    // Every one against spirv-as, whose opcodes and operand layouts come from its own grammar.
    const auto reference = SpirvTestTools::AssembleEach(texts);
    // The comparison loop indexes both vectors, so they must have the same length first.
    ASSERT_EQ(reference.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i], reference[i]) << texts[i];
    }
    (void)operand_5;
    (void)operand_6;

    // Spot checks against the published numbers, independent of the header.
    Module module{0x00010600};
    // One emitter from several of the lists. Their opcodes are compared with plain numbers,
    // because the macros above take the expected opcode from the same header constants that the
    // emitters could be using.
    module.OpShiftRightLogical(t, a, b);
    module.OpBitCount(t, a);
    module.OpAtomicFMaxEXT(t, a, b, c, d);
    module.OpGroupNonUniformQuadBroadcast(t, a, b, c);
    module.OpSubgroupReadInvocationKHR(t, a, b);
    module.OpImageSparseDrefGather(t, a, b, c);
    module.OpImageQuerySamples(t, a);
    std::vector<u32> opcodes;
    const auto code = module.SectionWords(Section::Code);
    // Steps from header to header by the word count in the high half. The first instruction, a
    // shift with two operands, is five words, so the second header is at index 5.
    for (std::size_t i = 0; i < code.size(); i += code[i] >> 16) {
        opcodes.push_back(code[i] & 0xFFFF);
    }
    // In the order of the calls above; 194, for example, is OpShiftRightLogical.
    EXPECT_THAT(opcodes, ElementsAreArray({194u, 205u, 5615u, 365u, 4432u, 315u, 107u}));
}

// Every wrapper writes OpExtInst on its own set with its own number.
TEST(SpirvExtendedInstructions, WrappersUseTheirSetAndNumber) {
    // Three operands are enough for the wrappers, which the macro below calls with at most that
    // many ids.
    const Id operand_1{2}, operand_2{3}, operand_3{4};
    // Keyed by wrapper name, so a name listed twice would count once and the size check after the
    // list would fall short.
    std::map<std::string, std::pair<std::string, u32>> written; // name -> (set, number)
    std::vector<std::string> texts; // each instruction as spirv-as text, after its set's import
    // Keyed by the getter's name as text, because the macro turns its getter argument into a
    // string to look it up. A list entry with a getter that is not here makes at() throw and the
    // test fail.
    const std::map<std::string, std::string> set_names{
        {"GetGLSLStd450Import", "GLSL.std.450"},
        {"GetAMDGcnShaderImport", "SPV_AMD_gcn_shader"},
        {"GetAMDTrinaryMinMaxImport", "SPV_AMD_shader_trinary_minmax"},
        {"GetAMDExplicitVertexParameterImport", "SPV_AMD_shader_explicit_vertex_parameter"},
    };
    std::vector<std::vector<u32>> words;
// Checks one wrapper on a new module, where the import takes id 1 and the result 2; the assembly
// text uses the same two numbers. The set's name is read back from the import, low byte first from
// word 2 up to the terminating zero. Calling the getter afterwards must return the id already in
// the instruction. The number in code[4] is stored and compared later, against the table and
// against spirv-as. An operand may equal the result id 2, as only words are compared.
#define CHECK_EXTENDED(name, n, getter, prefix)                                                    \
    {                                                                                              \
        SCOPED_TRACE(#name);                                                                       \
        Module module{0x00010600};                                                                 \
        const Id result = module.Op##name(Id{9} SPIRV_BUILDER_ARGS_WITH_COMMA_##n);                \
        const auto code = module.SectionWords(Section::Code);                                      \
        const std::vector<u32> ids{SPIRV_BUILDER_VALUES_##n};                                      \
        ASSERT_EQ(code.size(), 5u + n);                                                            \
        EXPECT_EQ(code[0], ((5u + n) << 16) | 12u);                                                \
        EXPECT_EQ(code[1], 9u);                                                                    \
        EXPECT_EQ(code[2], result.value);                                                          \
        EXPECT_EQ(code[3], module.getter().value);                                                 \
        EXPECT_EQ(std::vector<u32>(code.begin() + 5, code.end()), ids);                            \
        const auto import = module.SectionWords(Section::ExtInstImports);                          \
        std::string set;                                                                           \
        for (std::size_t i = 2; i < import.size(); ++i) {                                          \
            for (int byte = 0; byte < 4 && (import[i] >> (8 * byte)) & 0xFF; ++byte) {             \
                set.push_back(static_cast<char>((import[i] >> (8 * byte)) & 0xFF));                \
            }                                                                                      \
        }                                                                                          \
        written[#name] = {set, code[4]};                                                           \
        texts.push_back("%1 = OpExtInstImport \"" + set_names.at(#getter) +                     \
                        "\"\n%2 = OpExtInst %9 %1 " #name                                        \
                        SPIRV_TEXT_IDS_##n);                                                       \
        words.emplace_back(code.begin(), code.end());                                              \
    }
    // Fills written, texts and words in list order. The total expected below is 69 different
    // names.
    SPIRV_BUILDER_EXTENDED_OPERATIONS(CHECK_EXTENDED)
#undef CHECK_EXTENDED
    EXPECT_EQ(written.size(), 56u + 13u);
    // A sample of names with their set and number written out by hand, independent of the lists
    // and of the assembler.
    const std::map<std::string, std::pair<std::string, u32>> published{
        {"Round", {"GLSL.std.450", 1}},       {"Fract", {"GLSL.std.450", 10}},
        {"InverseSqrt", {"GLSL.std.450", 32}}, {"FrexpStruct", {"GLSL.std.450", 52}},
        {"UnpackUnorm4x8", {"GLSL.std.450", 64}}, {"InterpolateAtCentroid", {"GLSL.std.450", 76}},
        {"Pow", {"GLSL.std.450", 26}},        {"SMax", {"GLSL.std.450", 42}},
        {"NMax", {"GLSL.std.450", 80}},       {"Fma", {"GLSL.std.450", 50}},
        {"NClamp", {"GLSL.std.450", 81}},     {"CubeFaceIndexAMD", {"SPV_AMD_gcn_shader", 1}},
        {"TimeAMD", {"SPV_AMD_gcn_shader", 3}},
        {"InterpolateAtVertexAMD", {"SPV_AMD_shader_explicit_vertex_parameter", 1}},
        {"FMin3AMD", {"SPV_AMD_shader_trinary_minmax", 1}},
        {"SMid3AMD", {"SPV_AMD_shader_trinary_minmax", 9}},
    };
    // at() throws for a name that no wrapper was listed under, so a misspelt or removed entry
    // fails instead of being passed over.
    for (const auto& [name, expected] : published) {
        EXPECT_EQ(written.at(name), expected) << name;
    }
    // Every wrapper against spirv-as, which numbers the instructions of each set by name from
    // its own grammar of that set.
    const auto reference = SpirvTestTools::AssembleEach(texts);
    // Both sides hold just the OpExtInst of each text; the import line in front of it is needed to
    // name the set and is not part of the compared words.
    ASSERT_EQ(reference.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i], reference[i]) << texts[i];
    }
}

// Using a wrapper declares its import but not the extension or capability that the set may need.
// Those stay the caller's job, through AddExtension and AddCapability.
TEST(SpirvExtendedInstructions, WrappersAddNoCapabilityOrExtension) {
    Module module{0x00010600};
    module.OpFMin3AMD(t, a, b, c);
    module.OpInterpolateAtVertexAMD(t, a, b);
    module.OpCubeFaceCoordAMD(t, a);
    module.OpDebugPrintf(a);
    module.OpSqrt(t, a);
    // The SPIR-V header is five words long, so index 5 is the first instruction. Its opcode must
    // be 11, OpExtInstImport.
    const std::vector<u32> words = module.Assemble();
    // Straight from the header to the imports: no OpCapability, no OpExtension.
    EXPECT_EQ(words[5] & 0xFFFF, 11u);
    // Added before the capability on purpose of the check below: the output follows the section
    // order and not the order of the calls.
    module.AddExtension("SPV_AMD_shader_trinary_minmax");
    module.AddCapability(spv::CapabilityInterpolationFunction);
    const std::vector<u32> with = module.Assemble();
    // OpCapability is two words, so the next instruction starts at index 7, and that one must be
    // OpExtension, opcode 10.
    EXPECT_EQ(with[5], 0x00020011u);
    EXPECT_EQ(with[7] & 0xFFFF, 10u);
}

// A zero id as an operand aborts the process, unlike a zero result type, which the emitters above
// accept and leave out. The five cases put the zero in an image operand list, among fixed
// operands, in the place of the set, and in a wrapper's arguments.
TEST(SpirvExtendedInstructionsDeathTest, ZeroIdsAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must die by SIGABRT and have "zero id" in its stderr, so an abort for another
    // reason does not pass.
    const auto killed = testing::KilledBySignal(SIGABRT);
    EXPECT_EXIT(Module{0x00010600}.OpImageFetch(t, a, b, 0u, {c, Id{}}), killed, "zero id");
    EXPECT_EXIT(Module{0x00010600}.OpControlBarrier(a, Id{}, c), killed, "zero id");
    EXPECT_EXIT(Module{0x00010600}.OpAtomicIAdd(t, a, b, Id{}, d), killed, "zero id");
    // Here the zero is the set itself; the operand list is valid.
    EXPECT_EXIT(Module{0x00010600}.OpExtInst(t, Id{}, 1, {a}), killed, "zero id");
    // Shows that the check also covers operands passed through a wrapper and not only direct calls
    // to OpExtInst.
    EXPECT_EXIT(Module{0x00010600}.OpFMix(t, a, b, Id{}), killed, "zero id");
}

} // namespace

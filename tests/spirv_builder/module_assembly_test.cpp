// Module level: header, preamble, section order, ids, imports, literals, deferred phis.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spirv_builder/module.h"

namespace {

using namespace SpirvBuilder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Copies the section into a vector of its own, so the words a test compares stay as they were even
// if the module writes more later.
std::vector<u32> Words(const Module& module, Section section) {
    const auto words = module.SectionWords(section);
    return {words.begin(), words.end()};
}

TEST(SpirvModule, EmptyModuleIsHeaderAndMemoryModel) {
    const Module module{0x00010600};
    // Five header words come first: magic number, version, generator 0, id bound 1 and schema 0.
    // The bound is 1 because no id was handed out. Then comes one memory model instruction, three
    // words with opcode 14, so a module that sets no model still gets Logical (0) and GLSL450 (1).
    EXPECT_THAT(module.Assemble(),
                ElementsAre(0x07230203u, 0x00010600u, 0u, 1u, 0u, 0x0003000Eu, 0u, 1u));
}

TEST(SpirvModule, IdsStartAtOneAndBoundFollowsLastId) {
    Module module{0x00010500};
    EXPECT_EQ(module.ReserveId(), Id{1});
    // With id 1 taken above, the loop hands out ids 2 to 41. The bound must be greater than any id
    // in use, so header word 3 becomes 42.
    for (u32 i = 2; i <= 41; ++i) {
        module.ReserveId();
    }
    EXPECT_EQ(module.Assemble()[3], 42u);
}

TEST(SpirvModule, PreambleOrderAndSetsKeepEachEntryOnce) {
    Module module{0x00010600};
    module.AddCapability(spv::CapabilityShader);
    module.AddCapability(spv::CapabilityInt64);
    module.AddCapability(spv::CapabilityShader);
    module.AddExtension("SPV_KHR_float_controls");
    module.AddExtension("SPV_KHR_float_controls");
    // Seven bytes and the terminator fill two words exactly, so this instruction is three words
    // long (0x0003000A) and needs no extra zero word.
    module.AddExtension("SPV_ABC"); // 7 bytes
    const Id glsl = module.GetGLSLStd450Import();
    module.SetMemoryModel(spv::AddressingModelPhysicalStorageBuffer64, spv::MemoryModelVulkan);

    const std::vector<u32> words = module.Assemble();
    std::vector<u32> expected{0x07230203, 0x00010600, 0, 2, 0};
    // An instruction's first word has its word count in the high half and its opcode in the low
    // half: 0x00020011 is two words, opcode 17. The repeated Shader request leaves no second
    // entry, and Int64 keeps its place behind the first one.
    expected.insert(expected.end(), {0x00020011, spv::CapabilityShader, 0x00020011,
                                     spv::CapabilityInt64});
    // 22 bytes: six text words, the last holding "ls" and two zero bytes.
    expected.insert(expected.end(), {0x0007000A, 0x5F565053, 0x5F52484B, 0x616F6C66,
                                     0x6F635F74, 0x6F72746E, 0x0000736C});
    expected.insert(expected.end(), {0x0003000A, 0x5F565053, 0x00434241});
    // GLSL.std.450 is twelve bytes, a multiple of four, so its terminator needs a fourth word of
    // zeros: 2 + 4 = 6 words.
    expected.insert(expected.end(), {0x0006000B, glsl.value, 0x4C534C47, 0x6474732E,
                                     0x3035342E, 0x00000000});
    expected.insert(expected.end(), {0x0003000E, spv::AddressingModelPhysicalStorageBuffer64,
                                     spv::MemoryModelVulkan});
    EXPECT_THAT(words, ElementsAreArray(expected));
}

TEST(SpirvModule, StreamsAssembleInLayoutOrder) {
    Module module{0x00010600};
    // Added in reverse of the layout order on purpose.
    const Id void_type = module.OpTypeVoid();
    const Id function_type = module.OpTypeFunction(void_type);
    const Id function = module.OpFunction(void_type, spv::FunctionControlMaskNone, function_type);
    module.AddLabel(module.ReserveId());
    module.OpReturn();
    module.OpFunctionEnd();
    const Id pointer = module.OpTypePointer(spv::StorageClassPrivate, module.TypeUInt(32));
    const Id variable = module.AddGlobalVariable(pointer, spv::StorageClassPrivate);
    module.OpDecorate(variable, spv::DecorationRelaxedPrecision);
    module.OpName(function, "main");
    const Id file = module.OpString("a.c");
    module.AddExecutionMode(function, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    module.AddEntryPoint(spv::ExecutionModelGLCompute, function, "main", {variable});
    const Id import = module.GetAMDGcnShaderImport();

    const std::vector<u32> assembled = module.Assemble();
    std::vector<u32> expected(assembled.begin(), assembled.begin() + 5);
    const auto append = [&](std::span<const u32> words) {
        expected.insert(expected.end(), words.begin(), words.end());
    };
    append(module.SectionWords(Section::ExtInstImports));
    // The memory model is not read from a section, so it is spelled out between the imports and
    // the entry points, with the default values 0 and 1.
    expected.insert(expected.end(), {0x0003000E, 0, 1});
    // Walks the enum numerically, so the values from EntryPoints up to SectionCount must stay in
    // the order in which Assemble writes them. A section inserted out of place fails the
    // comparison below.
    for (u32 s = static_cast<u32>(Section::EntryPoints); s < SectionCount; ++s) {
        append(module.SectionWords(static_cast<Section>(s)));
    }
    EXPECT_THAT(assembled, ElementsAreArray(expected));
    EXPECT_EQ(module.SectionWords(Section::ExtInstImports)[1], import.value);
    EXPECT_THAT(Words(module, Section::DebugStrings), ElementsAre(0x00030007u, file.value, 0x00632E61u));
    // "main" fills one word, so a zero word with the terminator has to come before the interface
    // ids; without it a reader would take the variable's id as text. That gives 3 + 2 + 1 = 6
    // words.
    EXPECT_THAT(Words(module, Section::EntryPoints),
                ElementsAre(0x0006000Fu, spv::ExecutionModelGLCompute, function.value,
                            0x6E69616Du, 0u, variable.value));
    EXPECT_THAT(Words(module, Section::ExecutionModes),
                ElementsAre(0x00060010u, function.value, spv::ExecutionModeLocalSize, 1u, 1u, 1u));
}

TEST(SpirvModule, AssembleLeavesTheModuleOpen) {
    Module module{0x00010600};
    module.OpTypeVoid();
    const std::vector<u32> first = module.Assemble();
    EXPECT_EQ(module.Assemble(), first);
    module.OpTypeBool();
    const std::vector<u32> second = module.Assemble();
    // OpTypeBool adds two words, its header and its result id. That id is 2, so the bound moves
    // from 2 to 3.
    EXPECT_EQ(second.size(), first.size() + 2);
    EXPECT_EQ(second[3], 3u);
}

struct StringCase {
    std::string_view text;
    std::vector<u32> words;
};

TEST(SpirvModule, LiteralStringsPackBytesLowFirstWithTerminator) {
    // The text with high bytes is split in two because the hex escape would otherwise swallow the
    // letter a. The explicit length 3 keeps the zero byte inside the last text, where a plain C
    // string would end; it packs as 61 00 62, giving 0x00620061.
    const StringCase cases[] = {
        {"", {0}},
        {"a", {0x61}},
        {"abc", {0x00636261}},
        {"abcd", {0x64636261, 0}},
        {"abcde", {0x64636261, 0x65}},
        // High bytes stay in their own byte, unsigned.
        {"\x80\xFF" "a", {0x0061FF80}},
        {std::string_view{"a\0b", 3}, {0x00620061}},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string{c.text}));
        Module module{0x00010600};
        const Id id = module.OpString(c.text);
        std::vector<u32> expected{(2u + static_cast<u32>(c.words.size())) << 16 | 7u, id.value};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_THAT(Words(module, Section::DebugStrings), ElementsAreArray(expected));
    }
}

// The getters share one signature, so a member pointer can select them from a table. The count
// covers the whole instruction, header, id and padded name: six for GLSL.std.450, whose name takes
// four words.
struct ImportCase {
    Id (Module::*getter)();
    std::size_t words;
};

TEST(SpirvModule, ImportsAreWrittenOnceInOrderOfFirstRequest) {
    const ImportCase cases[] = {
        {&Module::GetGLSLStd450Import, 6},
        {&Module::GetDebugPrintfImport, 8},
        {&Module::GetAMDGcnShaderImport, 7},
        {&Module::GetAMDTrinaryMinMaxImport, 10},
        {&Module::GetAMDExplicitVertexParameterImport, 13},
    };
    for (const ImportCase& c : cases) {
        Module module{0x00010600};
        EXPECT_TRUE(module.SectionWords(Section::ExtInstImports).empty());
        const Id first = (module.*c.getter)();
        const Id again = (module.*c.getter)();
        EXPECT_EQ(first, again);
        const auto words = module.SectionWords(Section::ExtInstImports);
        ASSERT_EQ(words.size(), c.words);
        EXPECT_EQ(words[0], (c.words << 16) | 11u);
        EXPECT_EQ(words[1], first.value);
        EXPECT_EQ(words.back() >> 24, 0u); // terminated
    }
    Module module{0x00010600};
    const Id trinary = module.GetAMDTrinaryMinMaxImport();
    const Id glsl = module.GetGLSLStd450Import();
    module.GetAMDTrinaryMinMaxImport();
    const auto words = module.SectionWords(Section::ExtInstImports);
    ASSERT_EQ(words.size(), 16u);
    EXPECT_EQ(words[1], trinary.value);
    // The first import is ten words long, so the second starts at word 10 and has its id at word
    // 11. The total of 16 is 10 + 6, which shows that the third request wrote nothing.
    EXPECT_EQ(words[11], glsl.value);
}

TEST(SpirvModule, LiteralsTakeOneOrTwoWordsLowFirst) {
    // Switch cases take the width of their kind.
    Module module{0x00010600};
    const Id selector{1}, fallback{2}, label{3};
    // The literals take 2 + 1 + 1 + 2 + 2 + 1 = 9 words by kind, and with header, selector,
    // fallback and six labels that is 18, or 0x12 in the header. The first one,
    // 0x0000000100000002, appears as 2 and then 1, followed by label 3.
    module.OpSwitch(selector, fallback,
                    {Literal{u64{0x0000000100000002}}, Literal{s32{-1}}, Literal{1.0f},
                     Literal{s64{-2}}, Literal{2.0}, Literal{u32{7}}},
                    {label, label, label, label, label, label});
    EXPECT_THAT(Words(module, Section::Code),
                ElementsAre(0x001200FBu, 1u, 2u, 2u, 1u, 3u, 0xFFFFFFFFu, 3u, 0x3F800000u, 3u,
                            0xFFFFFFFEu, 0xFFFFFFFFu, 3u, 0u, 0x40000000u, 3u, 7u, 3u));
}

// Operands that SPIR-V defines as one 32-bit literal take one word whatever the kind holding
// the value, as long as the value fits.
TEST(SpirvModule, OneWordLiteralsTakeOneWordOfAnyKind) {
    Module module{0x00010600};
    const Id entry = module.ReserveId();
    // Whether a value fits depends on its kind: u64 0xFFFFFFFF fits as unsigned, while s64 -2 fits
    // as signed and is written as 0xFFFFFFFE. Six operands of one word each and three leading
    // words make the nine in 0x00090010.
    module.AddExecutionMode(entry, 0,
                            {Literal{u64{0xFFFFFFFF}}, Literal{s32{-1}}, Literal{1.0f},
                             Literal{s64{-2}}, Literal{s64{0x7FFFFFFF}}, Literal{u32{7}}});
    EXPECT_THAT(Words(module, Section::ExecutionModes),
                ElementsAre(0x00090010u, entry.value, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x3F800000u,
                            0xFFFFFFFEu, 0x7FFFFFFFu, 7u));
    module.OpMemberDecorate(Id{5}, u64{1}, spv::DecorationOffset, {s64{16}});
    EXPECT_THAT(Words(module, Section::Annotations), ElementsAre(0x00050048u, 5u, 1u, 35u, 16u));
}

TEST(SpirvModule, DeferredPhisArePatchedInOrderPairByPair) {
    Module module{0x00010600};
    const Id type = module.TypeUInt(32);
    const Id block_a = module.ReserveId();
    const Id block_b = module.ReserveId();
    // A function-scope variable without initializer leaves room beyond the stream's length.
    module.AddLocalVariable(module.OpTypePointer(spv::StorageClassFunction, type),
                            spv::StorageClassFunction);
    const std::size_t first_start = module.SectionWords(Section::Code).size();
    const Id phi_1 = module.OpPhiDeferred(type, {block_a, block_b});
    // A phi with no parents is three words long and must cost no callback call; it sits between
    // two others to show that they are still patched at the right place.
    const Id phi_empty = module.OpPhiDeferred(type, {});
    const Id phi_2 = module.OpPhiDeferred(type, {block_b});

    std::vector<std::pair<u64, u32>> calls;
    // The pair index starts again at 0 for each phi. The value id follows the number of calls so
    // far, counted after the append, so the three calls give 101, 102 and 103 and a swap would
    // show.
    module.PatchDeferredPhis([&](u64 pair, Id block) {
        calls.emplace_back(pair, block.value);
        return std::pair{Id{100 + static_cast<u32>(calls.size())}, block};
    });
    EXPECT_THAT(calls, ElementsAre(std::pair<u64, u32>{0, block_a.value},
                                   std::pair<u64, u32>{1, block_b.value},
                                   std::pair<u64, u32>{0, block_b.value}));
    const std::vector<u32> code = Words(module, Section::Code);
    const std::vector<u32> phis(code.begin() + static_cast<std::ptrdiff_t>(first_start), code.end());
    // Each pair adds two words, value before block, to the three fixed ones: 7, 3 and 5 words for
    // two, zero and one pairs.
    EXPECT_THAT(phis, ElementsAre(0x000700F5u, type.value, phi_1.value, 101u, block_a.value, 102u,
                                  block_b.value,                          //
                                  0x000300F5u, type.value, phi_empty.value, //
                                  0x000500F5u, type.value, phi_2.value, 103u, block_b.value));

    // The list is kept: a second patch visits the same pairs again and may move blocks.
    int second_calls = 0;
    module.PatchDeferredPhis([&](u64, Id block) {
        ++second_calls;
        return std::pair{Id{7}, Id{block.value + 1000}};
    });
    EXPECT_EQ(second_calls, 3);
    EXPECT_EQ(module.SectionWords(Section::Code)[first_start + 4], block_a.value + 1000);
}

TEST(SpirvModule, PhisWrittenDuringPatchingWaitForTheNextPatch) {
    Module module{0x00010600};
    const Id type = module.TypeUInt(32);
    const Id block = module.ReserveId();
    const Id phi_1 = module.OpPhiDeferred(type, {block});
    const Id phi_2 = module.OpPhiDeferred(type, {block});
    const std::size_t late_start = module.SectionWords(Section::Code).size();

    // The callback writes a third deferred phi, which grows (and moves) the list being walked.
    std::vector<u32> patched;
    module.PatchDeferredPhis([&](u64, Id parent) {
        if (patched.empty()) {
            module.OpPhiDeferred(type, {parent});
        }
        // The callback is not told which phi it serves, so the name comes from the order of calls.
        // The check runs before the append: first call phi_1, later ones phi_2. A third call would
        // leave a third entry and fail the comparison.
        patched.push_back(patched.empty() ? phi_1.value : phi_2.value);
        return std::pair{Id{200 + static_cast<u32>(patched.size())}, parent};
    });
    EXPECT_THAT(patched, ElementsAre(phi_1.value, phi_2.value));
    const std::vector<u32> code = Words(module, Section::Code);
    EXPECT_EQ(code[3], 201u);
    EXPECT_EQ(code[8], 202u);
    EXPECT_EQ(code[late_start + 3], 0u); // the late phi keeps its placeholder

    int calls = 0;
    module.PatchDeferredPhis([&](u64, Id parent) {
        ++calls;
        return std::pair{Id{300}, parent};
    });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(module.SectionWords(Section::Code)[late_start + 3], 300u);
}

TEST(SpirvModule, PatchWithEmptyCallbackThrows) {
    Module module{0x00010600};
    module.OpPhiDeferred(module.TypeUInt(32), {module.ReserveId()});
    EXPECT_THROW(module.PatchDeferredPhis(PhiPatchCallback{}), std::bad_function_call);
}

TEST(SpirvModuleDeathTest, ZeroIdOperandAborts) {
    // The threadsafe style runs the test binary again for each death check instead of continuing
    // in a plain fork, so the code before a check also runs again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto killed = testing::KilledBySignal(SIGABRT);
    EXPECT_EXIT(Module{0x00010600}.OpBranch(Id{}), killed, "zero id operand");
    EXPECT_EXIT(Module{0x00010600}.OpTypeVector(Id{}, 4), killed, "zero id operand");
    EXPECT_EXIT(Module{0x00010600}.AddEntryPoint(spv::ExecutionModelGLCompute, Id{}, "main"),
                killed, "zero id operand");
    // Leaving the initializer out is allowed, as the deferred phi test does, but passing a zero id
    // for it is not the same and aborts.
    EXPECT_EXIT(Module{0x00010600}.AddLocalVariable(Id{3}, spv::StorageClassFunction, Id{}),
                killed, "zero id operand");
    // Both ids given to the phi are non-zero, so the zero can come from nowhere but the value the
    // callback returns. This covers the check made while patching, not the one made at emission.
    EXPECT_EXIT(
        {
            Module module{0x00010600};
            module.OpPhiDeferred(Id{1}, {Id{2}});
            module.PatchDeferredPhis([](u64, Id block) { return std::pair{Id{}, block}; });
        },
        killed, "zero id");
}

// A value too wide for a one-word literal would shift every later operand: the builder stops.
TEST(SpirvModuleDeathTest, OneWordLiteralThatDoesNotFitAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto killed = testing::KilledBySignal(SIGABRT);
    struct Case {
        const char* name;
        std::function<void(Module&)> emit;
        const char* message;
    };
    const Id a{1}, b{2};
    // Several values sit just past a limit or have a low word of zero: -2147483649 is one below
    // the smallest 32-bit integer, and u64{5} << 32 is 21474836480, which would turn into index 0
    // if cut to 32 bits. The double 1.0 is refused although the number is whole, while the float
    // 1.0f is accepted above as one word.
    const Case cases[] = {
        {"execution mode", [&](Module& m) { m.AddExecutionMode(a, 17, {u64{1} << 32}); },
         "execution mode operand 4294967296 does not fit in one 32-bit word"},
        {"decoration", [&](Module& m) { m.OpDecorate(a, spv::DecorationBinding, {s64{-1} << 40}); },
         "decoration operand -1099511627776 does not fit"},
        {"member index", [&](Module& m) { m.OpMemberDecorate(a, u64{~0ull}, 0); },
         "member index 18446744073709551615 does not fit"},
        {"negative below 32 bits",
         [&](Module& m) { m.OpMemberDecorate(a, 0u, 0, {s64{INT32_MIN} - 1}); },
         "decoration operand -2147483649 does not fit"},
        {"double", [&](Module& m) { m.OpLoopMerge(a, b, spv::LoopControlPeelCountMask, {1.0}); },
         "loop control parameter 1 does not fit"},
        {"composite index", [&](Module& m) { m.OpCompositeExtract(a, b, {u64{5} << 32}); },
         "composite index 21474836480 does not fit"},
        {"insert index", [&](Module& m) { m.OpCompositeInsert(a, b, b, {u64{5} << 32}); },
         "composite index 21474836480 does not fit"},
        {"component", [&](Module& m) { m.OpVectorShuffle(a, b, b, {0u, u64{1} << 33}); },
         "component selector 8589934592 does not fit"},
        {"line", [&](Module& m) { m.OpLine(a, u64{1} << 32, 1u); }, "line 4294967296 does not fit"},
        {"column", [&](Module& m) { m.OpLine(a, 1u, 3.5); }, "column 3.5 does not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The module is built inside the checked statement, so each case starts from an empty one.
        EXPECT_EXIT(
            {
                Module module{0x00010600};
                c.emit(module);
            },
            killed, c.message);
    }
}

} // namespace

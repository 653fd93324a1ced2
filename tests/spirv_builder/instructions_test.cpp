// Core instruction emitters: exact words, stream, returned id.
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

// Every case starts with ids 1..29 handed out: a new id is 30; 0 stands for "no id returned".
struct InstructionCase {
    // Used only in failure output: as the scoped trace around each case and in the message of the
    // spirv-as comparison.
    const char* name;
    // The one stream the instruction may write to. The case loop also requires that every other
    // section stays empty.
    Section section;
    // Runs one emitter on a module prepared by the loop. Emitters that return void go through None
    // so that they fit this signature.
    std::function<Id(Module&)> emit;
    // The complete expected content of the section, not just a part of it. The first word holds
    // the word count in its high half and the opcode in its low half: 0x00050080 is 5 words of
    // opcode 128, OpIAdd, and the operands follow, one word for each id.
    std::vector<u32> words;
    // Compared with the result of emit. The value 30 also tells the loop that the emitter must
    // have taken a new id; another non-zero value, such as 5 or 31, is an id the caller passed in
    // and the emitter handed back.
    u32 returns;
    // The same instruction as spirv-as text, or null where spirv-as cannot write it.
    const char* assembly = nullptr;
};

// Operands shared by the cases. All lie below 30, so they are already reserved when an emitter
// runs and cannot be mistaken for a newly taken id. Their distinct values make swapped operands
// visible in the expected words.
constexpr Id t{12}, x{20}, y{21}, z{22}, f{13}, b5{5}, b6{6}, b7{7};

// Adapts an emitter without a result to the table: it makes the call, then returns a default Id,
// which the loop compares with Id{0}.
Id None(const std::function<void()>& call) {
    call();
    return Id{};
}

TEST(SpirvInstructions, WordsOfEachEmitter) {
    // Multi-word operands are the least obvious rows. A string ends in a zero byte and is padded
    // to whole words, so "main" needs a second word of 0 while "abc" fits in 0x00636261. The
    // 64-bit switch value 0x300000004 is written low word first, as 4 then 3. The switch texts
    // declare %12 and %20 because spirv-as needs the selector's type to size the case literals,
    // yet words holds the OpSwitch alone.
    const InstructionCase cases[] = {
        {"iadd", Section::Code, [](Module& m) { return m.OpIAdd(t, x, y); },
         {0x00050080, 12, 30, 20, 21}, 30, "%30 = OpIAdd %12 %20 %21"},
        {"iadd without type", Section::Code, [](Module& m) { return m.OpIAdd(Id{}, x, y); },
         {0x00040080, 30, 20, 21}, 30},
        {"select", Section::Code, [](Module& m) { return m.OpSelect(t, x, y, z); },
         {0x000600A9, 12, 30, 20, 21, 22}, 30, "%30 = OpSelect %12 %20 %21 %22"},
        {"function", Section::Code,
         [](Module& m) { return m.OpFunction(t, spv::FunctionControlInlineMask, f); },
         {0x00050036, 12, 30, 1, 13}, 30, "%30 = OpFunction %12 Inline %13"},
        {"parameter", Section::Code, [](Module& m) { return m.OpFunctionParameter(t); },
         {0x00030037, 12, 30}, 30, "%30 = OpFunctionParameter %12"},
        {"call", Section::Code, [](Module& m) { return m.OpFunctionCall(t, f, {x, y}); },
         {0x00060039, 12, 30, 13, 20, 21}, 30, "%30 = OpFunctionCall %12 %13 %20 %21"},
        {"call without arguments", Section::Code,
         [](Module& m) { return m.OpFunctionCall(t, f); }, {0x00040039, 12, 30, 13}, 30, "%30 = OpFunctionCall %12 %13"},
        {"phi keeps operand order", Section::Code,
         [](Module& m) { return m.OpPhi(t, {x, b5, y, b6}); },
         {0x000700F5, 12, 30, 20, 5, 21, 6}, 30, "%30 = OpPhi %12 %20 %5 %21 %6"},
        {"loop merge", Section::Code,
         [](Module& m) { return None([&] { m.OpLoopMerge(b5, b6, spv::LoopControlMaskNone); }); },
         {0x000400F6, 5, 6, 0}, 0, "OpLoopMerge %5 %6 None"},
        {"loop merge with parameter", Section::Code,
         [](Module& m) {
             // A mask bit that takes a parameter adds a word after the mask: the count grows from
             // 4 to 5, and the tail is 8 for the mask and 4 for the length.
             return None([&] { m.OpLoopMerge(b5, b6, spv::LoopControlDependencyLengthMask, {4u}); });
         },
         {0x000500F6, 5, 6, 8, 4}, 0, "OpLoopMerge %5 %6 DependencyLength 4"},
        {"loop merge peel count 0", Section::Code,
         [](Module& m) {
             // A parameter of 0 must still be written, since the PeelCount bit demands an operand.
             // Dropping it would leave 4 words and a mask without its value. Branch weights
             // differ: there the pair 0, 0 means no weights, and both words are omitted.
             return None([&] { m.OpLoopMerge(b5, b6, spv::LoopControlPeelCountMask, {0u}); });
         },
         {0x000500F6, 5, 6, 0x80, 0}, 0, "OpLoopMerge %5 %6 PeelCount 0"},
        {"selection merge", Section::Code,
         [](Module& m) { return None([&] { m.OpSelectionMerge(b5, spv::SelectionControlFlattenMask); }); },
         {0x000300F7, 5, 1}, 0, "OpSelectionMerge %5 Flatten"},
        {"branch", Section::Code, [](Module& m) { return None([&] { m.OpBranch(b5); }); },
         {0x000200F9, 5}, 0, "OpBranch %5"},
        {"conditional without weights", Section::Code,
         [](Module& m) { return None([&] { m.OpBranchConditional(x, b5, b6, 0, 0); }); },
         {0x000400FA, 20, 5, 6}, 0, "OpBranchConditional %20 %5 %6"},
        {"conditional with weights", Section::Code,
         [](Module& m) { return None([&] { m.OpBranchConditional(x, b5, b6, 1, 0); }); },
         {0x000600FA, 20, 5, 6, 1, 0}, 0, "OpBranchConditional %20 %5 %6 1 0"},
        {"switch without cases", Section::Code,
         [](Module& m) { return None([&] { m.OpSwitch(x, b5, {}, {}); }); },
         {0x000300FB, 20, 5}, 0, "%12 = OpTypeInt 32 0\n%20 = OpUndef %12\nOpSwitch %20 %5"},
        {"switch", Section::Code,
         [](Module& m) { return None([&] { m.OpSwitch(x, b5, {1u, 2u}, {b6, b7}); }); },
         {0x000700FB, 20, 5, 1, 6, 2, 7}, 0, "%12 = OpTypeInt 32 0\n%20 = OpUndef %12\nOpSwitch %20 %5 1 %6 2 %7"},
        {"switch with 64-bit case", Section::Code,
         [](Module& m) { return None([&] { m.OpSwitch(x, b5, {u64{0x300000004}}, {b6}); }); },
         {0x000600FB, 20, 5, 4, 3, 6}, 0, "%12 = OpTypeInt 64 0\n%20 = OpUndef %12\nOpSwitch %20 %5 12884901892 %6"},
        {"return value", Section::Code, [](Module& m) { return None([&] { m.OpReturnValue(x); }); },
         {0x000200FE, 20}, 0, "OpReturnValue %20"},
        {"function end", Section::Code, [](Module& m) { return None([&] { m.OpFunctionEnd(); }); },
         {0x00010038}, 0, "OpFunctionEnd"},
        {"return", Section::Code, [](Module& m) { return None([&] { m.OpReturn(); }); },
         {0x000100FD}, 0, "OpReturn"},
        {"kill", Section::Code, [](Module& m) { return None([&] { m.OpKill(); }); }, {0x000100FC}, 0, "OpKill"},
        {"unreachable", Section::Code, [](Module& m) { return None([&] { m.OpUnreachable(); }); },
         {0x000100FF}, 0, "OpUnreachable"},
        {"demote", Section::Code,
         [](Module& m) { return None([&] { m.OpDemoteToHelperInvocation(); }); }, {0x00011504}, 0, "OpDemoteToHelperInvocation"},
        {"label", Section::Code, [](Module& m) { return m.AddLabel(Id{31}); }, {0x000200F8, 31}, 31, "%31 = OpLabel"},
        {"decorate", Section::Annotations,
         [](Module& m) { return None([&] { m.OpDecorate(b5, spv::DecorationBlock); }); },
         {0x00030047, 5, 2}, 0, "OpDecorate %5 Block"},
        {"decorate with literal", Section::Annotations,
         [](Module& m) { return None([&] { m.OpDecorate(b5, spv::DecorationBinding, {3u}); }); },
         {0x00040047, 5, 33, 3}, 0, "OpDecorate %5 Binding 3"},
        {"member decorate", Section::Annotations,
         [](Module& m) {
             // The member index goes between the target and the decoration, giving 5, 1, 35, 16
             // after the header.
             return None([&] { m.OpMemberDecorate(b5, 1u, spv::DecorationOffset, {16u}); });
         },
         {0x00050048, 5, 1, 35, 16}, 0, "OpMemberDecorate %5 1 Offset 16"},
        {"name", Section::DebugNames, [](Module& m) { return m.OpName(b5, "main"); },
         {0x00040005, 5, 0x6E69616D, 0}, 5, "OpName %5 \"main\""},
        {"member name", Section::DebugNames, [](Module& m) { return m.OpMemberName(b5, 2, "xy"); },
         {0x00040006, 5, 2, 0x7978}, 5, "OpMemberName %5 2 \"xy\""},
        {"string", Section::DebugStrings, [](Module& m) { return m.OpString("abc"); },
         {0x00030007, 30, 0x00636261}, 30, "%30 = OpString \"abc\""},
        {"line", Section::Code,
         [](Module& m) { return None([&] { m.OpLine(b5, 10u, 2u); }); }, {0x00040008, 5, 10, 2}, 0, "OpLine %5 10 2"},
        {"local variable", Section::Code,
         [](Module& m) { return m.AddLocalVariable(t, spv::StorageClassFunction); },
         {0x0004003B, 12, 30, 7}, 30, "%30 = OpVariable %12 Function"},
        {"local variable with initializer", Section::Code,
         [](Module& m) { return m.AddLocalVariable(t, spv::StorageClassFunction, x); },
         {0x0005003B, 12, 30, 7, 20}, 30, "%30 = OpVariable %12 Function %20"},
        {"global variable", Section::GlobalVariables,
         [](Module& m) { return m.AddGlobalVariable(t, spv::StorageClassPrivate); },
         {0x0004003B, 12, 30, 6}, 30, "%30 = OpVariable %12 Private"},
        {"texel pointer", Section::Code,
         [](Module& m) { return m.OpImageTexelPointer(t, x, y, z); },
         {0x0006003C, 12, 30, 20, 21, 22}, 30, "%30 = OpImageTexelPointer %12 %20 %21 %22"},
        {"load", Section::Code, [](Module& m) { return m.OpLoad(t, x); }, {0x0004003D, 12, 30, 20}, 30, "%30 = OpLoad %12 %20"},
        {"load aligned", Section::Code,
         [](Module& m) {
             // Memory operands are passed as a mask followed by what its bits require. Here the 4
             // is a literal alignment, so it is wrapped as a number and not as an Id.
             return m.OpLoad(t, x, {Operand{u32{spv::MemoryAccessAlignedMask}}, Operand{4u}});
         },
         {0x0006003D, 12, 30, 20, 2, 4}, 30, "%30 = OpLoad %12 %20 Aligned 4"},
        {"store", Section::Code, [](Module& m) { return None([&] { m.OpStore(x, y); }); },
         {0x0003003E, 20, 21}, 0, "OpStore %20 %21"},
        {"store with scope id", Section::Code,
         [](Module& m) {
             return None([&] {
                 // This mask bit takes an id, not a literal, so z is wrapped as an Id. In the
                 // stream it is one plain word, 22, just as a literal would be; only the assembly
                 // text shows the difference.
                 m.OpStore(x, y, {Operand{u32{spv::MemoryAccessMakePointerAvailableMask}}, Operand{z}});
             });
         },
         {0x0005003E, 20, 21, 8, 22}, 0, "OpStore %20 %21 MakePointerAvailable %22"},
        {"access chain", Section::Code, [](Module& m) { return m.OpAccessChain(t, x, {y, z}); },
         {0x00060041, 12, 30, 20, 21, 22}, 30, "%30 = OpAccessChain %12 %20 %21 %22"},
        {"array length", Section::Code, [](Module& m) { return m.OpArrayLength(t, x, 1); },
         {0x00050044, 12, 30, 20, 1}, 30, "%30 = OpArrayLength %12 %20 1"},
        {"extract dynamic", Section::Code,
         [](Module& m) { return m.OpVectorExtractDynamic(t, x, y); },
         {0x0005004D, 12, 30, 20, 21}, 30, "%30 = OpVectorExtractDynamic %12 %20 %21"},
        {"insert dynamic", Section::Code,
         [](Module& m) { return m.OpVectorInsertDynamic(t, x, y, z); },
         {0x0006004E, 12, 30, 20, 21, 22}, 30, "%30 = OpVectorInsertDynamic %12 %20 %21 %22"},
        {"shuffle", Section::Code, [](Module& m) { return m.OpVectorShuffle(t, x, y, {0u, 3u}); },
         {0x0007004F, 12, 30, 20, 21, 0, 3}, 30, "%30 = OpVectorShuffle %12 %20 %21 0 3"},
        {"construct", Section::Code,
         [](Module& m) { return m.OpCompositeConstruct(t, {x, y, z}); },
         {0x00060050, 12, 30, 20, 21, 22}, 30, "%30 = OpCompositeConstruct %12 %20 %21 %22"},
        {"extract", Section::Code, [](Module& m) { return m.OpCompositeExtract(t, x, {1u, 2u}); },
         {0x00060051, 12, 30, 20, 1, 2}, 30, "%30 = OpCompositeExtract %12 %20 1 2"},
        {"insert", Section::Code, [](Module& m) { return m.OpCompositeInsert(t, x, y, {3u}); },
         {0x00060052, 12, 30, 20, 21, 3}, 30, "%30 = OpCompositeInsert %12 %20 %21 3"},
    };
    // The expected words against spirv-as, which takes them from its own grammar.
    std::vector<std::string> texts;
    // Runs parallel to texts: entry i is the case whose text is texts[i]. The indices differ from
    // those of cases once a case without text is skipped, as "iadd without type" is, because
    // spirv-as requires a result type for OpIAdd.
    std::vector<const InstructionCase*> assembled;
    for (const InstructionCase& c : cases) {
        if (c.assembly != nullptr) {
            texts.emplace_back(c.assembly);
            assembled.push_back(&c);
        }
    }
    const auto reference = SpirvTestTools::AssembleEach(texts);
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i
    // and would run past a shorter reference.
    ASSERT_EQ(reference.size(), assembled.size());
    for (std::size_t i = 0; i < assembled.size(); ++i) {
        // Checks the table itself, with no module involved. A failure here points at the expected
        // words or the text, while a failure in the next loop points at the emitter.
        EXPECT_EQ(reference[i], assembled[i]->words) << assembled[i]->name << ": " << texts[i];
    }

    // Covers every case, including those without assembly text.
    for (const InstructionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each case, so that ids and sections carry nothing over from the case
        // before.
        Module module{0x00010600};
        // Hands out ids 1 to 29, which makes 30 the next one and covers all the shared operands.
        for (int i = 0; i < 29; ++i) {
            module.ReserveId();
        }
        // Only a returned 30 means an id was taken. AddLabel gives back the 31 it was passed and
        // OpName gives back its target 5, so for both the bound must stay at 29.
        const bool takes_id = c.returns == 30 && c.section != Section::DebugNames;
        EXPECT_EQ(c.emit(module), Id{c.returns});
        // Compares the whole section, so extra or missing words fail as well as wrong ones. The
        // emitter has to run first, on the line above.
        EXPECT_THAT(module.SectionWords(c.section), ElementsAreArray(c.words));
        // As tested here, IdBound is the last id handed out, not one past it: 29 after the
        // reservations, 30 after one more.
        EXPECT_EQ(module.IdBound(), takes_id ? 30u : 29u);
        // Catches an emitter that writes to a second stream as a side effect. The cast relies on
        // the Section values running from 0 to SectionCount - 1.
        for (u32 s = 0; s < SectionCount; ++s) {
            if (static_cast<Section>(s) != c.section) {
                EXPECT_TRUE(module.SectionWords(static_cast<Section>(s)).empty()) << "section " << s;
            }
        }
    }
}

// Every emitter of the one- and two-operand lists writes its own opcode.
TEST(SpirvInstructions, SimpleOperationsWriteTheirOpcode) {
    using Unary = Id (Module::*)(Id, Id);
    using Binary = Id (Module::*)(Id, Id, Id);
    // Opcode actually written for each operation, keyed by its name without the Op prefix. It is
    // filled by both macros and read by the spot checks below.
    std::map<std::string, u32> opcodes;
    std::vector<std::string> texts;   // each instruction as spirv-as text
    // Parallel to texts. The words are copied out because each macro block destroys its module at
    // its closing brace.
    std::vector<std::vector<u32>> written;
// Expanded once per listed name, each time with a new module, so the result id is always 1. The
// member pointer type also fixes the signature at compile time: a type and one operand. For
// Bitcast, opcode 124, the words are 0x0004007C, 1, 1, 2, matching the text "%1 = OpBitcast %1
// %2".
#define UNARY_CASE(name)                                                                           \
    {                                                                                              \
        SCOPED_TRACE(#name);                                                                       \
        Module module{0x00010600};                                                                 \
        const Unary emit = &Module::Op##name;                                                      \
        const Id id = (module.*emit)(Id{1}, Id{2});                                                \
        EXPECT_EQ(id, Id{1});                                                                      \
        EXPECT_THAT(module.SectionWords(Section::Code),                                            \
                    ElementsAreArray({(4u << 16) | u32{spv::Op##name}, 1u, 1u, 2u}));              \
        opcodes[#name] = module.SectionWords(Section::Code)[0] & 0xFFFF;                           \
        texts.push_back("%1 = Op" #name " %1 %2");                                                 \
        written.emplace_back(module.SectionWords(Section::Code).begin(),                           \
                             module.SectionWords(Section::Code).end());                            \
    }
// Same scheme with two operands. The type is 7 while the new result id is 1, so writing them in
// the wrong order would show. For IAdd the words are 0x00050080, 7, 1, 2, 3.
#define BINARY_CASE(name)                                                                          \
    {                                                                                              \
        SCOPED_TRACE(#name);                                                                       \
        Module module{0x00010600};                                                                 \
        const Binary emit = &Module::Op##name;                                                     \
        (module.*emit)(Id{7}, Id{2}, Id{3});                                                       \
        EXPECT_THAT(module.SectionWords(Section::Code),                                            \
                    ElementsAreArray({(5u << 16) | u32{spv::Op##name}, 7u, 1u, 2u, 3u}));          \
        opcodes[#name] = module.SectionWords(Section::Code)[0] & 0xFFFF;                           \
        texts.push_back("%1 = Op" #name " %7 %2 %3");                                              \
        written.emplace_back(module.SectionWords(Section::Code).begin(),                           \
                             module.SectionWords(Section::Code).end());                            \
    }
    // The lists drive the test: an operation added to one of them is checked here without further
    // edits, provided that Module and spv both have an Op member of that name.
    SPIRV_BUILDER_UNARY_OPERATIONS(UNARY_CASE)
    SPIRV_BUILDER_BINARY_OPERATIONS(BINARY_CASE)
#undef UNARY_CASE
#undef BINARY_CASE
    // Spot checks against the published numbers, independent of the header.
    const std::map<std::string, u32> published{
        {"Any", 154},         {"ConvertFToU", 109}, {"QuantizeToF16", 116}, {"ConvertPtrToU", 117},
        {"ConvertUToPtr", 120}, {"Bitcast", 124},   {"LogicalNot", 168},    {"IAdd", 128},
        {"FMod", 141},        {"Dot", 148},         {"IAddCarry", 149},     {"SMulExtended", 152},
        {"LogicalEqual", 164}, {"IEqual", 170},     {"FUnordGreaterThanEqual", 191},
    };
    // Uses at() so that a name absent from both lists throws and fails the test; operator[] would
    // quietly insert 0 instead.
    for (const auto& [name, number] : published) {
        EXPECT_EQ(opcodes.at(name), number) << name;
    }
    // Every one against spirv-as, whose opcodes and operand counts come from its own grammar.
    const auto reference = SpirvTestTools::AssembleEach(texts);
    // Guards the shared index of the loop below, as in the table test.
    ASSERT_EQ(reference.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Compares complete instructions, so the word count and operand order are checked along
        // with the opcode.
        EXPECT_EQ(written[i], reference[i]) << texts[i];
    }
}

// Two case values with one label must end the process. ExitedWithCode(23) accepts only a normal
// exit with that status, so a crash by signal would not pass, and the message must also appear on
// stderr.
TEST(SpirvInstructionsDeathTest, SwitchWithUnpairedListsStops) {
    // In this style googletest starts the test binary anew for the child process instead of
    // continuing from a plain fork, which keeps the check reliable if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Pairing lists of different lengths would read past the shorter one.
    EXPECT_EXIT(Module{0x00010600}.OpSwitch(x, b5, {1u, 2u}, {b6}), testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace

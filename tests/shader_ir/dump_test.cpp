/*
 * Checks the text form of shader programs: whole programs, single blocks, syntax nodes and
 * arguments, and the dump files written from them. IrDump builds one three-block program by hand,
 * and most tests compare its dump with text assembled from the same instructions. Instruction
 * numbers are handed out when an instruction is first met, through a numbering map and a counter
 * passed from call to call, so the order of printing decides each number. The file tests cover
 * names, replacement of old files, folders that cannot be made, failing writes and the environment
 * switch.
 */
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value_text.h"
#include "test_util.h"
#include "tests/common/temp_folder.h"

namespace Shader::IR {
namespace {

// Each instruction that is printed in a block starts with its address as 16 hex digits. Addresses
// change between runs, so the expected text has to be put together at run time.
std::string Addr(const Inst* inst) {
    return fmt::format("[{:016x}] ", reinterpret_cast<uintptr_t>(inst));
}

// A three-block if/else-free diamond half:
//   $0 -> $1 -> $2, $0 -> $2
class IrDump : public Test::IrFixture {
protected:
    // The numbers and use counts expected below depend on the order and operands chosen here, so a
    // change to this program also changes ExpectedIrProgram and often kExpectedAsl.
    void SetUp() override {
        b0 = NewBlock();
        b1 = NewBlock();
        b2 = NewBlock();
        b0->AddBranch(b1);
        b0->AddBranch(b2);
        b1->AddBranch(b2);

        IREmitter ir0{*b0};
        sgpr = ir0.GetScalarReg(ScalarReg{5}).InstPtr();
        // The tag is what makes the dump end this line with "(tag: SGPR5)".
        sgpr->SetRegTag(RegTag::Scalar(ScalarReg{5}));
        add = ir0.IAdd(U32{Value{sgpr}}, ir0.Imm32(7u)).InstPtr();
        cmp = ir0.IEqual(U32{Value{add}}, ir0.Imm32(0u)).InstPtr();
        cond = ir0.ConditionRef(U1{Value{cmp}}).InstPtr();

        // Refers to an instruction of a later block before it is printed.
        store = &*b1->AppendNewInst(Opcode::StoreBufferU32, {Value{0u}, Value{sgpr}, Value{}});

        // The block is still empty, so inserting before end() makes the phi its first instruction.
        // Its operands follow one by one, each with the block it comes from.
        phi = &*b2->PrependNewInst(b2->end(), Opcode::Phi, {}, static_cast<uint32_t>(Type::U32));
        phi->AddPhiOperand(b0, Value{add});
        phi->AddPhiOperand(b1, Value{0u});
        // Deliberately ill-typed operands are written by hand: the emitter refuses them.
        late = &*b2->AppendNewInst(Opcode::IAdd32, {Value{phi}, Value{1.0f}});
        // The third argument stayed empty until late existed. Setting it now makes block 1 refer
        // forward, so late gets %4 before the phi of block 2 gets %5.
        store->SetArg(2, Value{late});
        IREmitter ir2{*b2};
        // The last argument packs the two fields shown in the dump: bit 24 prints as
        // sharp_source=true, and the value 0x10 from bit 48 up prints as flatbuf_off_dw=0x10.
        rcb = ir2.ReadConstBuffer(Value{sgpr}, ir2.Imm32(3u), (uint64_t{0x10} << 48) | (1u << 24))
                  .InstPtr();
        // 2.0 is a double, which has no text form and does not fit a 32-bit register, so this one
        // operand shows both the placeholder and the type error.
        vreg = &*b2->AppendNewInst(Opcode::SetVectorRegister, {Value{VectorReg{0}}, Value{2.0}});
        select = ir2.Select(ir2.Imm1(true), Value{late}, ir2.Imm32(9u)).InstPtr();

        program.blocks = {b0, b1, b2};
        // Sets only the kind; the fields that belong to that kind are filled in by the lines
        // below.
        const auto node = [](AbstractSyntaxNode::Type type) {
            AbstractSyntaxNode n;
            n.type = type;
            return n;
        };
        AbstractSyntaxNode n0 = node(AbstractSyntaxNode::Type::Block);
        n0.data.block = b0;
        AbstractSyntaxNode n_if = node(AbstractSyntaxNode::Type::If);
        n_if.data.if_node.cond = U1{Value{cond}};
        // The body and merge blocks are only named here. Each also has a Block node of its own,
        // which is where the list places it.
        n_if.data.if_node.body = b1;
        n_if.data.if_node.merge = b2;
        AbstractSyntaxNode n1 = node(AbstractSyntaxNode::Type::Block);
        n1.data.block = b1;
        AbstractSyntaxNode n_endif = node(AbstractSyntaxNode::Type::EndIf);
        n_endif.data.end_if.merge = b2;
        AbstractSyntaxNode n2 = node(AbstractSyntaxNode::Type::Block);
        n2.data.block = b2;
        program.syntax_list = {n0, n_if, n1, n_endif, n2, node(AbstractSyntaxNode::Type::Return)};
    }

    // Use counts follow from SetUp: sgpr is used by add, store and rcb (3), add by cmp and the phi
    // (2), late by store and select (2). The If node's condition is not counted, so cond shows 0.
    // StoreBufferU32 and SetVectorRegister give no result and therefore take no number and show no
    // uses.
    std::string ExpectedIrProgram() const {
        return "Block $0 predecessors []\n" +
               Addr(sgpr) + "%0     = GetScalarRegister SGPR5 (uses: 3) (tag: SGPR5)\n" +
               Addr(add) + "%1     = IAdd32 %0, #7 (uses: 2)\n" +
               Addr(cmp) + "%2     = IEqual32 %1, #0 (uses: 1)\n" +
               Addr(cond) + "%3     = ConditionRef %2 (uses: 0)\n" +
               "\n"
               "Block $1 predecessors [$0]\n" +
               Addr(store) + "         StoreBufferU32 #0, %0, %4\n" +
               "\n"
               "Block $2 predecessors [$0, $1]\n" +
               Addr(phi) + "%5     = Phi [ %1, {Block $0} ], [ #0, {Block $1} ] (uses: 1) (scc0)\n" +
               Addr(late) + "%4     = IAdd32 %5, #1<type error: F32 != U32> (uses: 2)\n" +
               Addr(rcb) +
               "%6     = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x10)  %0, #3 (uses: 0)\n" +
               Addr(vreg) +
               "         SetVectorRegister VGPR0, <unknown immediate type><type error: F64 != U32>\n" +
               Addr(select) + "%7     = SelectU32 #true, %4, #9 (uses: 0)\n" +
               "\n";
    }

    // %3 is the number ConditionRef receives in the instruction text, so both texts have to share
    // one instruction numbering.
    static constexpr const char* kExpectedAsl = "Block: $0\n"
                                                "If: cond = %3, body = $1, merge = $2\n"
                                                "Block: $1\n"
                                                "EndIf: merge = $2\n"
                                                "Block: $2\n"
                                                "Return\n";

    Block *b0, *b1, *b2;
    Inst *sgpr, *add, *cmp, *cond, *store, *phi, *late, *rcb, *vreg, *select;
    Program program;
};

TEST_F(IrDump, GoldenProgramText) {
    const ProgramDumpText text = DumpProgramText(program);
    EXPECT_EQ(text.ir_program, ExpectedIrProgram());
    EXPECT_EQ(text.asl, kExpectedAsl);
}

TEST_F(IrDump, SingleBlockAndPlaceholders) {
    // Unnumbered block: no number in the header; unnumbered predecessors and
    // phi blocks print their address instead of stopping.
    BlockNumbering none;
    InstNumbering inst_numbers;
    size_t counter = 0;
    Block* lone = NewBlock();
    // The text of a block ends after its last line; the blank line between blocks is added by the
    // program dump.
    EXPECT_EQ(DumpBlock(*lone, none, inst_numbers, counter), "Block predecessors []\n");
    // Without numberings passed in, the block itself is numbered $0.
    EXPECT_EQ(DumpBlock(*lone), "Block $0 predecessors []\n");

    const std::string b2_text = DumpBlock(*b2, none, inst_numbers, counter);
    const std::string b0_addr = fmt::format("{:016x}", reinterpret_cast<uintptr_t>(b0));
    const std::string b1_addr = fmt::format("{:016x}", reinterpret_cast<uintptr_t>(b1));
    EXPECT_TRUE(b2_text.starts_with("Block predecessors [$<unknown block " + b0_addr +
                                    ">, $<unknown block " + b1_addr + ">]\n"))
        << b2_text;
    // The phi takes %0 before its operands are printed, so add becomes %1 here. The number matches
    // the full dump only by coincidence.
    EXPECT_NE(b2_text.find("[ %1, $<unknown block " + b0_addr + "> ]"), std::string::npos)
        << b2_text;

    // The counter continues where it stands and the padding keeps five columns.
    InstNumbering numbers{{sgpr, 3}};
    size_t at_four = 4;
    Block* only = NewBlock();
    Inst* sum = &*only->AppendNewInst(Opcode::IAdd32, {Value{sgpr}, Value{7u}});
    EXPECT_EQ(DumpBlock(*only, BlockNumbering{{only, 0}}, numbers, at_four),
              "Block $0 predecessors []\n" + Addr(sum) + "%4     = IAdd32 %3, #7 (uses: 0)\n");
    // sgpr already had number 3 and printed as %3 without moving the counter; only sum took a
    // number, 4, which leaves 5.
    EXPECT_EQ(at_four, 5u);

    // Syntax nodes whose blocks or conditions have no number, and unknown kinds.
    AbstractSyntaxNode repeat;
    repeat.type = AbstractSyntaxNode::Type::Repeat;
    repeat.data.repeat.cond = U1{Value{cond}};
    repeat.data.repeat.loop_header = b0;
    repeat.data.repeat.merge = b2;
    const std::string cond_addr = fmt::format("{:016x}", reinterpret_cast<uintptr_t>(cond));
    // The instruction numbering is empty, and the condition prints as unknown instead of getting a
    // new number. Unlike ArgText, printing a syntax node only looks numbers up.
    EXPECT_EQ(DumpASLNode(repeat, BlockNumbering{{b0, 0}}, {}),
              "Repeat: cond = %<unknown inst " + cond_addr + ">, header = $0, merge = $<unknown block " +
                  fmt::format("{:016x}", reinterpret_cast<uintptr_t>(b2)) + ">");
    // The condition is left unset on purpose, to show that it prints as null.
    AbstractSyntaxNode brk;
    brk.type = AbstractSyntaxNode::Type::Break;
    brk.data.break_node.merge = b1;
    brk.data.break_node.skip = b2;
    EXPECT_EQ(DumpASLNode(brk, BlockNumbering{{b1, 1}, {b2, 2}}, {}),
              "Break: cond = %<null>, merge = $1, skip = $2");
    AbstractSyntaxNode loop;
    loop.type = AbstractSyntaxNode::Type::Loop;
    loop.data.loop.body = b0;
    loop.data.loop.continue_block = b1;
    loop.data.loop.merge = b2;
    EXPECT_EQ(DumpASLNode(loop, BlockNumbering{{b0, 0}, {b1, 1}, {b2, 2}}, {}),
              "Loop: body = $0, continue = $1, merge = $2");
    AbstractSyntaxNode unreachable;
    unreachable.type = AbstractSyntaxNode::Type::Unreachable;
    EXPECT_EQ(DumpASLNode(unreachable, {}, {}), "Unreachable");
    AbstractSyntaxNode bogus;
    // A value outside the named kinds, to check that the number is printed instead of the process
    // stopping.
    bogus.type = AbstractSyntaxNode::Type{9};
    EXPECT_EQ(DumpASLNode(bogus, {}, {}), "<unknown node 9>");
}

TEST_F(IrDump, ArgumentTextByTag) {
    static const char literal[] = "fmt";
    struct Case {
        Value arg;
        std::string text;
    };
    // Immediates carry a leading '#', while registers and named values do not. The largest
    // integers check unsigned printing: 0xffffffff gives 4294967295, not -1. Half floats, doubles
    // and strings have no text form, and a null instruction pointer prints like an empty value.
    const Case cases[] = {
        {Value{}, "<null>"},
        {Value{static_cast<Inst*>(nullptr)}, "<null>"},
        {Value{ScalarReg{103}}, "SGPR103"},
        {Value{VectorReg{255}}, "VGPR255"},
        {Value{VirtualReg{7, Type::U64}}, "REG7_U64"},
        {Value{Attribute::Param2}, "Param2"},
        {Value{Attribute{10}}, "<reserved attribute 10>"},
        {Value{Patch::TessellationLodTop}, "TessellationLodTop"},
        {Value{PatchComponent(4)}, "Component4"},
        {Value{false}, "#false"},
        {Value{uint8_t{200}}, "#200"},
        {Value{uint16_t{65535}}, "#65535"},
        {Value{0xffffffffu}, "#4294967295"},
        {Value{~uint64_t{0}}, "#18446744073709551615"},
        {Value{0.1f}, "#0.1"},
        {Value{-2.5f}, "#-2.5"},
        {Value::F16Bits(0x3c00), "<unknown immediate type>"},
        {Value{1.0}, "<unknown immediate type>"},
        {Value{literal}, "<unknown immediate type>"},
    };
    for (const Case& c : cases) {
        InstNumbering numbers;
        size_t counter = 0;
        EXPECT_EQ(ArgText(c.arg, numbers, counter), c.text) << c.text;
        // None of these arguments refers to an actual instruction, so the counter must not move.
        EXPECT_EQ(counter, 0u) << c.text;
    }

    // A reference is numbered on first meeting and keeps that number.
    InstNumbering numbers;
    // Starts at 2, so add becomes %2 and cmp %3. The second look at add reuses %2, and the counter
    // ends at 4.
    size_t counter = 2;
    EXPECT_EQ(ArgText(Value{add}, numbers, counter), "%2");
    EXPECT_EQ(ArgText(Value{cmp}, numbers, counter), "%3");
    EXPECT_EQ(ArgText(Value{add}, numbers, counter), "%2");
    EXPECT_EQ(counter, 4u);
}

TEST_F(IrDump, FilesInFolder) {
    TempFolder temp;
    // Nothing creates these folders here, so the dump has to make the nested path itself.
    const std::filesystem::path folder = temp.path() / "shader" / "dumps";
    // The first number selects the file name's stage prefix (0 gives fs, 1 vs, 6 cs); the second
    // is the hash, padded to 16 hex digits.
    const DumpIdentity identity{1, 0xdeadbeef};
    // The phase text goes between hash and suffix as given, so it brings its own trailing dot.
    // With an empty one the name goes straight on to "irprogram.txt".
    ASSERT_TRUE(DumpProgramToFolder(program, identity, "pre-res-patch.", folder));
    ASSERT_TRUE(DumpProgramToFolder(program, identity, "", folder));
    ASSERT_TRUE(DumpProgramToFolder(program, DumpIdentity{6, 1}, "", folder));

    const auto ir_file = folder / "vs_0x00000000deadbeef.pre-res-patch.irprogram.txt";
    EXPECT_EQ(TempFolder::Read(ir_file), ExpectedIrProgram());
    EXPECT_EQ(TempFolder::Read(folder / "vs_0x00000000deadbeef.pre-res-patch.asl.txt"), kExpectedAsl);
    EXPECT_TRUE(std::filesystem::exists(folder / "vs_0x00000000deadbeef.irprogram.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder / "cs_0x0000000000000001.asl.txt"));

    // An existing file is replaced, not appended to.
    ASSERT_TRUE(DumpProgramToFolder(program, identity, "pre-res-patch.", folder));
    EXPECT_EQ(TempFolder::Read(ir_file), ExpectedIrProgram());

    // A folder that cannot exist: logged and reported, never fatal.
    const auto blocker = temp.Write("file", "x");
    // "file" is a regular file, so no folder can be created below it. This case returns false,
    // whereas a failed write, tested next, stops the process.
    EXPECT_FALSE(DumpProgramToFolder(program, identity, "", blocker / "dumps"));
}

// A dump file that opens but cannot take the text (a full device) stops with the write's error.
TEST_F(IrDump, FailedWriteStopsWithTheWriteError) {
    // On Linux this device can be opened, but each write to it fails with "No space left on
    // device". Systems without it skip the test.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // In this style the child starts the test program anew and runs this test from its beginning,
    // so the folder and link below are set up in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder temp;
    const std::filesystem::path folder = temp.path() / "dumps";
    std::filesystem::create_directories(folder);
    // The link must bear exactly the name that the dump builds for stage 1 and hash 1. Otherwise
    // the dump would create an ordinary file, succeed, and never reach the error.
    std::filesystem::create_symlink("/dev/full", folder / "vs_0x0000000000000001.irprogram.txt");
    EXPECT_EXIT(DumpProgramToFolder(program, DumpIdentity{1, 1}, "", folder),
                ::testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to write to file, error = No space left on device");
}

TEST_F(IrDump, SwitchDecidesWhetherDumpsAreWritten) {
    // Each case runs in a fresh process: the switch is read once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        bool written;
    };
    // A null value stands for a variable that is not set at all, which must leave dumping off.
    const Case cases[] = {{"yes", true}, {"1", true}, {"no", false}, {"0", false}, {nullptr, false}};
    for (const Case& c : cases) {
        TempFolder temp;
        // DumpProgram is given no folder: it writes to shader/dumps below the directory named by
        // DUSKREND_GPU_USER_DIR, which the child points at its temporary folder.
        const auto file = temp.path() / "shader" / "dumps" / "fs_0x0000000000000abc.irprogram.txt";
        // The whole statement runs in the child, which reports through its exit code: 0 when the
        // presence of the file matches the case, 1 when it does not. _Exit ends the child at once,
        // without running destructors or exit handlers.
        EXPECT_EXIT(
            {
                setenv("DUSKREND_GPU_USER_DIR", temp.path().c_str(), 1);
                if (c.value != nullptr) {
                    setenv("DUSKREND_DUMP_SHADERS", c.value, 1);
                } else {
                    // Removed explicitly, so that a value inherited from the calling environment
                    // cannot decide this case.
                    unsetenv("DUSKREND_DUMP_SHADERS");
                }
                DumpProgram(program, DumpIdentity{0, 0xabc}, "");
                std::_Exit(std::filesystem::exists(file) == c.written ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "(unset)");
    }
}

} // namespace
} // namespace Shader::IR

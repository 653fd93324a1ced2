// gcn-dis --cfg and --dot on assembled cases and on the compiled shaders of the corpus.
#include <regex>
#include <sstream>
#include <gtest/gtest.h>
#include "tests/shader_frontend/gcn_test_util.h"

namespace {

const std::string kGcnDis = GCN_DIS_PATH;
const std::string kCorpus = GCN_CORPUS_DIR;

// The output is compared whole. RunCommand merges standard error into it, so a stray log line
// would fail this test as well.
TEST(GcnDisCfg, PrintsBlocksRangesSuccessorsAndInstructions) {
    const auto result = GcnTest::RunCommand(kGcnDis + " --cfg " + kCorpus + "/cfg/conditional.bin");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // A block's end address is exclusive and its instruction range inclusive: 0x0-0x8 holds the
    // instructions at 0 and 4. The branch at 4 counts words from the next instruction, so operand
    // 1 leads to 4 + 4 + 1 * 4 = 0xc.
    EXPECT_EQ(result.output,
              "block 0x000000-0x000008 instructions 0-1, 0 predecessors: if Scc1 goto 0x00000c "
              "else 0x000008\n"
              "    000000: s_cmp_eq_u32 s0, 0\n"
              "    000004: s_cbranch_scc1 1\n"
              "block 0x000008-0x00000c instructions 2-2, 1 predecessor: goto 0x00000c\n"
              "    000008: v_mov_b32 v0, 1.0\n"
              "block 0x00000c-0x000014 instructions 3-4, 2 predecessors: exit\n"
              "    00000c: v_add_f32 v0, v0, v1\n"
              "    000010: s_endpgm\n");
}

TEST(GcnDisCfg, LogsTheSetPcTargetAndTheRemovedBlock) {
    // The variable stands in front of the command, so it sets the log level for this run alone.
    const auto result = GcnTest::RunCommand("DUSKREND_GPU_LOG=Render.Recompiler:debug " + kGcnDis +
                                            " --cfg " + kCorpus + "/cfg/setpc.bin");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // Log lines are mixed into the listing, so each text is searched for on its own and the order
    // is not checked. The target 276 is 0x114, where the exit block starts; the removed block
    // begins at 0x24, where the first one ends.
    for (const char* text : {"SetPC target: 20 + 256 = 276",
                             "Removing unreachable block begin=0x24",
                             "block 0x000000-0x000024 instructions 0-7, 0 predecessors: goto 0x000114",
                             "block 0x000114-0x00011c instructions 68-69, 2 predecessors: exit"}) {
        EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
    }
}

// Each compiled shader's listing: blocks in address order without gaps between the reachable
// ones they list, every successor a listed block, every instruction line inside its block.
TEST(GcnDisCfg, ListsTheCompiledShaders) {
    // The captures are begin, end and the successor text. Headers start at the margin and
    // instructions with four spaces, so a line can match just one of the two patterns.
    static const std::regex kHeader(
        R"(^block 0x([0-9a-f]{6})-0x([0-9a-f]{6}) instructions \d+-\d+, \d+ predecessors?: (.*)$)");
    static const std::regex kInst(R"(^    ([0-9a-f]{6}): \S.*$)");
    static const std::regex kTarget(R"(0x([0-9a-f]{6}))");
    for (const char* name : {"pixel_shader", "compute_loops", "pixel_discard"}) {
        SCOPED_TRACE(name);
        const auto result = GcnTest::RunCommand(kGcnDis + " --cfg " + kCorpus + "/" + name + ".bin");
        ASSERT_EQ(result.exit_code, 0) << result.output;
        std::istringstream in(result.output);
        std::string line;
        std::set<uint32_t> begins;
        std::vector<uint32_t> targets;
        // With begin and end both 0 no address is in range, so an instruction line ahead of the
        // first header fails.
        uint32_t begin = 0, end = 0, previous_end = 0, exits = 0;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, kHeader)) {
                begin = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
                end = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
                // A gap is accepted, as a removed block can leave one, but blocks must not overlap
                // or go back.
                EXPECT_GE(begin, previous_end) << line;
                EXPECT_LT(begin, end) << line;
                previous_end = end;
                begins.insert(begin);
                // A named copy is needed because the regex iterator keeps positions in the string
                // it walks.
                const std::string successors = m[3];
                exits += successors == "exit";
                // The text "if Scc1 goto 0x00000c else 0x000008" adds two targets, 12 and 8.
                for (auto it = std::sregex_iterator(successors.begin(), successors.end(), kTarget);
                     it != std::sregex_iterator(); ++it) {
                    targets.push_back(static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)));
                }
            } else {
                ASSERT_TRUE(std::regex_match(line, m, kInst)) << line;
                const auto address = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
                EXPECT_TRUE(address >= begin && address < end) << line;
            }
        }
        // An empty listing would satisfy the checks in the loop, so a minimum of blocks and exits
        // is asked for.
        EXPECT_GE(begins.size(), 3u);
        EXPECT_GE(exits, 1u);
        // Targets wait until the whole listing is read, because a branch can lead forward to a
        // block not yet seen.
        for (uint32_t target : targets) {
            EXPECT_TRUE(begins.contains(target)) << std::hex << target;
        }
    }
}

TEST(GcnDisCfg, DotIsTheGraphvizText) {
    const auto result = GcnTest::RunCommand(kGcnDis + " --dot --hex bf810000");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output,
              "digraph shader {\n\tsubgraph cluster_0 {\n\t\tlabel = \"main\";\n"
              "\t\t\"0x0\" [style=filled];\n\t}\n\tN0 [label=\"Exit\", shape=square];\n"
              "\t\"0x0\" -> N0;\n\tStart [shape=diamond];\n\tStart -> \"0x0\";\n}\n");
}

// Code that no s_endpgm or branch ends makes no block: the listing says so instead of nothing.
TEST(GcnDisCfg, SaysSoForCodeWithoutBlocks) {
    // s_add_u32 s5, s6, s4; s_mov_b32 s0, s1
    const auto result = GcnTest::RunCommand(kGcnDis + " --cfg --hex 80050406 be800301");
    // Having no blocks is still a success, unlike a refused graph, which exits with 23.
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "no blocks: no s_endpgm or branch ends the code\n");
}

// A loop back to address 0 gets an empty entry block, listed and drawn under its own name.
TEST(GcnDisCfg, ShowsTheEntryAheadOfALoopToTheFirstInstruction) {
    const std::string file = kCorpus + "/cfg/loop_to_entry.bin";
    const auto listing = GcnTest::RunCommand(kGcnDis + " --cfg " + file);
    ASSERT_EQ(listing.exit_code, 0) << listing.output;
    // Cutting at the first instruction line leaves just the headers to compare. Block 0 has two
    // predecessors, the entry block and its own loop edge.
    EXPECT_EQ(listing.output.substr(0, listing.output.find("    000000")),
              "entry block, no instructions: goto 0x000000\n"
              "block 0x000000-0x00000c instructions 0-2, 2 predecessors: if Scc1 goto 0x000000 "
              "else 0x00000c\n");
    const auto dot = GcnTest::RunCommand(kGcnDis + " --dot " + file);
    ASSERT_EQ(dot.exit_code, 0) << dot.output;
    // Start must lead to the entry block and not to 0x0, and the loop is an edge from 0x0 to
    // itself.
    for (const char* text : {"\t\t\"entry\" [style=filled];\n\t\t\"0x0\" [style=filled];\n",
                             "\t\"entry\" -> \"0x0\";\n", "\t\"0x0\" -> \"0x0\" [label=\"Scc1\"];\n",
                             "\tStart -> \"entry\";\n"}) {
        EXPECT_NE(dot.output.find(text), std::string::npos) << text << "\n" << dot.output;
    }
}

TEST(GcnDisCfg, RefusesBadGraphsAndArguments) {
    struct Case {
        std::string args;
        int exit_code;
        const char* message;
    };
    // Exit code 2 goes with the usage text and 23 with code that was read but refused. In the last
    // case the operand 0x63 is 99 words: 0 + 4 + 99 * 4 = 400 = 0x190, beyond the 8 bytes given.
    const Case cases[] = {
        {"--cfg", 2, "usage: gcn-dis"},
        {"--dot --hex", 2, "usage: gcn-dis"},
        {"--cfg " + kCorpus + "/cfg/refused_inside_instruction.bin", 23,
         "S_BRANCH at PC 0x0 (Index 0) targets 0x8, inside the instruction at PC 0x4"},
        {"--cfg --hex bf820063 bf810000", 23,
         "S_BRANCH at PC 0x0 (Index 0) targets 0x190, at or past the end of the code (0x8)"},
    };
    for (const Case& c : cases) {
        const auto result = GcnTest::RunCommand(kGcnDis + " " + c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.args << "\n" << result.output;
    }
}

} // namespace

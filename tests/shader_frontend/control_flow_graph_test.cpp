// Control-flow graphs of small programs assembled by llvm-mc (corpus/cfg/*.s, addresses in
// their comments) and of the llc-compiled shaders of the corpus.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <algorithm>
#include <set>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

namespace {

using namespace Shader;

std::vector<uint32_t> ReadWords(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "missing " << path;
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::vector<GcnInstruction> Decode(std::span<const uint32_t> words) {
    std::vector<GcnInstruction> list;
    GcnDecoder decoder;
    for (GcnCodeSlice code(words); !code.atEnd();) {
        list.push_back(decoder.decodeInstruction(code));
    }
    return list;
}

std::vector<GcnInstruction> DecodeCase(const std::string& name) {
    return Decode(ReadWords(std::string(GCN_CORPUS_DIR) + "/cfg/" + name + ".bin"));
}

// "[begin,end) cond successors preds=N": the true successor first, "exit" for a program end.
std::string Describe(const FlowBlock& block) {
    std::string text = fmt::format("[{:#x},{:#x}) {}", block.begin, block.end, IR::NameOf(block.cond));
    if (block.end_class == EndClass::Exit) {
        text += " exit";
    }
    for (const FlowBlock* next : {block.branch_true, block.branch_false}) {
        if (next) {
            text += fmt::format(" {:#x}", next->begin);
        }
    }
    return text + fmt::format(" preds={}", block.num_predecessors);
}

std::vector<std::string> DescribeAll(const ControlFlowGraph& cfg) {
    std::vector<std::string> out;
    for (const FlowBlock& block : cfg.blocks) {
        out.push_back(Describe(block));
    }
    return out;
}

struct GraphCase {
    const char* name;
    std::vector<std::string> blocks;
};

TEST(ControlFlowGraph, BuildsTheBlocksAndEdgesOfEachCase) {
    const GraphCase cases[] = {
        {"straight", {"[0x0,0x18) True exit preds=0"}},
        {"branch_to_next", {"[0x0,0x10) True exit preds=0"}},
        {"conditional",
         {"[0x0,0x8) Scc1 0xc 0x8 preds=0", "[0x8,0xc) True 0xc preds=1",
          "[0xc,0x14) True exit preds=2"}},
        // The block between the S_SETPC_B64 and its target is dropped; the target keeps the
        // count the dropped block gave it.
        {"setpc", {"[0x0,0x24) True 0x114 preds=0", "[0x114,0x11c) True exit preds=2"}},
        // Both loop back to address 0: an empty entry block goes first.
        {"setpc_sub",
         {"[0x0,0x0) True 0x0 preds=0", "[0x0,0x54) Scc0 0x68 0x54 preds=2", "[0x54,0x68) True 0x0 preds=1",
          "[0x68,0x6c) True exit preds=1"}},
        {"loop_to_entry",
         {"[0x0,0x0) True 0x0 preds=0", "[0x0,0xc) Scc1 0x0 0xc preds=2",
          "[0xc,0x10) True exit preds=1"}},
        {"saveexec_split",
         {"[0x0,0x8) Execnz 0x8 0x10 preds=0", "[0x8,0x10) True 0x10 preds=1",
          "[0x10,0x1c) True exit preds=2"}},
        {"scalar_scope", {"[0x0,0x18) True exit preds=0"}},
        {"empty_scope",
         {"[0x0,0x14) Execnz 0x14 0x18 preds=0", "[0x14,0x18) True 0x18 preds=1",
          "[0x18,0x1c) Execnz 0x1c 0x20 preds=2", "[0x1c,0x20) True 0x20 preds=1",
          "[0x20,0x28) True exit preds=2"}},
        {"unreachable",
         {"[0x0,0x8) Scc1 0x18 0x8 preds=0", "[0x8,0xc) True 0x14 preds=1",
          "[0x14,0x18) True 0x18 preds=1", "[0x18,0x1c) True exit preds=3"}},
        // A dead loop is its own predecessor: it goes all the same, and End keeps its count.
        {"unreachable_loop", {"[0x0,0x8) True 0x14 preds=0", "[0x14,0x18) True exit preds=2"}},
        {"loop",
         {"[0x0,0x4) True 0x4 preds=0", "[0x4,0x8) True 0x8 preds=2",
          "[0x8,0x18) Scc1 0x8 0x18 preds=2", "[0x18,0x24) Scc1 0x4 0x24 preds=1",
          "[0x24,0x28) True exit preds=1"}},
        {"exec_loop",
         {"[0x0,0x4) True 0x4 preds=0", "[0x4,0xc) Execnz 0xc 0x10 preds=2",
          "[0xc,0x10) True 0x10 preds=1", "[0x10,0x14) Execnz 0x4 0x14 preds=2",
          "[0x14,0x1c) True exit preds=1"}},
        // The V_CMPX block falls through to J; its scope reaches its end, so J becomes both
        // the scope's successor and the skip target.
        {"cmpx_at_label",
         {"[0x0,0x8) Scc1 0x14 0x8 preds=0", "[0x8,0xc) Execnz 0xc 0x14 preds=1",
          "[0xc,0x14) True 0x14 preds=1", "[0x14,0x1c) True exit preds=3"}},
        {"cmpx_valid_mask_export",
         {"[0x0,0x4) Execnz 0x4 0x8 preds=0", "[0x4,0x8) True 0x8 preds=1",
          "[0x8,0x14) True exit preds=2"}},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto insts = DecodeCase(c.name);
        ASSERT_FALSE(insts.empty());
        FlowBlockPool pool{64};
        const ControlFlowGraph cfg(pool, insts);
        EXPECT_EQ(DescribeAll(cfg), c.blocks);
        EXPECT_EQ(cfg.blocks.size(), c.blocks.size());
        // Every block's record matches the instructions it covers.
        for (const FlowBlock& block : cfg.blocks) {
            if (block.IsEmpty()) {
                EXPECT_EQ(&block, &*cfg.blocks.begin()) << "only an entry is empty";
                EXPECT_EQ(block.NumInstructions(), 0u);
                EXPECT_GT(block.begin_index, block.end_index) << "an inclusive walk visits none";
                continue;
            }
            EXPECT_EQ(cfg.IndexToPc()[block.begin_index], block.begin);
            EXPECT_EQ(cfg.IndexToPc()[block.end_index + 1], block.end);
            EXPECT_EQ(block.end_inst.opcode, insts[block.end_index].opcode);
            EXPECT_EQ(block.ir, nullptr);
            EXPECT_FALSE(block.is_dummy);
        }
    }
}

TEST(ControlFlowGraph, EmptyCodeHasNoBlocks) {
    FlowBlockPool pool{1};
    const ControlFlowGraph cfg(pool, {});
    EXPECT_TRUE(cfg.blocks.empty());
    EXPECT_EQ(cfg.RenderDot(),
              "digraph shader {\n\tsubgraph cluster_0 {\n\t\tlabel = \"main\";\n\t}\n"
              "\tStart [shape=diamond];\n}\n");
}

TEST(ControlFlowGraph, RenderDotDrawsBlocksEdgesAndExits) {
    const auto insts = DecodeCase("conditional");
    FlowBlockPool pool{64};
    const ControlFlowGraph cfg(pool, insts);
    EXPECT_EQ(cfg.RenderDot(), R"(digraph shader {
	subgraph cluster_0 {
		label = "main";
		"0x0" [style=filled];
		"0x8" [style=filled];
		"0xc" [style=filled];
	}
	"0x0" -> "0xc" [label="Scc1"];
	"0x0" -> "0x8";
	"0x8" -> "0xc";
	N0 [label="Exit", shape=square];
	"0xc" -> N0;
	Start [shape=diamond];
	Start -> "0x0";
}
)");
}

TEST(ControlFlowGraph, GetIndexFindsInstructionStarts) {
    const auto insts = DecodeCase("straight"); // starts 0x0, 0x4, 0xc, 0x14; end 0x18
    FlowBlockPool pool{64};
    const ControlFlowGraph cfg(pool, insts);
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x0, 0}, {0x4, 1}, {0x8, 2}, {0xc, 2}, {0x14, 3}, {0x18, 4},
    };
    for (const auto& [address, index] : cases) {
        EXPECT_EQ(cfg.GetIndex(address), index) << address;
    }
}

struct RefusedCase {
    const char* name;
    const char* message;
};

TEST(ControlFlowGraphDeathTest, RefusesTargetsThatAreNoInstructionStart) {
    const RefusedCase cases[] = {
        {"refused_inside_instruction",
         "Assertion Failed!.S_BRANCH at PC 0x0 \\(Index 0\\) targets 0x8, inside the "
         "instruction at PC 0x4"},
        {"refused_past_end",
         "Assertion Failed!.S_CBRANCH_SCC0 at PC 0x0 \\(Index 0\\) targets 0x194, at or past "
         "the end of the code \\(0x8\\)"},
        {"refused_at_end",
         "Assertion Failed!.S_BRANCH at PC 0x0 \\(Index 0\\) targets 0x8, at or past the end "
         "of the code \\(0x8\\)"},
        {"refused_before_start",
         "Assertion Failed!.S_CBRANCH_VCCZ at PC 0x4 \\(Index 1\\) targets 0xfffffff4, at or "
         "past the end of the code \\(0xc\\)"},
        {"refused_setpc_inside_instruction",
         "Assertion Failed!.S_SETPC_B64 at PC 0x10 \\(Index 3\\) targets 0x84, inside the "
         "instruction at PC 0x80"},
        {"refused_setpc_past_end",
         "Assertion Failed!.S_SETPC_B64 at PC 0x10 \\(Index 3\\) targets 0x104, at or past the "
         "end of the code \\(0x18\\)"},
        {"refused_setpc_pattern",
         "Assertion Failed!.S_SETPC_B64 without a resolvable offset at PC 0x10 \\(Index 3\\): "
         "Involved instructions not recognized or invalid pattern"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto insts = DecodeCase(c.name);
        ASSERT_FALSE(insts.empty());
        EXPECT_EXIT(
            {
                FlowBlockPool pool{64};
                ControlFlowGraph cfg(pool, insts);
            },
            testing::ExitedWithCode(23), c.message);
    }
}

// The decoder refuses fork and join, so their record is made by hand here: a block that ends
// with one stops the graph.
TEST(ControlFlowGraphDeathTest, ForkOrJoinAtABlockEndStops) {
    const uint32_t words[] = {0xBF840000 | 1, 0xBF810000}; // s_cbranch_scc0 +1 (0x8), s_endpgm
    auto insts = Decode(words);
    GcnInstruction join = insts[1];
    join.opcode = GcnOpcode::S_CBRANCH_JOIN;
    insts.insert(insts.begin() + 1, join);
    EXPECT_EXIT(
        {
            FlowBlockPool pool{64};
            ControlFlowGraph cfg(pool, insts);
        },
        testing::ExitedWithCode(23), "Unreachable code!");
}

// Instruction words by llvm-mc (bonaire).
constexpr uint32_t kGetPcS4 = 0xBE841F00;              // s_getpc_b64 s[4:5]
constexpr uint32_t kAddS4Lit[] = {0x8004FF04, 0x100};  // s_add_u32 s4, s4, 0x100
constexpr uint32_t kAddS4Lit103[] = {0x8004FF04, 0x103};
constexpr uint32_t kSubS4Lit[] = {0x8084FF04, 0x100};  // s_sub_u32 s4, s4, 0x100
constexpr uint32_t kAddS6Lit[] = {0x8006FF04, 0x100};  // s_add_u32 s6, s4, 0x100
constexpr uint32_t kAddS4Inline = 0x80049004;          // s_add_u32 s4, s4, 16
constexpr uint32_t kAddLitFirst[] = {0x800404FF, 0x100}; // s_add_u32 s4, 0x100, s4
constexpr uint32_t kAddcS5 = 0x82058005;               // s_addc_u32 s5, s5, 0
constexpr uint32_t kSetPcS4 = 0xBE802004;              // s_setpc_b64 s[4:5]
constexpr uint32_t kSetPcS6 = 0xBE802006;              // s_setpc_b64 s[6:7]
constexpr uint32_t kNop = 0xBF800000;                  // s_nop 0
constexpr uint32_t kMovS4S6 = 0xBE840406;              // s_mov_b64 s[4:5], s[6:7]

TEST(ControlFlowGraph, ResolveSetPcTargetRecognisesOnlyItsPattern) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        std::optional<uint32_t> target;
    };
    auto seq = [](std::initializer_list<std::span<const uint32_t>> parts) {
        std::vector<uint32_t> out;
        for (auto part : parts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const uint32_t getpc[] = {kGetPcS4}, addc[] = {kAddcS5}, setpc[] = {kSetPcS4},
                   setpc6[] = {kSetPcS6}, nop[] = {kNop}, add_inline[] = {kAddS4Inline},
                   mov[] = {kMovS4S6};
    const Case cases[] = {
        {"add", seq({getpc, kAddS4Lit, addc, setpc}), 0x104},
        {"sub wraps in 32 bits", seq({getpc, kSubS4Lit, addc, setpc}), 0xFFFFFF04},
        {"low bits cleared", seq({getpc, kAddS4Lit103, addc, setpc}), 0x104},
        {"third instruction not examined", seq({getpc, kAddS4Lit, nop, setpc}), 0x104},
        {"add writes another register", seq({getpc, kAddS6Lit, addc, setpc}), std::nullopt},
        {"inline constant offset", seq({getpc, add_inline, addc, setpc}), std::nullopt},
        {"literal as first source", seq({getpc, kAddLitFirst, addc, setpc}), std::nullopt},
        {"setpc reads another pair", seq({getpc, kAddS4Lit, addc, setpc6}), std::nullopt},
        {"no getpc", seq({mov, kAddS4Lit, addc, setpc}), std::nullopt},
        {"too early", seq({kAddS4Lit, addc, setpc}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto insts = Decode(c.words);
        std::vector<uint32_t> index_to_pc;
        uint32_t pc = 0;
        for (const auto& inst : insts) {
            index_to_pc.push_back(pc);
            pc += inst.length;
        }
        index_to_pc.push_back(pc);
        const auto index = static_cast<uint32_t>(insts.size() - 1);
        EXPECT_EQ(ResolveSetPcTarget(insts, index, index_to_pc), c.target);
    }
}

// Structural checks that hold for any graph.
void CheckGraph(const ControlFlowGraph& cfg, std::span<const GcnInstruction> insts) {
    std::set<const FlowBlock*> members;
    for (const FlowBlock& block : cfg.blocks) {
        members.insert(&block);
    }
    uint32_t previous_end = 0;
    for (const FlowBlock& block : cfg.blocks) {
        SCOPED_TRACE(Describe(block));
        EXPECT_GE(block.begin, previous_end);
        previous_end = block.end;
        if (block.IsEmpty()) {
            // Only an entry ahead of a first block that something branches back to.
            EXPECT_EQ(&block, &*cfg.blocks.begin());
            ASSERT_NE(block.branch_true, nullptr);
            EXPECT_EQ(block.branch_true, &*std::next(cfg.blocks.begin()));
            EXPECT_GE(block.branch_true->num_predecessors, 2u);
            continue;
        }
        ASSERT_LE(block.begin_index, block.end_index);
        ASSERT_LT(block.end_index, insts.size());
        EXPECT_EQ(cfg.IndexToPc()[block.begin_index], block.begin);
        EXPECT_EQ(cfg.IndexToPc()[block.end_index + 1], block.end);
        if (block.end_class == EndClass::Exit) {
            EXPECT_EQ(block.end_inst.opcode, GcnOpcode::S_ENDPGM);
            continue;
        }
        ASSERT_NE(block.branch_true, nullptr);
        EXPECT_TRUE(members.contains(block.branch_true));
        if (block.cond == IR::Condition::True) {
            EXPECT_EQ(block.branch_false, nullptr);
        } else {
            ASSERT_NE(block.branch_false, nullptr);
            EXPECT_TRUE(members.contains(block.branch_false));
        }
    }
}

TEST(ControlFlowGraph, EveryCompiledShaderOfTheCorpusBuilds) {
    size_t shaders = 0;
    size_t branching = 0;
    for (const auto& entry : std::filesystem::directory_iterator(GCN_CORPUS_DIR)) {
        if (entry.path().extension() != ".bin") {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        ++shaders;
        const auto insts = Decode(ReadWords(entry.path()));
        FlowBlockPool pool{64};
        const ControlFlowGraph cfg(pool, insts);
        ASSERT_FALSE(cfg.blocks.empty());
        branching += cfg.blocks.size() > 1 ? 1 : 0;
        CheckGraph(cfg, insts);
    }
    EXPECT_GE(shaders, 3u);
    // Straight-line kernels belong in the corpus too, but most of it must branch.
    EXPECT_GE(branching, 3u);
}

} // namespace

// Random programs with branch and S_SETPC_B64 targets on instruction starts: every graph
// builds and keeps its structure. Then the same programs with one target moved off an
// instruction start or out of the code: the build stops with a clear error.
namespace fuzz {

struct Piece {
    std::vector<uint32_t> words;
    int branch = -1; // SOPP branch opcode field, -1 for none
    bool setpc = false;
};

// Instruction words by llvm-mc (bonaire).
const std::vector<std::vector<uint32_t>> kPlain = {
    {0x7C080300},             // v_cmp_gt_f32 vcc, v0, v1
    {0x06040300},             // v_add_f32 v2, v0, v1
    {0x10040502},             // v_mul_f32 v2, v2, v2
    {0xBF068000},             // s_cmp_eq_u32 s0, 0
    {0x7E060500},             // v_readfirstlane_b32 s3, v0
    {0x7C280300},             // v_cmpx_gt_f32 vcc, v0, v1
    {0xBE80246A},             // s_and_saveexec_b64 s[0:1], vcc
    {0xBEFE0400},             // s_mov_b64 exec, s[0:1]
    {0x8AFE027E},             // s_andn2_b64 exec, exec, s[2:3]
    {0xBE8003FF, 0x12345678}, // s_mov_b32 s0, 0x12345678
    {0xE0301000, 0x80010300}, // buffer_load_dword v3, v0, s[4:7], 0 offen
};
// s_branch, s_cbranch_scc0/scc1/vccz/vccnz/execz/execnz.
constexpr int kBranchFields[] = {2, 4, 5, 6, 7, 8, 9};

struct Program {
    std::vector<uint32_t> words;
    std::vector<uint32_t> starts;   // byte address of each instruction
    std::vector<size_t> jump_words; // word index of each branch or S_ADD_U32 literal
};

// Lays the pieces out, then points every branch at a random instruction start.
Program Build(std::mt19937& rng, size_t pieces) {
    std::vector<Piece> list;
    for (size_t i = 0; i < pieces; ++i) {
        const uint32_t pick = rng() % 16;
        if (pick < 11) {
            list.push_back({kPlain[pick]});
        } else if (pick < 15) {
            list.push_back({{0}, kBranchFields[rng() % std::size(kBranchFields)]});
        } else {
            // s_getpc_b64 s[4:5]; s_add_u32 s4, s4, lit; s_addc_u32 s5, s5, 0; s_setpc_b64 s[4:5]
            list.push_back({{0xBE841F00, 0x8004FF04, 0, 0x82058005, 0xBE802004}, -1, true});
        }
    }
    list.push_back({{0xBF810000}}); // s_endpgm
    Program p;
    std::vector<std::pair<size_t, const Piece*>> jumps;
    for (const Piece& piece : list) {
        const size_t at = p.words.size();
        if (piece.setpc) {
            for (size_t w : {0, 1, 3, 4}) {
                p.starts.push_back(static_cast<uint32_t>((at + w) * 4));
            }
        } else {
            p.starts.push_back(static_cast<uint32_t>(at * 4));
        }
        if (piece.branch >= 0 || piece.setpc) {
            jumps.emplace_back(at, &piece);
        }
        p.words.insert(p.words.end(), piece.words.begin(), piece.words.end());
    }
    for (const auto& [at, piece] : jumps) {
        const uint32_t target = p.starts[rng() % p.starts.size()];
        if (piece->setpc) {
            p.words[at + 2] = target - static_cast<uint32_t>((at + 1) * 4);
            p.jump_words.push_back(at + 2);
        } else {
            const auto simm = static_cast<uint16_t>((static_cast<int32_t>(target) -
                                                     static_cast<int32_t>(at * 4) - 4) / 4);
            p.words[at] = 0xBF800000 | (uint32_t(piece->branch) << 16) | simm;
            p.jump_words.push_back(at);
        }
    }
    return p;
}

} // namespace fuzz

TEST(ControlFlowGraphFuzz, RandomProgramsWithValidTargetsBuild) {
    std::mt19937 rng(20261214);
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const fuzz::Program program = fuzz::Build(rng, 1 + rng() % 120);
        SCOPED_TRACE(iteration);
        const auto insts = Decode(program.words);
        ASSERT_EQ(insts.size(), program.starts.size());
        FlowBlockPool pool{64};
        const ControlFlowGraph cfg(pool, insts);
        ASSERT_FALSE(cfg.blocks.empty());
        EXPECT_EQ(cfg.blocks.begin()->begin, 0u);
        CheckGraph(cfg, insts);
        if (HasFailure()) {
            break;
        }
    }
}

TEST(ControlFlowGraphFuzzDeathTest, MovedTargetsAreRefused) {
    std::mt19937 rng(1214);
    for (int iteration = 0; iteration < 12; ++iteration) {
        fuzz::Program program;
        do {
            program = fuzz::Build(rng, 10 + rng() % 40);
        } while (program.jump_words.empty());
        const size_t at = program.jump_words[rng() % program.jump_words.size()];
        // A word that starts no instruction (a literal or the second word of a memory
        // instruction), the end of the code or beyond it, or before the start.
        const auto code_end = static_cast<uint32_t>(program.words.size() * 4);
        std::vector<uint32_t> bad = {code_end, code_end + 4 * static_cast<uint32_t>(rng() % 64),
                                     static_cast<uint32_t>(-4 * static_cast<int32_t>(1 + rng() % 64))};
        for (uint32_t address = 0; address < code_end; address += 4) {
            if (!std::binary_search(program.starts.begin(), program.starts.end(), address)) {
                bad.push_back(address);
            }
        }
        const uint32_t target = bad[rng() % bad.size()];
        uint32_t& word = program.words[at];
        if ((word >> 23) == 0x17F) { // SOPP branch at word `at`
            word = (word & 0xFFFF0000) |
                   static_cast<uint16_t>((static_cast<int32_t>(target) - static_cast<int32_t>(at * 4) - 4) / 4);
        } else { // S_ADD_U32 literal; S_GETPC_B64 two words before
            word = target - static_cast<uint32_t>((at - 1) * 4);
        }
        SCOPED_TRACE(iteration);
        const auto insts = Decode(program.words);
        EXPECT_EXIT(
            {
                FlowBlockPool pool{64};
                ControlFlowGraph cfg(pool, insts);
            },
            testing::ExitedWithCode(23), "Assertion Failed!.*(inside the instruction|past the end)");
    }
}

// The recompiler driver over assembled compute shaders: golden IR programs (also printed by
// gcn-dis --ir), the failure report of untranslated instructions, and the raw shader dumps.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/recompiler.h"
#include "tests/common/temp_folder.h"

namespace Shader::Test {
namespace {

std::vector<uint32_t> ReadCode(const std::string& name) {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(file) << name;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The dump without the instruction address column, which changes from run to run.
std::string WithoutAddresses(const std::string& text) {
    static const std::regex kAddress{R"(\[[0-9a-f]{16}\] )"};
    return std::regex_replace(text, kAddress, "");
}

struct Compiled {
    Info info;
    IR::Pools pools;
    IR::Program program;
};

void Compile(Compiled& c, std::span<const uint32_t> code) {
    c.info.hw_stage = HwStage::Compute;
    c.info.sw_stage = SwStage::Compute;
    const RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    c.program = TranslateProgram(code, c.pools, c.info, runtime_info, Profile{});
}

std::string StdoutOf(const std::string& command, int* exit_code) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

const char* const kGoldenPrograms[] = {
    "scalar_straight",  "scalar_loop",   "scalar_branch",      "scalar_nested_loop",
    "scf_if_scc1",      "scf_self_loop", "scf_loop_exit",      "scf_nested_break",
    "scf_spin",         "scf_branch_to_next", "scf_dead_branch_label"};

// The translator's own output, before any pass runs.
std::string TranslatedText(std::span<const uint32_t> code) {
    Info info;
    info.hw_stage = HwStage::Compute;
    info.sw_stage = SwStage::Compute;
    IR::Pools pools;
    IR::Program program{info};
    GcnCodeSlice slice(code);
    GcnDecoder decoder;
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }
    FlowBlockPool flow_pool{64};
    ControlFlowGraph cfg{flow_pool, program.ins_list};
    const RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, Profile{});
    return WithoutAddresses(IR::DumpProgramText(program).ir_program);
}

void ExpectGolden(const std::string& text, const std::string& golden_path,
                  const std::string& name) {
    if (std::getenv("DUSKREND_UPDATE_GOLDEN")) {
        std::ofstream(golden_path) << text;
    }
    EXPECT_EQ(text, ReadText(golden_path)) << name;
}

// <name>.irprogram.txt holds the translation, <name>.final.irprogram.txt the program after the
// pass sequence and <name>.final.asl.txt its structured list.
TEST(TranslateProgram, ScalarComputeShadersGiveTheGoldenPrograms) {
    for (const char* name : kGoldenPrograms) {
        const std::vector<uint32_t> code = ReadCode(name);
        const std::string golden = std::string(TRANSLATE_GOLDEN_DIR) + "/" + name;
        ExpectGolden(TranslatedText(code), golden + ".irprogram.txt", name);
        Compiled c;
        Compile(c, code);
        const IR::ProgramDumpText final_text = IR::DumpProgramText(c.program);
        ExpectGolden(WithoutAddresses(final_text.ir_program), golden + ".final.irprogram.txt",
                     name);
        ExpectGolden(final_text.asl, golden + ".final.asl.txt", name);
        EXPECT_FALSE(c.info.translation_failed) << name;
        EXPECT_EQ(c.program.info, &c.info);
        EXPECT_FALSE(c.program.syntax_list.empty()) << name;
        // Every block is reachable (a lost fall-through edge would strand one), the entry last
        // in post order.
        EXPECT_EQ(c.program.post_order_blocks.size(), c.program.blocks.size()) << name;
        EXPECT_EQ(c.program.post_order_blocks.back(), c.program.blocks.front()) << name;
    }
}

TEST(TranslateProgram, GcnDisPrintsTheSameProgram) {
    for (const char* name : kGoldenPrograms) {
        int exit_code = -1;
        const std::string out =
            StdoutOf(std::string(GCN_DIS_PATH) + " --ir --stage cs " + TRANSLATE_CORPUS_DIR +
                         "/" + name + ".bin 2>/dev/null",
                     &exit_code);
        EXPECT_EQ(exit_code, 0) << name;
        EXPECT_EQ(WithoutAddresses(out),
                  ReadText(std::string(TRANSLATE_GOLDEN_DIR) + "/" + name + ".final.irprogram.txt"))
            << name;
    }
    int exit_code = -1;
    StdoutOf(std::string(GCN_DIS_PATH) + " --ir --stage xs --hex bf810000 2>/dev/null",
             &exit_code);
    EXPECT_EQ(exit_code, 2) << "unknown stage";
    StdoutOf(std::string(GCN_DIS_PATH) + " --ir --hex bf810000 2>/dev/null", &exit_code);
    EXPECT_EQ(exit_code, 2) << "no stage";
}

TEST(TranslateProgram, PoolsAreReusedFromOneCompilationToTheNext) {
    Compiled c;
    const std::vector<uint32_t> first = ReadCode("scalar_loop");
    Compile(c, first);
    const std::vector<uint32_t> second = ReadCode("scalar_straight");
    Compile(c, second);
    EXPECT_EQ(WithoutAddresses(IR::DumpProgramText(c.program).ir_program),
              ReadText(std::string(TRANSLATE_GOLDEN_DIR) + "/scalar_straight.final.irprogram.txt"));
}

TEST(TranslateProgram, MarkerWarningOnlyWithoutTheMarker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kWarning = "First instruction is not s_mov_b32 vcc_hi, #imm";
    EXPECT_EXIT(
        {
            setenv("DUSKREND_GPU_LOG", "warning", 1);
            Compiled c;
            Compile(c, ReadCode("no_marker"));
            // The code's one block and the structured list's epilogue block.
            std::_Exit(c.program.blocks.size() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr(kWarning));
    EXPECT_EXIT(
        {
            setenv("DUSKREND_GPU_LOG", "warning", 1);
            Compiled c;
            Compile(c, ReadCode("scalar_straight"));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr(kWarning)));
}

TEST(TranslateProgram, EveryUntranslatedInstructionIsLoggedBeforeTheStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint32_t> code = ReadCode("untranslated");
    const auto in_order = [](const std::string& log) {
        const size_t mov = log.find("Unknown opcode V_DIV_SCALE_F32 (");
        const size_t add =
            log.find("Unknown opcode V_DIV_FMAS_F32 (", mov == std::string::npos ? 0 : mov);
        const size_t stop = log.find("Assertion Failed!\nShader translation has failed");
        return mov != std::string::npos && add != std::string::npos &&
               stop != std::string::npos && add < stop &&
               log.find("category = VectorALU") != std::string::npos;
    };
    EXPECT_EXIT(
        {
            Compiled c;
            Compile(c, code);
        },
        ::testing::ExitedWithCode(23), ::testing::Truly(in_order));
}

TEST(TranslateProgram, EmptyCodeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Compiled c;
            Compile(c, {});
        },
        ::testing::ExitedWithCode(23), "TranslateProgram received an empty instruction stream");
}

// S_DCACHE_INV decodes to a record with no operands; the translator, not the decoder, refuses it.
TEST(TranslateProgram, ScalarCacheInvalidationReachesTheTranslator) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // s_mov_b32 vcc_hi, 0x1234; s_dcache_inv; s_endpgm
    const std::vector<uint32_t> code{0xBEEB03FFu, 0x1234u, 0xC7C00000u, 0xBF810000u};
    const auto translator_refused = [](const std::string& log) {
        const size_t unknown = log.find("Unknown opcode S_DCACHE_INV");
        return unknown != std::string::npos &&
               log.find("Shader translation has failed", unknown) != std::string::npos &&
               log.find("format table incomplete") == std::string::npos;
    };
    EXPECT_EXIT(
        {
            Compiled c;
            Compile(c, code);
        },
        ::testing::ExitedWithCode(23), ::testing::Truly(translator_refused));
}

// A truncated shader (no s_endpgm, no branch) makes no block at all: a stop naming the shader,
// not a crash on the missing first block.
TEST(TranslateProgram, CodeWithoutAnyBlockStopsNamingTheShader) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // s_mov_b32 vcc_hi, 0x1234; s_add_u32 s5, s6, s4
    const std::vector<uint32_t> code{0xBEEB03FFu, 0x1234u, 0x80050406u};
    EXPECT_EXIT(
        {
            Compiled c;
            c.info.pgm_hash = 0xfeed;
            Compile(c, code);
        },
        ::testing::ExitedWithCode(23),
        "Assertion Failed!\nShader cs 0x000000000000feed has no blocks: no s_endpgm or branch "
        "ends its code");
}

// The pipeline cache dumps each stage's code with extension "bin": the words raw, under the
// dumps folder of the user shader folder, only when dumps are on. Each case runs in a fresh
// process, as the switch is read once per process.
TEST(DumpShader, WritesTheRawWordsOnlyWhenDumpsAreOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint32_t> code = ReadCode("scalar_straight");
    for (const bool on : {true, false}) {
        // The child makes and checks its own folder: a re-run test body makes a new one.
        EXPECT_EXIT(
            {
                TempFolder temp;
                setenv("DUSKREND_GPU_USER_DIR", temp.path().c_str(), 1);
                if (on) {
                    setenv("DUSKREND_DUMP_SHADERS", "1", 1);
                } else {
                    unsetenv("DUSKREND_DUMP_SHADERS");
                }
                DumpShader(code, 0x0123456789abcdefull, HwStage::Pixel, 3, "bin");
                const auto file = temp.path() / "shader" / "dumps" / "fs_0x0123456789abcdef_3.bin";
                const std::string bytes = ReadText(file.string());
                const bool written = bytes.size() == code.size() * 4 &&
                                     std::memcmp(bytes.data(), code.data(), bytes.size()) == 0;
                // With dumps off nothing at all is made, not even the user folders.
                const bool untouched = std::filesystem::is_empty(temp.path());
                std::_Exit(on ? (written ? 0 : 1) : (untouched ? 0 : 2));
            },
            ::testing::ExitedWithCode(0), "")
            << (on ? "dumps on" : "dumps off");
    }
}

} // namespace
} // namespace Shader::Test

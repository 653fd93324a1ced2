// Every instruction of the decoder's corpus (each opcode llvm-mc-14 assembles for bonaire, and
// the gfx1010 words) recompiled through gcn-dis inside a small shader of a stage where it is
// legal: it gives a valid module, or the recompile stops with a line naming its opcode (the
// missing-opcode line, or the translator's stop naming the instruction). Nothing else stops.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"
#include "tests/shader_frontend/gcn_test_util.h"
#include "tests/spirv_builder/spirv_tools.h"

// A namespace of its own: the target builds in unity batches.
namespace ShaderRunTest::OpcodeSweep {
namespace {

// User data of every sweep shader: a buffer V# in s[0:3], an R32 float 4x4 2D T# in s[4:11]
// and a sampler in s[12:15]. The instruction's own resource registers are filled from these
// through scratch registers s[80:95], so that overlapping ranges never clobber a source.
constexpr const char* kUserData =
    "--profile supports_shared_int64_atomics=1 --profile supports_buffer_int64_atomics=1 "
    "--runtime program_resources=0x100000 --user-data 2=4096 --user-data 3=0x27FAC "
    "--user-data 5=0x10400000 --user-data 6=0xC003 --user-data 7=0x90000FAC "
    "--user-data 12=0 --user-data 13=0 --user-data 14=0 --user-data 15=0 ";
constexpr uint32_t kScratch = 80;
constexpr uint32_t kEndProgram = 0xBF810000;

uint32_t MoveScalar(uint32_t dst, uint32_t src) {
    return 0xBE800300u | dst << 16 | src; // S_MOV_B32
}

struct SweepCase {
    std::string text;
    std::vector<uint32_t> words;
    std::string opcode; // the decoder's name
};

struct Outcome {
    bool ok = false;
    bool translated = false; // a valid module, not a named stop
    std::string detail;
};

// The shader around one instruction, and the stage and options that make it legal.
std::string Command(const SweepCase& c, const std::filesystem::path& out) {
    std::vector<uint32_t> words;
    std::string stage = "--stage cs --runtime cs_info.shared_memory_size=65536 ";
    const std::string& t = c.text;
    if (t.starts_with("exp ")) {
        const bool vertex = t.find(" pos") != std::string::npos ||
                            t.find(" param") != std::string::npos;
        stage = vertex ? "--stage vs " : "--stage fs ";
    } else if (t.starts_with("v_interp_")) {
        stage = "--stage fs --runtime fs_info.input_addr=2 --runtime fs_info.input_enable=2 "
                "--runtime fs_info.num_inputs=32 ";
    }
    // Resources: every 4- or 8-register scalar range of a memory instruction gets a descriptor
    // (an image's first range its T#, a second one its sampler).
    const bool buffer = t.starts_with("buffer_") || t.starts_with("tbuffer_") ||
                        t.starts_with("s_buffer_");
    const bool image = t.starts_with("image_");
    if (buffer || image) {
        for (uint32_t i = 0; i < 16; ++i) {
            words.push_back(MoveScalar(kScratch + i, i));
        }
        static const std::regex kRange{R"(s\[(\d+):(\d+)\])"};
        uint32_t ranges = 0;
        for (std::sregex_iterator it{t.begin(), t.end(), kRange}, end; it != end; ++it) {
            const uint32_t first = std::stoul((*it)[1]);
            const uint32_t count = std::stoul((*it)[2]) - first + 1;
            if (count != 4 && count != 8) {
                continue;
            }
            const uint32_t source = buffer ? 0 : (ranges == 0 ? 4 : 12);
            for (uint32_t i = 0; i < count; ++i) {
                words.push_back(MoveScalar(first + i, kScratch + source + i));
            }
            ++ranges;
        }
    }
    words.insert(words.end(), c.words.begin(), c.words.end());
    words.push_back(kEndProgram);
    std::string hex;
    for (const uint32_t w : words) {
        hex += fmt::format(" {:08X}", w);
    }
    return fmt::format("{} --spirv {}{}--hex{} -o {} 2>&1", GCN_DIS_PATH, stage, kUserData, hex,
                       out.string());
}

Outcome RunCase(const SweepCase& c) {
    const SpirvTestTools::TempFile out{".spv"};
    const std::string command = Command(c, out.path());
    const SpirvTestTools::ToolRun run = SpirvTestTools::RunCommand(command);
    if (run.exit_code != 0) {
        // The missing-opcode line, the translator's stop or another stop naming the opcode.
        const std::regex name{"(^|[^A-Z0-9_])" + c.opcode + "([^A-Z0-9_]|$)"};
        const bool named = std::regex_search(run.output, name);
        return {named, false,
                named ? "" : "stopped without naming it:\n" + command + "\n" + run.output};
    }
    std::ifstream file(out.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> module(bytes.size() / 4);
    std::memcpy(module.data(), bytes.data(), module.size() * 4);
    std::string messages;
    spvtools::SpirvTools validator{SPV_ENV_VULKAN_1_3};
    validator.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&,
                                     const char* message) { messages += message; });
    const bool valid = !module.empty() && validator.Validate(module);
    return {valid, valid, valid ? "" : "invalid module: " + messages + "\n" + command};
}

std::vector<SweepCase> Cases() {
    std::vector<SweepCase> cases;
    Shader::GcnDecoder decoder;
    for (const auto& [name, gfx10] : {std::pair{"ci.lst", false}, std::pair{"gfx10.lst", true}}) {
        for (GcnTest::ListingLine& line :
             GcnTest::ReadListing(std::string(FRONTEND_CORPUS_DIR) + "/" + name)) {
            if (line.words.empty() || (gfx10 && !GcnTest::TranscodeGfx10Vop3(&line.words[0]))) {
                continue;
            }
            Shader::GcnCodeSlice code(line.words);
            const Shader::GcnInstruction inst = decoder.decodeInstruction(code);
            // Branches and the program end shape the flow graph, not a shader of their own.
            if (inst.category == Shader::GcnCategory::FlowControl) {
                continue;
            }
            const size_t first = line.text.find_first_not_of(" \t");
            cases.push_back({line.text.substr(first == std::string::npos ? 0 : first), line.words,
                             std::string(Shader::GetOpcodeName(inst.opcode))});
        }
    }
    return cases;
}

// The listings in slices, so that the slices run side by side.
constexpr size_t kSlices = 8;

struct OpcodeSweep : testing::TestWithParam<size_t> {};

TEST_P(OpcodeSweep, EveryCorpusInstructionTranslatesOrStopsNamingItself) {
    static const std::vector<SweepCase> all = Cases();
    ASSERT_GT(all.size(), 1000u) << "the decoder's listings are missing or short";
    std::vector<const SweepCase*> cases;
    for (size_t i = GetParam(); i < all.size(); i += kSlices) {
        cases.push_back(&all[i]);
    }
    std::vector<Outcome> outcomes(cases.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < 2; ++i) {
        workers.emplace_back([&] {
            for (size_t at = next++; at < cases.size(); at = next++) {
                outcomes[at] = RunCase(*cases[at]);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    size_t translated = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(outcomes[i].ok) << cases[i]->text << " (" << cases[i]->opcode << "): "
                                    << outcomes[i].detail;
        translated += outcomes[i].translated ? 1 : 0;
    }
    std::printf("slice %zu: %zu instructions, %zu valid modules, %zu named stops\n", GetParam(),
                cases.size(), translated, cases.size() - translated);
}

INSTANTIATE_TEST_SUITE_P(Slices, OpcodeSweep, testing::Range<size_t>(0, kSlices));

} // namespace
} // namespace ShaderRunTest::OpcodeSweep

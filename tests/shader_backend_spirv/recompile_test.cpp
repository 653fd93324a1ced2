// The whole recompile, GCN code to SPIR-V: the translator's assembled scalar compute shaders,
// seeded random scalar branch programs (each in a child process, as a stop ends the process)
// and the gcn-dis --spirv tool. Every module that comes out passes spirv-val, which also
// checks the structured control flow (merges, dominance).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler.h"
#include "tests/shader_passes/fuzz/scalar_program_generator.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace Shader;

// A file that cannot be opened gives an empty vector rather than an error, so callers check for
// emptiness where it matters. The size is rounded down to whole 32-bit words: a 10-byte file gives
// 2 words and its last 2 bytes are ignored.
std::vector<uint32_t> ReadWordsOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// `user_data`, when given, is the 16 user-data registers the prologue puts in s0-s15.
std::vector<uint32_t> Recompile(std::span<const uint32_t> code,
                                std::span<const uint32_t> user_data = {}) {
    // Each call starts from a fresh Info, Profile, Pools and Bindings, so one recompile leaves
    // nothing behind in them for the next one.
    Info info;
    info.hw_stage = HwStage::Compute;
    info.sw_stage = SwStage::Compute;
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    if (!user_data.empty()) {
        // The user data has to be in place before RefreshFlatBuf, which works on this info, and
        // both come before TranslateProgram reads it.
        info.user_data = user_data;
        RefreshFlatBuf(info);
        // The register count goes into the bits from 16 upward: 16 words give 16 << 16 = 0x100000,
        // the same value the tool tests pass as program_resources. Without user data the field
        // keeps its default.
        runtime_info.program_resources.raw = static_cast<uint32_t>(user_data.size()) << 16;
    }
    runtime_info.cs_info.workgroup_size = {64, 1, 1};
    Profile profile;
    profile.supports_float64 = true;
    // Declared before the program built from it, so that it is destroyed after the program.
    IR::Pools pools;
    const IR::Program program = TranslateProgram(code, pools, info, runtime_info, profile);
    Backend::Bindings binding;
    return Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, binding);
}

// Recompiled in a child: the module's words, or nothing with the child's exit code.
struct ChildResult {
    // The child's own exit status, or 128 plus the signal number if a signal ended it: a
    // segmentation fault (signal 11) gives 139. It stays -1 until the child has been waited for.
    int exit_code = -1;
    std::vector<uint32_t> words;
};

// Forks, recompiles in the child and sends the module back as raw bytes through a pipe. The parent
// reads to the end of the stream, then collects the exit status. Exit codes: 0 is a finished
// recompile, 3 a failed write to the pipe, 24 an exception; a stop inside Recompile ends the child
// with its own code, 23.
ChildResult RecompileInChild(const std::vector<uint32_t>& code,
                             std::span<const uint32_t> user_data = {}) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Empties the stdio buffers before the fork. Otherwise the child would inherit pending text
    // and print it a second time when a stop ends it through a normal exit.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child only writes. With its copy of the read end closed, a write fails if the parent
        // is gone instead of blocking on a full pipe.
        close(fds[0]);
        std::vector<uint32_t> words;
        try {
            words = Recompile(code, user_data);
        } catch (const std::exception&) {
            // The child must leave through _exit on every path. Returning would carry on with the
            // remaining tests in a second copy of the test process, and a normal exit would run
            // the handlers inherited from the parent.
            _exit(24); // a full resource list
        }
        const char* data = reinterpret_cast<const char*>(words.data());
        size_t left = words.size() * 4;
        // A pipe may accept fewer bytes than offered, so the loop advances by what was actually
        // written until nothing is left.
        while (left > 0) {
            const ssize_t written = write(fds[1], data, left);
            if (written <= 0) {
                // The callers accept 0, 23 and in part 24, so a module cut short here shows up as
                // a failed round and not as an invalid module.
                _exit(3);
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        _exit(0);
    }
    // The parent has to drop its write end before reading: as long as any copy is open, read never
    // reports the end of the stream and the loop below would hang.
    close(fds[1]);
    ChildResult result;
    std::vector<char> bytes;
    char chunk[4096];
    ssize_t got = 0;
    // The pipe is drained before waitpid. A module larger than the pipe's capacity would otherwise
    // block the child in write while the parent waits for it to exit. Chunks may end in the middle
    // of a word, so bytes are gathered first and turned into words afterwards.
    while ((got = read(fds[0], chunk, sizeof(chunk))) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal is mapped above 128, so a crash cannot be mistaken for one of the accepted exit
    // codes.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.words.resize(bytes.size() / 4);
    std::memcpy(result.words.data(), bytes.data(), result.words.size() * 4);
    return result;
}

// These shaders are recompiled in the test process itself, not in a child, so each one must
// translate completely: a stop would end the whole test binary.
TEST(Recompile, TheTranslatorsScalarComputeShadersGiveValidModules) {
    for (const char* name :
         {"scalar_straight", "scalar_loop", "scalar_branch", "scalar_nested_loop",
          "scalar_loop_to_entry", "scalar_unreachable_loop", "scf_if_scc1", "scf_self_loop",
          "scf_loop_exit", "scf_nested_break", "scf_spin", "scf_branch_to_next",
          "scf_dead_branch_label"}) {
        const std::vector<uint32_t> code =
            ReadWordsOf(std::filesystem::path(TRANSLATE_CORPUS_DIR) / (std::string(name) + ".bin"));
        ASSERT_FALSE(code.empty()) << name;
        const std::vector<uint32_t> words = Recompile(code);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << name;
    }
}

// Random scalar programs with branches: each ends with a valid module or a stop (exit code 23)
// for an instruction not translated yet; never a crash.
TEST(Recompile, RandomScalarBranchProgramsGiveValidModulesOrStop) {
    // The fixed seed makes every run produce the same 40 programs, so a failing round number can
    // be reproduced.
    std::mt19937 random{5150};
    uint32_t modules = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> bytes(512);
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        Shader::Test::ByteSource source{bytes.data(), bytes.size()};
        const std::vector<uint32_t> code = Shader::Test::Generate(source, true).words;
        const ChildResult result = RecompileInChild(code);
        // Exit code 24 is not accepted here, unlike in RecompileRandomRounds.
        ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 23)
            << "round " << round << " exit " << result.exit_code;
        if (result.exit_code == 0) {
            ++modules;
            EXPECT_TRUE(SpirvTestTools::SpirvValid(result.words, "vulkan1.3")) << "round " << round;
        }
    }
    // Keeps the test from passing when nearly every round stops: at least 11 of the 40 programs
    // must reach a module.
    EXPECT_GT(modules, 10u);
}

// The tallies of one batch, returned so that each test can set its own lower limits.
struct RandomRounds {
    uint32_t modules = 0;
    uint32_t with_data_share = 0; // programs holding a DS instruction
};

// 80 random programs of the generator's families, with V#s (and T#s and S#s) from random user
// data: each gives a valid module, a stop, or a full binding list (exit 24); never a crash.
RandomRounds RecompileRandomRounds(uint32_t seed, bool data_share, bool images) {
    // Program bytes and user data come from one generator, so adding or removing a draw changes
    // all later rounds. The image case draws three more numbers per round, so the same seed gives
    // other programs with images than without.
    std::mt19937 random{seed};
    RandomRounds rounds;
    for (int round = 0; round < 80; ++round) {
        std::vector<uint8_t> bytes(512);
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        std::array<uint32_t, 16> user_data;
        for (uint32_t& word : user_data) {
            word = static_cast<uint32_t>(random());
        }
        if (images) {
            // Dword 3 of each T# the generator places mostly holds an image type.
            for (const size_t dword3 : {3u, 7u, 11u}) {
                // Keeps the low 28 bits and sets the top four to a value from 8 to 15. For
                // 0x12345678 and a draw whose remainder is 5, the top digit becomes 8 + 5 = 13,
                // giving 0xD2345678.
                user_data[dword3] = (user_data[dword3] & 0x0FFFFFFFu) | (8u + random() % 8) << 28;
            }
        }
        Shader::Test::ByteSource source{bytes.data(), bytes.size()};
        const std::vector<uint32_t> code =
            Shader::Test::Generate(source, true, true, data_share, images).words;
        // Adds at most one per program. The test matches words whose top six bits are 0x36, that
        // is 0xD8000000 to 0xDBFFFFFF.
        rounds.with_data_share +=
            std::ranges::any_of(code, [](uint32_t w) { return (w >> 26) == 0x36; });
        const ChildResult result = RecompileInChild(code, user_data);
        // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and
        // cannot be used in a function that returns the tallies. A bad round is reported and the
        // next one still runs.
        EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 23 || result.exit_code == 24)
            << "round " << round << " exit " << result.exit_code;
        if (result.exit_code == 0) {
            ++rounds.modules;
            EXPECT_TRUE(SpirvTestTools::SpirvValid(result.words, "vulkan1.3")) << "round " << round;
        }
    }
    return rounds;
}

TEST(Recompile, RandomProgramsWithBuffersGiveValidModulesOrStop) {
    EXPECT_GT(RecompileRandomRounds(6262, false, false).modules, 5u);
}

// With LDS and GDS instructions and the lane instructions mixed in, shared memory declared.
TEST(Recompile, RandomProgramsWithDataShareGiveValidModulesOrStop) {
    const RandomRounds rounds = RecompileRandomRounds(7070, true, false);
    EXPECT_GT(rounds.modules, 5u);
    // More than half of the 80 programs must contain a data share word, otherwise the valid
    // modules would say little about those instructions.
    EXPECT_GT(rounds.with_data_share, 40u);
}

// With image instructions whose T#s (mostly of an image type) and S#s come from user data.
TEST(Recompile, RandomProgramsWithImagesGiveValidModulesOrStop) {
    EXPECT_GT(RecompileRandomRounds(7373, false, true).modules, 5u);
}

// Runs the gcn-dis tool as a separate process. Each test gets its own fixture and so its own
// output path, but the runs within a test share that path, which is why the loops delete the file
// before each run.
class GcnDisSpirv : public testing::Test {
protected:
    // Standard error is joined to standard output so that the tests can search the tool's messages
    // in run.output.
    SpirvTestTools::ToolRun Run(const std::string& arguments) {
        return SpirvTestTools::RunCommand(std::string(GCN_DIS_PATH) + " --spirv " + arguments +
                                          " 2>&1");
    }
    std::string Corpus(const char* name) const {
        return std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin";
    }
    SpirvTestTools::TempFile out{".spv"};
};

TEST_F(GcnDisSpirv, WritesAValidModuleForEveryForm) {
    const std::string target = " -o " + out.path().string();
    const std::string forms[] = {
        "--stage cs " + Corpus("scalar_loop") + target,
        "--stage cs --runtime cs_info.workgroup_size[0]=32 --profile supports_float64=0 "
        "--user-data 3=0x1234 " +
            Corpus("scf_nested_break") + target,
        // s_mov_b32 vcc_hi, 0x1234; s_mov_b32 s0, 1; s_endpgm
        "--stage cs --hex BEEB03FF 00001234 BE800381 BF810000" + target,
    };
    for (const std::string& form : forms) {
        // Without this a module left by the previous form could be read back and validated in
        // place of a missing one.
        std::filesystem::remove(out.path());
        const SpirvTestTools::ToolRun run = Run(form);
        ASSERT_EQ(run.exit_code, 0) << form << "\n" << run.output;
        const std::vector<uint32_t> words = ReadWordsOf(out.path());
        ASSERT_FALSE(words.empty()) << form;
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << form;
    }
}

// The vector ALU corpus (hand-written and llc-14 code) through the tool, with and without the
// device features that change the translation.
TEST_F(GcnDisSpirv, VectorAluCorpusGivesValidModules) {
    const std::string target = " -o " + out.path().string();
    for (const char* name :
         {"valu_float", "valu_convert", "valu_integer", "valu_packed", "llc_float_math",
          "llc_gcn_intrinsics", "llc_integer"}) {
        // Each option ends in a space because it is joined directly to the corpus path. The empty
        // string runs the tool with its default profile, so every file is recompiled three times.
        for (const char* profile :
             {"", "--profile supports_float16=1 ", "--profile supports_float64=0 "}) {
            std::filesystem::remove(out.path());
            const std::string arguments =
                std::string{"--stage cs "} + profile + Corpus(name) + target;
            const SpirvTestTools::ToolRun run = Run(arguments);
            ASSERT_EQ(run.exit_code, 0) << arguments << "\n" << run.output;
            const std::vector<uint32_t> words = ReadWordsOf(out.path());
            EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << arguments;
        }
    }
}

// Buffer loads and stores with their V#s in user data (stride 4, 64 records) or built from
// literals.
TEST_F(GcnDisSpirv, BufferCorpusGivesValidModules) {
    const std::string target = " -o " + out.path().string();
    // Two V#s, in user data 0-3 and 4-7. Dword 1 holds the stride shifted left by 16, so stride 4
    // is 0x40000. Dwords 0 and 4 are not given on the command line.
    const std::string sharps =
        "--runtime program_resources=0x100000 --user-data 1=0x40000 --user-data 2=64 "
        "--user-data 3=0x27FAC --user-data 5=0x40000 "
        "--user-data 6=64 --user-data 7=0x27FAC ";
    for (const char* name :
         {"buffer_lane_add", "buffer_indexed", "buffer_narrow", "buffer_address_forms"}) {
        std::filesystem::remove(out.path());
        const std::string arguments = "--stage cs " + sharps + Corpus(name) + target;
        const SpirvTestTools::ToolRun run = Run(arguments);
        ASSERT_EQ(run.exit_code, 0) << arguments << "\n" << run.output;
        EXPECT_TRUE(SpirvTestTools::SpirvValid(ReadWordsOf(out.path()), "vulkan1.3")) << name;
    }
}

TEST_F(GcnDisSpirv, BadInputGivesAnErrorAndNoFile) {
    const std::string target = " -o " + out.path().string();
    const std::string code = " " + Corpus("scalar_loop");
    // Each message is a fragment searched for anywhere in the output. Several inputs sit just past
    // a limit: user data 16 where 0-15 is allowed, index 3 in a three-element workgroup size, and
    // address 0x10000000000, which is exactly 2^40.
    const struct {
        std::string arguments;
        const char* message;
    } cases[] = {
        {"--stage xs" + code + target, "unknown stage xs"},
        {"--stage cs --runtime no_such_field=1" + code + target, "unknown runtime field"},
        {"--stage cs --profile no_such_flag=1" + code + target, "unknown profile field"},
        {"--stage cs --runtime cs_info.workgroup_size=64" + code + target, "give an index"},
        {"--stage cs --runtime cs_info.workgroup_size[3]=64" + code + target, "index 3 outside"},
        {"--stage cs --runtime fs_info.num_samples=300" + code + target, "does not fit"},
        {"--stage cs --profile subgroup_size=sixty" + code + target, "malformed value"},
        {"--stage cs --user-data 16=1" + code + target, "not 0-15"},
        {"--stage cs --memory 0x10000000000=" + Corpus("scalar_loop") + code + target,
         "below 2^40"},
        {"--stage cs /nonexistent/shader.bin" + target, "cannot open"},
        {"--stage cs" + code, "usage"},
        // v_mul_hi_u32_u24 v0, v1, v2 (a vector opcode that stays refused)
        {"--stage cs --hex BEEB03FF 00001234 18000501 BF810000" + target,
         "Unknown opcode V_MUL_HI_U32_U24"},
        {"--stage cs " + Corpus("untranslated") + target, "Shader translation has failed"},
        {"--stage cs " + Corpus("buffer_list_overflow") + target,
         "uses more than 40 buffers: the buffer binding list is full"},
    };
    for (const auto& c : cases) {
        // Removed first, so that the existence check at the end of the loop speaks about this run
        // alone.
        std::filesystem::remove(out.path());
        const SpirvTestTools::ToolRun run = Run(c.arguments);
        EXPECT_NE(run.exit_code, 0) << c.arguments;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n"
                                                                 << run.output;
        EXPECT_FALSE(std::filesystem::exists(out.path())) << c.arguments;
    }
}

// The shader file doubles as the blob, since only the mapping matters here. The address
// 0x200000000 is 2^33, well below the 2^40 limit.
TEST_F(GcnDisSpirv, GuestMemoryBlobsAreMappedAtTheirAddresses) {
    const std::string target = " -o " + out.path().string();
    const SpirvTestTools::ToolRun run =
        Run("--stage cs --memory 0x200000000=" + Corpus("scalar_loop") + " " +
            Corpus("scalar_loop") + target);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The second blob starts 0x10 = 16 bytes after the first, inside the same memory page, so the
    // tool has to refuse it with a message instead of mapping over the first one.
    const SpirvTestTools::ToolRun overlap =
        Run("--stage cs --memory 0x200000000=" + Corpus("scalar_loop") + " --memory 0x200000010=" +
            Corpus("scalar_loop") + " " + Corpus("scalar_loop") + target);
    EXPECT_NE(overlap.exit_code, 0);
    EXPECT_NE(overlap.output.find("cannot be mapped"), std::string::npos) << overlap.output;
}

} // namespace

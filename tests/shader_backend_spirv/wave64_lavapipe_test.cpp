// Console compute code that relies on 64-lane waves, recompiled whole and run on lavapipe
// (8-lane subgroups) with the validation layer on: LDS exchanges without S_BARRIER get their
// barriers, and ballots, lane ranks and constant-lane reads give the wave's results.
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "tests/shader_backend_spirv/compute_runner.h"
#include "tests/spirv_builder/spirv_tools.h"

// A namespace of its own: the target builds in unity batches.
namespace ShaderRunTest::Wave64Run {
namespace {

constexpr uint32_t kRawDword3 = 0x27FAC;

std::vector<uint32_t> ReadCorpusProgram(const std::string& name) {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(file) << name;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

class Wave64RecompileTest : public ComputeRunTest {
protected:
    // Recompiles `name` with the input and output V#s in s[0:3] and s[4:7] for a workgroup of
    // `lanes` invocations and runs one group; returns the output buffer.
    std::vector<uint32_t> RunProgram(const std::string& name, const Shader::Profile& used,
                                     uint32_t lanes, uint32_t shared_size,
                                     const std::vector<uint32_t>& input, uint32_t out_words) {
        const std::vector<uint32_t> code = ReadCorpusProgram(name);
        ComputeStage stage;
        stage.runtime_info.cs_info.workgroup_size = {lanes, 1, 1};
        const std::array<uint32_t, 8> sharps{0, 0, lanes * 4, kRawDword3, 0, 0, out_words * 4,
                                             kRawDword3};
        std::array<uint32_t, 16> user_data{};
        std::copy(sharps.begin(), sharps.end(), user_data.begin());
        stage.info.user_data = user_data;
        Shader::RefreshFlatBuf(stage.info);
        stage.runtime_info.program_resources.raw = 16u << 16; // 16 user SGPRs
        stage.runtime_info.cs_info.shared_memory_size = shared_size;
        Shader::IR::Pools pools;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, stage.info, stage.runtime_info, used);
        EXPECT_FALSE(stage.info.translation_failed) << name;
        const std::vector<uint32_t> words =
            Shader::Backend::SPIRV::EmitSPIRV(used, stage.runtime_info, program, stage.binding);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << name;
        const Shader::PushData push = PushDataFor(stage.info);
        const auto buffers =
            Run(words, stage, {input, std::vector<uint32_t>(out_words, 0xDEADBEEF)}, 1, &push);
        EXPECT_EQ(buffers.size(), 2u);
        extra_shared_memory = stage.info.extra_shared_memory;
        return buffers.at(1);
    }

    static std::vector<uint32_t> Input(uint32_t lanes) {
        std::vector<uint32_t> input(lanes);
        for (uint32_t i = 0; i < lanes; ++i) {
            // Odd for about half the lanes, in no pattern of 8 or 32 lanes.
            input[i] = 0x100u * (i + 1) + ((i * 37 + i / 5) % 3 != 0 ? 1 : 0);
        }
        return input;
    }

    uint32_t extra_shared_memory = 0;
};

// The console runs the 64 invocations as one wave in lockstep: every read sees every write
// before it. lavapipe runs 8-lane subgroups one after another between barriers, so the
// results are the console's only with the workgroup barriers the flag asks for.
TEST_F(Wave64RecompileTest, LdsExchangeWithoutBarriersGivesTheConsolesResults) {
    ASSERT_LT(Profile().subgroup_size, 64u) << "the host must split the wave to show the fault";
    const std::vector<uint32_t> in = Input(64);
    std::vector<uint32_t> expected(2 * 64);
    for (uint32_t lane = 0; lane < 64; ++lane) {
        expected[2 * lane] = in[(lane + 1) & 63] + in[(lane + 32) & 63];
    }
    for (uint32_t lane = 0; lane < 64; ++lane) {
        expected[2 * lane + 1] = expected[2 * (63 - lane)];
    }
    Shader::Profile flagged = Profile();
    flagged.needs_workgroup_barriers = true;
    EXPECT_EQ(RunProgram("lds_exchange_no_barrier", flagged, 64, 512, in, 2 * 64), expected);
    // Without the flag the outcome depends on how lavapipe schedules its subgroups, so it is
    // not compared; the IR tables pin where the barriers go.
}

// One and two waves: each invocation sees its own wave's ballot, rank and lane 40.
TEST_F(Wave64RecompileTest, BallotsRanksAndLaneReadsSpanTheWave) {
    const uint32_t host = Profile().subgroup_size;
    ASSERT_LT(host, 64u);
    for (const uint32_t lanes : {64u, 128u}) {
        SCOPED_TRACE(lanes);
        const std::vector<uint32_t> in = Input(lanes);
        const auto out = RunProgram("wave_lane_masks", Profile(), lanes, 0, in, 8 * lanes);
        EXPECT_EQ(extra_shared_memory, lanes / host * 4) << "one slot per host subgroup";
        for (uint32_t lane = 0; lane < lanes; ++lane) {
            const uint32_t wave = lane / 64 * 64;
            uint64_t ballot = 0;
            for (uint32_t i = 0; i < 64; ++i) {
                ballot |= uint64_t{in[wave + i] & 1} << i;
            }
            const uint32_t at = lane - wave;
            const uint64_t below = (uint64_t{1} << at) - 1;
            const uint32_t* r = &out[8 * lane];
            EXPECT_EQ(r[0], static_cast<uint32_t>(ballot)) << "ballot low, lane " << lane;
            EXPECT_EQ(r[1], static_cast<uint32_t>(ballot >> 32)) << "ballot high, lane " << lane;
            EXPECT_EQ(r[2], at) << "rank over all lanes, lane " << lane;
            EXPECT_EQ(r[3], static_cast<uint32_t>(std::popcount(ballot & below)))
                << "rank over the ballot, lane " << lane;
            EXPECT_EQ(r[4], in[wave + 40]) << "lane 40, lane " << lane;
            EXPECT_EQ(r[5], static_cast<uint32_t>(std::popcount(ballot)))
                << "ballot population, lane " << lane;
        }
    }
}

} // namespace
} // namespace ShaderRunTest::Wave64Run

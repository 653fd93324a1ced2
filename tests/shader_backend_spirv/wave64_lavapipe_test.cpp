// Console compute code that relies on 64-lane waves, recompiled whole and run on lavapipe
// (8-lane subgroups, or 4 and 16 where the suite is run again with another llvmpipe vector
// width) with the validation layer on: LDS exchanges without S_BARRIER get their barriers,
// and ballots, lane ranks, lane reads and writes and EXEC's bits give the wave's results.
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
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
// before it. A host whose subgroups are narrower runs them apart, so the results are the
// console's only with workgroup barriers between the phases: with the device's own profile
// as much as with the vendor flag that asks for them.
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
    for (const Shader::Profile& used : {Profile(), flagged}) {
        SCOPED_TRACE(used.needs_workgroup_barriers ? "flagged" : "the device's profile");
        EXPECT_EQ(RunProgram("lds_exchange_no_barrier", used, 64, 512, in, 2 * 64), expected);
    }
}

// Lanes 0-39 write in a branch the others skip: no barrier can sit inside it (not every
// invocation would arrive), so the one after it, at the merge, orders the writes before
// every lane's read of the lane 9 ahead.
TEST_F(Wave64RecompileTest, LdsWrittenInABranchIsSeenAfterIt) {
    const std::vector<uint32_t> in = Input(64);
    std::vector<uint32_t> expected(64);
    for (uint32_t lane = 0; lane < 64; ++lane) {
        const uint32_t source = (lane + 9) & 63;
        expected[lane] = source < 40 ? in[source] * 3 : in[source];
    }
    EXPECT_EQ(RunProgram("lds_exchange_divergent", Profile(), 64, 256, in, 64), expected);
}

// The console's 64-lane wave as a CPU reference: lane writes, lane reads and the lane masks
// of wave_lane_exec for a group of `lanes` invocations (the lanes past it are never active).
struct LaneExecReference {
    static constexpr uint64_t kMaskFirst0 = 0x0F0F0F0FF0F0F0F1ull;
    static constexpr uint64_t kMaskFrom9 = 0xFFFFFFFFFFFFFE00ull;
    static constexpr uint64_t kMaskFrom41 = 0xFFFFFE0000000000ull;

    LaneExecReference(const std::vector<uint32_t>& in_, uint32_t lanes) : in{in_} {
        active = lanes == 64 ? ~uint64_t{0} : (uint64_t{1} << lanes) - 1;
        for (uint32_t i = 0; i < lanes; ++i) {
            odd |= uint64_t{in[i] & 1} << i;
        }
    }
    // V_READFIRSTLANE: the lowest lane of EXEC (lane 0 when EXEC is empty).
    uint32_t FirstLane(uint64_t exec) const {
        return in[exec == 0 ? 0 : std::countr_zero(exec)];
    }
    static uint32_t Count(uint64_t mask) {
        return static_cast<uint32_t>(std::popcount(mask));
    }
    // The sixteen result dwords of one lane.
    std::array<uint32_t, 16> Lane(uint32_t lane) const {
        uint32_t written = in[lane];
        const std::pair<uint32_t, uint32_t> writes[] = {
            {0, 0x700}, {7, 0x707}, {8, 0x708}, {40, 0x740}, {63, 0x763}};
        for (const auto& [at, value] : writes) {
            written = lane == at ? value : written;
        }
        const uint64_t exec_a = active & kMaskFirst0;
        const uint64_t exec_b = active & kMaskFrom9;
        const uint64_t cmpx = exec_b & odd;
        const uint64_t exec_c = active & kMaskFrom41;
        return {written,         in[40],          FirstLane(exec_a), Count(exec_a),
                FirstLane(exec_b), Count(exec_b), Count(cmpx),       Count(cmpx),
                FirstLane(cmpx),   FirstLane(exec_c), Count(exec_c), Count(odd),
                Count(active),     0xDEADBEEF,     0xDEADBEEF,       0xDEADBEEF};
    }

    const std::vector<uint32_t>& in;
    uint64_t active = 0;
    uint64_t odd = 0;
};

// One dispatch of a whole wave and of a 48-lane one (EXEC off from lane 48 on): every lane's
// results against the reference, which a host subgroup's own lane numbers and masks miss.
TEST_F(Wave64RecompileTest, LaneInstructionsUnderPartialExecSpanTheWave) {
    ASSERT_LT(Profile().subgroup_size, 64u);
    // The runs with another vector width must really have other subgroups.
    if (const char* width = std::getenv("LP_NATIVE_VECTOR_WIDTH")) {
        ASSERT_EQ(Profile().subgroup_size, std::strtoul(width, nullptr, 10) / 32);
    }
    const char* const kNames[] = {"lane write",        "lane 40",
                                  "first of EXEC A",   "EXEC A count",
                                  "first of EXEC B",   "EXEC B count",
                                  "V_CMPX VCC count",  "V_CMPX EXEC count",
                                  "first after V_CMPX", "first of EXEC C",
                                  "EXEC C count",      "V_CMP VCC count",
                                  "EXEC count",        "unwritten",
                                  "unwritten",         "unwritten"};
    for (const uint32_t lanes : {64u, 48u}) {
        SCOPED_TRACE(lanes);
        const std::vector<uint32_t> in = Input(lanes);
        const LaneExecReference reference{in, lanes};
        const auto out = RunProgram("wave_lane_exec", Profile(), lanes, 0, in, 16 * lanes);
        ASSERT_EQ(out.size(), 16u * lanes);
        for (uint32_t lane = 0; lane < lanes; ++lane) {
            const std::array<uint32_t, 16> want = reference.Lane(lane);
            for (uint32_t i = 0; i < 16; ++i) {
                EXPECT_EQ(out[16 * lane + i], want[i]) << kNames[i] << ", lane " << lane;
            }
        }
    }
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

// Assembled and llc-compiled GCN compute shaders with LDS exchanges across barriers, LDS and
// buffer atomics and the lane instructions, recompiled whole and run on lavapipe with the
// validation layer on. The swizzles act within the host subgroup, so their expected values
// are computed for the device's subgroup size; lane reads and writes span the wave.
#include <algorithm>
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
namespace ShaderRunTest::DataShareRun {
namespace {

constexpr uint32_t kWave = 64;
constexpr uint32_t kRawDword3 = 0x27FAC;

std::vector<uint32_t> ReadCorpusProgram(const std::string& name) {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(file) << name;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The values a wrapping counter passes through from `start`, sorted.
std::vector<uint32_t> CounterSequence(bool increment, uint32_t start, uint32_t wrap,
                                      uint32_t count, uint32_t* final_value) {
    std::vector<uint32_t> values;
    uint32_t v = start;
    for (uint32_t i = 0; i < count; ++i) {
        values.push_back(v);
        v = increment ? (v >= wrap ? 0 : v + 1) : ((v == 0 || v > wrap) ? wrap : v - 1);
    }
    *final_value = v;
    std::ranges::sort(values);
    return values;
}

class DataShareRecompileTest : public ComputeRunTest {
protected:
    // Recompiles `name` with the input and output V#s in s[0:3] and s[4:7] and runs one group
    // of 64 lanes; returns the output buffer.
    std::vector<uint32_t> RunProgram(const std::string& name, uint32_t shared_size,
                                     const std::vector<uint32_t>& input, uint32_t out_words) {
        const std::vector<uint32_t> code = ReadCorpusProgram(name);
        ComputeStage stage;
        const std::array<uint32_t, 8> sharps{0, 0, kWave, kRawDword3, 0, 0, out_words * 4,
                                             kRawDword3};
        std::array<uint32_t, 16> user_data{};
        std::copy(sharps.begin(), sharps.end(), user_data.begin());
        stage.info.user_data = user_data;
        Shader::RefreshFlatBuf(stage.info);
        stage.runtime_info.program_resources.raw = 16u << 16; // 16 user SGPRs
        stage.runtime_info.cs_info.shared_memory_size = shared_size;
        Shader::IR::Pools pools;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, stage.info, stage.runtime_info, profile);
        EXPECT_FALSE(stage.info.translation_failed) << name;
        EXPECT_NE(static_cast<uint32_t>(stage.info.shared_types), 0u) << name;
        const std::vector<uint32_t> words = Shader::Backend::SPIRV::EmitSPIRV(
            profile, stage.runtime_info, program, stage.binding);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << name;
        const Shader::PushData push = PushDataFor(stage.info);
        const auto buffers = Run(words, stage, {input, std::vector<uint32_t>(out_words, 0)}, 1,
                                 &push);
        EXPECT_EQ(buffers.size(), 2u);
        return buffers.at(1);
    }

    std::vector<uint32_t> Input() const {
        std::vector<uint32_t> input(kWave);
        for (uint32_t i = 0; i < kWave; ++i) {
            input[i] = 0x1000u * (i + 1) + i;
        }
        return input;
    }
};

TEST_F(DataShareRecompileTest, HandWrittenLdsAtomicsSwizzlesAndLaneInstructions) {
    const uint32_t s = Profile().subgroup_size;
    ASSERT_GE(s, 8u) << "the bit-mask swizzle's lanes must share a host subgroup";
    const std::vector<uint32_t> in = Input();
    const auto out = RunProgram("lds_lanes", 1024, in, 16 * kWave + 2);
    uint32_t lds_inc_final = 0;
    uint32_t lds_dec_final = 0;
    uint32_t inc_final = 0;
    uint32_t dec_final = 0;
    const auto inc_olds = CounterSequence(true, 0, 4, kWave, &inc_final);
    const auto dec_olds = CounterSequence(false, 0, 2, kWave, &dec_final);
    CounterSequence(true, 0, 4, kWave, &lds_inc_final);
    CounterSequence(false, 0, 2, kWave, &lds_dec_final);
    std::vector<uint32_t> got_inc;
    std::vector<uint32_t> got_dec;
    for (uint32_t lane = 0; lane < kWave; ++lane) {
        SCOPED_TRACE(lane);
        const uint32_t* r = &out[16 * lane];
        const uint32_t first = lane & ~(s - 1);
        const uint32_t local = lane - first;
        EXPECT_EQ(r[0], in[lane ^ 1]);
        EXPECT_EQ(r[1], ~in[lane ^ 1]);
        EXPECT_EQ(r[2], in[lane ^ 2]);
        EXPECT_EQ(r[3], in[(lane & ~3u) | (3 - (lane & 3))]);
        EXPECT_EQ(r[4], in[first + ((((local & 0x1C) | 2) ^ 4) | (local & 0xE0))]);
        EXPECT_EQ(r[5], in[(lane & ~3u) + 2]);
        // The lane read, the lane write and the first-lane read all name lanes of the 64-lane
        // wave, whatever the host subgroup (wave64 lowering): only lane 3 of the wave takes
        // lane 5's value, and the first lane is the wave's lane 0.
        EXPECT_EQ(r[6], lane == 3 ? in[5] : in[lane]);
        EXPECT_EQ(r[7], in[0]);
        EXPECT_EQ(r[8], in[5]);
        // Only lane 7 finds its id in the word; the others see 7 or lane 7's 107.
        if (lane == 7) {
            EXPECT_EQ(r[9], 7u);
        } else {
            EXPECT_TRUE(r[9] == 7u || r[9] == 107u) << r[9];
        }
        got_inc.push_back(r[10]);
        got_dec.push_back(r[11]);
        EXPECT_EQ(r[12], lds_inc_final);
        EXPECT_EQ(r[13], lds_dec_final);
        EXPECT_EQ(r[14], 107u);
    }
    std::ranges::sort(got_inc);
    std::ranges::sort(got_dec);
    EXPECT_EQ(got_inc, inc_olds);
    EXPECT_EQ(got_dec, dec_olds);
    EXPECT_EQ(out[16 * kWave], inc_final);
    EXPECT_EQ(out[16 * kWave + 1], dec_final);
}

TEST_F(DataShareRecompileTest, LlcLdsExchangeAndSequentiallyConsistentAtomics) {
    const std::vector<uint32_t> in = Input();
    const auto out = RunProgram("llc_lds_atomics", 512, in, 2 * kWave + kWave);
    for (uint32_t lane = 0; lane < kWave; ++lane) {
        EXPECT_EQ(out[lane], in[kWave - 1 - lane]) << lane;
    }
    // Dword 64: 64 adds of 1; 65: increments wrapping at 4; 66: the sum of the lane ids;
    // 67: the LDS increments wrapping at 4.
    uint32_t wrapped = 0;
    CounterSequence(true, 0, 4, kWave, &wrapped);
    EXPECT_EQ(out[64], kWave);
    EXPECT_EQ(out[65], wrapped);
    EXPECT_EQ(out[66], kWave * (kWave - 1) / 2);
    EXPECT_EQ(out[67], wrapped);
    std::vector<uint32_t> olds(out.begin() + 128, out.begin() + 192);
    std::ranges::sort(olds);
    for (uint32_t i = 0; i < kWave; ++i) {
        EXPECT_EQ(olds[i], i);
    }
}

} // namespace
} // namespace ShaderRunTest::DataShareRun

// Assembled GCN compute shaders with buffer loads and stores, recompiled whole (translation,
// resource discovery and buffer patching, the backend) and run on lavapipe with the validation
// layer on; results are checked against tables computed here from the inputs.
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

namespace ShaderRunTest {
namespace {

// Each test builds input dwords and V#s, and RunProgram takes a corpus program through translation
// and SPIR-V emission to a single dispatch. The returned buffers are compared with values
// calculated on the CPU, either in the test or by the Ref functions for the integer instructions.
// Guest buffers follow the order in which translation lists the program's buffers, so the expected
// count is checked along with the results. Most outputs start as 0xDEADBEEF, which makes missing
// or stray writes visible.
constexpr uint32_t kLanes = 64;
// Dword 3 of a raw V#: 32-bit data, float number format, X/Y/Z/W selects.
constexpr uint32_t kDword3 = 0x27FAC;

// Reads whole dwords and drops a shorter tail. A missing file is recorded as a failure and gives
// an empty program.
std::vector<uint32_t> ReadProgram(const std::string& name) {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(file) << name;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// A V# for user data: base 0 (the runner binds the buffer), stride and record count.
std::array<uint32_t, 4> Sharp(uint32_t stride, uint32_t records) {
    // Records are counted in strides, but with stride 0 the count is in bytes, which the narrow
    // load and store test relies on.
    return {0, stride << 16, records, kDword3};
}

class BufferRecompileTest : public ComputeRunTest {
protected:
    // Recompiles `name` with the V#s placed in user data from s0 on and runs one group of 64
    // lanes over `guest`; returns every buffer after the dispatch.
    std::vector<std::vector<uint32_t>> RunProgram(const std::string& name,
                                                  const std::vector<std::array<uint32_t, 4>>& vs,
                                                  const std::vector<std::vector<uint32_t>>& guest,
                                                  size_t expected_buffers) {
        const std::vector<uint32_t> code = ReadProgram(name);
        ComputeStage stage;
        // Fills s0 on with four dwords for each V#, so at most four fit; dwords that are not
        // covered keep their value in the fixture's array.
        for (size_t i = 0; i < vs.size(); ++i) {
            std::copy(vs[i].begin(), vs[i].end(), user_data.begin() + 4 * i);
        }
        stage.info.user_data = user_data;
        Shader::RefreshFlatBuf(stage.info);
        stage.runtime_info.program_resources.raw = 16u << 16; // 16 user SGPRs
        Shader::IR::Pools pools;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, stage.info, stage.runtime_info, profile);
        EXPECT_FALSE(stage.info.translation_failed) << name;
        // The count includes descriptors that the shader builds itself, so it can be larger than
        // the number of V#s passed in.
        EXPECT_EQ(stage.info.buffers.size(), expected_buffers) << name;
        const std::vector<uint32_t> words = Shader::Backend::SPIRV::EmitSPIRV(
            profile, stage.runtime_info, program, stage.binding);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << name;
        const Shader::PushData push = PushDataFor(stage.info);
        return Run(words, stage, guest, 1, &push);
    }

    std::array<uint32_t, 16> user_data{};
};

TEST_F(BufferRecompileTest, LoadComputeStoreThroughUserDataSharps) {
    std::vector<uint32_t> input(kLanes);
    for (uint32_t i = 0; i < kLanes; ++i) {
        // The sum wraps for every lane but the first: lane 1 holds 0x01010001.
        input[i] = 0x01010101u * i + 0xFFFFFF00u;
    }
    const auto out = RunProgram("buffer_lane_add", {Sharp(4, kLanes), Sharp(4, kLanes)},
                                {input, std::vector<uint32_t>(kLanes, 0xDEADBEEF)}, 2);
    ASSERT_EQ(out.size(), 2u);
    for (uint32_t i = 0; i < kLanes; ++i) {
        // Lane 0 checks the 32-bit wrap of the addition: 0xFFFFFF00 + 0x1000 gives 0xF00.
        EXPECT_EQ(out[1][i], input[i] + 3 * i + 0x1000) << i;
    }
}

TEST_F(BufferRecompileTest, IndexedRecordsAndALiteralSharp) {
    std::vector<uint32_t> input(2 * kLanes);
    for (uint32_t i = 0; i < 2 * kLanes; ++i) {
        input[i] = i * 0x11;
    }
    // Two V#s come from user data, yet three buffers are expected, the third being the literal
    // one. It has 2 * 64 + 16 dwords because the last lane writes dword 2 * 63 + 16 = 142.
    const auto out = RunProgram(
        "buffer_indexed", {Sharp(8, kLanes), Sharp(4, kLanes)},
        {input, std::vector<uint32_t>(kLanes, 0), std::vector<uint32_t>(2 * kLanes + 16, 0)}, 3);
    ASSERT_EQ(out.size(), 3u);
    for (uint32_t i = 0; i < kLanes; ++i) {
        // Records are two dwords long; the lane's result is the inverted second dword of its
        // record.
        EXPECT_EQ(out[1][i], ~input[2 * i + 1]) << i;
        // Stride 8 and soffset 0x40: dword 2i + 16.
        EXPECT_EQ(out[2][2 * i + 16], i) << i;
    }
}

TEST_F(BufferRecompileTest, IndexWithOffsetAndASwizzledStore) {
    std::vector<uint32_t> input(2 * kLanes);
    for (uint32_t i = 0; i < 2 * kLanes; ++i) {
        input[i] = 0xA0000000u + i;
    }
    // Swizzled, T = 8 records of E = 4 bytes interleaved: record i's dword is at
    // ((i / 8) * 8 * 8 + (i % 8) * 4) / 4.
    std::array<uint32_t, 4> swizzled = Sharp(8, kLanes);
    // Bit 31 of dword 1 turns swizzling on.
    swizzled[1] |= 1u << 31;
    swizzled[3] |= 1u << 19; // element size 4 bytes, index stride 8
    const auto out =
        RunProgram("buffer_address_forms", {Sharp(8, kLanes), swizzled},
                   {input, std::vector<uint32_t>(2 * kLanes, 0xDEADBEEF)}, 2);
    ASSERT_EQ(out.size(), 2u);
    std::vector<uint32_t> expected(2 * kLanes, 0xDEADBEEF);
    for (uint32_t i = 0; i < kLanes; ++i) {
        // Lane 10 lands on dword 16 * 1 + 2 = 18, which is byte 64 + 8. Even lanes read the first
        // dword of their record and odd lanes the second. Only the first element of each record is
        // stored, so dwords 8 to 15 of every 16 must keep the fill.
        expected[16 * (i / 8) + i % 8] = input[2 * i + (i & 1)];
    }
    EXPECT_EQ(out[1], expected);
}

// C++ references of the integer rows, written from the instruction descriptions.
uint32_t RefBfeU(uint32_t a, uint32_t b, uint32_t c) {
    // Offset and width use five bits each: for {0xF0, 33, 4} the offset is 1 and the result (0xF0
    // >> 1) & 0xF = 8. A width of 36 acts as 4.
    const uint32_t offset = b & 31, width = c & 31;
    return width == 0 ? 0 : (a >> offset) & ((1u << width) - 1);
}
// Shifts arithmetically, then moves the field to the top and back to copy its sign. For
// {0xF0000000, 28, 8} the field runs past bit 31 and fills with sign bits, giving -1 where the
// unsigned form gives 0xF. Width 0 returns early because a shift by 32 is undefined.
uint32_t RefBfeI(uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t offset = b & 31, width = c & 31;
    if (width == 0) {
        return 0;
    }
    const int32_t shifted = static_cast<int32_t>(a) >> offset;
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(shifted)
                                                      << (32 - width)) >>
                                 (32 - width));
}
// Takes 32 bits out of the pair a:b. 0x12345678 and 0x9ABCDEF0 shifted by 8 give 0x789ABCDE, and
// so does a count of 40, since only five bits count.
uint32_t RefAlignBit(uint32_t a, uint32_t b, uint32_t c) {
    return static_cast<uint32_t>(((uint64_t{a} << 32) | b) >> (c & 31));
}
// Counts in bytes and uses two bits of c: 5 shifts by one byte, while 8 shifts by none and returns
// b.
uint32_t RefAlignByte(uint32_t a, uint32_t b, uint32_t c) {
    return static_cast<uint32_t>(((uint64_t{a} << 32) | b) >> (8 * (c & 3)));
}
// Subtracts the smaller from the larger as unsigned values, so {2, 7, 3} gives 5 + 3 = 8.
uint32_t RefSad(uint32_t a, uint32_t b, uint32_t c) {
    return (a > b ? a - b : b - a) + c;
}
// Zero has no set bit and gives all ones, where countl_zero alone would return 32.
uint32_t RefFfbhU(uint32_t a) {
    return a == 0 ? ~0u : static_cast<uint32_t>(std::countl_zero(a));
}
// Finds the first bit from the top that differs from the sign. 0xFFFF0000 is inverted to
// 0x0000FFFF and gives 16; 0 and all ones have no such bit.
uint32_t RefFfbhI(uint32_t a) {
    if (a == 0 || a == ~0u) {
        return ~0u;
    }
    return static_cast<uint32_t>(std::countl_zero(a >> 31 ? ~a : a));
}
uint32_t RefMulI24(uint32_t a, uint32_t b) {
    // Drops the top eight bits and sign-extends from bit 23: 0x00FFFFFF is -1 and 0xFF000003 is 3.
    const auto sext24 = [](uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; };
    return static_cast<uint32_t>(sext24(a) * sext24(b));
}

// The integer rows' edge values run as GCN code that stores every result, one lane per row;
// the lanes past the table take generated inputs.
TEST_F(BufferRecompileTest, IntegerRowsStoredPerLaneMatchTheirReferences) {
    const uint32_t m1 = 0xFFFFFFFF;
    const std::array<uint32_t, 3> rows[] = {
        {0xF0, 33, 4},          {0xF0, 4, 36},          {0x80000000, 20, 20},
        {0x7FF00000, 20, 20},   {0xF0000000, 28, 8},    {m1, 3, 0},
        {0x12345678, 0x9ABCDEF0, 0}, {0x12345678, 0x9ABCDEF0, 8},
        {0x12345678, 0x9ABCDEF0, 40}, {0x12345678, 0x9ABCDEF0, 5},
        {0, 7, 3},              {2, 7, 3},              {9, 7, 3},
        {1, m1, 0},             {0x00800000, 0, 0},     {0xFFFF0000, 1, 2},
        {m1, m1, m1},           {0x00FFFFFF, 0xFF000003, 0}, {0x7FFFFF, 0x800000, 31},
    };
    std::vector<uint32_t> input;
    uint32_t seed = 0x2545F491;
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
        for (uint32_t k = 0; k < 3; ++k) {
            if (lane < std::size(rows)) {
                input.push_back(rows[lane][k]);
            } else {
                // Unsigned arithmetic wraps, and the seed is fixed, so these lanes get the same
                // inputs on every run.
                seed = seed * 1664525u + 1013904223u;
                input.push_back(seed);
            }
        }
    }
    // The strides match three input dwords and eight result dwords per lane.
    const auto out = RunProgram("buffer_valu_integer", {Sharp(12, kLanes), Sharp(32, kLanes)},
                                {input, std::vector<uint32_t>(8 * kLanes, 0xDEADBEEF)}, 2);
    ASSERT_EQ(out.size(), 2u);
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
        const uint32_t a = input[3 * lane], b = input[3 * lane + 1], c = input[3 * lane + 2];
        // The order here must be the order in which the program stores its results, as result k is
        // read at dword 8 * lane + k.
        const std::array<uint32_t, 8> expected{RefBfeU(a, b, c),     RefBfeI(a, b, c),
                                               RefAlignBit(a, b, c), RefAlignByte(a, b, c),
                                               RefSad(a, b, c),      RefFfbhU(a),
                                               RefFfbhI(a),          RefMulI24(a, b)};
        for (uint32_t k = 0; k < 8; ++k) {
            EXPECT_EQ(out[1][8 * lane + k], expected[k])
                << "lane " << lane << " result " << k << " of " << std::hex << a << ", " << b
                << ", " << c;
        }
    }
}

TEST_F(BufferRecompileTest, ByteAndShortLoadsAndStores) {
    std::vector<uint32_t> input(kLanes);
    for (uint32_t i = 0; i < kLanes; ++i) {
        // Lane 0's dword holds the bytes 01, 7F, FF, 80 in memory order, so both signs occur at
        // byte and short width.
        input[i] = 0x80FF7F01u ^ (i * 0x01020304u);
    }
    const auto bytes = [&](uint32_t i) {
        uint8_t b;
        std::memcpy(&b, reinterpret_cast<const uint8_t*>(input.data()) + i, 1);
        return b;
    };
    const auto shorts = [&](uint32_t i) {
        uint16_t h;
        std::memcpy(&h, reinterpret_cast<const uint8_t*>(input.data()) + 2 * i, 2);
        return h;
    };
    // All strides are 0, so the record counts are sizes in bytes: 256, 512, 256 and 128, equal to
    // the guest buffers' sizes.
    const auto out = RunProgram(
        "buffer_narrow", {Sharp(0, 4 * kLanes), Sharp(0, 8 * kLanes), Sharp(0, 4 * kLanes),
                          Sharp(0, 2 * kLanes)},
        {input, std::vector<uint32_t>(2 * kLanes, 0xDEADBEEF),
         std::vector<uint32_t>(kLanes, 0xDEADBEEF), std::vector<uint32_t>(kLanes / 2, 0xDEADBEEF)},
        4);
    ASSERT_EQ(out.size(), 4u);
    for (uint32_t i = 0; i < kLanes; ++i) {
        EXPECT_EQ(out[1][2 * i], bytes(i)) << i;
        // Each lane stores its byte zero-extended and then sign-extended: byte 2 is 0xFF and must
        // give 0xFF and 0xFFFFFFFF.
        EXPECT_EQ(out[1][2 * i + 1], static_cast<uint32_t>(int32_t{static_cast<int8_t>(bytes(i))}))
            << i;
        EXPECT_EQ(out[2][i], static_cast<uint32_t>(int32_t{static_cast<int16_t>(shorts(i))})) << i;
        uint16_t stored;
        std::memcpy(&stored, reinterpret_cast<const uint8_t*>(out[3].data()) + 2 * i, 2);
        // Two lanes share each dword, so a store that wrote more than its own half could destroy
        // the neighbour's value.
        EXPECT_EQ(stored, static_cast<uint16_t>(0x8000 + i)) << i;
    }
}

} // namespace
} // namespace ShaderRunTest

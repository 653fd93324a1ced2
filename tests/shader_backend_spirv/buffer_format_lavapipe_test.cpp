// Formatted and typed buffer loads and stores, assembled GCN recompiled whole and run on lavapipe:
// every data-format row with its number formats read against a CPU decoder of the element
// bytes, and written back through the same format to the bytes they came from.
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "tests/shader_backend_spirv/compute_runner.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "video_core/amdgpu/pixel_format.h"

namespace ShaderRunTest {
namespace {

// Each test fills guest buffers with random elements, describes them with V#s from FormatSharp and
// passes both to RunFormats, which recompiles a corpus program and dispatches it once. LayoutOf,
// FieldOf and ReadChannel form the CPU decoder that gives the expected register bits from the same
// element bytes. The load test compares registers with that decoder, the copy test compares bytes
// with bytes, and the typed test gives the V#s a format that differs from the one the results are
// decoded with. The lane count is also the record count, so each lane has one element.
constexpr uint32_t kFormatLanes = 64;
// Four 3-bit selects, where 4 to 7 pick x to w; together they make 0xFAC.
constexpr uint32_t kSelXYZW = 4 | 5 << 3 | 6 << 6 | 7 << 9;

enum Nfmt : uint32_t {
    kUnorm = 0,
    kSnorm = 1,
    kUscaled = 2,
    kSscaled = 3,
    kUint = 4,
    kSint = 5,
    kSnormNz = 6,
    kFloat = 7,
};

// Loads a corpus program as dwords; bytes after the last whole dword are dropped. A file that
// cannot be opened records a failure and gives an empty program, since EXPECT does not stop the
// helper.
std::vector<uint32_t> ReadFormatProgram(const std::string& name) {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(file) << name;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::array<uint32_t, 4> FormatSharp(uint32_t stride, uint32_t dfmt, uint32_t nfmt,
                                    uint32_t selects = kSelXYZW) {
    // Dword 1 holds the stride from bit 16, dword 2 the record count, and dword 3 the selects, the
    // number format from bit 12 and the data format from bit 15. FormatSharp(16, 4, kUint) gives
    // 0x100000 in dword 1 and 0x24FAC in dword 3. The base stays 0 because the runner binds the
    // buffer.
    return {0, stride << 16, kFormatLanes, selects | nfmt << 12 | dfmt << 15};
}

// Element bytes, and the channel fields (width, low bit) of each data format, x first.
struct Layout {
    uint32_t bytes;
    std::vector<std::pair<uint32_t, uint32_t>> fields;
};

// The position in the list is the channel, so formats 6 and 7, like 8 and 9, differ in which end
// of the dword x comes from. In format 8 x is the two-bit field at bit 30, in format 9 the ten
// bits at bit 0. An unlisted format gives zero bytes and no channels.
Layout LayoutOf(uint32_t dfmt) {
    switch (dfmt) {
    case 1: return {1, {{8, 0}}};
    case 2: return {2, {{16, 0}}};
    case 3: return {2, {{8, 0}, {8, 8}}};
    case 4: return {4, {{32, 0}}};
    case 5: return {4, {{16, 0}, {16, 16}}};
    case 6: return {4, {{11, 0}, {11, 11}, {10, 22}}};
    case 7: return {4, {{10, 22}, {11, 11}, {11, 0}}};
    case 8: return {4, {{2, 30}, {10, 20}, {10, 10}, {10, 0}}};
    case 9: return {4, {{10, 0}, {10, 10}, {10, 20}, {2, 30}}};
    case 10: return {4, {{8, 0}, {8, 8}, {8, 16}, {8, 24}}};
    case 11: return {8, {{32, 0}, {32, 32}}};
    case 12: return {8, {{16, 0}, {16, 16}, {16, 32}, {16, 48}}};
    case 13: return {12, {{32, 0}, {32, 32}, {32, 64}}};
    case 14: return {16, {{32, 0}, {32, 32}, {32, 64}, {32, 96}}};
    default: return {0, {}};
    }
}

// Gathers up to eight little-endian bytes from the one that holds the low bit, then shifts and
// masks. For width 11 at bit 11 it starts at byte 1, shifts by 3 and masks with 0x7FF. Bytes past
// the element's end count as zero.
uint64_t FieldOf(const std::vector<uint8_t>& element, uint32_t width, uint32_t low) {
    uint64_t bits = 0;
    for (uint32_t b = 0; b < 8 && low / 8 + b < element.size(); ++b) {
        bits |= uint64_t{element[low / 8 + b]} << (8 * b);
    }
    bits >>= low % 8;
    // A width of 64 needs its own path, as shifting a 64-bit value by 64 is undefined.
    return width == 64 ? bits : bits & ((uint64_t{1} << width) - 1);
}

// Flips the sign bit and subtracts it again: for width 8, 0xFF becomes 0x7F, and 0x7F - 0x80 is
// -1. The bits above the width must be clear, which FieldOf's mask ensures.
int64_t SignExtend(uint64_t bits, uint32_t width) {
    const uint64_t sign = uint64_t{1} << (width - 1);
    return static_cast<int64_t>((bits ^ sign) - sign);
}

// What a channel reads as, as the register's bits.
uint32_t ReadChannel(uint64_t bits, uint32_t width, uint32_t dfmt, uint32_t nfmt) {
    const auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
    // The largest unsigned and signed values of the width: 255 and 127 for 8 bits.
    const double max_u = std::ldexp(1.0, static_cast<int>(width)) - 1.0;
    const double max_s = std::ldexp(1.0, static_cast<int>(width) - 1) - 1.0;
    switch (nfmt) {
    case kUnorm:
        // A 32-bit channel is rounded to float first and divided by 2^32, so 0xFFFFFFFF still
        // gives exactly 1.0. Narrower channels divide by their maximum in double and round once at
        // the end.
        return f(width == 32 ? static_cast<float>(bits) / 4294967296.0f
                             : static_cast<float>(static_cast<double>(bits) / max_u));
    case kSnorm:
        // The clamp matters for the most negative value only: -128 / 127 is below -1 and reads as
        // -1.
        return f(static_cast<float>(
            std::max(static_cast<double>(SignExtend(bits, width)) / max_s, -1.0)));
    case kUscaled:
        return f(static_cast<float>(bits));
    case kSscaled:
        return f(static_cast<float>(SignExtend(bits, width)));
    case kUint:
        return static_cast<uint32_t>(bits);
    case kSint:
        return static_cast<uint32_t>(SignExtend(bits, width));
    case kSnormNz:
        // Maps the range symmetrically without a zero: for 8 bits 127 gives 255 / 255 = 1, -128
        // gives -1, and 0 gives 1 / 255.
        return f(static_cast<float>((2.0 * static_cast<double>(SignExtend(bits, width)) + 1.0) /
                                    max_u));
    case kFloat:
        if (dfmt == 1) {
            return static_cast<uint32_t>(bits); // 8-bit float reads as an integer
        }
        if (width == 16) {
            return f(AmdGpu::HalfToFloat(static_cast<uint16_t>(bits)));
        }
        if (width == 11) {
            return f(AmdGpu::Uf11ToFloat(static_cast<uint16_t>(bits)));
        }
        if (width == 10) {
            return f(AmdGpu::Uf10ToFloat(static_cast<uint16_t>(bits)));
        }
        // Only 32-bit floats get here, and their bits are already the register's value.
        return static_cast<uint32_t>(bits);
    default:
        return 0;
    }
}

// Random element bytes without float NaNs or infinities (whose bits a GPU may change).
std::vector<uint8_t> ElementBytes(std::mt19937& rng, uint32_t dfmt, uint32_t nfmt) {
    const Layout layout = LayoutOf(dfmt);
    std::vector<uint8_t> bytes(layout.bytes);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    if (nfmt != kFloat) {
        return bytes;
    }
    for (const auto& [width, low] : layout.fields) {
        // The exponent starts above the mantissa, which has 23, 10, 6 or 5 bits for widths 32, 16,
        // 11 and 10.
        const uint32_t exponent_low = width == 32 ? 23 : width == 16 ? 10 : width == 11 ? 6 : 5;
        const uint32_t exponent_bits = width == 32 ? 8 : 5;
        // An 8-bit channel has no exponent. Without this skip the computed bit would be 9, outside
        // the one-byte element of format 1.
        if (width == 8) {
            continue;
        }
        // Clear the exponent's top bit: finite values only.
        const uint32_t bit = low + exponent_low + exponent_bits - 1;
        // For the half at bit 16 the bit is 16 + 10 + 5 - 1 = 30, which is bit 6 of byte 3. With
        // it cleared the exponent cannot exceed its bias, so magnitudes stay below 2.
        bytes[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    }
    return bytes;
}

struct FormatRow {
    uint32_t dfmt;
    uint32_t nfmt;
};

// Every data-format row with the number formats it is read with.
constexpr FormatRow kFormatRows[] = {
    {1, kUnorm},   {1, kSnorm},    {1, kUscaled}, {1, kSscaled}, {1, kUint},   {1, kSint},
    {1, kSnormNz}, {1, kFloat},    {2, kUnorm},   {2, kSnorm},   {2, kFloat},  {2, kSint},
    {2, kSnormNz}, {3, kUnorm},    {3, kUint},    {4, kFloat},   {4, kUint},   {4, kUnorm},
    {5, kFloat},   {5, kSnorm},    {6, kFloat},   {7, kFloat},   {8, kUnorm},  {8, kUint},
    {9, kUnorm},   {9, kSnorm},    {9, kSint},    {10, kUnorm},  {10, kSnorm}, {10, kUint},
    {10, kSint},   {10, kUscaled}, {10, kSnormNz}, {11, kFloat}, {11, kUint},  {12, kFloat},
    {12, kUnorm},  {12, kSscaled}, {13, kFloat},  {13, kSint},   {14, kFloat}, {14, kUint},
    {14, kUnorm},
};

// Joins the elements without gaps, as the V#'s stride expects, and copies them into dwords for the
// runner.
std::vector<uint32_t> PackWords(const std::vector<std::vector<uint8_t>>& elements) {
    std::vector<uint8_t> bytes;
    for (const auto& e : elements) {
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    // Rounds up to whole dwords and adds 16 zero bytes. 64 one-byte elements become 80 bytes, or
    // 20 dwords.
    bytes.resize((bytes.size() + 3) / 4 * 4 + 16, 0);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// Equal bits pass at once. Otherwise the tolerance is 2e-7 absolute for expected magnitudes up to
// 1 and relative above that, which also lets +0 match -0.
bool FloatClose(uint32_t got, uint32_t want) {
    if (got == want) {
        return true;
    }
    const float a = std::bit_cast<float>(got), b = std::bit_cast<float>(want);
    return std::fabs(a - b) <= 2e-7f * std::max(1.0f, std::fabs(b));
}

class BufferFormatRunTest : public ComputeRunTest {
protected:
    // Translates the program, emits and validates SPIR-V, and returns the buffers after the
    // dispatch. The V#s and the guest buffers are given in the same order. Failed checks are
    // recorded but do not stop the run.
    std::vector<std::vector<uint32_t>> RunFormats(const std::string& name,
                                                  const std::vector<std::array<uint32_t, 4>>& vs,
                                                  const std::vector<std::vector<uint32_t>>& guest) {
        const std::vector<uint32_t> code = ReadFormatProgram(name);
        ComputeStage stage;
        // Sixteen dwords hold at most four V#s, placed from s0 on; unused ones stay zero.
        std::array<uint32_t, 16> user_data{};
        for (size_t i = 0; i < vs.size(); ++i) {
            std::copy(vs[i].begin(), vs[i].end(), user_data.begin() + 4 * i);
        }
        stage.info.user_data = user_data;
        Shader::RefreshFlatBuf(stage.info);
        // Declares 16 user SGPRs, the full size of user_data.
        stage.runtime_info.program_resources.raw = 16u << 16;
        Shader::IR::Pools pools;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, stage.info, stage.runtime_info, profile);
        EXPECT_FALSE(stage.info.translation_failed) << name;
        const std::vector<uint32_t> words = Shader::Backend::SPIRV::EmitSPIRV(
            profile, stage.runtime_info, program, stage.binding);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3")) << name;
        // Taken from stage.info after translation, which was handed the same object.
        const Shader::PushData push = PushDataFor(stage.info);
        return Run(words, stage, guest, 1, &push);
    }
};

TEST_F(BufferFormatRunTest, FormattedLoadsOfEveryDataFormatRow) {
    // A fixed seed gives the same elements on every run, so a reported lane can be reproduced.
    std::mt19937 rng(0x5EED);
    for (const FormatRow& row : kFormatRows) {
        const Layout layout = LayoutOf(row.dfmt);
        std::vector<std::vector<uint8_t>> elements;
        for (uint32_t lane = 0; lane < kFormatLanes; ++lane) {
            elements.push_back(ElementBytes(rng, row.dfmt, row.nfmt));
        }
        // The destination is a 32-bit uint buffer with a 16-byte stride, so the four loaded
        // registers arrive there as plain bits. The 0xDEADBEEF fill exposes dwords that no lane
        // wrote.
        const auto out = RunFormats(
            "buffer_format_load",
            {FormatSharp(layout.bytes, row.dfmt, row.nfmt), FormatSharp(16, 4, kUint)},
            {PackWords(elements), std::vector<uint32_t>(4 * kFormatLanes, 0xDEADBEEF)});
        ASSERT_EQ(out.size(), 2u);
        const size_t count = layout.fields.size();
        for (uint32_t lane = 0; lane < kFormatLanes; ++lane) {
            // Channels that the format lacks are expected as zero: a two-channel row wants z and w
            // to be 0.
            std::array<uint32_t, 4> want{};
            for (size_t c = 0; c < count; ++c) {
                const auto [width, low] = layout.fields[c];
                want[c] = ReadChannel(FieldOf(elements[lane], width, low), width, row.dfmt,
                                      row.nfmt);
            }
            // One-channel formats read their channel through W too.
            if (count == 1) {
                want[3] = want[0];
            }
            for (size_t c = 0; c < 4; ++c) {
                const uint32_t got = out[1][4 * lane + c];
                // Integer results need equal bits. Read as floats, small integers such as 1 and 2
                // are tiny denormals, and FloatClose would accept one for the other.
                const bool exact = row.nfmt == kUint || row.nfmt == kSint ||
                                   (row.nfmt == kFloat && row.dfmt == 1);
                EXPECT_TRUE(exact ? got == want[c] : FloatClose(got, want[c]))
                    << fmt::format("dfmt {} nfmt {} lane {} channel {}: got {:#x} want {:#x}",
                                   row.dfmt, row.nfmt, lane, c, got, want[c]);
            }
        }
    }
}

// A load and a store through the same format give back the bytes, where the format can hold
// every value it reads (the normalised most negative value reads as -1 and comes back as the
// next one; it is left out).
TEST_F(BufferFormatRunTest, FormattedStoresWriteBackWhatLoadsRead) {
    std::mt19937 rng(0xC0FFEE);
    for (const FormatRow& row : kFormatRows) {
        if (row.nfmt == kSnormNz || (row.dfmt == 4 && row.nfmt == kUnorm) ||
            (row.dfmt == 14 && row.nfmt == kUnorm)) {
            continue; // not lossless: odd mapping, 32-bit unorm through a float
        }
        const Layout layout = LayoutOf(row.dfmt);
        std::vector<std::vector<uint8_t>> elements;
        for (uint32_t lane = 0; lane < kFormatLanes; ++lane) {
            std::vector<uint8_t> e = ElementBytes(rng, row.dfmt, row.nfmt);
            if (row.nfmt == kSnorm) {
                for (const auto& [width, low] : layout.fields) {
                    // For 8 bits 0x80 becomes 0x81, which is -127; that reads as exactly -1 and is
                    // written back as 0x81.
                    if (FieldOf(e, width, low) == (uint64_t{1} << (width - 1))) {
                        e[low / 8] ^= static_cast<uint8_t>(1u << (low % 8)); // not the minimum
                    }
                }
            }
            elements.push_back(e);
        }
        const auto sharp = FormatSharp(layout.bytes, row.dfmt, row.nfmt);
        // Source and destination share one V#, so the load and the store use the same format and
        // stride. The destination starts as zeros with the same padded size.
        const auto out = RunFormats("buffer_format_copy", {sharp, sharp},
                                    {PackWords(elements), std::vector<uint32_t>(
                                                              PackWords(elements).size(), 0)});
        ASSERT_EQ(out.size(), 2u);
        // The comparison includes the zero padding, so a store beyond the last element fails too.
        EXPECT_EQ(out[1], PackWords(elements)) << "dfmt " << row.dfmt << " nfmt " << row.nfmt;
    }
}

// Typed instructions take their format from the instruction: 10_10_10_2 reads its channels in
// reverse, and a 16_16 float store writes x and y as halves.
TEST_F(BufferFormatRunTest, TypedLoadAndStoreUseTheInstructionsFormat) {
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> elements;
    for (uint32_t lane = 0; lane < kFormatLanes; ++lane) {
        // The bytes are made as format 9 but decoded as format 8 below. Both are four bytes wide,
        // and unorm elements are left fully random, so the bytes suit either.
        elements.push_back(ElementBytes(rng, 9, kUnorm));
    }
    // The V#s say 32-bit uint: the instructions' formats win.
    const auto out =
        RunFormats("tbuffer_formats",
                   {FormatSharp(4, 4, kUint), FormatSharp(16, 4, kUint), FormatSharp(4, 4, kUint)},
                   {PackWords(elements), std::vector<uint32_t>(4 * kFormatLanes, 0),
                    std::vector<uint32_t>(kFormatLanes, 0)});
    ASSERT_EQ(out.size(), 3u);
    const Layout layout = LayoutOf(8);
    for (uint32_t lane = 0; lane < kFormatLanes; ++lane) {
        std::array<float, 4> want{};
        for (size_t c = 0; c < 4; ++c) {
            const auto [width, low] = layout.fields[c];
            want[c] = std::bit_cast<float>(
                ReadChannel(FieldOf(elements[lane], width, low), width, 8, kUnorm));
            EXPECT_TRUE(FloatClose(out[1][4 * lane + c], std::bit_cast<uint32_t>(want[c])))
                << lane << " " << c;
        }
        const uint32_t halves = out[2][lane];
        // The first half is x and the second is y. Half values between 0.5 and 1 are about 0.0005
        // apart, hence the wider tolerance of 1e-3.
        EXPECT_NEAR(AmdGpu::HalfToFloat(static_cast<uint16_t>(halves)), want[0], 1e-3f) << lane;
        EXPECT_NEAR(AmdGpu::HalfToFloat(static_cast<uint16_t>(halves >> 16)), want[1], 1e-3f)
            << lane;
    }
}

} // namespace
} // namespace ShaderRunTest

// Assembled GCN compute shaders with image instructions, recompiled whole (translation, image
// patching, the image emitters) and run on lavapipe with the validation layer on over images of
// known texels; every lane's result is checked against a table computed here.
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/gpu_switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "tests/shader_backend_spirv/image_runner.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace ShaderRunTest {
namespace {

constexpr uint32_t kImageLanes = 64;
constexpr uint32_t kSelectsXYZW = 4 | 5 << 3 | 6 << 6 | 7 << 9;
constexpr uint32_t kType1D = 8, kType2D = 9, kType3D = 10, kTypeCube = 11, kType2DArray = 13,
                   kType2DMsaa = 14;
constexpr uint32_t kFormat32x4 = 14, kFormat8x4 = 10, kNumFloat = 7, kNumUnorm = 0, kNumSrgb = 9;

using Lane = std::array<uint32_t, 4>;

uint32_t B(float v) {
    return std::bit_cast<uint32_t>(v);
}
float F(uint32_t v) {
    return std::bit_cast<float>(v);
}

struct Tsharp {
    uint32_t type = kType2D;
    uint32_t width = 4, height = 4, depth = 1; // depth: 3D depth or layers
    uint32_t last_level = 0;
    uint32_t dfmt = kFormat32x4, nfmt = kNumFloat;
    uint32_t selects = kSelectsXYZW;

    std::array<uint32_t, 8> Words() const {
        return {0x100000,
                dfmt << 20 | nfmt << 26,
                (width - 1) | (height - 1) << 14,
                selects | last_level << 16 | type << 28,
                depth - 1,
                (depth - 1) << 13,
                0,
                0};
    }
};

// The float texel of (x, y, layer or slice, level): distinct per channel.
std::array<float, 4> TexelValue(uint32_t x, uint32_t y, uint32_t z, uint32_t level) {
    const float r = static_cast<float>(x + 10 * y + 100 * z + 1000 * level);
    return {r, r + 0.25f, -r, 5.0f};
}

// Texels of an RGBA32F image in the runner's order: level, layer (or slice), row, column.
std::vector<uint32_t> FloatTexels(uint32_t w, uint32_t h, uint32_t layers, uint32_t levels,
                                  uint32_t depth = 1) {
    std::vector<uint32_t> words;
    for (uint32_t level = 0; level < levels; ++level) {
        const uint32_t lw = std::max(w >> level, 1u), lh = std::max(h >> level, 1u);
        const uint32_t ld = std::max(depth >> level, 1u);
        for (uint32_t z = 0; z < layers * ld; ++z) {
            for (uint32_t y = 0; y < lh; ++y) {
                for (uint32_t x = 0; x < lw; ++x) {
                    for (const float c : TexelValue(x, y, z, level)) {
                        words.push_back(B(c));
                    }
                }
            }
        }
    }
    return words;
}

Lane FloatLane(float a, float b = 0, float c = 0, float d = 0) {
    return {B(a), B(b), B(c), B(d)};
}

std::vector<uint32_t> ReadImageProgram(const std::string& name) {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(file) << name;
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

class ImageRecompileTest : public ImageRunTest {
protected:
    // What the stages are emitted with beside the profile (the pipeline cache's defaults).
    Shader::StageExtras extras{};

    void RunAtomicsOf(vk::Format format, uint32_t nfmt);

    // Recompiles `name` with the V# of `buffer` (16-byte records) in s[0:3], the T# in s[4:11]
    // and the S# in s[12:15], and runs 64 lanes over the buffer and the image.
    ImageRunResult RunRaw(const std::string& name, const Tsharp& t, uint32_t sampler_dword0,
                          const std::vector<uint32_t>& buffer, const TestImage& image,
                          std::optional<TestSampler> sampler = TestSampler{}) {
        const std::vector<uint32_t> code = ReadImageProgram(name);
        ComputeStage stage;
        const uint32_t records = static_cast<uint32_t>(buffer.size() / 4);
        std::array<uint32_t, 16> user_data{0, 16u << 16, records, 0x27FAC};
        const auto tsharp = t.Words();
        std::copy(tsharp.begin(), tsharp.end(), user_data.begin() + 4);
        user_data[12] = sampler_dword0;
        stage.info.user_data = user_data;
        Shader::RefreshFlatBuf(stage.info);
        stage.runtime_info.program_resources.raw = 16u << 16;
        Shader::IR::Pools pools;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, stage.info, stage.runtime_info, profile);
        EXPECT_FALSE(stage.info.translation_failed) << name;
        const std::vector<uint32_t> words = Shader::Backend::SPIRV::EmitSPIRV(
            profile, stage.runtime_info, program, stage.binding, extras);
        const auto valid = SpirvTestTools::SpirvValid(words, "vulkan1.3");
        EXPECT_TRUE(valid) << name << ": " << valid.message();
        const Shader::PushData push = PushDataFor(stage.info);
        std::vector<TestSampler> samplers;
        if (!stage.info.samplers.empty() && sampler) {
            samplers.push_back(*sampler);
        }
        return RunWithImages(words, stage, {buffer}, {image}, samplers, &push);
    }

    // Runs `name` over `lanes` (the lanes past the list take the last one) with the input at
    // the buffer's start and returns every lane's four result words from `output_word` on.
    std::vector<Lane> RunImage(const std::string& name, const Tsharp& t, uint32_t sampler_dword0,
                               const std::vector<Lane>& lanes, const TestImage& image,
                               std::optional<TestSampler> sampler = TestSampler{},
                               std::vector<uint32_t>* image_out = nullptr,
                               uint32_t words_per_lane = 4, uint32_t output_word = 256) {
        std::vector<uint32_t> buffer(output_word + kImageLanes * 4, 0xDEADBEEF);
        // Each lane takes words_per_lane / 4 entries of the list; lanes past it repeat the last.
        const size_t per_lane = words_per_lane / 4;
        const size_t listed = lanes.size() / per_lane;
        for (uint32_t lane = 0; lane < kImageLanes; ++lane) {
            const size_t from = std::min<size_t>(lane, listed - 1) * per_lane;
            for (uint32_t w = 0; w < words_per_lane; ++w) {
                buffer[lane * words_per_lane + w] = lanes[from + w / 4][w % 4];
            }
        }
        const ImageRunResult result = RunRaw(name, t, sampler_dword0, buffer, image, sampler);
        std::vector<Lane> out(kImageLanes);
        if (result.buffers.empty()) {
            return out;
        }
        for (uint32_t lane = 0; lane < kImageLanes; ++lane) {
            for (uint32_t c = 0; c < 4; ++c) {
                out[lane][c] = result.buffers[0][output_word + 4 * lane + c];
            }
        }
        if (image_out && !result.images.empty()) {
            *image_out = result.images[0];
        }
        return out;
    }
};

void ExpectFloats(const Lane& got, const std::array<float, 4>& want, const std::string& what,
                  float tolerance = 0.0f) {
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_NEAR(F(got[c]), want[c], tolerance) << what << " channel " << c;
    }
}

TestImage FloatImage(uint32_t w, uint32_t h, uint32_t levels = 1) {
    TestImage image;
    image.width = w;
    image.height = h;
    image.levels = levels;
    image.texels = FloatTexels(w, h, 1, levels);
    return image;
}

// Sampling at texel centres, with an implicit level (level 0 in compute), offsets, unnormalised
// coordinates and an explicit level.
TEST_F(ImageRecompileTest, SamplesOfA2DImage) {
    const TestImage image = FloatImage(4, 4, 2);
    Tsharp t;
    t.last_level = 1;
    std::vector<Lane> centres, offsets, texel_units, level_one;
    for (uint32_t i = 0; i < 16; ++i) {
        const float u = (static_cast<float>(i % 4) + 0.5f) / 4.0f;
        const float v = (static_cast<float>(i / 4) + 0.5f) / 4.0f;
        centres.push_back(FloatLane(u, v));
        // Offsets (-1, +1): bits 0-5 and 8-13.
        offsets.push_back({0x013Fu, B(u), B(v), 0});
        texel_units.push_back(FloatLane(static_cast<float>(i % 4) + 0.5f,
                                        static_cast<float>(i / 4) + 0.5f));
        level_one.push_back(FloatLane(u, v, 1.0f));
    }
    const auto lz = RunImage("image_run_sample_lz", t, 0, centres, image);
    const auto implicit = RunImage("image_run_sample", t, 0, centres, image);
    const auto offset = RunImage("image_run_sample_lz_o", t, 0, offsets, image);
    const auto unnormalised = RunImage("image_run_sample_lz_unorm", t, 0, texel_units, image);
    // The sampler's force-unnormalised bit does the same.
    const auto forced = RunImage("image_run_sample_lz", t, 1u << 15, texel_units, image);
    const auto level = RunImage("image_run_sample_l", t, 0, level_one, image);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t x = i % 4, y = i / 4;
        ExpectFloats(lz[i], TexelValue(x, y, 0, 0), fmt::format("lz {}", i));
        ExpectFloats(implicit[i], TexelValue(x, y, 0, 0), fmt::format("implicit {}", i));
        ExpectFloats(offset[i], TexelValue(x == 0 ? 0 : x - 1, std::min(y + 1, 3u), 0, 0),
                     fmt::format("offset {}", i));
        ExpectFloats(unnormalised[i], TexelValue(x, y, 0, 0), fmt::format("unorm {}", i));
        ExpectFloats(forced[i], TexelValue(x, y, 0, 0), fmt::format("forced {}", i));
        ExpectFloats(level[i], TexelValue(x / 2, y / 2, 0, 1), fmt::format("level 1 {}", i));
    }
}

TEST_F(ImageRecompileTest, GathersOfOneComponentAndTheLodQuery) {
    const TestImage image = FloatImage(4, 4);
    // Between texels (1, 1), (2, 1), (1, 2), (2, 2).
    const auto gathered =
        RunImage("image_run_gather4_lz", Tsharp{}, 0, {FloatLane(0.5f, 0.5f)}, image);
    const auto g = [](uint32_t x, uint32_t y) { return TexelValue(x, y, 0, 0)[1]; };
    ExpectFloats(gathered[0], {g(1, 2), g(2, 2), g(2, 1), g(1, 1)}, "gather green");
    // No derivatives in compute: the query reads level 0.
    const auto lod = RunImage("image_run_get_lod", Tsharp{}, 0, {FloatLane(0.5f, 0.5f)}, image);
    EXPECT_EQ(F(lod[0][0]), 0.0f);
    EXPECT_EQ(F(lod[0][1]), 0.0f);
}

// With the device's compute derivatives (as the pipeline cache fills the stage extras), an
// implicit-level sample in compute takes its level from the quad of four
// consecutive lanes: quads whose lanes lie 1, 2, 4 and 8 texels apart read levels 0 to 3.
TEST_F(ImageRecompileTest, ImplicitLevelsInComputeThroughLinearDerivativeGroups) {
    extras = Vulkan::CollectStageExtras(*instance);
    ASSERT_TRUE(extras.compute_derivatives) << "lavapipe offers linear derivative groups";
    // The installed layer predates the KHR extension and reports the module's NV name.
    watch.AllowForThisTest("VUID-VkShaderModuleCreateInfo-pCode-04147");
    TestImage image;
    image.width = 8;
    image.height = 8;
    image.levels = 4;
    image.texels = FloatTexels(8, 8, 1, 4);
    const Tsharp t{.width = 8, .height = 8, .last_level = 3};
    // Lane 0 of a quad is its top-left corner, lane 1 its right and lane 2 its lower neighbour.
    std::vector<Lane> lanes;
    for (uint32_t lane = 0; lane < kImageLanes; ++lane) {
        const float spacing = static_cast<float>(1u << (lane / 4 % 4)) / 8.0f;
        const float u = 1.0f / 16.0f + static_cast<float>(lane & 1) * spacing;
        const float v = 1.0f / 16.0f + static_cast<float>(lane >> 1 & 1) * spacing;
        lanes.push_back(FloatLane(u, v));
    }
    const auto sampled = RunImage("image_run_sample", t, 0, lanes, image);
    for (uint32_t lane = 0; lane < kImageLanes; ++lane) {
        const uint32_t level = lane / 4 % 4;
        // Level 3 is one texel: the neighbours clamp to it.
        const uint32_t x = level == 3 ? 0 : lane & 1, y = level == 3 ? 0 : lane >> 1 & 1;
        ExpectFloats(sampled[lane], TexelValue(x, y, 0, level),
                     fmt::format("lane {} at level {}", lane, level));
    }
}

TEST_F(ImageRecompileTest, DepthCompareSamplesAndGathers) {
    TestImage depth;
    depth.format = vk::Format::eD32Sfloat;
    for (uint32_t i = 0; i < 16; ++i) {
        depth.texels.push_back(B(static_cast<float>(i) / 16.0f));
    }
    Tsharp t;
    t.dfmt = 4; // Format32
    const TestSampler less{.compare = vk::CompareOp::eLess};
    std::vector<Lane> lanes;
    for (uint32_t i = 0; i < 16; ++i) {
        const float u = (static_cast<float>(i % 4) + 0.5f) / 4.0f;
        const float v = (static_cast<float>(i / 4) + 0.5f) / 4.0f;
        lanes.push_back(FloatLane(0.5f, u, v)); // reference 0.5 first
    }
    const auto sampled = RunImage("image_run_sample_c_lz", t, 0, lanes, depth, less);
    for (uint32_t i = 0; i < 16; ++i) {
        const float pass = 0.5f < static_cast<float>(i) / 16.0f ? 1.0f : 0.0f;
        ExpectFloats(sampled[i], {pass, pass, pass, 1.0f}, fmt::format("compare {}", i));
    }
    const auto gathered =
        RunImage("image_run_gather4_c_lz", t, 0, {FloatLane(0.5f, 0.5f, 0.5f)}, depth, less);
    // Texels (1,2)=9/16, (2,2)=10/16, (2,1)=6/16, (1,1)=5/16 against 0.5.
    ExpectFloats(gathered[0], {1.0f, 1.0f, 0.0f, 0.0f}, "compare gather");
}

TEST_F(ImageRecompileTest, LoadsOfEveryDimension) {
    struct LoadCase {
        const char* name;
        const char* program;
        Tsharp t;
        TestImage image;
        Lane coords;
        std::array<float, 4> want;
    };
    TestImage one_d = FloatImage(8, 1);
    one_d.view = vk::ImageViewType::e1D;
    one_d.texels = FloatTexels(8, 1, 1, 1);
    TestImage three_d;
    three_d.view = vk::ImageViewType::e3D;
    three_d.depth = 2;
    three_d.texels = FloatTexels(4, 4, 1, 1, 2);
    TestImage array;
    array.view = vk::ImageViewType::e2DArray;
    array.layers = 3;
    array.texels = FloatTexels(4, 4, 3, 1);
    const LoadCase cases[] = {
        {"1D", "image_run_load", {.type = kType1D, .width = 8, .height = 1}, one_d, {5, 0, 0, 0},
         TexelValue(5, 0, 0, 0)},
        {"2D", "image_run_load", {}, FloatImage(4, 4), {3, 2, 0, 0}, TexelValue(3, 2, 0, 0)},
        {"3D", "image_run_load", {.type = kType3D, .depth = 2}, three_d, {1, 2, 1, 0},
         TexelValue(1, 2, 1, 0)},
        {"2D array", "image_run_load_da", {.type = kType2DArray, .depth = 3}, array,
         {2, 3, 2, 0}, TexelValue(2, 3, 2, 0)},
        {"2D level 1", "image_run_load_mip", {.last_level = 1}, FloatImage(4, 4, 2),
         {1, 0, 1, 0}, TexelValue(1, 0, 0, 1)},
    };
    for (const LoadCase& c : cases) {
        const auto out = RunImage(c.program, c.t, 0, {c.coords}, c.image);
        ExpectFloats(out[0], c.want, c.name);
    }
}

TEST_F(ImageRecompileTest, SizeQueries) {
    // One level per dispatch: lavapipe takes the level of a size query from the first lane.
    const Lane want2d[] = {{4, 4, 0, 3}, {2, 2, 0, 3}, {1, 1, 0, 3}};
    for (uint32_t level = 0; level < 3; ++level) {
        const auto sizes = RunImage("image_run_resinfo", Tsharp{.last_level = 2}, 0,
                                    {{level, 0, 0, 0}}, FloatImage(4, 4, 3));
        EXPECT_EQ(sizes[0], want2d[level]) << "level " << level;
    }
    TestImage array;
    array.view = vk::ImageViewType::e2DArray;
    array.layers = 3;
    array.texels = FloatTexels(4, 4, 3, 1);
    const auto layered =
        RunImage("image_run_resinfo_da", Tsharp{.type = kType2DArray, .depth = 3}, 0,
                 {{0, 0, 0, 0}}, array);
    EXPECT_EQ(layered[0], (Lane{4, 4, 3, 1}));
}

// A cube is sampled as the 2D array of its faces: face + 8 x slice selects the layer.
TEST_F(ImageRecompileTest, CubeFacesAreLayers) {
    TestImage cube;
    cube.view = vk::ImageViewType::e2DArray;
    cube.layers = 6;
    cube.texels = FloatTexels(4, 4, 6, 1);
    std::vector<Lane> lanes;
    for (uint32_t face = 0; face < 6; ++face) {
        // Face coordinates run from 1 to 2.
        lanes.push_back(FloatLane(1.0f + 2.5f / 4.0f, 1.0f + 1.5f / 4.0f,
                                  static_cast<float>(face)));
    }
    const auto out =
        RunImage("image_run_sample_lz_da", Tsharp{.type = kTypeCube, .depth = 1}, 0, lanes, cube);
    for (uint32_t face = 0; face < 6; ++face) {
        ExpectFloats(out[face], TexelValue(2, 1, face, 0), fmt::format("face {}", face));
    }
}

TEST_F(ImageRecompileTest, StoresGoThroughTheStorageSwizzle) {
    TestImage target;
    target.storage = true;
    target.texels.assign(16 * 4, 0);
    Tsharp t;
    t.selects = 6 | 5 << 3 | 4 << 6 | 7 << 9; // Z, Y, X, W
    std::vector<Lane> lanes;
    for (uint32_t i = 0; i < 16; ++i) {
        lanes.push_back({i % 4, i / 4, 0, 0});
        lanes.push_back(FloatLane(static_cast<float>(i), 0.5f, -1.0f, 2.0f));
    }
    std::vector<uint32_t> texels;
    RunImage("image_run_store", t, 0, lanes, target, std::nullopt, &texels, 8);
    ASSERT_EQ(texels.size(), 64u);
    for (uint32_t i = 0; i < 16; ++i) {
        // Lanes past 16 repeat the last coordinates and colour.
        const float r = static_cast<float>(i);
        const std::array<float, 4> want{-1.0f, 0.5f, r, 2.0f};
        for (uint32_t c = 0; c < 4; ++c) {
            EXPECT_EQ(F(texels[4 * i + c]), want[c]) << "texel " << i << " channel " << c;
        }
    }
}

// Without load and store with a level of detail (lavapipe), a storage image written and read at
// a computed level is bound as one image per level, and both reach the level's image.
TEST_F(ImageRecompileTest, StorageReadsAndWritesOfAComputedLevel) {
    ASSERT_FALSE(profile.supports_image_load_store_lod);
    TestImage target = FloatImage(4, 4, 2);
    target.storage = true;
    target.texels.assign(target.texels.size(), 0);
    std::vector<Lane> lanes;
    std::vector<std::array<uint32_t, 3>> places;
    for (uint32_t i = 0; i < 20; ++i) {
        const uint32_t level = i < 16 ? 0 : 1;
        const uint32_t x = level == 0 ? i % 4 : (i - 16) % 2;
        const uint32_t y = level == 0 ? i / 4 : (i - 16) / 2;
        places.push_back({x, y, level});
        lanes.push_back({x, y, level, 0});
        lanes.push_back(FloatLane(static_cast<float>(i), 1.0f, 2.0f, 3.0f));
    }
    std::vector<uint32_t> texels;
    const auto out = RunImage("image_run_mip_storage", Tsharp{.last_level = 1}, 0, lanes, target,
                              std::nullopt, &texels, 8, 512);
    for (uint32_t i = 0; i < 20; ++i) {
        ExpectFloats(out[i], {static_cast<float>(i), 1.0f, 2.0f, 3.0f},
                     fmt::format("lane {} at level {}", i, places[i][2]));
    }
    ASSERT_EQ(texels.size(), 64u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(F(texels[4 * i]), static_cast<float>(i)) << "level 0 texel " << i;
    }
}

TEST_F(ImageRecompileTest, MultisampledImagesAndTheMultisamplingSwitch) {
    TestImage msaa;
    msaa.samples = vk::SampleCountFlagBits::e4;
    msaa.clear = {0.25f, 0.5f, 0.75f, 1.0f};
    const Tsharp t{.type = kType2DMsaa};
    const auto loaded = RunImage("image_run_load", t, 0, {{1, 2, 3, 0}}, msaa);
    ExpectFloats(loaded[0], msaa.clear, "load of sample 3");
    const auto sampled = RunImage("image_run_sample_lz", t, 0, {FloatLane(0.4f, 0.6f)}, msaa);
    ExpectFloats(sampled[0], msaa.clear, "sample of a multisampled image");
    // Multisampling off: the same T# is an ordinary 2D image.
    Common::SetGuestMsaaOff(true);
    const auto single = RunImage("image_run_load", t, 0, {{1, 2, 3, 0}}, FloatImage(4, 4));
    Common::SetGuestMsaaOff(false);
    ExpectFloats(single[0], TexelValue(1, 2, 0, 0), "multisampling off");
}

// 64 lanes each run one atomic of every kind on its own texel of an R32 UINT image, and of an
// R32 SINT image (reached through signed texel pointers): the final texels and the old values
// returned to the lanes, against hand-computed tables. INC and DEC wrap at small operands, DEC
// also from above its operand.
TEST_F(ImageRecompileTest, AtomicsOfEveryKindWithTheWrappingCounters) {
    for (const auto& [format, nfmt] : {std::pair{vk::Format::eR32Uint, 4u},
                                       std::pair{vk::Format::eR32Sint, 5u}}) {
        SCOPED_TRACE(vk::to_string(format));
        RunAtomicsOf(format, nfmt);
    }
}

void ImageRecompileTest::RunAtomicsOf(vk::Format format, uint32_t nfmt) {
    constexpr uint32_t kDataFormat32 = 4;
    struct AtomicTexel {
        const char* op;
        uint32_t init;
        uint32_t final_value; // kCmpSwapWinner: 100 + the lane that matched
    };
    constexpr uint32_t kCmpSwapWinner = ~0u;
    const AtomicTexel texels[8] = {
        {"add 1", 1000, 1064},
        {"umin lane+10", 50, 10},
        {"smax lane-32", static_cast<uint32_t>(-100), 31},
        {"cmpswap 5 to lane+100", 5, kCmpSwapWinner},
        {"inc wrapping at 4", 0, 4},         // 0,1,2,3,4,0,... 64 steps end at 64 % 5
        {"dec wrapping at 2", 7, 2},         // 7 (above 2), then 2,1,0 twenty-one times
        {"smin 31-lane", 0, static_cast<uint32_t>(-32)},
        {"umax 3 x lane", 7, 189},
    };
    TestImage image;
    image.format = format;
    image.width = 4;
    image.height = 2;
    image.storage = true;
    for (const AtomicTexel& t : texels) {
        image.texels.push_back(t.init);
    }
    const Tsharp t{.width = 4, .height = 2, .dfmt = kDataFormat32, .nfmt = nfmt};
    const ImageRunResult result = RunRaw("image_run_atomics", t, 0,
                                         std::vector<uint32_t>(kImageLanes * 8, 0xDEADBEEF), image);
    ASSERT_EQ(result.buffers.size(), 1u);
    ASSERT_EQ(result.images.size(), 1u);
    ASSERT_EQ(result.images[0].size(), 8u);
    const std::vector<uint32_t>& out = result.buffers[0];
    auto olds = [&](uint32_t texel) {
        std::map<uint32_t, uint32_t> counts;
        for (uint32_t lane = 0; lane < kImageLanes; ++lane) {
            ++counts[out[lane * 8 + texel]];
        }
        return counts;
    };

    // The compare-swap: exactly one lane saw 5, every other lane saw the winner's value.
    const auto swapped = olds(3);
    ASSERT_EQ(swapped.size(), 2u);
    EXPECT_EQ(swapped.count(5), 1u);
    EXPECT_EQ(swapped.at(5), 1u);
    const uint32_t winner_value = std::prev(swapped.end())->first;
    EXPECT_GE(winner_value, 100u);
    EXPECT_LT(winner_value, 100u + kImageLanes);
    EXPECT_EQ(out[(winner_value - 100) * 8 + 3], 5u) << "the winner saw 5";
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t want = texels[i].final_value == kCmpSwapWinner ? winner_value
                                                                      : texels[i].final_value;
        EXPECT_EQ(result.images[0][i], want) << texels[i].op;
    }

    // Old values of the uniform operations are fixed as a multiset whatever the lane order.
    std::map<uint32_t, uint32_t> adds;
    for (uint32_t v = 1000; v < 1064; ++v) {
        adds[v] = 1;
    }
    EXPECT_EQ(olds(0), adds);
    EXPECT_EQ(olds(4), (std::map<uint32_t, uint32_t>{{0, 13}, {1, 13}, {2, 13}, {3, 13}, {4, 12}}));
    EXPECT_EQ(olds(5), (std::map<uint32_t, uint32_t>{{7, 1}, {2, 21}, {1, 21}, {0, 21}}));
    // Min and max: each old value is the initial texel or one lane's operand.
    const std::array<std::function<uint32_t(uint32_t)>, 4> operands = {
        [](uint32_t lane) { return lane + 10; }, [](uint32_t lane) { return lane - 32; },
        [](uint32_t lane) { return 31 - lane; }, [](uint32_t lane) { return 3 * lane; }};
    const uint32_t minmax_texels[4] = {1, 2, 6, 7};
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t texel = minmax_texels[k];
        for (const auto& [old, count] : olds(texel)) {
            bool known = old == texels[texel].init;
            for (uint32_t lane = 0; lane < kImageLanes && !known; ++lane) {
                known = operands[k](lane) == old;
            }
            EXPECT_TRUE(known) << texels[texel].op << " returned " << old;
        }
    }
}

float SrgbToLinearReference(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// sRGB texels decoded by the view, and forced de-gamma of UNORM texels by the shader, agree.
TEST_F(ImageRecompileTest, SrgbAndForcedDegamma) {
    const uint32_t bytes = 0x80C04020; // r 0x20, g 0x40, b 0xC0, a 0x80
    TestImage srgb;
    srgb.format = vk::Format::eR8G8B8A8Srgb;
    srgb.texels.assign(16, bytes);
    TestImage unorm = srgb;
    unorm.format = vk::Format::eR8G8B8A8Unorm;
    const Lane centre = FloatLane(0.375f, 0.375f);
    const auto decoded =
        RunImage("image_run_sample_lz", Tsharp{.dfmt = kFormat8x4, .nfmt = kNumSrgb}, 0,
                 {centre}, srgb);
    const auto degamma =
        RunImage("image_run_sample_lz", Tsharp{.dfmt = kFormat8x4, .nfmt = kNumUnorm}, 1u << 20,
                 {centre}, unorm);
    const std::array<float, 4> want{SrgbToLinearReference(0x20 / 255.0f),
                                    SrgbToLinearReference(0x40 / 255.0f),
                                    SrgbToLinearReference(0xC0 / 255.0f), 0x80 / 255.0f};
    ExpectFloats(decoded[0], want, "sRGB view", 2e-3f);
    ExpectFloats(degamma[0], want, "forced de-gamma", 2e-3f);
}

} // namespace
} // namespace ShaderRunTest

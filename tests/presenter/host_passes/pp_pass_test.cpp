// The post-processing pass on lavapipe, its pictures checked against a CPU version of its
// filter and curves.
#include <cmath>
#include <random>
#include <string>

#include "tests/vulkan/harness/picture_files.h"
#include "tests/presenter/host_passes/host_pass_fixture.h"
#include "tests/presenter/host_passes/host_pass_reference.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"

namespace {

using Vulkan::HostPasses::PostProcessingPass;
using Settings = PostProcessingPass::Settings;
using namespace VulkanTest::HostPassReference;

enum class Pattern { Random, Checker };

// Seeds the generator from the size, so a case gets the same picture on each run; 32 by 16 gives
// seed 4208. With unorm8 the values are rounded to steps of 1/255, so the CPU reference starts
// from what the sampler will return for the uploaded bytes.
SourcePixels MakeSource(uint32_t width, uint32_t height, Pattern pattern, bool unorm8) {
    SourcePixels src{width, height, std::vector<Rgba>(size_t(width) * height)};
    std::mt19937 rng(width * 131 + height);
    std::uniform_real_distribution<double> dist(0.1, 1.0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            Rgba& t = src.texels[size_t(y) * width + x];
            for (double& c : t.c) {
                c = pattern == Pattern::Checker ? double((x + y) % 2) : dist(rng);
                if (unorm8) {
                    c = std::round(c * 255.0) / 255.0;
                }
            }
            // Alpha is fixed at 1 for the checker, so only the colours alternate.
            if (pattern == Pattern::Checker) {
                t.c[3] = 1.0;
            }
        }
    }
    return src;
}

// Packs the texels in the layout of the format that Draw picks: four bytes per texel for UNORM,
// otherwise four native floats, 16 bytes. Rounding with lround matters because c * 255 may land
// just under the whole number.
std::vector<uint8_t> Bytes(const SourcePixels& src, bool unorm8) {
    std::vector<uint8_t> bytes;
    for (const Rgba& t : src.texels) {
        for (double c : t.c) {
            if (unorm8) {
                bytes.push_back(uint8_t(std::lround(c * 255.0)));
            } else {
                const float f = float(c);
                const auto* p = reinterpret_cast<const uint8_t*>(&f);
                bytes.insert(bytes.end(), p, p + 4);
            }
        }
    }
    return bytes;
}

class PostProcessingPassTest : public VulkanTest::HostPassTest {
protected:
    // Draws the source through a pass made for the target's format; the target's pixels.
    std::vector<uint8_t> Draw(const SourcePixels& src, bool unorm8, uint32_t tw, uint32_t th,
                              const Settings& settings,
                              vk::Format target_format = vk::Format::eR8G8B8A8Unorm) {
        // The pass is a local that lives until ReadBack has finished the scheduler, so its objects
        // outlast the commands that use them.
        PostProcessingPass pass;
        pass.Create(Device(), static_cast<uint32_t>(target_format));
        const vk::Format source_format =
            unorm8 ? vk::Format::eR8G8B8A8Unorm : vk::Format::eR32G32B32A32Sfloat;
        const auto bytes = Bytes(src, unorm8);
        VulkanTest::GpuImage& source = Source(source_format, src.width, src.height, bytes);
        VulkanTest::GpuImage& target = Target(tw, th, target_format);
        pass.Render(Cmd(), source.frame.image_view, target.frame, settings);
        // Any target format other than RGBA8 is taken to have 16 bytes per pixel, as the
        // four-float format has.
        const uint32_t pixel_bytes = target_format == vk::Format::eR8G8B8A8Unorm ? 4 : 16;
        return ReadBack(target, pixel_bytes);
    }
};

TEST_F(PostProcessingPassTest, ScalingMatchesTheBoxOfBilinearTaps) {
    const struct {
        const char* name;
        uint32_t sw, sh, tw, th;
        Pattern pattern;
        bool unorm8;
        // The values are gamma, hdr and srgb_input in that order; empty braces take the defaults
        // of Settings.
        Settings settings;
    } cases[] = {
        // 2x2 taps a quarter pixel from the centre: each lands on one texel's centre.
        {"half size", 32, 16, 16, 8, Pattern::Random, false, {}},
        {"third size, 3x3 taps", 30, 12, 10, 4, Pattern::Random, false, {}},
        {"upscale, one tap", 8, 6, 16, 12, Pattern::Random, false, {}},
        {"footprint 1.005, one tap", 201, 2, 200, 2, Pattern::Random, false, {}},
        {"ten to one, 4x4 cap", 40, 40, 4, 4, Pattern::Random, false, {}},
        // A checker decoded per tap averages to linear 0.5, encoded 0.7354 (not 0.5).
        {"srgb input decoded per tap", 4, 4, 2, 2, Pattern::Checker, true, {1.0f, 0, 1}},
        {"srgb input, random", 16, 16, 8, 8, Pattern::Random, true, {1.0f, 0, 1}},
        // hdr: the filtered values as they are, srgb_input ignored.
        {"hdr writes unchanged", 16, 8, 8, 4, Pattern::Random, true, {1.0f, 1, 1}},
        {"gamma 2.0 curve", 16, 16, 8, 8, Pattern::Random, false, {2.0f, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SourcePixels src = MakeSource(c.sw, c.sh, c.pattern, c.unorm8);
        const auto actual = Draw(src, c.unorm8, c.tw, c.th, c.settings);
        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < c.th; ++y) {
            for (uint32_t x = 0; x < c.tw; ++x) {
                const Rgba e = Expected(src, c.tw, c.th, x, y, c.settings);
                for (double v : e.c) {
                    // Pushed row by row in RGBA order, the order in which ReadBack returns the
                    // target's bytes.
                    expected.push_back(VulkanTest::ToUnorm8(v));
                }
            }
        }
        // One step of difference per channel is accepted, since the GPU and the double arithmetic
        // may round a value to neighbouring bytes.
        const auto diff = VulkanTest::ComparePixels(c.tw, c.th, actual, expected, 1);
        EXPECT_EQ(diff.over_tolerance, 0u) << "largest " << diff.largest << " first at ("
                                           << diff.first_x << ", " << diff.first_y << ")";
    }
}

// Compares with literal bytes and does not call Expected, so a mistake shared by the shader and
// the CPU version would still show. Each target pixel takes 2x2 taps that hit texel centres, two
// of them 0 and two 1, hence linear 0.5 in every colour channel.
TEST_F(PostProcessingPassTest, TheCheckerExampleIsTheDecodedAverage) {
    const SourcePixels src = MakeSource(4, 4, Pattern::Checker, true);
    const auto actual = Draw(src, true, 2, 2, {1.0f, 0, 1});
    // Linear 0.5 encoded: 0.7354 (the undecoded average would be 0.5, 128).
    EXPECT_THAT(actual, testing::ElementsAreArray(std::vector<uint8_t>(
                            {188, 188, 188, 255, 188, 188, 188, 255, 188, 188, 188, 255, 188, 188,
                             188, 255})));
}

// A float target keeps the curve's result without rounding to bytes, which allows the tight
// tolerance. The input 0.002 lies under the 0.0031308 limit and checks the linear part: 0.002 *
// 12.92 is 0.02584, and gamma 2 halves it. An input of 1 stays 1 for either gamma, as 1.055 -
// 0.055 is 1.
TEST_F(PostProcessingPassTest, TheEncodingCurveOnAFloatTarget) {
    const struct {
        float gamma;
        double input;
        double output;
    } cases[] = {
        {1.0f, 0.002, 0.02584}, {1.0f, 0.5, 0.7354}, {1.0f, 0.0, 0.0}, {1.0f, 1.0, 1.0},
        {2.0f, 0.002, 0.01292}, {2.0f, 0.5, 0.5880}, {2.0f, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "gamma " << c.gamma << " input " << c.input);
        // All four texels are equal and the size does not change, so the filter returns the input
        // and only the curve can alter it. Alpha has its own value, 0.25, to show that the curve
        // passes it by.
        SourcePixels src{2, 2, std::vector<Rgba>(4, Rgba{{c.input, c.input, c.input, 0.25}})};
        const auto bytes = Draw(src, false, 2, 2, {c.gamma, 0, 0},
                                vk::Format::eR32G32B32A32Sfloat);
        // The 2x2 target gives 64 bytes, that is 16 floats. They are copied with memcpy, as
        // reading them through a cast pointer would break the aliasing rules.
        std::vector<float> values(bytes.size() / 4);
        std::memcpy(values.data(), bytes.data(), bytes.size());
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_NEAR(values[i], i % 4 == 3 ? 0.25 : c.output, 1e-4) << "channel " << i % 4;
        }
    }
}

} // namespace

// scripts/run-sample.sh on the built tree, without a display, on lavapipe with the validation
// layer on. The last presented frame is compared with a CPU picture of the same scene made here
// from its description (background, the 16x16 texture over a 32x32 quad, the orange triangle
// moved by the compute pass to where its last frame puts it).
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"
#include "tests/vulkan/harness/layer_messages.h"
#include "tests/vulkan/harness/picture_files.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/harness/xvfb_display.h"

namespace {

using testing::HasSubstr;

constexpr uint32_t kSide = 64;
constexpr uint32_t kFrames = 8;
using Rgba = std::array<uint8_t, 4>;
constexpr Rgba kBackground{26, 26, 51, 255}; // (0.1, 0.1, 0.2, 1)
constexpr Rgba kOrange{255, 128, 0, 255};    // (1, 0.5, 0, 1)
// The quad covers pixels [4, 36) x [8, 40): two pixels per texel of the 16x16 texture.
constexpr uint32_t kQuadX = 4;
constexpr uint32_t kQuadY = 8;
constexpr uint32_t kQuadSide = 32;

Rgba Texel(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(x * 16 + 8), static_cast<uint8_t>(y * 16 + 8),
            static_cast<uint8_t>(((x ^ y) & 1) != 0 ? 0xE0 : 0x30), 255};
}

// The triangle's corners in pixels in the last frame: the guest's template moved right by one
// pixel per frame by the compute pass.
std::array<double, 6> LastTriangle() {
    const double shift = (kFrames - 1) / 32.0;
    const std::array<double, 6> ndc{0.125, -0.75, 0.625, -0.375, 0.25, 0.625};
    std::array<double, 6> pixels{};
    for (size_t i = 0; i < 6; ++i) {
        pixels[i] = (ndc[i] + (i % 2 == 0 ? shift : 0.0) + 1.0) * kSide / 2;
    }
    return pixels;
}

// 1 inside, 0 outside, -1 within a fifth of a pixel of an edge (the rasterizer's rule decides).
int InsideTriangle(const std::array<double, 6>& t, double px, double py) {
    double lowest = 1e9;
    int sign = 0;
    for (int e = 0; e < 3; ++e) {
        const double ax = t[2 * e], ay = t[2 * e + 1];
        const double bx = t[(2 * e + 2) % 6], by = t[(2 * e + 3) % 6];
        const double d = ((bx - ax) * (py - ay) - (by - ay) * (px - ax)) /
                         std::hypot(bx - ax, by - ay);
        lowest = std::min(lowest, std::abs(d));
        const int s = d > 0 ? 1 : -1;
        if (sign != 0 && s != sign) {
            return lowest < 0.2 ? -1 : 0;
        }
        sign = s;
    }
    return lowest < 0.2 ? -1 : 1;
}

struct Reference {
    std::vector<uint8_t> rgba;
    std::vector<bool> checked;
};

Reference ExpectedPicture() {
    Reference ref{std::vector<uint8_t>(kSide * kSide * 4), std::vector<bool>(kSide * kSide, true)};
    const std::array<double, 6> triangle = LastTriangle();
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            Rgba pixel = kBackground;
            if (x >= kQuadX && x < kQuadX + kQuadSide && y >= kQuadY && y < kQuadY + kQuadSide) {
                pixel = Texel((x - kQuadX) / 2, (y - kQuadY) / 2);
            }
            const int inside = InsideTriangle(triangle, x + 0.5, y + 0.5);
            if (inside == 1) {
                pixel = kOrange;
            }
            ref.checked[y * kSide + x] = inside != -1;
            std::copy(pixel.begin(), pixel.end(), ref.rgba.begin() + (y * kSide + x) * 4);
        }
    }
    return ref;
}

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    Rgba At(uint32_t x, uint32_t y) const {
        const uint8_t* p = rgba.data() + (uint64_t{y} * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

Picture ReadPng(const std::filesystem::path& path) {
    Picture picture;
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 4);
    if (pixels != nullptr) {
        picture.width = static_cast<uint32_t>(w);
        picture.height = static_cast<uint32_t>(h);
        picture.rgba.assign(pixels, pixels + uint64_t{picture.width} * picture.height * 4);
        stbi_image_free(pixels);
    }
    return picture;
}

bool Near(const Rgba& a, const Rgba& b, int tolerance = 2) {
    for (size_t c = 0; c < 4; ++c) {
        if (std::abs(int{a[c]} - int{b[c]}) > tolerance) {
            return false;
        }
    }
    return true;
}

testing::AssertionResult MatchesReference(const Picture& picture) {
    if (picture.width != kSide || picture.height != kSide) {
        return testing::AssertionFailure()
               << "picture of " << picture.width << "x" << picture.height;
    }
    Reference ref = ExpectedPicture();
    // Pixels on the triangle's edges take whatever was drawn.
    for (size_t i = 0; i < ref.checked.size(); ++i) {
        if (!ref.checked[i]) {
            std::copy_n(picture.rgba.begin() + i * 4, 4, ref.rgba.begin() + i * 4);
        }
    }
    const VulkanTest::PixelDifference diff =
        VulkanTest::ComparePixels(kSide, kSide, picture.rgba, ref.rgba, 2);
    // A few pixels may round differently on lavapipe; a wrong texel row or a misplaced triangle
    // changes dozens.
    if (diff.over_tolerance > 4) {
        return testing::AssertionFailure()
               << diff.over_tolerance << " pixels off the reference, the first at ("
               << diff.first_x << ", " << diff.first_y << "), largest difference "
               << diff.largest;
    }
    return testing::AssertionSuccess();
}

// "Compiling <stage> shader 0x..." lines: shader modules compiled from guest programs.
size_t ShaderCompiles(const std::string& log) {
    static const std::regex line("Compiling [a-z]+ shader 0x");
    return static_cast<size_t>(std::distance(
        std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

class SampleRunTest : public testing::Test {
protected:
    void SetUp() override {
        VulkanTest::PinLavapipe();
        png = folder.path() / "last-frame.png";
        user = folder.path() / "user";
    }

    RunResult RunSample(EnvList extra = {}) {
        EnvList env{{"DUSKREND_SKIP_BUILD", "1"},
                    {"DUSKREND_BUILD_DIR", DUSKREND_BUILD_DIR},
                    {"DUSKREND_SAMPLE_PNG", png.string()},
                    {"DUSKREND_SAMPLE_USER", user.string()},
                    {"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"VK_ICD_FILENAMES", VulkanTest::LavapipeIcd()},
                    {"DUSKREND_VK_VALIDATION", "1"},
                    {"DUSKREND_GPU_LOG", "Render.Vulkan:info Render:warning Lib.GnmDriver:info"}};
        for (auto& entry : extra) {
            env.push_back(std::move(entry));
        }
        return RunProgram("/bin/bash",
                          {std::string(DUSKREND_SOURCE_DIR) + "/scripts/run-sample.sh"}, env, 120);
    }

    // A good run: exit 0, its lines, a quiet layer and the expected picture.
    void ExpectGoodRun(const RunResult& run) {
        ASSERT_FALSE(run.timed_out) << run.out << run.err;
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("duskrend sample: 8 frames drawn and flipped\n"));
        EXPECT_THAT(run.out, HasSubstr("run-sample: 8 frames drawn and presented; the last one is " +
                                       png.string() + "\n"));
        EXPECT_THAT(run.err, HasSubstr("Enabled instance layers: VK_LAYER_KHRONOS_validation"));
        EXPECT_THAT(VulkanTest::LayerMessagesInLog(run.err), testing::IsEmpty());
        EXPECT_TRUE(MatchesReference(ReadPng(png)));
    }

    TempFolder folder;
    std::filesystem::path png;
    std::filesystem::path user;
};

// The last frame holds the triangle, the texture's texels and the compute-moved positions.
void ExpectSamplePicture(const std::filesystem::path& png) {
    const Picture picture = ReadPng(png);
    ASSERT_EQ(picture.width, kSide);
    // The triangle's colour at its centroid.
    const std::array<double, 6> t = LastTriangle();
    const auto cx = static_cast<uint32_t>((t[0] + t[2] + t[4]) / 3);
    const auto cy = static_cast<uint32_t>((t[1] + t[3] + t[5]) / 3);
    EXPECT_TRUE(Near(picture.At(cx, cy), kOrange));
    // Texels whose places differ between the tiled and the linear layout, and between the two
    // micro-tile element orders: the detiling put each where it belongs.
    for (const auto& [tx, ty] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, 1}, {1, 0}, {2, 0}, {5, 3}, {7, 7}, {8, 0}, {0, 8}, {15, 15}}) {
        SCOPED_TRACE(testing::Message() << "texel (" << tx << ", " << ty << ")");
        EXPECT_TRUE(Near(picture.At(kQuadX + 2 * tx, kQuadY + 2 * ty), Texel(tx, ty)));
    }
    // The compute pass moved the triangle 7 pixels right: the first frame's left corner is
    // background now, and nothing orange lies left of the moved one.
    EXPECT_TRUE(Near(picture.At(37, 9), kBackground));
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < 42; ++x) {
            ASSERT_FALSE(Near(picture.At(x, y), kOrange)) << "(" << x << ", " << y << ")";
        }
    }
}

TEST_F(SampleRunTest, LastFrameShowsTheTriangleTheTextureAndTheComputedPositions) {
    const RunResult run = RunSample();
    ExpectGoodRun(run);
    ExpectSamplePicture(png);
}

// Occurrences of text in log.
size_t CountOf(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// With a display the sample runs in a window: the same GPU work, the same picture, on the one
// device the presenter builds with its rasterizer.
TEST_F(SampleRunTest, InAWindowWhenADisplayExists) {
    VulkanTest::XvfbDisplay display;
    ASSERT_TRUE(display.Ready());
    const RunResult run = RunSample({{"DISPLAY", display.Name()}});
    ExpectGoodRun(run);
    ExpectSamplePicture(png);
    EXPECT_THAT(run.err, HasSubstr("Windowed start: the presenter and its rasterizer"));
    EXPECT_EQ(CountOf(run.err, "physical devices"), 1u) << run.err;
    EXPECT_THAT(run.err, testing::Not(HasSubstr("Headless start")));
    EXPECT_THAT(run.out, testing::Not(HasSubstr("headless start without a window")));
}

// Without a window the GPU side starts the disk cache; in one the presenter starts its pipeline
// cache's warm-up at construction. Either way the second run compiles nothing.
TEST_F(SampleRunTest, SecondRunFindsEveryShaderInTheDiskCache) {
    VulkanTest::XvfbDisplay display;
    ASSERT_TRUE(display.Ready());
    const struct {
        const char* name;
        EnvList env;
    } rows[] = {
        {"without a window", {}},
        {"in a window", {{"DISPLAY", display.Name()}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(user);
        const RunResult first = RunSample(row.env);
        ExpectGoodRun(first);
        EXPECT_GE(ShaderCompiles(first.err), 4u) << first.err;
        const RunResult second = RunSample(row.env);
        ExpectGoodRun(second);
        EXPECT_EQ(ShaderCompiles(second.err), 0u) << second.err;
    }
}

// Each failure ends with its message and a non-zero exit, never a signal; the next good run in
// the same user folder works. A damaged cache is not a failure: its blobs are refused, the
// shaders compiled again.
TEST_F(SampleRunTest, FailuresEndWithAMessageAndTheNextRunWorks) {
    struct Case {
        const char* name;
        EnvList env;
        const char* message;
    };
    const Case cases[] = {
        {"NoVulkanDevice",
         {{"VK_ICD_FILENAMES", (folder.path() / "missing_icd.json").string()}},
         "Failed to create instance"},
        {"BrokenShaderInTheImage",
         {{"DUSKREND_SAMPLE_IMAGE", SAMPLE_BROKEN_SHADER_IMAGE}},
         "illegal encoding: 0xffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult bad = RunSample(c.env);
        ASSERT_FALSE(bad.timed_out) << bad.out << bad.err;
        EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
        EXPECT_THAT(bad.err, HasSubstr(c.message));
        // The runtime's own stop: 23, a GPU assertion with its line, not a signal.
        EXPECT_THAT(bad.err,
                    HasSubstr("run-sample: FAILED: duskrend exited with code 23 before the "
                              "sample's end"));
        EXPECT_THAT(bad.out, testing::Not(HasSubstr("frames drawn and presented")));
        EXPECT_FALSE(std::filesystem::exists(png));
        ExpectGoodRun(RunSample());
    }

    SCOPED_TRACE("DamagedDiskCache");
    size_t damaged = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user / "cache")) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".spv" || ext == ".meta")) {
            std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "damaged";
            ++damaged;
        }
    }
    ASSERT_GT(damaged, 0u);
    const RunResult recovered = RunSample();
    ExpectGoodRun(recovered);
    EXPECT_THAT(recovered.err, HasSubstr("refused"));
    EXPECT_GE(ShaderCompiles(recovered.err), 1u);
    const RunResult after = RunSample();
    ExpectGoodRun(after);
    EXPECT_EQ(ShaderCompiles(after.err), 0u) << after.err;
}

} // namespace

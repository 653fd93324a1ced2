// scripts/run-sample.sh on the built tree, without a display, on lavapipe with the validation
// layer on. The last presented frame is compared with a CPU picture of the same scene made here
// from its description (background, the 16x16 texture over a 32x32 quad, the orange triangle
// moved by the compute pass to where its last frame puts it).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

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

    RunResult RunSample(EnvList extra = {}, int timeout_seconds = 120) {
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
                          {std::string(DUSKREND_SOURCE_DIR) + "/scripts/run-sample.sh"}, env,
                          timeout_seconds);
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

// The sample's disk shader store: the one folder below the user folder's cache holding the
// profile.
std::filesystem::path StoreFolder(const std::filesystem::path& user) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user / "cache", ec)) {
        if (entry.path().filename() == "profile.bin") {
            return entry.path().parent_path();
        }
    }
    return {};
}

// The store's blobs of one extension, in name order.
std::vector<std::filesystem::path> StoredBlobs(const std::filesystem::path& store,
                                               const std::string& extension,
                                               const std::string& prefix = "") {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(store)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == extension && name.rfind(prefix, 0) == 0) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Second runs of each start in the test (a run takes seconds); DUSKREND_SAMPLE_SECOND_RUNS asks
// for more, as the timing of the background warm-up against the first dispatch varies.
const int kSecondRuns = [] {
    const char* value = std::getenv("DUSKREND_SAMPLE_SECOND_RUNS");
    return value ? std::max(1, std::atoi(value)) : 3;
}();

// The start-up makes the same choice with a window and without one (a warm-up on lavapipe,
// which has no pipeline binaries), and a lookup that comes before the background warm-up has
// loaded its program reads it from the store: the second run compiles nothing, whatever the
// timing, run after run.
TEST_F(SampleRunTest, SecondRunFindsEveryShaderInTheDiskCache) {
    VulkanTest::XvfbDisplay display;
    ASSERT_TRUE(display.Ready());
    const EnvList foreground{{"DUSKREND_BACKGROUND_WARMUP", "0"},
                             {"DUSKREND_PARALLEL_WARMUP", "1"}};
    EnvList windowed_foreground = foreground;
    windowed_foreground.emplace_back("DISPLAY", display.Name());
    const struct {
        const char* name;
        EnvList env;
        bool counted; // the foreground warm-up's line counts every stored pipeline
        int repeats;
    } rows[] = {
        {"without a window", {}, false, kSecondRuns},
        {"in a window", {{"DISPLAY", display.Name()}}, false, kSecondRuns},
        {"without a window, parallel foreground warm-up", foreground, true, 1},
        {"in a window, parallel foreground warm-up", windowed_foreground, true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(user);
        const RunResult first = RunSample(row.env);
        ExpectGoodRun(first);
        EXPECT_GE(ShaderCompiles(first.err), 4u) << first.err;
        const size_t keys = StoredBlobs(StoreFolder(user), ".key").size();
        ASSERT_GE(keys, 2u);
        for (int repeat = 0; repeat < row.repeats; ++repeat) {
            SCOPED_TRACE("second run " + std::to_string(repeat + 1));
            const RunResult second = RunSample(row.env);
            ExpectGoodRun(second);
            ASSERT_EQ(ShaderCompiles(second.err), 0u) << second.err;
            if (row.counted) {
                const std::string line = "Pipeline warm-up: " + std::to_string(keys) + " of " +
                                         std::to_string(keys) + " pipelines in ";
                EXPECT_THAT(second.out, HasSubstr(line)) << second.out;
                EXPECT_THAT(second.out, testing::Not(HasSubstr(" (0 threads)"))) << second.out;
            } else {
                EXPECT_THAT(second.out, HasSubstr("Pipeline warm-up: loading in the background"))
                    << second.out;
            }
        }
    }
}

// Lines of a run that refuse a stored entry.
size_t RefusedEntries(const std::string& log) {
    return CountOf(log, " refused (");
}

// The stored permutations, from the SPIR-V blobs' names "{hash:#018x}_{index}", with the names
// of their metadata blobs (named by the stage hash of the program hash and the index).
struct StoredPermutation {
    std::string spirv;
    std::string metadata;
};
std::vector<StoredPermutation> StoredPermutations(const std::filesystem::path& store) {
    std::vector<StoredPermutation> found;
    for (const std::filesystem::path& spv : StoredBlobs(store, ".spv")) {
        const std::string stem = spv.stem().string();
        const size_t underscore = stem.rfind('_');
        const uint64_t hash = std::stoull(stem.substr(0, underscore), nullptr, 16);
        const uint64_t index = std::stoull(stem.substr(underscore + 1));
        const uint64_t stage = hash ^ (index + 0x9E3779B9ull + (hash << 12) + (hash >> 4));
        char name[32];
        std::snprintf(name, sizeof(name), "0x%016llx.meta",
                      static_cast<unsigned long long>(stage));
        found.push_back({spv.filename().string(), name});
    }
    return found;
}

// A damaged cache folder is never a failure: each damaged entry is refused with one line (a
// directory, a FIFO or a link where a blob belongs is removed, never opened as a file, so no
// start hangs), the reference picture is drawn, only the permutations whose entries were
// refused are compiled, and the run after it compiles nothing. Damages of different
// permutations share a run.
TEST_F(SampleRunTest, DamagedCacheFoldersAreRefusedEntryByEntry) {
    namespace fs = std::filesystem;
    const RunResult fill = RunSample();
    ExpectGoodRun(fill);
    const fs::path store = StoreFolder(user);
    ASSERT_FALSE(store.empty());
    const fs::path pristine = folder.path() / "pristine";
    fs::copy(store, pristine, fs::copy_options::recursive);
    const std::vector<StoredPermutation> stored = StoredPermutations(store);
    ASSERT_GE(stored.size(), 4u);
    for (const StoredPermutation& p : stored) {
        ASSERT_TRUE(fs::is_regular_file(store / p.metadata)) << p.metadata;
    }
    const std::vector<fs::path> graphics_keys = StoredBlobs(store, ".key", "g_");
    const std::vector<fs::path> compute_keys = StoredBlobs(store, ".key", "c_");
    ASSERT_GE(graphics_keys.size(), 2u);
    ASSERT_GE(compute_keys.size(), 1u);

    const auto edit = [](const fs::path& file, const std::function<void(std::string&)>& change) {
        std::string bytes = TempFolder::Read(file);
        change(bytes);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    const auto set32 = [](std::string& bytes, size_t offset, uint32_t value) {
        std::memcpy(bytes.data() + offset, &value, 4);
    };
    const auto directory_at = [](const fs::path& file) {
        fs::remove(file);
        fs::create_directories(file / "inside");
    };
    const auto fifo_at = [](const fs::path& file) {
        fs::remove(file);
        ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << file;
    };
    const fs::path elsewhere = folder.path() / "elsewhere.meta";
    const fs::path meta_a = store / stored[0].metadata;
    const fs::path spv_b = store / stored[1].spirv;
    const fs::path meta_c = store / stored[2].metadata;
    struct Row {
        std::string name;
        std::function<void()> damage;
        size_t refused;   // lines refusing an entry
        size_t compiled;  // shader modules the damaged run compiles
        bool all = false; // the whole store is rebuilt (the profile does not hold)
    };
    const std::vector<Row> rows = {
        {"each record kind with a changed field",
         [&] {
             // Four samples where the pipeline was built with one.
             edit(graphics_keys[0], [&](std::string& b) { set32(b, 1548, 4); });
             // The same in a record of the version before the checksum.
             edit(graphics_keys[1], [&](std::string& b) {
                 b.resize(b.size() - 8);
                 set32(b, 0, 5);
                 set32(b, 1548, 4);
             });
             edit(compute_keys[0], [](std::string& b) { b[9] ^= 0x10; });
             edit(meta_a, [](std::string& b) { b[16] ^= 1; }); // the permutation index
             edit(spv_b, [](std::string& b) { b[40] ^= 0x20; });
         },
         // The SPIR-V blob and its metadata go together.
         6, 2},
        {"a directory in the place of each blob kind, a link to a file elsewhere",
         [&] {
             directory_at(meta_a);
             directory_at(spv_b);
             directory_at(compute_keys[0]);
             fs::copy_file(meta_c, elsewhere, fs::copy_options::overwrite_existing);
             fs::remove(meta_c);
             fs::create_symlink(elsewhere, meta_c);
         },
         4, 3},
        {"a FIFO in the place of each blob kind",
         [&] {
             fifo_at(meta_a);
             fifo_at(spv_b);
             fifo_at(compute_keys[0]);
         },
         3, 2},
        {"a profile of another device",
         [&] { edit(store / "profile.bin", [](std::string& b) { b[3] ^= 1; }); }, 0, 0, true},
        {"a directory in the place of the profile", [&] { directory_at(store / "profile.bin"); },
         1, 0, true},
        {"a FIFO in the place of the profile", [&] { fifo_at(store / "profile.bin"); }, 1, 0,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(store);
        fs::copy(pristine, store, fs::copy_options::recursive);
        row.damage();
        ASSERT_FALSE(HasFatalFailure());
        // Below the run's own limit: a start blocked on a FIFO shows as a timeout here.
        const RunResult damaged = RunSample({}, 100);
        ExpectGoodRun(damaged);
        if (row.all) {
            EXPECT_GE(ShaderCompiles(damaged.err), stored.size()) << damaged.err;
            EXPECT_EQ(CountOf(damaged.err, "Pipeline cache isn't compatible") +
                          RefusedEntries(damaged.err),
                      1u)
                << damaged.err;
        } else {
            EXPECT_EQ(RefusedEntries(damaged.err), row.refused) << damaged.err;
            EXPECT_EQ(ShaderCompiles(damaged.err), row.compiled) << damaged.err;
        }
        const RunResult after = RunSample({}, 100);
        ExpectGoodRun(after);
        EXPECT_EQ(RefusedEntries(after.err), 0u) << after.err;
        EXPECT_EQ(ShaderCompiles(after.err), 0u) << after.err;
    }
    EXPECT_EQ(TempFolder::Read(elsewhere), TempFolder::Read(pristine / stored[2].metadata))
        << "a link's target is not the store's to remove";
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

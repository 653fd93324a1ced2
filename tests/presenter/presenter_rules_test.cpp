// The presenter's pure rules: target fitting, the blit rectangle, the shader-cache start, the
// screenshot and dump names, the dump trigger, the pixel conversion and the splash sample.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/gpu_services/gpu_services.h"
#include "tests/common/temp_folder.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_readback.h"

namespace {

using Vulkan::ShaderCacheStart;

TEST(PresenterRules, TheTargetIsTheLargestSizeOfTheGameAspectInTheExtent) {
    // One side of the extent is kept and the other follows from the aspect. For 2560x1080 at 16:9
    // the full height gives 1080 * 16 / 9 = 1920, which fits; for 1280x1024 at 4:3 the full width
    // gives 1280 * 3 / 4 = 960.
    const struct {
        vk::Extent2D extent;
        float aspect;
        vk::Extent2D expected;
    } rows[] = {
        {{2560, 1440}, 16.0f / 9.0f, {2560, 1440}},
        {{2560, 1080}, 16.0f / 9.0f, {1920, 1080}},
        {{1920, 1200}, 16.0f / 9.0f, {1920, 1080}},
        {{1280, 1024}, 4.0f / 3.0f, {1280, 960}},
        {{320, 180}, 16.0f / 9.0f, {320, 180}},
        // No extent yet: the size stays.
        {{0, 0}, 16.0f / 9.0f, {1920, 1080}},
        {{640, 0}, 16.0f / 9.0f, {1920, 1080}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.extent.width << "x" << row.extent.height);
        // The last argument is the current size, which comes back unchanged when either side of
        // the extent is zero.
        EXPECT_EQ(Vulkan::FitTargetSize(row.extent, row.aspect, {1920, 1080}), row.expected);
    }
}

TEST(PresenterRules, TheFrameIsBlittedCentredAtItsAspect) {
    // The frame (fw, fh) is scaled by the smaller of the two side ratios and the rest is split
    // into equal bars. For 1280x960 in 1920x1080 that is 1.125, giving 1440x1080 and bars of (1920
    // - 1440) / 2 = 240, so x runs from 240 to 1680.
    const struct {
        uint32_t fw, fh, sw, sh;
        int32_t x0, y0, x1, y1;
    } rows[] = {
        {1920, 1080, 2560, 1440, 0, 0, 2560, 1440},
        {1920, 1080, 2560, 1080, 320, 0, 2240, 1080},
        {1920, 1080, 1920, 1200, 0, 60, 1920, 1140},
        {1920, 1080, 1920, 1080, 0, 0, 1920, 1080},
        {1280, 960, 1920, 1080, 240, 0, 1680, 1080},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.sw << "x" << row.sh);
        const vk::Rect2D rect = Vulkan::BlitRectangle(row.fw, row.fh, row.sw, row.sh);
        EXPECT_EQ(rect.offset.x, row.x0);
        EXPECT_EQ(rect.offset.y, row.y0);
        // x1 and y1 are one past the last pixel. The extent is unsigned and the offset signed,
        // hence the cast.
        EXPECT_EQ(rect.offset.x + int32_t(rect.extent.width), row.x1);
        EXPECT_EQ(rect.offset.y + int32_t(rect.extent.height), row.y1);
    }
}

TEST(PresenterRules, TheShaderCacheStartFollowsTheEnvironmentAndTheDevice) {
    // A null string stands for an unset variable. In these rows the disk cache needs device
    // support, the cache flag, a binaries value other than "0", and no isolated capture-only run;
    // otherwise it is a warm-up, in the foreground only when the background value is "0".
    const struct {
        const char* name;
        const char* binaries;
        bool cache_flag;
        const char* isolated;
        const char* capture_only;
        const char* background;
        bool supported;
        ShaderCacheStart expected;
    } rows[] = {
        {"binaries supported", nullptr, true, nullptr, nullptr, nullptr, true,
         ShaderCacheStart::DiskCache},
        {"binaries unsupported", nullptr, true, nullptr, nullptr, nullptr, false,
         ShaderCacheStart::WarmUp},
        {"DUSKREND_PIPELINE_BINARIES=0", "0", true, nullptr, nullptr, nullptr, true,
         ShaderCacheStart::WarmUp},
        {"DUSKREND_PIPELINE_BINARIES=yes", "yes", true, nullptr, nullptr, nullptr, true,
         ShaderCacheStart::DiskCache},
        {"DUSKREND_PIPELINE_CACHE off", nullptr, false, nullptr, nullptr, nullptr, true,
         ShaderCacheStart::WarmUp},
        {"isolated capture only", nullptr, true, "1", "t", nullptr, true,
         ShaderCacheStart::WarmUp},
        {"isolated without capture only", nullptr, true, "1", "0", nullptr, true,
         ShaderCacheStart::DiskCache},
        {"foreground warm-up", "0", true, nullptr, nullptr, "0", true,
         ShaderCacheStart::ForegroundWarmUp},
        {"background warm-up value 1", "0", true, nullptr, nullptr, "1", true,
         ShaderCacheStart::WarmUp},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every input is an argument, so the rows need no changes to the process environment.
        EXPECT_EQ(Vulkan::DecideShaderCacheStart(row.binaries, row.cache_flag, row.isolated,
                                                 row.capture_only, row.background, row.supported),
                  row.expected);
    }
}

TEST(PresenterRules, ScreenshotNamesCarryTheSerialAndTheLocalTime) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    // Months count from zero, so 11 is December, printed as 12.
    local.tm_mon = 11;
    local.tm_mday = 13;
    local.tm_hour = 10;
    local.tm_min = 15;
    local.tm_sec = 30;
    // A negative value makes mktime work out itself whether daylight saving applies on that date.
    local.tm_isdst = -1;
    // mktime reads the fields as local time and the file name prints local time, so the expected
    // text holds in any time zone. The milliseconds are added separately because time_t carries
    // whole seconds here.
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
                    std::chrono::milliseconds(42);
    EXPECT_EQ(Vulkan::ScreenshotFileName("CUSA98765", at), "CUSA98765_20261213_101530_042.png");
    // Without a serial the name gets a fixed prefix, so it never starts with an underscore.
    EXPECT_EQ(Vulkan::ScreenshotFileName("", at), "duskrend_20261213_101530_042.png");
}

TEST(PresenterRules, TheSerialIsATitleIdOrUnknown) {
    // The accepted title has four capitals and five digits. The refused ones each break that in
    // one way: a digit too few, lower case, a trailing slash, a digit among the letters. The
    // serial becomes part of file names, so a path such as "../../etc" must not come through.
    const struct {
        const char* id;
        const char* expected;
    } rows[] = {
        {"CUSA98765", "CUSA98765"}, {"UNKNOWN", "UNKNOWN"},   {"../../etc", "UNKNOWN"},
        {"CUSA9876", "UNKNOWN"},    {"cusa98765", "UNKNOWN"}, {"CUSA98765/", "UNKNOWN"},
        {"CUS498765", "UNKNOWN"},   {"", "UNKNOWN"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        GpuGameInfo info;
        // GameSerial ends the process on a record that is not marked as set, as the death test
        // below shows, so even the empty title needs this.
        info.set = true;
        info.title_id = row.id;
        EXPECT_EQ(GameSerial(info), row.expected);
    }
}

TEST(PresenterRulesDeathTest, TheSerialOfAnUnfilledRecordStops) {
    // The threadsafe style runs the test program again for the child instead of continuing from a
    // bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GameSerial(GpuGameInfo{}), testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(PresenterRules, RawDumpPaths) {
    // An empty folder and a null one both select out/dump. The number is padded to at least three
    // digits, and 1000 keeps all four.
    EXPECT_EQ(Vulkan::RawDumpPath("", "display", 7, 1280, 720),
              "out/dump/display_007_1280x720.raw");
    EXPECT_EQ(Vulkan::RawDumpPath(nullptr, "output", 12, 320, 180),
              "out/dump/output_012_320x180.raw");
    EXPECT_EQ(Vulkan::RawDumpPath("/tmp/d", "display", 1000, 8, 8), "/tmp/d/display_1000_8x8.raw");
}

TEST(PresenterRules, TheDumpTriggerFile) {
    TempFolder folder;
    const std::string path = (folder.path() / "trigger").string();
    // The count is held between 1 and 64, and text that is no number asks for one frame, so merely
    // creating the file is enough. A trailing newline does no harm.
    const struct {
        const char* text;
        int32_t frames;
    } rows[] = {{"3", 3}, {"200", 64}, {"-5", 1}, {"abc", 1}, {"", 1}, {"64\n", 64}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before it is read.
        std::ofstream(path) << row.text;
        EXPECT_EQ(Vulkan::ReadDumpTrigger(path.c_str()), row.frames);
        // Reading uses the trigger up; a file left behind would start another dump at the next
        // check.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Nothing there: nothing to dump.
    EXPECT_EQ(Vulkan::ReadDumpTrigger(path.c_str()), 0);
    // A trigger that cannot be deleted (here a folder with an entry) dumps nothing and stays.
    std::filesystem::create_directories(path + "/kept");
    // Asked twice because a trigger that stays in place would otherwise ask for a dump at every
    // check.
    EXPECT_EQ(Vulkan::ReadDumpTrigger(path.c_str()), 0);
    EXPECT_EQ(Vulkan::ReadDumpTrigger(path.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(PresenterRules, PixelsBecomeRgba8) {
    // Red sits in the low ten bits, then green, then blue; the two alpha bits stay 0 here, yet
    // alpha 255 is expected.
    const uint32_t white10 = 1023u | 1023u << 10 | 1023u << 20;
    // With HDR on, 520 of 1023 already has to come out as full white, while without it 512 gives
    // only 128.
    const uint32_t pq520 = 520u | 520u << 10 | 520u << 20;
    const uint32_t mixed10 = 1023u | 0u << 10 | 512u << 20 | 3u << 30;
    const struct {
        const char* name;
        vk::Format format;
        bool hdr;
        // Read as little-endian bytes, lowest first: 0x10302010 is 10, 20, 30, 10, so red is 0x10
        // and the last byte, alpha, is replaced by 255. In the BGRA rows the same order means blue
        // first, so 0x00C86432 becomes 200, 100, 50.
        uint32_t texel;
        std::array<uint8_t, 4> expected;
    } rows[] = {
        {"RGBA unorm", vk::Format::eR8G8B8A8Unorm, false, 0x10'30'20'10, {0x10, 0x20, 0x30, 255}},
        {"RGBA srgb", vk::Format::eR8G8B8A8Srgb, false, 0x00'03'02'01, {1, 2, 3, 255}},
        {"BGRA unorm swaps back", vk::Format::eB8G8R8A8Unorm, false, 0x7F'30'20'10,
         {0x30, 0x20, 0x10, 255}},
        {"BGRA srgb", vk::Format::eB8G8R8A8Srgb, false, 0x00'C8'64'32, {200, 100, 50, 255}},
        {"10-bit 1023", vk::Format::eA2B10G10R10UnormPack32, false, white10, {255, 255, 255, 255}},
        {"10-bit 0", vk::Format::eA2B10G10R10UnormPack32, false, 0, {0, 0, 0, 255}},
        {"10-bit channels", vk::Format::eA2B10G10R10UnormPack32, false, mixed10, {255, 0, 128, 255}},
        {"HDR code 0", vk::Format::eA2B10G10R10UnormPack32, true, 0, {0, 0, 0, 255}},
        {"HDR code 520", vk::Format::eA2B10G10R10UnormPack32, true, pq520, {255, 255, 255, 255}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> out;
        ASSERT_TRUE(Vulkan::ToRgba8(&row.texel, 1, 1, static_cast<uint32_t>(row.format), row.hdr,
                                    out));
        EXPECT_THAT(out, testing::ElementsAreArray(row.expected));
    }
    std::vector<uint8_t> out;
    // Two texels of four 16-bit channels, 8 bytes each.
    const uint64_t texels[2] = {};
    EXPECT_FALSE(Vulkan::ToRgba8(texels, 2, 1,
                                 static_cast<uint32_t>(vk::Format::eR16G16B16A16Sfloat), false,
                                 out));
    EXPECT_THAT(out, testing::Each(0));
    // Each also passes on an empty vector, so the size is what proves that a refused format still
    // yields a black picture of 2 * 1 * 4 bytes.
    EXPECT_EQ(out.size(), 8u);
}

TEST(PresenterRules, TheSplashSampleCountsBrightPixels) {
    // 1000 x 24 sampled pixels: 0.1 % bright is 24, 0.2 % is 48.
    const uint32_t width = 1000, rows = 24;
    // 47 and 48 pixels lie on either side of the share needed, 48 of 24000, and levels 40 and 41
    // on either side of the brightness needed. 5000 pixels at level 40 show that number does not
    // make up for darkness.
    const struct {
        uint32_t bright;
        uint8_t level;
        bool counts;
    } cases[] = {{0, 0, false}, {24, 255, false}, {47, 255, false}, {48, 255, true}, {5000, 40, false},
                 {5000, 41, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bright << " at " << int(c.level));
        std::vector<uint8_t> rgba(size_t{width} * rows * 4, 0);
        for (uint32_t i = 0; i < c.bright; ++i) {
            // Only green is raised: 41 there is enough even with red and blue at 0. The index runs
            // on across rows, so 5000 pixels fill the first five.
            rgba[i * 4 + 1] = c.level;
            rgba[i * 4 + 3] = 255;
        }
        EXPECT_EQ(Vulkan::CountsAsGamePicture(rgba, width, rows), c.counts);
    }
}

} // namespace

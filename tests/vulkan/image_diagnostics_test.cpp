// The image report's tables and lines with an injected clock: keys counted and replaced, lines
// sorted by count and cut at 8, the 5-second period.
#include <string>

#include <gtest/gtest.h>

#include "video_core/texture_cache/image_diagnostics.h"

namespace image_diagnostics_test {

using VideoCore::ImageCreateRecord;
using VideoCore::ImageDiagnostics;
using VideoCore::ImageInfo;

// Leaves kind and the previous_ fields at their defaults, which the report prints as "texture
// (sampled)" with no part about an earlier image. Format 37 prints as R8G8B8A8Unorm.
ImageCreateRecord Create(uint64_t address, uint32_t width = 16) {
    return {.address = address,
            .width = width,
            .height = 16,
            .format = 37,
            .reason = "nothing cached",
            .pitch = width,
            .tile_mode = 8};
}

TEST(ImageDiagnostics, AnEmptyReportHasBothCountLinesAtZero) {
    ImageDiagnostics diagnostics(0);
    EXPECT_EQ(diagnostics.TakeReport(), "Image creates: 0 in 5 s\nPartial height views: 0 in 5 s\n");
}

// Covers both shapes of a create line. The three equal creates share one line with count 3, while
// the fourth has a previous image and so gets the part in parentheses. Lines come in order of
// count, highest first.
TEST(ImageDiagnostics, ReportGolden) {
    ImageDiagnostics diagnostics(0);
    for (int i = 0; i < 3; ++i) {
        ImageCreateRecord record = Create(0x100000, 64);
        record.height = 32;
        diagnostics.RecordCreate(record);
    }
    diagnostics.RecordCreate({.address = 0x200000,
                              .width = 128,
                              .height = 128,
                              .format = 44,
                              .kind = 2,
                              .reason = "overlap unresolved",
                              .previous_address = 0x1FF000,
                              .previous_width = 256,
                              .previous_height = 64,
                              .cached_count = 2,
                              .previous_format = 37,
                              .pitch = 128,
                              .tile_mode = 14,
                              .previous_pitch = 256,
                              .previous_tile_mode = 13,
                              .partial_allowed = 1});
    ImageInfo requested;
    requested.guest_address = 0x300000;
    requested.pixel_format = vk::Format::eR32Uint;
    ImageInfo image;
    image.pixel_format = vk::Format::eR8G8B8A8Uint;
    image.width = 32;
    image.height = 64;
    // The requested height is not part of the key: both calls land in one record, which keeps the
    // smallest and largest height seen and prints them as "rows 8-16".
    for (const uint32_t rows : {16u, 8u}) {
        requested.height = rows;
        diagnostics.RecordPartialHeightView(requested, image, VideoCore::ImageBindKind::Storage);
    }
    EXPECT_EQ(diagnostics.TakeReport(),
              "Image creates: 4 in 5 s\n"
              "  3 x 0x100000 64x32 R8G8B8A8Unorm pitch 64 tile 8 as texture (sampled): nothing "
              "cached\n"
              "  1 x 0x200000 128x128 B8G8R8A8Unorm pitch 128 tile 14 as render target: overlap "
              "unresolved (2 cached; was 0x1ff000 256x64 R8G8B8A8Unorm pitch 256 tile 13)\n"
              "Partial height views: 2 in 5 s\n"
              "  2 x 0x300000 R32Uint rows 8-16 as storage, on 32x64 R8G8B8A8Uint\n");
    EXPECT_EQ(diagnostics.TakeReport(), "Image creates: 0 in 5 s\nPartial height views: 0 in 5 s\n")
        << "both tables start over";
}

// The table holds 16 keys. After the first loop each has count 1, so 0x110000 takes the first
// record, that of 0x10000, and starts at 1 rather than adding to the old count; its second create
// makes 2. When 0x10000 returns, the first record with the least count is that of 0x20000, which
// is therefore gone from the report.
TEST(ImageDiagnostics, ASeventeenthKeyReplacesTheFirstOfTheLeastCountedAndLinesStopAtEight) {
    ImageDiagnostics diagnostics(0);
    for (uint64_t key = 0; key < 16; ++key) {
        diagnostics.RecordCreate(Create(0x10000 * (key + 1)));
    }
    // Key 16 takes key 0's record; key 0 then comes back as a new key, in key 1's record.
    diagnostics.RecordCreate(Create(0x10000 * 17));
    diagnostics.RecordCreate(Create(0x10000 * 17));
    diagnostics.RecordCreate(Create(0x10000));
    const std::string report = diagnostics.TakeReport();
    // The headline counts creates, not records: 16 + 2 + 1 = 19, including those whose record was
    // replaced.
    EXPECT_EQ(report.find("Image creates: 19 in 5 s\n"), 0u) << report;
    EXPECT_NE(report.find("  2 x 0x110000 "), std::string::npos) << report;
    EXPECT_NE(report.find("  1 x 0x10000 "), std::string::npos) << report;
    EXPECT_EQ(report.find(" 0x20000 "), std::string::npos) << report;
    size_t lines = 0;
    // Record lines are the ones indented by two spaces, so the two headlines are not counted. No
    // partial view was recorded, so all of these are create lines.
    for (size_t at = report.find("\n  "); at != std::string::npos; at = report.find("\n  ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 8u) << report;
}

TEST(ImageDiagnostics, PartialViewKeysAndTheirCap) {
    ImageDiagnostics diagnostics(0);
    ImageInfo image;
    image.pixel_format = vk::Format::eR8G8B8A8Unorm;
    image.height = 64;
    ImageInfo requested;
    requested.pixel_format = vk::Format::eR32Uint;
    requested.height = 10;
    // Twelve addresses give twelve keys; the two calls after the loop reuse the first address and
    // change only the bind kind, then also the image height. That makes 14 views, of which the
    // report still prints 8 lines.
    for (uint64_t key = 0; key < 12; ++key) {
        requested.guest_address = 0x1000 * (key + 1);
        diagnostics.RecordPartialHeightView(requested, image, VideoCore::ImageBindKind::Texture);
    }
    // Another kind or image height is another key.
    requested.guest_address = 0x1000;
    diagnostics.RecordPartialHeightView(requested, image, VideoCore::ImageBindKind::Storage);
    image.height = 65;
    diagnostics.RecordPartialHeightView(requested, image, VideoCore::ImageBindKind::Texture);
    EXPECT_EQ(diagnostics.PartialHeightViews(), 14u);
    const std::string report = diagnostics.TakeReport();
    size_t lines = 0;
    for (size_t at = report.find("\n  "); at != std::string::npos; at = report.find("\n  ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 8u) << report;
}

// Times are nanoseconds and the start is 1'000, not 0, so the period must be measured from the
// constructor's time. The first query is 4'999'999'999 ns after it, one short; the second is
// exactly 5 s after it and due. A true answer also begins the next period, so ReportDue is not a
// plain query.
TEST(ImageDiagnostics, ReportsAreDueEveryFiveSeconds) {
    ImageDiagnostics diagnostics(1'000);
    EXPECT_FALSE(diagnostics.ReportDue(5'000'000'999));
    EXPECT_TRUE(diagnostics.ReportDue(5'000'001'000));
    EXPECT_FALSE(diagnostics.ReportDue(5'000'001'001)) << "the period starts again";
    EXPECT_TRUE(diagnostics.ReportDue(10'000'001'000));
}

TEST(ImageDiagnostics, DumpFoldersAndNames) {
    EXPECT_EQ(VideoCore::DiagDumpFolder(nullptr), "out/diag");
    EXPECT_EQ(VideoCore::DiagDumpFolder(""), "out/diag");
    EXPECT_EQ(VideoCore::DiagDumpFolder("/tmp/x"), "/tmp/x");
    ImageInfo info;
    info.guest_address = 0xABC000;
    info.width = 7;
    info.height = 3;
    info.pitch = 8;
    info.bits_per_block = 16;
    info.pixel_format = vk::Format::eR16Sfloat;
    // The parts after the folder are 1234, the shader name, the address in hex without a prefix,
    // the size, the pitch, the bytes per block (16 bits give b2) and the number of the Vulkan
    // format (f76 for eR16Sfloat).
    EXPECT_EQ(VideoCore::DiagDumpPath("d", 1234, "cs0000abcd", info),
              "d/1234_cs0000abcd_abc000_7x3_p8_b2_f76.raw");
    // An overlong path is cut at 511 characters instead of failing.
    EXPECT_EQ(VideoCore::DiagDumpPath(std::string(600, 'f'), 0, "p000", info).size(), 511u);
    // Zero gets no prefix, as with the # flag of printf.
    EXPECT_EQ(VideoCore::AltHex(0), "0");
    EXPECT_EQ(VideoCore::AltHex(0x1F), "0x1f");
}

} // namespace image_diagnostics_test

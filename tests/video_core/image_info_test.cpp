// Image descriptions from texture descriptors, colour and depth registers and
// display buffers: sizes and layouts against figures worked out by hand from
// the tiling rules, and the guest words that must be refused rather than sized.
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/video_core/texture_words.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_device_selection.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/image_info.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using TestWords::Texture;
using VideoCore::ImageInfo;
using VideoCore::MacroTileExtent;

// Both settings are process-wide, and the ImageInfo constructor reads them. They are reset before
// and after each test, so a test that switches one on, or stops halfway at a failed ASSERT, cannot
// change the layouts another test computes.
class ImageInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vulkan::SetGuestMsaaOff(false);
        set_gpu_neo_mode(false);
    }
    void TearDown() override {
        Vulkan::SetGuestMsaaOff(false);
        set_gpu_neo_mode(false);
    }
};

TEST_F(ImageInfoTest, DisplayBuffers) {
    // The second attribute selects the layout: 0 gives a tiled buffer, 1 a linear one. A tiled
    // 32-bit buffer is padded to whole 128x64 macro tiles: 1920 is already 15 tiles wide, while
    // 1080 rows grow to 17 tiles, 1088 rows.
    const ImageInfo tiled(
        VideoCore::DisplayBufferAttributes{VideoCore::kDisplayA8R8G8B8Srgb, 0, 1920, 1080},
        0x1000000);
    EXPECT_EQ(tiled.pitch, 1920u);
    EXPECT_EQ(tiled.tile_mode, TileMode::Display2DThin);
    EXPECT_TRUE(tiled.IsTiled());
    EXPECT_EQ(tiled.pixel_format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(VideoCore::GetMacroTileExtents(tiled.tile_mode, 32, 1, false),
              (MacroTileExtent{128, 64}));
    EXPECT_EQ(tiled.guest_size, 8'355'840u) << "1920 x 1088 x 4";
    EXPECT_EQ(tiled.mips[0].height, 1088u);
    EXPECT_EQ(tiled.guest_address, 0x1000000u);

    // The linear layout needs no macro tile padding, so the 720 rows stay 720 and the size is
    // simply pitch times height times four bytes.
    const ImageInfo linear(
        VideoCore::DisplayBufferAttributes{VideoCore::kDisplayA2R10G10B10, 1, 1280, 720}, 0);
    EXPECT_EQ(linear.pitch, 1280u);
    EXPECT_EQ(linear.tile_mode, TileMode::DisplayLinearAligned);
    EXPECT_FALSE(linear.IsTiled());
    EXPECT_EQ(linear.pixel_format, vk::Format::eA2B10G10R10UnormPack32);
    EXPECT_EQ(linear.guest_size, 1280u * 720 * 4);

    // This width is not a whole number of macro tiles: 1300 / 128 is a little over 10, so the
    // pitch becomes 11 tiles, 11 * 128 = 1408 texels.
    const ImageInfo odd(
        VideoCore::DisplayBufferAttributes{VideoCore::kDisplayA8B8G8R8Srgb, 0, 1300, 8}, 0);
    EXPECT_EQ(odd.pitch, 1408u);
}

TEST_F(ImageInfoTest, SizeRules) {
    // The sizing function runs while the table is being built, and its result sits in got beside
    // the expected numbers. The pitch and height are the padded ones in texels, and the size is
    // the bytes of one slice.
    struct Case {
        const char* name;
        VideoCore::MipSize got;
        uint64_t pitch, height, size;
    };
    // Padding has two stages: first to the layout's alignment, then wider until the slice fills
    // 256 bytes. One 8-bit row of 3 texels aligns to 64 bytes and then widens to 256, while four
    // such rows already make 64 * 4 = 256. In the thick layout the four slices share the 256
    // bytes, which leaves 64 for each. For macro tiling the mip index matters: a 4x4 mip 0 still
    // takes a whole 128x64 tile, but a 64x64 mip 2 drops to micro tiling.
    const Case cases[] = {
        {"linear 8-bit 3x1", VideoCore::ImageSizeLinearAligned(3, 1, 8, 1), 256, 1, 256},
        {"linear 8-bit 3x4", VideoCore::ImageSizeLinearAligned(3, 4, 8, 1), 64, 4, 256},
        {"1D tiled 4x4 32-bit", VideoCore::ImageSizeMicroTiled(4, 4, 1, 32, 1), 8, 8, 256},
        {"1D thin 8-bit 8x8 grows to 256 bytes", VideoCore::ImageSizeMicroTiled(8, 8, 1, 8, 1), 32,
         8, 256},
        {"1D thick 8-bit fills 256 bytes over 4 slices",
         VideoCore::ImageSizeMicroTiled(8, 8, 4, 8, 1), 8, 8, 64},
        {"macro mip 0 never downgraded",
         VideoCore::ImageSizeMacroTiled(4, 4, 1, 32, 1, TileMode::Thin2DThin, 0, false), 128, 64,
         32768},
        {"macro mip 2 below a tile is micro tiled",
         VideoCore::ImageSizeMacroTiled(64, 64, 1, 32, 1, TileMode::Thin2DThin, 2, false), 64, 64,
         16384},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.pitch, c.pitch) << c.name;
        EXPECT_EQ(c.got.height, c.height) << c.name;
        EXPECT_EQ(c.got.size, c.size) << c.name;
    }
}

TEST_F(ImageInfoTest, MacroTileTellingRows) {
    // One row holds the extents for a single tile mode, sample count and alt flag, across the five
    // texel sizes. The order of by_bits matters, because the loop derives the bit count from the
    // index.
    struct Row {
        TileMode mode;
        uint32_t samples;
        bool alt;
        MacroTileExtent by_bits[5]; // 8, 16, 32, 64, 128 bits
    };
    // The first two rows differ only in alt, which doubles some extents: 32 bits go from 128x64 to
    // 128x128. The others cover eight samples, a PRT mode and a thick mode, each of which has its
    // own numbers.
    const Row rows[] = {
        {TileMode::Thin2DThin, 1, false, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
        {TileMode::Thin2DThin,
         1,
         true,
         {{256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}}},
        {TileMode::Display2DThin, 8, false, {{128, 64}, {128, 64}, {128, 64}, {64, 64}, {64, 64}}},
        {TileMode::Thin3DThinPrt,
         1,
         false,
         {{256, 256}, {256, 128}, {128, 128}, {128, 64}, {64, 64}}},
        {TileMode::Thick2DThick, 1, false, {{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}},
    };
    for (const Row& row : rows) {
        for (uint32_t b = 0; b < 5; ++b) {
            // The index maps to a texel size by shifting: b = 0 asks for 8 bits, b = 2 for 32 and
            // b = 4 for 128.
            EXPECT_EQ(VideoCore::GetMacroTileExtents(row.mode, 8u << b, row.samples, row.alt),
                      row.by_bits[b])
                << AmdGpu::NameOf(row.mode) << " samples " << row.samples << " alt " << row.alt
                << " bits " << (8u << b);
        }
    }
    // For this depth mode the extent must stay at 256x128 whatever the texel size, sample count or
    // alt flag, so all 40 combinations are compared with the same value.
    for (const uint32_t samples : {1u, 2u, 4u, 8u}) {
        for (const bool alt : {false, true}) {
            for (uint32_t b = 0; b < 5; ++b) {
                EXPECT_EQ(
                    VideoCore::GetMacroTileExtents(TileMode::Depth2DThin64, 8u << b, samples, alt),
                    (MacroTileExtent{256, 128}));
            }
        }
    }
    // A 96-bit format uses the 64-bit row; a layout that is not macro tiled has
    // none.
    EXPECT_EQ(VideoCore::GetMacroTileExtents(TileMode::Thin2DThin, 96, 1, false),
              (MacroTileExtent{128, 64}));
    // The zero extent is the answer for "no macro tile", so a caller must check for it before
    // aligning to it or dividing by it.
    EXPECT_EQ(VideoCore::GetMacroTileExtents(TileMode::Thin1DThin, 32, 1, false),
              (MacroTileExtent{0, 0}));
}

// Tile index 14 gives a macro tiled 32-bit image, and last_level is the index of the last mip, so
// 8 means nine levels.
TEST_F(ImageInfoTest, TiledMipChainOf256Squared) {
    const ImageInfo info(
        Texture{.data = 10, .width = 256, .height = 256, .pitch = 256, .last_level = 8, .tile = 14}
            .Words(),
        {});
    ASSERT_TRUE(info.IsUsable());
    EXPECT_EQ(info.levels, 9u);
    // Each level has a quarter of the texels of the one before, down to 8x8 at mip 5: 8 * 8 * 4 =
    // 256 bytes. Mips 6 to 8 (4x4, 2x2 and 1x1) are padded back to one 8x8 micro tile, so the size
    // stops shrinking at 256.
    const uint32_t sizes[] = {262144, 65536, 16384, 4096, 1024, 256, 256, 256, 256};
    uint32_t offset = 0;
    for (uint32_t m = 0; m < 9; ++m) {
        EXPECT_EQ(info.mips[m].size, sizes[m]) << "mip " << m;
        // The levels must be packed back to back in mip order. The running sum checks each start,
        // and its end value is the total size: 262144 + 65536 + 16384 + 4096 + 1024 + 4 * 256 =
        // 350208.
        EXPECT_EQ(info.mips[m].offset, offset) << "mip " << m;
        offset += sizes[m];
    }
    EXPECT_EQ(info.guest_size, 350'208u);
    EXPECT_EQ(info.mips[1].pitch, 128u) << "mip 1 is still macro tiled";
    // Mip 2 is 64 texels wide, narrower than the 128x64 macro tile, so it falls back to micro
    // tiling and its pitch is not padded to 128.
    EXPECT_EQ(info.mips[2].pitch, 64u);
}

// The height field of a 1D T# is garbage to the image: one row, whatever it holds (Vulkan
// refuses a 1D image of any other height).
TEST_F(ImageInfoTest, OneDimensionalImagesHaveOneRow) {
    // Both of these descriptor types must come out as Color1D. The height is set to 16384 on
    // purpose, so that a height leaking through would show.
    for (const uint32_t type : {8u, 12u}) {
        const ImageInfo info(
            Texture{.data = 10, .width = 64, .height = 16384, .pitch = 64, .type = type}.Words(),
            {});
        EXPECT_EQ(info.type, ImageType::Color1D) << type;
        EXPECT_EQ(info.height, 1u) << type;
        EXPECT_EQ(info.width, 64u) << type;
    }
}

TEST_F(ImageInfoTest, TextureDescriptors) {
    // 6x6 texels round up to 2x2 blocks of 8 bytes. The row is padded to 32 blocks, which is the
    // pitch of 128 texels, and the size is 32 blocks * 2 rows * 8 bytes = 512. The reported height
    // of 32 texels is more than those two block rows cover, so the size cannot be recomputed from
    // pitch and height here.
    const ImageInfo bc1(Texture{.data = 35, .width = 6, .height = 6, .pitch = 6, .tile = 8}.Words(),
                        {});
    EXPECT_TRUE(bc1.IsBlockCompressed());
    EXPECT_EQ(bc1.pixel_format, vk::Format::eBc1RgbaUnormBlock);
    EXPECT_EQ(bc1.mips[0].pitch, 128u);
    EXPECT_EQ(bc1.mips[0].height, 32u);
    EXPECT_EQ(bc1.guest_size, 512u);

    // The depth field of a cube counts whole cubes, less one. Left at zero it means one cube,
    // which becomes a 2D image with six layers.
    const ImageInfo cube(
        Texture{.data = 10, .width = 16, .height = 16, .pitch = 16, .tile = 8, .type = 11}.Words(),
        {});
    EXPECT_EQ(cube.layers, 6u);
    EXPECT_EQ(cube.type, ImageType::Color2D);
    // A depth of 2 means three cubes, so 18 faces, and the pow2 flag rounds the layer count up to
    // the next power of two, 32.
    const ImageInfo padded_cube(Texture{.data = 10,
                                        .width = 16,
                                        .height = 16,
                                        .pitch = 16,
                                        .tile = 8,
                                        .pow2 = true,
                                        .type = 11,
                                        .depth = 2}
                                    .Words(),
                                {});
    EXPECT_EQ(padded_cube.layers, 32u) << "18 faces padded";
    EXPECT_TRUE(padded_cube.IsPow2Padded());

    // For a volume the same field is the last slice index, so 3 gives four slices. They are
    // counted in depth, and the layer count stays at 1.
    const ImageInfo volume(
        Texture{.data = 10, .width = 8, .height = 8, .pitch = 8, .tile = 8, .type = 10, .depth = 3}
            .Words(),
        {});
    EXPECT_TRUE(volume.IsVolume());
    EXPECT_EQ(volume.depth, 4u);
    EXPECT_EQ(volume.layers, 1u);

    // With this multisampled type last_level no longer counts mips: it is the log2 of the sample
    // count, so 2 means four samples and the image has a single level.
    const ImageInfo msaa(
        Texture{
            .data = 10, .width = 8, .height = 8, .pitch = 8, .last_level = 2, .tile = 8, .type = 14}
            .Words(),
        {});
    EXPECT_EQ(msaa.levels, 1u);
    EXPECT_EQ(msaa.guest_samples, 4u);
    EXPECT_EQ(msaa.samples, 4u);

    // The words alone describe a 32-bit float texture. The is_depth flag, passed beside them, is
    // what turns the format into a Vulkan depth format.
    const ImageInfo depth(
        Texture{.data = 4, .number = 7, .width = 8, .height = 8, .pitch = 8, .tile = 8}.Words(),
        {.is_depth = true});
    EXPECT_EQ(depth.pixel_format, vk::Format::eD32Sfloat);
    EXPECT_TRUE(depth.IsDepth());

    const ImageInfo placed(
        Texture{
            .address = 0x12'3456'7800, .data = 10, .width = 8, .height = 8, .pitch = 8, .tile = 8}
            .Words(),
        {});
    EXPECT_EQ(placed.guest_address, 0x12'3456'7800u);
}

// The alt bit in the descriptor takes effect only in neo mode. The mode is read when the ImageInfo
// is constructed, so the same words give different results on either side of the switch.
TEST_F(ImageInfoTest, AlternativeTilingFollowsNeoMode) {
    const auto words = Texture{.address = 0x5000 * 0x1000,
                               .data = 10,
                               .width = 256,
                               .height = 256,
                               .pitch = 256,
                               .tile = 14,
                               .alt = true}
                           .Words();
    const ImageInfo normal(words, {});
    EXPECT_FALSE(normal.alt_tiling);
    set_gpu_neo_mode(true);
    const ImageInfo neo(words, {});
    EXPECT_TRUE(neo.alt_tiling);
    // 32 bits, one sample: macro mode 2, 8 alternative banks; 0x5000 % 8.
    EXPECT_EQ(neo.alt_tile_bank, 0u);
    // The bank comes from the address in 4 KiB units, modulo the 8 banks: 0x5003 % 8 = 3. The
    // other fields are the same as above, so only the address can account for the change.
    const ImageInfo bank(Texture{.address = 0x5003 * 0x1000,
                                 .data = 10,
                                 .width = 256,
                                 .height = 256,
                                 .pitch = 256,
                                 .tile = 14,
                                 .alt = true}
                             .Words(),
                         {});
    EXPECT_EQ(bank.alt_tile_bank, 3u);
    EXPECT_EQ(neo.mips[0].size, 256u * 256 * 4) << "alt tiles 128x128 divide 256";
}

// Guest formats without a direct Vulkan counterpart are mapped to the nearest one that exists.
TEST_F(ImageInfoTest, FormatRemaps) {
    struct Case {
        DataFormat data;
        NumberFormat number;
        DataFormat want_data;
        NumberFormat want_number;
    };
    // Three kinds of change appear here. Packed formats move to the layout with the opposite
    // component order. Number types that do not suit the data become integer or normalised ones:
    // Vulkan has no 32-bit unorm, so that turns into Uint, while 16-bit unorm stays. Srgb is kept
    // for BC7 but becomes Unorm for BC4 and BC6. The rows that come out unchanged guard against
    // remapping too much.
    const Case cases[] = {
        {DataFormat::Format11_11_10, NumberFormat::Float, DataFormat::Format10_11_11,
         NumberFormat::Float},
        {DataFormat::Format10_10_10_2, NumberFormat::Unorm, DataFormat::Format2_10_10_10,
         NumberFormat::Unorm},
        {DataFormat::Format5_5_5_1, NumberFormat::Unorm, DataFormat::Format1_5_5_5,
         NumberFormat::Unorm},
        {DataFormat::Format32, NumberFormat::Unorm, DataFormat::Format32, NumberFormat::Uint},
        {DataFormat::Format32_32_32_32, NumberFormat::Unorm, DataFormat::Format32_32_32_32,
         NumberFormat::Uint},
        {DataFormat::Format16, NumberFormat::Unorm, DataFormat::Format16, NumberFormat::Unorm},
        {DataFormat::Format8_8_8_8, NumberFormat::Uscaled, DataFormat::Format8_8_8_8,
         NumberFormat::Uint},
        {DataFormat::Format8_8_8_8, NumberFormat::Sscaled, DataFormat::Format8_8_8_8,
         NumberFormat::Sint},
        {DataFormat::Format16_16, NumberFormat::SnormNz, DataFormat::Format16_16,
         NumberFormat::Sint},
        {DataFormat::Format8, NumberFormat::Float, DataFormat::Format8, NumberFormat::Uint},
        {DataFormat::Format16, NumberFormat::Float, DataFormat::Format16, NumberFormat::Float},
        {DataFormat::FormatBc4, NumberFormat::Srgb, DataFormat::FormatBc4, NumberFormat::Unorm},
        {DataFormat::FormatBc6, NumberFormat::Srgb, DataFormat::FormatBc6, NumberFormat::Unorm},
        {DataFormat::FormatBc7, NumberFormat::Srgb, DataFormat::FormatBc7, NumberFormat::Srgb},
        {DataFormat::Format8_8_8_8, NumberFormat::Ubnorm, DataFormat::Format8_8_8_8,
         NumberFormat::Unorm},
    };
    for (const Case& c : cases) {
        const auto [d, n] = VideoCore::RemapFormat(c.data, c.number);
        EXPECT_EQ(d, c.want_data) << fmt::format("{} {}", c.data, c.number);
        EXPECT_EQ(n, c.want_number) << fmt::format("{} {}", c.data, c.number);
    }
}

// Builds colour target registers from plain counts. Pitch and slice are given in 8x8 tiles and
// stored less one, so a zero passed for either would wrap. Fields that are not set here, such as
// view, cmask and fmask, stay zero and describe a single layer.
AmdGpu::ColorBuffer ColorTarget(uint32_t format, uint32_t number, uint32_t pitch_tiles,
                                uint32_t slice_tiles, uint32_t fragments_log2, uint32_t tile) {
    AmdGpu::ColorBuffer cb{};
    // The base register counts 256-byte units, so 0x4000 stands for the guest address 0x400000
    // that the tests expect.
    cb.base = 0x4000;
    cb.pitch = pitch_tiles - 1;
    cb.slice = slice_tiles - 1;
    cb.info = format << 2 | number << 8;
    cb.attrib = tile | fragments_log2 << 15;
    return cb;
}

TEST_F(ImageInfoTest, ColorBuffers) {
    // 256 x 128, 32-bit, tiled: slice of 256 * 128 / 64 tiles.
    AmdGpu::ColorBuffer cb = ColorTarget(10, 0, 32, 512, 0, 14);
    // Without a hint the extent is derived from the registers: 32 tiles * 8 = 256 texels wide, and
    // 512 tiles * 64 texels / 256 = 128 rows.
    const ImageInfo plain(cb, 0);
    EXPECT_EQ(plain.width, 256u) << "no hint: the pitch";
    EXPECT_EQ(plain.height, 128u);
    EXPECT_EQ(plain.guest_size, 256u * 128 * 4);
    EXPECT_EQ(plain.mips[0].height, 128u);
    EXPECT_EQ(plain.guest_address, 0x400000u);
    EXPECT_TRUE(plain.IsTiled());

    // The hint packs the width into the low 16 bits and the height into the high 16. It changes
    // the extent of the image but not its memory layout.
    const ImageInfo hinted(cb, 100 | 50 << 16);
    EXPECT_EQ(hinted.width, 100u);
    EXPECT_EQ(hinted.height, 50u);
    EXPECT_EQ(hinted.mips[0].height, 128u) << "the layout keeps the buffer height";
    const ImageInfo half(cb, 100);
    EXPECT_EQ(half.width, 100u);
    EXPECT_EQ(half.height, 0u) << "a non-zero hint supplies both halves";
    EXPECT_FALSE(half.IsUsable()) << "and an empty extent makes no Vulkan image";

    // With guest MSAA off the host image has one sample, yet the guest memory still holds all
    // four. The size must therefore keep the factor of four: 256 * 128 * 4 bytes * 4 samples.
    Vulkan::SetGuestMsaaOff(true);
    const ImageInfo msaa(ColorTarget(10, 0, 32, 512, 2, 14), 0);
    EXPECT_EQ(msaa.samples, 1u);
    EXPECT_EQ(msaa.guest_samples, 4u);
    EXPECT_EQ(msaa.guest_size, 256u * 128 * 4 * 4);
    Vulkan::SetGuestMsaaOff(false);
    EXPECT_EQ(ImageInfo(ColorTarget(10, 0, 32, 512, 2, 14), 0).samples, 4u);

    // Register number type 6 is sRGB.
    EXPECT_EQ(ImageInfo(ColorTarget(10, 6, 32, 512, 0, 14), 0).pixel_format,
              vk::Format::eR8G8B8A8Srgb);

    // Eight tiles of pitch give 64 texels, and eight tiles of slice give 8 * 64 / 64 = 8 rows.
    AmdGpu::ColorBuffer linear = ColorTarget(1, 0, 8, 8, 0, 8);
    // The two view fields are used differently here. The low value, 3, is added to the address as
    // a byte offset, giving 0x400003, while the 2 at bit 13 is the last slice and gives three
    // layers.
    linear.view = 0x3 | (2u << 13);
    linear.info |= 1u << 7 | 1u << 13 | 1u << 14;
    linear.cmask = 0x10;
    linear.fmask = 0x20;
    const ImageInfo general(linear, 0);
    EXPECT_EQ(general.tile_mode, TileMode::DisplayLinearGeneral);
    EXPECT_FALSE(general.IsTiled());
    EXPECT_EQ(general.guest_address, 0x400003u);
    EXPECT_EQ(general.layers, 3u);
    // The metadata registers count 256-byte units like the base, so 0x10 becomes 0x1000.
    EXPECT_EQ(general.cmask_address, 0x1000u);
    EXPECT_EQ(general.fmask_address, 0x2000u);
    // 64 x 8 texels of 8 bits, linear aligned: pitch 64, 512 bytes a layer.
    EXPECT_EQ(general.guest_size, 3u * 512);
}

TEST_F(ImageInfoTest, DepthBuffers) {
    AmdGpu::DepthBuffer db{};
    // Format 3 is 32-bit float depth, the 1 at bit 2 is the log2 of the sample count (two
    // samples), the 2 at bit 20 is the tile index, and bit 29 enables the htile address.
    db.z_info = 3 | 1u << 2 | 2u << 20 | 1u << 29;
    db.stencil_info = 1;
    db.z_read_base = 0x100;
    db.stencil_read_base = 0x200;
    db.z_write_base = 0x300;
    db.stencil_write_base = 0x400;
    // Sizes are stored in 8-texel tiles less one, with the height starting at bit 11: 64x32 gives
    // 7 and 3. The slice register holds 64 * 32 / 64 - 1 = 31.
    db.depth_size = (64 / 8 - 1) | (32 / 8 - 1) << 11;
    db.depth_slice = 64 * 32 / 64 - 1;
    // The layer count, htile address and extent hint are passed in beside the registers, and the
    // last argument chooses between the read and write bases. False takes the read pair: 0x100 in
    // 256-byte units is 0x10000.
    const ImageInfo read(db, 2, 0x9000, 0, false);
    EXPECT_EQ(read.pixel_format, vk::Format::eD32SfloatS8Uint);
    EXPECT_TRUE(read.IsDepth() && read.HasStencil() && read.IsTiled());
    EXPECT_EQ(read.guest_address, 0x10000u);
    EXPECT_EQ(read.stencil_address, 0x20000u);
    EXPECT_EQ(read.htile_address, 0x9000u);
    EXPECT_EQ(read.bits_per_block, 32u);
    EXPECT_EQ(read.guest_samples, 2u);
    // Two layers of 64 * 32 texels, four bytes and two samples each, make 32768 bytes. Stencil
    // lies at its own address and is left out of this figure. Its size is one byte per texel of a
    // single layer, 2048, without the sample factor.
    EXPECT_EQ(read.guest_size, 2u * (64 * 32 * 4 * 2));
    EXPECT_EQ(read.stencil_size, 64u * 32);
    EXPECT_EQ(db.GetDepthSliceSize(), 64u * 32 * 4 * 2);
    const ImageInfo write(db, 1, 0x9000, 16 | 8 << 16, true);
    EXPECT_EQ(write.guest_address, 0x30000u);
    EXPECT_EQ(write.stencil_address, 0x40000u);
    EXPECT_EQ(write.width, 16u);
    EXPECT_EQ(write.mips[0].height, 32u) << "the buffer height, not the hint";
    // With bit 29 cleared the htile address must read as 0, even though the caller still passes
    // 0x9000.
    db.z_info &= ~(1u << 29);
    EXPECT_EQ(ImageInfo(db, 1, 0x9000, 0, false).htile_address, 0u);
}

TEST_F(ImageInfoTest, FindMipAndLayer) {
    // A 3D texture of 16x16x4, linear, 32-bit, 3 levels.
    ImageInfo volume(Texture{.data = 10,
                             .width = 16,
                             .height = 16,
                             .pitch = 16,
                             .last_level = 2,
                             .tile = 8,
                             .type = 10,
                             .depth = 3}
                         .Words(),
                     {});
    ASSERT_TRUE(volume.IsUsable());
    // Builds a 2D array with the extent of mip m of the volume and places it at that mip's
    // address. The pitch is copied from the volume because padding can make it wider than the mip,
    // and a different pitch would describe a different layout. The address is set after
    // construction, once the mip's offset is known.
    const auto slice_of_mip = [&](uint32_t m, uint32_t layers) {
        ImageInfo slice(Texture{.data = 10,
                                .width = 16u >> m,
                                .height = 16u >> m,
                                .pitch = volume.mips[m].pitch,
                                .tile = 8,
                                .type = 13,
                                .depth = layers - 1}
                            .Words(),
                        {});
        slice.guest_address = volume.guest_address + volume.mips[m].offset;
        return slice;
    };
    // The depth halves along with the width, so mip 1 of a volume four slices deep has two. An
    // array of two layers therefore matches and one of three does not, although both start at the
    // right address.
    EXPECT_EQ(slice_of_mip(1, 2).FindMipIn(volume), 1) << "layers equal the mip's depth";
    EXPECT_EQ(slice_of_mip(1, 3).FindMipIn(volume), -1);
    EXPECT_EQ(slice_of_mip(0, 4).FindMipIn(volume), 0);

    // Layer 2 of a 4-layer 2D array.
    const ImageInfo array(
        Texture{
            .data = 10, .width = 32, .height = 32, .pitch = 32, .tile = 8, .type = 13, .depth = 3}
            .Words(),
        {});
    ImageInfo layer(Texture{.data = 10, .width = 32, .height = 32, .pitch = 32, .tile = 8}.Words(),
                    {});
    // The layer index is the address distance divided by the layer size. One layer is 32 * 32 * 4
    // = 4096 bytes, so a distance of 8192 gives layer 2. Four bytes further on the address is no
    // longer at the start of a layer, and the answer is -1.
    layer.guest_address = array.guest_address + 2 * layer.guest_size;
    EXPECT_EQ(layer.FindLayerIn(array, 0), 2);
    layer.guest_address += 4;
    EXPECT_EQ(layer.FindLayerIn(array, 0), -1);
}

// Guest words that used to divide by zero, wrap or take log2(0).
TEST_F(ImageInfoTest, RefusedDescriptions) {
    // An all-zero descriptor is a quiet refusal: the description is unusable and has size 0, but
    // no stop is predicted for it.
    const ImageInfo zeroed(AmdGpu::ImageResource{}, {});
    EXPECT_FALSE(zeroed.IsUsable());
    EXPECT_EQ(zeroed.guest_size, 0u);
    EXPECT_EQ(VideoCore::TextureDescriptorStop({}, {}), "");

    // Format present but a type of 0.
    auto untyped = Texture{.data = 10, .width = 8, .height = 8, .pitch = 8, .tile = 8}.Words();
    // Clears only the type, the top four bits of word 3. The rest of the descriptor stays valid,
    // so the refusal can come from the type alone.
    untyped.raw[3] &= 0x0FFFFFFF;
    EXPECT_FALSE(ImageInfo(untyped, {}).IsUsable());

    // 16384 x 16384 of 128 bits is 2^32 bytes.
    const ImageInfo huge(
        Texture{.data = 14, .number = 7, .width = 16384, .height = 16384, .pitch = 16384, .tile = 8}
            .Words(),
        {});
    // 16384 * 16384 * 16 bytes wraps to exactly 0 in 32 bits, so the size has to be checked in
    // wider arithmetic before it is stored.
    EXPECT_FALSE(huge.IsUsable());
    EXPECT_EQ(huge.guest_size, 0u);
    // One descriptor makes at most 512 MiB: 16384 x 2048 of 128 bits, not 8 more rows.
    const auto wide = [](uint32_t height) {
        return ImageInfo(Texture{.data = 14,
                                 .number = 7,
                                 .width = 16384,
                                 .height = height,
                                 .pitch = 16384,
                                 .tile = 8}
                             .Words(),
                         {});
    };
    // 16384 * 2048 * 16 = 2^29 bytes, so the limit itself is still allowed. Eight more rows add 2
    // MiB and are refused. At 8192 rows the size is 2^31, which would still fit in 32 bits, so it
    // is the limit that refuses it and not a wrap.
    EXPECT_TRUE(wide(2048).IsUsable());
    EXPECT_EQ(wide(2048).guest_size, 0x2000'0000u);
    EXPECT_FALSE(wide(2056).IsUsable());
    EXPECT_EQ(wide(2056).guest_size, 0u);
    EXPECT_FALSE(wide(8192).IsUsable());

    // 16 samples are more than a surface has.
    EXPECT_FALSE(ImageInfo(Texture{.data = 10,
                                   .width = 8,
                                   .height = 8,
                                   .pitch = 8,
                                   .last_level = 4,
                                   .tile = 8,
                                   .type = 14}
                               .Words(),
                           {})
                     .IsUsable());

    EXPECT_FALSE(ImageInfo(AmdGpu::ColorBuffer{}, 0).IsUsable());
    EXPECT_FALSE(ImageInfo(AmdGpu::DepthBuffer{}, 1, 0, 0, false).IsUsable());
    AmdGpu::DepthBuffer no_slices{};
    // The depth format is present here, so this checks the layer count of 0 passed by the caller.
    no_slices.z_info = 1;
    EXPECT_FALSE(ImageInfo(no_slices, 0, 0, 0, false).IsUsable());
    // Colour target slice registers that wrap a 32-bit size.
    AmdGpu::ColorBuffer big = ColorTarget(14, 7, 2048, 1u << 22, 3, 14);
    // The last slice index of 2047 makes 2048 layers. With 16384 x 16384 texels, 16 bytes and
    // eight samples the total is 2^46 bytes, whose low 32 bits are all zero.
    big.view = 2047u << 13;
    EXPECT_FALSE(ImageInfo(big, 0).IsUsable());
    // A depth hint is held to 16384 texels like the registers.
    AmdGpu::DepthBuffer hinted{};
    hinted.z_info = 3 | 2u << 20;
    // A slice of 0 means one 8x8 tile, so the registers describe a tiny buffer and only the hint
    // is large. 16384 rows pass, one more is refused, and the width half is held to a limit as
    // well.
    hinted.depth_slice = 0;
    EXPECT_TRUE(ImageInfo(hinted, 1, 0, 64 | 16384u << 16, false).IsUsable());
    EXPECT_FALSE(ImageInfo(hinted, 1, 0, 64 | 16385u << 16, false).IsUsable());
    EXPECT_FALSE(ImageInfo(hinted, 1, 0, 0xFFFF | 8u << 16, false).IsUsable());

    // An empty description gives no layer: nothing to divide by.
    const ImageInfo good(
        Texture{.data = 10, .width = 8, .height = 8, .pitch = 8, .tile = 8}.Words(), {});
    // Single fields are zeroed in a copy of a valid description, which reaches the lookups with
    // values that would otherwise be divisors: the size of a layer and the number of layers. Each
    // lookup must answer -1.
    ImageInfo empty = good;
    empty.guest_size = 0;
    EXPECT_EQ(empty.FindLayerIn(good, 0), -1);
    ImageInfo layerless = good;
    layerless.layers = 0;
    EXPECT_EQ(good.FindLayerIn(layerless, 0), -1);
    EXPECT_EQ(good.FindMipIn(layerless), -1);
}

// The stop functions are asked about the words alone, and no ImageInfo is built from them here.
// Only the tile mode check pins the wording; the other messages can be reworded freely.
TEST_F(ImageInfoTest, StopsArePredicted) {
    auto bad_tile = Texture{.data = 10, .width = 8, .height = 8, .pitch = 8, .tile = 28}.Words();
    EXPECT_EQ(VideoCore::TextureDescriptorStop(bad_tile, {}), "unknown tile mode");
    // BC1 is accepted with tile index 8 in the texture descriptor test, so it is the pairing with
    // macro tile index 14 that stops here.
    auto bc_macro = Texture{.data = 35, .width = 8, .height = 8, .pitch = 8, .tile = 14}.Words();
    EXPECT_NE(VideoCore::TextureDescriptorStop(bc_macro, {}), "");
    auto rgba = Texture{.data = 10, .width = 8, .height = 8, .pitch = 8, .tile = 8}.Words();
    // The same words are checked twice, as depth and as colour. Only the depth request stops,
    // because this colour format has no depth counterpart.
    EXPECT_NE(VideoCore::TextureDescriptorStop(rgba, {.is_depth = true}), "");
    EXPECT_EQ(VideoCore::TextureDescriptorStop(rgba, {}), "");
    EXPECT_NE(VideoCore::DisplayBufferStop({VideoCore::kDisplayA16R16G16B16Float, 0, 8, 8}), "");
    AmdGpu::DepthBuffer db{};
    db.z_info = 2;
    EXPECT_NE(VideoCore::DepthBufferStop(db), "");
}

TEST(FormatCompatibility, ClassPairs) {
    // Pins the size of the table, so adding or removing a format means updating this number too.
    EXPECT_EQ(VideoCore::FormatClassTable().size(), 153u);
    // Compatibility is not symmetric, so each pair is asked both ways: forward is (a, b) and
    // backward is (b, a).
    struct Case {
        vk::Format a, b;
        bool forward, backward;
    };
    // Equal size alone is not enough. BC1 and a 64-bit colour format match in one direction only,
    // D16 and R16 in neither, and BC4 and BC1 in neither although both use 8-byte blocks. Plain
    // 32-bit colour formats match both ways.
    const Case cases[] = {
        {vk::Format::eBc1RgbaUnormBlock, vk::Format::eR16G16B16A16Uint, true, false},
        {vk::Format::eR8G8B8A8Srgb, vk::Format::eB8G8R8A8Unorm, true, true},
        {vk::Format::eD16Unorm, vk::Format::eR16Unorm, false, false},
        {vk::Format::eR32Sfloat, vk::Format::eUndefined, true, false},
        {vk::Format::eBc7UnormBlock, vk::Format::eR32G32B32A32Uint, true, false},
        {vk::Format::eBc4UnormBlock, vk::Format::eBc1RgbUnormBlock, false, false},
        {vk::Format::eR32Uint, vk::Format::eR16G16Sfloat, true, true},
        {vk::Format::eR32Uint, vk::Format::eR16Uint, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::IsVulkanFormatCompatible(c.a, c.b), c.forward)
            << vk::to_string(c.a) << " <- " << vk::to_string(c.b);
        EXPECT_EQ(VideoCore::IsVulkanFormatCompatible(c.b, c.a), c.backward)
            << vk::to_string(c.b) << " <- " << vk::to_string(c.a);
    }
}

} // namespace

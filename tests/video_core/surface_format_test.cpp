/*
 * Checks the tables that turn descriptor format numbers into Vulkan formats, one keyed by data and
 * number format, the other by z and stencil format. Rows are compared with the lookup functions,
 * with the Vulkan-Hpp format traits and with expected values written out here. For a pair without
 * a row, SurfaceFormat and DepthFormat end the process and so are run in death tests, while
 * LookupSurfaceFormat returns eUndefined and can be swept over the whole grid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_format_traits.hpp>

#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"

namespace {

namespace L = Vulkan::LiverpoolToVK;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using F = vk::Format;

TEST(SurfaceFormat, GridHoldsExactlyTheTableRows) {
    const auto table = L::SurfaceFormatTable();
    ASSERT_EQ(table.size(), 80u);
    std::set<std::pair<uint32_t, uint32_t>> keys;
    for (const L::SurfaceFormatInfo& row : table) {
        const uint32_t d = static_cast<uint32_t>(row.data_format);
        const uint32_t n = static_cast<uint32_t>(row.number_format);
        EXPECT_TRUE(keys.emplace(d, n).second) << "duplicate row " << d << "," << n;
        // SurfaceFormat ends the process on a pair it does not find, so a row missing from the
        // grid would stop the whole test program here.
        EXPECT_EQ(L::SurfaceFormat(row.data_format, row.number_format), row.vk_format);
        // Every row names real formats.
        EXPECT_FALSE(AmdGpu::NameOf(row.data_format).empty());
        EXPECT_FALSE(AmdGpu::NameOf(row.number_format).empty());
    }
    // The grid has 64 * 16 = 1024 pairs; with 80 distinct rows, the other 944 must come back as
    // eUndefined. ASSERT ends the test at the first stray pair instead of printing hundreds.
    for (uint32_t d = 0; d < 64; ++d) {
        for (uint32_t n = 0; n < 16; ++n) {
            if (!keys.contains({d, n})) {
                ASSERT_EQ(L::LookupSurfaceFormat(static_cast<DataFormat>(d),
                                                 static_cast<NumberFormat>(n)),
                          F::eUndefined)
                    << d << "," << n;
            }
        }
    }
}

TEST(SurfaceFormat, RowsAgreeWithTheVulkanFormatLayout) {
    // Independent of the table: the Vulkan format must hold a block of the same
    // size and, except for the shared-exponent format, as many components.
    for (const L::SurfaceFormatInfo& row : L::SurfaceFormatTable()) {
        if (row.vk_format == F::eUndefined) {
            EXPECT_EQ(row.data_format, DataFormat::FormatInvalid);
            continue;
        }
        SCOPED_TRACE(fmt::format("{} {} {}", row.data_format, row.number_format,
                                 vk::to_string(row.vk_format)));
        // blockSize counts bytes, hence the 8. A BC7 block is 16 bytes, or 128 bits, and holds 16
        // texels, which makes 8 bits per element; an uncompressed format here has one texel per
        // block.
        EXPECT_EQ(vk::blockSize(row.vk_format) * 8u, AmdGpu::NumBitsPerBlock(row.data_format));
        EXPECT_EQ(AmdGpu::NumBitsPerBlock(row.data_format) / vk::texelsPerBlock(row.vk_format),
                  AmdGpu::NumBitsPerElement(row.data_format));
        if (row.vk_format != F::eE5B9G9R9UfloatPack32) {
            EXPECT_EQ(vk::componentCount(row.vk_format), AmdGpu::NumComponents(row.data_format));
        }
        // sRGB rows map to sRGB formats and nothing else does.
        const std::string name = vk::to_string(row.vk_format);
        EXPECT_EQ(name.find("Srgb") != std::string::npos, row.number_format == NumberFormat::Srgb);
        // Only formats that can be render targets ask for the attachment feature.
        if (row.flags & vk::FormatFeatureFlagBits2::eColorAttachment) {
            EXPECT_FALSE(vk::isCompressed(row.vk_format));
        }
    }
}

// An expected row. The flags are held as a plain integer and compared whole, so one bit too many
// or too few fails the case.
struct PairCase {
    DataFormat data_format;
    NumberFormat number_format;
    F vk_format;
    uint64_t flags;
};

TEST(SurfaceFormat, SelectedRows) {
    const PairCase cases[] = {
        {DataFormat::FormatInvalid, NumberFormat::Ubint, F::eUndefined, 0xC001},
        {DataFormat::FormatInvalid, NumberFormat::Srgb, F::eUndefined, 0xC081},
        {DataFormat::Format8, NumberFormat::Srgb, F::eR8Srgb, 0xC081},
        {DataFormat::Format8_8_8_8, NumberFormat::Unorm, F::eR8G8B8A8Unorm, 0x18000C0C3},
        {DataFormat::Format4_4_4_4, NumberFormat::Unorm, F::eB4G4R4A4UnormPack16, 0x18000C083},
        {DataFormat::Format1_5_5_5, NumberFormat::Unorm, F::eA1R5G5B5UnormPack16, 0x18000C083},
        {DataFormat::Format16_16_16_16, NumberFormat::SnormNz, F::eR16G16B16A16Snorm, 0xC041},
        {DataFormat::Format32_32_32, NumberFormat::Float, F::eR32G32B32Sfloat, 0xC041},
        {DataFormat::Format10_11_11, NumberFormat::Float, F::eB10G11R11UfloatPack32, 0x18000C0C3},
        {DataFormat::Format2_10_10_10, NumberFormat::Snorm, F::eA2B10G10R10SnormPack32,
         0x18000C0C3},
        {DataFormat::Format5_9_9_9, NumberFormat::Float, F::eE5B9G9R9UfloatPack32, 0xC001},
        {DataFormat::FormatBc6, NumberFormat::Snorm, F::eBc6HSfloatBlock, 0xC001},
        {DataFormat::FormatBc7, NumberFormat::Srgb, F::eBc7SrgbBlock, 0xC001},
    };
    const auto table = L::SurfaceFormatTable();
    for (const PairCase& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.data_format, c.number_format));
        EXPECT_EQ(L::SurfaceFormat(c.data_format, c.number_format), c.vk_format);
        EXPECT_EQ(L::LookupSurfaceFormat(c.data_format, c.number_format), c.vk_format);
        // The lookups return only the format, so the flags are read from the row itself, found by
        // the same pair of keys.
        const auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) {
            return r.data_format == c.data_format && r.number_format == c.number_format;
        });
        // This has to be an ASSERT, because the next line dereferences the iterator, which must
        // not be end().
        ASSERT_NE(row, table.end());
        EXPECT_EQ(static_cast<uint64_t>(row->flags), c.flags);
    }
    // The invalid data format never stops, whatever the number format.
    for (uint32_t n = 0; n < 16; ++n) {
        EXPECT_EQ(L::SurfaceFormat(DataFormat::FormatInvalid, static_cast<NumberFormat>(n)),
                  F::eUndefined);
    }
    EXPECT_EQ(L::LookupSurfaceFormat(DataFormat::Format8_8_8_8, NumberFormat::Uscaled),
              F::eUndefined);
    // Values wider than the descriptor fields read nothing outside the grid.
    EXPECT_EQ(L::LookupSurfaceFormat(static_cast<DataFormat>(64), NumberFormat::Unorm),
              F::eUndefined);
    // Number format 16 needs a bound of its own: in a flat grid with 16 entries per data format,
    // the pair (1, 16) would land on index 32, which belongs to (2, 0).
    EXPECT_EQ(L::LookupSurfaceFormat(DataFormat::Format8, static_cast<NumberFormat>(16)),
              F::eUndefined);
}

// EXPECT_EXIT runs each call in a child process, which must exit with code 23 and print text
// matching the pattern on stderr. The message gives both enum values in decimal, such as 10 and 2
// for Format8_8_8_8 with Uscaled.
TEST(SurfaceFormatDeathTest, PairsWithoutARowStop) {
    const auto exits = testing::ExitedWithCode(23);
    EXPECT_EXIT(L::SurfaceFormat(DataFormat::Format8_8_8_8, NumberFormat::Uscaled), exits,
                "Assertion Failed!\nUnknown data_format=10 and num_format=2");
    EXPECT_EXIT(L::SurfaceFormat(DataFormat::Format16, NumberFormat::Srgb), exits,
                "Unknown data_format=2 and num_format=9");
    EXPECT_EXIT(L::SurfaceFormat(DataFormat::Format11_11_10, NumberFormat::Float), exits,
                "Unknown data_format=7 and num_format=7");
    EXPECT_EXIT(L::SurfaceFormat(static_cast<DataFormat>(63), NumberFormat::Unorm), exits,
                "Unknown data_format=63 and num_format=0");
    // The value must be printed in full: cut to 4 bits, 1000 would show as 8.
    EXPECT_EXIT(L::SurfaceFormat(DataFormat::Format8, static_cast<NumberFormat>(1000)), exits,
                "Unknown data_format=1 and num_format=1000");
}

TEST(DepthFormat, Rows) {
    const auto table = L::DepthFormatTable();
    ASSERT_EQ(table.size(), 6u);
    for (const L::DepthFormatInfo& row : table) {
        EXPECT_EQ(static_cast<uint64_t>(row.flags), 0x200u);
    }
    const std::tuple<uint32_t, uint32_t, F> cases[] = {
        {0, 0, F::eUndefined},      {0, 1, F::eD32SfloatS8Uint}, {1, 0, F::eD16Unorm},
        {1, 1, F::eD16UnormS8Uint}, {3, 0, F::eD32Sfloat},       {3, 1, F::eD32SfloatS8Uint},
    };
    // Stencil alone, the pair (0, 1), shares its combined format with (3, 1), and (0, 0) gives
    // eUndefined without ending the process.
    for (const auto& [z, stencil, format] : cases) {
        EXPECT_EQ(L::DepthFormat(z, stencil), format) << z << "," << stencil;
    }
}

// Each pair has one bad half: z format 2 is the gap between 1 and 3, stencil format 2 is past the
// two known values, and z format 4 is past the last row.
TEST(DepthFormatDeathTest, OtherPairsStop) {
    const auto exits = testing::ExitedWithCode(23);
    EXPECT_EXIT(L::DepthFormat(2, 0), exits,
                "Assertion Failed!\nUnknown z_format=2 and stencil_format=0");
    EXPECT_EXIT(L::DepthFormat(1, 2), exits, "Unknown z_format=1 and stencil_format=2");
    EXPECT_EXIT(L::DepthFormat(4, 1), exits, "Unknown z_format=4 and stencil_format=1");
}

} // namespace

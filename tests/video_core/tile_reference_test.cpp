// The CPU model of the tiling addresses (the GPU tests' reference) sends the
// elements of every tiled image one to one onto its guest bytes.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/video_core/tile_reference.h"

namespace {

using AmdGpu::TileMode;

struct WidthFormat {
    uint32_t bits;
    vk::Format format;
};

constexpr WidthFormat kTileRefWidths[] = {
    {8, vk::Format::eR8Uint},           {16, vk::Format::eR16Uint},
    {32, vk::Format::eR32Uint},         {64, vk::Format::eR32G32Uint},
    {96, vk::Format::eR32G32B32Uint},   {128, vk::Format::eR32G32B32A32Uint},
};

// Every tile mode with a table row that is tiled.
std::vector<TileMode> TiledModes() {
    std::vector<TileMode> modes;
    for (uint32_t index = 0; index < 27; ++index) {
        const auto mode = static_cast<TileMode>(index);
        if (mode != TileMode::DisplayLinearAligned) {
            modes.push_back(mode);
        }
    }
    return modes;
}

// Empty when every guest byte is reached exactly once; else the first fault.
std::string CoverageFault(const VideoCore::ImageInfo& info) {
    std::vector<uint8_t> hits(info.guest_size);
    for (const TileReference::Chunk& chunk : TileReference::Chunks(info, info.levels)) {
        if (chunk.tiled + chunk.bytes > info.guest_size) {
            return fmt::format("linear byte {} lands at {} past the guest size", chunk.linear,
                               chunk.tiled);
        }
        for (uint32_t b = 0; b < chunk.bytes; ++b) {
            if (hits[chunk.tiled + b]++) {
                return fmt::format("guest byte {} reached twice", chunk.tiled + b);
            }
        }
    }
    for (size_t i = 0; i < hits.size(); ++i) {
        if (!hits[i]) {
            return fmt::format("guest byte {} of {} never reached", i, hits.size());
        }
    }
    return {};
}

TEST(TileReference, EveryTiledModeAndWidthIsABijectionOntoTheGuestSize) {
    for (const TileMode mode : TiledModes()) {
        const bool macro = AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(mode));
        for (const WidthFormat& width : kTileRefWidths) {
            for (const uint8_t swizzle : {uint8_t{0}, uint8_t{1}}) {
                if (!macro && swizzle) {
                    continue; // the bank swizzle only enters macro-tiled addresses
                }
                // Several mips and slices; thick modes get volumes of two tile
                // depths, so that the slice rotations and thickness bits count.
                const uint32_t thickness =
                    AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(mode));
                VideoCore::ImageInfo info = TileReference::TiledImageInfo(
                    mode, width.format, width.bits, 40, 24, thickness > 1 ? 2 * thickness : 3, 3);
                info.alt_tile_bank = swizzle;
                ASSERT_NE(info.guest_size, 0u);
                EXPECT_EQ(CoverageFault(info), "")
                    << AmdGpu::NameOf(mode) << " " << width.bits << " bits, swizzle "
                    << int{swizzle};
            }
        }
    }
}

// Several macro tiles per row and column, so the pipe and bank bits of every
// tile position occur.
TEST(TileReference, WideMacroTiledSurfacesAreBijections) {
    for (const TileMode mode : {TileMode::Thin2DThin, TileMode::Depth2DThin64,
                                TileMode::Display2DThin, TileMode::Thin3DThin,
                                TileMode::Thick2DThick, TileMode::Thin2DThinPrt}) {
        const uint32_t thickness = AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(mode));
        for (const WidthFormat& width : {kTileRefWidths[0], kTileRefWidths[2]}) {
            const VideoCore::ImageInfo info = TileReference::TiledImageInfo(
                mode, width.format, width.bits, 300, 140, thickness, 1);
            EXPECT_EQ(CoverageFault(info), "") << AmdGpu::NameOf(mode) << " " << width.bits;
        }
    }
}

} // namespace

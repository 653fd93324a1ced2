/*
 * Checks the AmdGpu lookups for tile modes, array modes, pipe configs and macro tile modes against
 * values written out by hand, and then the tile split and macro tile mode computed from them. The
 * table tests walk an array of cases, mostly with a SCOPED_TRACE per row, so a failed EXPECT names
 * its row and the remaining rows still run. The death tests at the end pin how values outside the
 * tables stop the process, down to exit code and message. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "video_core/amdgpu/tiling.h"

namespace {

using namespace AmdGpu;

// One expected row of the tile mode table. The index is the raw number cast to TileMode, so a row
// is checked by its position and not by an enumerator that could shift with it.
struct TileModeCase {
    uint32_t index;
    std::string_view name;
    ArrayMode array_mode;
    MicroTileMode micro_mode;
    PipeConfig pipe_config;
    uint32_t sample_split;
    // Compared with GetTileSplitHw, the value stored in the row. The size worked out for a given
    // bpp is tested in TileSplitBytes.
    uint32_t tile_split;
};

TEST(Tiling, TileModeRows) {
    // The rows with a quirk (PRT pipe configs, row 18's non-PRT array mode,
    // the linear row 31) and the depth rows' own tile splits.
    const TileModeCase cases[] = {
        {0, "Depth2DThin64", ArrayMode::Tiled2DThin, MicroTileMode::Depth,
         PipeConfig::P8_32x32_16x16, 1, 64},
        {4, "Depth2DThin1K", ArrayMode::Tiled2DThin, MicroTileMode::Depth,
         PipeConfig::P8_32x32_16x16, 1, 1024},
        {7, "Depth2DThinPrt1K", ArrayMode::Tiled2DThinPrt, MicroTileMode::Depth,
         PipeConfig::P8_32x32_16x16, 1, 1024},
        {8, "DisplayLinearAligned", ArrayMode::LinearAligned, MicroTileMode::Display,
         PipeConfig::P8_32x32_16x16, 1, 64},
        {10, "Display2DThin", ArrayMode::Tiled2DThin, MicroTileMode::Display,
         PipeConfig::P8_32x32_16x16, 2, 64},
        {11, "DisplayThinPrt", ArrayMode::TiledThinPrt, MicroTileMode::Display,
         PipeConfig::P8_32x32_8x16, 2, 64},
        {15, "Thin3DThin", ArrayMode::Tiled3DThin, MicroTileMode::Thin, PipeConfig::P8_32x32_8x16,
         2, 64},
        {18, "Thin3DThinPrt", ArrayMode::Tiled3DThin, MicroTileMode::Thin,
         PipeConfig::P8_32x32_16x16, 2, 64},
        {22, "ThickThickPrt", ArrayMode::TiledThickPrt, MicroTileMode::Thick,
         PipeConfig::P8_32x32_8x16, 1, 64},
        {25, "Thick2DXThick", ArrayMode::Tiled2DXThick, MicroTileMode::Thick,
         PipeConfig::P8_32x32_16x16, 1, 64},
        {26, "Thick3DXThick", ArrayMode::Tiled3DXThick, MicroTileMode::Thick,
         PipeConfig::P8_32x32_8x16, 1, 64},
        {31, "DisplayLinearGeneral", ArrayMode::LinearGeneral, MicroTileMode::Display,
         PipeConfig::P2, 1, 64},
    };
    for (const TileModeCase& c : cases) {
        SCOPED_TRACE(c.index);
        const auto mode = static_cast<TileMode>(c.index);
        EXPECT_EQ(NameOf(mode), c.name);
        EXPECT_EQ(GetArrayMode(mode), c.array_mode);
        EXPECT_EQ(GetMicroTileMode(mode), c.micro_mode);
        EXPECT_EQ(GetPipeConfig(mode), c.pipe_config);
        EXPECT_EQ(GetSampleSplit(mode), c.sample_split);
        EXPECT_EQ(GetTileSplitHw(mode), c.tile_split);
    }
}

TEST(Tiling, EveryRowIsConsistent) {
    // Runs well past the last row, 31, so that the gap from 27 to 30 and the numbers above 31 are
    // covered too.
    for (uint32_t index = 0; index < 64; ++index) {
        SCOPED_TRACE(index);
        const auto mode = static_cast<TileMode>(index);
        const bool has_row = index <= 26 || index == 31;
        // NameOf also answers for a number without a row, with an empty name. The getters below
        // would end the process there, so the skip has to come before them.
        EXPECT_EQ(NameOf(mode).empty(), !has_row);
        if (!has_row) {
            continue;
        }
        // The 16-pipe set uses one pipe config for every tiled row.
        EXPECT_EQ(GetAltPipeConfig(mode),
                  index == 31 ? PipeConfig::P2 : PipeConfig::P16_32x32_8x16);
        EXPECT_NE(GetMicroTileMode(mode), MicroTileMode::Rotated);
        // Thick micro tiles go with thick array modes only.
        EXPECT_EQ(GetMicroTileMode(mode) == MicroTileMode::Thick,
                  GetMicroTileThickness(GetArrayMode(mode)) > 1);
    }
}

TEST(Tiling, ArrayModes) {
    for (uint32_t value = 0; value < 16; ++value) {
        SCOPED_TRACE(value);
        const auto mode = static_cast<ArrayMode>(value);
        // Values 0 to 3 must come out as not macro tiled and 4 to 15 as macro tiled, so a boundary
        // shifted by one fails.
        EXPECT_EQ(IsMacroTiled(mode), value >= 4);
        const bool prt = value == 5 || value == 6 || value == 9 || value == 10 || value == 11 ||
                         value == 15;
        EXPECT_EQ(IsPrt(mode), prt);
    }
    // The XThick modes hold 8 slices in a micro tile, the Thick ones 4, and the thin and linear
    // ones 1.
    const std::pair<ArrayMode, uint32_t> thickness[] = {
        {ArrayMode::LinearGeneral, 1},  {ArrayMode::Tiled1DThick, 4},
        {ArrayMode::Tiled2DThin, 1},    {ArrayMode::Tiled2DXThick, 8},
        {ArrayMode::Tiled3DThinPrt, 1}, {ArrayMode::Tiled3DXThick, 8},
        {ArrayMode::Tiled3DThickPrt, 4},
    };
    for (const auto& [mode, slices] : thickness) {
        EXPECT_EQ(GetMicroTileThickness(mode), slices) << static_cast<uint32_t>(mode);
    }
}

TEST(Tiling, PipeCounts) {
    // The counts are powers of two. The model in tile_reference.h depends on that when it takes
    // bit_width(pipes) - 1 as the number of pipe bits: 8 pipes give 3 bits.
    EXPECT_EQ(GetPipeCount(PipeConfig::P2), 2u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_8x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_16x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P16_32x32_8x16), 16u);
}

// Expected geometry of one macro tile mode, first from the plain getters and then from the Alt
// ones. Bank width has no field because the loop expects 1 for each case.
struct MacroCase {
    uint32_t mode;
    uint32_t bank_height, banks, aspect, alt_bank_height, alt_banks, alt_aspect;
};

TEST(Tiling, MacroTileModeRows) {
    // By the formulas in tile_reference.h, row 0 with 8 pipes makes a macro tile 8 x 1 x 8 x 4 =
    // 256 elements wide and 8 x 4 x 16 / 4 = 128 high.
    const MacroCase cases[] = {
        {0, 4, 16, 4, 4, 8, 2}, {1, 2, 16, 2, 4, 8, 2},  {5, 1, 4, 1, 1, 8, 1},
        {6, 1, 2, 1, 1, 4, 1},  {8, 8, 16, 4, 4, 16, 2}, {11, 1, 16, 2, 1, 8, 1},
        {12, 1, 8, 1, 1, 4, 1}, {15, 1, 2, 1, 1, 2, 1},
    };
    for (const MacroCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto mode = static_cast<MacroTileMode>(c.mode);
        EXPECT_EQ(GetBankWidth(mode), 1u);
        EXPECT_EQ(GetBankHeight(mode), c.bank_height);
        EXPECT_EQ(GetNumBanks(mode), c.banks);
        EXPECT_EQ(GetMacrotileAspect(mode), c.aspect);
        EXPECT_EQ(GetAltBankHeight(mode), c.alt_bank_height);
        EXPECT_EQ(GetAltNumBanks(mode), c.alt_banks);
        EXPECT_EQ(GetAltMacrotileAspect(mode), c.alt_aspect);
    }
}

struct SplitCase {
    TileMode tile_mode;
    uint32_t bpp;
    uint32_t bytes;
};

TEST(Tiling, TileSplitBytes) {
    // A thin 8 x 8 tile at 8 bpp has 64 bytes. Thin color modes multiply the tile's bytes by the
    // sample split, thick modes by their slices, and the product is held between 256 and 1024:
    // Thick2DXThick at 32 bpp gives 256 x 8 = 2048, lowered to 1024.
    const SplitCase cases[] = {
        {TileMode::Thin2DThin, 8, 256},     // 2 x 64 raised to 256
        {TileMode::Thin2DThin, 32, 512},    // 2 x 256 kept
        {TileMode::Thin2DThin, 128, 1024},  // 2 x 1024 lowered to 1024
        {TileMode::Thick2DThick, 16, 512},  // 8 x 16 x 4 slices
        {TileMode::Thick2DXThick, 32, 1024},
        {TileMode::Depth2DThin512, 8, 512}, // depth: the hardware split whatever the bpp
        {TileMode::Depth2DThin64, 128, 64},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(NameOf(c.tile_mode));
        // The array and micro modes are separate arguments, so both are taken from the same tile
        // mode to keep the three consistent.
        EXPECT_EQ(GetTileSplitBytes(c.tile_mode, GetArrayMode(c.tile_mode),
                                    GetMicroTileMode(c.tile_mode), c.bpp),
                  c.bytes);
    }
}

// The result is the raw MacroTileMode number, the same index that MacroTileModeRows looks up: 0
// means bank height 4, 16 banks and aspect 4.
struct MacroModeCase {
    TileMode tile_mode;
    uint32_t bpp;
    uint32_t samples;
    uint32_t result;
};

TEST(Tiling, CalculateMacrotileMode) {
    // The results follow from log2(bytes / 64), where bytes is 8 x 8 x slices x bpp x samples / 8,
    // capped by the tile split. Thin2DThin at 32 bpp has 256 bytes, so mode 2. Display2DThin with
    // 8 samples has 2048 bytes, cut to its split of 512, so mode 3. PRT modes add 8:
    // Depth2DThinPrt1K with 4 samples has 1024 bytes, so 4 + 8 = 12.
    const MacroModeCase cases[] = {
        {TileMode::Thin2DThin, 32, 1, 2},
        {TileMode::Depth2DThin64, 32, 1, 0},
        {TileMode::Depth2DThinPrt1K, 32, 4, 12},
        {TileMode::Display2DThin, 32, 8, 3},
        {TileMode::Thick2DXThick, 32, 1, 4},
        {TileMode::Thin2DThin, 128, 16, 4},     // capped by the 1 KiB tile split
        {TileMode::Thin2DThinPrt, 64, 1, 11},   // PRT modes are the upper half
        {TileMode::Thin2DThin, 8, 1, 0},        // exactly 64 bytes
        {TileMode::Thin2DThin, 4, 1, 0},        // below 64 bytes: the smallest mode
        {TileMode::DisplayThinPrt, 1, 1, 8},
    };
    for (const MacroModeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << NameOf(c.tile_mode) << " bpp " << c.bpp << " x"
                                        << c.samples);
        EXPECT_EQ(static_cast<uint32_t>(CalculateMacrotileMode(c.tile_mode, c.bpp, c.samples)),
                  c.result);
    }
}

// EXPECT_EXIT makes the call in a child process, so the stop does not end the test run. The child
// must exit with code 23, and the text is a pattern searched for in its stderr, which is why some
// entries can leave out the first line of the message.
TEST(TilingDeathTest, OutOfTableValuesStop) {
    const auto exits = testing::ExitedWithCode(23);
    // 27 is the first number after the dense rows, 30 the last before row 31, and 32 the first
    // after it.
    EXPECT_EXIT(GetArrayMode(static_cast<TileMode>(27)), exits,
                "Unreachable code!\nUnknown tile mode = 27");
    EXPECT_EXIT(GetAltPipeConfig(static_cast<TileMode>(30)), exits, "Unknown tile mode = 30");
    EXPECT_EXIT(GetTileSplitHw(static_cast<TileMode>(32)), exits, "Unknown tile mode = 32");
    EXPECT_EXIT(GetAltNumBanks(static_cast<MacroTileMode>(16)), exits,
                "Unreachable code!\nUnknown macro tile mode = 16");
    EXPECT_EXIT(IsPrt(static_cast<ArrayMode>(16)), exits,
                "Unreachable code!\nUnknown array mode = 16");
    EXPECT_EXIT(GetPipeCount(static_cast<PipeConfig>(11)), exits,
                "Unreachable code!\nUnknown pipe config = 11");
}

// Some calls are wrong in more than one way at once, so the message that appears tells which check
// ran first.
TEST(TilingDeathTest, CalculateMacrotileModeChecksInputsInOrder) {
    const auto exits = testing::ExitedWithCode(23);
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 3), exits,
                "Assertion Failed!\nInvalid sample count 3");
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 0), exits,
                "Invalid sample count 0");
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 32), exits,
                "Invalid sample count 32");
    // The sample count is checked before bpp, bpp before the tile mode.
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Display1DThin, 0, 3), exits,
                "Invalid sample count 3");
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Display1DThin, 0, 1), exits,
                "Assertion Failed!\nInvalid bpp 0");
    // One above 128, the widest bpp in the cases above; together with 0 this tests both ends of
    // the range.
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Thin2DThin, 129, 1), exits, "Invalid bpp 129");
    // Sample count and bpp are valid here, so the tile mode check is reached.
    EXPECT_EXIT(CalculateMacrotileMode(TileMode::Display1DThin, 32, 1), exits,
                "Assertion Failed!\nTile mode not macro tiled");
}

} // namespace

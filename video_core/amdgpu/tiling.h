/*
 * Holds the tiling tables as macro lists and expands them into enums, while tiling.cpp expands the
 * same lists into lookup tables, so an enum value and its table index come from one column. A
 * caller casts a descriptor's tiling index to TileMode and asks for its array mode, micro tile
 * mode and pipe config. If the array mode is macro tiled, the tile mode, bits per element and
 * sample count go to CalculateMacrotileMode, whose result selects the bank parameters. The
 * functions share no changing state, so apart from that order they can be called freely.
 */
#pragma once
// GCN surface tiling: what each tile-mode index of a descriptor means, and the
// bank parameters of each macro tile mode. The Alt set is the configuration
// with 16 pipes.
#include <cstdint>
#include <string_view>

namespace AmdGpu {

// X(value, name, macro tiled, prt, micro tile thickness in slices)
#define AMDGPU_ARRAY_MODE_LIST(X)                                                                  \
    X(0, LinearGeneral, false, false, 1)                                                           \
    X(1, LinearAligned, false, false, 1)                                                           \
    X(2, Tiled1DThin, false, false, 1)                                                             \
    X(3, Tiled1DThick, false, false, 4)                                                            \
    X(4, Tiled2DThin, true, false, 1)                                                              \
    X(5, TiledThinPrt, true, true, 1)                                                              \
    X(6, Tiled2DThinPrt, true, true, 1)                                                            \
    X(7, Tiled2DThick, true, false, 4)                                                             \
    X(8, Tiled2DXThick, true, false, 8)                                                            \
    X(9, TiledThickPrt, true, true, 4)                                                             \
    X(10, Tiled2DThickPrt, true, true, 4)                                                          \
    X(11, Tiled3DThinPrt, true, true, 1)                                                           \
    X(12, Tiled3DThin, true, false, 1)                                                             \
    X(13, Tiled3DThick, true, false, 4)                                                            \
    X(14, Tiled3DXThick, true, false, 8)                                                           \
    X(15, Tiled3DThickPrt, true, true, 4)

// X(index, name, array mode, micro tile mode, pipe config, Alt pipe config,
//   sample split, hardware tile split in bytes)
#define AMDGPU_TILE_MODE_LIST(X)                                                                   \
    X(0, Depth2DThin64, Tiled2DThin, Depth, P8_32x32_16x16, P16_32x32_8x16, 1, 64)                 \
    X(1, Depth2DThin128, Tiled2DThin, Depth, P8_32x32_16x16, P16_32x32_8x16, 1, 128)               \
    X(2, Depth2DThin256, Tiled2DThin, Depth, P8_32x32_16x16, P16_32x32_8x16, 1, 256)               \
    X(3, Depth2DThin512, Tiled2DThin, Depth, P8_32x32_16x16, P16_32x32_8x16, 1, 512)               \
    X(4, Depth2DThin1K, Tiled2DThin, Depth, P8_32x32_16x16, P16_32x32_8x16, 1, 1024)               \
    X(5, Depth1DThin, Tiled1DThin, Depth, P8_32x32_16x16, P16_32x32_8x16, 1, 64)                   \
    X(6, Depth2DThinPrt256, Tiled2DThinPrt, Depth, P8_32x32_16x16, P16_32x32_8x16, 1, 256)         \
    X(7, Depth2DThinPrt1K, Tiled2DThinPrt, Depth, P8_32x32_16x16, P16_32x32_8x16, 1, 1024)         \
    X(8, DisplayLinearAligned, LinearAligned, Display, P8_32x32_16x16, P16_32x32_8x16, 1, 64)      \
    X(9, Display1DThin, Tiled1DThin, Display, P8_32x32_16x16, P16_32x32_8x16, 1, 64)               \
    X(10, Display2DThin, Tiled2DThin, Display, P8_32x32_16x16, P16_32x32_8x16, 2, 64)              \
    X(11, DisplayThinPrt, TiledThinPrt, Display, P8_32x32_8x16, P16_32x32_8x16, 2, 64)             \
    X(12, Display2DThinPrt, Tiled2DThinPrt, Display, P8_32x32_16x16, P16_32x32_8x16, 2, 64)        \
    X(13, Thin1DThin, Tiled1DThin, Thin, P8_32x32_16x16, P16_32x32_8x16, 1, 64)                    \
    X(14, Thin2DThin, Tiled2DThin, Thin, P8_32x32_16x16, P16_32x32_8x16, 2, 64)                    \
    X(15, Thin3DThin, Tiled3DThin, Thin, P8_32x32_8x16, P16_32x32_8x16, 2, 64)                     \
    X(16, ThinThinPrt, TiledThinPrt, Thin, P8_32x32_8x16, P16_32x32_8x16, 2, 64)                   \
    X(17, Thin2DThinPrt, Tiled2DThinPrt, Thin, P8_32x32_16x16, P16_32x32_8x16, 2, 64)              \
    X(18, Thin3DThinPrt, Tiled3DThin, Thin, P8_32x32_16x16, P16_32x32_8x16, 2, 64)                 \
    X(19, Thick1DThick, Tiled1DThick, Thick, P8_32x32_16x16, P16_32x32_8x16, 1, 64)                \
    X(20, Thick2DThick, Tiled2DThick, Thick, P8_32x32_16x16, P16_32x32_8x16, 1, 64)                \
    X(21, Thick3DThick, Tiled3DThick, Thick, P8_32x32_8x16, P16_32x32_8x16, 1, 64)                 \
    X(22, ThickThickPrt, TiledThickPrt, Thick, P8_32x32_8x16, P16_32x32_8x16, 1, 64)               \
    X(23, Thick2DThickPrt, Tiled2DThickPrt, Thick, P8_32x32_16x16, P16_32x32_8x16, 1, 64)          \
    X(24, Thick3DThickPrt, Tiled3DThickPrt, Thick, P8_32x32_8x16, P16_32x32_8x16, 1, 64)           \
    X(25, Thick2DXThick, Tiled2DXThick, Thick, P8_32x32_16x16, P16_32x32_8x16, 1, 64)              \
    X(26, Thick3DXThick, Tiled3DXThick, Thick, P8_32x32_8x16, P16_32x32_8x16, 1, 64)               \
    X(31, DisplayLinearGeneral, LinearGeneral, Display, P2, P2, 1, 64)

// X(macro tile mode, bank width, bank height, banks, aspect,
//   Alt bank height, Alt banks, Alt aspect); 8-15 are the PRT counterparts of 0-7.
#define AMDGPU_MACRO_TILE_MODE_LIST(X)                                                             \
    X(0, 1, 4, 16, 4, 4, 8, 2)                                                                     \
    X(1, 1, 2, 16, 2, 4, 8, 2)                                                                     \
    X(2, 1, 1, 16, 2, 2, 8, 1)                                                                     \
    X(3, 1, 1, 16, 2, 2, 8, 1)                                                                     \
    X(4, 1, 1, 8, 1, 1, 8, 1)                                                                      \
    X(5, 1, 1, 4, 1, 1, 8, 1)                                                                      \
    X(6, 1, 1, 2, 1, 1, 4, 1)                                                                      \
    X(7, 1, 1, 2, 1, 1, 2, 1)                                                                      \
    X(8, 1, 8, 16, 4, 4, 16, 2)                                                                    \
    X(9, 1, 4, 16, 4, 4, 8, 2)                                                                     \
    X(10, 1, 2, 16, 2, 2, 8, 1)                                                                    \
    X(11, 1, 1, 16, 2, 1, 8, 1)                                                                    \
    X(12, 1, 1, 8, 1, 1, 4, 1)                                                                     \
    X(13, 1, 1, 4, 1, 1, 4, 1)                                                                     \
    X(14, 1, 1, 2, 1, 1, 2, 1)                                                                     \
    X(15, 1, 1, 2, 1, 1, 2, 1)

// The 5-bit tile-mode index of a descriptor; 27-30 have no row.
enum class TileMode : uint32_t {
// Parameters are matched by position, so a column added to the list has to be added here and in
// the row macro of tiling.cpp too.
#define AMDGPU_TILE_MODE_ENUM(index, name, array, micro, pipe, alt_pipe, split, tile_split)        \
    name = index,
    AMDGPU_TILE_MODE_LIST(AMDGPU_TILE_MODE_ENUM)
#undef AMDGPU_TILE_MODE_ENUM
};

// All 16 values have a name. The tile-mode rows refer to these names, so renaming one here means
// renaming it in those rows.
enum class ArrayMode : uint32_t {
#define AMDGPU_ARRAY_MODE_ENUM(value, name, macro, prt, thickness) name = value,
    AMDGPU_ARRAY_MODE_LIST(AMDGPU_ARRAY_MODE_ENUM)
#undef AMDGPU_ARRAY_MODE_ENUM
};

// Selects how GetTileSplitBytes finds the split: Depth reads it from the tile-mode row, the others
// compute it from the element size.
enum class MicroTileMode : uint32_t {
    Display = 0,
    Thin = 1,
    Depth = 2,
    // No row of the tile-mode list uses this value.
    Rotated = 3,
    Thick = 4,
};

// The values are sparse, so they cannot index a table; GetPipeCount maps them with a switch and
// has to gain a case for each new enumerator.
enum class PipeConfig : uint32_t {
    // Used by DisplayLinearGeneral alone, which keeps it in the Alt set as well.
    P2 = 0,
    P8_32x32_8x16 = 10,
    P8_32x32_16x16 = 12,
    // The Alt configuration of every row but DisplayLinearGeneral.
    P16_32x32_8x16 = 16,
};

// 0-15; the bank tables are indexed by it.
enum class MacroTileMode : uint32_t {};

// Empty for an index without a row; never stops.
std::string_view NameOf(TileMode mode);

// This getter and the five after it stop on an index without a row, 27-30 included, so an
// unchecked descriptor index can be tested with NameOf first.
ArrayMode GetArrayMode(TileMode mode);
MicroTileMode GetMicroTileMode(TileMode mode);
PipeConfig GetPipeConfig(TileMode mode);
// Pairs with the Alt bank getters below; mixing one set's pipes with the other's banks describes
// neither layout.
PipeConfig GetAltPipeConfig(TileMode mode);
// 1 or 2, a factor on the micro tile size and not a byte count.
uint32_t GetSampleSplit(TileMode mode);
// In bytes. It varies only among the depth rows, from 64 to 1024; the other rows all hold 64,
// which GetTileSplitBytes does not use.
uint32_t GetTileSplitHw(TileMode mode);

// 1 in every row. The table has no Alt column for it, so the same value serves both sets.
uint32_t GetBankWidth(MacroTileMode mode);
uint32_t GetBankHeight(MacroTileMode mode);
// A power of two in every row, as is the Alt count, so the count less one works as a bit mask;
// ImageResource::AltTileBank relies on this.
uint32_t GetNumBanks(MacroTileMode mode);
uint32_t GetMacrotileAspect(MacroTileMode mode);
// Takes the same macro tile mode as GetBankHeight: mode 1 has a height of 2 there and 4 here.
uint32_t GetAltBankHeight(MacroTileMode mode);
// Not simply half of GetNumBanks: mode 0 goes from 16 banks to 8, but mode 5 goes from 4 to 8.
uint32_t GetAltNumBanks(MacroTileMode mode);
uint32_t GetAltMacrotileAspect(MacroTileMode mode);

// True for array modes 4-15. Test it before calling CalculateMacrotileMode, which stops on the
// linear and 1D modes.
bool IsMacroTiled(ArrayMode mode);
// True only for modes that are macro tiled too. It moves the calculated macro tile mode up by 8.
bool IsPrt(ArrayMode mode);
// 1, 4 or 8 slices. A thick micro tile holds that many slices together, so its byte size grows by
// the same factor.
uint32_t GetMicroTileThickness(ArrayMode mode);

// Takes the result of either pipe config getter: Thin2DThin gives 8 with GetPipeConfig and 16 with
// GetAltPipeConfig.
uint32_t GetPipeCount(PipeConfig config);

// In bytes. array_mode and micro_mode have to be those of tile_mode, as CalculateMacrotileMode
// passes them; a mismatch is not detected. For Depth, array_mode and bpp have no effect and the
// result can be as low as 64, while the other micro modes give 256 to 1024.
uint32_t GetTileSplitBytes(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_mode,
                           uint32_t bpp);

// Stops unless samples is a power of two up to 16, bpp is 1-128 and the tile
// mode is macro tiled.
MacroTileMode CalculateMacrotileMode(TileMode tile_mode, uint32_t bpp, uint32_t samples);

} // namespace AmdGpu

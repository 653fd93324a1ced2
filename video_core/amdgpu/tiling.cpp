/*
 * Answers tiling queries from three constant tables filled at compile time, and derives the two
 * values that no table holds: the tile split and the macro tile mode. The single-field getters go
 * through TileRow, ArrayRow or MacroRow, which stop on an index they cannot serve.
 * CalculateMacrotileMode joins the tables: the tile mode gives an array mode and a split, these
 * give a size, and the size gives the index that the bank getters take.
 */
#include "video_core/amdgpu/tiling.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {
namespace {

struct TileModeInfo {
    std::string_view name; // empty: no row
    ArrayMode array_mode;
    MicroTileMode micro_mode;
    PipeConfig pipe_config;
    PipeConfig alt_pipe_config;
    // Multiplies the micro tile size to give the split of modes that are not depth; depth modes
    // take tile_split as it stands.
    uint32_t sample_split;
    uint32_t tile_split;
};

constexpr std::array<TileModeInfo, 32> kTileModes = [] {
    std::array<TileModeInfo, 32> table{};
#define AMDGPU_TILE_MODE_ROW(index, name, array, micro, pipe, alt_pipe, split, tile_split)         \
    table[index] = {                                                                               \
        #name, ArrayMode::array, MicroTileMode::micro, PipeConfig::pipe, PipeConfig::alt_pipe,     \
        split, tile_split};
    // Rows land at their own index, so the gap at 27-30 stays value-initialised with an empty
    // name.
    AMDGPU_TILE_MODE_LIST(AMDGPU_TILE_MODE_ROW)
#undef AMDGPU_TILE_MODE_ROW
    return table;
}();

struct ArrayModeInfo {
    bool macro_tiled;
    bool prt;
    uint32_t thickness;
};

constexpr std::array<ArrayModeInfo, 16> kArrayModes = [] {
    std::array<ArrayModeInfo, 16> table{};
#define AMDGPU_ARRAY_MODE_ROW(value, name, macro, prt, thickness)                                  \
    table[value] = {macro, prt, thickness};
    // The list covers all 16 values, so this table has no empty rows to test for.
    AMDGPU_ARRAY_MODE_LIST(AMDGPU_ARRAY_MODE_ROW)
#undef AMDGPU_ARRAY_MODE_ROW
    return table;
}();

struct MacroTileInfo {
    uint32_t bank_width;
    uint32_t bank_height;
    uint32_t num_banks;
    uint32_t aspect;
    uint32_t alt_bank_height;
    uint32_t alt_num_banks;
    uint32_t alt_aspect;
};

constexpr std::array<MacroTileInfo, 16> kMacroTileModes = [] {
    std::array<MacroTileInfo, 16> table{};
#define AMDGPU_MACRO_TILE_ROW(mode, bw, bh, banks, aspect, alt_bh, alt_banks, alt_aspect)          \
    table[mode] = {bw, bh, banks, aspect, alt_bh, alt_banks, alt_aspect};
    AMDGPU_MACRO_TILE_MODE_LIST(AMDGPU_MACRO_TILE_ROW)
#undef AMDGPU_MACRO_TILE_ROW
    return table;
}();

const TileModeInfo& TileRow(TileMode mode) {
    const uint32_t index = static_cast<uint32_t>(mode);
    // The range test alone would let 27-30 through, which lie inside the table but have no row.
    if (index >= kTileModes.size() || kTileModes[index].name.empty()) {
        UNREACHABLE_MSG("Unknown tile mode = {}", index);
    }
    return kTileModes[index];
}

const ArrayModeInfo& ArrayRow(ArrayMode mode) {
    const uint32_t index = static_cast<uint32_t>(mode);
    if (index >= kArrayModes.size()) {
        UNREACHABLE_MSG("Unknown array mode = {}", index);
    }
    return kArrayModes[index];
}

const MacroTileInfo& MacroRow(MacroTileMode mode) {
    const uint32_t index = static_cast<uint32_t>(mode);
    if (index >= kMacroTileModes.size()) {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", index);
    }
    return kMacroTileModes[index];
}

// The bytes of one 8x8 micro tile of one sample.
uint32_t MicroTileBytes(ArrayMode array_mode, uint32_t bpp) {
    // 64 elements of bpp bits are 8 * bpp bytes per slice: 32 bpp gives 256 bytes thin and 1024 at
    // thickness 4.
    return 8 * bpp * GetMicroTileThickness(array_mode);
}

} // namespace

std::string_view NameOf(TileMode mode) {
    const uint32_t index = static_cast<uint32_t>(mode);
    return index < kTileModes.size() ? kTileModes[index].name : std::string_view{};
}

ArrayMode GetArrayMode(TileMode mode) {
    return TileRow(mode).array_mode;
}
MicroTileMode GetMicroTileMode(TileMode mode) {
    return TileRow(mode).micro_mode;
}
PipeConfig GetPipeConfig(TileMode mode) {
    return TileRow(mode).pipe_config;
}
PipeConfig GetAltPipeConfig(TileMode mode) {
    return TileRow(mode).alt_pipe_config;
}
uint32_t GetSampleSplit(TileMode mode) {
    return TileRow(mode).sample_split;
}
uint32_t GetTileSplitHw(TileMode mode) {
    return TileRow(mode).tile_split;
}

uint32_t GetBankWidth(MacroTileMode mode) {
    return MacroRow(mode).bank_width;
}
uint32_t GetBankHeight(MacroTileMode mode) {
    return MacroRow(mode).bank_height;
}
uint32_t GetNumBanks(MacroTileMode mode) {
    return MacroRow(mode).num_banks;
}
uint32_t GetMacrotileAspect(MacroTileMode mode) {
    return MacroRow(mode).aspect;
}
uint32_t GetAltBankHeight(MacroTileMode mode) {
    return MacroRow(mode).alt_bank_height;
}
uint32_t GetAltNumBanks(MacroTileMode mode) {
    return MacroRow(mode).alt_num_banks;
}
uint32_t GetAltMacrotileAspect(MacroTileMode mode) {
    return MacroRow(mode).alt_aspect;
}

bool IsMacroTiled(ArrayMode mode) {
    return ArrayRow(mode).macro_tiled;
}
bool IsPrt(ArrayMode mode) {
    return ArrayRow(mode).prt;
}
uint32_t GetMicroTileThickness(ArrayMode mode) {
    return ArrayRow(mode).thickness;
}

uint32_t GetPipeCount(PipeConfig config) {
    switch (config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16_32x32_8x16:
        return 16;
    }
    // Reached by a value cast to PipeConfig that matches none of the enumerators.
    UNREACHABLE_MSG("Unknown pipe config = {}", static_cast<uint32_t>(config));
}

uint32_t GetTileSplitBytes(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_mode,
                           uint32_t bpp) {
    if (micro_mode == MicroTileMode::Depth) {
        return GetTileSplitHw(tile_mode);
    }
    const uint32_t bytes = GetSampleSplit(tile_mode) * MicroTileBytes(array_mode, bpp);
    // With a sample split of 2 on thin tiles, 32 bpp gives 512, 8 bpp gives 128 and is raised to
    // 256, and 128 bpp gives 2048 and is cut to 1024.
    return std::clamp(bytes, 256u, 1024u);
}

MacroTileMode CalculateMacrotileMode(TileMode tile_mode, uint32_t bpp, uint32_t samples) {
    ASSERT_MSG(samples >= 1 && samples <= 16 && std::has_single_bit(samples),
               "Invalid sample count {}", samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    // Without this stop a linear or 1D mode would still yield a number below and select bank
    // parameters that do not apply to it.
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");

    const uint32_t tile_bytes = MicroTileBytes(array_mode, bpp);
    const uint32_t tile_split =
        GetTileSplitBytes(tile_mode, array_mode, GetMicroTileMode(tile_mode), bpp);
    // Below 64 bytes (under 8 bits per pixel, one sample, thin) the smallest
    // mode of the set is the closest fit.
    const uint32_t span = std::max(std::min(tile_bytes * samples, tile_split), 64u);
    // The PRT modes use the upper half of the macro tile table, in the same size order.
    const uint32_t base = IsPrt(array_mode) ? 8 : 0;
    // bit_width - 1 is log2 rounded down. Thin2DThin at 32 bpp and one sample has a span of 256,
    // so 256 / 64 = 4 gives mode 2; four samples reach the split of 512 and give mode 3. The span
    // never exceeds 1024, so the result is 0-4, or 8-12 for PRT.
    return static_cast<MacroTileMode>(base + std::bit_width(span / 64) - 1);
}

} // namespace AmdGpu

#pragma once
// The tile manager's compute modules, assembled with our SPIR-V builder: one
// invocation per element converts between the guest's GCN tiling (binding 0)
// and a linear layout (binding 1), addressed through the TilingInfo block at
// binding 2. Direction and tiling case come from specialisation constants.
#include <cstdint>
#include <vector>

namespace VideoCore::TileShaders {

inline constexpr uint32_t kWorkgroupSize = 64;

// Specialisation constant ids, each a u32 at byte 4 x id of the data.
enum SpecId : uint32_t {
    NumSamples = 0,
    MicroTileMode = 1,
    MicroTileThickness = 2,
    IsTiler = 3,
    ArrayMode = 4,
    PipeConfig = 5,
    BankWidth = 6,
    BankHeight = 7,
    NumBanks = 8,
    NumBankBits = 9,
    TileSplitBytes = 10,
    MacroTileAspect = 11,
};
// The micro-tiled family reads ids 0-3, the macro-tiled one all twelve.
inline constexpr uint32_t kMicroSpecCount = 4;
inline constexpr uint32_t kMacroSpecCount = 12;

// Whether the module of this element width exists (8, 16, 32, 64, 96, 128).
bool IsSupportedWidth(uint32_t bits_per_block);

// The SPIR-V 1.6 module of one element width and family; entry "main",
// workgroup 64 x 1 x 1. Stops for an unsupported width.
//
// Invocations past the given mips, or whose address falls outside either bound
// buffer, convert nothing. A 96-bit element is addressed as three 32-bit
// elements of a surface three times as wide, except in the thin micro tile
// mode: in the display and thick modes its own bit pattern sends several
// elements to one address, and in the depth modes a tile split need not divide
// its micro tile.
std::vector<uint32_t> TilingModule(uint32_t bits_per_block, bool macro_tiled);

} // namespace VideoCore::TileShaders

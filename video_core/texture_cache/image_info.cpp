/*
 * Turns display attributes, colour and depth registers or texture descriptors into one image
 * description with format, extent, tiling and guest memory layout. Display buffers and textures
 * are laid out level by level in UpdateSize, which picks the linear, micro-tiled or macro-tiled
 * calculation; colour and depth targets take a single level from their registers. A description
 * that cannot be used keeps an undefined format and a guest size of 0 instead of throwing. The
 * matching functions then use the stored level offsets to find one image inside another, and the
 * Stop functions test raw registers before a constructor runs on them.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_device_selection.h"
#include "video_core/texture_cache/format_compatibility.h"

namespace VideoCore {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;

constexpr uint32_t kMaxGuestSamples = 8;

// Divides instead of masking, so the alignment may be any non-zero number: 130 aligned to 128
// gives 256.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool IsBcFormat(DataFormat format) {
    const auto value = static_cast<uint32_t>(format);
    return value >= 35 && value <= 41;
}

// The range is tested before the bit count is looked up. Constructors store 0 bits for a format
// that fails here, which later makes the description unusable.
bool IsRealDataFormat(DataFormat format) {
    const auto value = static_cast<uint32_t>(format);
    return value != 0 && value < 42 && AmdGpu::NumBitsPerBlock(format) != 0xFFFFFFFFu;
}

// Only the host image's sample count drops to 1 when guest MSAA is off. Guest sizes are still
// computed from guest_samples, since guest memory keeps its layout.
uint32_t SampleCount(uint32_t guest_samples) {
    return Vulkan::GuestMsaaOff() ? 1 : guest_samples;
}

// Array, cube and multisample kinds fold into their plain shape, because layers and samples carry
// the difference. Unknown values pass through unchanged, so validity has to be tested on the raw
// type.
ImageType BaseType(ImageType type) {
    switch (type) {
    case ImageType::Color1DArray:
        return ImageType::Color1D;
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return ImageType::Color2D;
    default:
        return type;
    }
}

bool IsImageType(ImageType type) {
    const auto value = static_cast<uint32_t>(type);
    return value >= 8 && value <= 15;
}

// Tile-mode indices without a row in the tiling table come from garbage registers or sharps.
bool KnownTileMode(TileMode mode) {
    return !AmdGpu::NameOf(mode).empty();
}

uint32_t ArrayModeOf(TileMode mode) {
    return static_cast<uint32_t>(AmdGpu::GetArrayMode(mode));
}

bool IsTiledMode(TileMode mode) {
    return mode != TileMode::DisplayLinearAligned && mode != TileMode::DisplayLinearGeneral;
}

bool IsKnownTileMode(uint32_t index) {
    return index < 32 && !AmdGpu::NameOf(static_cast<TileMode>(index)).empty();
}

// The depth field holds the last index, and for cubes it counts whole cubes. With a field of 1, a
// cube array has 2 x 6 = 12 layers, and 16 with power-of-two padding; rounding before the
// multiplication would give a different count. For 3D images the field is the depth, not a layer
// count.
uint32_t TextureLayers(const AmdGpu::ImageResource& image) {
    if (BaseType(image.type()) == ImageType::Color3D) {
        return 1;
    }
    uint32_t layers = image.depth_field() + 1;
    if (image.type() == ImageType::Cube) {
        layers *= 6;
    }
    if (image.pow2_pad() && layers > 1) {
        layers = std::bit_ceil(layers);
    }
    return layers;
}

// Index of a bit count in the macro-tile table, or -1.
int BitsIndex(uint32_t bits) {
    if (bits < 8 || bits > 255) {
        return -1;
    }
    // Maps 8, 16, 32, 64 and 128 bits to 0 to 4. Sizes between them round down, so 96 bits use the
    // column of 64.
    return std::bit_width(bits) - 1 - 3;
}

int SamplesIndex(uint32_t samples) {
    if (samples == 0 || samples >= 9 || !std::has_single_bit(samples)) {
        return -1;
    }
    // Maps 1, 2, 4 and 8 samples to 0 to 3.
    return std::countr_zero(samples);
}

constexpr uint32_t kTableTileModes = 27;

// Gives the macro tile's size in texels, or zero for modes that are not macro-tiled. The bytes of
// one micro tile, limited by the tile split, select a row of bank parameters; pipes and banks then
// spread the tile over width and height.
MacroTileExtent ComputeMacroTileExtent(TileMode tile_mode, uint32_t bits, uint32_t samples,
                                       bool alt) {
    const AmdGpu::ArrayMode array_mode = AmdGpu::GetArrayMode(tile_mode);
    if (!AmdGpu::IsMacroTiled(array_mode)) {
        return {};
    }
    const uint32_t thickness = AmdGpu::GetMicroTileThickness(array_mode);
    // A micro tile is 8x8 texels, and 64 texels of n bits take n * 8 bytes.
    const uint32_t tile_bytes = bits * thickness * 8 * samples;
    // Depth modes name their split in bytes. The others give it as a number of samples, which is
    // converted to bytes here and held between 256 and 1024.
    const uint32_t split =
        AmdGpu::GetMicroTileMode(tile_mode) == AmdGpu::MicroTileMode::Depth
            ? AmdGpu::GetTileSplitHw(tile_mode)
            : std::clamp(AmdGpu::GetSampleSplit(tile_mode) * bits * thickness * 8, 256u, 1024u);
    // The 3D thin PRT mode shares the 3D thin array mode but uses the PRT bank
    // set.
    const bool prt = AmdGpu::IsPrt(array_mode) || tile_mode == TileMode::Thin3DThinPrt;
    // The index is log2 of the bytes over 64, and PRT modes use a second set 8 entries higher. At
    // 32 bits, thickness 1 and one sample a tile has 256 bytes; with a split no smaller, 256 / 64
    // = 4 gives index 2.
    const uint32_t k = std::bit_width(std::min(tile_bytes, split) / 64) - 1 + (prt ? 8 : 0);
    const auto mode = static_cast<AmdGpu::MacroTileMode>(k);
    if (alt) {
        const uint32_t pipes = AmdGpu::GetPipeCount(AmdGpu::GetAltPipeConfig(tile_mode));
        const uint32_t aspect = AmdGpu::GetAltMacrotileAspect(mode);
        return {8 * pipes * aspect,
                8 * AmdGpu::GetAltBankHeight(mode) * AmdGpu::GetAltNumBanks(mode) / aspect};
    }
    const uint32_t pipes = AmdGpu::GetPipeCount(AmdGpu::GetPipeConfig(tile_mode));
    const uint32_t aspect = AmdGpu::GetMacrotileAspect(mode);
    // A larger aspect widens the tile and lowers it by the same factor, keeping its area. With 8
    // pipes, aspect 2, bank height 2 and 16 banks it is 128x128 texels.
    return {8 * pipes * aspect,
            8 * AmdGpu::GetBankHeight(mode) * AmdGpu::GetNumBanks(mode) / aspect};
}

// [alt][log2 samples][tile mode][log2 bits - 3], derived once from the tiling
// tables.
using MacroTileTable =
    std::array<std::array<std::array<std::array<MacroTileExtent, 5>, kTableTileModes>, 4>, 2>;

const MacroTileTable& MacroTiles() {
    // A function-local static is initialised once even when several threads make the first call,
    // and it is only read afterwards.
    static const MacroTileTable table = [] {
        MacroTileTable t{};
        for (uint32_t alt = 0; alt < 2; ++alt) {
            for (uint32_t s = 0; s < 4; ++s) {
                for (uint32_t mode = 0; mode < kTableTileModes; ++mode) {
                    for (uint32_t b = 0; b < 5; ++b) {
                        // The shifts are the inverse of BitsIndex and SamplesIndex; changing one
                        // side alone would make lookups read the wrong entry.
                        t[alt][s][mode][b] = ComputeMacroTileExtent(static_cast<TileMode>(mode),
                                                                    8u << b, 1u << s, alt != 0);
                    }
                }
            }
        }
        return t;
    }();
    return table;
}

} // namespace

// Reduces guest format pairs to those the surface format lookup is asked for. Constructors and
// Stop functions both go through it, so that they judge the same pair.
std::pair<DataFormat, NumberFormat> RemapFormat(DataFormat data, NumberFormat number) {
    NumberFormat n = number;
    switch (number) {
    case NumberFormat::Unorm:
        // Vulkan has no normalized formats with 32-bit components, so the raw bits are read as
        // integers.
        if (data == DataFormat::Format32 || data == DataFormat::Format32_32 ||
            data == DataFormat::Format32_32_32 || data == DataFormat::Format32_32_32_32) {
            n = NumberFormat::Uint;
        }
        break;
    case NumberFormat::Uscaled:
        n = NumberFormat::Uint;
        break;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        n = NumberFormat::Sint;
        break;
    case NumberFormat::Float:
        if (data == DataFormat::Format8) {
            n = NumberFormat::Uint;
        }
        break;
    case NumberFormat::Srgb:
        // These block formats have no sRGB variant in Vulkan.
        if (data == DataFormat::FormatBc4 || data == DataFormat::FormatBc5 ||
            data == DataFormat::FormatBc6) {
            n = NumberFormat::Unorm;
        }
        break;
    case NumberFormat::Ubnorm:
        n = NumberFormat::Unorm;
        break;
    default:
        break;
    }
    // The number format above was chosen from the original data format. This second step only
    // reverses the order of component sizes, so the bits per texel stay the same.
    DataFormat d = data;
    switch (data) {
    case DataFormat::Format11_11_10:
        d = DataFormat::Format10_11_11;
        break;
    case DataFormat::Format10_10_10_2:
        d = DataFormat::Format2_10_10_10;
        break;
    case DataFormat::Format5_5_5_1:
        d = DataFormat::Format1_5_5_5;
        break;
    default:
        break;
    }
    return {d, n};
}

// Accepts just the formats listed and stops on others. TextureDescriptorStop tests for the same
// three, so both lists must change together.
vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    default:
        UNREACHABLE_MSG("Unexpected depth format {}", vk::to_string(format));
    }
}

MacroTileExtent GetMacroTileExtents(TileMode tile_mode, uint32_t bits, uint32_t samples, bool alt) {
    ASSERT(samples < 9);
    const int s = SamplesIndex(samples);
    const int b = BitsIndex(bits);
    const auto mode = static_cast<uint32_t>(tile_mode);
    ASSERT(s >= 0 && b >= 0);
    // Modes past the table return a zero extent, which ImageSizeMacroTiled then asserts against.
    if (mode >= kTableTileModes) {
        return {};
    }
    return MacroTiles()[alt ? 1 : 0][s][mode][b];
}

// Pitch and height are in texels, or in blocks for compressed formats, and bits must not be zero.
// For 100x3 at 32 bits and one sample, the pitch is first aligned to 16, giving 112; 112 * 3 = 336
// is no multiple of 64, so it grows to 128 and the size is 1536 bytes.
MipSize ImageSizeLinearAligned(uint64_t pitch, uint64_t height, uint32_t bits, uint32_t samples) {
    const uint64_t bytes = (uint64_t{bits} + 7) / 8;
    const uint64_t pitch_align = std::max<uint64_t>(64 / bytes, 8);
    const uint64_t slice_align = std::max<uint64_t>(256 / bytes, 64);
    uint64_t p = AlignUp(pitch, pitch_align);
    // Ends within slice_align / pitch_align steps whatever the height.
    while ((p * height * samples) % slice_align != 0) {
        p += pitch_align;
    }
    return {p, height, (p * height * samples * bits + 7) / 8};
}

MipSize ImageSizeMicroTiled(uint64_t pitch, uint64_t height, uint32_t thickness, uint32_t bits,
                            uint32_t samples) {
    uint64_t p = AlignUp(pitch, 8);
    const uint64_t h = AlignUp(height, 8);
    uint64_t size = p * h * bits * samples / 8;
    // Whole 8x8 tiles are added to the pitch until a group of thickness slices fills a multiple of
    // 256 bytes. An 8x8 image at 8 bits and thickness 1 has 64 bytes and widens to a pitch of 32.
    // The returned size is that of one slice.
    while ((size * thickness) % 256 != 0) {
        p += 8;
        size = p * h * bits * samples / 8;
    }
    return {p, h, size};
}

MipSize ImageSizeMacroTiled(uint64_t pitch, uint64_t height, uint32_t thickness, uint32_t bits,
                            uint32_t samples, TileMode tile_mode, uint32_t mip, bool alt) {
    const MacroTileExtent tile = GetMacroTileExtents(tile_mode, bits, samples, alt);
    ASSERT(tile.width != 0 && tile.height != 0);
    // Mips smaller than one macro tile are laid out micro-tiled; mip 0 never is.
    if (mip != 0 && (pitch < tile.width || height < tile.height)) {
        return ImageSizeMicroTiled(pitch, height, thickness, bits, samples);
    }
    // Both directions are padded to whole macro tiles. With tiles of 128x64, a 1920x1080 image at
    // 32 bits and one sample becomes 1920x1088 and takes 8,355,840 bytes.
    const uint64_t p = AlignUp(pitch, tile.width);
    const uint64_t h = AlignUp(height, tile.height);
    return {p, h, (uint64_t{bits} * samples * p * h + 7) / 8};
}

// The constructor that calls this must return afterwards, because later steps would fill in a size
// again.
void ImageInfo::Refuse(std::string_view what) {
    LOG_ERROR("Render.Vulkan", "image at {:#x} ({}x{}x{}, {} layers, {} levels) refused: {}",
              guest_address, width, height, depth, layers, levels, what);
    MarkUnusable();
}

// These two values together mark a description as unusable; the other fields keep what was read.
void ImageInfo::MarkUnusable() {
    pixel_format = vk::Format::eUndefined;
    guest_size = 0;
}

// Lays out the levels one after another and sums them into guest_size. Format, bits, extents,
// pitch, array mode, tiling flags and guest samples must be set before the call. The size is
// cleared first, so each early return leaves an empty description.
void ImageInfo::UpdateSize() {
    guest_size = 0;
    // Without a format there is no texel size to lay out.
    if (pixel_format == vk::Format::eUndefined || bits_per_block == 0 ||
        bits_per_block == 0xFFFFFFFFu) {
        pixel_format = vk::Format::eUndefined;
        return;
    }
    // The limit also keeps the loop below within the mips array.
    if (levels == 0 || levels > kMaxMips) {
        Refuse("level count outside 1-16");
        return;
    }
    // Past what the GPU addresses and Vulkan creates: a garbage size from registers or a sharp.
    if (width > kMaxImageExtent || height > kMaxImageExtent || depth > kMaxImageExtent ||
        layers > kMaxImageExtent) {
        Refuse("extent past 16384");
        return;
    }
    const uint32_t thickness = AmdGpu::GetMicroTileThickness(AmdGpu::ArrayMode{array_mode});
    const bool macro = AmdGpu::IsMacroTiled(AmdGpu::ArrayMode{array_mode});
    uint64_t total = 0;
    for (uint32_t m = 0; m < levels; ++m) {
        // Rows are measured by the pitch, not the width, since guest memory includes the padding
        // between them.
        uint64_t w = pitch >> m;
        uint64_t h = height >> m;
        uint64_t d = depth >> m;
        // Compressed levels are laid out in 4x4 blocks, rounded up: 10 texels are 3 blocks.
        // Power-of-two padding follows in block units and makes that 4, so the order of the two
        // steps matters.
        if (IsBlockCompressed()) {
            w = (w + 3) / 4;
            h = (h + 3) / 4;
        }
        if (IsPow2Padded()) {
            w = std::bit_ceil(std::max<uint64_t>(w, 1));
            h = std::bit_ceil(std::max<uint64_t>(h, 1));
            d = std::bit_ceil(std::max<uint64_t>(d, 1));
        } else {
            w = std::max<uint64_t>(w, 1);
            h = std::max<uint64_t>(h, 1);
            d = std::max<uint64_t>(d, 1);
        }
        MipSize mip{};
        if (array_mode == 0) {
            UNREACHABLE_MSG("Unhandled array mode: ArrayLinearGeneral");
        } else if (array_mode == 1) {
            mip = ImageSizeLinearAligned(w, h, bits_per_block, guest_samples);
        } else {
            // Thick tile modes store slices in groups of thickness, so a depth of 5 at thickness 4
            // takes up 8 slices.
            d = AlignUp(d, thickness);
            if (macro) {
                // TextureDescriptorStop reports this combination in advance, as it does linear
                // general textures.
                ASSERT(!IsBlockCompressed());
                mip = ImageSizeMacroTiled(w, h, thickness, bits_per_block, guest_samples, tile_mode,
                                          m, alt_tiling);
            } else {
                mip = ImageSizeMicroTiled(w, h, thickness, bits_per_block, guest_samples);
            }
        }
        // Pitch and height go back from blocks to texels for the stored layout, with a minimum of
        // 32. The byte size was computed before and is not affected.
        if (IsBlockCompressed()) {
            mip.pitch = std::max<uint64_t>(mip.pitch * 4, 32);
            mip.height = std::max<uint64_t>(mip.height * 4, 32);
        }
        // A level holds all its layers before the next level starts. FindMipIn and FindLayerIn
        // rely on this when they divide a level's size by its layer count.
        const uint64_t size = d * layers * mip.size;
        // The level is tested alone first, then together with the levels before it; offsets are
        // stored in 32 bits, so neither may exceed them.
        if (size > std::numeric_limits<uint32_t>::max() ||
            total + size > std::numeric_limits<uint32_t>::max()) {
            Refuse("guest size does not fit 32 bits");
            return;
        }
        mips[m] = {static_cast<uint32_t>(size), static_cast<uint32_t>(mip.pitch),
                   static_cast<uint32_t>(mip.height), static_cast<uint32_t>(total)};
        total += size;
    }
    guest_size = static_cast<uint32_t>(total);
}

ImageInfo::ImageInfo(const DisplayBufferAttributes& attributes, uint64_t address) {
    switch (attributes.pixel_format) {
    case kDisplayA8R8G8B8Srgb:
    case kDisplayA8B8G8R8Srgb:
        pixel_format = vk::Format::eR8G8B8A8Srgb;
        break;
    case kDisplayA2R10G10B10:
    case kDisplayA2R10G10B10Srgb:
    case kDisplayA2R10G10B10Bt2020Pq:
        pixel_format = vk::Format::eA2B10G10R10UnormPack32;
        break;
    default:
        UNREACHABLE_MSG("Unknown format={}", attributes.pixel_format);
    }
    if (attributes.tiling_mode == 0) {
        flags |= Tiled;
        tile_mode = TileMode::Display2DThin;
    } else {
        tile_mode = TileMode::DisplayLinearAligned;
    }
    array_mode = ArrayModeOf(tile_mode);
    type = ImageType::Color2D;
    width = attributes.width;
    height = attributes.height;
    // Tiling mode 1 has rows exactly as long as the width. Otherwise they are padded to 128
    // texels, so a width of 1366 gets a pitch of 1408.
    pitch =
        attributes.tiling_mode == 1 ? width : static_cast<uint32_t>(AlignUp(uint64_t{width}, 128));
    bits_per_block = 32;
    guest_address = address;
    // UpdateSize raises an extent of zero to one texel and would give such a buffer a size, so it
    // is turned away here.
    if (width == 0 || height == 0) {
        Refuse("display buffer without an extent");
        return;
    }
    UpdateSize();
}

// Describes a colour target from its registers. The hint changes the visible width and height,
// while pitch and, for tiled surfaces, guest size come from the registers alone, so a tiled target
// keeps one size whatever the hint.
ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, uint32_t extent_hint) {
    tile_mode = buffer.IsLinearGeneral() ? TileMode::DisplayLinearGeneral
                                         : static_cast<TileMode>(buffer.TileModeIndex());
    // The mode must be known before its array mode is looked up.
    if (!KnownTileMode(tile_mode)) {
        Refuse("unknown tile mode");
        return;
    }
    array_mode = ArrayModeOf(tile_mode);
    if (!buffer.IsLinearGeneral() && IsTiledMode(tile_mode)) {
        flags |= Tiled;
    }
    const auto [data, number] = RemapFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data, number);
    bits_per_block = IsRealDataFormat(data) ? AmdGpu::NumBitsPerBlock(data) : 0;
    guest_samples = 1u << buffer.NumFragmentsLog2();
    samples = SampleCount(guest_samples);
    type = ImageType::Color2D;
    depth = 1;
    // The registers count 8x8 tiles minus one. A pitch field of 239 means 1920 texels, and a slice
    // field of 32639 means 32640 * 64 texels, which gives 1088 rows.
    const uint32_t register_pitch = (buffer.PitchTileMax() + 1) * 8;
    const uint64_t slice_texels = (uint64_t{buffer.SliceTileMax()} + 1) * 64;
    const auto buffer_height = static_cast<uint32_t>(slice_texels / register_pitch);
    // The hint packs the width in the low and the height in the high 16 bits, with 0 for no hint:
    // 0x04380780 is 1920x1080.
    if (extent_hint != 0) {
        width = extent_hint & 0xFFFF;
        height = extent_hint >> 16;
    } else {
        width = register_pitch;
        height = buffer_height;
    }
    pitch = register_pitch;
    // Layers are counted from slice 0 up to the last one in the view, not from the view's first
    // slice.
    layers = buffer.SliceMax() + 1;
    // The register holds the address in units of 256 bytes. An address of 0 means that the target
    // has no such metadata in use.
    cmask_address = buffer.FastClear() ? uint64_t{buffer.cmask} << 8 : 0;
    fmask_address = buffer.Compression() ? uint64_t{buffer.fmask} << 8 : 0;
    guest_address = buffer.Address();
    if (buffer.IsLinearGeneral()) {
        guest_address |= buffer.SliceStart() & 0xFF;
    }
    alt_tiling = gpu_neo_mode() && buffer.AltTiling();
    // An unbound or unknown format ends here without a log line, unlike a refusal.
    if (pixel_format == vk::Format::eUndefined || bits_per_block == 0) {
        pixel_format = vk::Format::eUndefined;
        return;
    }
    // A small pitch with a large slice gives a height no image can have.
    if (width > kMaxImageExtent || height > kMaxImageExtent) {
        Refuse("extent past 16384");
        return;
    }
    uint64_t size = 0;
    uint32_t mip_height = 0;
    // A tiled slice already includes its padding in the slice register. A linear one has to be
    // laid out from pitch and height.
    if (IsTiled()) {
        size = uint64_t{bits_per_block / 8} * slice_texels * guest_samples * layers;
        mip_height = buffer_height;
    } else {
        size = ImageSizeLinearAligned(pitch, height, bits_per_block, guest_samples).size * layers;
        mip_height = height;
    }
    if (size > std::numeric_limits<uint32_t>::max()) {
        Refuse("guest size does not fit 32 bits");
        return;
    }
    guest_size = static_cast<uint32_t>(size);
    mips[0] = {guest_size, pitch, mip_height, 0};
}

// Describes a depth target. Its guest size comes from the buffer's slice size and the given slice
// count, so the extent hint does not change it.
ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, uint32_t num_slices,
                     uint64_t htile_address_, uint32_t extent_hint, bool write_bases) {
    tile_mode = static_cast<TileMode>(buffer.TileModeIndex());
    if (!KnownTileMode(tile_mode)) {
        Refuse("unknown tile mode");
        return;
    }
    array_mode = ArrayModeOf(tile_mode);
    pixel_format = Vulkan::LiverpoolToVK::DepthFormat(buffer.ZFormat(), buffer.StencilFormat());
    type = ImageType::Color2D;
    flags = Tiled | Depth;
    if (buffer.StencilFormat() != 0) {
        flags |= Stencil;
    }
    guest_samples = 1u << buffer.NumSamplesLog2();
    samples = SampleCount(guest_samples);
    bits_per_block = buffer.ZFormat() == 3 ? 32 : 16;
    const uint32_t register_pitch = (buffer.PitchTileMax() + 1) * 8;
    const uint32_t buffer_height = (buffer.HeightTileMax() + 1) * 8;
    if (extent_hint != 0) {
        width = extent_hint & 0xFFFF;
        height = extent_hint >> 16;
    } else {
        width = register_pitch;
        height = buffer_height;
    }
    pitch = register_pitch;
    layers = num_slices;
    htile_address = buffer.TileSurfaceEnable() ? htile_address_ : 0;
    // The read and write bases can differ, and write_bases picks the same side for depth and
    // stencil. Both are registers in units of 256 bytes.
    guest_address = uint64_t{write_bases ? buffer.z_write_base : buffer.z_read_base} << 8;
    stencil_address = uint64_t{write_bases ? buffer.stencil_write_base : buffer.stencil_read_base}
                      << 8;
    stencil_size = pitch * height;
    // A Z format of 0 has no slice size: no depth target is bound.
    if (buffer.ZFormat() == 0) {
        pixel_format = vk::Format::eUndefined;
        return;
    }
    // The hint can name 65535 texels either way.
    if (width > kMaxImageExtent || height > kMaxImageExtent) {
        Refuse("extent past 16384");
        return;
    }
    const uint64_t size = buffer.GetDepthSliceSize() * layers;
    if (size > std::numeric_limits<uint32_t>::max()) {
        Refuse("guest size does not fit 32 bits");
        return;
    }
    guest_size = static_cast<uint32_t>(size);
    // The stored level keeps the register height even when the hint names a smaller one, because
    // the layout covers the padded surface.
    mips[0] = {guest_size, pitch, buffer_height, 0};
}

// Describes a sampled or storage texture. Fields are read first and judged afterwards: an invalid
// type or format ends quietly, and a bad sample count or size is refused with a log line.
ImageInfo::ImageInfo(const AmdGpu::ImageResource& image, const TextureUse& use) {
    tile_mode = static_cast<TileMode>(image.tiling_index());
    if (!KnownTileMode(tile_mode)) {
        Refuse("unknown tile mode");
        return;
    }
    array_mode = ArrayModeOf(tile_mode);
    const auto [data, number] = RemapFormat(image.data_format(), image.number_format());
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data, number);
    // The raw type is kept for the validity test below, since the folded type no longer tells
    // arrays, cubes and multisampling apart.
    const ImageType raw_type = image.type();
    type = BaseType(raw_type);
    if (type == ImageType::Color3D) {
        flags |= Volume;
    }
    if (IsTiledMode(tile_mode)) {
        flags |= Tiled;
    }
    if (image.pow2_pad()) {
        flags |= Pow2Padded;
    }
    if (IsBcFormat(image.data_format())) {
        flags |= BlockCompressed;
    }
    width = image.width();
    // A 1D image has one row whatever the height field holds; Vulkan refuses any other.
    height = type == ImageType::Color1D ? 1 : image.height();
    depth = type == ImageType::Color3D ? image.depth_field() + 1 : 1;
    pitch = image.pitch();
    // For multisampled images the last-level field holds log2 of the sample count instead: a value
    // of 2 means 4 samples and one level.
    levels = image.IsMsaa() ? 1 : image.last_level() + 1;
    layers = TextureLayers(image);
    const uint32_t sample_log2 = image.IsMsaa() ? image.last_level() : 0;
    // Exponents above 3 become 0 samples, which the check below refuses.
    guest_samples = sample_log2 < 4 ? 1u << sample_log2 : 0;
    samples = SampleCount(guest_samples);
    bits_per_block = IsRealDataFormat(data) ? AmdGpu::NumBitsPerBlock(data) : 0;
    guest_address = image.base_address();
    alt_tiling = gpu_neo_mode() && image.alt_tiling();
    if (!IsImageType(raw_type)) {
        pixel_format = vk::Format::eUndefined;
        return;
    }
    if (guest_samples == 0 || guest_samples > kMaxGuestSamples) {
        // Both counts are set to 1 so that a refused description still holds a valid sample count.
        guest_samples = samples = 1;
        Refuse("more than 8 samples");
        return;
    }
    // This return must come before the depth promotion, which stops on an undefined format.
    if (pixel_format == vk::Format::eUndefined) {
        return;
    }
    if (use.is_depth) {
        pixel_format = PromoteFormatToDepth(pixel_format);
        flags |= Depth;
    }
    alt_tile_bank = static_cast<uint8_t>(image.AltTileBank());
    UpdateSize();
    // A description that UpdateSize refused has size 0 and passes this test, so it is not logged
    // twice.
    if (guest_size > kMaxTextureBytes) {
        Refuse("texture larger than 512 MiB");
    }
}

// The format test runs both ways, so the answer does not depend on which of the two images asks.
bool ImageInfo::IsCompatible(const ImageInfo& other) const {
    return (IsVulkanFormatCompatible(pixel_format, other.pixel_format) ||
            IsVulkanFormatCompatible(other.pixel_format, pixel_format)) &&
           samples == other.samples && bits_per_block == other.bits_per_block;
}

// Finds the level of other that this single-level image occupies in guest memory, or -1. The
// address selects the level; pitch, extent and type must then agree.
int32_t ImageInfo::FindMipIn(const ImageInfo& other) const {
    if (!IsCompatible(other) || array_mode != other.array_mode || levels != 1 ||
        other.levels == 0) {
        return -1;
    }
    // Shifting by 2 turns texels into blocks, so a compressed image can be compared with an
    // uncompressed one whose texels are the size of its blocks.
    const uint32_t sh = IsBlockCompressed() ? 2 : 0;
    const uint32_t other_sh = other.IsBlockCompressed() ? 2 : 0;
    const uint32_t other_levels = std::min(other.levels, kMaxMips);
    for (uint32_t m = 0; m < other_levels; ++m) {
        const MipLayout& mip = other.mips[m];
        const uint64_t start = other.guest_address + mip.offset;
        if (guest_address < start || guest_address >= start + mip.size) {
            continue;
        }
        const uint32_t layer_size = other.layers ? mip.size / other.layers : 0;
        // The image has to begin at a layer boundary. In a level of 393216 bytes with 6 layers, an
        // offset of 131072 is the start of layer 2, while 4096 lies inside layer 0.
        if (layer_size == 0 || (guest_address - start) % layer_size != 0) {
            continue;
        }
        if ((pitch >> sh) != (mip.pitch >> other_sh)) {
            continue;
        }
        // The extent of other at level m, in blocks when it is compressed. A compressed width of
        // 1024 at level 2 is 1024 >> 4 = 64 blocks.
        const uint32_t ow = std::max(other.width >> std::min(other_sh + m, 31u), 1u);
        const uint32_t oh = std::max(other.height >> std::min(other_sh + m, 31u), 1u);
        if (ow != std::max(width >> sh, 1u) || oh != std::max(height >> sh, 1u)) {
            return -1;
        }
        // A 2D array may stand for a level of a volume when it has one layer for each slice: a
        // depth of 16 leaves 4 slices at level 2.
        if (other.type == ImageType::Color3D && type == ImageType::Color2D) {
            return layers == std::max(other.depth >> m, 1u) ? static_cast<int32_t>(m) : -1;
        }
        return type == other.type ? static_cast<int32_t>(m) : -1;
    }
    return -1;
}

// Finds where this image starts within the given level of other, counted in steps of its own guest
// size, or -1. A 65536-byte image that starts 196608 bytes into a level with layers of that size
// is layer 3.
int32_t ImageInfo::FindLayerIn(const ImageInfo& other, uint32_t mip) const {
    if (!IsCompatible(other) || type != other.type || mip >= kMaxMips) {
        return -1;
    }
    const uint32_t sh = IsBlockCompressed() ? 2 : 0;
    const uint32_t other_sh = other.IsBlockCompressed() ? 2 : 0;
    const MipLayout& layout = other.mips[mip];
    const uint32_t shift = std::min(other_sh + mip, 31u);
    // Extents and pitch are compared in blocks for compressed formats, as in FindMipIn.
    if (std::max(other.width >> shift, 1u) != std::max(width >> sh, 1u) ||
        std::max(other.height >> shift, 1u) != std::max(height >> sh, 1u) ||
        std::max(layout.pitch >> other_sh, 1u) != std::max(pitch >> sh, 1u)) {
        return -1;
    }
    // An empty or layerless description has no layer size to divide by.
    const uint32_t layer_size = other.layers ? layout.size / other.layers : 0;
    if (guest_size == 0 || layer_size == 0 || guest_size % layer_size != 0) {
        return -1;
    }
    const uint64_t distance = guest_address - (other.guest_address + layout.offset);
    if (distance % guest_size != 0) {
        return -1;
    }
    const uint64_t layer = distance / guest_size;
    // An address below the level's start wraps around to a huge unsigned distance. Guest sizes fit
    // 32 bits, so the quotient then lies beyond the int32 range and gives -1.
    return layer <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? static_cast<int32_t>(layer)
               : -1;
}

// Names what would keep the texture constructor from describing this resource, without running it.
// An empty answer covers usable descriptors and also those the constructor marks unusable by
// itself. The tests follow the constructor's order and have to change with it.
std::string TextureDescriptorStop(const AmdGpu::ImageResource& image, const TextureUse& use) {
    if (!IsKnownTileMode(image.tiling_index())) {
        return "unknown tile mode";
    }
    const auto [data, number] = RemapFormat(image.data_format(), image.number_format());
    const vk::Format format = Vulkan::LiverpoolToVK::LookupSurfaceFormat(data, number);
    // An invalid data format is no reason to stop, since the constructor leaves such a descriptor
    // undefined and returns.
    if (data != DataFormat::FormatInvalid && format == vk::Format::eUndefined) {
        return "unknown format pair";
    }
    // The constructor returns at this point, so the depth and layout tests below do not apply.
    if (format == vk::Format::eUndefined || !IsImageType(image.type())) {
        return {};
    }
    // More than 8 samples are refused by the constructor before it reaches depth promotion or
    // layout.
    if (image.IsMsaa() && image.last_level() > 3) {
        return {};
    }
    if (use.is_depth && format != vk::Format::eR16Unorm && format != vk::Format::eR32Uint &&
        format != vk::Format::eR32Sfloat) {
        return "format without a depth form";
    }
    const auto tile_mode = static_cast<TileMode>(image.tiling_index());
    const AmdGpu::ArrayMode array_mode = AmdGpu::GetArrayMode(tile_mode);
    // UpdateSize has no layout for this array mode and would stop there.
    if (array_mode == AmdGpu::ArrayMode::LinearGeneral) {
        return "linear general texture";
    }
    if (AmdGpu::IsMacroTiled(array_mode) && IsBcFormat(image.data_format())) {
        return "block-compressed macro-tiled texture";
    }
    return {};
}

std::string ColorBufferStop(const AmdGpu::ColorBuffer& buffer) {
    // A linear general buffer ignores its tile mode index, so the index is tested only for the
    // others.
    if (!buffer.IsLinearGeneral() && !IsKnownTileMode(buffer.TileModeIndex())) {
        return "unknown tile mode";
    }
    const auto [data, number] = RemapFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
    const vk::Format format = Vulkan::LiverpoolToVK::LookupSurfaceFormat(data, number);
    if (data != DataFormat::FormatInvalid && format == vk::Format::eUndefined) {
        return "unknown format pair";
    }
    return {};
}

std::string DepthBufferStop(const AmdGpu::DepthBuffer& buffer) {
    if (!IsKnownTileMode(buffer.TileModeIndex())) {
        return "unknown tile mode";
    }
    // Depth and stencil formats are valid only as a pair, so both must match in the same row.
    for (const auto& row : Vulkan::LiverpoolToVK::DepthFormatTable()) {
        if (row.z_format == buffer.ZFormat() && row.stencil_format == buffer.StencilFormat()) {
            return {};
        }
    }
    return "unknown depth format pair";
}

// Accepts the same formats as the display constructor, which stops on others; a format added to
// one switch belongs in both.
std::string DisplayBufferStop(const DisplayBufferAttributes& attributes) {
    switch (attributes.pixel_format) {
    case kDisplayA8R8G8B8Srgb:
    case kDisplayA8B8G8R8Srgb:
    case kDisplayA2R10G10B10:
    case kDisplayA2R10G10B10Srgb:
    case kDisplayA2R10G10B10Bt2020Pq:
        return {};
    default:
        return "unknown display format";
    }
}

} // namespace VideoCore

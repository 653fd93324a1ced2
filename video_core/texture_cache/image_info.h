#pragma once
// What a guest image is: where it lies in guest memory, how its texels are laid
// out there (pitch, tiling, per-mip offsets), and the Vulkan image that mirrors
// it. Built from a texture descriptor, a colour or depth target's registers, or
// a display buffer. Guest words are untrusted: a description that cannot be
// sized (no format, no extent, no type, or more bytes than the size field
// holds) is refused with one error line and left unusable, so that its caller
// binds a null image.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <vulkan/vulkan.hpp>

#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {
struct ColorBuffer;
struct DepthBuffer;
} // namespace AmdGpu

namespace VideoCore {

// Attributes of a registered display buffer.
struct DisplayBufferAttributes {
    uint32_t pixel_format = 0; // 0x80000000 "A8R8G8B8Srgb", ...
    uint32_t tiling_mode = 0;  // 0 tiled, 1 linear
    uint32_t width = 0;
    uint32_t height = 0;
};

inline constexpr uint32_t kDisplayA8R8G8B8Srgb = 0x80000000;
inline constexpr uint32_t kDisplayA8B8G8R8Srgb = 0x80002200;
inline constexpr uint32_t kDisplayA2R10G10B10 = 0x88060000;
inline constexpr uint32_t kDisplayA2R10G10B10Srgb = 0x88000000;
inline constexpr uint32_t kDisplayA2R10G10B10Bt2020Pq = 0x88740000;
inline constexpr uint32_t kDisplayA16R16G16B16Float = 0xC1060000;

// How the shader uses a texture.
struct TextureUse {
    bool is_depth = false; // read as depth
    bool is_array = false; // accessed as an array
    bool is_written = false;
};

enum ImageInfoFlags : uint32_t {
    Volume = 0x1,
    Tiled = 0x2,
    Pow2Padded = 0x4,
    BlockCompressed = 0x8,
    Depth = 0x10,
    Stencil = 0x20,
};

struct MipLayout {
    uint32_t size = 0; // bytes over all layers and depth slices
    uint32_t pitch = 0;
    uint32_t height = 0;
    uint32_t offset = 0; // from guest_address
};

inline constexpr uint32_t kMaxMips = 16;
// The largest width, height, depth or layer count an image may have.
inline constexpr uint32_t kMaxImageExtent = 16384;
// The most guest bytes one texture descriptor may make an image of: a garbage T# asking for
// gigabytes would stall the command processor for its upload.
inline constexpr uint32_t kMaxTextureBytes = 512u << 20;

struct ImageInfo {
    ImageInfo() = default;
    ImageInfo(const DisplayBufferAttributes& attributes, uint64_t address);
    ImageInfo(const AmdGpu::ColorBuffer& buffer, uint32_t extent_hint);
    ImageInfo(const AmdGpu::DepthBuffer& buffer, uint32_t num_slices, uint64_t htile_address,
              uint32_t extent_hint, bool write_bases);
    ImageInfo(const AmdGpu::ImageResource& image, const TextureUse& use);

    // Fills the first `levels` mips and guest_size; refuses (see IsUsable) a
    // description without a format or extent, or whose bytes overflow.
    void UpdateSize();

    // Compatible formats either way, equal samples and bits per block.
    bool IsCompatible(const ImageInfo& other) const;
    // The mip of `other` this single-level image is, or -1.
    int32_t FindMipIn(const ImageInfo& other) const;
    // The layer of `other`'s mip that this image is, or -1.
    int32_t FindLayerIn(const ImageInfo& other, uint32_t mip) const;

    // False for a refused description, or one with an empty extent (a zero half
    // of an extent hint, no slices): callers bind a null image instead.
    bool IsUsable() const {
        return pixel_format != vk::Format::eUndefined && width != 0 && height != 0 && depth != 0 &&
               layers != 0 && levels != 0;
    }
    bool IsDepth() const { return flags & Depth; }
    bool HasStencil() const { return flags & Stencil; }
    bool IsTiled() const { return flags & Tiled; }
    bool IsBlockCompressed() const { return flags & BlockCompressed; }
    bool IsVolume() const { return flags & Volume; }
    bool IsPow2Padded() const { return flags & Pow2Padded; }

    uint64_t cmask_address = 0;
    uint64_t fmask_address = 0;
    uint64_t htile_address = 0;
    uint32_t htile_clear_value = 0xFFFFFFFF;
    uint32_t flags = 0;
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    uint32_t levels = 1;
    uint32_t layers = 1;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
    uint32_t bits_per_block = 0;
    uint32_t samples = 1;
    uint32_t guest_samples = 1;
    uint32_t pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    uint32_t array_mode = 1;
    std::array<MipLayout, kMaxMips> mips{};
    uint64_t guest_address = 0;
    uint32_t guest_size = 0;
    uint8_t alt_tile_bank = 0;
    bool alt_tiling = false;
    uint64_t stencil_address = 0;
    uint32_t stencil_size = 0;

    // Logs why and marks the description unusable.
    void Refuse(std::string_view what);
    // The same without the line: the caller has said it once.
    void MarkUnusable();
};

// The data and number format of a descriptor or colour target as the format
// table reads them.
std::pair<AmdGpu::DataFormat, AmdGpu::NumberFormat> RemapFormat(AmdGpu::DataFormat data,
                                                                AmdGpu::NumberFormat number);
// R16 unorm to D16, R32 uint and float to D32 float; anything else stops.
vk::Format PromoteFormatToDepth(vk::Format format);

struct MacroTileExtent {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const MacroTileExtent&) const = default;
};
// Macro-tile extent in texels; (0, 0) for a tile mode that is not macro tiled.
MacroTileExtent GetMacroTileExtents(AmdGpu::TileMode tile_mode, uint32_t bits, uint32_t samples,
                                    bool alt);

struct MipSize {
    uint64_t pitch = 0;
    uint64_t height = 0;
    uint64_t size = 0;
};
MipSize ImageSizeLinearAligned(uint64_t pitch, uint64_t height, uint32_t bits, uint32_t samples);
MipSize ImageSizeMicroTiled(uint64_t pitch, uint64_t height, uint32_t thickness, uint32_t bits,
                            uint32_t samples);
MipSize ImageSizeMacroTiled(uint64_t pitch, uint64_t height, uint32_t thickness, uint32_t bits,
                            uint32_t samples, AmdGpu::TileMode tile_mode, uint32_t mip, bool alt);

// Why building a description from these words would end the process (one of
// its stops), or empty when it builds or is refused. Lets callers that feed
// raw guest words (the fuzz target) keep running.
std::string TextureDescriptorStop(const AmdGpu::ImageResource& image, const TextureUse& use);
std::string ColorBufferStop(const AmdGpu::ColorBuffer& buffer);
std::string DepthBufferStop(const AmdGpu::DepthBuffer& buffer);
std::string DisplayBufferStop(const DisplayBufferAttributes& attributes);

} // namespace VideoCore

// The surface-format and depth-format tables, and the lookup grid derived from
// the first.
#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using F = vk::Format;
using Feat = vk::FormatFeatureFlagBits2;

// The common base of the masks below. A feature added here is then demanded of the host for each
// row of the surface table.
constexpr vk::FormatFeatureFlags2 kSampledTransfer =
    Feat::eSampledImage | Feat::eTransferSrc | Feat::eTransferDst;
// A: every use (texture, storage, vertex fetch, render target).
constexpr vk::FormatFeatureFlags2 kAll =
    kSampledTransfer | Feat::eStorageImage | Feat::eVertexBuffer | Feat::eColorAttachment |
    Feat::eStorageReadWithoutFormat | Feat::eStorageWriteWithoutFormat;
// B: textures and vertex fetch only.
constexpr vk::FormatFeatureFlags2 kVertex = kSampledTransfer | Feat::eVertexBuffer;
// C: textures and render targets (the sRGB formats).
constexpr vk::FormatFeatureFlags2 kColor = kSampledTransfer | Feat::eColorAttachment;
// D: textures only.
constexpr vk::FormatFeatureFlags2 kSampled = kSampledTransfer;
// E: A without vertex fetch (the 16-bit packed formats).
constexpr vk::FormatFeatureFlags2 kNoVertex = kAll & ~vk::FormatFeatureFlags2(Feat::eVertexBuffer);

// These pin the masks to exact bits, so an edit to one of them fails the build until its value is
// changed too. For kAll, sampled 0x1, storage 0x2, vertex 0x40, colour attachment 0x80, transfer
// 0xC000 and the two format-less storage bits 31 and 32 add up to 0x18000C0C3. The cast is 64 bits
// wide because bit 32 would not fit in less.
static_assert(static_cast<uint64_t>(kAll) == 0x18000C0C3ull);
// Here 0xC001 for sampling and transfer plus 0x40 for vertex fetch gives 0xC041.
static_assert(static_cast<uint64_t>(kVertex) == 0xC041ull);
static_assert(static_cast<uint64_t>(kColor) == 0xC081ull);
static_assert(static_cast<uint64_t>(kSampled) == 0xC001ull);
static_assert(static_cast<uint64_t>(kNoVertex) == 0x18000C083ull);

using D = DataFormat;
using N = NumberFormat;

// By data format, then number format.
constexpr SurfaceFormatInfo kSurfaceFormats[] = {
    {D::FormatInvalid, N::Unorm, F::eUndefined, kAll},
    {D::FormatInvalid, N::Snorm, F::eUndefined, kAll},
    {D::FormatInvalid, N::Uscaled, F::eUndefined, kVertex},
    {D::FormatInvalid, N::Sscaled, F::eUndefined, kVertex},
    {D::FormatInvalid, N::Uint, F::eUndefined, kAll},
    {D::FormatInvalid, N::Sint, F::eUndefined, kAll},
    {D::FormatInvalid, N::SnormNz, F::eUndefined, kVertex},
    {D::FormatInvalid, N::Float, F::eUndefined, kAll},
    {D::FormatInvalid, N::Srgb, F::eUndefined, kColor},
    {D::FormatInvalid, N::Ubnorm, F::eUndefined, kSampled},
    {D::FormatInvalid, N::UbnormNz, F::eUndefined, kSampled},
    {D::FormatInvalid, N::Ubint, F::eUndefined, kSampled},
    {D::FormatInvalid, N::Unscaled, F::eUndefined, kSampled},

    {D::Format8, N::Unorm, F::eR8Unorm, kAll},
    {D::Format8, N::Snorm, F::eR8Snorm, kAll},
    {D::Format8, N::Uint, F::eR8Uint, kAll},
    {D::Format8, N::Sint, F::eR8Sint, kAll},
    {D::Format8, N::Srgb, F::eR8Srgb, kColor},

    {D::Format16, N::Unorm, F::eR16Unorm, kAll},
    {D::Format16, N::Snorm, F::eR16Snorm, kAll},
    {D::Format16, N::Uint, F::eR16Uint, kAll},
    {D::Format16, N::Sint, F::eR16Sint, kAll},
    {D::Format16, N::Float, F::eR16Sfloat, kAll},

    {D::Format8_8, N::Unorm, F::eR8G8Unorm, kAll},
    {D::Format8_8, N::Snorm, F::eR8G8Snorm, kAll},
    {D::Format8_8, N::Uint, F::eR8G8Uint, kAll},
    {D::Format8_8, N::Sint, F::eR8G8Sint, kAll},
    {D::Format8_8, N::Srgb, F::eR8G8Srgb, kColor},

    {D::Format32, N::Uint, F::eR32Uint, kAll},
    {D::Format32, N::Sint, F::eR32Sint, kAll},
    {D::Format32, N::Float, F::eR32Sfloat, kAll},

    {D::Format16_16, N::Unorm, F::eR16G16Unorm, kAll},
    {D::Format16_16, N::Snorm, F::eR16G16Snorm, kAll},
    {D::Format16_16, N::Uint, F::eR16G16Uint, kAll},
    {D::Format16_16, N::Sint, F::eR16G16Sint, kAll},
    {D::Format16_16, N::Float, F::eR16G16Sfloat, kAll},

    {D::Format10_11_11, N::Float, F::eB10G11R11UfloatPack32, kAll},

    {D::Format2_10_10_10, N::Unorm, F::eA2B10G10R10UnormPack32, kAll},
    {D::Format2_10_10_10, N::Snorm, F::eA2B10G10R10SnormPack32, kAll},
    {D::Format2_10_10_10, N::Uint, F::eA2B10G10R10UintPack32, kAll},
    {D::Format2_10_10_10, N::Sint, F::eA2B10G10R10SintPack32, kAll},

    {D::Format8_8_8_8, N::Unorm, F::eR8G8B8A8Unorm, kAll},
    {D::Format8_8_8_8, N::Snorm, F::eR8G8B8A8Snorm, kAll},
    {D::Format8_8_8_8, N::Uint, F::eR8G8B8A8Uint, kAll},
    {D::Format8_8_8_8, N::Sint, F::eR8G8B8A8Sint, kAll},
    {D::Format8_8_8_8, N::Srgb, F::eR8G8B8A8Srgb, kColor},

    {D::Format32_32, N::Uint, F::eR32G32Uint, kAll},
    {D::Format32_32, N::Sint, F::eR32G32Sint, kAll},
    {D::Format32_32, N::Float, F::eR32G32Sfloat, kAll},

    {D::Format16_16_16_16, N::Unorm, F::eR16G16B16A16Unorm, kAll},
    {D::Format16_16_16_16, N::Snorm, F::eR16G16B16A16Snorm, kAll},
    {D::Format16_16_16_16, N::Uint, F::eR16G16B16A16Uint, kAll},
    {D::Format16_16_16_16, N::Sint, F::eR16G16B16A16Sint, kAll},
    {D::Format16_16_16_16, N::SnormNz, F::eR16G16B16A16Snorm, kVertex},
    {D::Format16_16_16_16, N::Float, F::eR16G16B16A16Sfloat, kAll},

    {D::Format32_32_32, N::Uint, F::eR32G32B32Uint, kVertex},
    {D::Format32_32_32, N::Sint, F::eR32G32B32Sint, kVertex},
    {D::Format32_32_32, N::Float, F::eR32G32B32Sfloat, kVertex},

    {D::Format32_32_32_32, N::Uint, F::eR32G32B32A32Uint, kAll},
    {D::Format32_32_32_32, N::Sint, F::eR32G32B32A32Sint, kAll},
    {D::Format32_32_32_32, N::Float, F::eR32G32B32A32Sfloat, kAll},

    {D::Format5_6_5, N::Unorm, F::eR5G6B5UnormPack16, kNoVertex},
    {D::Format1_5_5_5, N::Unorm, F::eA1R5G5B5UnormPack16, kNoVertex},
    {D::Format5_5_5_1, N::Unorm, F::eR5G5B5A1UnormPack16, kNoVertex},
    {D::Format4_4_4_4, N::Unorm, F::eB4G4R4A4UnormPack16, kNoVertex},

    {D::Format5_9_9_9, N::Float, F::eE5B9G9R9UfloatPack32, kSampled},

    {D::FormatBc1, N::Unorm, F::eBc1RgbaUnormBlock, kSampled},
    {D::FormatBc1, N::Srgb, F::eBc1RgbaSrgbBlock, kSampled},
    {D::FormatBc2, N::Unorm, F::eBc2UnormBlock, kSampled},
    {D::FormatBc2, N::Srgb, F::eBc2SrgbBlock, kSampled},
    {D::FormatBc3, N::Unorm, F::eBc3UnormBlock, kSampled},
    {D::FormatBc3, N::Srgb, F::eBc3SrgbBlock, kSampled},
    {D::FormatBc4, N::Unorm, F::eBc4UnormBlock, kSampled},
    {D::FormatBc4, N::Snorm, F::eBc4SnormBlock, kSampled},
    {D::FormatBc5, N::Unorm, F::eBc5UnormBlock, kSampled},
    {D::FormatBc5, N::Snorm, F::eBc5SnormBlock, kSampled},
    {D::FormatBc6, N::Unorm, F::eBc6HUfloatBlock, kSampled},
    {D::FormatBc6, N::Snorm, F::eBc6HSfloatBlock, kSampled},
    {D::FormatBc7, N::Unorm, F::eBc7UnormBlock, kSampled},
    {D::FormatBc7, N::Srgb, F::eBc7SrgbBlock, kSampled},
};
// Guards against a row lost or added by accident; a deliberate change to the table has to change
// this count as well.
static_assert(std::size(kSurfaceFormats) == 80);

// The depth rows ask for attachment use only; sampling and transfer are not part of what this
// table demands.
constexpr vk::FormatFeatureFlags2 kDepthStencil = Feat::eDepthStencilAttachment;

// Covers depth 0, 1 and 3, each with and without stencil. The pair 0, 0 has a row of its own so
// that an unbound depth target yields UNDEFINED instead of stopping DepthFormat.
constexpr DepthFormatInfo kDepthFormats[] = {
    {0, 0, F::eUndefined, kDepthStencil},
    // Stencil without depth: no stencil-only format is universally supported.
    {0, 1, F::eD32SfloatS8Uint, kDepthStencil},
    {1, 0, F::eD16Unorm, kDepthStencil},
    {1, 1, F::eD16UnormS8Uint, kDepthStencil},
    {3, 0, F::eD32Sfloat, kDepthStencil},
    {3, 1, F::eD32SfloatS8Uint, kDepthStencil},
};

// The sizes match the limits the header gives callers: data formats below 64 and number formats
// below 16. A table row outside them would index past the array during constant evaluation and so
// fail to compile.
constexpr uint32_t kGridDataFormats = 64;
constexpr uint32_t kGridNumberFormats = 16;
using SurfaceGrid = std::array<std::array<vk::Format, kGridNumberFormats>, kGridDataFormats>;

// Filled at compile time, so it is complete before any conversion and needs no lock.
constexpr SurfaceGrid BuildSurfaceFormatLookup() {
    SurfaceGrid grid{};
    for (auto& row : grid) {
        // Marks each cell as having no row. LookupSurfaceFormat hands this value out, and
        // SurfaceFormat recognizes an unknown pair by it.
        row.fill(F::eUndefined);
    }
    // Only the Vulkan format goes into the grid; the feature flags stay in the table. If two rows
    // named the same pair the later one would win silently, so pairs have to stay unique.
    for (const SurfaceFormatInfo& info : kSurfaceFormats) {
        grid[static_cast<uint32_t>(info.data_format)][static_cast<uint32_t>(info.number_format)] =
            info.vk_format;
    }
    return grid;
}

// Being constexpr, the variable forces the builder to run in the compiler, which also makes a bad
// row a build error.
constexpr SurfaceGrid kSurfaceGrid = BuildSurfaceFormatLookup();

} // namespace

// The span points at a constant with static storage, so it stays valid for the whole run. The
// FormatInvalid rows are included, so whoever walks the table meets UNDEFINED entries.
std::span<const SurfaceFormatInfo> SurfaceFormatTable() {
    return kSurfaceFormats;
}

std::span<const DepthFormatInfo> DepthFormatTable() {
    return kDepthFormats;
}

vk::Format LookupSurfaceFormat(DataFormat data_format, NumberFormat number_format) {
    // Converting to unsigned first means one upper-bound test per index is enough, since a
    // negative value would turn into a huge one.
    const uint32_t d = static_cast<uint32_t>(data_format);
    const uint32_t n = static_cast<uint32_t>(number_format);
    // Descriptor fields cannot exceed the grid, but an unmasked caller must not
    // read past it.
    if (d >= kGridDataFormats || n >= kGridNumberFormats) [[unlikely]] {
        // Gives the same answer as a pair without a row, so callers have a single case to handle.
        return F::eUndefined;
    }
    // A plain array read: Format8 with Srgb gives eR8Srgb, while Format8 with Float has no row and
    // gives UNDEFINED.
    return kSurfaceGrid[d][n];
}

vk::Format SurfaceFormat(DataFormat data_format, NumberFormat number_format) {
    const vk::Format format = LookupSurfaceFormat(data_format, number_format);
    // FormatInvalid is exempt because UNDEFINED is its proper result. For a real format UNDEFINED
    // means no row: Format32_32_32 with Unorm stops here. Values outside the grid also come back
    // as UNDEFINED and so stop too.
    ASSERT_MSG(data_format == DataFormat::FormatInvalid || format != F::eUndefined,
               "Unknown data_format={} and num_format={}", static_cast<uint32_t>(data_format),
               static_cast<uint32_t>(number_format));
    return format;
}

// Searches the six rows in order for an exact match of both fields. The pairs 0, 1 and 3, 1 both
// give eD32SfloatS8Uint, so the result alone does not tell whether the guest has depth.
vk::Format DepthFormat(uint32_t z_format, uint32_t stencil_format) {
    for (const DepthFormatInfo& info : kDepthFormats) {
        if (info.z_format == z_format && info.stencil_format == stencil_format) {
            return info.vk_format;
        }
    }
    // Reached when no row matches, for instance with z_format 2 or a stencil_format above 1.
    ASSERT_MSG(false, "Unknown z_format={} and stencil_format={}", z_format, stencil_format);
    return F::eUndefined;
}

} // namespace Vulkan::LiverpoolToVK

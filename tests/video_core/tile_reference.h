#pragma once
// A CPU model of the GCN tiling addresses, written for the tests on their own:
// it reads the AmdGpu tables directly and shares nothing with the tile
// manager's shader generator, so the two can be held against each other.
// Elements are walked in the linear order the tile manager uses (mips one
// after another, slices of rows of pitch elements).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "video_core/amdgpu/tiling.h"
#include "video_core/texture_cache/image_info.h"

namespace TileReference {

struct Case {
    uint32_t bits = 32;
    uint32_t samples = 1;
    uint32_t micro_mode = 1;
    uint32_t thickness = 1;
    uint32_t array_mode = 2;
    bool macro = false;
    uint32_t pipes = 2;
    uint32_t pipe_config = 0;
    uint32_t bank_width = 1;
    uint32_t bank_height = 1;
    uint32_t banks = 2;
    uint32_t aspect = 1;
    uint32_t tile_split = 256;
    uint32_t swizzle = 0;
    // The micro tile's index bits, lowest first: axis ('x', 'y', 'z'; '-' a zero bit) and bit.
    std::vector<std::pair<char, unsigned>> pattern;
};

inline std::string MicroPattern(const Case& c);

inline void ParsePattern(Case& c) {
    std::istringstream words{MicroPattern(c)};
    std::string word;
    c.pattern.clear();
    while (words >> word) {
        c.pattern.emplace_back(word[0], word[0] == '-' ? 0u : unsigned(word[1] - '0'));
    }
}

inline Case CaseOf(const VideoCore::ImageInfo& info) {
    Case c;
    const AmdGpu::TileMode mode = info.tile_mode;
    const auto array = AmdGpu::ArrayMode{info.array_mode};
    c.bits = info.bits_per_block;
    c.samples = info.samples;
    c.micro_mode = static_cast<uint32_t>(AmdGpu::GetMicroTileMode(mode));
    c.thickness = AmdGpu::GetMicroTileThickness(array);
    c.array_mode = info.array_mode;
    c.macro = AmdGpu::IsMacroTiled(array);
    c.swizzle = info.alt_tile_bank;
    if (c.macro) {
        const auto m = AmdGpu::CalculateMacrotileMode(mode, c.bits, c.samples);
        c.pipe_config = static_cast<uint32_t>(AmdGpu::GetPipeConfig(mode));
        c.pipes = AmdGpu::GetPipeCount(AmdGpu::GetPipeConfig(mode));
        c.bank_width = AmdGpu::GetBankWidth(m);
        c.bank_height = AmdGpu::GetBankHeight(m);
        c.banks = AmdGpu::GetNumBanks(m);
        c.aspect = AmdGpu::GetMacrotileAspect(m);
        c.tile_split = AmdGpu::GetTileSplitBytes(mode, array, AmdGpu::GetMicroTileMode(mode), c.bits);
    }
    ParsePattern(c);
    return c;
}

// The bit order of a micro tile, lowest index bit first; "-" is a zero bit.
inline std::string MicroPattern(const Case& c) {
    std::string pattern;
    if (c.micro_mode == 0) {
        switch (c.bits) {
        case 8: pattern = "x0 x1 x2 y1 y0 y2"; break;
        case 16: pattern = "x0 x1 x2 y0 y1 y2"; break;
        case 32: pattern = "x0 x1 y0 x2 y1 y2"; break;
        case 64: pattern = "x0 y0 x1 x2 y1 y2"; break;
        case 128: pattern = "y0 x0 x1 x2 y1 y2"; break;
        default: pattern = ""; break;
        }
        return pattern;
    }
    if (c.micro_mode == 1 || c.micro_mode == 2) {
        return "x0 y0 x1 y1 x2 y2";
    }
    switch (c.bits) {
    case 8:
    case 16: pattern = "x0 y0 x1 y1 z0 z1 x2 y2"; break;
    case 32: pattern = "x0 y0 x1 z0 y1 z1 x2 y2"; break;
    case 96: pattern = "- - - - - - x2 y2"; break;
    default: pattern = "x0 y0 z0 x1 y1 z1 x2 y2"; break;
    }
    if (c.thickness == 8) {
        pattern += " z2";
    }
    return pattern;
}

inline uint64_t PixelIndex(const Case& c, uint64_t x, uint64_t y, uint64_t z) {
    uint64_t index = 0;
    for (size_t position = 0; position < c.pattern.size(); ++position) {
        const auto [axis_name, bit] = c.pattern[position];
        if (axis_name == '-') {
            continue;
        }
        const uint64_t axis = axis_name == 'x' ? x : axis_name == 'y' ? y : z;
        index |= ((axis >> bit) & 1) << position;
    }
    return index;
}

inline uint64_t InTileOffset(const Case& c, uint64_t index) {
    if (c.micro_mode == 2) {
        return index * c.bits * c.samples / 8;
    }
    return index * c.bits / 8;
}

// `extra` bytes into the element: a word of an element that may straddle a
// 256-byte or tile-split boundary is placed on its own.
inline uint64_t MicroAddress(const Case& c, uint64_t x, uint64_t y, uint64_t slice, uint64_t p,
                             uint64_t h, uint64_t extra = 0) {
    const uint64_t slice_bytes = (p * h * c.thickness * c.bits * c.samples + 7) / 8;
    const uint64_t tile_bytes = 64ull * c.thickness * c.bits * c.samples / 8;
    const uint64_t tiles_before = (y / 8) * (p / 8) + x / 8;
    return (slice / c.thickness) * slice_bytes + tiles_before * tile_bytes +
           InTileOffset(c, PixelIndex(c, x, y, slice)) + extra;
}

inline uint64_t Bit(uint64_t value, unsigned bit) {
    return (value >> bit) & 1;
}

inline uint64_t MacroAddress(const Case& c, uint64_t x, uint64_t y, uint64_t slice, uint64_t p,
                             uint64_t h, uint64_t extra = 0) {
    uint64_t element = InTileOffset(c, PixelIndex(c, x, y, slice)) + extra;
    uint64_t tile_bytes = 64ull * c.thickness * c.bits * c.samples / 8;
    uint64_t slices_per_tile = 1;
    uint64_t split_slice = 0;
    if (tile_bytes > c.tile_split && c.thickness == 1) {
        slices_per_tile = tile_bytes / c.tile_split;
        split_slice = element / c.tile_split;
        element %= c.tile_split;
        tile_bytes = c.tile_split;
    }
    const uint64_t pipe_bits = std::bit_width(c.pipes) - 1;
    const uint64_t bank_bits = std::bit_width(c.banks) - 1;
    const uint64_t mt_w = 8ull * c.bank_width * c.pipes * c.aspect;
    const uint64_t mt_h = 8ull * c.bank_height * c.banks / c.aspect;
    const uint64_t mt_bytes = tile_bytes * (mt_w / 8) * (mt_h / 8) / (c.pipes * c.banks);
    const uint64_t per_row = p / mt_w;
    const uint64_t slice_bytes = per_row * (h / mt_h) * mt_bytes;
    const uint64_t total = slice_bytes * (split_slice + slices_per_tile * (slice / c.thickness)) +
                           ((y / mt_h) * per_row + x / mt_w) * mt_bytes + element +
                           (((y / 8) % c.bank_height) * c.bank_width +
                            ((x / 8) / c.pipes) % c.bank_width) *
                               tile_bytes;
    const bool prt = c.array_mode == 5 || c.array_mode == 6 || c.array_mode == 9 ||
                     c.array_mode == 10 || c.array_mode == 11 || c.array_mode == 15;
    if (prt) {
        x %= mt_w;
        y %= mt_h;
    }
    const bool three_d = c.array_mode >= 12 && c.array_mode <= 14;
    const uint64_t tile_slice = slice / c.thickness;

    uint64_t pipe = 0;
    {
        const uint64_t tx = x / 8, ty = y / 8;
        if (c.pipe_config == 0) {
            pipe = Bit(tx, 0) ^ Bit(ty, 0);
        } else if (c.pipe_config == 10) {
            pipe = (Bit(tx, 1) ^ Bit(ty, 0) ^ Bit(tx, 2)) | (Bit(tx, 0) ^ Bit(ty, 1)) << 1 |
                   (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
        } else if (c.pipe_config == 12) {
            pipe = (Bit(tx, 0) ^ Bit(ty, 0) ^ Bit(tx, 1)) | (Bit(tx, 1) ^ Bit(ty, 1)) << 1 |
                   (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
        }
        if (three_d) {
            pipe ^= (std::max<uint64_t>(1, c.pipes / 2 - 1) * tile_slice) & (c.pipes - 1);
        }
    }
    uint64_t bank = 0;
    {
        const uint64_t tx = (x / 8) / (c.bank_width * c.pipes);
        const uint64_t ty = (y / 8) / c.bank_height;
        const auto xb = [&](unsigned i) { return Bit(tx, i - 3); };
        const auto yb = [&](unsigned i) { return Bit(ty, i - 3); };
        switch (c.banks) {
        case 16:
            bank = (xb(3) ^ yb(6)) | (xb(4) ^ yb(5) ^ yb(6)) << 1 | (xb(5) ^ yb(4)) << 2 |
                   (xb(6) ^ yb(3)) << 3;
            break;
        case 8:
            bank = (xb(3) ^ yb(5)) | (xb(4) ^ yb(4) ^ yb(5)) << 1 | (xb(5) ^ yb(3)) << 2;
            break;
        case 4:
            bank = (xb(3) ^ yb(4)) | (xb(4) ^ yb(3)) << 1;
            break;
        default:
            bank = xb(3) ^ yb(3);
            break;
        }
        uint64_t slice_rotation = 0;
        if (c.array_mode == 4 || c.array_mode == 7 || c.array_mode == 8) {
            slice_rotation = (c.banks / 2 - 1) * tile_slice;
        } else if (three_d) {
            slice_rotation = std::max<uint64_t>(1, c.pipes / 2 - 1) * tile_slice / c.pipes;
        }
        uint64_t split_rotation = 0;
        if (c.array_mode == 4 || c.array_mode == 6 || c.array_mode == 11 || c.array_mode == 12) {
            split_rotation = (c.banks / 2 + 1) * split_slice;
        }
        bank = ((bank ^ (c.swizzle + slice_rotation)) ^ split_rotation) & (c.banks - 1);
    }
    return (total & 255) | pipe << 8 | bank << (8 + pipe_bits) |
           (total >> 8) << (8 + pipe_bits + bank_bits);
}

// Byte address of element (x, y, slice) of a p x h mip.
inline uint64_t Address(const Case& c, uint64_t x, uint64_t y, uint64_t slice, uint64_t p,
                        uint64_t h, uint64_t extra = 0) {
    if (c.macro) {
        const uint64_t mt_w = 8ull * c.bank_width * c.pipes * c.aspect;
        const uint64_t mt_h = 8ull * c.bank_height * c.banks / c.aspect;
        // A mip under one macro tile lies micro-tiled.
        if (p >= mt_w && h >= mt_h && p % mt_w == 0 && h % mt_h == 0) {
            return MacroAddress(c, x, y, slice, p, h, extra);
        }
    }
    return MicroAddress(c, x, y, slice, p, h, extra);
}

// A tiled guest image of the format in the tile mode; a thick array mode makes
// it a volume of `slices` slices, others an array of `slices` layers.
inline VideoCore::ImageInfo TiledImageInfo(AmdGpu::TileMode mode, vk::Format format,
                                           uint32_t bits, uint32_t width, uint32_t height,
                                           uint32_t slices, uint32_t levels, bool compressed = false) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.bits_per_block = bits;
    info.tile_mode = mode;
    info.array_mode = static_cast<uint32_t>(AmdGpu::GetArrayMode(mode));
    info.flags = VideoCore::Tiled | (compressed ? VideoCore::BlockCompressed : 0u);
    const bool thick = AmdGpu::GetMicroTileThickness(AmdGpu::ArrayMode{info.array_mode}) > 1;
    info.type = thick ? AmdGpu::ImageType::Color3D : AmdGpu::ImageType::Color2D;
    if (thick) {
        info.flags |= VideoCore::Volume;
        info.depth = slices;
    } else {
        info.layers = slices;
    }
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.levels = levels;
    info.UpdateSize();
    return info;
}

// One chunk that moves between the layouts: `bytes` bytes at `linear` in the
// linear layout and at `tiled` in the guest layout.
struct Chunk {
    uint64_t linear;
    uint64_t tiled;
    uint32_t bytes;
};

// Every chunk of the first num_mips mips. A 96-bit element is three 32-bit
// elements of a surface three times as wide, except in the thin micro tile
// mode, where its words are placed one by one.
inline std::vector<Chunk> Chunks(const VideoCore::ImageInfo& info, uint32_t num_mips) {
    const Case c = CaseOf(info);
    const uint32_t element_bytes = c.bits / 8;
    const bool expanded = c.bits == 96 && c.micro_mode != 1;
    Case narrow = c;
    narrow.bits = 32;
    ParsePattern(narrow);
    std::vector<Chunk> chunks;
    uint64_t linear = 0;
    for (uint32_t m = 0; m < num_mips; ++m) {
        const VideoCore::MipLayout& mip = info.mips[m];
        uint64_t p = mip.pitch, h = mip.height;
        if (info.IsBlockCompressed()) {
            p = std::max<uint64_t>(1, (p + 3) / 4);
            h = std::max<uint64_t>(1, (h + 3) / 4);
        }
        const uint64_t count = mip.size / element_bytes;
        for (uint64_t t = 0; t < count; ++t) {
            const uint64_t x = t % p, y = (t / p) % h, slice = t / (p * h);
            if (expanded) {
                for (uint64_t k = 0; k < 3; ++k) {
                    chunks.push_back({linear + t * 12 + k * 4,
                                      mip.offset + Address(narrow, 3 * x + k, y, slice, 3 * p, h),
                                      4});
                }
            } else if (c.bits == 96) {
                // 12-byte elements cross 256-byte and tile-split boundaries: by words.
                for (uint64_t k = 0; k < 3; ++k) {
                    chunks.push_back({linear + t * 12 + k * 4,
                                      mip.offset + Address(c, x, y, slice, p, h, k * 4), 4});
                }
            } else {
                chunks.push_back(
                    {linear + t * element_bytes, mip.offset + Address(c, x, y, slice, p, h),
                     element_bytes});
            }
        }
        linear += mip.size;
    }
    return chunks;
}

// The linear bytes of the first num_mips mips of tiled guest bytes.
inline std::vector<uint8_t> Detile(const VideoCore::ImageInfo& info, uint32_t num_mips,
                                   const std::vector<uint8_t>& tiled) {
    uint64_t linear_size = 0;
    for (uint32_t m = 0; m < num_mips; ++m) {
        linear_size += info.mips[m].size;
    }
    std::vector<uint8_t> linear(linear_size);
    for (const Chunk& chunk : Chunks(info, num_mips)) {
        if (chunk.tiled + chunk.bytes > tiled.size()) {
            continue; // outside the guest bytes: the bijection test reports it
        }
        std::memcpy(linear.data() + chunk.linear, tiled.data() + chunk.tiled, chunk.bytes);
    }
    return linear;
}

} // namespace TileReference

/*
 * Rebuilds the buffer, image and sampler descriptors ("sharps") a shader uses from its bindings.
 * Each descriptor dword comes either from the stage's flat buffer, at a recorded location, or from
 * a literal in the binding, as a bit mask selects. The stage's words come from the calling
 * thread's snapshot table when it has an entry for that Info, otherwise from the Info itself.
 * After assembly, the binding's pattern adjusts the dwords. Buffers and images that do not resolve
 * or fail a check become null descriptors, while samplers fall back to zero words.
 */
#include "shader_recompiler/sharp_readers.h"

#include "shader_recompiler/info.h"

namespace Shader {

namespace {

constexpr uint32_t kBufferTypeLimit = 0x40000000; // dword 3 bits 30-31 must be 0
constexpr uint8_t kPatternOrDword1 = 1;
constexpr uint8_t kPatternCodeRelative = 2;
constexpr uint8_t kPatternCubeAsArray = 3;
constexpr uint32_t kImageTypeBit = 0x80000000;
constexpr uint32_t kImageType2DArray = 13;
constexpr uint32_t kSliceMask = 0x1FFF;
constexpr uint32_t kAnisoRatioMask = 0x7u << 9;
constexpr uint32_t kAnisoThresholdMask = 0x7u << 16;
constexpr uint32_t kClampMask = 0x1FF;

// One table per thread: a snapshot entered on one thread is not found by readers on another.
thread_local StageSnapshotTable t_snapshots;

struct StageWords {
    std::span<const uint32_t> flat_buffer;
    uint64_t code_address;
};

// Flat buffer and code address are taken from the same source, never mixed. The result only
// borrows the words, so their owner must outlive it.
StageWords WordsOf(const Info& info) {
    if (const StageRegisterSnapshot* snapshot = FindStageSnapshot(info)) {
        return {{snapshot->flat_buffer, snapshot->flat_buffer_count}, snapshot->code_address};
    }
    return {info.flat_buffer, info.pgm_base};
}

// True when none of the first N locations is unresolved and each one the mask selects lies
// inside the flat buffer (which may be shorter than the shader expects when it is stale).
template <size_t N, size_t M>
bool LocationsResolved(const std::array<uint16_t, M>& locations, uint8_t mask,
                       std::span<const uint32_t> flat_buffer) {
    bool resolved = true;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        resolved &= locations[i] != kNoSharpLocation &&
                    (((mask >> i) & 1) == 0 || locations[i] < flat_buffer.size());
    }
    return resolved;
}

// Has no bounds check of its own, so LocationsResolved must have passed for the same N, mask and
// buffer. Elements of out from N on are left alone.
template <size_t N, size_t M, size_t D>
void AssembleDwords(const std::array<uint32_t, D>& literal,
                    const std::array<uint16_t, M>& locations, uint8_t mask,
                    std::span<const uint32_t> flat_buffer, std::array<uint32_t, D>& out) {
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        out[i] = (mask >> i) & 1 ? flat_buffer[locations[i]] : literal[i];
    }
}

} // namespace

StageSnapshotTable& CurrentStageSnapshots() {
    return t_snapshots;
}

// Matches by the address of the Info, not its contents, so a copy of an Info finds nothing. The
// first matching entry wins.
const StageRegisterSnapshot* FindStageSnapshot(const Info& info) {
    const StageSnapshotTable& table = t_snapshots;
    // Keeps the loop inside the table even if count exceeds its capacity.
    const uint32_t count = table.count < kMaxStageSnapshots ? table.count : kMaxStageSnapshots;
#pragma GCC unroll 6
    for (uint32_t i = 0; i < count; ++i) {
        if (table.entries[i].info == &info) {
            return &table.entries[i];
        }
    }
    return nullptr;
}

// An empty optional means there is no snapshot, which differs from a snapshot holding zero user
// data words.
std::optional<std::span<const uint32_t>> FindSnapshotUserData(const Info& info) {
    if (const StageRegisterSnapshot* snapshot = FindStageSnapshot(info)) {
        return std::span<const uint32_t>{snapshot->user_data, snapshot->user_data_count};
    }
    return std::nullopt;
}

std::array<uint32_t, 4> GetBufferSharp(const BufferBinding& binding, const Info& info) {
    const StageWords words = WordsOf(info);
    if (!LocationsResolved<4>(binding.sharp_locations, binding.location_mask,
                              words.flat_buffer)) {
        return kNullBufferSharp;
    }
    // Dwords in scalars, not an array in memory: the base arithmetic below reads them back.
    const uint32_t* const flat = words.flat_buffer.data();
    const auto dword = [&](size_t i) {
        return (binding.location_mask >> i) & 1 ? flat[binding.sharp_locations[i]]
                                                 : binding.sharp_dwords[i];
    };
    uint32_t d0 = dword(0);
    uint32_t d1 = dword(1);
    const uint32_t d2 = dword(2);
    const uint32_t d3 = dword(3);
    if (binding.address_pattern == kPatternOrDword1) {
        d1 |= binding.pattern_value;
    } else if (binding.address_pattern == kPatternCodeRelative) {
        // The base is 40 bits: dword 0 and the low byte of dword 1.
        const uint64_t base = d0 | (uint64_t{d1 & 0xFF} << 32);
        // The carry out of dword 0 has to reach the high byte: base 0x12FFFFF000 plus code address
        // 0x2000 is 0x1300001000, giving d0 = 0x00001000 and a low byte of 0x13 in d1. The 40-bit
        // mask stops a larger sum from spilling into the upper 24 bits of d1, which are kept.
        const uint64_t moved = (base + words.code_address) & ((uint64_t{1} << 40) - 1);
        d0 = static_cast<uint32_t>(moved);
        d1 = (d1 & ~0xFFu) | static_cast<uint32_t>(moved >> 32);
    }
    if (d3 >= kBufferTypeLimit) {
        return kNullBufferSharp;
    }
    return {d0, d1, d2, d3};
}

// Gives the raw eight dwords, without the pattern, type and depth checks of GetImageSharp. On
// false, out is not written.
bool ResolveImageSharpWords(const ImageBinding& binding, std::span<const uint32_t> flat_buffer,
                            std::array<uint32_t, 8>& out) {
    if (!LocationsResolved<8>(binding.sharp_locations, binding.location_mask, flat_buffer)) {
        return false;
    }
    AssembleDwords<8>(binding.sharp_dwords, binding.sharp_locations, binding.location_mask,
                      flat_buffer, out);
    return true;
}

std::array<uint32_t, 8> GetImageSharp(const ImageBinding& binding, const Info& info) {
    const StageWords words = WordsOf(info);
    const std::array<uint32_t, 8>& null_image =
        binding.is_depth ? kNullDepthImageSharp : kNullImageSharp;
    // Zeroed because the short form fills only dwords 0-3 and derives dword 4; 5-7 stay zero.
    std::array<uint32_t, 8> sharp{};
    if (binding.is_r128) {
        if (!LocationsResolved<4>(binding.sharp_locations, binding.location_mask,
                                  words.flat_buffer)) {
            return null_image;
        }
        // Dword 4 is then built from the low 14 bits of dword 2, moved up to bits 13-26: a field
        // of 255 becomes 0x1FE000.
        AssembleDwords<4>(binding.sharp_dwords, binding.sharp_locations, binding.location_mask,
                          words.flat_buffer, sharp);
        // The short form has no pitch: it is the width.
        sharp[4] = (sharp[2] << 13) & 0x07FFE000;
    } else if (!ResolveImageSharpWords(binding, words.flat_buffer, sharp)) {
        return null_image;
    }
    if (binding.address_pattern == kPatternCubeAsArray) {
        // Six faces per cube slice.
        sharp[3] = (sharp[3] & 0x0FFFFFFF) | (kImageType2DArray << 28);
        // The field holds the last index, not a count: last cube 1 means two cubes, so 1 * 6 + 5 =
        // 11 is the last of 12 faces. The mask keeps the result in 13 bits.
        const uint32_t last_slice = sharp[4] & kSliceMask;
        sharp[4] = (sharp[4] & ~kSliceMask) | ((last_slice * 6 + 5) & kSliceMask);
    } else if (!(sharp[3] & kImageTypeBit)) {
        // Image types have the top bit of dword 3 set. The cube branch needs no such check, as
        // type 13 sets that bit itself.
        return null_image;
    }
    if (binding.is_depth) {
        const uint32_t data_format = (sharp[1] >> 20) & 0x3F;
        // A depth binding accepts only data formats 2 and 4; anything else reads as the null depth
        // image.
        if (data_format != 2 && data_format != 4) {
            return kNullDepthImageSharp;
        }
    }
    return sharp;
}

// Unresolved locations do not return early: the words stay zero and the pattern below still
// applies, so pattern 6 then yields 0x12 in dword 0.
std::array<uint32_t, 4> GetSamplerSharp(const SamplerBinding& binding, const Info& info) {
    const StageWords words = WordsOf(info);
    std::array<uint32_t, 4> sharp{};
    if (LocationsResolved<4>(binding.sharp_locations, binding.location_mask,
                             words.flat_buffer)) {
        AssembleDwords<4>(binding.sharp_dwords, binding.sharp_locations, binding.location_mask,
                          words.flat_buffer, sharp);
    }
    switch (binding.sampler_pattern) {
    case 4: {
        // No anisotropy for an image with a single mip level; a word past the flat buffer
        // reads as 0.
        const uint32_t image_word = binding.pattern_location < words.flat_buffer.size()
                                        ? words.flat_buffer[binding.pattern_location]
                                        : 0;
        // Tests bits 12-19 of the image word. The 0 used for a location past the buffer therefore
        // also clears the ratio.
        if (((image_word >> 12) & 0xFF) == 0) {
            sharp[0] &= ~kAnisoRatioMask;
        }
        break;
    }
    case 5:
        sharp[0] &= ~kClampMask;
        break;
    case 6:
        // 0x12 is binary 000 010 010: the two lower 3-bit clamp fields become 2 and the third 0.
        sharp[0] = (sharp[0] & ~kClampMask) | 0x12;
        break;
    case 7:
        // Unlike pattern 4, this does not look at the image and clears the threshold as well.
        sharp[0] &= ~(kAnisoRatioMask | kAnisoThresholdMask);
        break;
    default:
        break;
    }
    return sharp;
}

} // namespace Shader

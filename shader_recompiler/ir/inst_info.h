#pragma once
#include <bit>
#include <cstdint>

namespace Shader::IR {

// The option word of a buffer load, store or atomic, kept in the
// instruction's flags. The translator fills it; the passes read it back.
// Plain bits so Inst::Flags<> can copy it; value-initialise it ({}) to clear.
struct BufferInstInfo {
    uint32_t idxen : 1;
    uint32_t offen : 1;
    uint32_t offset : 12;
    uint32_t slc : 1;
    uint32_t glc : 1;
    uint32_t typed : 1;
    uint32_t dfmt : 4;
    uint32_t nfmt : 3;
    uint32_t reserved : 8;

    constexpr uint32_t Raw() const {
        return std::bit_cast<uint32_t>(*this);
    }
};
static_assert(sizeof(BufferInstInfo) == 4);

// The option word of an image instruction, kept in the instruction's flags.
struct ImageInstInfo {
    uint32_t compare : 1;
    uint32_t bias : 1;
    uint32_t lod_clamp : 1;
    uint32_t level_zero : 1;
    uint32_t lod : 1;
    uint32_t offsets : 1;
    uint32_t gather_component : 2;
    uint32_t derivatives : 1;
    uint32_t array : 1;
    uint32_t unnormalized : 1;
    uint32_t gather : 1;
    uint32_t r128 : 1;
    uint32_t reserved : 3;
    uint32_t pc_low : 16;

    constexpr uint32_t Raw() const {
        return std::bit_cast<uint32_t>(*this);
    }
};
static_assert(sizeof(ImageInstInfo) == 4);

} // namespace Shader::IR

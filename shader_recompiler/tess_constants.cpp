// The tessellation constants of a tessellation stage, read from guest memory through the
// recompiler's guest-memory queries (so it sits above the front end, not in the IR library).
#include <array>
#include <cstdint>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/frontend/guest_memory.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/sharp_readers.h"

namespace Shader {

namespace {

// A 64-bit value held in two consecutive words, masked to its address bits.
uint64_t AddressAt(const uint32_t* words, uint32_t index, unsigned bits) {
    const uint64_t value = words[index] | (uint64_t{words[index + 1]} << 32);
    return value & ((uint64_t{1} << bits) - 1);
}

// The addresses come from the game's user data and tables: each read must lie in mapped guest
// memory, or the recompile stops naming the shader instead of faulting.
void ReadMappedGuest(const Info& info, uint64_t address, void* out, uint64_t size,
                     const char* what) {
    ASSERT_MSG(GuestMappedBytes(address, size) == size,
               "Shader {:#x}: the tessellation constants' {} at {:#x} is not in mapped guest "
               "memory",
               info.pgm_hash, what, address);
    ReadGuestBytes(address, out, size);
}

} // namespace

std::array<uint32_t, 9> ReadTessConstantBuffer(const Info& info) {
    ASSERT(info.tess_constants_location >= 0);
    const auto location = static_cast<uint32_t>(info.tess_constants_location);
    const std::span<const uint32_t> user_data =
        FindSnapshotUserData(info).value_or(info.user_data);
    // Word indices come from the shader's own code: both words of a pair must lie in the
    // user data before they are read.
    const bool in_table = info.tess_constants_table != kTessConstantsInUserData;
    const uint32_t first_word = in_table ? info.tess_constants_table : location;
    ASSERT_MSG(uint64_t{first_word} + 1 < user_data.size(),
               "tessellation constants address at user-data word {} of {}", first_word,
               user_data.size());
    std::array<uint32_t, 2> sharp_words;
    const uint32_t* words = user_data.data();
    uint32_t index = location;
    if (in_table) {
        const uint64_t table = AddressAt(words, info.tess_constants_table, 48);
        ReadMappedGuest(info, table + uint64_t{location} * 4, sharp_words.data(), 8, "V#");
        words = sharp_words.data();
        index = 0;
    }
    std::array<uint32_t, 9> out;
    ReadMappedGuest(info, AddressAt(words, index, 40), out.data(), sizeof(out), "buffer");
    return out;
}

} // namespace Shader

#pragma once
// A 5-byte rel32 jump or call written over guest code, the rest of the replaced bytes no-ops:
// how both the instruction rewrite and the game patches redirect a site.
#include <cstdint>
#include <cstring>

inline constexpr uint8_t kCallRel32 = 0xE8;
inline constexpr uint8_t kJmpRel32 = 0xE9;
inline constexpr uint8_t kNop = 0x90;

inline bool fits_rel32(int64_t distance) {
    return distance >= INT32_MIN && distance <= INT32_MAX;
}

// False, and nothing written, when the target is out of rel32 reach. length >= 5.
inline bool write_rel32_branch(uint8_t* site, const void* target, uint8_t opcode, size_t length) {
    const int64_t distance = reinterpret_cast<intptr_t>(target) -
                             reinterpret_cast<intptr_t>(site + 5);
    if (!fits_rel32(distance)) {
        return false;
    }
    const int32_t displacement = static_cast<int32_t>(distance);
    site[0] = opcode;
    std::memcpy(site + 1, &displacement, sizeof(displacement));
    std::memset(site + 5, kNop, length - 5);
    return true;
}

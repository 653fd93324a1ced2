#pragma once
// The user-data set: SET_SH_REG of a few values inside one graphics stage's user-data registers.
// Nearly every packet between two draws is one, so the walk applies it without the general path.
#include <cstdint>

#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

// Whether SH registers [offset, offset + count) lie inside one graphics stage's 16 user-data
// registers (each stage's block is 0x40 registers; its user data start at 0x0C).
constexpr bool InsideUserData(uint32_t offset, uint32_t count) {
    constexpr uint32_t kStageBlock = 0x40;
    constexpr uint32_t kUserDataFirst = 0x0C;
    constexpr uint32_t kUserDataCount = 16;
    const uint32_t within = offset % kStageBlock;
    return offset < 6 * kStageBlock && within >= kUserDataFirst &&
           within + count <= kUserDataFirst + kUserDataCount;
}

// Applies a SET_SH_REG packet whose values all land in one stage's user data (values written,
// their block marked, the serial left alone); false, applying nothing, for any other packet.
// The walk and the general set path both apply user data through it. User data of a stage
// never cross a 32-register block.
[[gnu::always_inline]] inline bool ApplyUserDataSet(Liverpool::Regs& regs,
                                                     const uint32_t* packet, uint32_t body_dwords,
                                                     Liverpool::RegBlockChanges* changes) {
    constexpr uint32_t kShFirst = 0x2C00;
    // An empty body has no offset word to read.
    if (body_dwords < 2) {
        return false;
    }
    const uint32_t offset = packet[1] & 0xFFFF;
    const uint32_t count = body_dwords - 1;
    if (!InsideUserData(offset, count)) {
        return false;
    }
    uint32_t* target = regs.reg_array.data() + kShFirst + offset;
    for (uint32_t i = 0; i < count; ++i) {
        target[i] = packet[2 + i];
    }
    if (changes != nullptr) {
        changes->blocks[(kShFirst + offset) / 32] = true;
    }
    return true;
}

} // namespace AmdGpu

#pragma once
// One small read-only buffer of a stage copied into the constant ring when its draw was queued.
#include <cstdint>

namespace Vulkan {

struct ConstantUpload {
    // Buffer resource index in the stage.
    uint32_t index = 0;
    uint32_t length = 0;
    // Offset in the ring (position modulo the ring size).
    uint64_t ring_offset = 0;
    // 0 for host bytes (the flattened user data).
    uint64_t guest_address = 0;
};
static_assert(sizeof(ConstantUpload) == 24);

} // namespace Vulkan

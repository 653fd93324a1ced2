#pragma once
// What a pipeline hands from stage to stage while its modules are emitted, and the push-constant
// block all its stages share.
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Shader {

namespace Backend {

struct Bindings {
    uint32_t unified = 0;   // next descriptor binding
    uint32_t buffer = 0;    // next buffer index (also its offset byte in the push data)
    uint32_t user_data = 0; // user-data registers given out so far
};

} // namespace Backend

// The push-constant block of a pipeline, byte for byte as the shaders declare it.
struct PushData {
    float xoffset = 0;
    float yoffset = 0;
    float xscale = 0;
    float yscale = 0;
    std::array<uint32_t, 16> ud_regs{};
    // Byte n: the offset of buffer n inside its aligned binding.
    std::array<uint8_t, 40> buf_offsets{};
};

static_assert(std::is_trivially_copyable_v<PushData>);
static_assert(sizeof(PushData) == 120);
static_assert(offsetof(PushData, ud_regs) == 16);
static_assert(offsetof(PushData, buf_offsets) == 80);

} // namespace Shader

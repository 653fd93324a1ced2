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

// Where buffer n (below kBufferWindows) lies inside its binding: its first byte and how many
// bytes it holds. Reads at or past `size` give zero, whatever the binding holds beyond.
struct BufferWindow {
    uint32_t offset = 0;
    uint32_t size = 0;
    bool operator==(const BufferWindow&) const = default;
};

inline constexpr uint32_t kBufferWindows = 16;
// The push data every device takes, and the one with buffer windows.
inline constexpr uint32_t kPushDataNarrowSize = 120;
inline constexpr uint32_t kPushDataWideSize = 256;

// The push-constant block of a pipeline, byte for byte as the shaders declare it. Devices
// without buffer windows see its first 120 bytes only.
struct PushData {
    float xoffset = 0;
    float yoffset = 0;
    float xscale = 0;
    float yscale = 0;
    std::array<uint32_t, 16> ud_regs{};
    // Byte n: the offset of buffer n inside its aligned binding.
    std::array<uint8_t, 40> buf_offsets{};
    uint32_t pad[2] = {};
    std::array<BufferWindow, kBufferWindows> buf_windows{};
};

static_assert(std::is_trivially_copyable_v<PushData>);
static_assert(sizeof(PushData) == kPushDataWideSize);
static_assert(offsetof(PushData, ud_regs) == 16);
static_assert(offsetof(PushData, buf_offsets) == 80);
static_assert(offsetof(PushData, buf_windows) == 128);

// The bytes of PushData a pipeline of this profile pushes.
inline uint32_t PushDataSize(bool buffer_windows) {
    return buffer_windows ? kPushDataWideSize : kPushDataNarrowSize;
}

} // namespace Shader

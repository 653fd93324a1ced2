#pragma once
// What the draw-recording benchmark's rows share: the pass and scene sizes and the lavapipe
// instance.
#include <cstdint>

namespace Vulkan {
class Instance;
}

namespace DrawRecordBench {

// Draws recorded per pass: begin, kDrawsPerPass draws, end.
inline constexpr uint32_t kDrawsPerPass = 1000;
// The colour target's side, the textures' side, and how many of each binding a draw makes.
inline constexpr uint32_t kSide = 64;
inline constexpr uint32_t kTextureSide = 16;
inline constexpr uint32_t kStreams = 2;
inline constexpr uint32_t kTextures = 2;

// Lavapipe, validation off; made on first use and kept for the process.
Vulkan::Instance& TheInstance();

} // namespace DrawRecordBench

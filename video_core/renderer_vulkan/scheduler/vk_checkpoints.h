#pragma once
// The process-wide ring of GPU checkpoints: what was being recorded when the
// GPU passed a checkpoint, printed after a device loss or hang.
#include <cstdint>
#include <source_location>
#include <string_view>

namespace Vulkan {

// The shaders whose commands the calling thread is recording (a draw's two
// stages, or a dispatch's shader and 0); copied into every checkpoint.
struct CurrentShaders {
    uint64_t a = 0;
    uint64_t b = 0;
};
CurrentShaders& ThreadCurrentShaders();

inline constexpr uint64_t kCheckpointRingSize = 65536;

// The next checkpoint number (the first is 1), its entry filled from `where`
// (null: no location) and the thread's current shaders.
uint64_t AllocateCheckpoint(const std::source_location* where);
// One line on standard output for a checkpoint the driver reported.
void PrintCheckpoint(std::string_view label, uint64_t number);

} // namespace Vulkan

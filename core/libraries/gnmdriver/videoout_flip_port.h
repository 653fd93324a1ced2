#pragma once
// The two VideoOut calls of the end-of-pipe flip. Tests may put a port of their own in their
// place; without one the VideoOut library answers.
#include <cstdint>

namespace Libraries::GnmDriver {

inline constexpr int32_t kVideoOutErrorNoPort = static_cast<int32_t>(0x8029000B);

// Asks for a flip of display buffer `index` when the GPU raises GfxFlip; 0 or VideoOut's code.
int32_t VideoOutSubmitEopFlip(uint32_t handle, uint32_t index, uint32_t flip_mode,
                              int64_t flip_arg);
// Stores the guest address of the port's 16 buffer labels; 16 or VideoOut's code.
int32_t VideoOutGetBufferLabelAddress(uint32_t handle, uint64_t* label_array);

// A port that tests put in place of the library; null restores the library's own calls.
struct VideoOutFlipPort {
    int32_t (*submit_eop_flip)(uint32_t handle, uint32_t index, uint32_t flip_mode,
                               int64_t flip_arg);
    int32_t (*get_buffer_label_address)(uint32_t handle, uint64_t* label_array);
};
void SetVideoOutFlipPortForTesting(const VideoOutFlipPort* port);

} // namespace Libraries::GnmDriver

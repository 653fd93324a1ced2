#pragma once
// The two VideoOut calls of the end-of-pipe flip, through a port that whoever starts the GPU
// attaches (tests attach their own). GnmDriver does not link VideoOut: without a port both calls
// answer 0x8029000B (no open port) and say once that none is attached.
#include <cstdint>

namespace Libraries::GnmDriver {

inline constexpr int32_t kVideoOutErrorNoPort = static_cast<int32_t>(0x8029000B);

// Asks for a flip of display buffer `index` when the GPU raises GfxFlip; 0 or VideoOut's code.
int32_t VideoOutSubmitEopFlip(uint32_t handle, uint32_t index, uint32_t flip_mode,
                              int64_t flip_arg);
// Stores the guest address of the port's 16 buffer labels; 16 or VideoOut's code.
int32_t VideoOutGetBufferLabelAddress(uint32_t handle, uint64_t* label_array);

struct VideoOutFlipPort {
    int32_t (*submit_eop_flip)(uint32_t handle, uint32_t index, uint32_t flip_mode,
                               int64_t flip_arg);
    int32_t (*get_buffer_label_address)(uint32_t handle, uint64_t* label_array);
};
// Attaches the port; null detaches it.
void SetVideoOutFlipPort(const VideoOutFlipPort* port);

} // namespace Libraries::GnmDriver

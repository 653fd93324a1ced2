#include "core/libraries/gnmdriver/videoout_flip_port.h"

#include <atomic>

#include "core/libraries/videoout/video_out.h"

namespace Libraries::GnmDriver {
namespace {

std::atomic<const VideoOutFlipPort*> g_port{nullptr};

} // namespace

int32_t VideoOutSubmitEopFlip(uint32_t handle, uint32_t index, uint32_t flip_mode,
                              int64_t flip_arg) {
    if (const VideoOutFlipPort* port = g_port.load(std::memory_order_acquire)) {
        return port->submit_eop_flip(handle, index, flip_mode, flip_arg);
    }
    return VideoOut::sceVideoOutSubmitEopFlip(static_cast<int32_t>(handle), index, flip_mode,
                                              flip_arg, nullptr);
}

int32_t VideoOutGetBufferLabelAddress(uint32_t handle, uint64_t* label_array) {
    if (const VideoOutFlipPort* port = g_port.load(std::memory_order_acquire)) {
        return port->get_buffer_label_address(handle, label_array);
    }
    uintptr_t address = 0;
    const int32_t result =
        VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<int32_t>(handle), &address);
    if (label_array != nullptr) {
        *label_array = address;
    }
    return result;
}

void SetVideoOutFlipPortForTesting(const VideoOutFlipPort* port) {
    g_port.store(port, std::memory_order_release);
}

} // namespace Libraries::GnmDriver

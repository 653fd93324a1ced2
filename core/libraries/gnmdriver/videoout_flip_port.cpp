/*
 * Passes the end-of-pipe flip calls to whichever port is attached and returns the port's own
 * answer. The pointer is published with release and read with acquire, so a caller sees the fields
 * filled in before attaching. Only the pointer is kept, so the port must outlive its calls.
 */
#include "core/libraries/gnmdriver/videoout_flip_port.h"

#include <atomic>
#include <mutex>

#include "common/gpu_log.h"

namespace Libraries::GnmDriver {
namespace {

std::atomic<const VideoOutFlipPort*> g_port{nullptr};

void ReportNoPort(const char* call) {
    // Both calls share this flag: whichever fails first is named, and the other then stays silent.
    static std::once_flag once;
    std::call_once(once, [call] {
        LOG_ERROR("Lib.GnmDriver",
                  "{}: no VideoOut port is attached to GnmDriver: answering 0x8029000B", call);
    });
}

} // namespace

int32_t VideoOutSubmitEopFlip(uint32_t handle, uint32_t index, uint32_t flip_mode,
                              int64_t flip_arg) {
    if (const VideoOutFlipPort* port = g_port.load(std::memory_order_acquire)) {
        return port->submit_eop_flip(handle, index, flip_mode, flip_arg);
    }
    ReportNoPort("sceVideoOutSubmitEopFlip");
    return kVideoOutErrorNoPort;
}

int32_t VideoOutGetBufferLabelAddress(uint32_t handle, uint64_t* label_array) {
    if (const VideoOutFlipPort* port = g_port.load(std::memory_order_acquire)) {
        return port->get_buffer_label_address(handle, label_array);
    }
    ReportNoPort("sceVideoOutGetBufferLabelAddress");
    return kVideoOutErrorNoPort;
}

void SetVideoOutFlipPort(const VideoOutFlipPort* port) {
    g_port.store(port, std::memory_order_release);
}

} // namespace Libraries::GnmDriver

/*
 * Forwards two VideoOut calls through an atomically held table of function pointers. While no
 * table is set, a call logs an error and returns kVideoOutErrorNoPort without touching its
 * arguments. The table is borrowed, so it must outlive its use here.
 */
#include "core/libraries/gnmdriver/pending_videoout_flip.h"

#include <atomic>

#include "common/gpu_log.h"

namespace Libraries::GnmDriver {
namespace {

std::atomic<const VideoOutFlipPort*> g_port{nullptr};

void ReportMissingVideoOut(const char* call) {
    LOG_ERROR("Lib.GnmDriver", "{} is not built yet: answering 0x8029000B (no open port)", call);
}

} // namespace

int32_t VideoOutSubmitEopFlip(uint32_t handle, uint32_t index, uint32_t flip_mode,
                              int64_t flip_arg) {
    // Test and call use the one loaded pointer, so a concurrent store of null cannot slip in
    // between them.
    if (const VideoOutFlipPort* port = g_port.load(std::memory_order_acquire)) {
        return port->submit_eop_flip(handle, index, flip_mode, flip_arg);
    }
    ReportMissingVideoOut("sceVideoOutSubmitEopFlip");
    return kVideoOutErrorNoPort;
}

int32_t VideoOutGetBufferLabelAddress(uint32_t handle, uint64_t* label_array) {
    if (const VideoOutFlipPort* port = g_port.load(std::memory_order_acquire)) {
        return port->get_buffer_label_address(handle, label_array);
    }
    ReportMissingVideoOut("sceVideoOutGetBufferLabelAddress");
    return kVideoOutErrorNoPort;
}

void SetVideoOutFlipPortForTesting(const VideoOutFlipPort* port) {
    g_port.store(port, std::memory_order_release);
}

} // namespace Libraries::GnmDriver

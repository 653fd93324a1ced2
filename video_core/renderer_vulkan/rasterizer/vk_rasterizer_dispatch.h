#pragma once
// What the indirect draw and the two dispatch entries decide before recording: whether the work
// may be queued on the draw pipe, the synchronous-dispatch mode that ties GPU faults to the
// dispatch that caused them, the dispatch counter, and the diagnostics' shader identifier read
// from a bound program's binary-info block.
#include <cstdint>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_device_fault.h"

namespace Vulkan {

class BindingServices;

// Bits of the switched-off optimisations that keep work off the draw pipe.
inline constexpr uint64_t kNoDrawPipe = 1ull << 37;
inline constexpr uint64_t kNoQueuedDispatch = 1ull << 40;
inline constexpr uint64_t kNoQueuedIndirect = 1ull << 46;

// The draw pipe exists, debug markers are off and mask bit 37 is clear.
constexpr bool DrawPipeUsable(bool pipe_exists, bool markers, uint64_t mask) {
    return pipe_exists && !markers && (mask & kNoDrawPipe) == 0;
}
// An indirect draw stays off the pipe for the fixed-function colour modes (2, 3, 5), primitive
// type 0, a depth-stencil copy in the normal mode, and mask bit 46.
bool MayQueueDrawIndirect(const AmdGpu::Liverpool::Regs& regs, bool pipe_usable, uint64_t mask);
constexpr bool MayQueueDispatchDirect(bool pipe_usable, uint64_t mask) {
    return pipe_usable && (mask & kNoQueuedDispatch) == 0;
}
constexpr bool MayQueueDispatchIndirect(bool pipe_usable, uint64_t mask) {
    return pipe_usable && (mask & kNoQueuedIndirect) == 0;
}

// The group size a dispatch asks for (the low 16 bits of COMPUTE_NUM_THREAD_X/Y/Z) runs on the
// device: every count at least 1 and within its limit, the product within the invocation limit.
constexpr bool GroupSizeFits(const uint32_t* num_threads, const uint32_t* max_size,
                             uint32_t max_invocations) {
    uint64_t invocations = 1;
    for (int i = 0; i < 3; ++i) {
        const uint32_t count = num_threads[i] & 0xFFFF;
        if (count == 0 || count > max_size[i]) {
            return false;
        }
        invocations *= count;
    }
    return invocations <= max_invocations;
}

// Direct dispatches so far (the frame statistics read it).
uint64_t DispatchCount();
void CountDispatch();

// DUSKREND_SYNC_DISPATCH is on when its first character is '1'.
constexpr bool SyncDispatchFrom(const char* value) {
    return value != nullptr && value[0] == '1';
}
// Read once per process.
bool SyncDispatchEnabled();
// With the mode on: the shader is published for the device-fault report while `finish` submits
// and waits, then 0.
template <typename Finish>
void SyncDispatchWith(uint64_t identifier, bool on, Finish&& finish) {
    if (!on) {
        return;
    }
    SetSyncDispatchAddress(identifier);
    finish();
    SetSyncDispatchAddress(0);
}

// The identifying hash of the vertex (or pixel) stage's program: the u64 at byte 16 of its
// "OrbShdr" block. Only mapped guest memory is read; 0 without a program or a block.
uint64_t SearchBinaryInfo(const AmdGpu::Liverpool::Regs& regs, bool vertex_stage,
                          BindingServices& services);

} // namespace Vulkan

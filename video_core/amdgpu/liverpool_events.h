#pragma once
// End-of-pipe and end-of-shader labels, compute release labels, the graphics ring's DMA and the
// flip signal: the writes and interrupts by which the game learns that GPU work has finished.
#include <cstdint>
#include <span>

#include "core/platform/interrupt_table.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

// The global data share the GDS offsets of the packets address.
inline constexpr uint64_t kGdsSize = 0x10000;

// Disabled-optimisations bits: 18 keeps end-of-pipe labels off the copy pool, 41 off the
// scheduler's host-copy signal.
inline constexpr uint64_t kNoAsyncFenceBit = 1ull << 18;
inline constexpr uint64_t kNoHostCopySignalBit = 1ull << 41;

// The clocks a label may carry; tests replace them.
struct FenceClocks {
    uint64_t (*tsc)();       // nanoseconds since process start
    bool (*neo_mode)();
    uint64_t (*steady)();    // the steady clock in nanoseconds
};
void SetFenceClocks(const FenceClocks& clocks);
// Restores the runtime's clocks.
void ResetFenceClocks();

// The GPU core clock at `nanoseconds` since start, without overflow at large times.
uint64_t GpuClockAt(uint64_t nanoseconds, bool neo_mode);

// An IT_EVENT_WRITE_EOP packet (6 dwords): writes its label and raises GfxEop.
void SignalFence(Liverpool& liverpool, const uint32_t* packet);
// An IT_RELEASE_MEM packet (7 dwords) of a compute ring: writes its label and raises `id`.
void SignalFence(Liverpool& liverpool, const uint32_t* packet, Platform::InterruptId id);

// The in-order operations. The end-of-pipe and end-of-shader ones take the command processor's
// address followed by the packet bytes (the label's range check needs the command processor);
// DMA and flip take the packet bytes only.
void RunEventWriteEop(RasterizerInterface& rasterizer, std::span<const uint8_t> args);
void RunEventWriteEos(RasterizerInterface& rasterizer, std::span<const uint8_t> args);
void RunDmaData(RasterizerInterface& rasterizer, std::span<const uint8_t> packet);
void SignalGfxFlip(RasterizerInterface& rasterizer, std::span<const uint8_t> packet);

// The predicted labels of queued end-of-pipe and end-of-shader packets (command-processor
// thread, after RunInOrder queued them).
void RecordPendingEndOfPipe(Liverpool& liverpool, const uint32_t* packet);
void RecordPendingEndOfShader(Liverpool& liverpool, const uint32_t* packet);

} // namespace AmdGpu

// Labels and interrupts: end-of-pipe, end-of-shader and release labels written into guest memory
// after the work before them, the graphics ring's DMA handed to the rasterizer, the flip signal,
// and the predicted labels the command-processor thread reads before the pipe has run them.
#include "video_core/amdgpu/liverpool_events.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/hle/gpu_neo_mode.h"
#include "video_core/amdgpu/liverpool_packets.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

namespace AmdGpu {
namespace {

// Converts between the nanosecond counts of the clocks and the core-clock ticks that GpuClockAt
// returns.
constexpr uint64_t kTscFrequency = 1000000000;
constexpr uint64_t kGpuClockNeo = 911000000;
constexpr uint64_t kGpuClockBase = 800000000;

uint64_t SteadyNow() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The defaults: the three atomics below start from this set, and ResetFenceClocks returns to it.
constexpr FenceClocks kRuntimeClocks{duskrend_gpu_read_tsc, duskrend_gpu_neo_mode, SteadyNow};

// Each pointer is stored and loaded on its own with relaxed order. The three are not swapped as
// one unit, so change them while no label is being made if they have to agree with each other.
std::atomic<uint64_t (*)()> g_tsc{kRuntimeClocks.tsc};
std::atomic<bool (*)()> g_neo_mode{kRuntimeClocks.neo_mode};
std::atomic<uint64_t (*)()> g_steady{kRuntimeClocks.steady};

uint64_t GpuClockNow() {
    return GpuClockAt(g_tsc.load(std::memory_order_relaxed)(),
                      g_neo_mode.load(std::memory_order_relaxed)());
}

uint64_t SteadyClockNow() {
    return g_steady.load(std::memory_order_relaxed)();
}

using Packets::Address64;

// End-of-pipe and end-of-shader labels: dword 2 as is, bits 0-15 of dword 3 above it.
uint64_t LabelAddress(const uint32_t* packet) {
    // The mask is needed because dword 3 also carries the selectors in its upper bits. With
    // packet[3] = 0x22000001 the data select is 1, the interrupt select is 2, and only the low
    // 0001 goes into the upper half of the address.
    return Address64(packet[2], packet[3] & 0xFFFF);
}

// Through the memory manager first, so that cached images see the write; VideoOut's label
// block is host memory the manager does not know, and is written directly. The buffer cache
// hears of the label before it lands, and a paused wait after.
void WriteLabel(Liverpool& liverpool, std::string_view what, uint64_t address, const void* data,
                uint32_t size) {
    // An empty route means the check refused the range: the label is dropped, and neither the
    // rasterizer nor the memory manager hears of it.
    const auto route = Packets::CheckGpuWrite(liverpool, what, address, size);
    if (!route) {
        return;
    }
    if (RasterizerInterface* r = liverpool.GetRasterizer()) {
        r->BeforeGpuStore(address, size);
    }
    if (!Core::MemoryManager::Instance().WriteMemory(address, data, size)) {
        Packets::StoreGuest(liverpool, *route, address, data, size);
        return;
    }
    // Reached only when the memory manager took the write; the StoreGuest fallback above returns
    // before it.
    liverpool.NoteGpuMemoryWrite();
}

// The plain path of the compute release labels: it checks and stores, without the memory manager
// and without the BeforeGpuStore notice that WriteLabel gives.
void StoreLabel(Liverpool& liverpool, std::string_view what, uint64_t address, const void* data,
                uint32_t size) {
    if (const auto route = Packets::CheckGpuWrite(liverpool, what, address, size)) {
        Packets::StoreGuest(liverpool, *route, address, data, size);
    }
}

bool GdsInRange(std::string_view what, uint64_t offset, uint64_t size) {
    // The offset is compared first so that the subtraction cannot wrap below zero, and no sum is
    // formed that could overflow. Offset 0xFFFC with size 4 passes because 0x10000 - 0xFFFC is 4;
    // with size 8 it is refused.
    if (offset <= kGdsSize && size <= kGdsSize - offset) [[likely]] {
        return true;
    }
    LOG_ERROR("Render", "{}: GDS range {:#x}+{:#x} lies past the {:#x}-byte GDS; refused", what,
              offset, size, kGdsSize);
    return false;
}

// The value of an end-of-pipe or release data select 1-4, with its size in bytes.
struct LabelValue {
    uint64_t value;
    // Either 4 or 8. For 4, the store copies the first four bytes of `value`, which hold the low
    // half on a little-endian host.
    uint32_t size;
};
// Callers have to sort out selects 0 and above 4 first, since they end in UNREACHABLE here.
// Selects 1 and 2 take the value from the packet; 3 and 4 sample a clock at the moment of the
// call, so two calls for the same packet can give different values.
LabelValue EndOfPipeValue(uint32_t data_sel, uint32_t low, uint32_t high) {
    switch (data_sel) {
    case 1:
        return {low, 4};
    case 2:
        return {Address64(low, high), 8};
    case 3:
        return {SteadyClockNow(), 8};
    case 4:
        return {GpuClockNow(), 8};
    default:
        UNREACHABLE();
    }
}

struct CommandProcessorArgs {
    Liverpool* liverpool;
    const uint32_t* packet; // into the argument bytes, which the pipe keeps for the call
};
// Undoes the layout that WithCommandProcessor builds in the graphics interpreter: the raw pointer
// first, the packet dwords right behind it. The two must change together. The pointer is copied
// out with memcpy because the arguments are plain bytes.
CommandProcessorArgs SplitArgs(std::span<const uint8_t> args) {
    CommandProcessorArgs split;
    std::memcpy(&split.liverpool, args.data(), sizeof(split.liverpool));
    split.packet = reinterpret_cast<const uint32_t*>(args.data() + sizeof(split.liverpool));
    return split;
}

} // namespace

void SetFenceClocks(const FenceClocks& clocks) {
    g_tsc.store(clocks.tsc, std::memory_order_relaxed);
    g_neo_mode.store(clocks.neo_mode, std::memory_order_relaxed);
    g_steady.store(clocks.steady, std::memory_order_relaxed);
}

void ResetFenceClocks() {
    SetFenceClocks(kRuntimeClocks);
}

// Example: 25.5 s at the base clock gives 25 * 800000000 + 500000000 * 800000000 / 1000000000 =
// 20400000000 ticks. The remainder stays below 10^9, so its product with either frequency stays
// below 10^18 and fits in 64 bits.
uint64_t GpuClockAt(uint64_t nanoseconds, bool neo_mode) {
    const uint64_t frequency = neo_mode ? kGpuClockNeo : kGpuClockBase;
    // Whole seconds and the remainder apart: the product of the whole count would overflow
    // after about 23 s.
    return nanoseconds / kTscFrequency * frequency +
           nanoseconds % kTscFrequency * frequency / kTscFrequency;
}

// The label is written before the interrupt is raised, so that a handler woken by GfxEop finds the
// new value in memory. Keep this order.
void SignalFence(Liverpool& liverpool, const uint32_t* packet) {
    const uint32_t data_sel = packet[3] >> 29;
    const uint32_t int_sel = (packet[3] >> 24) & 3;
    if (data_sel > 4) {
        UNREACHABLE();
    }
    // Data select 0 writes no label; the packet then only raises its interrupt, if it asks for
    // one.
    if (data_sel != 0) {
        const LabelValue label = EndOfPipeValue(data_sel, packet[4], packet[5]);
        WriteLabel(liverpool, "IT_EVENT_WRITE_EOP", LabelAddress(packet), &label.value,
                   label.size);
    }
    switch (int_sel) {
    case 0:
        return;
    case 1:
        // Interrupt select 1 stands for an interrupt without a label, so a data select beside it
        // is a malformed packet.
        ASSERT(data_sel == 0);
        [[fallthrough]];
    case 2:
        Vulkan::NoteFrameStage(Vulkan::FrameStage::EndOfPipe);
        Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxEop);
        return;
    default:
        UNREACHABLE();
    }
}

// The layout differs from the end-of-pipe packet: the selectors sit in dword 2, the address fills
// dwords 3 and 4 unmasked, and the interrupt select is three bits wide. Data select 0 is not
// accepted here, while 5 is, as a copy out of the GDS.
void SignalFence(Liverpool& liverpool, const uint32_t* packet, Platform::InterruptId id) {
    const uint32_t data_sel = packet[2] >> 29;
    const uint32_t int_sel = (packet[2] >> 24) & 7;
    const uint64_t address = Address64(packet[3], packet[4]);
    if (data_sel == 0 || data_sel > 5) {
        UNREACHABLE();
    }
    if (data_sel == 5) {
        const uint32_t gds_offset = packet[5] & 0xFFFF;
        // The upper half of dword 5 counts dwords and the lower half is the offset. 0x00040010
        // copies 4 * 4 = 16 bytes from offset 0x10.
        const uint32_t bytes = 4 * (packet[5] >> 16);
        RasterizerInterface* r = liverpool.GetRasterizer();
        if (r == nullptr) {
            LOG_ERROR("Render", "IT_RELEASE_MEM: GDS copy without a rasterizer; dropped");
        } else if (GdsInRange("IT_RELEASE_MEM", gds_offset, bytes) &&
                   Packets::CheckGpuWrite(liverpool, "IT_RELEASE_MEM", address, bytes)) {
            // The two flags say whether the destination and then the source lies in the GDS, as in
            // RunDmaData.
            r->CopyBuffer(address, gds_offset, bytes, false, true);
        }
    } else {
        const LabelValue label = EndOfPipeValue(data_sel, packet[5], packet[6]);
        StoreLabel(liverpool, "IT_RELEASE_MEM", address, &label.value, label.size);
    }
    // Runs even when the copy or label above was dropped, so that a refused address does not also
    // cost the game its interrupt.
    switch (int_sel) {
    case 0:
        return;
    case 2:
    case 3:
        Platform::InterruptTable::Instance().Signal(id);
        return;
    default:
        UNREACHABLE();
    }
}

void RunEventWriteEop(RasterizerInterface& rasterizer, std::span<const uint8_t> args) {
    const auto [liverpool, bytes] = SplitArgs(args);
    struct Fence {
        Liverpool* liverpool;
        std::array<uint32_t, 6> packet;
        void operator()() {
            SignalFence(*liverpool, packet.data());
        }
    };
    // The fence owns a copy of the packet because two of the three paths below may run it after
    // this call has returned, when the argument bytes are no longer kept.
    Fence fence{liverpool, {}};
    std::memcpy(fence.packet.data(), bytes, sizeof(fence.packet));
    // Comes before the fence is handed on, whichever of the three paths then writes the label.
    rasterizer.ProcessDownloadImages();
    // Read once, at the first end-of-pipe packet; later changes to the variable have no effect.
    // Only a value that starts with '1' turns it on.
    static const bool async_fences = [] {
        const char* value = std::getenv("DUSKREND_ASYNC_FENCES");
        return value != nullptr && value[0] == '1';
    }();
    const uint64_t mask = gpu_disabled_optimizations_mask();
    if (async_fences && (mask & kNoAsyncFenceBit) == 0) {
        DuskRendCopy::RunAfterPendingCopies(fence);
    } else if (rasterizer.IsDrawRecordThread() && (mask & kNoHostCopySignalBit) == 0) {
        rasterizer.SignalAfterHostCopies(fence);
    } else {
        // The plain path: this thread waits for the host copies itself and then writes the label
        // at once.
        WaitHostCopies(rasterizer);
        fence();
    }
}

void RunEventWriteEos(RasterizerInterface& rasterizer, std::span<const uint8_t> args) {
    const auto [liverpool, packet] = SplitArgs(args);
    WaitHostCopies(rasterizer);
    rasterizer.ProcessDownloadImages();
    const uint32_t command = packet[3] >> 29;
    const uint64_t address = LabelAddress(packet);
    if (command == 2) {
        // Command 2 stores dword 4 of the packet as a four-byte label.
        WriteLabel(*liverpool, "IT_EVENT_WRITE_EOS", address, &packet[4], 4);
        return;
    }
    if (command != 1) {
        UNREACHABLE_MSG("Unknown command {}", command);
    }
    ASSERT((packet[4] >> 16) == 1);
    const uint32_t gds_index = packet[4] & 0xFFFF;
    if (!GdsInRange("IT_EVENT_WRITE_EOS", gds_index, 4)) {
        return;
    }
    const auto route = Packets::CheckGpuWrite(*liverpool, "IT_EVENT_WRITE_EOS", address, 4);
    if (!route) {
        return;
    }
    // The value must be the one left by all earlier GPU work, so that work is finished before the
    // GDS is read. The range and route checks stand before it so that a refused packet does not
    // pay for the stall.
    rasterizer.Finish();
    const uint32_t value = rasterizer.ReadDataFromGds(gds_index);
    Packets::StoreGuest(*liverpool, *route, address, &value, 4);
}

void RunDmaData(RasterizerInterface& rasterizer, std::span<const uint8_t> bytes) {
    std::array<uint32_t, 7> packet;
    std::memcpy(packet.data(), bytes.data(), sizeof(packet));
    ASSERT((packet[6] & (1u << 27)) == 0);
    const uint32_t dst_sel = (packet[1] >> 20) & 3;
    const uint32_t src_sel = (packet[1] >> 29) & 3;
    // The low 21 bits are a byte count, so one packet moves at most 2097151 bytes.
    const uint32_t count = packet[6] & 0x1FFFFF;
    const bool dst_memory = dst_sel == 0 || dst_sel == 3;
    const bool src_memory = src_sel == 0 || src_sel == 3;
    const uint64_t src_address = Address64(packet[2], packet[3]);
    const uint64_t dst_address = Address64(packet[4], packet[5]);
    // As the branches use them, select 0 or 3 is guest memory, 1 is the GDS and source select 2 is
    // the fill value in packet[2]. A GDS offset is the low address dword alone and is checked
    // against the GDS size; a copy from GDS to GDS falls through to the last branch.
    if (src_sel == 2 && dst_sel == 1) {
        if (GdsInRange("IT_DMA_DATA", packet[4], count)) {
            rasterizer.FillBuffer(packet[4], count, packet[2], true);
        }
    } else if (src_memory && dst_sel == 1) {
        if (GdsInRange("IT_DMA_DATA", packet[4], count)) {
            rasterizer.CopyBuffer(packet[4], src_address, count, true, false);
        }
    } else if (src_sel == 1 && dst_memory) {
        if (GdsInRange("IT_DMA_DATA", packet[2], count)) {
            rasterizer.CopyBuffer(dst_address, packet[2], count, false, true);
        }
    } else if (src_sel == 2 && dst_memory) {
        rasterizer.FillBuffer(dst_address, count, packet[2], false);
    } else if (src_memory && dst_memory) {
        rasterizer.CopyBuffer(dst_address, src_address, count, false, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", src_sel, dst_sel);
    }
}

void SignalGfxFlip(RasterizerInterface& rasterizer, std::span<const uint8_t>) {
    // The host copies already issued must land before the game hears of the flip.
    rasterizer.WaitIssuedHostCopies();
    Vulkan::NoteFrameStage(Vulkan::FrameStage::RecorderDone);
    Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
}

namespace {

uint64_t PipePosition(const Liverpool& liverpool) {
    const RasterizerInterface* r = liverpool.GetRasterizer();
    // Without a draw pipe the position is 0; PendingValue ignores the list in that case.
    return r != nullptr && r->HasDrawPipe() ? r->DrawPipeWritePosition() : 0;
}

void RecordPending(Liverpool& liverpool, uint64_t address, uint64_t value, uint32_t size) {
    // A label that will be dropped must not satisfy a wait early; its line comes when it runs.
    const Liverpool::GpuWriteRoute route = liverpool.RouteGpuWrite(address, size);
    if (route != Liverpool::GpuWriteRoute::Direct && route != Liverpool::GpuWriteRoute::HostView) {
        return;
    }
    // This runs after the packet was queued, so the position lies behind it: the entry counts as
    // pending until the pipe has executed that far.
    liverpool.pending_writes.push_back({address, value, size, PipePosition(liverpool)});
    if (RasterizerInterface* r = liverpool.GetRasterizer()) {
        r->NotePendingGpuWrite(address, size);
    }
}

} // namespace

void RecordPendingEndOfPipe(Liverpool& liverpool, const uint32_t* packet) {
    liverpool.PrunePendingWrites();
    const uint32_t data_sel = packet[3] >> 29;
    const uint32_t int_sel = (packet[3] >> 24) & 3;
    if (data_sel > 4) {
        UNREACHABLE();
    }
    if (data_sel != 0) {
        // For selects 3 and 4 the clock is sampled now and again when the pipe runs the packet, so
        // a predicted time is earlier than the one that lands.
        const LabelValue label = EndOfPipeValue(data_sel, packet[4], packet[5]);
        RecordPending(liverpool, LabelAddress(packet), label.value, label.size);
    }
    if (int_sel == 1) {
        ASSERT(data_sel == 0);
    } else if (int_sel == 3) {
        UNREACHABLE();
    }
}

void RecordPendingEndOfShader(Liverpool& liverpool, const uint32_t* packet) {
    liverpool.PrunePendingWrites();
    const uint32_t command = packet[3] >> 29;
    if (command == 2) {
        RecordPending(liverpool, LabelAddress(packet), packet[4], 4);
    } else if (command != 1) {
        // Command 1 gets no prediction: its value comes from the GDS and is known only when the
        // packet runs.
        UNREACHABLE_MSG("Unknown command {}", command);
    }
}

} // namespace AmdGpu

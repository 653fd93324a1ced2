// Packet pieces shared by the graphics ring, the compute queues and the constant engine.
#include "video_core/amdgpu/liverpool_packets.h"

#include <cstring>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "runtime/memory/gpu_access.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu::Packets {

// ReadableOpcodeEngines falls back to this when its own table test fails, so the slow path does
// the reporting. The engine test comes before the length test: an empty result therefore means a
// known opcode with too short a body.
std::optional<PM4OpcodeInfo> ReadableOpcode(PM4Type3Header header, uint32_t engine) {
    const uint32_t body = header.BodyDwords();
    const uint32_t op = header.opcode();
    const std::optional<PM4OpcodeInfo> info = LookupPM4Opcode(op);
    if (!info || (info->engines & engine) == 0) [[unlikely]] {
        UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", op, body);
    }
    // Only a shortfall counts. A body longer than the reader takes passes, and the extra dwords
    // are left to the caller.
    if (body < info->body_dwords_read) [[unlikely]] {
        LOG_ERROR("Render", "{} packet with a body of {} dwords is shorter than the {} it "
                            "needs; skipped",
                  info->name, body, info->body_dwords_read);
        return std::nullopt;
    }
    return info;
}

bool CheckGuestRange(const Liverpool& liverpool, std::string_view what, uint64_t address,
                     uint64_t size) {
    if (liverpool.IsGuestRangeMapped(address, size)) [[likely]] {
        return true;
    }
    LOG_ERROR("Render", "{}: guest range {:#x}+{:#x} is not mapped; packet refused", what,
              address, size);
    return false;
}

std::optional<Liverpool::GpuWriteRoute> CheckGpuWrite(const Liverpool& liverpool,
                                                      std::string_view what, uint64_t address,
                                                      uint64_t size) {
    using Route = Liverpool::GpuWriteRoute;
    const Route route = liverpool.RouteGpuWrite(address, size);
    // These two routes are the only ones StoreGuest and GpuWritePointer can tell apart, so every
    // other value must end here as an empty result.
    if (route == Route::Direct || route == Route::HostView) [[likely]] {
        return route;
    }
    LOG_ERROR("Render", "{}: guest range {:#x}+{:#x} {}; write dropped", what, address, size,
              route == Route::Unmapped ? "is not mapped" : "is not writable by the GPU");
    return std::nullopt;
}

// Does no range check of its own: any route but Direct is taken as HostView, so pass the route
// CheckGpuWrite returned for this same range.
void StoreGuest(Liverpool& liverpool, Liverpool::GpuWriteRoute route, uint64_t address,
                const void* data, uint64_t size) {
    if (RasterizerInterface* r = liverpool.GetRasterizer()) {
        r->BeforeGpuStore(address, size);
    }
    if (route == Liverpool::GpuWriteRoute::Direct) {
        std::memcpy(HostPointer<void>(address), data, size);
    } else {
        write_guest_memory(address, data, size);
    }
    liverpool.NoteGpuMemoryWrite();
}

uint8_t* GpuWritePointer(Liverpool::GpuWriteRoute route, uint64_t address) {
    if (route == Liverpool::GpuWriteRoute::Direct) {
        return HostPointer<uint8_t>(address);
    }
    return guest_host_view(address);
}

// Only an accepted buffer is charged to the totals; a refusal leaves both as they were. With a
// max_depth of 2, a buffer met at depth 1 passes (2 > 2 is false) and one met at depth 2 is
// refused.
bool NestBudget::Take(std::string_view what, uint32_t depth, uint32_t max_depth,
                      uint64_t dwords) {
    const bool too_deep = depth + 1 > max_depth;
    // Compared by subtraction because adding a huge `dwords` to the total could wrap. The
    // difference cannot underflow, since dwords_walked never passes MaxDwords: with 16777000 of
    // 16777216 walked, 216 more are accepted and 217 refused.
    const bool spent = walks >= MaxWalks || dwords > MaxDwords - dwords_walked;
    if (!too_deep && !spent) [[likely]] {
        ++walks;
        dwords_walked += dwords;
        return true;
    }
    if (refused++ == 0) {
        if (too_deep) {
            LOG_ERROR("Render", "{} nested deeper than {} levels; refused, as is every later "
                                "nested buffer of this submission past a bound",
                      what, max_depth);
        } else {
            LOG_ERROR("Render", "{}: the submission's nested buffers passed {} walks or {} "
                                "dwords; this and every later nested buffer of it refused",
                      what, MaxWalks, MaxDwords);
        }
    }
    return false;
}

// Operands are unsigned, so 0xFFFFFFFF is greater than 1. WaitRegMem::Test has masked the value
// already, but the reference arrives as the packet gave it.
bool Compare(uint32_t function, uint32_t value, uint32_t reference) {
    switch (function) {
    case 0:
        return true;
    case 1:
        return value < reference;
    case 2:
        return value <= reference;
    case 3:
        return value == reference;
    case 4:
        return value != reference;
    case 5:
        return value >= reference;
    case 6:
        return value > reference;
    default:
        UNREACHABLE();
    }
}

bool SemaphoreDone(Liverpool& liverpool, const uint32_t* packet) {
    // The low three bits are cleared, giving the 8-byte alignment the atomic access below needs.
    // For packet[1] = 0x1007 and packet[2] = 0xC0000001 the address is 0x100001000, and the top
    // three bits of packet[2] are 6, a signal.
    const uint64_t address = (packet[1] & ~7u) | (uint64_t{packet[2] & 0xFF} << 32);
    const auto route = CheckGpuWrite(liverpool, "IT_MEM_SEMAPHORE", address, 8);
    if (!route) {
        // A refused range lets the walk go on, because suspending would leave it waiting on a word
        // it may not touch.
        return true;
    }
    // The word changes in place: the caches hear of it first (GPU-written bytes come back, held
    // copies are read again), as for any other store; a wait that finds zero stores nothing.
    const auto before_store = [&] {
        if (RasterizerInterface* r = liverpool.GetRasterizer()) {
            r->BeforeGpuStore(address, 8);
        }
    };
    std::atomic_ref<uint64_t> semaphore{
        *reinterpret_cast<uint64_t*>(GpuWritePointer(*route, address))};
    if (((packet[2] >> 29) & 7) == 6) {
        before_store();
        // With bit 20 set the word becomes 1 whatever it held; otherwise each signal adds one.
        if ((packet[2] & (1u << 20)) != 0) {
            semaphore.store(1, std::memory_order_release);
        } else {
            semaphore.fetch_add(1, std::memory_order_acq_rel);
        }
        liverpool.NoteGpuMemoryWrite();
        return true;
    }
    uint64_t value = semaphore.load(std::memory_order_acquire);
    if (value == 0) {
        return false;
    }
    before_store();
    // Loaded again because before_store may have brought GPU-written bytes back into this word,
    // making the first value stale.
    value = semaphore.load(std::memory_order_acquire);
    // A failed exchange, spurious ones included, reloads `value`, so the zero test is repeated
    // before each attempt and the count never wraps below zero. If two waits race for a count of
    // 1, one takes it and the other leaves the loop to suspend.
    while (value != 0) {
        if (semaphore.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel)) {
            liverpool.NoteGpuMemoryWrite();
            return true;
        }
    }
    return false;
}

// Ask this before Read, which dereferences the address or indexes the registers unchecked.
bool WaitRegMem::Pollable(const Liverpool& liverpool) const {
    if (memory) {
        return CheckGuestRange(liverpool, "IT_WAIT_REG_MEM", address, 4);
    }
    // The packet's register field is 16 bits wide, so it can hold an index past the end of the
    // array.
    if (reg >= Liverpool::NumRegs) {
        LOG_ERROR("Render", "IT_WAIT_REG_MEM on register {:#x} outside the register file; "
                            "counted as satisfied",
                  reg);
        return false;
    }
    return true;
}

} // namespace AmdGpu::Packets

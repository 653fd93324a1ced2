#pragma once
// Packet pieces the graphics ring, the compute queues and the constant engine read alike: guest
// addresses, range checks, compare functions, semaphores and register or memory waits.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu::Packets {

// Guest memory is mapped at its own addresses in this process.
template <typename T>
T* HostPointer(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

inline uint64_t Address64(uint32_t low, uint32_t high) {
    return low | (uint64_t{high} << 32);
}

inline std::span<const uint8_t> PacketBytes(const uint32_t* packet, size_t bytes) {
    return {reinterpret_cast<const uint8_t*>(packet), bytes};
}

// The entry of a type-3 packet's opcode on `engine` (a PM4Engine* bit), or nothing when the body
// is shorter than the opcode's reader takes (one error line; the caller skips the packet). An
// opcode the engine does not know is an unreachable stop.
std::optional<PM4OpcodeInfo> ReadableOpcode(PM4Type3Header header, uint32_t engine);
// The same test without a call for a readable packet: the opcode's engines, or 0 after
// ReadableOpcode's stop or error line.
inline uint32_t ReadableOpcodeEngines(PM4Type3Header header, uint32_t engine) {
    const PM4OpcodeFacts facts = kPM4OpcodeFacts[header.opcode()];
    if ((facts.engines & engine) != 0 && header.BodyDwords() >= facts.body_dwords_read)
        [[likely]] {
        return facts.engines;
    }
    return ReadableOpcode(header, engine) ? facts.engines : 0;
}

// Whether the guest range may be touched; one error line naming the packet when it may not.
bool CheckGuestRange(const Liverpool& liverpool, std::string_view what, uint64_t address,
                     uint64_t size);

// How the GPU may write the guest range; nothing, with one error line naming the packet, when a
// byte is unmapped or the game did not let the GPU write it. Every packet that writes guest
// memory asks this first, so all refuse alike.
std::optional<Liverpool::GpuWriteRoute> CheckGpuWrite(const Liverpool& liverpool,
                                                      std::string_view what, uint64_t address,
                                                      uint64_t size);
// Stores the bytes by the route CheckGpuWrite gave; the rasterizer's caches hear of the store
// first, and a wait of the command processor paused on the memory hears of it after.
void StoreGuest(Liverpool& liverpool, Liverpool::GpuWriteRoute route, uint64_t address,
                const void* data, uint64_t size);
// The host address of a word at most 8 bytes long and naturally aligned (so in one page), by the
// route CheckGpuWrite gave: for the packets that update memory in place.
uint8_t* GpuWritePointer(Liverpool::GpuWriteRoute route, uint64_t address);

// Nested indirect buffers of one submission. Beside the depth cap, their count and their dwords
// are bounded, so a buffer that names itself many times cannot keep the command processor busy
// for long; every buffer past a bound is refused, with one line per submission.
class NestBudget {
public:
    static constexpr uint32_t MaxWalks = 4096;
    static constexpr uint64_t MaxDwords = uint64_t{1} << 24;

    // Whether the nested buffer of `dwords` at `depth` + 1 may be walked (and counts it).
    bool Take(std::string_view what, uint32_t depth, uint32_t max_depth, uint64_t dwords);
    uint32_t Walks() const {
        return walks;
    }
    uint32_t Refused() const {
        return refused;
    }

    // Whether the walk folds its state packets into the live state hash: only a submission
    // queued for draw preparation has records whose hashes are compared with it; the first one
    // queued after others were not starts from the live hash as it is then.
    bool fold_state_hash = true;

private:
    uint32_t walks = 0;
    uint64_t dwords_walked = 0;
    uint32_t refused = 0;
};

// The compare functions of IT_WAIT_REG_MEM (0 always true, 1 <, 2 <=, 3 =, 4 !=, 5 >=, 6 >); 7
// is an unreachable stop.
bool Compare(uint32_t function, uint32_t value, uint32_t reference);

// IT_MEM_SEMAPHORE: true when the walk goes on, false while a wait must suspend.
bool SemaphoreDone(Liverpool& liverpool, const uint32_t* packet);

// The valid bit of IT_REWIND, which the game sets in the command buffer itself.
inline bool RewindValid(const uint32_t* packet) {
    return (std::atomic_ref<uint32_t>{const_cast<uint32_t&>(packet[1])}.load(
                std::memory_order_acquire) &
            (1u << 31)) != 0;
}

// The fields of IT_WAIT_REG_MEM.
struct WaitRegMem {
    uint32_t function;
    bool memory;
    uint64_t address; // memory space
    uint32_t reg;     // register space
    uint32_t reference;
    uint32_t mask;

    explicit WaitRegMem(const uint32_t* packet)
        : function{packet[1] & 7}, memory{(packet[1] & 0x10) != 0},
          address{(packet[2] & ~3u) | (uint64_t{packet[3]} << 32)}, reg{packet[2] & 0xFFFF},
          reference{packet[4]}, mask{packet[5]} {}

    bool Test(uint32_t value) const {
        return Compare(function, value & mask, reference);
    }
    uint32_t Read(const Liverpool& liverpool) const {
        if (memory) {
            return std::atomic_ref<uint32_t>{*HostPointer<uint32_t>(address)}.load(
                std::memory_order_acquire);
        }
        return liverpool.regs[reg];
    }
    // A register outside the file, or memory outside the guest's, cannot be polled: the wait
    // counts as satisfied, with an error line.
    bool Pollable(const Liverpool& liverpool) const;
};

} // namespace AmdGpu::Packets

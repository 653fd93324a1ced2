// The constant engine: the constant command buffer of a graphics submission fills the constant
// RAM and dumps it into guest memory, keeping pace with the draw engine through two counters.
// Its graphics task drives it; it never runs from the thread's loop.
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_packets.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {
namespace {

using Packets::Address64;
using Packets::CheckGuestRange;
using Packets::HostPointer;

// Walks a constant command buffer packet by packet in a coroutine, copying payloads into the
// constant RAM and from there to guest memory. ProcessCeUpdate starts the outermost walk, and an
// indirect buffer starts a nested one that shares its budget. The RAM and both counters live in
// Liverpool, so they outlast a single walk. A wait suspends instead of blocking, and a nested
// suspension is passed up through each enclosing walk to whoever resumes the task.
constexpr uint32_t kMaxConstIndirectDepth = 4;

// The part of [offset, offset + bytes) inside the constant RAM; one error line when cut.
uint32_t ConstantRamBytesAt(std::string_view what, uint32_t offset, uint32_t bytes) {
    // Testing the offset first keeps the unsigned subtraction from wrapping: an offset at or past
    // the end leaves no room.
    const uint32_t room = offset < Liverpool::ConstantRamBytes
                              ? Liverpool::ConstantRamBytes - offset
                              : 0;
    if (bytes > room) {
        LOG_ERROR("Render", "{}: {} bytes at {:#x} reach past the {:#x}-byte constant RAM; {} "
                            "bytes kept",
                  what, bytes, offset, Liverpool::ConstantRamBytes, room);
        return room;
    }
    return bytes;
}

// `budget` bounds the nested buffers of one constant command buffer, kept in the frame of its
// outermost task; null there.
Liverpool::Task RunConstantEngine(Liverpool& liverpool, std::span<const uint32_t> ccb,
                                  uint32_t depth, Packets::NestBudget* budget) {
    // Nested walks leave this one unused and charge the caller's, which stays alive because the
    // outer frame holds the nested task until it finishes.
    Packets::NestBudget own_budget;
    if (budget == nullptr) {
        budget = &own_budget;
    }
    PacketSpan span{ccb.data(), ccb.size()};
    while (!span.empty()) {
        ++liverpool.walked_packets;
        liverpool.ProcessCommands();
        const uint32_t* packet = span.data;
        const PM4Type3Header header{packet[0]};
        if (header.type() != 3) [[unlikely]] {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.type());
        }
        const uint32_t body = header.BodyDwords();
        // There is no carry buffer here as on the compute rings: a packet cut by the end of the
        // buffer is never completed.
        if (span.remaining < size_t{body} + 1) [[unlikely]] {
            NextPacket(span, size_t{body} + 1); // logs; the rest of the buffer is dropped
            break;
        }
        const uint32_t op = header.opcode();
        if (!Packets::ReadableOpcode(header, PM4EngineConstant)) [[unlikely]] {
            span = NextPacket(span, size_t{body} + 1);
            continue;
        }
        switch (static_cast<PM4ItOpcode>(op)) {
        case PM4ItOpcode::IT_NOP:
            break;
        case PM4ItOpcode::IT_INDIRECT_BUFFER_CONST: {
            // The two low bits are masked off to align the address to a dword, and 16 bits of the
            // next dword complete 48 bits. The size counts dwords, hence the times 4 in the range
            // check.
            const uint64_t address = Address64(packet[1] & ~3u, packet[2] & 0xFFFF);
            const uint32_t size = packet[3] & 0xFFFFF;
            if (!budget->Take("IT_INDIRECT_BUFFER_CONST", depth, kMaxConstIndirectDepth, size)) {
                break;
            }
            if (!CheckGuestRange(liverpool, "IT_INDIRECT_BUFFER_CONST", address,
                                 uint64_t{size} * 4)) {
                break;
            }
            Liverpool::Task nested = RunConstantEngine(
                liverpool, {HostPointer<const uint32_t>(address), size}, depth + 1, budget);
            nested.Resume();
            // One resume of this task gives the nested one a single resume, so a wait inside it
            // returns control to the outer driver.
            while (!nested.Finished()) {
                co_await std::suspend_always{};
                nested.Resume();
            }
            break;
        }
        case PM4ItOpcode::IT_WRITE_CONST_RAM: {
            const uint32_t offset = packet[1] & 0xFFFF;
            // The body includes the offset dword, which is not payload: a body of 5 copies 16
            // bytes, a body of 1 none.
            const uint32_t bytes =
                ConstantRamBytesAt("IT_WRITE_CONST_RAM", offset, (body - 1) * 4);
            if (bytes != 0) {
                std::memcpy(liverpool.constant_ram.data() + offset, packet + 2, bytes);
            }
            break;
        }
        case PM4ItOpcode::IT_DUMP_CONST_RAM: {
            // The wait precedes the store, so guest memory is not changed by this dump until it
            // returns.
            if (RasterizerInterface* r = liverpool.GetRasterizer()) {
                r->WaitDrawPipe(256, "ProcessCeUpdate");
            }
            const uint32_t offset = packet[1] & 0xFFFF;
            // The length field counts dwords: 0x10 dumps 64 bytes, less if the RAM ends sooner.
            const uint32_t bytes =
                ConstantRamBytesAt("IT_DUMP_CONST_RAM", offset, (packet[2] & 0x7FFF) * 4);
            const uint64_t address = Address64(packet[3], packet[4]);
            // Also taken when the offset lies past the RAM, so no empty range reaches the write
            // check.
            if (bytes == 0) {
                break;
            }
            if (const auto route =
                    Packets::CheckGpuWrite(liverpool, "IT_DUMP_CONST_RAM", address, bytes)) {
                Packets::StoreGuest(liverpool, *route, address,
                                    liverpool.constant_ram.data() + offset, bytes);
            }
            break;
        }
        case PM4ItOpcode::IT_INCREMENT_CE_COUNTER:
            ++liverpool.ce_counter;
            break;
        case PM4ItOpcode::IT_WAIT_ON_DE_COUNTER_DIFF:
            // Nothing in this loop moves the counters; it relies on other code doing so between
            // resumes. With packet[1] at 1, equal counters pass at once, as 0 >= 1 is false.
            while (liverpool.de_counter - liverpool.ce_counter >= packet[1]) {
                co_await std::suspend_always{};
            }
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", op, body);
        }
        span = NextPacket(span, size_t{body} + 1);
    }
}

} // namespace

// The span is copied into the task but its dwords are not, so the buffer must stay readable until
// the task finishes.
Liverpool::Task Liverpool::ProcessCeUpdate(Liverpool& liverpool, std::span<const uint32_t> ccb) {
    return RunConstantEngine(liverpool, ccb, 0, nullptr);
}

} // namespace AmdGpu

// The compute rings: the table of mapped rings and the interpreter of the pieces their doorbells
// submit. A piece is walked packet by packet, dispatches go to the rasterizer, release packets
// write labels and raise the ring's interrupt, and the ring's read pointer in guest memory moves
// as each packet is done. A packet cut by the end of a piece waits in the ring's carry buffer
// for the next piece.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "core/platform/interrupt_table.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_events.h"
#include "video_core/amdgpu/liverpool_packets.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {
namespace {

using Packets::Address64;
using Packets::CheckGuestRange;
using Packets::HostPointer;
using Packets::PacketBytes;
using Packets::RewindValid;
using Packets::SemaphoreDone;
using Packets::WaitRegMem;
using Task = Liverpool::Task;

// Nested indirect buffers beyond this depth are refused, as on the graphics ring.
constexpr uint32_t kMaxComputeIndirectDepth = 4;
// A header of IT_DISPATCH_DIRECT whatever its count and shader-type bits.
constexpr uint32_t kDispatchDirectMask = 0xC000FF00;
constexpr uint32_t kDispatchDirectHeader = 0xC0001500;
// Set packets into graphics SH registers fold into the state hash from this seed.
constexpr uint64_t kComputeShHashSeed = 0xA5C0A5C0A5C0ull;
// IT_SET_SH_REG offsets of the compute block 0x2E00-0x2E4F.
constexpr uint32_t kComputeShFirst = Liverpool::ComputeRegsFirst - 0x2C00;
constexpr uint32_t kComputeShLast = kComputeShFirst + Liverpool::NumComputeRegs;
// The packet builders' own register write of this address is not a copy.
constexpr uint32_t kDmaRegisterWrite = 0x3022C;

// A dispatch whose dimensions an earlier DMA of the same piece would have written: it reads
// them from the DMA's source instead.
struct PatchedDispatch {
    uint64_t header_address;
    uint64_t source;
};

// The piece's guest range, for the DMA that patches a later dispatch of the same piece.
struct PieceRange {
    uint64_t begin;
    uint64_t end;

    bool Holds(uint64_t address, uint64_t size) const {
        return address >= begin && address <= end && size <= end - address;
    }
};

template <typename Call>
void AscLabelled(RasterizerInterface& r, uint32_t slot, const uint32_t* packet,
                 std::string_view name, Call&& call) {
    if (r.DebugMarkersEnabled()) {
        r.ScopeMarkerBegin(fmt::format("asc[{}]:{}:{}", slot, fmt::ptr(packet), name), false);
        call();
        r.ScopeMarkerEnd(false);
    } else {
        call();
    }
}

// The rasterizer reads the registers of the queue being served; a task resumed outside the
// thread's round (a nested buffer, a test) names its own.
void ServeQueue(Liverpool& liverpool, uint32_t slot) {
    liverpool.current_queue.store(static_cast<int32_t>(slot + 1), std::memory_order_relaxed);
}

void ComputeDispatchDirect(Liverpool& liverpool, RasterizerInterface* r, uint32_t slot,
                           const uint32_t* packet,
                           const std::vector<PatchedDispatch>& patched) {
    const uint64_t header_address = reinterpret_cast<uint64_t>(packet);
    const auto it = std::find_if(patched.begin(), patched.end(), [&](const PatchedDispatch& p) {
        return p.header_address == header_address;
    });
    if (it != patched.end()) {
        if (r != nullptr) {
            ServeQueue(liverpool, slot);
            AscLabelled(*r, slot, packet, "DispatchDirect",
                        [&] { r->DispatchIndirect(it->source, 0, 12); });
        }
        return;
    }
    auto& block = liverpool.task_queues[slot + 1].compute_regs;
    const uint32_t initiator = Reg::COMPUTE_DISPATCH_INITIATOR - Liverpool::ComputeRegsFirst;
    block[initiator] = packet[4];
    for (uint32_t i = 0; i < 3; ++i) {
        block[initiator + 1 + i] = packet[1 + i];
    }
    if (r != nullptr && (packet[4] & 1) != 0) {
        ServeQueue(liverpool, slot);
        AscLabelled(*r, slot, packet, "DispatchDirect", [&] { r->DispatchDirect(); });
    }
}

void ComputeDispatchIndirect(Liverpool& liverpool, RasterizerInterface* r, uint32_t slot,
                             const uint32_t* packet, uint32_t body) {
    // The graphics ring's form reads one body dword; this one reads a 48-bit address in two.
    if (body < 2) [[unlikely]] {
        LOG_ERROR("Render", "IT_DISPATCH_INDIRECT packet of a compute queue with a body of {} "
                            "dwords is shorter than the 2 it needs; skipped",
                  body);
        return;
    }
    const auto& block = liverpool.task_queues[slot + 1].compute_regs;
    const uint32_t initiator = Reg::COMPUTE_DISPATCH_INITIATOR - Liverpool::ComputeRegsFirst;
    if (r != nullptr && (block[initiator] & 1) != 0) {
        const uint64_t address = Address64(packet[1], packet[2] & 0xFFFF);
        ServeQueue(liverpool, slot);
        AscLabelled(*r, slot, packet, "DispatchIndirect",
                    [&] { r->DispatchIndirect(address, 0, 12); });
    }
}

void ComputeWriteData(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet,
                      uint32_t body) {
    if (r != nullptr) {
        WaitHostCopies(*r);
    }
    const uint32_t control = packet[1];
    const uint32_t dst_sel = (control >> 8) & 0xF;
    ASSERT(dst_sel == 2 || dst_sel == 5);
    if ((control & (1u << 16)) != 0) {
        UNREACHABLE();
    }
    const uint64_t address = Address64(packet[2], packet[3]);
    const uint32_t size = (body - 3) * 4;
    if (size == 0) {
        return;
    }
    if (const auto route = Packets::CheckGpuWrite(liverpool, "IT_WRITE_DATA", address, size)) {
        Packets::StoreGuest(liverpool, *route, address, packet + 4, size);
    }
}

void ComputeDmaData(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet,
                    const PieceRange& piece, std::vector<PatchedDispatch>& patched) {
    if (packet[4] == kDmaRegisterWrite || r == nullptr) {
        return;
    }
    ASSERT((packet[6] & (1u << 27)) == 0);
    const uint32_t dst_sel = (packet[1] >> 20) & 3;
    const uint32_t src_sel = (packet[1] >> 29) & 3;
    const bool to_memory = dst_sel == 0 || dst_sel == 3;
    const bool memory_to_memory = to_memory && (src_sel == 0 || src_sel == 3);
    const uint64_t target = Address64(packet[4], packet[5]);
    if (to_memory &&
        !Packets::CheckGpuWrite(liverpool, "IT_DMA_DATA", target, packet[6] & 0x1FFFFF)) {
        return;
    }
    if (memory_to_memory && (packet[6] & 0x1FFFFF) == 12 && target >= piece.begin + 4 &&
        piece.Holds(target, 12) &&
        (*HostPointer<const uint32_t>(target - 4) & kDispatchDirectMask) ==
            kDispatchDirectHeader) {
        patched.push_back({target - 4, Address64(packet[2], packet[3])});
        return;
    }
    // Runs at once: the compute queues have no draw pipe to keep order with.
    RunDmaData(*r, PacketBytes(packet, 28));
}

void ComputeSetShReg(Liverpool& liverpool, uint32_t slot, const uint32_t* packet, uint32_t body) {
    if (body < 1) {
        return;
    }
    const uint32_t offset = packet[1] & 0xFFFF;
    const uint32_t count = body - 1;
    if (offset >= kComputeShFirst && offset <= kComputeShLast) {
        ASSERT(count <= Liverpool::NumComputeRegs);
        auto& block = liverpool.task_queues[slot + 1].compute_regs;
        for (uint32_t i = 0, reg = offset - kComputeShFirst; i < count && reg < block.size();
             ++i, ++reg) {
            block[reg] = packet[2 + i];
        }
        return;
    }
    const uint32_t first = 0x2C00 + offset;
    if (first < Liverpool::NumRegs && count != 0) {
        const uint32_t written = std::min(count, Liverpool::NumRegs - first);
        std::memcpy(&liverpool.regs.reg_array[first], packet + 2, written * 4);
        liverpool.regs.serial.Bump();
        // The draw side's register mirror copies only marked blocks.
        for (uint32_t block = first / 32; block <= (first + written - 1) / 32; ++block) {
            liverpool.reg_changes.blocks[block] = true;
        }
    }
    liverpool.state_hash = Liverpool::FoldStateHash(liverpool.state_hash ^ kComputeShHashSeed,
                                                    packet, size_t{body} + 1);
}

// The length of the packet a header starts; types 0 and 1 are not interpreted.
uint32_t ComputePacketDwords(uint32_t header) {
    const uint32_t type = header >> 30;
    if (type == 2) {
        return 1;
    }
    if (type != 3) {
        UNREACHABLE_MSG("Invalid PM4 type {}", type);
    }
    return PM4Type3Header{header}.PacketDwords();
}

class ReadPointer {
public:
    ReadPointer(Liverpool& liverpool, const Liverpool::AscQueue& queue, bool ring)
        : address{queue.read_ptr_address}, size{queue.ring_size_dw} {
        if (ring) {
            if (const auto route = Packets::CheckGpuWrite(liverpool, "compute ring read pointer",
                                                          address, 4)) {
                word_pointer = reinterpret_cast<uint32_t*>(Packets::GpuWritePointer(*route, address));
            }
        }
    }

    // The game reads it concurrently, one dword at a time.
    void Advance(size_t dwords) {
        if (word_pointer == nullptr) {
            return;
        }
        std::atomic_ref<uint32_t> word{*word_pointer};
        const uint64_t moved = word.load(std::memory_order_relaxed) + uint64_t{dwords};
        word.store(static_cast<uint32_t>(moved % size), std::memory_order_release);
    }

private:
    uint64_t address;
    uint32_t size;
    uint32_t* word_pointer = nullptr; // null when the read pointer cannot be written
};

// `budget` bounds the nested buffers of one piece, kept in the frame of its outermost task;
// null there.
Task RunCompute(Liverpool& liverpool, std::span<const uint32_t> acb, uint32_t slot, bool ring,
                uint32_t depth, Packets::NestBudget* budget) {
    Packets::NestBudget own_budget;
    if (budget == nullptr) {
        budget = &own_budget;
    }
    // Records never move (room for every vqid was reserved) and a slot is not handed out again
    // while its tasks are queued: the record stays this task's until it ends.
    Liverpool::AscQueue* record = nullptr;
    {
        const Common::SlotId id{slot};
        std::scoped_lock lock{liverpool.asc_lock};
        if (liverpool.asc_queues.Contains(id)) {
            record = &liverpool.asc_queues[id];
        }
    }
    if (record == nullptr) {
        LOG_ERROR("Render", "compute ring of vqid {} is not mapped; {} dwords dropped", slot + 1,
                  acb.size());
        co_return;
    }
    Liverpool::AscQueue& queue = *record;
    ReadPointer read_pointer{liverpool, queue, ring};
    const uint64_t begin = reinterpret_cast<uint64_t>(acb.data());
    const PieceRange piece{begin, begin + 4 * uint64_t{acb.size()}};
    std::vector<PatchedDispatch> patched;
    patched.reserve(4);

    PacketSpan span{acb.data(), acb.size()};
    while (!span.empty()) {
        ++liverpool.walked_packets;
        liverpool.ProcessCommands();
        RasterizerInterface* r = liverpool.GetRasterizer();
        if (r != nullptr) {
            r->WaitDrawPipe(258, "ProcessCompute");
        }

        const uint32_t* packet;
        size_t consumed;
        if (ring && queue.carried != 0) {
            const uint32_t length = ComputePacketDwords(queue.carry[0]);
            const size_t missing = length - queue.carried;
            const size_t taken = std::min(missing, span.remaining);
            std::copy_n(span.data, taken, queue.carry.begin() + queue.carried);
            if (taken < missing) {
                // Still short: the next piece goes on completing it.
                queue.carried += static_cast<uint32_t>(taken);
                read_pointer.Advance(taken);
                co_return;
            }
            queue.carried = 0;
            packet = queue.carry.data();
            consumed = missing;
        } else {
            packet = span.data;
            consumed = ComputePacketDwords(packet[0]);
            if (span.remaining < consumed) {
                if (!ring) {
                    NextPacket(span, consumed); // logs; the rest of the buffer is dropped
                    break;
                }
                std::copy_n(span.data, span.remaining, queue.carry.begin());
                queue.carried = static_cast<uint32_t>(span.remaining);
                read_pointer.Advance(span.remaining);
                co_return;
            }
        }

        const PM4Type3Header header{packet[0]};
        if (header.type() == 3) {
            const uint32_t body = header.BodyDwords();
            const uint32_t op = header.opcode();
            if (Packets::ReadableOpcode(header, PM4EngineCompute)) {
                switch (static_cast<PM4ItOpcode>(op)) {
                case PM4ItOpcode::IT_NOP:
                case PM4ItOpcode::IT_EVENT_WRITE:
                case PM4ItOpcode::IT_ACQUIRE_MEM:
                    break;
                case PM4ItOpcode::IT_DISPATCH_DIRECT:
                    ComputeDispatchDirect(liverpool, r, slot, packet, patched);
                    break;
                case PM4ItOpcode::IT_DISPATCH_INDIRECT:
                    ComputeDispatchIndirect(liverpool, r, slot, packet, body);
                    break;
                case PM4ItOpcode::IT_WRITE_DATA:
                    ComputeWriteData(liverpool, r, packet, body);
                    break;
                case PM4ItOpcode::IT_MEM_SEMAPHORE:
                    while (!SemaphoreDone(liverpool, packet)) {
                        co_await std::suspend_always{};
                    }
                    break;
                case PM4ItOpcode::IT_WAIT_REG_MEM: {
                    ASSERT((packet[1] & (1u << 8)) == 0);
                    const WaitRegMem wait{packet};
                    if (wait.function == 7) {
                        UNREACHABLE();
                    }
                    while (wait.Pollable(liverpool) && !wait.Test(wait.Read(liverpool))) {
                        co_await std::suspend_always{};
                    }
                    break;
                }
                case PM4ItOpcode::IT_INDIRECT_BUFFER: {
                    const uint64_t address = Address64(packet[1] & ~3u, packet[2] & 0xFFFF);
                    const uint32_t size = packet[3] & 0xFFFFF;
                    if (!budget->Take("IT_INDIRECT_BUFFER", depth, kMaxComputeIndirectDepth,
                                      size)) {
                        break;
                    }
                    if (!CheckGuestRange(liverpool, "IT_INDIRECT_BUFFER", address,
                                         uint64_t{size} * 4)) {
                        break;
                    }
                    Task nested = RunCompute(liverpool, {HostPointer<const uint32_t>(address), size},
                                             slot, false, depth + 1, budget);
                    nested.Resume();
                    while (!nested.Finished()) {
                        co_await std::suspend_always{};
                        nested.Resume();
                    }
                    break;
                }
                case PM4ItOpcode::IT_RELEASE_MEM:
                    if (r != nullptr) {
                        WaitHostCopies(*r);
                        r->ProcessDownloadImages();
                    }
                    SignalFence(liverpool, packet,
                                static_cast<Platform::InterruptId>(queue.pipe_id));
                    break;
                case PM4ItOpcode::IT_DMA_DATA:
                    ComputeDmaData(liverpool, r, packet, piece, patched);
                    break;
                case PM4ItOpcode::IT_REWIND:
                    while (liverpool.GetRasterizer() != nullptr && !RewindValid(packet)) {
                        co_await std::suspend_always{};
                    }
                    break;
                case PM4ItOpcode::IT_SET_SH_REG:
                    ComputeSetShReg(liverpool, slot, packet, body);
                    break;
                case PM4ItOpcode::IT_SET_QUEUE_REG:
                    LOG_WARNING("Render",
                                "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                                (packet[1] >> 16) & 0x3FF, packet[1] & 0xFF);
                    break;
                default:
                    UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}", op, body);
                }
            }
        }
        read_pointer.Advance(consumed);
        span = NextPacket(span, consumed);
    }
}

} // namespace

Liverpool::Task Liverpool::ProcessCompute(Liverpool& liverpool, std::span<const uint32_t> acb,
                                          uint32_t slot) {
    return RunCompute(liverpool, acb, slot, true, 0, nullptr);
}

uint32_t Liverpool::MapAscQueue(uint64_t ring_base, uint64_t read_ptr_address,
                                uint32_t ring_size_dw, uint32_t pipe_id) {
    std::scoped_lock lock{asc_lock};
    // Unmapped slots whose tasks have all finished are free again.
    std::vector<Common::SlotId> idle_unmapped;
    asc_queues.ForEach([&](Common::SlotId id, AscQueue& queue) {
        if (!queue.mapped) {
            TaskQueue& tasks = task_queues[id.index + 1];
            std::scoped_lock queue_lock{tasks.lock};
            if (tasks.tasks.empty()) {
                idle_unmapped.push_back(id);
            }
        }
    });
    for (const Common::SlotId id : idle_unmapped) {
        asc_queues.erase(id);
    }
    // Slots come lowest first and freed ones before new ones, so with at most 56 held every
    // slot index stays below 56.
    if (asc_queues.size() >= NumAscQueues) {
        return 0;
    }
    const Common::SlotId id = asc_queues.insert(ring_base, read_ptr_address, ring_size_dw, pipe_id);
    ASSERT(id.index < NumAscQueues);
    return id.index + 1;
}

bool Liverpool::UnmapAscQueue(uint32_t vqid) {
    std::scoped_lock lock{asc_lock};
    const Common::SlotId id{vqid - 1};
    if (vqid == 0 || vqid > NumAscQueues || !asc_queues.Contains(id) || !asc_queues[id].mapped) {
        return false;
    }
    asc_queues[id].mapped = false;
    TaskQueue& tasks = task_queues[vqid];
    std::scoped_lock queue_lock{tasks.lock};
    if (tasks.tasks.empty()) {
        asc_queues.erase(id);
    }
    return true;
}

std::optional<Liverpool::AscRing> Liverpool::MappedAscRing(uint32_t vqid) {
    std::scoped_lock lock{asc_lock};
    const Common::SlotId id{vqid - 1};
    if (vqid == 0 || vqid > NumAscQueues || !asc_queues.Contains(id) || !asc_queues[id].mapped) {
        return std::nullopt;
    }
    return AscRing{asc_queues[id].ring_base, asc_queues[id].ring_size_dw};
}

} // namespace AmdGpu

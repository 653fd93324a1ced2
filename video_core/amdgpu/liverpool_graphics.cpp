// The graphics ring interpreter: walks one submission's packets in order, keeps the register
// file, hands draws, dispatches and memory packets to the rasterizer, and gives the thread back
// whenever it must wait for something only the game or another queue can change.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "core/platform/interrupt_table.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_events.h"
#include "video_core/amdgpu/liverpool_packets.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/user_data_set.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

namespace AmdGpu {
namespace {

using Packets::Address64;
using Packets::CheckGpuWrite;
using Packets::CheckGuestRange;
using Packets::HostPointer;
using Packets::NestBudget;
using Packets::StoreGuest;
using Packets::PacketBytes;
using Packets::RewindValid;
using Packets::SemaphoreDone;
using Packets::WaitRegMem;
using Task = Liverpool::Task;

// The one-dword NOP the packet builders put after a target's setup; its body is the hint.
constexpr uint32_t kHintNop = 0xC0001000;
// Nested indirect buffers beyond this depth are refused: a buffer naming itself would
// otherwise nest until memory runs out. Their number per submission is bounded as well.
constexpr uint32_t kMaxIndirectDepth = 4;

// Compared with the first body dword of an IT_NOP in HandleNop; a NOP with another value there has
// no effect in that handler.
constexpr uint32_t kLabelBegin = 0x68750001;
constexpr uint32_t kLabelEnd = 0x68750002;
constexpr uint32_t kColoredLabel = 0x6875000E;
constexpr uint32_t kFlipRequest = 0x68750776;

constexpr uint32_t kPixelPipeStatDump = 0x39;
// Added after each dump, so two dumps in a row differ by 0x2FFFFFF and a query that subtracts the
// first from the second sees a nonzero result.
constexpr uint64_t kOcclusionStep = 0x2FFFFFF;

// Opcodes that do not first drain the draw pipe.
constexpr std::array<bool, 256> BuildNoDrain() {
    // An opcode left out of this list makes RunGraphics wait for the draw pipe and the issued host
    // copies before its handler runs. Add one only if its handler does not rely, on this thread,
    // on results of work still queued.
    std::array<bool, 256> table{};
    for (const uint32_t op : {0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x20, 0x24, 0x25, 0x26, 0x27,
                              0x28, 0x2A, 0x2C, 0x2D, 0x2F, 0x35, 0x37, 0x38, 0x3C, 0x3F, 0x42,
                              0x46, 0x47, 0x48, 0x50, 0x58, 0x68, 0x69, 0x76, 0x79, 0x85, 0x86,
                              0x9D}) {
        table[op] = true;
    }
    return table;
}
constexpr std::array<bool, 256> kNoDrain = BuildNoDrain();

std::string_view EventName(uint32_t type) {
    switch (type) {
// The included list expands to one case per event. Types without an entry give an empty name,
// which only affects the log line.
#define PM4_EVENT(value, name)                                                                     \
    case value:                                                                                    \
        return #name;
#include "video_core/amdgpu/pm4_event_names.inc"
#undef PM4_EVENT
    default:
        return {};
    }
}

std::string_view EventIndexName(uint32_t index) {
    static constexpr std::string_view kNames[8] = {
        "Other",           "ZpassDone",   "SamplePipelineStat", "SampleStreamoutStatSx",
        "CsVsPsPartialFlush", "EopReserved", "EosReserved",     "CacheFlush"};
    // The index comes from a four-bit field, so 8 to 15 can occur and must not reach the table.
    return index < 8 ? kNames[index] : std::string_view{};
}

std::string_view StreamoutSourceName(uint32_t select) {
    static constexpr std::string_view kNames[4] = {"BufferOffset", "VgtStrmoutBufferFilledSize",
                                                   "SrcAddress", "None"};
    return kNames[select & 3];
}

// The draw and dispatch labels, only while the rasterizer's markers are on.
template <typename Call>
void Labelled(RasterizerInterface& r, const uint32_t* packet, std::string_view name, Call&& call) {
    // The name is formatted only when markers are on, which spares each draw the string work
    // otherwise. The `false` tells these markers from the game's own, which HandleNop passes with
    // `true`.
    if (r.DebugMarkersEnabled()) {
        r.ScopeMarkerBegin(fmt::format("gfx:{}:{}", fmt::ptr(packet), name), false);
        call();
        r.ScopeMarkerEnd(false);
    } else {
        call();
    }
}

void HandleNop(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet,
               uint32_t body) {
    const uint32_t count = PM4Type3Header{packet[0]}.count();
    // Dword 1 selects the action, so a packet without a body must leave before the switch reads
    // it.
    if (count == 0 || body == 0) {
        return;
    }
    // The label is 2 x count bytes from dword 2, which the body always holds; the text ends
    // at its first zero byte.
    auto label = [&] {
        const char* text = reinterpret_cast<const char*>(packet + 2);
        // The text need not end in a zero byte within the packet, so strnlen bounds it: a count of
        // 3 limits the label to 6 bytes.
        const size_t bytes = 2 * size_t{count};
        return std::string_view{text, strnlen(text, bytes)};
    };
    const bool markers = liverpool.markers_enabled && r != nullptr;
    switch (packet[1]) {
    case kLabelBegin:
        if (markers) {
            r->ScopeMarkerBegin(label(), true);
        }
        break;
    case kLabelEnd:
        if (markers) {
            r->ScopeMarkerEnd(true);
        }
        break;
    case kColoredLabel:
        if (markers) {
            // As sceGnmInsertPushColorMarker lays it out: the text up to its NUL from byte 8,
            // then eight bytes, then the colour.
            const size_t block = 4 * (size_t{body} + 1);
            const char* text = reinterpret_cast<const char*>(packet + 2);
            const size_t length = strnlen(text, block - 8);
            // 17 is the 8 bytes before the text, its NUL and the 8 bytes after that. With a body
            // of 9 dwords the block is 40 bytes; a text of 6 characters puts the colour at byte
            // 23, and 23 + 4 = 27 still fits.
            const size_t color_byte = 17 + length;
            if (color_byte + 4 > block) {
                LOG_ERROR("Render", "coloured label of {} bytes has no room for its colour; "
                                    "packet refused",
                          length);
                break;
            }
            uint32_t color;
            // Copied bytewise because the offset follows the text length and is rarely a multiple
            // of 4.
            std::memcpy(&color, reinterpret_cast<const uint8_t*>(packet) + color_byte, 4);
            r->ScopedMarkerInsertColor(std::string_view{text, length}, color, true);
        }
        break;
    case kFlipRequest:
        Vulkan::NoteFrameStage(Vulkan::FrameStage::CommandProcessorDone);
        if (r != nullptr) {
            // The flip goes through the in-order queue so that it is signalled after the work
            // queued before it. SignalGfxFlip ignores its arguments, so the header dword alone is
            // passed. Without a rasterizer nothing is queued, and the interrupt is raised at once.
            r->RunInOrder(SignalGfxFlip, PacketBytes(packet, 4), kInOrderMemoryBit);
        } else {
            Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
        }
        break;
    default:
        break;
    }
}

// Colour and depth hints: the NOP that the packet builders place after a target's setup. A hint
// beyond the end of the buffer is a missing hint.
void HandleContextHints(Liverpool& liverpool, PacketSpan span, uint32_t body) {
    const uint32_t* packet = span.data;
    const uint32_t offset = packet[1] & 0xFFFF;
    // The body is the register offset followed by the values, so this is the number of registers
    // written. The caller makes sure that the body has at least one dword.
    const uint32_t count = body - 1;
    // Indices count from the start of this packet but may run past its end into the following
    // ones; only the end of the buffer limits them.
    auto dword = [&](size_t index) -> std::optional<uint32_t> {
        if (index < span.remaining) {
            return packet[index];
        }
        return std::nullopt;
    };
    constexpr uint32_t kColorFirst = Reg::CB_COLOR0_BASE - 0xA000;
    if (offset >= kColorFirst && offset < kColorFirst + 15 * Liverpool::NumColorTargets) {
        // Each colour target owns 15 consecutive registers. An offset of kColorFirst + 37 is
        // target 2, slot 7.
        const uint32_t target = (offset - kColorFirst) / 15;
        const uint32_t slot = (offset - kColorFirst) % 15;
        const size_t after = size_t{body} + 1;
        if (slot == 0) {
            // Only setups of these lengths that start at the target's first register carry a hint
            // NOP right behind them. Other lengths from slot 0 clear the old hint, so that it does
            // not outlive the target it described.
            if (count == 11 || count == 13 || count == 14) {
                const auto nop = dword(after);
                const auto hint = dword(after + 1);
                // An empty optional compares unequal to kHintNop, so a buffer that ends here fails
                // the assert just as a wrong dword does.
                ASSERT_MSG(nop == kHintNop && hint.has_value(),
                           "NOP hint is missing in CB setup sequence");
                liverpool.regs.color_hints[target] = *hint;
                // Each store to a hint comes with a bump of the serial, so that code comparing
                // serials notices the change. Keep the two together.
                liverpool.regs.serial.Bump();
            } else {
                liverpool.regs.color_hints[target] = 0;
                liverpool.regs.serial.Bump();
            }
        } else if (slot == 7 && count == 4) {
            const auto nop = dword(after);
            const auto hint = dword(after + 1);
            ASSERT_MSG(nop == kHintNop && hint.has_value(),
                       "NOP hint is missing in CB setup sequence");
            liverpool.regs.color_hints[target] = *hint;
            liverpool.regs.serial.Bump();
        }
    } else if (offset == Reg::DB_Z_INFO - 0xA000) {
        if (count == 8) {
            // The distance is fixed, unlike the colour case: this packet ends after 10 dwords, and
            // the hint NOP follows 12 dwords later, behind the rest of the depth setup.
            const auto nop = dword(22);
            const auto hint = dword(23);
            ASSERT_MSG(nop == kHintNop && hint.has_value(),
                       "NOP hint is missing in DB setup sequence");
            liverpool.regs.depth_hint = *hint;
            liverpool.regs.serial.Bump();
        } else {
            liverpool.regs.depth_hint = 0;
            liverpool.regs.serial.Bump();
        }
    }
}

// Values into the compute block 0x2E00-0x2E4F go to queue 0, not the register file.
void HandleComputeSh(Liverpool& liverpool, const uint32_t* packet, uint32_t body) {
    // Offsets in the packet count from 0x2C00, so the compute block starts at offset 0x200; a
    // packet offset of 0x204 lands in entry 4. A write that starts below the block is ignored as a
    // whole.
    const uint32_t offset = packet[1] & 0xFFFF;
    constexpr uint32_t kFirst = Liverpool::ComputeRegsFirst - 0x2C00;
    if (offset < kFirst || offset > kFirst + Liverpool::NumComputeRegs) {
        return;
    }
    const uint32_t count = body - 1;
    ASSERT(count <= Liverpool::NumComputeRegs);
    auto& block = liverpool.task_queues[0].compute_regs;
    // The second condition cuts off values that would run past the end of the block when the
    // packet starts near its end.
    for (uint32_t i = 0, reg = offset - kFirst; i < count && reg < block.size(); ++i, ++reg) {
        block[reg] = packet[2 + i];
    }
}

// The in-order write of IT_WRITE_DATA: the command processor, then the whole packet.
void InOrderWriteData(RasterizerInterface& r, std::span<const uint8_t> args) {
    Liverpool* liverpool;
    std::memcpy(&liverpool, args.data(), sizeof(liverpool));
    const std::span<const uint8_t> packet = args.subspan(sizeof(liverpool));
    uint32_t head[4];
    std::memcpy(head, packet.data(), sizeof(head));
    const uint64_t address = Address64(head[2], head[3]);
    // The packet begins with four dwords (header, control and two of address); the rest of the
    // argument bytes is the data. The size therefore follows from the span and is not decoded
    // again.
    const size_t size = packet.size() - sizeof(head);
    // Host copies issued earlier must land first, or they could overwrite this later write.
    WaitHostCopies(r);
    // Checked again: the game may have unmapped the block since the packet was queued.
    if (const auto route = CheckGpuWrite(*liverpool, "IT_WRITE_DATA", address, size)) {
        StoreGuest(*liverpool, *route, address, packet.data() + sizeof(head), size);
    }
}

void HandleWriteData(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet,
                     uint32_t body) {
    const uint32_t control = packet[1];
    const uint32_t dst_sel = (control >> 8) & 0xF;
    ASSERT((dst_sel == 2 || dst_sel == 5) && (control & (1u << 16)) == 0);
    const uint64_t address = Address64(packet[2], packet[3]);
    // Three body dwords are control and address, the rest is data: a body of 5 writes 8 bytes.
    const uint32_t size = (body - 3) * 4;
    if (size == 0) {
        return;
    }
    // Checked here so that a bad address is refused before anything is queued or predicted.
    // InOrderWriteData repeats the check when it runs and uses its own route, so this one serves
    // only the direct store.
    const auto route = CheckGpuWrite(liverpool, "IT_WRITE_DATA", address, size);
    if (!route) {
        return;
    }
    const uint32_t* data = packet + 4;
    if (r == nullptr) {
        StoreGuest(liverpool, *route, address, data, size);
        return;
    }
    // The layout InOrderWriteData expects: the pointer, then header and body. The data is copied
    // now, so the game may reuse the command buffer before the write runs.
    std::vector<uint8_t> args(sizeof(Liverpool*) + 4 * (size_t{body} + 1));
    Liverpool* self = &liverpool;
    std::memcpy(args.data(), &self, sizeof(self));
    std::memcpy(args.data() + sizeof(self), packet, 4 * (size_t{body} + 1));
    // Only a packet that was queued gets a prediction; otherwise there is nothing pending to
    // record.
    if (!r->RunInOrder(InOrderWriteData, args, kInOrderMemoryBit)) {
        return;
    }
    liverpool.PrunePendingWrites();
    // A prediction holds a single 64-bit value, so longer writes are announced to the rasterizer
    // below but are not predicted. For fewer than 8 bytes the data fills the low end of `value`,
    // which PendingValue counts on when it shifts.
    if (size <= 8) {
        uint64_t value = 0;
        std::memcpy(&value, data, size);
        const uint64_t position = r->HasDrawPipe() ? r->DrawPipeWritePosition() : 0;
        liverpool.pending_writes.push_back({address, value, size, position});
    }
    r->NotePendingGpuWrite(address, size);
}

void HandleEventWrite(Liverpool& liverpool, const uint32_t* packet, uint32_t body) {
    const uint32_t type = packet[1] & 0x3F;
    const uint32_t index = (packet[1] >> 8) & 0xF;
    LOG_DEBUG("Render", "Encountered EventWrite: event_type = {}, event_index = {}",
              EventName(type), EventIndexName(index));
    // The pipe-statistics dump is the one event acted on; others are logged and otherwise ignored.
    if (type != kPixelPipeStatDump || index != 1) {
        return;
    }
    if (body < 3) {
        LOG_ERROR("Render", "PixelPipeStatDump with a body of {} dwords has no address; packet "
                            "refused",
                  body);
        return;
    }
    const uint64_t address = Address64(packet[2], packet[3]);
    // Each render backend has a 16-byte slot of which the first 8 bytes are written, so the range
    // stops in the middle of the last slot. For 8 backends that is 16 * 7 + 8 = 120 bytes.
    const uint64_t bytes = 16 * (uint64_t{liverpool.render_backend_count} - 1) + 8;
    const auto route = CheckGpuWrite(liverpool, "PixelPipeStatDump", address, bytes);
    if (!route) {
        return;
    }
    // Each backend gets the same value with bit 63 set. The counter is invented rather than
    // measured: it depends only on the number of dumps so far.
    const uint64_t value = liverpool.occlusion_counter | (1ull << 63);
    for (uint32_t i = 0; i < liverpool.render_backend_count; ++i) {
        StoreGuest(liverpool, *route, address + 16 * i, &value, sizeof(value));
    }
    liverpool.occlusion_counter += kOcclusionStep;
}

// The command processor's address, then the packet's bytes.
std::vector<uint8_t> WithCommandProcessor(Liverpool& liverpool, const uint32_t* packet,
                                          size_t bytes) {
    // SplitArgs reads this layout back. The packet is copied because the operation may run after
    // the walk has moved on and the game has reused its buffer.
    std::vector<uint8_t> args(sizeof(Liverpool*) + bytes);
    Liverpool* self = &liverpool;
    std::memcpy(args.data(), &self, sizeof(self));
    std::memcpy(args.data() + sizeof(self), packet, bytes);
    return args;
}

void HandleEventWriteEop(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet) {
    if (r == nullptr) {
        // With no rasterizer there is no earlier work to wait for, so the label and the interrupt
        // are handled on this thread.
        SignalFence(liverpool, packet);
        return;
    }
    // 24 bytes are the six dwords that RunEventWriteEop copies into its fence; the two sizes have
    // to agree.
    if (r->RunInOrder(RunEventWriteEop, WithCommandProcessor(liverpool, packet, 24),
                      kInOrderEventBit)) {
        // Recorded after queueing, so that the pipe position stored with the prediction already
        // includes this packet.
        RecordPendingEndOfPipe(liverpool, packet);
    }
}

void HandleEventWriteEos(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet) {
    // 20 bytes are five dwords; RunEventWriteEos reads up to packet[4]. Without a rasterizer the
    // packet is skipped altogether.
    if (r != nullptr && r->RunInOrder(RunEventWriteEos, WithCommandProcessor(liverpool, packet, 20),
                                      kInOrderEventBit)) {
        RecordPendingEndOfShader(liverpool, packet);
    }
}

void HandleDmaData(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet) {
    // The packet builders' own register write of this address is not a copy.
    if (packet[4] == 0x3022C || r == nullptr) {
        return;
    }
    const uint32_t dst_sel = (packet[1] >> 20) & 3;
    const bool to_memory = dst_sel == 0 || dst_sel == 3;
    const uint64_t destination = Address64(packet[4], packet[5]);
    const uint32_t bytes = packet[6] & 0x1FFFFF;
    // Only a guest-memory destination is checked here. GDS offsets are checked in RunDmaData,
    // which also decodes the selects again from its copy of the packet.
    if (to_memory && !CheckGpuWrite(liverpool, "IT_DMA_DATA", destination, bytes)) {
        return;
    }
    // The rasterizer is told which range will change, but no value is predicted, because the
    // copied data is not known on this thread.
    if (r->RunInOrder(RunDmaData, PacketBytes(packet, 28), kInOrderMemoryBit) && to_memory) {
        r->NotePendingGpuWrite(destination, bytes);
    }
}

void HandleDraw(RasterizerInterface& r, const uint32_t* packet, bool prepare,
                bool indexed, uint32_t index_offset, std::string_view name) {
    // One prepared entry is taken for each direct draw, in packet order; indirect draws take none.
    // The preparation must therefore produce entries for just these draws, or later draws would
    // get the wrong one.
    const Vulkan::PreparedDraw* prepared = prepare ? r.NextPrepared() : nullptr;
    Labelled(r, packet, name, [&] { r.Draw(indexed, index_offset, prepared); });
}

void HandleDrawIndirect(Liverpool& liverpool, RasterizerInterface& r, const uint32_t* packet,
                        bool indexed, uint32_t stride, uint32_t count, uint64_t count_address,
                        std::string_view name) {
    Labelled(r, packet, name, [&] {
        // packet[1] is a byte offset from the base set by the last IT_SET_BASE. A count address of
        // 0 stands for no count buffer, in which case `count` applies as it is.
        r.DrawIndirect(indexed, liverpool.indirect_base, packet[1], stride, count, count_address,
                       packet[2] & 0xFFFF, packet[3] & 0xFFFF);
    });
}

uint32_t& ComputeRegs(Liverpool& liverpool, uint32_t reg) {
    // current_queue may be negative; such values are mapped to queue 0, the same block that
    // HandleComputeSh fills.
    const int32_t queue = std::max(liverpool.current_queue.load(std::memory_order_relaxed), 0);
    return liverpool.task_queues[queue].compute_regs[reg - Liverpool::ComputeRegsFirst];
}

void HandleDispatchDirect(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet) {
    // DispatchDirect takes no arguments, so the initiator and the three sizes from the packet must
    // be in the queue's registers before the call. They are stored even when no dispatch follows.
    ComputeRegs(liverpool, Reg::COMPUTE_DISPATCH_INITIATOR) = packet[4];
    for (uint32_t i = 0; i < 3; ++i) {
        ComputeRegs(liverpool, Reg::COMPUTE_DISPATCH_INITIATOR + 1 + i) = packet[1 + i];
    }
    // Bit 0 of the initiator enables the dispatch; with it clear the packet only updates the
    // registers.
    if (r != nullptr && (packet[4] & 1) != 0) {
        Labelled(*r, packet, "DispatchDirect", [&] { r->DispatchDirect(); });
    }
}

void HandleDispatchIndirect(Liverpool& liverpool, RasterizerInterface* r, const uint32_t* packet) {
    // Unlike the direct packet, the initiator is read from the registers as they stand and not
    // from the packet. The 12 is the size in bytes of the three group counts in the argument
    // buffer.
    if (r != nullptr && (ComputeRegs(liverpool, Reg::COMPUTE_DISPATCH_INITIATOR) & 1) != 0) {
        Labelled(*r, packet, "DispatchIndirect",
                 [&] { r->DispatchIndirect(liverpool.indirect_base, packet[1], 12); });
    }
}

// Whether every queued submission is a graphics one.
bool OnlyGraphicsPending(Liverpool& liverpool) {
    Liverpool::TaskQueue& queue = liverpool.task_queues[0];
    std::scoped_lock lock{queue.lock};
    // Compares the total over all queues with the graphics queue's own length. With 3 graphics
    // tasks and one compute task the total is 4, and the answer is false. The lock keeps the
    // graphics queue still while its size is read.
    return liverpool.queued_submissions.load(std::memory_order_acquire) == queue.tasks.size();
}

// The value that queued, not yet executed GPU work will leave at the address.
std::optional<uint32_t> PendingValue(const Liverpool& liverpool, const RasterizerInterface* r,
                                     uint64_t address) {
    if (r == nullptr || !r->HasDrawPipe()) {
        return std::nullopt;
    }
    const uint64_t executed = r->DrawPipeExecutedPosition();
    // Searched from the newest entry, because the last queued write to an address decides what
    // stays there.
    for (auto it = liverpool.pending_writes.rbegin(); it != liverpool.pending_writes.rend();
         ++it) {
        // Entries are appended with rising pipe positions, so once one has been executed, the
        // older ones have been too. Their values are already in memory, and an ordinary read finds
        // them.
        if (executed >= it->pipe_position) {
            break;
        }
        // The entry must cover all four bytes that are waited on.
        if (it->address <= address && it->address + it->size >= address + 4) {
            // Picks the dword inside a wider entry. For an 8-byte entry at 0x1000 with value
            // 0x0000000200000001, a wait on 0x1004 shifts by 32 and gets 2.
            return static_cast<uint32_t>(it->value >> (8 * (address - it->address)));
        }
    }
    return std::nullopt;
}

enum class WaitStart { Satisfied, Poll };

// The checks of IT_WAIT_REG_MEM before it polls: bad addresses, the blocking wait on VideoOut's
// labels and the pending-write lookup.
WaitStart StartWaitRegMem(Liverpool& liverpool, RasterizerInterface* r, const WaitRegMem& wait) {
    // Satisfied lets the walk go on at once; Poll sends the caller into the loop around
    // PollWaitRegMem. Addresses or registers that cannot be read count as satisfied, since waiting
    // on them could never end.
    if (wait.function == 7) {
        UNREACHABLE();
    }
    if (!wait.memory) {
        if (wait.reg >= Liverpool::NumRegs) {
            LOG_ERROR("Render", "IT_WAIT_REG_MEM on register {:#x} outside the register file; "
                                "counted as satisfied",
                      wait.reg);
            return WaitStart::Satisfied;
        }
        return WaitStart::Poll;
    }
    if (!CheckGuestRange(liverpool, "IT_WAIT_REG_MEM", wait.address, 4)) {
        return WaitStart::Satisfied;
    }
    if (VideoOutLabels* block = liverpool.video_out_labels.load(std::memory_order_acquire)) {
        const uint64_t first = reinterpret_cast<uint64_t>(&block->labels.front());
        const uint64_t last = reinterpret_cast<uint64_t>(&block->labels.back());
        // Blocking the thread is allowed only while nothing but graphics work is queued: a compute
        // submission would be starved, and it may be what the flip depends on.
        if (wait.address >= first && wait.address <= last && OnlyGraphicsPending(liverpool)) {
            if (r != nullptr) {
                // The queued work is executed before the thread sleeps, since the awaited flip may
                // depend on it.
                r->WaitDrawPipe(0x3C, "ProcessGraphics");
            }
            // Also ends on the stop request, so the exit never hangs on a flip that will not
            // come; the packet then counts as satisfied.
            std::unique_lock lock{block->mutex};
            // The condition releases the block's mutex while it sleeps and tests the label again
            // at each wake-up, so spurious wake-ups do no harm.
            block->condition.wait(lock, liverpool.StopToken(),
                                  [&] { return wait.Test(wait.Read(liverpool)); });
            return WaitStart::Satisfied;
        }
    }
    // If queued work will leave a value that passes the test, there is no need to wait for it: the
    // packets that follow are queued behind that work anyway. A value that fails the test proves
    // nothing, because the game may still write the label, so polling follows.
    if ((gpu_disabled_optimizations_mask() & kNoPendingWriteLookupBit) == 0) {
        if (const auto value = PendingValue(liverpool, r, wait.address);
            value && wait.Test(*value)) {
            return WaitStart::Satisfied;
        }
    }
    return WaitStart::Poll;
}

// One poll of IT_WAIT_REG_MEM: true when the walk goes on, false when the task must suspend.
bool PollWaitRegMem(Liverpool& liverpool, RasterizerInterface* r, const WaitRegMem& wait) {
    while (true) {
        // Checked on each round, because the game may unmap the address while the task is
        // suspended. The wait then ends instead of reading unmapped memory.
        if (wait.memory && !CheckGuestRange(liverpool, "IT_WAIT_REG_MEM", wait.address, 4)) {
            return true;
        }
        if (wait.Test(wait.Read(liverpool))) {
            return true;
        }
        // Suspending makes sense only when the pipe has nothing left that could change the value.
        // Otherwise the pipe is drained below and the value is tested again, so the task does not
        // give up the thread over its own unfinished work.
        if (r == nullptr || !r->HasDrawPipe() ||
            r->DrawPipeExecutedPosition() == r->DrawPipeWritePosition()) {
            return false;
        }
        r->WaitDrawPipe(0x3C, "ProcessGraphics");
    }
}

bool FrameStatsCounting() {
    // The environment is read once, at the first call; the result holds for the rest of the run.
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_FRAME_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Counts outermost submissions only, and only while frame statistics are switched on.
std::atomic<uint64_t> g_processed_submissions{0};

// How far ahead of the packet being walked its buffer is loaded: about three draws' packets.
constexpr size_t kWalkLoadAheadDwords = 128;

// `budget` is the submission's, kept in the frame of its outermost task; null there.
Task RunGraphics(Liverpool& liverpool, std::span<const uint32_t> dcb,
                 std::span<const uint32_t> ccb, int64_t sequence, uint32_t depth,
                 NestBudget* budget) {
    // Lives in the coroutine frame of the outermost task, which outlasts its nested tasks, so the
    // pointer passed down stays valid across suspensions.
    NestBudget own_budget;
    if (budget == nullptr) {
        budget = &own_budget;
    }
    RasterizerInterface* r = liverpool.GetRasterizer();
    // A sequence of -1 marks a nested indirect buffer. Its draws take no prepared entries, and it
    // neither begins nor ends a submission.
    const bool prepare = sequence != -1 && r != nullptr && r->HasDrawPreparation();
    // Compared, never called through, at the end: the rasterizer may be detached and gone by then.
    RasterizerInterface* const preparing = prepare ? r : nullptr;
    if (prepare) {
        // Hands over the registers and the hash as they are before the first packet, so this must
        // come before the walk changes either.
        r->BeginSubmission(static_cast<uint64_t>(sequence), liverpool.regs, liverpool.state_hash);
    }
    if (depth == 0) {
        // Nested buffers fold as their submission does.
        budget->fold_state_hash = prepare && r->PreparingSubmission();
    }
    const bool fold = budget->fold_state_hash;
    liverpool.ce_counter = 0;
    liverpool.de_counter = 0;
    Task ce_task;
    if (!ccb.empty()) {
        ce_task = Liverpool::ProcessCeUpdate(liverpool, ccb);
        // The constant engine runs first, until it finishes or stops to wait for the draw engine;
        // IT_WAIT_ON_CE_COUNTER moves it on from there.
        ce_task.Resume();
    }

    PacketSpan span{dcb.data(), dcb.size()};
    while (!span.empty()) {
        ++liverpool.walked_packets;
        // Commands from other threads run between two packets, never in the middle of one. They
        // are among the reasons why the rasterizer pointer is read again just below.
        if (liverpool.queued_commands.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            liverpool.ProcessCommands();
        }
        // Commands and suspensions can attach or detach the rasterizer, so a pointer from an
        // earlier packet must not be used again.
        r = liverpool.GetRasterizer();
        const uint32_t* packet = span.data;
        // The guest writes a buffer on its own processor just before it submits it: a line
        // read only when its packet comes up stalls the walk. Load a few draws ahead instead.
        if (span.remaining > kWalkLoadAheadDwords) {
            // 128 dwords are 512 bytes. The test above keeps the prefetch inside the buffer.
            __builtin_prefetch(packet + kWalkLoadAheadDwords);
        }
        const PM4Type3Header header{packet[0]};
        const uint32_t type = header.type();
        if (type != 3) [[unlikely]] {
            if (type == 2) {
                // A type 2 packet is a single filler dword without a body.
                span = NextPacket(span, 1);
                continue;
            }
            if (type == 0) {
                UNREACHABLE_MSG("Unimplemented PM4 type 0, base reg: {}, size: {}",
                                header.base_index(), header.count() + 1);
            }
            UNREACHABLE_MSG("Wrong PM4 type {}", type);
        }
        const uint32_t body = header.BodyDwords();
        // The whole packet must lie inside the buffer before its body is read, so this check stays
        // ahead of the apply and the handlers.
        if (span.remaining < size_t{body} + 1) [[unlikely]] {
            NextPacket(span, size_t{body} + 1); // logs; the rest of the buffer is dropped
            break;
        }
        const uint32_t op = header.opcode();
        // Most packets between two draws set user data: applied here, past the general path.
        if (op == static_cast<uint32_t>(PM4ItOpcode::IT_SET_SH_REG) &&
            ApplyUserDataSet(liverpool.regs, packet, body, &liverpool.reg_changes)) {
            // The general path folds the hash inside ApplyStatePacket. This shortcut skips it and
            // has to fold the same dwords itself, header included, or the hash would miss these
            // registers. Sets that ApplyUserDataSet declines go on to the general path.
            if (fold) {
                liverpool.state_hash =
                    Liverpool::FoldStateHash(liverpool.state_hash, packet, size_t{body} + 1);
            }
            span = NextPacket(span, size_t{body} + 1);
            continue;
        }
        const uint32_t engines = Packets::ReadableOpcodeEngines(header, PM4EngineGraphics);
        // The packet is stepped over whole, without touching registers or calling a handler.
        if (engines == 0) [[unlikely]] {
            span = NextPacket(span, size_t{body} + 1);
            continue;
        }
        // Registers are applied before the switch, so the handlers already see this packet's
        // state. The hashed and the plain variant take the same packets; they differ in whether
        // the state hash is carried along.
        if ((engines & PM4EngineApplies) != 0) {
            if (fold) {
                liverpool.regs.ApplyStatePacket(packet, liverpool.state_hash,
                                                &liverpool.reg_changes);
            } else {
                liverpool.regs.ApplyStatePacketUnhashed(packet, &liverpool.reg_changes);
            }
        }
        if (r != nullptr && !kNoDrain[op]) {
            r->WaitDrawPipe(op, "ProcessGraphics");
            r->WaitIssuedHostCopies();
        }

        // Extra dwords to step over after this packet; only IT_COND_EXEC sets it.
        size_t skip = 0;
        switch (static_cast<PM4ItOpcode>(op)) {
        case PM4ItOpcode::IT_NOP:
            HandleNop(liverpool, r, packet, body);
            break;
        case PM4ItOpcode::IT_SET_BASE:
            ASSERT((packet[1] & 0xF) == 1);
            // Kept for later packets: the indirect draws and dispatches add their own offsets to
            // it.
            liverpool.indirect_base = Address64(packet[2], packet[3]);
            break;
        case PM4ItOpcode::IT_DISPATCH_DIRECT:
            HandleDispatchDirect(liverpool, r, packet);
            break;
        case PM4ItOpcode::IT_DISPATCH_INDIRECT:
            HandleDispatchIndirect(liverpool, r, packet);
            break;
        case PM4ItOpcode::IT_SET_PREDICATION: {
            static std::atomic_flag warned;
            // The flag is shared by all submissions, so the warning appears once per run.
            if (!warned.test_and_set()) {
                LOG_WARNING("Render", "Unimplemented IT_SET_PREDICATION");
            }
            break;
        }
        case PM4ItOpcode::IT_COND_EXEC: {
            if (packet[2] > 0x0FFFFFFF) {
                LOG_WARNING("Render", "IT_COND_EXEC used a reserved command");
            }
            // The low two bits are dropped to align the address, and 16 bits of the next dword
            // form its upper part.
            const uint64_t address = (packet[1] & ~3u) | (uint64_t{packet[2] & 0xFFFF} << 32);
            // A zero byte skips the packets that follow. If the address fails the check they are
            // executed, as if the condition held. The load is atomic with acquire order because
            // the game may write the byte at the same time from its own threads.
            if (CheckGuestRange(liverpool, "IT_COND_EXEC", address, 1) &&
                std::atomic_ref<uint8_t>{*HostPointer<uint8_t>(address)}.load(
                    std::memory_order_acquire) == 0) {
                skip = packet[3] & 0x3FFF;
            }
            break;
        }
        case PM4ItOpcode::IT_DRAW_INDIRECT:
            if (r != nullptr) {
                // The strides are the sizes of one argument record: four dwords for a plain draw
                // here, five for an indexed one below.
                HandleDrawIndirect(liverpool, *r, packet, false, 16, 1, 0, "DrawIndirect");
            }
            break;
        case PM4ItOpcode::IT_DRAW_INDEX_INDIRECT:
            if (r != nullptr) {
                HandleDrawIndirect(liverpool, *r, packet, true, 20, 1, 0, "DrawIndexIndirect");
            }
            break;
        case PM4ItOpcode::IT_DRAW_INDEX_2:
            if (r != nullptr) {
                HandleDraw(*r, packet, prepare, true, 0, "DrawIndex2");
            }
            break;
        case PM4ItOpcode::IT_DRAW_INDEX_AUTO:
            if (r != nullptr) {
                HandleDraw(*r, packet, prepare, false, 0, "DrawIndexAuto");
            }
            break;
        case PM4ItOpcode::IT_DRAW_INDEX_OFFSET_2:
            if (r != nullptr) {
                HandleDraw(*r, packet, prepare, true, packet[2], "DrawIndexOffset2");
            }
            break;
        case PM4ItOpcode::IT_DRAW_INDIRECT_MULTI:
            if (r != nullptr) {
                HandleDrawIndirect(liverpool, *r, packet, false, packet[5], packet[4], 0,
                                   "DrawIndirectMulti");
            }
            break;
        case PM4ItOpcode::IT_DRAW_INDEX_INDIRECT_MULTI:
            if (r != nullptr) {
                HandleDrawIndirect(liverpool, *r, packet, true, packet[5], packet[4], 0,
                                   "DrawIndexIndirectMulti");
            }
            break;
        case PM4ItOpcode::IT_DRAW_INDEX_INDIRECT_COUNT_MULTI:
            if (r != nullptr) {
                const uint64_t count_address =
                    (packet[4] & (1u << 30)) != 0 ? Address64(packet[6], packet[7]) : 0;
                HandleDrawIndirect(liverpool, *r, packet, true, packet[8], packet[5],
                                   count_address, "DrawIndexIndirectCountMulti");
            }
            break;
        case PM4ItOpcode::IT_STRMOUT_BUFFER_UPDATE:
            LOG_WARNING("Render.Vulkan",
                        "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                        "source_select = {}, buffer_select = {}",
                        packet[1] & 1, StreamoutSourceName((packet[1] >> 1) & 3),
                        (packet[1] >> 8) & 3);
            break;
        case PM4ItOpcode::IT_WRITE_DATA:
            HandleWriteData(liverpool, r, packet, body);
            break;
        case PM4ItOpcode::IT_MEM_SEMAPHORE:
            // The semaphore is tried again after each resume. Suspending in between lets other
            // queues run, one of which may have to signal it.
            while (!SemaphoreDone(liverpool, packet)) {
                co_await std::suspend_always{};
            }
            break;
        case PM4ItOpcode::IT_WAIT_REG_MEM: {
            const WaitRegMem wait{packet};
            if (StartWaitRegMem(liverpool, r, wait) == WaitStart::Poll) {
                // The rasterizer is fetched anew for each poll, because it may have been detached
                // while the task was suspended.
                while (!PollWaitRegMem(liverpool, liverpool.GetRasterizer(), wait)) {
                    co_await std::suspend_always{};
                }
            }
            break;
        }
        case PM4ItOpcode::IT_INDIRECT_BUFFER: {
            const uint64_t address = (packet[1] & ~3u) | (uint64_t{packet[2] & 0xFFFF} << 32);
            const uint32_t size = packet[3] & 0xFFFFF;
            // Depth, number and size are charged before the address is looked at. A refused buffer
            // is skipped, and the walk goes on with the packet after it.
            if (!budget->Take("IT_INDIRECT_BUFFER", depth, kMaxIndirectDepth, size)) {
                break;
            }
            if (!CheckGuestRange(liverpool, "IT_INDIRECT_BUFFER", address, uint64_t{size} * 4)) {
                break;
            }
            // No constant-engine buffer and sequence -1: the nested walk shares the registers and
            // the budget but is not a submission of its own.
            Task nested = RunGraphics(liverpool, {HostPointer<const uint32_t>(address), size}, {},
                                      -1, depth + 1, budget);
            nested.Resume();
            // A wait inside the nested buffer suspends this task as well, so the scheduler sees
            // one task per submission. Each resume from outside passes down one level at a time
            // until it reaches the innermost wait.
            while (!nested.Finished()) {
                co_await std::suspend_always{};
                nested.Resume();
            }
            break;
        }
        case PM4ItOpcode::IT_COPY_DATA:
            LOG_WARNING("Render",
                        "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                        "wr_confirm = {}, engine_sel = {}",
                        packet[1] & 0xF, (packet[1] >> 8) & 0xF, (packet[1] >> 16) & 1,
                        (packet[1] >> 20) & 1, (packet[1] >> 30) & 3);
            break;
        case PM4ItOpcode::IT_EVENT_WRITE:
            HandleEventWrite(liverpool, packet, body);
            break;
        case PM4ItOpcode::IT_EVENT_WRITE_EOP:
            HandleEventWriteEop(liverpool, r, packet);
            break;
        case PM4ItOpcode::IT_EVENT_WRITE_EOS:
            HandleEventWriteEos(liverpool, r, packet);
            break;
        case PM4ItOpcode::IT_DMA_DATA:
            HandleDmaData(liverpool, r, packet);
            break;
        case PM4ItOpcode::IT_REWIND:
            // The packet is read again from the buffer on each round, since the game marks it
            // valid in place. The wait also ends when the rasterizer is gone.
            while (liverpool.GetRasterizer() != nullptr && !RewindValid(packet)) {
                co_await std::suspend_always{};
            }
            break;
        case PM4ItOpcode::IT_SET_CONTEXT_REG:
            if (body >= 1) {
                // Takes the span rather than the packet alone, because the hint lies in the dwords
                // behind the packet.
                HandleContextHints(liverpool, span, body);
            }
            break;
        case PM4ItOpcode::IT_SET_SH_REG:
            if (body >= 1) {
                HandleComputeSh(liverpool, packet, body);
            }
            break;
        case PM4ItOpcode::IT_INCREMENT_DE_COUNTER:
            ++liverpool.de_counter;
            break;
        case PM4ItOpcode::IT_WAIT_ON_CE_COUNTER:
            // The constant engine is run here, on the same thread, until its counter passes the
            // draw engine's. With de_counter at 2 it is resumed until ce_counter reaches 3 or its
            // buffer ends.
            while (ce_task && !ce_task.Finished() && liverpool.ce_counter <= liverpool.de_counter) {
                const uint32_t before = liverpool.ce_counter;
                ce_task.Resume();
                // The constant engine only stops to wait for this draw engine, which is not
                // moving while it waits here.
                if (!ce_task.Finished() && liverpool.ce_counter == before) {
                    LOG_ERROR("Render", "IT_WAIT_ON_CE_COUNTER: the constant engine waits on the "
                                        "draw engine; the wait ends");
                    break;
                }
            }
            break;
        case PM4ItOpcode::IT_GET_LOD_STATS:
            LOG_WARNING("Render.Vulkan", "Unimplemented IT_GET_LOD_STATS");
            break;
        default:
            // IT_CLEAR_STATE, the index and instance packets, IT_CONTEXT_CONTROL,
            // IT_PFP_SYNC_ME, IT_ACQUIRE_MEM and the other set packets: nothing beyond the apply.
            break;
        }
        // Header, body and any conditional skip in one step: a body of 3 with a skip of 10 moves
        // on by 14 dwords.
        span = NextPacket(span, size_t{body} + 1 + skip);
    }

    if (ce_task) {
        if (!ce_task.Finished()) {
            // One last run with the final draw-engine counter, so that updates which were waiting
            // only for that are still made.
            ce_task.Resume();
        }
        // It can only be waiting for a draw-engine counter that no longer changes.
        if (!ce_task.Finished()) {
            LOG_WARNING("Render", "the constant engine still waits on the draw engine at the end "
                                  "of the submission; the rest of its buffer is dropped");
        }
        // Destroyed here whether finished or not, because nothing else would resume it after this
        // walk.
        ce_task.Destroy();
    }
    r = liverpool.GetRasterizer();
    // Read again above because the loop may have suspended; only the outermost walk of a
    // submission gets here.
    if (sequence != -1 && r != nullptr) {
        r->KeepSubmissionAlive();
    }
    // EndSubmission pairs with the BeginSubmission at the start, so it goes only to the same
    // rasterizer. If another was attached meanwhile, it never saw the beginning.
    if (prepare && r != nullptr && r == preparing) {
        r->EndSubmission();
    }
    if (sequence != -1 && FrameStatsCounting()) {
        g_processed_submissions.fetch_add(1, std::memory_order_relaxed);
        NoteCommandProcessorUsage();
    }
}

} // namespace

Liverpool::Task Liverpool::ProcessGraphics(Liverpool& liverpool, std::span<const uint32_t> dcb,
                                           std::span<const uint32_t> ccb, int64_t sequence) {
    // Depth 0 with a null budget marks the outermost walk, which then uses the budget in its own
    // frame.
    return RunGraphics(liverpool, dcb, ccb, sequence, 0, nullptr);
}

uint64_t ProcessedGraphicsSubmissions() {
    // Stays at 0 unless DUSKREND_FRAME_STATS is on, so a zero does not mean that nothing was
    // processed.
    return g_processed_submissions.load(std::memory_order_relaxed);
}

} // namespace AmdGpu

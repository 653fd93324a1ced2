/*
 * Keeps a flat array of GPU registers in step with a stream of PM4 packets. ApplyStatePackets
 * walks a span and hands each complete type-3 packet to ApplyOne, which writes the registers the
 * packet carries, marks the touched blocks of 32 registers in an optional change record and folds
 * the packet into a running hash. Regs::Reset restores the defaults and also serves the
 * clear-state packet. The serial is bumped by resets, by set packets that take the general path
 * and by the stream-out flush event, while the index and draw packets write their registers
 * without bumping it.
 */
#include <algorithm>
#include <cstring>

#include "common/gpu_log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/user_data_set.h"

namespace AmdGpu {
namespace {

using Regs = Liverpool::Regs;
using RegBlockChanges = Liverpool::RegBlockChanges;

constexpr uint32_t kOne = 0x3F800000; // 1.0f
constexpr uint32_t kScissorTopLeft = 0x80000000;
constexpr uint32_t kScissorBottomRight = 0x40004000;

// The scissor, clip-rectangle and viewport-depth block 0xA080-0xA0D4, copied in one piece.
constexpr uint32_t kScissorBlockFirst = Reg::PA_SC_WINDOW_OFFSET;
// Both ends are included: 0xA0D4 - 0xA080 + 1 = 0x55 = 85 registers.
constexpr uint32_t kScissorBlockSize = Reg::PA_SC_RASTER_CONFIG - kScissorBlockFirst + 1;
static_assert(kScissorBlockSize == 85);

// Evaluated at compile time. A register of the block that has no line here keeps the zero from
// block{}.
constexpr std::array<uint32_t, kScissorBlockSize> BuildScissorBlock() {
    std::array<uint32_t, kScissorBlockSize> block{};
    // Turns a register number into an index of the block. A register outside the block would index
    // past the array, which a constant expression turns into a compile error.
    auto at = [&](uint32_t reg) -> uint32_t& { return block[reg - kScissorBlockFirst]; };
    at(Reg::PA_SC_WINDOW_OFFSET) = 0;
    at(Reg::PA_SC_WINDOW_SCISSOR_TL) = kScissorTopLeft;
    at(Reg::PA_SC_WINDOW_SCISSOR_BR) = kScissorBottomRight;
    at(Reg::PA_SC_CLIPRECT_RULE) = 0xDEADBEEF;
    for (uint32_t i = 0; i < 4; ++i) {
        at(Reg::PA_SC_CLIPRECT_0_TL + 2 * i) = 0;
        at(Reg::PA_SC_CLIPRECT_0_TL + 2 * i + 1) = kScissorBottomRight;
    }
    at(Reg::PA_SC_EDGERULE) = 0xAA99AAAA;
    at(Reg::PA_SU_HARDWARE_SCREEN_OFFSET) = 0;
    at(Reg::CB_TARGET_MASK) = 0xDEADBEEF;
    at(Reg::CB_SHADER_MASK) = 0xDEADBEEF;
    at(Reg::PA_SC_GENERIC_SCISSOR_TL) = kScissorTopLeft;
    at(Reg::PA_SC_GENERIC_SCISSOR_BR) = kScissorBottomRight;
    // Both tables hold 16 pairs, so i = 15 writes the entries 30 and 31 past each table's first
    // register. The depth range of each viewport becomes 0 to 1.0.
    for (uint32_t i = 0; i < 16; ++i) {
        at(Reg::PA_SC_VPORT_SCISSOR_0_TL + 2 * i) = kScissorTopLeft;
        at(Reg::PA_SC_VPORT_SCISSOR_0_TL + 2 * i + 1) = kScissorBottomRight;
        at(Reg::PA_SC_VPORT_ZMIN_0 + 2 * i) = 0;
        at(Reg::PA_SC_VPORT_ZMIN_0 + 2 * i + 1) = kOne;
    }
    at(Reg::PA_SC_RASTER_CONFIG) = 0x2A00161A;
    return block;
}

constexpr std::array<uint32_t, kScissorBlockSize> kScissorBlock = BuildScissorBlock();

struct RegDefault {
    uint32_t reg;
    uint32_t value;
};

// Registers outside the scissor block whose default is not zero. A register that is neither here
// nor in that block resets to zero.
constexpr RegDefault kSingleDefaults[] = {
    {Reg::PA_SC_SCREEN_SCISSOR_BR, kScissorBottomRight},
    {Reg::SPI_PS_IN_CONTROL, 2},
    {Reg::PA_CL_CLIP_CNTL, 0x00090000},
    {Reg::PA_SU_SC_MODE_CNTL, 4},
    {Reg::VGT_GS_PER_ES, 0x100},
    {Reg::VGT_ES_PER_GS, 0x80},
    {Reg::VGT_GS_PER_VS, 2},
    {Reg::IA_MULTI_VGT_PARAM, 0x1000},
    {Reg::PA_SC_LINE_CNTL, 0x1000},
    {Reg::PA_SU_VTX_CNTL, 5},
    {Reg::PA_CL_GB_VERT_CLIP_ADJ, kOne},
    {Reg::PA_CL_GB_VERT_DISC_ADJ, kOne},
    {Reg::PA_CL_GB_HORZ_CLIP_ADJ, kOne},
    {Reg::PA_CL_GB_HORZ_DISC_ADJ, kOne},
    {Reg::VGT_VERTEX_REUSE_BLOCK_CNTL, 0x0E},
    {Reg::VGT_OUT_DEALLOC_CNTL, 0x10},
};

constexpr uint64_t kFoldMultiplier = 0x9E3779B97F4A7C15ull;

// Order matters, because each dword is mixed into the result of the one before. The multiplication
// carries bits only upwards, so the shift by 29 brings high bits back down for the next round. A
// count of 0 returns the hash unchanged.
inline uint64_t Fold(uint64_t hash, const uint32_t* dwords, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ dwords[i]) * kFoldMultiplier;
        hash ^= hash >> 29;
    }
    return hash;
}

// The compute registers from COMPUTE_DISPATCH_INITIATOR live per queue, not in this file.
constexpr uint32_t kComputeShOffsetFirst = Reg::COMPUTE_DISPATCH_INITIATOR - 0x2C00;
// Inclusive, so the range spans 0x51 = 81 offsets. Both bounds are relative to 0x2C00 because they
// are compared with the raw offset in the packet, not with a register number.
constexpr uint32_t kComputeShOffsetLast = kComputeShOffsetFirst + 0x50;

// A null record means that the caller does not track changes. Register 0xA080, for example, falls
// in block 0xA080 / 32 = 1284.
inline void Mark(RegBlockChanges* changes, uint32_t reg) {
    if (changes != nullptr) {
        changes->blocks[reg / 32] = true;
    }
}

// Marks the blocks of registers [first, first + count), clamped to the file; count > 0.
[[gnu::always_inline]] inline void MarkRange(RegBlockChanges* changes, uint32_t first,
                                             uint32_t count) {
    const uint32_t first_block = first / 32;
    // The - 1 gives the block of the last register, not of the one after it: first = 30 and count
    // = 5 cover registers 30 to 34, so blocks 0 and 34 / 32 = 1. With a count of 0 the result
    // could lie before first_block or wrap around.
    const uint32_t last_block = (std::min(first + count, Liverpool::NumRegs) - 1) / 32;
    // Nearly every packet touches one or two blocks: mark both ends without a loop.
    changes->blocks[first_block] = true;
    changes->blocks[last_block] = true;
    // Does work only when the range spans three blocks or more: first = 0 and count = 100 end in
    // block 3, leaving blocks 1 and 2 for the loop.
    for (uint32_t block = first_block + 1; block < last_block; ++block) {
        changes->blocks[block] = true;
    }
}

// Writes the low byte of VGT_DMA_BASE_HI only; its other bits stay. A draw register: no bump.
inline void SetDmaBaseHi(Regs& regs, uint32_t value) {
    uint32_t& hi = regs.reg_array[Reg::VGT_DMA_BASE_HI];
    hi = (hi & ~0xFFu) | (value & 0xFFu);
}

constexpr uint32_t kStreamoutFlushEvent = 0x1F;

} // namespace

// Gives callers the same mixing as the packet walk. Since the dwords are folded one after another,
// folding a buffer in consecutive pieces gives the same hash as folding it in one call.
uint64_t Liverpool::FoldStateHash(uint64_t hash, const uint32_t* dwords, size_t count) {
    return Fold(hash, dwords, count);
}

// Leaves no trace in a change record, so the clear-state case in ApplyOne has to flag the change
// itself.
void Liverpool::Regs::Reset() {
    serial.Bump();
    std::memset(reg_array.data(), 0, sizeof(reg_array));
    color_hints.fill(0);
    depth_hint = 0;
    // The defaults must follow the memset, which would otherwise wipe them. The block goes in as
    // one copy of 85 * 4 = 340 bytes, then the scattered registers one by one.
    std::memcpy(&reg_array[kScissorBlockFirst], kScissorBlock.data(), sizeof(kScissorBlock));
    for (const RegDefault& d : kSingleDefaults) {
        reg_array[d.reg] = d.value;
    }
}

namespace {

// The set packets: count values from register base + offset on, clamped to the file.
[[gnu::always_inline]] inline void ApplySet(Regs& regs, PM4ItOpcode op, uint32_t base,
                                            const uint32_t* body, uint32_t body_dwords,
                                            RegBlockChanges* changes) {
    if (body_dwords < 2) {
        return; // no values: nothing written or marked, still hashed
    }
    // User data, the walk's own path too: written and marked, the serial left alone.
    if (op == PM4ItOpcode::IT_SET_SH_REG &&
        ApplyUserDataSet(regs, body - 1, body_dwords, changes)) {
        // A true result means that the packet is dealt with; a false one falls through to the
        // general path below. The callee gets body - 1, which is the packet's header.
        return;
    }
    const uint32_t offset = body[0] & 0xFFFF;
    if (op == PM4ItOpcode::IT_SET_SH_REG && offset >= kComputeShOffsetFirst &&
        offset <= kComputeShOffsetLast) {
        // A packet that starts in the per-queue range writes nothing, marks nothing and leaves the
        // serial alone, but ApplyOne still hashes it.
        return;
    }
    const uint32_t first = base + offset;
    if (first >= Liverpool::NumRegs) {
        return;
    }
    // The subtraction cannot wrap, because first is already known to be below NumRegs. At least
    // one value is left after the length check above, so count is 1 or more, as MarkRange
    // requires. With 4 values and 2 registers left before the end, only 2 are written.
    const uint32_t count = std::min(body_dwords - 1, Liverpool::NumRegs - first);
    // Bumped even if the new values equal the old ones, since nothing is compared.
    regs.serial.Bump();
    // Most set packets carry a handful of values: a plain loop beats a library call.
    for (uint32_t i = 0; i < count; ++i) {
        regs.reg_array[first + i] = body[1 + i];
    }
    // MarkRange does not test for null itself, unlike Mark.
    if (changes != nullptr) {
        MarkRange(changes, first, count);
    }
}

// The walk calls this once per packet: kept inline there. Without kHash the running hash is
// neither read nor written.
template <bool kHash>
[[gnu::always_inline]] inline void ApplyOne(Regs& regs, const uint32_t* packet, uint64_t& state_hash,
                                            RegBlockChanges* changes) {
    auto& reg_array = regs.reg_array;
    const PM4Type3Header header{packet[0]};
    const uint32_t body_dwords = header.BodyDwords();
    const uint32_t* body = packet + 1;
    const PM4ItOpcode op = header.Opcode();
    // The fields a packet reads must lie inside its own body; a short one is refused whole.
    auto body_holds = [&](uint32_t needed) {
        // Runs before a case writes anything, so a refused packet leaves registers, marks, serial
        // and hash as they were. An IT_DRAW_INDEX_2 with 4 body dwords, one short of its 5,
        // changes nothing.
        if (body_dwords >= needed) [[likely]] {
            return true;
        }
        LOG_ERROR("Lib.GnmDriver",
                  "{} packet with a body of {} dwords is shorter than the {} it needs; not applied",
                  LookupPM4Opcode(header.opcode())->name, body_dwords, needed);
        return false;
    };

    // How a case ends decides about the hash: break leads to the fold at the bottom, return skips
    // it. An early return inside ApplySet only comes back to the break of its case, so those
    // packets are hashed even if they wrote nothing.
    switch (op) {
    case PM4ItOpcode::IT_CLEAR_STATE:
        regs.Reset(); // bumps the serial
        if (changes != nullptr) {
            // The flag now covers every block, so the single marks are dropped. Packets applied
            // afterwards still set their own marks next to it.
            changes->blocks.reset();
            changes->all = true;
        }
        break;
    case PM4ItOpcode::IT_INDEX_BUFFER_SIZE:
        if (!body_holds(1)) {
            return;
        }
        reg_array[Reg::VGT_NUM_INDICES] = body[0];
        Mark(changes, Reg::VGT_NUM_INDICES);
        break;
    case PM4ItOpcode::IT_INDEX_BASE:
        if (!body_holds(2)) {
            return;
        }
        reg_array[Reg::VGT_DMA_BASE] = body[0];
        SetDmaBaseHi(regs, body[1]);
        Mark(changes, Reg::VGT_DMA_BASE);
        Mark(changes, Reg::VGT_DMA_BASE_HI);
        break;
    case PM4ItOpcode::IT_DRAW_INDEX_2:
        if (!body_holds(5)) {
            return;
        }
        // This packet carries its own index base and count, so it replaces what earlier
        // IT_INDEX_BASE and IT_INDEX_BUFFER_SIZE packets left in the same registers.
        reg_array[Reg::VGT_DMA_MAX_SIZE] = body[0];
        reg_array[Reg::VGT_DMA_BASE] = body[1];
        SetDmaBaseHi(regs, body[2]);
        reg_array[Reg::VGT_NUM_INDICES] = body[3];
        reg_array[Reg::VGT_DRAW_INITIATOR] = body[4];
        Mark(changes, Reg::VGT_DMA_MAX_SIZE);
        Mark(changes, Reg::VGT_DMA_BASE);
        Mark(changes, Reg::VGT_DMA_BASE_HI);
        Mark(changes, Reg::VGT_NUM_INDICES);
        Mark(changes, Reg::VGT_DRAW_INITIATOR);
        break;
    case PM4ItOpcode::IT_INDEX_TYPE:
        if (!body_holds(1)) {
            return;
        }
        reg_array[Reg::VGT_DMA_INDEX_TYPE] = body[0];
        Mark(changes, Reg::VGT_DMA_INDEX_TYPE);
        break;
    case PM4ItOpcode::IT_DRAW_INDEX_AUTO:
        if (!body_holds(2)) {
            return;
        }
        reg_array[Reg::VGT_NUM_INDICES] = body[0];
        reg_array[Reg::VGT_DRAW_INITIATOR] = body[1];
        Mark(changes, Reg::VGT_NUM_INDICES);
        Mark(changes, Reg::VGT_DRAW_INITIATOR);
        break;
    case PM4ItOpcode::IT_NUM_INSTANCES:
        if (!body_holds(1)) {
            return;
        }
        reg_array[Reg::VGT_NUM_INSTANCES] = body[0];
        Mark(changes, Reg::VGT_NUM_INSTANCES);
        break;
    case PM4ItOpcode::IT_DRAW_INDEX_OFFSET_2:
        if (!body_holds(4)) {
            return;
        }
        // body[1] goes into no register; here it only takes part in the hash.
        reg_array[Reg::VGT_DMA_MAX_SIZE] = body[0];
        reg_array[Reg::VGT_NUM_INDICES] = body[2];
        reg_array[Reg::VGT_DRAW_INITIATOR] = body[3];
        Mark(changes, Reg::VGT_DMA_MAX_SIZE);
        Mark(changes, Reg::VGT_NUM_INDICES);
        Mark(changes, Reg::VGT_DRAW_INITIATOR);
        break;
    case PM4ItOpcode::IT_EVENT_WRITE:
        if (!body_holds(1)) {
            return;
        }
        // Only the low six bits select the event, so 0x41F matches as well: 0x41F & 0x3F = 0x1F.
        // Other events change nothing and are not hashed.
        if ((body[0] & 0x3F) != kStreamoutFlushEvent) {
            return;
        }
        // The stream-out offset update counts as done at once.
        reg_array[Reg::CP_STRMOUT_CNTL] |= 1;
        regs.serial.Bump();
        Mark(changes, Reg::CP_STRMOUT_CNTL);
        break;
// Each row of the included list becomes one case that passes the row's first register to ApplySet
// as the base. Case labels must be unique, so an opcode listed twice, or handled above as well,
// does not compile.
#define GPU_REGISTER_BLOCK(name, first, opcode)                                                    \
    case PM4ItOpcode::opcode:                                                                      \
        ApplySet(regs, PM4ItOpcode::opcode, first, body, body_dwords, changes);                    \
        break;
#include "video_core/amdgpu/gpu_register_blocks.inc"
#undef GPU_REGISTER_BLOCK
    default:
        return;
    }
    if constexpr (kHash) {
        // The header is folded in with the body, so the opcode and length count towards the hash
        // too.
        state_hash = Fold(state_hash, packet, body_dwords + 1);
    }
}

} // namespace

// No length is passed in, so the caller must make sure that the whole packet, as its header states
// it, can be read.
void Liverpool::Regs::ApplyStatePacket(const uint32_t* packet, uint64_t& state_hash,
                                       RegBlockChanges* changes) {
    ApplyOne<true>(*this, packet, state_hash, changes);
}

// Has the same effect on registers, marks and serial as the hashed form. The local only fills the
// reference parameter, which ApplyOne<false> does not touch.
void Liverpool::Regs::ApplyStatePacketUnhashed(const uint32_t* packet,
                                                RegBlockChanges* changes) {
    uint64_t unused = 0;
    ApplyOne<false>(*this, packet, unused, changes);
}

StateWalkResult ApplyStatePackets(Liverpool::Regs& regs, PacketSpan span, uint64_t& state_hash,
                                  Liverpool::RegBlockChanges* changes) {
    StateWalkResult result;
    size_t offset = 0;
    while (!span.empty()) {
        const PM4Type3Header header{span.data[0]};
        const uint32_t type = header.type();
        uint32_t dwords = 1;
        if (type == static_cast<uint32_t>(PM4PacketType::Type3)) [[likely]] {
            dwords = header.PacketDwords();
            // Must come before ApplyOne, which trusts the length in the header and would read past
            // the end of the span.
            if (span.remaining < dwords) [[unlikely]] {
                NextPacket(span, dwords); // logs the drop
                result.stop = StateWalkStop::Truncated;
                break;
            }
            ApplyOne<true>(regs, span.data, state_hash, changes);
        } else if (type != static_cast<uint32_t>(PM4PacketType::Type2)) [[unlikely]] {
            LOG_ERROR("Lib.GnmDriver",
                      "PM4 type-{} packet at dword {} is not interpreted; rest of buffer dropped",
                      type, offset);
            result.stop = StateWalkStop::UnknownType;
            break;
        }
        // Reached by applied type-3 packets and by type-2 packets, which are stepped over as a
        // single dword. Type-3 packets that ApplyOne ignored or refused count in result.packets
        // too.
        span = NextPacket(span, dwords);
        offset += dwords;
        ++result.packets;
    }
    // Either the start of the packet that stopped the walk or the full length walked. A 3-dword
    // packet, a type-2 dword and then a truncated packet give stop_offset = 4 and 2 counted
    // packets.
    result.stop_offset = offset;
    return result;
}

} // namespace AmdGpu

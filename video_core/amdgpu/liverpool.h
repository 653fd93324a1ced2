#pragma once
// The command processor's register file, its change record and the state hash that every state
// packet applied to it is folded into.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "common/assert.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/pm4.h"

namespace AmdGpu {

class Liverpool {
public:
    static constexpr uint32_t NumRegs = 0xD000;
    static constexpr uint32_t NumColorTargets = 8;

    // One bit per block of 32 registers, and a flag that every register changed. The draw
    // hand-off reads and clears it.
    struct RegBlockChanges {
        static constexpr size_t NumBlocks = NumRegs / 32;
        std::bitset<NumBlocks> blocks;
        bool all = false;
    };

    struct Regs {
        std::array<uint32_t, NumRegs> reg_array;
        // Set from the NOP hints that follow the packets setting up colour and depth targets;
        // they travel with the registers wherever the file is copied.
        std::array<uint32_t, NumColorTargets> color_hints;
        uint32_t depth_hint;

        // Every word 0, then the power-on defaults.
        void Reset();

        // Applies one state packet (a type-3 header with its whole body behind it) and folds it
        // into `state_hash`; marks what it writes in `changes` when one is given. Opcodes that do
        // not change the register file return at once. A packet whose body is shorter than the
        // fields its opcode reads is refused with an error and applies nothing.
        void ApplyStatePacket(const uint32_t* packet, uint64_t& state_hash,
                              RegBlockChanges* changes);

        uint32_t& operator[](uint32_t reg) {
            return reg_array[reg];
        }
        uint32_t operator[](uint32_t reg) const {
            return reg_array[reg];
        }

        ColorBuffer& color_buffer(uint32_t target) {
            return *reinterpret_cast<ColorBuffer*>(&reg_array[ColorBufferRegister(target)]);
        }
        const ColorBuffer& color_buffer(uint32_t target) const {
            return *reinterpret_cast<const ColorBuffer*>(&reg_array[ColorBufferRegister(target)]);
        }

    private:
        static uint32_t ColorBufferRegister(uint32_t target) {
            ASSERT(target < NumColorTargets);
            return Reg::CB_COLOR0_BASE + 15 * target;
        }
    };

    // `hash` with `count` dwords folded in, in order.
    static uint64_t FoldStateHash(uint64_t hash, const uint32_t* dwords, size_t count);
};

static_assert(Reg::CB_COLOR0_BASE + 15 * Liverpool::NumColorTargets <= Liverpool::NumRegs);

// The outcome of walking a command buffer's state packets.
enum class StateWalkStop : uint8_t {
    End,           // every packet was whole and walked
    Truncated,     // a packet claims more dwords than remain; the rest is dropped
    UnknownType,   // a type-0 or type-1 header; not interpreted, the rest is dropped
};

struct StateWalkResult {
    size_t packets = 0;       // whole packets walked
    size_t stop_offset = 0;   // dword index where the walk stopped
    StateWalkStop stop = StateWalkStop::End;
};

// Walks a command buffer packet by packet and applies each state packet to `regs`, as the draw
// preparation's scanner does. Every length is checked against the span before a dword is read.
StateWalkResult ApplyStatePackets(Liverpool::Regs& regs, PacketSpan span, uint64_t& state_hash,
                                  Liverpool::RegBlockChanges* changes);

} // namespace AmdGpu

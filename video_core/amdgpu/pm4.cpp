/*
 * Expands the opcode list into a 256-entry table at compile time, so that looking up an opcode is
 * a bounds check and an index.
 */
#include "video_core/amdgpu/pm4.h"

#include <array>

#include "common/gpu_log.h"

namespace AmdGpu {
namespace {

// The engines column of the opcode list is expanded with these short names in scope.
constexpr uint8_t G = PM4EngineGraphics;
constexpr uint8_t C = PM4EngineCompute;
constexpr uint8_t CE = PM4EngineConstant;
constexpr uint8_t A = PM4EngineApplies;

struct OpcodeSlot {
    // Tells a listed opcode from a default slot, whose info alone would read as a nameless entry
    // with no engines.
    bool known = false;
    PM4OpcodeInfo info{};
};

constexpr std::array<OpcodeSlot, 256> BuildOpcodeSlots() {
    std::array<OpcodeSlot, 256> slots{};
#define PM4_OPCODE(name, value, engines, body) slots[value] = {true, {#name, engines, body}};
#include "video_core/amdgpu/pm4_opcodes.inc"
#undef PM4_OPCODE
    return slots;
}

constexpr std::array<OpcodeSlot, 256> kOpcodeSlots = BuildOpcodeSlots();

} // namespace

std::optional<PM4OpcodeInfo> LookupPM4Opcode(uint32_t opcode) {
    if (opcode >= kOpcodeSlots.size() || !kOpcodeSlots[opcode].known) {
        return std::nullopt;
    }
    return kOpcodeSlots[opcode].info;
}

void LogPacketPastSpan(size_t dword_count, size_t remaining) {
    LOG_ERROR("Lib.GnmDriver",
              ": packet length exceeds remaining submission size. Packet dword count={}, "
              "remaining submission dwords={}",
              dword_count, remaining);
}

} // namespace AmdGpu

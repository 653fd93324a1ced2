#pragma once
// PM4 packets: the header dword, the type-3 opcodes with their engines and body lengths, the
// register names and blocks, and the step from one packet to the next in a command buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace AmdGpu {

enum class PM4ItOpcode : uint8_t {
#define PM4_OPCODE(name, value, engines, body) name = value,
#include "video_core/amdgpu/pm4_opcodes.inc"
#undef PM4_OPCODE
};

// Which interpreters accept an opcode, and whether ApplyStatePacket changes the register file.
enum PM4Engine : uint8_t {
    PM4EngineGraphics = 1 << 0,
    PM4EngineCompute = 1 << 1,
    PM4EngineConstant = 1 << 2,
    PM4EngineApplies = 1 << 3,
};

struct PM4OpcodeInfo {
    std::string_view name;
    uint8_t engines;
    // The smallest body that holds every field a reader of this opcode takes.
    uint32_t body_dwords_read;
};

// The entry of a known opcode; nothing for the values the command processor does not know.
std::optional<PM4OpcodeInfo> LookupPM4Opcode(uint32_t opcode);

// The engines (0 for an opcode nobody knows) and readable body of every opcode value, small
// enough that the walks test each packet against it in place.
struct PM4OpcodeFacts {
    uint8_t engines = 0;
    uint8_t body_dwords_read = 0;
};
constexpr std::array<PM4OpcodeFacts, 256> BuildPM4OpcodeFacts() {
    constexpr uint8_t G = PM4EngineGraphics;
    constexpr uint8_t C = PM4EngineCompute;
    constexpr uint8_t CE = PM4EngineConstant;
    constexpr uint8_t A = PM4EngineApplies;
    std::array<PM4OpcodeFacts, 256> facts{};
#define PM4_OPCODE(name, value, engines, body)                                                     \
    facts[value] = {static_cast<uint8_t>(engines), static_cast<uint8_t>(body)};
#include "video_core/amdgpu/pm4_opcodes.inc"
#undef PM4_OPCODE
    return facts;
}
inline constexpr std::array<PM4OpcodeFacts, 256> kPM4OpcodeFacts = BuildPM4OpcodeFacts();

// One header dword. Type 3: the body is (count + 1) & 0x3FFF dwords, so a count of 0x3FFF gives
// an empty body; type 2 is a one-dword filler; types 0 and 1 are not interpreted.
struct PM4Type3Header {
    uint32_t raw;

#define PM4_HEADER_FIELD(name, first, width)                                                       \
    constexpr uint32_t name() const {                                                              \
        return (raw >> (first)) & ((1u << (width)) - 1u);                                          \
    }
#include "video_core/amdgpu/pm4_header_fields.inc"
#undef PM4_HEADER_FIELD

    constexpr uint32_t BodyDwords() const {
        return (count() + 1) & 0x3FFF;
    }
    constexpr uint32_t PacketDwords() const {
        return BodyDwords() + 1;
    }
    constexpr PM4ItOpcode Opcode() const {
        return static_cast<PM4ItOpcode>(opcode());
    }

    // A type-3 header for a body of `body_dwords` (0 to 0x3FFF; 0 gives the empty body's count of
    // 0x3FFF). Shader type 1 is compute.
    static constexpr PM4Type3Header Make(PM4ItOpcode op, uint32_t body_dwords,
                                         uint32_t shader_type = 0) {
        return {(3u << 30) | (((body_dwords - 1) & 0x3FFF) << 16) |
                (static_cast<uint32_t>(op) << 8) | ((shader_type & 1) << 1)};
    }
};
static_assert(PM4Type3Header::Make(PM4ItOpcode::IT_SET_SH_REG, 2, 1).raw == 0xC0017602);

enum class PM4PacketType : uint32_t { Type0 = 0, Type1 = 1, Type2 = 2, Type3 = 3 };

// Registers by published name, as dword indices into the register file.
namespace Reg {
#define GPU_REGISTER(name, index) inline constexpr uint32_t name = index;
#include "video_core/amdgpu/gpu_registers.inc"
#undef GPU_REGISTER
} // namespace Reg

enum class RegisterBlock : uint8_t {
#define GPU_REGISTER_BLOCK(name, first, opcode) name,
#include "video_core/amdgpu/gpu_register_blocks.inc"
#undef GPU_REGISTER_BLOCK
};

// The first register of the block a set opcode addresses; nothing for other opcodes.
constexpr std::optional<uint32_t> SetPacketBase(PM4ItOpcode op) {
    switch (op) {
#define GPU_REGISTER_BLOCK(name, first, opcode)                                                    \
    case PM4ItOpcode::opcode:                                                                      \
        return first;
#include "video_core/amdgpu/gpu_register_blocks.inc"
#undef GPU_REGISTER_BLOCK
    default:
        return std::nullopt;
    }
}

// The unread rest of a command buffer.
struct PacketSpan {
    const uint32_t* data = nullptr;
    size_t remaining = 0;

    bool empty() const {
        return remaining == 0;
    }
};

// Logs that a packet claims more dwords than remain in its buffer.
void LogPacketPastSpan(size_t dword_count, size_t remaining);

// The span `dword_count` dwords further on; an empty span, with an error logged, when fewer
// remain, which ends the walk of that buffer.
inline PacketSpan NextPacket(PacketSpan span, size_t dword_count) {
    if (span.remaining >= dword_count) [[likely]] {
        return {span.data + dword_count, span.remaining - dword_count};
    }
    LogPacketPastSpan(dword_count, span.remaining);
    return {};
}

} // namespace AmdGpu

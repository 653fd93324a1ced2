#pragma once
#include <cstdint>
#include <string>
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class ScalarReg : uint32_t {};
enum class VectorReg : uint32_t {};

constexpr uint32_t kNumScalarRegs = 104;
constexpr uint32_t kNumVectorRegs = 256;

// Stop the process when the result leaves the register file.
ScalarReg operator+(ScalarReg reg, int offset);
VectorReg operator+(VectorReg reg, int offset);

// A numbered temporary of one IR type, made by the shader passes.
struct VirtualReg {
    uint32_t index{};
    Type type{};

    constexpr VirtualReg() = default;
    // Stops the process for an Opaque type.
    VirtualReg(uint32_t index, Type type);

    friend constexpr bool operator==(const VirtualReg&, const VirtualReg&) = default;
};

// Slots of the per-block definition table that the SSA construction keeps.
constexpr uint32_t kFirstScalarSlot = 0;
constexpr uint32_t kFirstVectorSlot = 104;
constexpr uint32_t kSccSlot = 360;
constexpr uint32_t kExecSlot = 361;
constexpr uint32_t kVccLoSlot = 362;
constexpr uint32_t kVccHiSlot = 363;
constexpr uint32_t kM0Slot = 364;
constexpr uint32_t kNumRegSlots = 365;

constexpr uint32_t SlotOf(ScalarReg reg) {
    return kFirstScalarSlot + static_cast<uint32_t>(reg);
}
constexpr uint32_t SlotOf(VectorReg reg) {
    return kFirstVectorSlot + static_cast<uint32_t>(reg);
}

// What GCN register state an instruction stands for. Register kinds add the
// register number to get the slot; 365 is deliberately not a kind.
enum class RegTagKind : uint32_t {
    Scalar = 0,
    Vector = 104,
    Scc = 360,
    Exec = 361,
    VccLo = 362,
    VccHi = 363,
    M0 = 364,
    Goto = 366,
    Virtual = 367,
    None = 368,
};

struct RegTag {
    RegTagKind kind{RegTagKind::None};
    uint64_t payload{};

    static constexpr RegTag Scalar(ScalarReg reg) {
        return {RegTagKind::Scalar, static_cast<uint32_t>(reg)};
    }
    static constexpr RegTag Vector(VectorReg reg) {
        return {RegTagKind::Vector, static_cast<uint32_t>(reg)};
    }
    static constexpr RegTag Flag(RegTagKind kind) {
        return {kind, 0};
    }
    static constexpr RegTag Goto(uint32_t index) {
        return {RegTagKind::Goto, index};
    }
    static constexpr RegTag Virtual(VirtualReg reg) {
        return {RegTagKind::Virtual,
                reg.index | (static_cast<uint64_t>(static_cast<uint32_t>(reg.type)) << 32)};
    }

    constexpr bool IsNone() const {
        return kind == RegTagKind::None;
    }
    constexpr uint32_t RegNumber() const {
        return static_cast<uint32_t>(payload);
    }
    constexpr VirtualReg AsVirtual() const {
        VirtualReg reg;
        reg.index = static_cast<uint32_t>(payload);
        reg.type = static_cast<Type>(payload >> 32);
        return reg;
    }
    friend constexpr bool operator==(const RegTag&, const RegTag&) = default;
};

// Text of a register tag as the IR dump prints it; a kind outside the list
// gives a placeholder instead of stopping, since it only serves diagnostics.
std::string RegTagInfo(const RegTag& tag);

} // namespace Shader::IR

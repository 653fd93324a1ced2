#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <fmt/format.h>
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class Opcode : uint32_t {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

constexpr size_t kNumOpcodes = 0
#define OPCODE(...) +1
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    ;

constexpr size_t kMaxOpcodeArgs = 6;

namespace Detail {

struct OpcodeMeta {
    std::string_view name;
    Type result;
    std::array<Type, kMaxOpcodeArgs> args;
};

// Built from the list: the C array keeps every entry's unused argument
// positions at Void.
constexpr std::array<OpcodeMeta, kNumOpcodes> kOpcodeMeta = [] {
    using enum Type;
    return std::array<OpcodeMeta, kNumOpcodes>{{
#define OPCODE(name, result, ...) OpcodeMeta{#name, result, {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }};
}();

constexpr std::array<uint8_t, kNumOpcodes> kOpcodeArgCount = [] {
    std::array<uint8_t, kNumOpcodes> counts{};
    for (size_t op = 0; op < kNumOpcodes; ++op) {
        uint8_t count = 0;
        while (count < kMaxOpcodeArgs && kOpcodeMeta[op].args[count] != Type::Void) {
            ++count;
        }
        counts[op] = count;
    }
    return counts;
}();

} // namespace Detail

constexpr std::string_view NameOf(Opcode op) {
    return Detail::kOpcodeMeta[static_cast<size_t>(op)].name;
}

constexpr Type TypeOf(Opcode op) {
    return Detail::kOpcodeMeta[static_cast<size_t>(op)].result;
}

constexpr size_t NumArgsOf(Opcode op) {
    return Detail::kOpcodeArgCount[static_cast<size_t>(op)];
}

// Position 0-5; Void past the opcode's argument count.
constexpr Type ArgTypeOf(Opcode op, size_t arg_index) {
    return Detail::kOpcodeMeta[static_cast<size_t>(op)].args[arg_index];
}

// Shared-memory loads, writes and atomics (one run of the opcode list).
constexpr bool IsSharedMemoryOp(Opcode op) {
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64;
}

// The element width of a shared-memory opcode: a write's value type, else the result's.
constexpr Type SharedAccessWidth(Opcode op) {
    return TypeOf(op) == Type::Void ? ArgTypeOf(op, 1) : TypeOf(op);
}

constexpr bool IsSharedAtomic64(Opcode op) {
    return op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64 &&
           TypeOf(op) == Type::U64;
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(Shader::IR::Opcode op, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};

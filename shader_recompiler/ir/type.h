#pragma once
#include <cstdint>
#include <string>
#include <fmt/format.h>

namespace Shader::IR {

// Fixed bit values: passes compare tags against them directly and type
// failures print them as raw numbers.
enum class Type : uint32_t {
    Void = 0,
    Opaque = 1 << 0,
    ScalarReg = 1 << 1,
    VectorReg = 1 << 2,
    VirtualReg = 1 << 3,
    Attribute = 1 << 4,
    Patch = 1 << 5,
    U1 = 1 << 6,
    U8 = 1 << 7,
    U16 = 1 << 8,
    U32 = 1 << 9,
    U64 = 1 << 10,
    F16 = 1 << 11,
    F32 = 1 << 12,
    F64 = 1 << 13,
    U32x2 = 1 << 14,
    U32x3 = 1 << 15,
    U32x4 = 1 << 16,
    F16x2 = 1 << 17,
    F16x3 = 1 << 18,
    F16x4 = 1 << 19,
    F32x2 = 1 << 20,
    F32x3 = 1 << 21,
    F32x4 = 1 << 22,
    F64x2 = 1 << 23,
    F64x3 = 1 << 24,
    F64x4 = 1 << 25,
    StringLiteral = 1 << 26,
};

constexpr Type operator|(Type a, Type b) {
    return static_cast<Type>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr Type operator&(Type a, Type b) {
    return static_cast<Type>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// "Void" for the empty set, else the set flags in bit order joined by '|'.
std::string NameOf(Type type);

// Equal types, or either side exactly Opaque (which stands for "any").
bool AreTypesCompatible(Type lhs, Type rhs);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Type> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(Shader::IR::Type type, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(type), ctx);
    }
};

#include "shader_recompiler/ir/type.h"
#include <array>
#include <string_view>

namespace Shader::IR {

namespace {
constexpr std::array<std::string_view, 27> kFlagNames{
    "Opaque", "ScalarReg", "VectorReg", "VirtualReg", "Attribute", "Patch", "U1",
    "U8",     "U16",       "U32",       "U64",        "F16",       "F32",   "F64",
    "U32x2",  "U32x3",     "U32x4",     "F16x2",      "F16x3",     "F16x4", "F32x2",
    "F32x3",  "F32x4",     "F64x2",     "F64x3",      "F64x4",     "StringLiteral",
};
} // namespace

std::string NameOf(Type type) {
    const uint32_t bits = static_cast<uint32_t>(type);
    if (bits == 0) {
        return "Void";
    }
    std::string result;
    for (size_t bit = 0; bit < 32; ++bit) {
        if ((bits & (1u << bit)) == 0) {
            continue;
        }
        if (!result.empty()) {
            result += '|';
        }
        if (bit < kFlagNames.size()) {
            result += kFlagNames[bit];
        } else {
            result += fmt::format("Bit{}", bit);
        }
    }
    return result;
}

bool AreTypesCompatible(Type lhs, Type rhs) {
    return lhs == rhs || lhs == Type::Opaque || rhs == Type::Opaque;
}

} // namespace Shader::IR

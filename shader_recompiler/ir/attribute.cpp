/*
 * Gives attribute ids their names and does range-checked arithmetic on them; the name switch
 * expands the same list as the enum, so a new attribute needs no edit here.
 */
#include "shader_recompiler/ir/attribute.h"
#include <fmt/format.h>
#include "common/assert.h"

namespace Shader::IR {

namespace {
const char* NamedAttributeText(Attribute attribute) {
    switch (attribute) {
#define DUSKREND_IR_ATTRIBUTE_CASE(name, id)                                                       \
    case Attribute::name:                                                                          \
        return #name;
        DUSKREND_IR_ATTRIBUTES(DUSKREND_IR_ATTRIBUTE_CASE)
#undef DUSKREND_IR_ATTRIBUTE_CASE
    }
    // Ids in the gaps of the list, such as 10 and 11, end up here.
    return nullptr;
}
} // namespace

bool IsNamedAttribute(Attribute attribute) {
    return NamedAttributeText(attribute) != nullptr;
}

std::string NameOf(Attribute attribute) {
    if (const char* text = NamedAttributeText(attribute)) {
        return text;
    }
    return fmt::format("<reserved attribute {}>", static_cast<uint64_t>(attribute));
}

Attribute operator+(Attribute attribute, int offset) {
    // Signed arithmetic lets a result below zero show as negative: Param0 (32) plus -33 gives -1,
    // where unsigned arithmetic would wrap to a huge id.
    const int64_t result = static_cast<int64_t>(attribute) + offset;
    if (result > static_cast<int64_t>(kMaxAttributeArithmetic)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<Attribute>(result);
}

} // namespace Shader::IR

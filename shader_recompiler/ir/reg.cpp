/*
 * Moves register numbers by an offset within the bounds of their register file, and renders
 * register tags as text for dumps. Both addition operators share one checked helper and differ
 * only in the register count they pass.
 */
#include "shader_recompiler/ir/reg.h"
#include <fmt/format.h>
#include "common/assert.h"

namespace Shader::IR {

namespace {
uint32_t BoundedAdd(uint32_t base, int offset, uint32_t count) {
    // Widened to 64 bits so that a negative offset does not wrap: base 2 with offset -3 gives -1
    // and is caught below as underflow.
    const int64_t result = static_cast<int64_t>(base) + offset;
    // The count itself is already out of range: scalar register 103 plus 1 gives 104 and stops.
    if (result >= static_cast<int64_t>(count)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<uint32_t>(result);
}
} // namespace

ScalarReg operator+(ScalarReg reg, int offset) {
    return static_cast<ScalarReg>(BoundedAdd(static_cast<uint32_t>(reg), offset, kNumScalarRegs));
}

VectorReg operator+(VectorReg reg, int offset) {
    return static_cast<VectorReg>(BoundedAdd(static_cast<uint32_t>(reg), offset, kNumVectorRegs));
}

VirtualReg::VirtualReg(uint32_t index_, Type type_) : index{index_}, type{type_} {
    ASSERT(type != Type::Opaque);
}

std::string RegTagInfo(const RegTag& tag) {
    switch (tag.kind) {
    case RegTagKind::Scalar:
        return fmt::format("SGPR{}", tag.RegNumber());
    case RegTagKind::Vector:
        return fmt::format("VGPR{}", tag.RegNumber());
    case RegTagKind::Scc:
        return "SCC";
    case RegTagKind::Exec:
        return "EXEC";
    case RegTagKind::VccLo:
        return "VCC_LO";
    case RegTagKind::VccHi:
        return "VCC_HI";
    case RegTagKind::M0:
        return "M0";
    case RegTagKind::Goto:
        return fmt::format("GOTO{}", tag.payload);
    case RegTagKind::Virtual: {
        // The payload holds the index in its low 32 bits and the type in its high 32 bits.
        const VirtualReg reg = tag.AsVirtual();
        return fmt::format("REG{}_{}", reg.index, NameOf(reg.type));
    }
    case RegTagKind::None:
        break;
    }
    // None ends here too and prints as <unknown tag 368>.
    return fmt::format("<unknown tag {}>", static_cast<uint32_t>(tag.kind));
}

} // namespace Shader::IR

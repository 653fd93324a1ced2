// Vectors from scalars and back, shuffles, and word and number packing.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

namespace {

using AmdGpu::NumberFormat;

// The name a number format prints by, derived from the format list in the
// header; an unnamed value stops, as the name lookup does everywhere.
std::string_view NumberFormatName(NumberFormat format) {
    // The list macro expands to one case per entry, and #name turns the entry's identifier into
    // its text, so an entry named Unorm returns "Unorm". The returned view points at a string
    // literal and stays valid for the whole run.
    switch (format) {
#define DUSKREND_NUMBER_FORMAT_NAME(value, name)                                                   \
    case NumberFormat::name:                                                                       \
        return #name;
        // Only the name column is used here. Two names sharing one value would give duplicate case
        // labels and fail to compile.
        AMDGPU_NUMBER_FORMAT_LIST(DUSKREND_NUMBER_FORMAT_NAME)
#undef DUSKREND_NUMBER_FORMAT_NAME
    }
    // Reached by a value that matches no list entry. The packing methods call this function while
    // building their refusal message, so such a value stops here before that message is logged.
    UNREACHABLE();
}

// One row of a packing table: the opcode of each accepted format, Void where
// the format is refused.
struct PackRow {
    // The tables below fill these fields by position, and all five have the same type. Reordering
    // them would compile and silently select the wrong opcodes.
    Opcode unorm;
    Opcode snorm;
    Opcode uint;
    Opcode sint;
    // The trailing underscore is needed because float is a keyword.
    Opcode float_;

    // A format with no column here gives the same Void as a column holding kNo, so callers need a
    // single test for both. For example, kPack4x8.For(NumberFormat::Float) returns kNo, which is
    // Void.
    Opcode For(NumberFormat format) const {
        switch (format) {
        case NumberFormat::Unorm:
            return unorm;
        case NumberFormat::Snorm:
            return snorm;
        case NumberFormat::Uint:
            return uint;
        case NumberFormat::Sint:
            return sint;
        case NumberFormat::Float:
            return float_;
        default:
            return Opcode::Void;
        }
    }
};

// Must stay equal to the Void that the packing methods compare against, or a refused format would
// be emitted as an instruction.
constexpr Opcode kNo = Opcode::Void;
// The 2x16 rows are the only ones that fill all five columns. Their float column holds the
// half-float opcodes, since each component has 16 bits.
constexpr PackRow kPack2x16{Opcode::PackUnorm2x16, Opcode::PackSnorm2x16, Opcode::PackUint2x16,
                            Opcode::PackSint2x16, Opcode::PackHalf2x16};
constexpr PackRow kUnpack2x16{Opcode::UnpackUnorm2x16, Opcode::UnpackSnorm2x16,
                              Opcode::UnpackUint2x16, Opcode::UnpackSint2x16,
                              Opcode::UnpackHalf2x16};
// The last column is refused: there is no float form for 8-bit components.
constexpr PackRow kPack4x8{Opcode::PackUnorm4x8, Opcode::PackSnorm4x8, Opcode::PackUint4x8,
                           Opcode::PackSint4x8, kNo};
constexpr PackRow kUnpack4x8{Opcode::UnpackUnorm4x8, Opcode::UnpackSnorm4x8, Opcode::UnpackUint4x8,
                             Opcode::UnpackSint4x8, kNo};
// The float column is refused here too, in both directions, so packing and unpacking accept the
// same four formats.
constexpr PackRow kPack2_10_10_10{Opcode::PackUnorm2_10_10_10, Opcode::PackSnorm2_10_10_10,
                                  Opcode::PackUint2_10_10_10, Opcode::PackSint2_10_10_10, kNo};
constexpr PackRow kUnpack2_10_10_10{Opcode::UnpackUnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10,
                                    Opcode::UnpackUint2_10_10_10, Opcode::UnpackSint2_10_10_10,
                                    kNo};
// The reverse of the other rows: only Float is accepted, and the normalized and integer formats
// are all refused.
constexpr PackRow kPack10_11_11{kNo, kNo, kNo, kNo, Opcode::PackUfloat10_11_11};
constexpr PackRow kUnpack10_11_11{kNo, kNo, kNo, kNo, Opcode::UnpackUfloat10_11_11};

} // namespace

// This is the only overload that also takes vectors. Two U32x2 values go to the U32x2x2 opcode,
// not to the four-component one, so it can't stand in for a CompositeConstruct of four scalars.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    DUSKREND_IR_SAME_TYPES(e1, e2);
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x2, e1, e2);
    case Type::U32x2:
        return Emit(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Emit(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        DUSKREND_IR_INVALID_TYPE(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    // Comparing the second and third types with the first is enough to prove all three equal, so
    // the switch may look at e1 alone.
    if (e1.Type() != e2.Type() || e1.Type() != e3.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", e1.Type(), e2.Type(), e3.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        DUSKREND_IR_INVALID_TYPE(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    // As with three elements, each type is compared with the first. A mix such as three U32 and
    // one F32 stops here, before an opcode is chosen.
    if (e1.Type() != e2.Type() || e1.Type() != e3.Type() || e1.Type() != e4.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", e1.Type(), e2.Type(), e3.Type(),
                        e4.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        DUSKREND_IR_INVALID_TYPE(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(std::span<const Value> elements) {
    // Only the count is tested here, and the chosen overload tests the types. A span of U32, U32,
    // F32 passes this switch and stops in the three-element overload. A single element is refused
    // too, not handed back unchanged.
    switch (elements.size()) {
    case 2:
        return CompositeConstruct(elements[0], elements[1]);
    case 3:
        return CompositeConstruct(elements[0], elements[1], elements[2]);
    case 4:
        return CompositeConstruct(elements[0], elements[1], elements[2], elements[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        elements.size());
    }
}

Value IREmitter::CompositeExtract(const Value& vector, uint64_t element) {
    // The element test runs in this lambda, which is the name its stop logs.
    const auto read = [&](Opcode opcode, uint64_t limit) {
        // The test uses the full 64-bit element, before the cast below narrows it. Tested
        // afterwards, an element of 0x100000000 would have become 0 and passed.
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Emit(opcode, vector, Imm32(static_cast<uint32_t>(element)));
    };
    // Each case pairs an opcode with its component count, and the two must agree. Element 3 of an
    // F32x4 passes because 3 is below 4, while element 3 of an F32x3 stops.
    switch (vector.Type()) {
    case Type::U32x2:
        return read(Opcode::CompositeExtractU32x2, 2);
    case Type::U32x3:
        return read(Opcode::CompositeExtractU32x3, 3);
    case Type::U32x4:
        return read(Opcode::CompositeExtractU32x4, 4);
    case Type::F32x2:
        return read(Opcode::CompositeExtractF32x2, 2);
    case Type::F32x3:
        return read(Opcode::CompositeExtractF32x3, 3);
    case Type::F32x4:
        return read(Opcode::CompositeExtractF32x4, 4);
    default:
        DUSKREND_IR_INVALID_TYPE(vector.Type());
    }
}

// The opcode and limit follow from the type of vector alone. The type of object isn't compared
// with the component type here, so the caller has to pass a matching scalar.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, uint64_t element) {
    const auto insert = [&](Opcode opcode, uint64_t limit) {
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        // The operand order is vector, new component, index. The changed vector is the returned
        // value, so callers must go on with the result and not with the argument.
        return Emit(opcode, vector, object, Imm32(static_cast<uint32_t>(element)));
    };
    switch (vector.Type()) {
    case Type::U32x2:
        return insert(Opcode::CompositeInsertU32x2, 2);
    case Type::U32x3:
        return insert(Opcode::CompositeInsertU32x3, 3);
    case Type::U32x4:
        return insert(Opcode::CompositeInsertU32x4, 4);
    case Type::F32x2:
        return insert(Opcode::CompositeInsertF32x2, 2);
    case Type::F32x3:
        return insert(Opcode::CompositeInsertF32x3, 3);
    case Type::F32x4:
        return insert(Opcode::CompositeInsertF32x4, 4);
    default:
        DUSKREND_IR_INVALID_TYPE(vector.Type());
    }
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, uint64_t index1,
                                  uint64_t index2) {
    DUSKREND_IR_SAME_TYPES(vector1, vector2);
    // The limit is the component count of both vectors together, 2 + 2. Indices 0 and 1 fall in
    // vector1 and 2 and 3 in vector2, so the pair 0, 2 takes the first component of each.
    if (index1 >= 4 || index2 >= 4) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", index1, index2);
    }
    const auto shuffle = [&](Opcode opcode) {
        return Emit(opcode, vector1, vector2, Imm32(static_cast<uint32_t>(index1)),
                    Imm32(static_cast<uint32_t>(index2)));
    };
    // The range test has already run, so two U32x3 vectors with index 5 stop as out of bounds,
    // while with indices 0 and 1 they stop here as an invalid type.
    switch (vector1.Type()) {
    case Type::U32x2:
        return shuffle(Opcode::CompositeShuffleU32x2);
    case Type::F32x2:
        return shuffle(Opcode::CompositeShuffleF32x2);
    default:
        DUSKREND_IR_INVALID_TYPE(vector1.Type());
    }
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, uint64_t index1,
                                  uint64_t index2, uint64_t index3) {
    DUSKREND_IR_SAME_TYPES(vector1, vector2);
    // Two vectors of three components give indices 0 to 5, with 3 as the first component of
    // vector2.
    if (index1 >= 6 || index2 >= 6 || index3 >= 6) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", index1, index2, index3);
    }
    const auto shuffle = [&](Opcode opcode) {
        return Emit(opcode, vector1, vector2, Imm32(static_cast<uint32_t>(index1)),
                    Imm32(static_cast<uint32_t>(index2)), Imm32(static_cast<uint32_t>(index3)));
    };
    // The number of indices must equal the width of the sources. Picking three components out of
    // two U32x4 vectors is refused here.
    switch (vector1.Type()) {
    case Type::U32x3:
        return shuffle(Opcode::CompositeShuffleU32x3);
    case Type::F32x3:
        return shuffle(Opcode::CompositeShuffleF32x3);
    default:
        DUSKREND_IR_INVALID_TYPE(vector1.Type());
    }
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, uint64_t index1,
                                  uint64_t index2, uint64_t index3, uint64_t index4) {
    DUSKREND_IR_SAME_TYPES(vector1, vector2);
    // Two vectors of four components give indices 0 to 7. Like the other shuffles, this tests
    // before narrowing, so a huge 64-bit index can't wrap into range.
    if (index1 >= 8 || index2 >= 8 || index3 >= 8 || index4 >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", index1, index2, index3,
                        index4);
    }
    const auto shuffle = [&](Opcode opcode) {
        // Both vectors come first, then the indices as 32-bit immediates in the order given, which
        // is the order of the result's components.
        return Emit(opcode, vector1, vector2, Imm32(static_cast<uint32_t>(index1)),
                    Imm32(static_cast<uint32_t>(index2)), Imm32(static_cast<uint32_t>(index3)),
                    Imm32(static_cast<uint32_t>(index4)));
    };
    switch (vector1.Type()) {
    case Type::U32x4:
        return shuffle(Opcode::CompositeShuffleU32x4);
    case Type::F32x4:
        return shuffle(Opcode::CompositeShuffleF32x4);
    default:
        DUSKREND_IR_INVALID_TYPE(vector1.Type());
    }
}

Value IREmitter::UnpackUint2x32(const U64& value) {
    return Emit(Opcode::UnpackUint2x32, value);
}

F64 IREmitter::PackDouble2x32(const Value& vector) {
    // The operand is a plain Value passed on without a type test, so the caller must supply the
    // two-word vector. The two unpacking methods around this one fix their operand through the
    // parameter type instead.
    return Emit<F64>(Opcode::PackDouble2x32, vector);
}

Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Emit(Opcode::UnpackDouble2x32, value);
}

// The packing methods choose by the number format alone; the value is not tested.
#define DUSKREND_PACK(row, result, kind)                                                           \
    const Opcode op = (row).For(number_format);                                                    \
    if (op == Opcode::Void) {                                                                      \
        UNREACHABLE_MSG("Unsupported " kind " number format: {}",                                  \
                        NumberFormatName(number_format));                                          \
    }                                                                                              \
    return Emit<result>(op, value)

U32 IREmitter::Pack2x16(NumberFormat number_format, const Value& value) {
    // The macro reads number_format and value by name from the enclosing method, so these
    // parameters can't be renamed in one place alone. It ends in a return, so nothing placed after
    // it would run.
    DUSKREND_PACK(kPack2x16, U32, "2x16");
}

Value IREmitter::Unpack2x16(NumberFormat number_format, const U32& value) {
    DUSKREND_PACK(kUnpack2x16, Value, "2x16");
}

U32 IREmitter::Pack4x8(NumberFormat number_format, const Value& value) {
    // Float finds Void in this row, so the call stops with "Unsupported 4x8 number format: Float".
    DUSKREND_PACK(kPack4x8, U32, "4x8");
}

Value IREmitter::Unpack4x8(NumberFormat number_format, const U32& value) {
    DUSKREND_PACK(kUnpack4x8, Value, "4x8");
}

U32 IREmitter::Pack10_11_11(NumberFormat number_format, const Value& value) {
    // Only Float passes. Unorm, accepted by every other row, stops here.
    DUSKREND_PACK(kPack10_11_11, U32, "10_11_11");
}

Value IREmitter::Unpack10_11_11(NumberFormat number_format, const U32& value) {
    DUSKREND_PACK(kUnpack10_11_11, Value, "10_11_11");
}

U32 IREmitter::Pack2_10_10_10(NumberFormat number_format, const Value& value) {
    DUSKREND_PACK(kPack2_10_10_10, U32, "2_10_10_10");
}

Value IREmitter::Unpack2_10_10_10(NumberFormat number_format, const U32& value) {
    // Shares its set of accepted formats with Pack2_10_10_10. A format added to one row needs its
    // counterpart in the other for values to make the round trip.
    DUSKREND_PACK(kUnpack2_10_10_10, Value, "2_10_10_10");
}

#undef DUSKREND_PACK

} // namespace Shader::IR

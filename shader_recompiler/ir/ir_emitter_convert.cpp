// Conversions between floats and integers and between widths. Each is one
// instruction: a pairing without an opcode of its own is refused, never
// built as a chain.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"

namespace Shader::IR {

U32U64 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    // The size is tested before the source type, so a request for 64 bits stops with the bitsize
    // message whatever the value is, even though the return type could hold a U64.
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    switch (value.Type()) {
    case Type::F64:
        return Emit<U32U64>(Opcode::ConvertS32F64, value);
    case Type::F32:
        return Emit<U32U64>(Opcode::ConvertS32F32, value);
    default:
        DUSKREND_IR_INVALID_TYPE(value.Type());
    }
}

U32U64 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    // Narrower than the signed conversion: an F64 source is accepted by ConvertFToS but stops
    // here.
    if (value.Type() != Type::F32) {
        DUSKREND_IR_INVALID_TYPE(value.Type());
    }
    return Emit<U32U64>(Opcode::ConvertU32F32, value);
}

U32U64 IREmitter::ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value) {
    // The sign changes which sources are accepted as well as the opcode. With 32 bits and an F64
    // value, true emits ConvertS32F64 and false stops.
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}

F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    // The choice rests on the two sizes alone. The type of value isn't looked at, so src_bitsize
    // must describe it truthfully.
    if (src_bitsize == 32 && dest_bitsize == 32) {
        return Emit<F32F64>(Opcode::ConvertF32S32, value);
    }
    if (src_bitsize == 32 && dest_bitsize == 64) {
        return Emit<F32F64>(Opcode::ConvertF64S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (src_bitsize == 32 && dest_bitsize == 32) {
        return Emit<F32F64>(Opcode::ConvertF32U32, value);
    }
    // A 16-bit source is accepted only as unsigned and only towards 32 bits. ConvertIToF(32, 16,
    // true, value) goes to ConvertSToF and stops there.
    if (src_bitsize == 16 && dest_bitsize == 32) {
        return Emit<F32F64>(Opcode::ConvertF32U16, value);
    }
    if (src_bitsize == 32 && dest_bitsize == 64) {
        return Emit<F32F64>(Opcode::ConvertF64U32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

F32F64 IREmitter::ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                              const Value& value) {
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value)
                     : ConvertUToF(dest_bitsize, src_bitsize, value);
}

Value IREmitter::UConvert(size_t result_bitsize, const Value& value) {
    // Here the source width comes from the value itself, unlike the integer-to-float methods,
    // which are told it.
    const Type type = value.Type();
    switch (result_bitsize) {
    case 8:
        if (type == Type::U32) {
            return Emit(Opcode::ConvertU8U32, value);
        }
        break;
    case 16:
        if (type == Type::U32) {
            return Emit(Opcode::ConvertU16U32, value);
        }
        break;
    // A U32 value is refused here, since a conversion to the same width has no opcode. Callers
    // must skip the call when the width already fits.
    case 32:
        if (type == Type::U16) {
            return Emit(Opcode::ConvertU32U16, value);
        }
        if (type == Type::U8) {
            return Emit(Opcode::ConvertU32U8, value);
        }
        break;
    // Only U32 widens to 64 bits. A U8 or U16 value needs two calls, first to 32 and then to 64.
    case 64:
        if (type == Type::U32) {
            return Emit(Opcode::ConvertU64U32, value);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

U32 IREmitter::SConvert(size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    // Only widening to 32 bits is offered. The sign bit is copied upwards, so a U16 of 0xFFFF
    // becomes 0xFFFFFFFF, where UConvert gives 0x0000FFFF.
    if (result_bitsize == 32) {
        if (type == Type::U16) {
            return Emit<U32>(Opcode::ConvertS32S16, value);
        }
        if (type == Type::U8) {
            return Emit<U32>(Opcode::ConvertS32S8, value);
        }
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

Value IREmitter::FPConvert(size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    // F32 is the hub: F16 and F64 each convert to and from it, but not directly to each other. An
    // F64 bound for 16 bits must be converted to 32 first by the caller.
    switch (result_bitsize) {
    case 16:
        if (type == Type::F32) {
            return Emit(Opcode::ConvertF16F32, value);
        }
        break;
    case 32:
        if (type == Type::F64) {
            return Emit(Opcode::ConvertF32F64, value);
        }
        if (type == Type::F16) {
            return Emit(Opcode::ConvertF32F16, value);
        }
        break;
    case 64:
        if (type == Type::F32) {
            return Emit(Opcode::ConvertF64F32, value);
        }
        break;
    default:
        break;
    }
    // The breaks above all end here, so an unknown size and a known size with an unsuitable source
    // type log the same message.
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

} // namespace Shader::IR

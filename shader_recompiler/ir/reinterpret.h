#pragma once
// Number conversions of GCN formats that are bound to the host with a raw integer or float
// format: after a read the raw value becomes the value the format defines, before a write the
// shader's value becomes the raw one. Each call only emits IR through the given emitter.
#include <cstdint>
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

// The kind chosen per resource from its number and data formats (the values of
// AmdGpu::MapNumberConversion).
enum class NumberConversion : uint32_t {
    None = 0,
    UnsignedToFloat = 1,
    SignedToFloat = 2,
    UnitToSigned = 3,
    SnormNz8 = 4,
    SnormNz16 = 5,
    Unorm32 = 6,
    Srgb = 7,
};

// `value` carries a float or, for the integer kinds, the raw 32-bit integer in its bits.
F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, NumberConversion kind);
// Kind None returns `vector` unchanged and emits nothing.
Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& vector, NumberConversion kind);
// Stops for sRGB: there is no linear-to-sRGB write conversion.
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, NumberConversion kind);
F32 SrgbToLinear(IREmitter& ir, const F32& x);

} // namespace Shader::IR

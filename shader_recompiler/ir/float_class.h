#pragma once
// The float class test of GCN: a ten-bit mask of classes (bit 0 signalling NaN, 1 quiet NaN,
// 2 -inf, 3 -normal, 4 -denormal, 5 -0, 6 +0, 7 +denormal, 8 +normal, 9 +inf), true when the
// value's class has its bit set. Built from the value's bit pattern.
#include <cstdint>
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class IREmitter;

inline constexpr uint32_t kFloatClassCount = 10;

// The class bit of a float's bit pattern (a test's reference, and the fold of immediates).
uint32_t FloatClassBit(uint32_t bits);

// The test for an immediate mask; masks that are exactly the NaN bits, the infinity bits or
// the six finite bits take the short forms.
U1 EmitFloatClassTest(IREmitter& ir, const F32& value, uint32_t mask);
// The test for a mask known only at run time: the bit of the mask that the class selects.
U1 EmitFloatClassTest(IREmitter& ir, const F32& value, const U32& mask);

} // namespace Shader::IR

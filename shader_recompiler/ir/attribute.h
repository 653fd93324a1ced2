/*
 * Defines the shader attribute ids and the operations on them from a single list macro. Each
 * X(name, id) entry becomes an enumerator here and a case of the name lookup behind NameOf and
 * IsNamedAttribute, so names and ids cannot drift apart. The ids are sparse, with gaps at 10-11
 * and 16-31, and code that walks a range of numbers can meet ids without a name. Adding an offset
 * steps along a numbered run: Param0 + 3 is 35, which is Param3.
 */
#pragma once
#include <cstdint>
#include <string>

namespace Shader::IR {

// Shader attribute ids; render targets, Depth, Null, positions and params
// keep the GCN export target numbers.
#define DUSKREND_IR_ATTRIBUTES(X)                                                                  \
    X(RenderTarget0, 0) X(RenderTarget1, 1) X(RenderTarget2, 2) X(RenderTarget3, 3)                \
    X(RenderTarget4, 4) X(RenderTarget5, 5) X(RenderTarget6, 6) X(RenderTarget7, 7)                \
    X(Depth, 8) X(Null, 9)                                                                         \
    X(Position0, 12) X(Position1, 13) X(Position2, 14) X(Position3, 15)                            \
    X(Param0, 32) X(Param1, 33) X(Param2, 34) X(Param3, 35) X(Param4, 36) X(Param5, 37)            \
    X(Param6, 38) X(Param7, 39) X(Param8, 40) X(Param9, 41) X(Param10, 42) X(Param11, 43)          \
    X(Param12, 44) X(Param13, 45) X(Param14, 46) X(Param15, 47) X(Param16, 48) X(Param17, 49)      \
    X(Param18, 50) X(Param19, 51) X(Param20, 52) X(Param21, 53) X(Param22, 54) X(Param23, 55)      \
    X(Param24, 56) X(Param25, 57) X(Param26, 58) X(Param27, 59) X(Param28, 60) X(Param29, 61)      \
    X(Param30, 62) X(Param31, 63)                                                                  \
    X(ClipDistance, 64) X(CullDistance, 65) X(RenderTargetIndex, 66) X(ViewportIndex, 67)          \
    X(VertexId, 68) X(PrimitiveId, 69) X(InstanceId, 70) X(IsFrontFace, 71) X(SampleIndex, 72)     \
    X(GlobalInvocationId, 73) X(WorkgroupId, 74) X(WorkgroupIndex, 75) X(LocalInvocationId, 76)    \
    X(LocalInvocationIndex, 77) X(FragCoord, 78) X(BaryCoordNoPersp, 79)                           \
    X(BaryCoordNoPerspCentroid, 80) X(BaryCoordNoPerspSample, 81) X(BaryCoordSmooth, 82)           \
    X(BaryCoordSmoothCentroid, 83) X(BaryCoordSmoothSample, 84) X(BaryCoordPullModel, 85)          \
    X(InvocationId, 86) X(PatchVertices, 87) X(TessellationEvaluationPointU, 88)                   \
    X(TessellationEvaluationPointV, 89) X(PackedHullInvocationInfo, 90) X(OffChipLdsBase, 91)      \
    X(TessFactorsBufferBase, 92) X(PointSize, 93) X(StencilRef, 94) X(SampleMask, 95)              \
    X(PackedAncillary, 96) X(SubgroupLtMask, 97) X(BaseVertex, 98) X(BaseInstance, 99)             \
    X(IsHelperInvocation, 100)

// The ids also index the loads and stores arrays of Shader::Info, which have kNumAttributeSlots
// (101) entries. IsHelperInvocation, at 100, takes the last slot, so a higher id needs that
// constant raised as well.
enum class Attribute : uint64_t {
#define DUSKREND_IR_ATTRIBUTE_ENUM(name, id) name = id,
    DUSKREND_IR_ATTRIBUTES(DUSKREND_IR_ATTRIBUTE_ENUM)
#undef DUSKREND_IR_ATTRIBUTE_ENUM
};

// The generic parameters end at Param31: arithmetic never leaves 0-63.
constexpr uint64_t kMaxAttributeArithmetic = 63;

// "<reserved attribute N>" for an id without a name.
std::string NameOf(Attribute attribute);
// False for the gaps and for ids past the end of the list. Arithmetic can land on such an id: Null
// + 1 is 10, which is within 0-63 but has no name.
bool IsNamedAttribute(Attribute attribute);

// Stops the process when the result leaves 0-63.
Attribute operator+(Attribute attribute, int offset);

} // namespace Shader::IR

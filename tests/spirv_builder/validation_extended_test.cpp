// Modules using every bit, extended-set, barrier, subgroup, atomic and image emitter pass
// spirv-val: a compute shader, a fragment shader (implicit derivatives, interpolation) and a
// geometry shader (vertex emission).
#include <vector>

#include <gtest/gtest.h>

#include "spirv_builder/module.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace SpirvBuilder;
using SpirvTestTools::SpirvValid;

// Types and constants the shaders below share.
struct Common {
    // Members are initialised in the order they are declared, and later ones use the ids of
    // earlier ones: v4 needs vec4, half, f1 and f0. Scalar types therefore come first, then
    // vectors, constants and composites. The typed literals, such as s32{0}, carry the kind that
    // matches the constant's type.
    explicit Common(Module& m)
        : void_type{m.OpTypeVoid()}, bool_type{m.OpTypeBool()}, u32_type{m.TypeUInt(32)},
          s32_type{m.TypeSInt(32)}, f32_type{m.OpTypeFloat(32)}, vec2{m.OpTypeVector(f32_type, 2)},
          vec3{m.OpTypeVector(f32_type, 3)}, vec4{m.OpTypeVector(f32_type, 4)},
          uvec2{m.OpTypeVector(u32_type, 2)}, uvec4{m.OpTypeVector(u32_type, 4)},
          ivec2{m.OpTypeVector(s32_type, 2)}, u0{m.OpConstant(u32_type, 0u)},
          u1{m.OpConstant(u32_type, 1u)}, s0{m.OpConstant(s32_type, s32{0})},
          s1{m.OpConstant(s32_type, s32{1})}, f0{m.OpConstant(f32_type, 0.0f)},
          f1{m.OpConstant(f32_type, 1.0f)}, half{m.OpConstant(f32_type, 0.5f)},
          v2{m.OpConstantComposite(vec2, {half, half})},
          v3{m.OpConstantComposite(vec3, {half, f1, half})},
          v4{m.OpConstantComposite(vec4, {half, f1, half, f0})},
          iv2{m.OpConstantComposite(ivec2, {s0, s1})},
          uv4{m.OpConstantComposite(uvec4, {u1, u0, u0, u0})}, yes{m.OpConstantTrue(bool_type)},
          image_2d{m.OpTypeImage(f32_type, spv::Dim2D, 0, false, false, 1, spv::ImageFormatUnknown)},
          depth_2d{m.OpTypeImage(f32_type, spv::Dim2D, 1, false, false, 1, spv::ImageFormatUnknown)},
          sampled_2d{m.OpTypeSampledImage(image_2d)}, sampled_depth{m.OpTypeSampledImage(depth_2d)},
          sparse_vec4{m.OpTypeStruct({s32_type, vec4})},
          sparse_f32{m.OpTypeStruct({s32_type, f32_type})} {}

    Id void_type, bool_type, u32_type, s32_type, f32_type, vec2, vec3, vec4, uvec2, uvec4, ivec2;
    Id u0, u1, s0, s1, f0, f1, half, v2, v3, v4, iv2, uv4, yes;
    // image_2d and depth_2d differ in the depth flag alone. The sparse structs hold a signed
    // residency code first and the texel second, the shape sparse image instructions return.
    Id image_2d, depth_2d, sampled_2d, sampled_depth, sparse_vec4, sparse_f32;
};

// A UniformConstant resource at the next binding; returns the variable.
Id Resource(Module& m, Id type, u32 binding, std::vector<Id>& interface) {
    const Id variable = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassUniformConstant, type),
                                            spv::StorageClassUniformConstant);
    m.OpDecorate(variable, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(variable, spv::DecorationBinding, {binding});
    // From SPIR-V 1.4 on an entry point lists the global variables it uses, whatever their storage
    // class, so each resource is gathered here for AddEntryPoint.
    interface.push_back(variable);
    return variable;
}

// Many results are dropped: spirv-val checks the operand and result types of an instruction even
// when nothing reads it, so emitting it once in a valid setting is enough. Operands are shared
// through Common, a buffer load and a few images.
TEST(SpirvExtendedValidation, ComputeShaderWithEveryComputeEmitter) {
    Module m{0x00010600};
    // An instruction is valid only if a capability that permits it is declared, so a new emitter
    // below may need an entry here. OpReadClockKHR, for example, needs ShaderClockKHR, and the
    // sparse image instructions need SparseResidency.
    for (const u32 capability :
         {spv::CapabilityShader, spv::CapabilityInt64, spv::CapabilityGroupNonUniform,
          spv::CapabilityGroupNonUniformVote, spv::CapabilityGroupNonUniformBallot,
          spv::CapabilityGroupNonUniformShuffle, spv::CapabilityGroupNonUniformQuad,
          spv::CapabilityGroupNonUniformArithmetic, spv::CapabilitySubgroupBallotKHR,
          spv::CapabilitySubgroupVoteKHR, spv::CapabilityShaderClockKHR,
          spv::CapabilityAtomicFloat32MinMaxEXT, spv::CapabilitySparseResidency,
          spv::CapabilityImageQuery}) {
        m.AddCapability(capability);
    }
    // Instructions and instruction sets that come from extensions also need the extension by name.
    // SPV_KHR_non_semantic_info is there for the debug printf import, whose set is a non-semantic
    // one.
    for (const char* extension :
         {"SPV_KHR_shader_ballot", "SPV_KHR_subgroup_vote", "SPV_KHR_shader_clock",
          "SPV_EXT_shader_atomic_float_min_max", "SPV_AMD_gcn_shader",
          "SPV_AMD_shader_trinary_minmax", "SPV_KHR_non_semantic_info"}) {
        m.AddExtension(extension);
    }
    const Common k{m};
    const Id u64_type = m.TypeUInt(64);
    const Id vec3 = k.vec3;

    // Storage buffer with u32 and f32 members for the atomics.
    const Id block = m.OpTypeStruct({k.u32_type, k.f32_type});
    m.OpDecorate(block, spv::DecorationBlock);
    // Block members need explicit byte offsets: the u32 takes bytes 0 to 3, so the float starts at
    // 4.
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    m.OpMemberDecorate(block, 1u, spv::DecorationOffset, {4u});
    const Id buffer = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassStorageBuffer, block),
                                          spv::StorageClassStorageBuffer);
    m.OpDecorate(buffer, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(buffer, spv::DecorationBinding, {0u});
    // The buffer has its own storage class and does not go through Resource, so it is put in the
    // list by hand.
    std::vector<Id> interface{buffer};
    // The 2 marks an image that is read and written without a sampler. Its R32ui format has to
    // agree with the u32 texel type.
    const Id storage_image_type =
        m.OpTypeImage(k.u32_type, spv::Dim2D, 0, false, false, 2, spv::ImageFormatR32ui);
    const Id ms_image_type =
        m.OpTypeImage(k.f32_type, spv::Dim2D, 0, false, true, 1, spv::ImageFormatUnknown);
    const Id storage_image = Resource(m, storage_image_type, 1, interface);
    const Id texture = Resource(m, k.image_2d, 2, interface);
    const Id sampler = Resource(m, m.OpTypeSampler(), 3, interface);
    const Id depth = Resource(m, k.sampled_depth, 4, interface);
    const Id ms_image = Resource(m, ms_image_type, 5, interface);

    const Id main = m.OpFunction(k.void_type, spv::FunctionControlMaskNone,
                                 m.OpTypeFunction(k.void_type));
    m.AddLabel(m.ReserveId());
    // Attaches a debug name to a result, so the id returned by the wrapped emitter is used by a
    // second instruction and can be found in the disassembly.
    const auto name = [&](Id id, const char* text) { m.OpName(id, text); };

    // Bit operations.
    const Id x = m.OpLoad(k.u32_type, m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer,
                                                                      k.u32_type),
                                                      buffer, {m.OpConstant(k.s32_type, s32{0})}));
    const Id sx = m.OpBitcast(k.s32_type, x);
    name(m.OpShiftRightLogical(k.u32_type, x, k.u1), "srl");
    name(m.OpShiftRightArithmetic(k.s32_type, sx, k.u1), "sra");
    name(m.OpShiftLeftLogical(k.u32_type, x, k.u1), "sll");
    name(m.OpBitwiseOr(k.u32_type, x, k.u1), "or");
    name(m.OpBitwiseXor(k.u32_type, x, k.u1), "xor");
    name(m.OpBitwiseAnd(k.u32_type, x, k.u1), "and");
    name(m.OpNot(k.u32_type, x), "not");
    name(m.OpBitFieldInsert(k.u32_type, x, k.u1, k.u1, k.u1), "bfi");
    name(m.OpBitFieldSExtract(k.s32_type, sx, k.u1, k.u1), "bfe_s");
    name(m.OpBitFieldUExtract(k.u32_type, x, k.u1, k.u1), "bfe_u");
    name(m.OpBitReverse(k.u32_type, x), "bitrev");
    name(m.OpBitCount(k.u32_type, x), "popcount");

    // GLSL.std.450 (all but the fragment-only interpolation functions).
    const Id f = m.OpConvertUToF(k.f32_type, x);
    // The emitters in this list share one signature, result type and one operand, so a member
    // pointer can call them in turn. Those that need other types are called one by one below.
    for (Id (Module::*op)(Id, Id) :
         {&Module::OpRound, &Module::OpRoundEven, &Module::OpTrunc, &Module::OpFAbs,
          &Module::OpFSign, &Module::OpFloor, &Module::OpCeil, &Module::OpFract, &Module::OpSin,
          &Module::OpCos, &Module::OpAsin, &Module::OpAcos, &Module::OpExp, &Module::OpLog,
          &Module::OpExp2, &Module::OpLog2, &Module::OpSqrt, &Module::OpInverseSqrt}) {
        (m.*op)(k.f32_type, f);
    }
    m.OpSAbs(k.s32_type, sx);
    m.OpSSign(k.s32_type, sx);
    // The struct takes both results: the significand, with the operand's type, and the integer
    // exponent.
    m.OpFrexpStruct(m.OpTypeStruct({k.f32_type, k.s32_type}), f);
    m.OpPackSnorm4x8(k.u32_type, k.v4);
    m.OpPackUnorm4x8(k.u32_type, k.v4);
    m.OpPackSnorm2x16(k.u32_type, k.v2);
    m.OpPackUnorm2x16(k.u32_type, k.v2);
    m.OpPackHalf2x16(k.u32_type, k.v2);
    m.OpUnpackSnorm2x16(k.vec2, x);
    m.OpUnpackUnorm2x16(k.vec2, x);
    m.OpUnpackHalf2x16(k.vec2, x);
    m.OpUnpackSnorm4x8(k.vec4, x);
    m.OpUnpackUnorm4x8(k.vec4, x);
    m.OpLength(k.f32_type, k.v3);
    m.OpNormalize(vec3, k.v3);
    m.OpFindILsb(k.u32_type, x);
    m.OpFindSMsb(k.s32_type, sx);
    m.OpFindUMsb(k.u32_type, x);
    for (Id (Module::*op)(Id, Id, Id) : {&Module::OpPow, &Module::OpFMin, &Module::OpFMax,
                                         &Module::OpNMin, &Module::OpNMax}) {
        (m.*op)(k.f32_type, f, k.half);
    }
    m.OpUMin(k.u32_type, x, k.u1);
    m.OpUMax(k.u32_type, x, k.u1);
    m.OpSMin(k.s32_type, sx, k.s1);
    m.OpSMax(k.s32_type, sx, k.s1);
    m.OpLdexp(k.f32_type, f, k.s1);
    m.OpCross(vec3, k.v3, k.v3);
    m.OpFClamp(k.f32_type, f, k.f0, k.f1);
    m.OpNClamp(k.f32_type, f, k.f0, k.f1);
    m.OpFMix(k.f32_type, f, k.f0, k.half);
    m.OpFma(k.f32_type, f, k.half, k.f1);
    m.OpUClamp(k.u32_type, x, k.u0, k.u1);
    m.OpSClamp(k.s32_type, sx, k.s0, k.s1);

    // AMD gcn-shader and trinary min/max; debug printf.
    m.OpCubeFaceIndexAMD(k.f32_type, k.v3);
    m.OpCubeFaceCoordAMD(k.vec2, k.v3);
    m.OpTimeAMD(u64_type);
    m.OpFMin3AMD(k.f32_type, f, k.half, k.f1);
    m.OpFMax3AMD(k.f32_type, f, k.half, k.f1);
    m.OpFMid3AMD(k.f32_type, f, k.half, k.f1);
    m.OpUMin3AMD(k.u32_type, x, k.u0, k.u1);
    m.OpUMax3AMD(k.u32_type, x, k.u0, k.u1);
    m.OpUMid3AMD(k.u32_type, x, k.u0, k.u1);
    m.OpSMin3AMD(k.s32_type, sx, k.s0, k.s1);
    m.OpSMax3AMD(k.s32_type, sx, k.s0, k.s1);
    m.OpSMid3AMD(k.s32_type, sx, k.s0, k.s1);
    // The format is passed as the id of an OpString. Its two fields match the two arguments: %u
    // prints x and %f prints f.
    m.OpDebugPrintf(m.OpString("x=%u f=%f"), {x, f});

    // Undefined value, clock, barriers.
    name(m.OpUndef(k.u32_type), "undef");
    // Scopes and memory semantics are operands by id, not literals, so each enum value needs a u32
    // constant.
    const Id subgroup = m.OpConstant(k.u32_type, u32{spv::ScopeSubgroup});
    const Id device = m.OpConstant(k.u32_type, u32{spv::ScopeDevice});
    const Id workgroup = m.OpConstant(k.u32_type, u32{spv::ScopeWorkgroup});
    name(m.OpReadClockKHR(k.uvec2, subgroup), "clock");
    // Each semantics mask joins an ordering bit with a storage class bit, since the ordering alone
    // does not name the memory it covers.
    m.OpControlBarrier(workgroup, workgroup,
                       m.OpConstant(k.u32_type, u32{spv::MemorySemanticsAcquireReleaseMask |
                                                    spv::MemorySemanticsWorkgroupMemoryMask}));
    m.OpMemoryBarrier(device, m.OpConstant(k.u32_type, u32{spv::MemorySemanticsAcquireReleaseMask |
                                                           spv::MemorySemanticsUniformMemoryMask}));

    // Subgroups.
    m.OpSubgroupBallotKHR(k.uvec4, k.yes);
    m.OpSubgroupAllKHR(k.bool_type, k.yes);
    m.OpSubgroupAnyKHR(k.bool_type, k.yes);
    m.OpSubgroupAllEqualKHR(k.bool_type, x);
    m.OpSubgroupReadInvocationKHR(k.u32_type, x, k.u0);
    m.OpGroupNonUniformElect(k.bool_type, subgroup);
    m.OpGroupNonUniformAll(k.bool_type, subgroup, k.yes);
    m.OpGroupNonUniformAny(k.bool_type, subgroup, k.yes);
    m.OpGroupNonUniformAllEqual(k.bool_type, subgroup, x);
    m.OpGroupNonUniformBroadcast(k.u32_type, subgroup, x, k.u0);
    m.OpGroupNonUniformBroadcastFirst(k.u32_type, subgroup, x);
    // A ballot is a uvec4 with one bit per invocation. It is kept because the next three
    // instructions take such a mask as input.
    const Id ballot = m.OpGroupNonUniformBallot(k.uvec4, subgroup, k.yes);
    m.OpGroupNonUniformInverseBallot(k.bool_type, subgroup, ballot);
    m.OpGroupNonUniformBallotBitCount(k.u32_type, subgroup, spv::GroupOperationReduce, ballot);
    m.OpGroupNonUniformBallotFindLSB(k.u32_type, subgroup, ballot);
    m.OpGroupNonUniformShuffle(k.u32_type, subgroup, x, k.u0);
    m.OpGroupNonUniformShuffleXor(k.u32_type, subgroup, x, k.u1);
    m.OpGroupNonUniformIAdd(k.u32_type, subgroup, spv::GroupOperationInclusiveScan, x);
    m.OpGroupNonUniformQuadBroadcast(k.u32_type, subgroup, x, k.u0);

    // Atomics on the buffer's u32 and f32 members.
    const Id counter = m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer, k.u32_type),
                                       buffer, {k.s0});
    const Id fvalue = m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer, k.f32_type),
                                      buffer, {k.s1});
    // Zero semantics means relaxed: the operation is atomic but orders no other memory access.
    const Id relaxed = m.OpConstant(k.u32_type, 0u);
    m.OpAtomicLoad(k.u32_type, counter, device, relaxed);
    m.OpAtomicStore(counter, device, relaxed, x);
    m.OpAtomicExchange(k.u32_type, counter, device, relaxed, x);
    // There are two semantics operands, one for a match and one for a mismatch, then the new value
    // x and the value 0 to compare with.
    m.OpAtomicCompareExchange(k.u32_type, counter, device, relaxed, relaxed, x, k.u0);
    m.OpAtomicIIncrement(k.u32_type, counter, device, relaxed);
    m.OpAtomicIDecrement(k.u32_type, counter, device, relaxed);
    // The nine operations take the same operands and work on the u32 member. The signed minimum
    // and maximum use it as well, because SPIR-V puts the signedness of the comparison in the
    // opcode and not in the type.
    for (Id (Module::*op)(Id, Id, Id, Id, Id) :
         {&Module::OpAtomicIAdd, &Module::OpAtomicISub, &Module::OpAtomicSMin,
          &Module::OpAtomicUMin, &Module::OpAtomicSMax, &Module::OpAtomicUMax,
          &Module::OpAtomicAnd, &Module::OpAtomicOr, &Module::OpAtomicXor}) {
        (m.*op)(k.u32_type, counter, device, relaxed, x);
    }
    m.OpAtomicFMinEXT(k.f32_type, fvalue, device, relaxed, f);
    m.OpAtomicFMaxEXT(k.f32_type, fvalue, device, relaxed, f);

    // Images with explicit level of detail.
    const u32 lod_mask = spv::ImageOperandsLodMask;
    const Id image = m.OpLoad(k.image_2d, texture);
    // This relies on the second OpTypeSampler call giving the id used for the variable: the type
    // of a load must be the one its pointer points to.
    const Id sampled = m.OpSampledImage(k.sampled_2d, image, m.OpLoad(m.OpTypeSampler(), sampler));
    const Id depth_sampled = m.OpLoad(k.sampled_depth, depth);
    m.OpImageSampleExplicitLod(k.vec4, sampled, k.v2, lod_mask, {k.f0});
    m.OpImageSampleDrefExplicitLod(k.f32_type, depth_sampled, k.v2, k.half, lod_mask, {k.f0});
    // Projective sampling divides by the last coordinate, so two dimensions take the three
    // components of v3.
    m.OpImageSampleProjExplicitLod(k.vec4, sampled, k.v3, lod_mask, {k.f0});
    m.OpImageSampleProjDrefExplicitLod(k.f32_type, depth_sampled, k.v3, k.half, lod_mask, {k.f0});
    // A fetch reads a bare image, so OpImage takes it out of the sampled image. Coordinates and
    // level are integers here, with no filtering.
    m.OpImageFetch(k.vec4, m.OpImage(k.image_2d, sampled), k.iv2, lod_mask, {k.s0});
    m.OpImageGather(k.vec4, sampled, k.v2, k.u0);
    m.OpImageDrefGather(k.vec4, depth_sampled, k.v2, k.half);
    const Id storage = m.OpLoad(storage_image_type, storage_image);
    m.OpImageRead(k.uvec4, storage, k.iv2);
    m.OpImageWrite(storage, k.iv2, k.uv4);
    m.OpImageQuerySizeLod(k.ivec2, image, k.s0);
    m.OpImageQuerySize(k.ivec2, storage);
    m.OpImageQueryLevels(k.s32_type, image);
    m.OpImageQuerySamples(k.s32_type, m.OpLoad(ms_image_type, ms_image));
    // Each sparse result is a struct of residency code and texel. OpImageSparseRead gets a struct
    // of its own because its texel is a uvec4.
    const Id codes[] = {
        m.OpImageSparseSampleExplicitLod(k.sparse_vec4, sampled, k.v2, lod_mask, {k.f0}),
        m.OpImageSparseSampleDrefExplicitLod(k.sparse_f32, depth_sampled, k.v2, k.half, lod_mask,
                                             {k.f0}),
        m.OpImageSparseFetch(k.sparse_vec4, image, k.iv2, lod_mask, {k.s0}),
        m.OpImageSparseGather(k.sparse_vec4, sampled, k.v2, k.u0),
        m.OpImageSparseDrefGather(k.sparse_vec4, depth_sampled, k.v2, k.half),
        m.OpImageSparseRead(m.OpTypeStruct({k.s32_type, k.uvec4}), storage, k.iv2),
    };
    for (const Id result : codes) {
        // Member 0 is the s32 code in each of these structs, so one loop serves them though their
        // texel types differ.
        m.OpImageSparseTexelsResident(k.bool_type, m.OpCompositeExtract(k.s32_type, result, {0u}));
    }
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", interface);
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {4u, 4u, 1u});
    EXPECT_TRUE(SpirvValid(m.Assemble(), "vulkan1.3"));
}

TEST(SpirvExtendedValidation, FragmentShaderWithImplicitLodAndInterpolation) {
    Module m{0x00010600};
    for (const u32 capability : {spv::CapabilityShader, spv::CapabilityInterpolationFunction,
                                 spv::CapabilitySparseResidency, spv::CapabilityImageQuery}) {
        m.AddCapability(capability);
    }
    // Needed for both the ExplicitInterpAMD decoration and OpInterpolateAtVertexAMD.
    m.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
    const Common k{m};
    std::vector<Id> interface;
    // Texture and sampler share one binding here, so a single load gives a sampled image, where
    // the compute shader joins the two itself.
    const Id texture = Resource(m, k.sampled_2d, 0, interface);
    const Id depth = Resource(m, k.sampled_depth, 1, interface);
    const Id color = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, k.vec4),
                                         spv::StorageClassInput);
    m.OpDecorate(color, spv::DecorationLocation, {0u});
    const Id explicit_color = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, k.vec4),
                                                  spv::StorageClassInput);
    m.OpDecorate(explicit_color, spv::DecorationLocation, {1u});
    // OpInterpolateAtVertexAMD reads an input with this decoration, so it gets a variable of its
    // own instead of sharing color.
    m.OpDecorate(explicit_color, spv::DecorationExplicitInterpAMD);
    const Id out = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassOutput, k.vec4),
                                       spv::StorageClassOutput);
    m.OpDecorate(out, spv::DecorationLocation, {0u});
    interface.insert(interface.end(), {color, explicit_color, out});

    const Id main = m.OpFunction(k.void_type, spv::FunctionControlMaskNone,
                                 m.OpTypeFunction(k.void_type));
    m.AddLabel(m.ReserveId());
    const Id sampled = m.OpLoad(k.sampled_2d, texture);
    const Id depth_sampled = m.OpLoad(k.sampled_depth, depth);
    // Fragment shaders have derivatives, so the level is chosen implicitly and no operand is
    // needed; the next call adds a bias to that level.
    const Id a = m.OpImageSampleImplicitLod(k.vec4, sampled, k.v2);
    m.OpImageSampleImplicitLod(k.vec4, sampled, k.v2, u32{spv::ImageOperandsBiasMask}, {k.half});
    m.OpImageSampleDrefImplicitLod(k.f32_type, depth_sampled, k.v2, k.half);
    m.OpImageSampleProjImplicitLod(k.vec4, sampled, k.v3);
    m.OpImageSampleProjDrefImplicitLod(k.f32_type, depth_sampled, k.v3, k.half);
    m.OpImageQueryLod(k.vec2, sampled, k.v2);
    m.OpImageSparseTexelsResident(
        k.bool_type, m.OpCompositeExtract(k.s32_type,
                                          m.OpImageSparseSampleImplicitLod(k.sparse_vec4, sampled, k.v2),
                                          {0u}));
    m.OpImageSparseSampleDrefImplicitLod(k.sparse_f32, depth_sampled, k.v2, k.half);
    // The interpolation functions take the input variable itself, not a loaded value, since they
    // evaluate it at another position.
    const Id centroid = m.OpInterpolateAtCentroid(k.vec4, color);
    const Id at_sample = m.OpInterpolateAtSample(k.vec4, color, m.OpConstant(k.s32_type, s32{0}));
    const Id at_offset = m.OpInterpolateAtOffset(k.vec4, color, k.v2);
    const Id at_vertex = m.OpInterpolateAtVertexAMD(k.vec4, explicit_color, k.u1);
    // Adds the four interpolated values; with the first sample they form the stored colour, so
    // these results are used.
    const Id sum = m.OpFAdd(k.vec4, m.OpFAdd(k.vec4, centroid, at_sample),
                            m.OpFAdd(k.vec4, at_offset, at_vertex));
    m.OpStore(out, m.OpFAdd(k.vec4, sum, a));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelFragment, main, "main", interface);
    m.AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
    EXPECT_TRUE(SpirvValid(m.Assemble(), "vulkan1.3"));
}

TEST(SpirvExtendedValidation, GeometryShaderEmitsVerticesOnStreams) {
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityGeometry);
    // The instructions that name a stream need this capability besides Geometry.
    m.AddCapability(spv::CapabilityGeometryStreams);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    m.OpEmitVertex();
    m.OpEndPrimitive();
    // The stream operand is the id of a constant, here stream 0, and not a literal number.
    const Id stream = m.OpConstant(u32_type, 0u);
    m.OpEmitStreamVertex(stream);
    m.OpEndStreamPrimitive(stream);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelGeometry, main, "main");
    // A geometry shader has to declare its input and output primitives and the number of vertices
    // it may emit. Two matches the body, one OpEmitVertex and one OpEmitStreamVertex.
    m.AddExecutionMode(main, spv::ExecutionModeInputPoints);
    m.AddExecutionMode(main, spv::ExecutionModeOutputPoints);
    m.AddExecutionMode(main, spv::ExecutionModeOutputVertices, {2u});
    m.AddExecutionMode(main, spv::ExecutionModeInvocations, {1u});
    EXPECT_TRUE(SpirvValid(m.Assemble(), "vulkan1.3"));
}

} // namespace

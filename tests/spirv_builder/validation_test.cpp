// Whole modules built with the builder pass spirv-val: every type, constant, control-flow
// construct and operation of the core emitters appears in one of them.
#include <vector>

#include <gtest/gtest.h>

#include "spirv_builder/module.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace SpirvBuilder;
using SpirvTestTools::SpirvValid;

// Assembles SPIR-V binaries through the builder and asks the validator to accept them under a
// named target environment; the shaders are checked, not run. Each test fills a fresh Module:
// capabilities first, then types, constants and variables, then function bodies, and last the
// entry point. The id returned by one call becomes an operand of later calls, so the order of
// calls follows definition before use, except for labels reserved ahead and loop phis filled in
// afterwards. The words from Assemble then go to SpirvValid, together with the environment whose
// rules the module has to meet.
constexpr u32 Spirv16 = 0x00010600;
// A SPIR-V version word holds the major number in bits 16 to 23 and the minor number in bits 8 to
// 15, so 0x00010200 reads as 1.2.
constexpr u32 Spirv12 = 0x00010200;

// A compute shader that declares every graphics type and constant kind and walks every
// structured control-flow construct: a called function, if/else with weights and a phi,
// 32- and 64-bit switches with an unreachable case, and a loop whose counter is a deferred phi.
std::vector<u32> BuildControlFlowShader() {
    Module m{Spirv16};
    // Shader is the base capability for compute and graphics modules. The 64-bit integer and float
    // types declared below are each invalid without their own capability.
    m.AddCapability(spv::CapabilityShader);
    m.AddCapability(spv::CapabilityInt64);
    m.AddCapability(spv::CapabilityFloat64);

    const Id void_type = m.OpTypeVoid();
    const Id bool_type = m.OpTypeBool();
    const Id u32_type = m.TypeUInt(32);
    const Id s32_type = m.TypeSInt(32);
    const Id u64_type = m.TypeUInt(64);
    const Id f32_type = m.OpTypeFloat(32);
    const Id f64_type = m.OpTypeFloat(64);
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const Id vec4 = m.OpTypeVector(f32_type, 4);
    const Id mat4 = m.OpTypeMatrix(vec4, 4);
    // The 1 before the format marks an image that is read through a sampler, which lets it be
    // wrapped in a sampled image type below. The storage image passes 2 there, meaning access
    // without a sampler, and also sets the arrayed flag.
    const Id image_2d = m.OpTypeImage(f32_type, spv::Dim2D, 0, false, false, 1,
                                      spv::ImageFormatUnknown);
    const Id storage_image = m.OpTypeImage(u32_type, spv::Dim2D, 0, true, false, 2,
                                           spv::ImageFormatR32ui);
    const Id sampler = m.OpTypeSampler();
    const Id sampled_image = m.OpTypeSampledImage(image_2d);
    // An array type takes its length as the id of a constant, not as a literal, so this constant
    // has to exist before the array type that names it.
    const Id c4 = m.OpConstant(u32_type, 4u);
    const Id float_array = m.OpTypeArray(f32_type, c4);
    const Id runtime_array = m.OpTypeRuntimeArray(u32_type);
    const Id buffer_block = m.OpTypeStruct({runtime_array});
    // Member order matters further down: the matrix is member 0, followed by the float array, the
    // double, the 64-bit integer and the signed integer. The composite constant and the extract
    // and insert index paths all rely on it.
    const Id plain_struct = m.OpTypeStruct({mat4, float_array, f64_type, u64_type, s32_type});

    // A block in a storage buffer needs an explicit memory layout: a stride of 4 bytes for 32-bit
    // elements and an offset for the member. The plain struct gets no such decorations because it
    // is used only in Private storage and as a loaded value.
    m.OpDecorate(runtime_array, spv::DecorationArrayStride, {4u});
    m.OpDecorate(buffer_block, spv::DecorationBlock);
    m.OpMemberDecorate(buffer_block, 0u, spv::DecorationOffset, {0u});
    m.OpMemberName(buffer_block, 0, "values");
    m.OpName(plain_struct, "Plain");

    const Id buffer_pointer = m.OpTypePointer(spv::StorageClassStorageBuffer, buffer_block);
    const Id u32_buffer_pointer = m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type);
    const Id uvec3_input = m.OpTypePointer(spv::StorageClassInput, uvec3);
    const Id u32_input = m.OpTypePointer(spv::StorageClassInput, u32_type);
    const Id u32_function = m.OpTypePointer(spv::StorageClassFunction, u32_type);
    const Id plain_private = m.OpTypePointer(spv::StorageClassPrivate, plain_struct);
    const Id sampled_image_pointer = m.OpTypePointer(spv::StorageClassUniformConstant, sampled_image);

    // Constants of every kind, each also requested twice.
    const Id c0 = m.OpConstant(u32_type, 0u);
    const Id c1 = m.OpConstant(u32_type, 1u);
    const Id c10 = m.OpConstant(u32_type, 10u);
    // The signed 10 has the same bits as the unsigned one and the same type id is passed, so the
    // builder must hand back the existing constant. EXPECT is used rather than ASSERT because
    // gtest's ASSERT macros return without a value, which does not compile in a function that
    // returns a vector.
    EXPECT_EQ(m.OpConstant(u32_type, s32{10}), c10);
    const Id true_c = m.OpConstantTrue(bool_type);
    const Id false_c = m.OpConstantFalse(bool_type);
    // This value does not fit in 32 bits, so both literal words carry data: the low word
    // 0x23456789 comes first, then the high word 0x1.
    const Id big = m.OpConstant(u64_type, u64{0x123456789});
    const Id neg = m.OpConstant(s32_type, s32{-7});
    const Id half = m.OpConstant(f32_type, 0.5f);
    const Id dbl = m.OpConstant(f64_type, 2.25);
    const Id vec_c = m.OpConstantComposite(vec4, {half, half, half, half});
    EXPECT_EQ(m.OpConstantComposite(vec4, {half, half, half, half}), vec_c);
    const Id mat_c = m.OpConstantComposite(mat4, {vec_c, vec_c, vec_c, vec_c});
    const Id array_c = m.OpConstantComposite(float_array, {half, half, half, half});
    // The parts are given in the struct's member order and each must have exactly the member's
    // type: matrix, four-element array, double, 64-bit integer, signed integer.
    const Id plain_c = m.OpConstantComposite(plain_struct, {mat_c, array_c, dbl, big, neg});
    const Id null_c = m.OpConstantNull(plain_struct);

    const Id buffer = m.AddGlobalVariable(buffer_pointer, spv::StorageClassStorageBuffer);
    // Vulkan requires a descriptor set and a binding on each resource variable. The four resources
    // here share set 0 and take bindings 0 to 3.
    m.OpDecorate(buffer, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(buffer, spv::DecorationBinding, {0u});
    const Id texture = m.AddGlobalVariable(sampled_image_pointer, spv::StorageClassUniformConstant);
    m.OpDecorate(texture, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(texture, spv::DecorationBinding, {1u});
    const Id sampler_var = m.AddGlobalVariable(
        m.OpTypePointer(spv::StorageClassUniformConstant, sampler), spv::StorageClassUniformConstant);
    m.OpDecorate(sampler_var, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(sampler_var, spv::DecorationBinding, {2u});
    const Id image_var =
        m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassUniformConstant, storage_image),
                            spv::StorageClassUniformConstant);
    m.OpDecorate(image_var, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(image_var, spv::DecorationBinding, {3u});
    // The fourth argument is an initializer. SPIR-V accepts only a constant or a module-scope
    // variable there, hence the composite constant here and the null constant for the next
    // variable.
    const Id plain_var = m.AddGlobalVariable(plain_private, spv::StorageClassPrivate, plain_c);
    const Id scratch = m.AddGlobalVariable(plain_private, spv::StorageClassPrivate, null_c);
    const Id invocation = m.AddGlobalVariable(uvec3_input, spv::StorageClassInput);
    // GlobalInvocationId has to be a three-component 32-bit integer vector in Input storage, which
    // fixes the pointer type used for this variable.
    m.OpDecorate(invocation, spv::DecorationBuiltIn, {u32{spv::BuiltInGlobalInvocationId}});

    // uint add_one(uint value) { return value + 1; }
    const Id add_one_type = m.OpTypeFunction(u32_type, {u32_type});
    const Id add_one = m.OpFunction(u32_type, spv::FunctionControlMaskNone, add_one_type);
    // Parameters must come straight after the function instruction and before the first label,
    // matching the function type in number, order and type.
    const Id value = m.OpFunctionParameter(u32_type);
    m.AddLabel(m.ReserveId());
    m.OpReturnValue(m.OpIAdd(u32_type, value, c1));
    m.OpFunctionEnd();

    const Id main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    const Id entry = m.AddLabel(m.ReserveId());
    // SPIR-V wants function-scope variables at the start of the function's first block, so both
    // are requested right after the entry label. The first has an initializer and the second has
    // none, which covers both forms.
    const Id counter_var = m.AddLocalVariable(u32_function, spv::StorageClassFunction, c0);
    const Id temp_var = m.AddLocalVariable(u32_function, spv::StorageClassFunction);
    const Id x_pointer = m.OpAccessChain(u32_input, invocation, {c0});
    const Id x = m.OpLoad(u32_type, x_pointer);
    const Id x1 = m.OpFunctionCall(u32_type, add_one, {x});
    m.OpStore(temp_var, x1);

    // if (x < 10) a = x * 2 else a = 0; with branch weights and a phi at the merge.
    const Id then_label = m.ReserveId();
    const Id else_label = m.ReserveId();
    const Id if_merge = m.ReserveId();
    // The comparison has to be emitted before the merge instruction, because a selection merge
    // must be directly followed by the branch it describes.
    const Id less = m.OpULessThan(bool_type, x, c10);
    m.OpSelectionMerge(if_merge, spv::SelectionControlMaskNone);
    m.OpBranchConditional(less, then_label, else_label, 3, 1);
    m.AddLabel(then_label);
    // The constant is requested in the middle of a block, yet SPIR-V allows constants only ahead
    // of the functions. The module is valid only if the builder keeps declarations apart from
    // code.
    const Id doubled = m.OpIMul(u32_type, x, m.OpConstant(u32_type, 2u));
    m.OpBranch(if_merge);
    // The else block does nothing but branch, yet it is needed as a separate predecessor: the phi
    // below pairs its zero with this label. For x = 3 the phi gives 6, for x = 12 it gives 0.
    m.AddLabel(else_label);
    m.OpBranch(if_merge);
    m.AddLabel(if_merge);
    const Id a = m.OpPhi(u32_type, {doubled, then_label, c0, else_label});

    // switch (a) { case 1: case 2: ...; case 3: unreachable; default: }
    const Id case_12 = m.ReserveId();
    const Id case_3 = m.ReserveId();
    const Id switch_merge = m.ReserveId();
    m.OpSelectionMerge(switch_merge, spv::SelectionControlMaskNone);
    // The merge block doubles as the default target. Values 1 and 2 share one block, so the same
    // label is listed twice to keep the value and label lists parallel.
    m.OpSwitch(a, switch_merge, {1u, 2u, 3u}, {case_12, case_12, case_3});
    m.AddLabel(case_12);
    m.OpStore(counter_var, c1);
    m.OpBranch(switch_merge);
    m.AddLabel(case_3);
    // Unreachable ends the block, so no branch to the merge follows. At run time a is 0 or twice x
    // and therefore even, so the value 3 does not occur.
    m.OpUnreachable();
    m.AddLabel(switch_merge);

    // A 64-bit selector: its case literals take two words.
    const Id wide = m.OpUConvert(u64_type, a);
    const Id wide_case = m.ReserveId();
    const Id wide_merge = m.ReserveId();
    m.OpSelectionMerge(wide_merge, spv::SelectionControlMaskNone);
    // The literal's width must follow the selector's type. 0x100000000 is written as low word 0
    // and high word 1, so an emitter that dropped the high word would turn it into case 0.
    m.OpSwitch(wide, wide_merge, {u64{0x100000000}}, {wide_case});
    m.AddLabel(wide_case);
    m.OpBranch(wide_merge);
    m.AddLabel(wide_merge);

    // for (i = 0; i < a; ++i) sum += i; the phis are written before their values exist.
    const Id header = m.ReserveId();
    const Id condition = m.ReserveId();
    const Id body = m.ReserveId();
    const Id continue_label = m.ReserveId();
    const Id loop_merge = m.ReserveId();
    m.OpBranch(header);
    m.AddLabel(header);
    // The parent blocks are known here but the values are not: next_i and next_sum are computed
    // further down. Wide_merge is the block that enters the loop and continue_label is the source
    // of the back edge, and their order sets the pair index used when patching.
    const Id i = m.OpPhiDeferred(u32_type, {wide_merge, continue_label});
    const Id sum = m.OpPhiDeferred(u32_type, {wide_merge, continue_label});
    m.OpLoopMerge(loop_merge, continue_label, spv::LoopControlMaskNone);
    m.OpBranch(condition);
    m.AddLabel(condition);
    // This conditional branch needs no selection merge of its own, since one of its targets is the
    // merge block of the enclosing loop.
    m.OpBranchConditional(m.OpULessThan(bool_type, i, a), body, loop_merge);
    m.AddLabel(body);
    const Id next_sum = m.OpIAdd(u32_type, sum, i);
    m.OpBranch(continue_label);
    m.AddLabel(continue_label);
    const Id next_i = m.OpIAdd(u32_type, i, c1);
    m.OpBranch(header);
    m.AddLabel(loop_merge);
    // Rows follow the order in which the deferred phis were created, i and then sum. Columns
    // follow their parent order, so the first column holds the value on loop entry and the second
    // the value from the back edge.
    const Id values[2][2] = {{c0, next_i}, {c0, next_sum}};
    int phi = -1;
    // The callback receives a pair index and a block but no phi id, so it counts phis itself: pair
    // 0 marks the start of the next one. Starting from -1, the calls read c0 and next_i for i,
    // then c0 and next_sum for sum. This depends on phis being visited in creation order with pair
    // 0 first.
    m.PatchDeferredPhis([&](u64 pair, Id block) {
        if (pair == 0) {
            ++phi;
        }
        return std::pair{values[phi][pair], block};
    });

    // Results, composites and memory operands.
    const Id out = m.OpAccessChain(u32_buffer_pointer, buffer, {c0, x});
    // The sum phi may be used after the loop because its header block dominates the loop's merge
    // block. The Aligned flag must be followed by its literal, here 4 bytes for a 32-bit value.
    m.OpStore(out, m.OpSelect(u32_type, m.OpLogicalOr(bool_type, true_c, false_c), sum, x1),
              {Operand{u32{spv::MemoryAccessAlignedMask}}, Operand{4u}});
    const Id loaded = m.OpLoad(plain_struct, plain_var);
    // The path picks member 0, the matrix, and then its column 1. The insert below writes that
    // column over column 2 of a copy, leaving the loaded value unchanged.
    const Id column = m.OpCompositeExtract(vec4, loaded, {0u, 1u});
    const Id updated = m.OpCompositeInsert(plain_struct, column, loaded, {0u, 2u});
    m.OpStore(scratch, updated);
    // Indices run across both vectors: 0 to 3 address column and 4 to 7 address vec_c. The result
    // is column[0], vec_c[1], column[2], vec_c[3].
    const Id swizzled = m.OpVectorShuffle(vec4, column, vec_c, {0u, 5u, 2u, 7u});
    const Id component = m.OpVectorExtractDynamic(f32_type, swizzled, x);
    const Id rebuilt = m.OpVectorInsertDynamic(vec4, swizzled, component, c1);
    const Id constructed = m.OpCompositeConstruct(vec4, {component, component, half, half});
    m.OpName(m.OpDot(f32_type, rebuilt, constructed), "dot");
    m.OpReturn();
    m.OpFunctionEnd();

    // From SPIR-V 1.4 on, the interface must list the global variables of all storage classes that
    // the entry point uses, not just inputs and outputs. The entry point is added after the body,
    // although it precedes the functions in the binary, so Assemble has to emit it in its proper
    // section.
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main",
                    {buffer, texture, sampler_var, image_var, plain_var, scratch, invocation});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {64u, 1u, 1u});
    m.OpName(main, "main");
    m.OpName(entry, "entry");
    return m.Assemble();
}

TEST(SpirvValidation, ControlFlowTypesAndConstantsShader) {
    const std::vector<u32> words = BuildControlFlowShader();
    EXPECT_TRUE(SpirvValid(words, "vulkan1.3"));
}

// Operand and result kinds for applying every simple operation to valid operands.
enum class Kind { Bool, Bool2, U32, S32, U64, S64, F32, F64, Vec4, CarryU, CarryS };

// One row of the operation table. Exactly one of the two member pointers is set, and that choice
// tells the loop below whether to pass one operand or two. The pointer types require an emitter to
// take only ids: the result type followed by its operands.
struct OperationCase {
    const char* name;
    Kind result;
    Kind operand;
    Id (Module::*unary)(Id, Id) = nullptr;
    Id (Module::*binary)(Id, Id, Id) = nullptr;
    Kind operand_2 = Kind::Bool; // used by binary operations whose operands differ
    // Needed because the default of operand_2 is itself a real kind. When false, operand_2 is
    // ignored and the first operand is passed twice.
    bool mixed = false;
};

// The name is both turned into a string for the debug name and pasted after Op to find the method,
// so it must match the emitter's spelling. The operand kind must be one the instruction accepts
// for the given result kind.
#define UNARY(name, result, operand) {#name, Kind::result, Kind::operand, &Module::Op##name, nullptr}
#define BINARY(name, result, operand)                                                              \
    {#name, Kind::result, Kind::operand, nullptr, &Module::Op##name}

TEST(SpirvValidation, EverySimpleOperationInAShader) {
    std::vector<OperationCase> cases = {
        UNARY(Any, Bool, Bool2),           UNARY(All, Bool, Bool2),
        UNARY(IsNan, Bool, F32),           UNARY(IsInf, Bool, F32),
        UNARY(LogicalNot, Bool, Bool),     UNARY(SNegate, S32, S32),
        UNARY(FNegate, F32, F32),          UNARY(Bitcast, U32, F32),
        UNARY(ConvertFToU, U32, F32),      UNARY(ConvertFToS, S32, F32),
        UNARY(ConvertSToF, F32, S32),      UNARY(ConvertUToF, F32, U32),
        UNARY(UConvert, U64, U32),         UNARY(SConvert, S64, S32),
        UNARY(FConvert, F64, F32),         UNARY(QuantizeToF16, F32, F32),
        BINARY(LogicalEqual, Bool, Bool),  BINARY(LogicalNotEqual, Bool, Bool),
        BINARY(LogicalOr, Bool, Bool),     BINARY(LogicalAnd, Bool, Bool),
        BINARY(IEqual, Bool, U32),         BINARY(INotEqual, Bool, U32),
        BINARY(UGreaterThan, Bool, U32),   BINARY(SGreaterThan, Bool, S32),
        BINARY(UGreaterThanEqual, Bool, U32), BINARY(SGreaterThanEqual, Bool, S32),
        BINARY(ULessThan, Bool, U32),      BINARY(SLessThan, Bool, S32),
        BINARY(ULessThanEqual, Bool, U32), BINARY(SLessThanEqual, Bool, S32),
        BINARY(FOrdEqual, Bool, F32),      BINARY(FUnordEqual, Bool, F32),
        BINARY(FOrdNotEqual, Bool, F32),   BINARY(FUnordNotEqual, Bool, F32),
        BINARY(FOrdLessThan, Bool, F32),   BINARY(FUnordLessThan, Bool, F32),
        BINARY(FOrdGreaterThan, Bool, F32), BINARY(FUnordGreaterThan, Bool, F32),
        BINARY(FOrdLessThanEqual, Bool, F32), BINARY(FUnordLessThanEqual, Bool, F32),
        BINARY(FOrdGreaterThanEqual, Bool, F32), BINARY(FUnordGreaterThanEqual, Bool, F32),
        BINARY(IAdd, U32, U32),            BINARY(FAdd, F32, F32),
        BINARY(ISub, S32, S32),            BINARY(FSub, F64, F64),
        BINARY(IMul, U64, U64),            BINARY(FMul, Vec4, Vec4),
        BINARY(UDiv, U32, U32),            BINARY(SDiv, S32, S32),
        BINARY(FDiv, F32, F32),            BINARY(UMod, U32, U32),
        BINARY(SRem, S32, S32),            BINARY(SMod, S64, S64),
        BINARY(FRem, F32, F32),            BINARY(FMod, F32, F32),
        BINARY(Dot, F32, Vec4),            BINARY(IAddCarry, CarryU, U32),
        BINARY(UMulExtended, CarryU, U32), BINARY(SMulExtended, CarryS, S32),
    };
    // Written out by hand because BINARY gives both operands the same kind, while this operation
    // takes a vector and a scalar.
    cases.push_back({"VectorTimesScalar", Kind::Vec4, Kind::Vec4, nullptr,
                     &Module::OpVectorTimesScalar, Kind::F32, true});
    // Pointer conversions need physical addressing: they are in the kernel module.
    std::size_t listed = 0;
// The builder's own operation lists are expanded with a macro that adds one per entry. The 2 in
// the check below stands for the two pointer conversions, so adding an operation to either list
// makes the check fail until a row is added here.
#define COUNT(name) ++listed;
    SPIRV_BUILDER_UNARY_OPERATIONS(COUNT)
    SPIRV_BUILDER_BINARY_OPERATIONS(COUNT)
#undef COUNT
    EXPECT_EQ(cases.size() + 2, listed) << "an operation is missing from this table";

    Module m{Spirv16};
    m.AddCapability(spv::CapabilityShader);
    m.AddCapability(spv::CapabilityInt64);
    m.AddCapability(spv::CapabilityFloat64);
    const Id bool_type = m.OpTypeBool();
    const Id u32_type = m.TypeUInt(32);
    const Id s32_type = m.TypeSInt(32);
    const Id u64_type = m.TypeUInt(64);
    const Id s64_type = m.TypeSInt(64);
    const Id f32_type = m.OpTypeFloat(32);
    const Id f64_type = m.OpTypeFloat(64);
    const Id bool2 = m.OpTypeVector(bool_type, 2);
    const Id vec4 = m.OpTypeVector(f32_type, 4);
    // Indexed by the numeric value of Kind, so the entries must keep the enum's order. The last
    // two are the two-member structs that hold the low and high parts, or the sum and carry, of
    // extended arithmetic.
    const Id type_of[] = {
        bool_type, bool2, u32_type, s32_type, u64_type, s64_type, f32_type, f64_type, vec4,
        m.OpTypeStruct({u32_type, u32_type}), m.OpTypeStruct({s32_type, s32_type}),
    };
    const Id f1 = m.OpConstant(f32_type, 1.5f);
    // Also indexed by Kind, but it stops at Vec4: the two carry kinds have no value here and can
    // serve only as results. A new operand kind must be placed before them in the enum and at the
    // same position in both arrays.
    const Id value_of[] = {
        m.OpConstantTrue(bool_type),
        m.OpConstantComposite(bool2, {m.OpConstantTrue(bool_type), m.OpConstantFalse(bool_type)}),
        m.OpConstant(u32_type, 3u),
        m.OpConstant(s32_type, s32{-3}),
        m.OpConstant(u64_type, u64{1} << 40),
        m.OpConstant(s64_type, s64{-1} << 40),
        f1,
        m.OpConstant(f64_type, 0.25),
        m.OpConstantComposite(vec4, {f1, f1, f1, f1}),
    };
    const Id void_type = m.OpTypeVoid();
    const Id main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    for (const OperationCase& c : cases) {
        const Id result_type = type_of[static_cast<int>(c.result)];
        const Id operand = value_of[static_cast<int>(c.operand)];
        const Id operand_2 = c.mixed ? value_of[static_cast<int>(c.operand_2)] : operand;
        const Id id = c.unary ? (m.*c.unary)(result_type, operand)
                              : (m.*c.binary)(result_type, operand, operand_2);
        // Naming each result after its table row lets an instruction in a disassembly be traced
        // back to the operation that produced it.
        m.OpName(id, c.name);
    }
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main");
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    EXPECT_TRUE(SpirvValid(m.Assemble(), "vulkan1.3"));
}

// A fragment shader: discard through OpKill and through demotion, in SPIR-V 1.5 and 1.6.
TEST(SpirvValidation, FragmentKillAndDemote) {
    struct Case {
        u32 version;
        const char* env;
        bool demote;
    };
    for (const Case c : {Case{0x00010500, "vulkan1.2", false}, Case{Spirv16, "vulkan1.3", true}}) {
        // Both passes run the same statements, so the trace is what tells a reader which
        // environment a failure belongs to.
        SCOPED_TRACE(c.env);
        Module m{c.version};
        m.AddCapability(spv::CapabilityShader);
        if (c.demote) {
            // The demote instruction is valid only with this capability, so it is declared just
            // for the module that uses the instruction.
            m.AddCapability(spv::CapabilityDemoteToHelperInvocation);
        }
        const Id void_type = m.OpTypeVoid();
        const Id f32_type = m.OpTypeFloat(32);
        const Id vec4 = m.OpTypeVector(f32_type, 4);
        const Id coord = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, vec4),
                                             spv::StorageClassInput);
        // FragCoord must be a four-component 32-bit float vector in Input storage. Only its x
        // component is read below.
        m.OpDecorate(coord, spv::DecorationBuiltIn, {u32{spv::BuiltInFragCoord}});
        const Id main =
            m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
        m.AddLabel(m.ReserveId());
        const Id x = m.OpCompositeExtract(f32_type, m.OpLoad(vec4, coord), {0u});
        const Id discard = m.ReserveId();
        const Id merge = m.ReserveId();
        const Id near = m.OpFOrdLessThan(m.OpTypeBool(), x, m.OpConstant(f32_type, 8.0f));
        m.OpSelectionMerge(merge, spv::SelectionControlMaskNone);
        // The false edge goes directly to the merge block, so an else block is not needed. A
        // fragment at x = 3.5 takes the discard path, one at x = 8.5 skips it.
        m.OpBranchConditional(near, discard, merge);
        m.AddLabel(discard);
        if (c.demote) {
            // Demotion does not end the block, as the invocation carries on as a helper, so a
            // branch to the merge must follow. OpKill is itself a terminator, and adding a branch
            // after it would make the block invalid.
            m.OpDemoteToHelperInvocation();
            m.OpBranch(merge);
        } else {
            m.OpKill();
        }
        m.AddLabel(merge);
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModelFragment, main, "main", {coord});
        // Vulkan requires fragment entry points to declare an upper-left origin.
        m.AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
        EXPECT_TRUE(SpirvValid(m.Assemble(), c.env));
    }
}

// The kernel-only declarations: events, queues, pipes, opaque types, sampler constants,
// images with access qualifiers, and pointer conversions under physical addressing.
TEST(SpirvValidation, KernelDeclarationsAndPointerConversions) {
    Module m{Spirv12};
    for (const u32 capability :
         {spv::CapabilityAddresses, spv::CapabilityLinkage, spv::CapabilityKernel,
          spv::CapabilityInt64, spv::CapabilityPipes, spv::CapabilityDeviceEnqueue,
          spv::CapabilityLiteralSampler, spv::CapabilityImageBasic}) {
        m.AddCapability(capability);
    }
    // Physical64 makes pointers 64 bits wide with numeric addresses, which is what permits
    // converting them to integers and back. It also goes with the Addresses capability declared
    // above.
    m.SetMemoryModel(spv::AddressingModelPhysical64, spv::MemoryModelOpenCL);
    const Id void_type = m.OpTypeVoid();
    const Id u64_type = m.TypeUInt(64);
    const Id u32_type = m.TypeUInt(32);
    // The declarations from here to the sampler constant are not used by the kernel body.
    // Declaring them is enough for the validator to check their encoding and the capabilities they
    // need, such as Pipes for the pipe and DeviceEnqueue for the queue.
    m.OpName(m.OpTypeEvent(), "event");
    m.OpName(m.OpTypeDeviceEvent(), "device_event");
    m.OpName(m.OpTypeReserveId(), "reserve_id");
    m.OpName(m.OpTypeQueue(), "queue");
    m.OpName(m.OpTypePipe(spv::AccessQualifierReadOnly), "pipe");
    m.OpName(m.OpTypeOpaque("struct.Opaque"), "opaque");
    // Kernel images use void as the sampled type and 0 for the sampled field, and they carry an
    // access qualifier, which the shader images leave out.
    m.OpName(m.OpTypeImage(void_type, spv::Dim2D, 0, false, false, 0, spv::ImageFormatUnknown,
                           spv::AccessQualifierWriteOnly),
             "write_image");
    const Id sampler_c = m.OpConstantSampler(m.OpTypeSampler(), spv::SamplerAddressingModeClamp,
                                             true, spv::SamplerFilterModeNearest);
    m.OpName(sampler_c, "sampler");
    const Id pointer = m.OpTypePointer(spv::StorageClassCrossWorkgroup, u32_type);
    const Id kernel_type = m.OpTypeFunction(void_type, {pointer});
    const Id kernel = m.OpFunction(void_type, spv::FunctionControlMaskNone, kernel_type);
    const Id parameter = m.OpFunctionParameter(pointer);
    m.AddLabel(m.ReserveId());
    // The address goes through a 64-bit integer to match the addressing model. Storing through the
    // rebuilt pointer gives the second conversion a use with the same pointer type as the
    // parameter.
    const Id address = m.OpConvertPtrToU(u64_type, parameter);
    const Id same = m.OpConvertUToPtr(pointer, address);
    m.OpStore(same, m.OpConstant(u32_type, 1u));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelKernel, kernel, "kernel");
    // The OpenCL environment forbids literal samplers: validate under plain SPIR-V 1.2 rules.
    EXPECT_TRUE(SpirvValid(m.Assemble(), "spv1.2"));
}

} // namespace

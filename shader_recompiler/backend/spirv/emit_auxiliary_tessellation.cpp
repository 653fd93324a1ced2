/*
 * Builds complete SPIR-V modules for the tessellation stages of rectangle and quad draws, with no
 * IR program behind them. A context is made from the fragment stage's inputs, which fix the
 * attribute locations, and one Emit method then writes one stage. That method starts with
 * DefineStage, which declares the variables and the entry point and opens the function body, so
 * the load and store helpers work only after it. Control and evaluation stages are separate
 * modules that must agree on the locations and on the order of the four control points. A context
 * holds the state of a single module.
 */
#include "shader_recompiler/backend/spirv/emit_auxiliary_tessellation.h"

#include <array>

#include "common/assert.h"
#include "spirv_builder/module.h"

namespace Shader::Backend::SPIRV {

namespace {

using SpirvBuilder::Id;

constexpr uint32_t kAuxTessVersion = 0x00010500;
// The length of the input arrays, not the patch size: the rectangle stage reads elements 0-2 and
// the quad stages 0-3.
constexpr uint32_t kAuxTessMaxPatchVertices = 32;
constexpr uint32_t kAuxTessOutputVertices = 4;

// Collects ids while the module is written. input_attributes[k] and output_attributes[k] both come
// from locations[k], which is what lets the Emit methods copy attribute k by its index alone.
class AuxiliaryTessellationContext : public SpirvBuilder::Module {
public:
    explicit AuxiliaryTessellationContext(const PixelRuntimeInfo& fragment_info)
        : Module(kAuxTessVersion), fragment(fragment_info) {
        void_type = OpTypeVoid();
        bool_type = OpTypeBool();
        f32 = OpTypeFloat(32);
        u32 = OpTypeInt(32, false);
        s32 = OpTypeInt(32, true);
        bool2 = OpTypeVector(bool_type, 2);
        f32x2 = OpTypeVector(f32, 2);
        f32x3 = OpTypeVector(f32, 3);
        f32x4 = OpTypeVector(f32, 4);
        f32_one = OpConstant(f32, 1.0f);
        f32_minus_one = OpConstant(f32, -1.0f);
        s32_zero = OpConstant(s32, 0);
        const Id one_element = OpTypeArray(f32, OpConstant(u32, 1u));
        // Member 0 is the position, which is why position accesses end in index 0. The stages
        // store that member only; the others complete the block.
        per_vertex = OpTypeStruct({f32x4, f32, one_element, one_element});
        OpDecorate(per_vertex, spv::DecorationBlock);
        OpMemberDecorate(per_vertex, 0u, spv::DecorationBuiltIn, {spv::BuiltInPosition});
        OpMemberDecorate(per_vertex, 1u, spv::DecorationBuiltIn, {spv::BuiltInPointSize});
        OpMemberDecorate(per_vertex, 2u, spv::DecorationBuiltIn, {spv::BuiltInClipDistance});
        OpMemberDecorate(per_vertex, 3u, spv::DecorationBuiltIn, {spv::BuiltInCullDistance});
        // With emulated clip distances location 0 is taken, so parameter 2 is found at location 3
        // instead of 2.
        const uint32_t shift = fragment.emulate_clip_distances ? 1 : 0;
        for (uint32_t i = 0; i < fragment.num_inputs && i < fragment.inputs.size(); ++i) {
            const PixelInput& input = fragment.inputs[i];
            // Only a default input that is not flat is left out; a flat one keeps its location
            // even when it is marked default.
            if (input.is_default && !input.is_flat) {
                continue;
            }
            locations.push_back(input.param_index + shift);
        }
        if (shift != 0) {
            locations.push_back(0); // the emulated clip distances
        }
    }

    // Writes everything up to the first label. `control` is set first because DefineInputs and
    // DefineOutputs branch on it, and the entry point comes after those two because they fill
    // `interfaces`.
    void DefineStage(spv::ExecutionModel model) {
        control = model == spv::ExecutionModelTessellationControl;
        AddCapability(spv::CapabilityShader);
        AddCapability(spv::CapabilityTessellation);
        main = OpFunction(void_type, spv::FunctionControlMaskNone, OpTypeFunction(void_type));
        if (control) {
            AddExecutionMode(main, spv::ExecutionModeOutputVertices, {kAuxTessOutputVertices});
        } else {
            // Equal spacing with every level at 1.0 leaves just the four corners of the domain, so
            // the evaluation code meets u and v of 0 or 1 only.
            AddExecutionMode(main, spv::ExecutionModeQuads);
            AddExecutionMode(main, spv::ExecutionModeSpacingEqual);
            AddExecutionMode(main, spv::ExecutionModeVertexOrderCw);
        }
        DefineInputs();
        DefineOutputs();
        AddEntryPoint(model, main, "main", interfaces);
        // Opens the block that receives whatever the Emit methods add next.
        AddLabel(ReserveId());
    }

    // Finds which of the three vertices is the right-angled corner and outputs it first, the other
    // two after it in cyclic order and the computed vertex last. The evaluation stage places
    // control points 0 and 3 on a diagonal, so the corner ends up opposite the computed vertex.
    void EmitRectListTessControl() {
        DefineStage(spv::ExecutionModelTessellationControl);
        SetLevels();
        const std::array<Id, 3> p{LoadPosition(S32(0)), LoadPosition(S32(1)),
                                  LoadPosition(S32(2))};
        std::array<Id, 3> edge{};
        // edge[i] compares x and y of vertex i with those of the next vertex, wrapping from 2 to
        // 0. For (0,0), (1,0), (0,1) edge[0] is (false, true), edge[1] is (false, false) and
        // edge[2] is (true, false).
        for (uint32_t i = 0; i < 3; ++i) {
            const Id a = OpVectorShuffle(f32x2, p[i], p[i], {0u, 1u});
            const Id b = OpVectorShuffle(f32x2, p[(i + 1) % 3], p[(i + 1) % 3], {0u, 1u});
            edge[i] = OpFOrdEqual(bool2, a, b);
        }
        std::array<Id, 3> corner{};
        std::array<Id, 3> factor{};
        for (uint32_t i = 0; i < 3; ++i) {
            // q is the edge arriving at vertex i, and edge[i] is the one leaving it. Vertex i is
            // the corner when one of them keeps x and the other keeps y: in the example, vertex 0
            // shares y along edge 0 and x along edge 2. The comparison is exact, so it finds sides
            // parallel to the axes.
            const uint32_t q = i == 0 ? 2 : i - 1;
            const Id x_then_y =
                OpLogicalAnd(bool_type, OpCompositeExtract(bool_type, edge[i], {0u}),
                             OpCompositeExtract(bool_type, edge[q], {1u}));
            const Id y_then_x =
                OpLogicalAnd(bool_type, OpCompositeExtract(bool_type, edge[i], {1u}),
                             OpCompositeExtract(bool_type, edge[q], {0u}));
            corner[i] = OpLogicalOr(bool_type, x_then_y, y_then_x);
            // The corner counts negative, so `fourth` yields the other two vertices minus the
            // corner: (1,0) + (0,1) - (0,0) = (1,1). The same sum carries z, w and the attributes
            // across; three w of 1 give 1 again.
            factor[i] = OpSelect(f32, corner[i], f32_minus_one, f32_one);
        }
        // corner[0] needs no test here, as index 0 is what remains when neither 1 nor 2 matches.
        const Id c = OpSelect(s32, corner[1], S32(1), OpSelect(s32, corner[2], S32(2), S32(0)));
        const Id inv = OpLoad(s32, invocation);
        const Id last = OpIEqual(bool_type, inv, S32(3));
        // With corner 1, invocations 0, 1 and 2 read vertices 1, 2 and 0. Invocation 3 gets the
        // corner's index again, which is in range; the value loaded with it is dropped by the
        // selects below.
        const Id src = OpSMod(s32, OpIAdd(s32, c, inv), S32(3));
        const auto fourth = [&](const std::array<Id, 3>& v) {
            return OpFAdd(f32x4, OpVectorTimesScalar(f32x4, v[0], factor[0]),
                          OpFAdd(f32x4, OpVectorTimesScalar(f32x4, v[1], factor[1]),
                                 OpVectorTimesScalar(f32x4, v[2], factor[2])));
        };
        // Each invocation writes only the element its own id names. OpSelect chooses between
        // values already computed, so the fourth vertex is worked out in all four invocations.
        StorePosition(inv, OpSelect(f32x4, last, fourth(p), LoadPosition(src)));
        for (size_t k = 0; k < input_attributes.size(); ++k) {
            const std::array<Id, 3> v{LoadAttribute(k, S32(0)), LoadAttribute(k, S32(1)),
                                      LoadAttribute(k, S32(2))};
            const Id value = OpSelect(f32x4, last, fourth(v), LoadAttribute(k, src));
            OpStore(OpAccessChain(output_f32x4, output_attributes[k], {inv}), value);
        }
        OpReturn();
        OpFunctionEnd();
    }

    // Only reorders, because a quad list runs round the outline while the evaluation stage numbers
    // corners row by row. The order 1, 2, 0, 3 puts vertex 1 at (0,0), 2 at (1,0), 0 at (0,1) and
    // 3 at (1,1), so 0-1-2-3 still follows the outline.
    void EmitQuadListTessControl() {
        DefineStage(spv::ExecutionModelTessellationControl);
        const Id order_type = OpTypeArray(s32, S32(4));
        const Id order = OpConstantComposite(order_type, {S32(1), S32(2), S32(0), S32(3)});
        // The table lives in a variable because an access chain accepts a run-time index, which
        // extraction from a constant does not. It is added before SetLevels since SPIR-V wants a
        // function's variables ahead of the other instructions in its first block.
        const Id order_variable =
            AddLocalVariable(OpTypePointer(spv::StorageClassFunction, order_type),
                             spv::StorageClassFunction, order);
        SetLevels();
        const Id inv = OpLoad(s32, invocation);
        const Id src = OpLoad(s32, OpAccessChain(OpTypePointer(spv::StorageClassFunction, s32),
                                                 order_variable, {inv}));
        StorePosition(inv, LoadPosition(src));
        for (size_t k = 0; k < input_attributes.size(); ++k) {
            OpStore(OpAccessChain(output_f32x4, output_attributes[k], {inv}),
                    LoadAttribute(k, src));
        }
        OpReturn();
        OpFunctionEnd();
    }

    void EmitQuadTessEvaluation() {
        DefineStage(spv::ExecutionModelTessellationEvaluation);
        const Id input_f32 = OpTypePointer(spv::StorageClassInput, f32);
        const Id u = OpLoad(f32, OpAccessChain(input_f32, tess_coord, {S32(0)}));
        const Id v = OpLoad(f32, OpAccessChain(input_f32, tess_coord, {S32(1)}));
        // u and v are exactly 0 or 1, so the conversion loses nothing. The index is 2v + u: (1,0)
        // gives 1, (0,1) gives 2 and (1,1) gives 3. A level above 1.0 would add points between the
        // corners, which this would cut down to a corner's index.
        const Id v_index = OpConvertFToS(s32, v);
        const Id index = OpIAdd(s32, OpIMul(s32, v_index, S32(2)), OpConvertFToS(s32, u));
        // gl_out is a single block in this stage and not an array, so StorePosition, which indexes
        // by vertex first, does not fit.
        OpStore(OpAccessChain(output_f32x4, gl_out, {s32_zero}), LoadPosition(index));
        for (size_t k = 0; k < input_attributes.size(); ++k) {
            OpStore(output_attributes[k], LoadAttribute(k, index));
        }
        OpReturn();
        OpFunctionEnd();
    }

private:
    Id S32(int32_t value) {
        return value == 0 ? s32_zero : OpConstant(s32, value);
    }

    void DefineInputs() {
        if (control) {
            invocation = AddGlobalVariable(OpTypePointer(spv::StorageClassInput, s32),
                                           spv::StorageClassInput);
            OpDecorate(invocation, spv::DecorationBuiltIn, {spv::BuiltInInvocationId});
            interfaces.push_back(invocation);
        } else {
            tess_coord = AddGlobalVariable(OpTypePointer(spv::StorageClassInput, f32x3),
                                           spv::StorageClassInput);
            OpDecorate(tess_coord, spv::DecorationBuiltIn, {spv::BuiltInTessCoord});
            interfaces.push_back(tess_coord);
        }
        // Both stages see their inputs as arrays over the patch's vertices, so each attribute
        // below is an array too.
        const Id gl_in_type =
            OpTypeArray(per_vertex, OpConstant(u32, kAuxTessMaxPatchVertices));
        gl_in = AddGlobalVariable(OpTypePointer(spv::StorageClassInput, gl_in_type),
                                  spv::StorageClassInput);
        interfaces.push_back(gl_in);
        input_f32x4 = OpTypePointer(spv::StorageClassInput, f32x4);
        const Id attribute_type =
            OpTypeArray(f32x4, OpConstant(s32, static_cast<int32_t>(kAuxTessMaxPatchVertices)));
        for (const uint32_t location : locations) {
            const Id id = AddGlobalVariable(OpTypePointer(spv::StorageClassInput, attribute_type),
                                            spv::StorageClassInput);
            OpDecorate(id, spv::DecorationLocation, {location});
            input_attributes.push_back(id);
            interfaces.push_back(id);
        }
    }

    void DefineOutputs() {
        output_f32x4 = OpTypePointer(spv::StorageClassOutput, f32x4);
        if (control) {
            // Control outputs have one element per output vertex, while evaluation outputs
            // describe the one vertex being made.
            const Id gl_out_type =
                OpTypeArray(per_vertex, OpConstant(u32, kAuxTessOutputVertices));
            gl_out = AddGlobalVariable(OpTypePointer(spv::StorageClassOutput, gl_out_type),
                                       spv::StorageClassOutput);
            interfaces.push_back(gl_out);
            const Id inner_type = OpTypeArray(f32, OpConstant(u32, 2u));
            inner_levels = AddGlobalVariable(OpTypePointer(spv::StorageClassOutput, inner_type),
                                             spv::StorageClassOutput);
            OpDecorate(inner_levels, spv::DecorationBuiltIn, {spv::BuiltInTessLevelInner});
            // Patch marks the levels as one set for the whole patch and not one per control point.
            OpDecorate(inner_levels, spv::DecorationPatch);
            interfaces.push_back(inner_levels);
            const Id outer_type = OpTypeArray(f32, OpConstant(u32, 4u));
            outer_levels = AddGlobalVariable(OpTypePointer(spv::StorageClassOutput, outer_type),
                                             spv::StorageClassOutput);
            OpDecorate(outer_levels, spv::DecorationBuiltIn, {spv::BuiltInTessLevelOuter});
            OpDecorate(outer_levels, spv::DecorationPatch);
            interfaces.push_back(outer_levels);
        } else {
            gl_out = AddGlobalVariable(OpTypePointer(spv::StorageClassOutput, per_vertex),
                                       spv::StorageClassOutput);
            interfaces.push_back(gl_out);
        }
        const Id attribute_type =
            control ? OpTypeArray(f32x4, OpConstant(s32, static_cast<int32_t>(
                                                             kAuxTessOutputVertices)))
                    : f32x4;
        // The same walk over `locations` as for the inputs, which keeps index k on the same
        // attribute in both lists.
        for (const uint32_t location : locations) {
            const Id id = AddGlobalVariable(OpTypePointer(spv::StorageClassOutput, attribute_type),
                                            spv::StorageClassOutput);
            OpDecorate(id, spv::DecorationLocation, {location});
            output_attributes.push_back(id);
            interfaces.push_back(id);
        }
    }

    // Every control invocation stores the same 1.0 in the same places, so the order they run in
    // does not matter.
    void SetLevels() {
        const Id output_f32 = OpTypePointer(spv::StorageClassOutput, f32);
        for (int32_t i = 0; i < 4; ++i) {
            OpStore(OpAccessChain(output_f32, outer_levels, {S32(i)}), f32_one);
        }
        for (int32_t i = 0; i < 2; ++i) {
            OpStore(OpAccessChain(output_f32, inner_levels, {S32(i)}), f32_one);
        }
    }

    Id LoadPosition(Id vertex) {
        return OpLoad(f32x4, OpAccessChain(input_f32x4, gl_in, {vertex, s32_zero}));
    }

    void StorePosition(Id vertex, Id value) {
        OpStore(OpAccessChain(output_f32x4, gl_out, {vertex, s32_zero}), value);
    }

    // k counts entries of `locations`; it is not the location itself.
    Id LoadAttribute(size_t k, Id vertex) {
        return OpLoad(f32x4, OpAccessChain(input_f32x4, input_attributes[k], {vertex}));
    }

    PixelRuntimeInfo fragment;
    std::vector<uint32_t> locations;
    bool control = false;
    Id void_type{}, bool_type{}, f32{}, u32{}, s32{}, bool2{}, f32x2{}, f32x3{}, f32x4{};
    Id f32_one{}, f32_minus_one{}, s32_zero{};
    Id per_vertex{};
    Id input_f32x4{}, output_f32x4{};
    Id main{};
    Id invocation{}, tess_coord{}, gl_in{}, gl_out{}, inner_levels{}, outer_levels{};
    std::vector<Id> input_attributes;
    std::vector<Id> output_attributes;
    std::vector<Id> interfaces;
};

} // namespace

std::vector<uint32_t> EmitAuxiliaryTessellationSPIRV(uint32_t kind,
                                                     const PixelRuntimeInfo& fragment) {
    // An unknown kind would otherwise assemble a module with no entry point.
    ASSERT_MSG(kind <= static_cast<uint32_t>(AuxiliaryTessellationKind::QuadEvaluation),
               "Auxiliary tessellation shader of unknown kind {} (0 rectangle-list control, 1 "
               "quad-list control, 2 quad evaluation)",
               kind);
    AuxiliaryTessellationContext ctx{fragment};
    switch (static_cast<AuxiliaryTessellationKind>(kind)) {
    case AuxiliaryTessellationKind::RectListControl:
        ctx.EmitRectListTessControl();
        break;
    case AuxiliaryTessellationKind::QuadListControl:
        ctx.EmitQuadListTessControl();
        break;
    case AuxiliaryTessellationKind::QuadEvaluation:
        ctx.EmitQuadTessEvaluation();
        break;
    }
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV

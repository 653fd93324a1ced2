// The emit context's stage interface: built-in variables, generic attributes, patch data and
// fragment outputs, by logical stage.
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/frontend/fetch_shader.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// Declares the SPIR-V variables through which a shader stage takes in and passes on data, choosing
// them from the load and store masks in info and the register state in runtime_info.
// DefineInterfaces runs the input half and then the output half; each switches on l_stage and
// leaves ids and SpirvAttribute records in the context for the emitters, where an unset id means
// that nothing was declared. Two stages meet by location alone, so both sides must derive the same
// numbers from their own strides and flags. DefineAmdPerVertexAttribs and DefineWorkgroupIndex
// emit instructions that read these variables, so they belong inside a function body, after the
// inputs exist.
constexpr uint32_t kInterpolationSmooth = 1;
constexpr uint32_t kInterpolationPerVertex = 3;
// Compared with the kind field of info.interpolation. A kind other than smooth, per-vertex or flat
// is declared without perspective correction in DefineFragmentInputs.
constexpr uint32_t kInterpolationFlat = 4;
// Compared with the qualifier field, not the kind: zero leaves the sampling position alone, this
// value selects the centroid, and any other value selects per-sample evaluation.
constexpr uint32_t kSamplingCentroid = 5;

// Slots are bits of info.patch_mask, from bit 0 to bit 29; the two highest bits are not looked at.
constexpr uint32_t kNumPatchSlots = 30;

// Rounds up to whole four-component vectors, because a location holds 16 bytes: a stride of 20
// gives 2, 16 gives 1 and 0 gives 0. Callers take 0 to mean that there is no per-vertex array to
// declare.
uint32_t VectorsPerVertex(uint32_t stride_bytes) {
    return (stride_bytes + 15) / 16;
}

// Vertices per input primitive of a geometry stage, by GCN primitive type.
uint32_t NumVertices(uint32_t primitive_type) {
    switch (primitive_type) {
    case 1: // point list
        return 1;
    case 2: // line list
    // A strip counts by the vertices one primitive of it uses, not by its length, since the
    // geometry stage sees one primitive per invocation.
    case 3: // line strip
        return 2;
    case 4:  // triangle list
    case 6:  // triangle strip
    case 17: // rect list
        return 3;
    case 10: // adjacent line list
        return 4;
    case 12: // adjacent triangle list
        return 6;
    default:
        // The count becomes the length of gl_in and of each attribute array, so an unlisted type
        // has no usable fallback.
        UNREACHABLE_MSG("Unknown primitive type {}", primitive_type);
    }
}

} // namespace

// A nonzero stride in the extras wins; zero there falls back to the runtime record. The result is
// in bytes and goes through VectorsPerVertex, so 48 gives a three-vector out_attrs, and zero from
// both sources gives none.
uint32_t LocalOutputStride(const RuntimeInfo& runtime_info, const StageExtras& extras) {
    // The pipeline cache gives the stride in the runtime record.
    return extras.ls_stride != 0 ? extras.ls_stride : runtime_info.hs_info.tess_constants_word0;
}

uint32_t HullOutputVertices(const RuntimeInfo& runtime_info) {
    const TessControlRuntimeInfo& tcs = runtime_info.tcs_info;
    // A zero output base, equal strides and a single output control point together are taken as a
    // hull stage that hands its control points through. The output count then has to be the input
    // count: a three-point patch with num_output_cp of 1 yields 3. If one of the conditions fails,
    // num_output_cp is used as it is.
    const bool pass_through = tcs.output_base == 0 &&
                              tcs.input_cp_stride == tcs.output_cp_stride &&
                              tcs.num_output_cp == 1;
    return pass_through ? tcs.num_input_cp : tcs.num_output_cp;
}

// Picks the component type of a vertex input variable. Vulkan needs the variable's numeric type to
// agree with that of the attribute format, so this choice and the format the pipeline binds have
// to change together.
NumberClass VertexNumberClass(AmdGpu::NumberFormat format, AmdGpu::DataFormat data_format) {
    using NF = AmdGpu::NumberFormat;
    const uint32_t df = static_cast<uint32_t>(data_format);
    switch (format) {
    case NF::Unorm:
        // The 32-bit-per-channel formats carry raw integers.
        return (df == 4 || df == 11 || df == 13 || df == 14) ? NF::Uint : NF::Float;
    case NF::Snorm:
        return NF::Float;
    // Scaled unsigned data arrives as integers, so a conversion to float is not done by the vertex
    // fetch here.
    case NF::Uscaled:
    case NF::Uint:
        return NF::Uint;
    case NF::Float:
        // Data format 1 is the one float case declared as unsigned, so the shader receives its
        // bits instead of a float value.
        return df == 1 ? NF::Uint : NF::Float;
    default:
        // Number formats not named above end up signed, so a newly added format lands here unless
        // it gets its own case.
        return NF::Sint;
    }
}

// The entry is a mask, so a single component being read is enough to have the whole variable
// declared. Stores works the same way on the output side.
bool EmitContext::Loads(Attribute attribute) const {
    return info.loads[static_cast<size_t>(attribute)] != 0;
}

bool EmitContext::Stores(Attribute attribute) const {
    return info.stores[static_cast<size_t>(attribute)] != 0;
}

// Declares a variable matched to the neighbouring stage by location instead of by built-in. An
// array takes consecutive locations from the given one: three vectors at location 0 occupy 0 to 2,
// so the next free location is 3.
Id EmitContext::DefineAttributeVariable(Id type, uint32_t storage_class, uint32_t location,
                                        std::string_view name) {
    const Id id = DefineVariable(type, std::nullopt, storage_class);
    OpDecorate(id, spv::DecorationLocation, {location});
    OpName(id, name);
    return id;
}

void EmitContext::DefineInterfaces() {
    DefineInputs();
    DefineOutputs();
}

void EmitContext::DefineInputs() {
    const auto builtin = [this](Id& target, Id type, spv::BuiltIn kind, std::string_view name,
                                bool flat = false) {
        target = DefineVariable(type, static_cast<uint32_t>(kind), spv::StorageClassInput);
        // Vulkan requires the Flat decoration on integer inputs of a fragment shader, so the
        // fragment callers pass true for the U32 built-ins. The boolean and float ones leave it
        // off.
        if (flat) {
            OpDecorate(target, spv::DecorationFlat);
        }
        OpName(target, name);
    };
    // Interpolation decorations belong to fragment inputs only.
    const bool fragment = l_stage == SwStage::Fragment;
    if (info.uses_lane_id) {
        builtin(subgroup_local_invocation_id, U32[1], spv::BuiltInSubgroupLocalInvocationId,
                "subgroup_local_invocation_id", fragment);
    }
    if (Loads(Attribute::SubgroupLtMask)) {
        builtin(subgroup_lt_mask, U32[4], spv::BuiltInSubgroupLtMask, "subgroup_lt_mask",
                fragment);
    }

    switch (l_stage) {
    case SwStage::Fragment: {
        const bool amd = profile.supports_explicit_vertex_parameter;
        // The AMD extension takes precedence, so the two families of barycentric built-ins are not
        // mixed in one module. With neither extension no barycentric variable is declared and the
        // ids stay unset.
        const bool khr = !amd && profile.supports_fragment_barycentric;
        // Without the AMD built-in, a read of the pull-model barycentrics also brings in
        // frag_coord, even when the shader does not read the fragment position itself.
        if (Loads(Attribute::FragCoord) || (Loads(Attribute::BaryCoordPullModel) && !amd)) {
            builtin(frag_coord, F32[4], spv::BuiltInFragCoord, "frag_coord");
        }
        if (Loads(Attribute::IsFrontFace)) {
            builtin(front_facing, U1[1], spv::BuiltInFrontFacing, "front_facing");
        }
        if (Loads(Attribute::RenderTargetIndex)) {
            // The same member serves as a fragment input here and as a pre-rasterisation output in
            // DefinePerVertexOutputs; a context handles one logical stage, so the two uses do not
            // meet.
            builtin(layer, U32[1], spv::BuiltInLayer, "layer", true);
        }
        if (Loads(Attribute::SampleIndex)) {
            builtin(sample_index, U32[1], spv::BuiltInSampleId, "sample_index", true);
        }
        if (Loads(Attribute::IsHelperInvocation)) {
            builtin(helper_invocation, U1[1], spv::BuiltInHelperInvocation, "helper_invocation");
        }
        if (Loads(Attribute::SampleMask)) {
            // SPIR-V defines the sample mask as an array of 32-bit words; one word covers up to 32
            // samples.
            builtin(sample_mask_in, OpTypeArray(U32[1], u32_one), spv::BuiltInSampleMask,
                    "sample_mask_in");
        }
        const struct {
            Attribute attribute;
            Id* target;
            Id type;
            spv::BuiltIn amd_builtin;
            std::string_view name;
        } amd_barycentrics[] = {
            {Attribute::BaryCoordSmooth, &bary_coord_smooth, F32[2],
             spv::BuiltInBaryCoordSmoothAMD, "bary_coord_smooth"},
            {Attribute::BaryCoordPullModel, &bary_coord_pull_model, F32[3],
             spv::BuiltInBaryCoordPullModelAMD, "bary_coord_pull_model"},
            {Attribute::BaryCoordSmoothCentroid, &bary_coord_smooth_centroid, F32[2],
             spv::BuiltInBaryCoordSmoothCentroidAMD, "bary_coord_smooth_centroid"},
            {Attribute::BaryCoordSmoothSample, &bary_coord_smooth_sample, F32[2],
             spv::BuiltInBaryCoordSmoothSampleAMD, "bary_coord_smooth_sample"},
        };
        // With the AMD extension each attribute read gets its own built-in. With the KHR one, a
        // single three-component variable stands behind all four, so a shader reading both the
        // smooth and the centroid attribute declares bary_coord_khr once; the check on the id
        // prevents a second variable with the same built-in.
        for (const auto& bary : amd_barycentrics) {
            if (!Loads(bary.attribute)) {
                continue;
            }
            if (amd) {
                builtin(*bary.target, bary.type, bary.amd_builtin, bary.name);
            } else if (khr && !bary_coord_khr) {
                builtin(bary_coord_khr, F32[3], spv::BuiltInBaryCoordKHR, "bary_coord_khr");
            }
        }
        // Per-sample barycentrics under KHR need the sample number as well. The check on the id
        // matters when the shader also reads SampleIndex, which has already declared this variable
        // above.
        if (Loads(Attribute::BaryCoordSmoothSample) && khr && !sample_index) {
            builtin(sample_index, U32[1], spv::BuiltInSampleId, "sample_index", true);
        }
        if (Loads(Attribute::BaryCoordNoPersp)) {
            if (amd) {
                builtin(bary_coord_linear, F32[2], spv::BuiltInBaryCoordNoPerspAMD,
                        "bary_coord_linear");
            } else if (khr) {
                // The KHR built-in has three weights where the AMD one has two coordinates, so
                // code reading bary_coord_linear must know which extension was chosen.
                builtin(bary_coord_linear, F32[3], spv::BuiltInBaryCoordNoPerspKHR,
                        "bary_coord_linear");
            }
        }
        if (Loads(Attribute::BaryCoordNoPerspSample)) {
            if (amd) {
                builtin(bary_coord_linear_sample, F32[2], spv::BuiltInBaryCoordNoPerspSampleAMD,
                        "bary_coord_linear_sample");
            } else if (khr) {
                builtin(bary_coord_linear_sample, F32[3], spv::BuiltInBaryCoordNoPerspKHR,
                        "bary_coord_linear_sample");
            }
        }
        DefineFragmentInputs();
        break;
    }
    case SwStage::Vertex:
        builtin(vertex_index, U32[1], spv::BuiltInVertexIndex, "vertex_index");
        builtin(instance_index, U32[1], spv::BuiltInInstanceIndex, "instance_index");
        if (Loads(Attribute::BaseVertex)) {
            builtin(base_vertex, U32[1], spv::BuiltInBaseVertex, "base_vertex");
        }
        if (Loads(Attribute::BaseInstance)) {
            builtin(base_instance, U32[1], spv::BuiltInBaseInstance, "base_instance");
        }
        DefineVertexInputs();
        break;
    case SwStage::TessellationControl: {
        builtin(invocation_id, U32[1], spv::BuiltInInvocationId, "invocation_id");
        builtin(patch_vertices, U32[1], spv::BuiltInPatchVertices, "patch_vertices");
        builtin(primitive_id, U32[1], spv::BuiltInPrimitiveId, "primitive_id");
        // The outer dimension of 32 is the vertex index and takes no locations; patch_vertices
        // gives the number really present. A stride of 48 bytes gives three vectors per vertex at
        // locations 0 to 2, which have to line up with the out_attrs array of the local stage.
        const uint32_t vectors = VectorsPerVertex(runtime_info.tcs_info.input_cp_stride);
        if (vectors > 0) {
            const Id per_vertex = OpTypeArray(F32[4], OpConstant(U32[1], vectors));
            input_attr_array = DefineAttributeVariable(
                OpTypeArray(per_vertex, OpConstant(U32[1], 32u)), spv::StorageClassInput, 0,
                "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        builtin(tess_coord, F32[3], spv::BuiltInTessCoord, "tess_coord");
        builtin(primitive_id, U32[1], spv::BuiltInPrimitiveId, "primitive_id");
        // This stride must equal the output_cp_stride the control stage was built with. It sizes
        // the per-vertex array and also fixes where the patch data starts, so a mismatch would
        // shift each patch input.
        const uint32_t vectors = VectorsPerVertex(runtime_info.tes_info.output_cp_stride);
        if (vectors > 0) {
            const Id per_vertex = OpTypeArray(F32[4], OpConstant(U32[1], vectors));
            input_attr_array = DefineAttributeVariable(
                OpTypeArray(per_vertex, OpConstant(U32[1], 32u)), spv::StorageClassInput, 0,
                "in_attrs");
        }
        for (uint32_t i = 0; i < kNumPatchSlots; ++i) {
            if ((info.patch_mask >> i) & 1) {
                // Patch data follows the per-vertex vectors: with a 64-byte stride, vectors is 4
                // and slot 2 sits at location 6. The control stage uses the same sum for its patch
                // outputs. Gaps in the mask leave gaps in the locations, so slots keep their place
                // whichever others are used.
                patches[i] = DefineAttributeVariable(F32[4], spv::StorageClassInput, vectors + i,
                                                     fmt::format("patch_in{}", i));
                OpDecorate(patches[i], spv::DecorationPatch);
            }
        }
        break;
    }
    case SwStage::Geometry: {
        builtin(primitive_id, U32[1], spv::BuiltInPrimitiveId, "primitive_id");
        // The member order here fixes the indices used in the names and decorations below, and in
        // access chains into gl_in: 0 is the position, 1 the point size, 2 the clip distances.
        const Id per_vertex =
            OpTypeStruct({F32[4], F32[1], OpTypeArray(F32[1], u32_one)});
        OpName(per_vertex, "gl_PerVertex");
        OpMemberName(per_vertex, 0, "gl_Position");
        OpMemberName(per_vertex, 1, "gl_PointSize");
        OpMemberName(per_vertex, 2, "gl_ClipDistance");
        OpMemberDecorate(per_vertex, 0u, spv::DecorationBuiltIn, {uint32_t{spv::BuiltInPosition}});
        OpMemberDecorate(per_vertex, 1u, spv::DecorationBuiltIn,
                         {uint32_t{spv::BuiltInPointSize}});
        OpMemberDecorate(per_vertex, 2u, spv::DecorationBuiltIn,
                         {uint32_t{spv::BuiltInClipDistance}});
        // SPIR-V wants a struct whose members are built-ins to be decorated as a Block.
        OpDecorate(per_vertex, spv::DecorationBlock);
        const uint32_t num_vertices = NumVertices(runtime_info.gs_info.input_primitive);
        const Id vertex_count = OpConstant(U32[1], num_vertices);
        const Id gl_in_type = OpTypeArray(per_vertex, vertex_count);
        gl_in = AddGlobalVariable(OpTypePointer(spv::StorageClassInput, gl_in_type),
                                  spv::StorageClassInput);
        OpName(gl_in, "gl_in");
        // The entry point has to list its input and output variables. This one carries its
        // built-ins on struct members and is created with AddGlobalVariable directly, so it is
        // entered in the list by hand.
        interfaces.push_back(gl_in);
        // The ring item holds the position first, then the attributes.
        const uint32_t vectors = runtime_info.gs_info.ring_item_size_in / 4;
        // One vector is taken off for the position, which arrives through gl_in. A ring item size
        // of 12 gives 3 vectors and so 2 attributes, at locations 0 and 1. The test for zero keeps
        // the unsigned subtraction from wrapping to a huge count.
        const uint32_t num_attributes = vectors > 0 ? vectors - 1 : 0;
        ASSERT_MSG(num_attributes <= input_params.size(),
                   "Geometry input of {} attributes", num_attributes);
        const Id attribute_type = OpTypeArray(F32[4], vertex_count);
        for (uint32_t j = 0; j < num_attributes; ++j) {
            const Id id = DefineAttributeVariable(attribute_type, spv::StorageClassInput, j,
                                                  fmt::format("gs_in_attr{}", j));
            // The last argument marks the record as an array, since each attribute holds one
            // vector for every vertex of the primitive.
            input_params[j] = SpirvAttribute(*this, id, NumberClass::Float, 4, false, false, true);
        }
        break;
    }
    case SwStage::Compute:
        // DefineWorkgroupIndex computes the flat index from both the workgroup id and the
        // workgroup counts, so reading WorkgroupIndex brings in both variables, even if the id
        // itself is not read.
        if (Loads(Attribute::WorkgroupId) || Loads(Attribute::WorkgroupIndex)) {
            builtin(workgroup_id, U32[3], spv::BuiltInWorkgroupId, "workgroup_id");
        }
        if (Loads(Attribute::WorkgroupIndex)) {
            builtin(num_workgroups, U32[3], spv::BuiltInNumWorkgroups, "num_workgroups");
        }
        if (Loads(Attribute::LocalInvocationId)) {
            builtin(local_invocation_id, U32[3], spv::BuiltInLocalInvocationId,
                    "local_invocation_id");
        }
        if (Loads(Attribute::LocalInvocationIndex)) {
            builtin(local_invocation_index, U32[1], spv::BuiltInLocalInvocationIndex,
                    "local_invocation_index");
        }
        break;
    }
}

// Fills input_params in three steps: the shader's own inputs, then the emulated clip distances,
// then constants for slots that are read but still have no variable. The last step relies on the
// earlier ones, as it recognises an unfilled slot by its unset id.
void EmitContext::DefineFragmentInputs() {
    const PixelRuntimeInfo& fs = runtime_info.fs_info;
    // The emulated clip distances come after the shader's own inputs (the count is the
    // shader's: the pass that reads them leaves the runtime record as the lookup built it).
    const uint32_t num_clip_inputs = fs.emulate_clip_distances ? 1 : 0;
    ASSERT_MSG(fs.num_inputs + num_clip_inputs <= fs.inputs.size(),
               "Fragment stage with {} inputs and {} clip-distance input", fs.num_inputs,
               num_clip_inputs);
    const bool amd = profile.supports_explicit_vertex_parameter;
    const bool khr = profile.supports_fragment_barycentric;
    const uint32_t regular_inputs = fs.num_inputs;
    // One variable per location: a slot of a parameter an earlier slot declared reads that
    // slot's variable (two variables at one location are an invalid interface).
    std::array<uint32_t, 32> declared_location{};
    // The test on the id is needed because declared_location starts out as zeros: without it, a
    // skipped slot would look like the owner of location 0. It also keeps a slot whose location is
    // recorded but whose variable does not exist yet from being matched.
    const auto declared_by = [&](uint32_t location, uint32_t before) -> std::optional<uint32_t> {
        for (uint32_t k = 0; k < before; ++k) {
            if (input_params[k].id[0] && declared_location[k] == location) {
                return k;
            }
        }
        return std::nullopt;
    };
    for (uint32_t j = 0; j < regular_inputs; ++j) {
        const PixelInput& input = fs.inputs[j];
        // Such a slot has no interpolated value, so it gets no variable here and is served by the
        // constant step at the end. A slot that is both default and flat does go on to a real
        // input.
        if (input.is_default && !input.is_flat) {
            continue;
        }
        const uint32_t qualifier = info.interpolation[j].kind;
        const uint32_t sampling = info.interpolation[j].qualifier;
        // Emulated clip distances take location 0, so the parameters move up by one: parameter 2
        // is read at location 3. The vertex stage shifts its outputs in the same way, and the two
        // flags must agree or each input would read its neighbour's data.
        const uint32_t location = input.param_index + num_clip_inputs;
        declared_location[j] = location;
        if (const std::optional<uint32_t> first = declared_by(location, j)) {
            if (info.interpolation[*first].kind != qualifier ||
                info.interpolation[*first].qualifier != sampling) {
                LOG_WARNING("Render.Recompiler",
                            "Shader {:#x}: inputs {} and {} share parameter {} with different "
                            "interpolation; both read input {}'s",
                            info.pgm_hash, *first, j, input.param_index, *first);
            }
            // Copies the whole record, not just the id, so the array flag follows the variable
            // that was really declared instead of this slot's own interpolation setting.
            input_params[j] = input_params[*first];
            continue;
        }
        Id id;
        if (qualifier == kInterpolationPerVertex && khr) {
            // Under the KHR extension a per-vertex input is an array with one element for each of
            // the triangle's three corners.
            const Id type = OpTypeArray(F32[4], OpConstant(U32[1], 3u));
            id = DefineAttributeVariable(type, spv::StorageClassInput, location,
                                         fmt::format("fs_in_attr{}_p", j));
            OpDecorate(id, amd ? spv::DecorationExplicitInterpAMD : spv::DecorationPerVertexKHR);
        } else {
            id = DefineAttributeVariable(F32[4], spv::StorageClassInput, location,
                                         fmt::format("fs_in_attr{}", j));
            switch (qualifier) {
            case kInterpolationSmooth:
                // Perspective-correct interpolation is what SPIR-V does when no decoration is
                // given.
                break;
            case kInterpolationPerVertex:
                OpDecorate(id,
                           amd ? spv::DecorationExplicitInterpAMD : spv::DecorationPerVertexKHR);
                break;
            case kInterpolationFlat:
                OpDecorate(id, spv::DecorationFlat);
                break;
            default:
                OpDecorate(id, spv::DecorationNoPerspective);
                break;
            }
        }
        if (sampling == kSamplingCentroid) {
            OpDecorate(id, spv::DecorationCentroid);
        } else if (sampling != 0) {
            OpDecorate(id, spv::DecorationSample);
        }
        // The array flag follows the per-vertex kind. DefineAmdPerVertexAttribs later uses it to
        // tell slots with their own per-vertex variable from those that share one declared
        // otherwise.
        input_params[j] = SpirvAttribute(*this, id, NumberClass::Float, 4, false, false,
                                         qualifier == kInterpolationPerVertex);
    }
    if (num_clip_inputs != 0) {
        const Id id = DefineAttributeVariable(F32[4], spv::StorageClassInput, 0, "cldist_attr0");
        // The record goes right after the shader's inputs, at index num_inputs, while its location
        // is 0: slot number and location are separate here. With five inputs it is
        // input_params[5], and the bounds check at the top includes this extra slot.
        input_params[regular_inputs] = SpirvAttribute(*this, id, NumberClass::Float, 4, false);
    }
    // A slot read without an input variable (a default input, or one past the inputs the
    // registers give) reads a constant: its default value, else zero.
    for (uint32_t j = 0; j < input_params.size(); ++j) {
        if (input_params[j].id[0] || !Loads(Attribute::Param0 + static_cast<int>(j))) {
            continue;
        }
        // The index test comes first so that a slot past the register-given inputs does not
        // consult its is_default flag; it takes entry 0 of the table. The mask keeps the selector
        // within 0 to 3.
        const bool is_default = j < regular_inputs && fs.inputs[j].is_default;
        const auto& value = kPixelInputDefaults[is_default ? fs.inputs[j].default_value & 3 : 0];
        const Id constant = OpConstantComposite(
            F32[4], {OpConstant(F32[1], value[0]), OpConstant(F32[1], value[1]),
                     OpConstant(F32[1], value[2]), OpConstant(F32[1], value[3])});
        // A private variable with an initializer lets emitters read the constant through a
        // pointer, just like a real input, so they need no special case.
        const Id id = DefineVariable(F32[4], std::nullopt, spv::StorageClassPrivate, constant);
        OpName(id, fmt::format("fs_in_const{}", j));
        input_params[j] = SpirvAttribute(*this, id, NumberClass::Float, 4, false);
        // An access chain must have the storage class of the variable it starts from, so the
        // pointer type in the record is replaced with a private one.
        input_params[j].pointer_type = OpTypePointer(spv::StorageClassPrivate, F32[1]);
    }
}

// Takes the attribute list from the parsed fetch shader. When there is none to parse, the stage
// keeps only its built-in inputs and input_params stays empty.
void EmitContext::DefineVertexInputs() {
    const std::optional<ParsedFetchShader> fetch = ParseFetchShader(info);
    if (!fetch) {
        return;
    }
    for (const FetchAttribute& attribute : fetch->attributes) {
        // The semantic serves as both the location and the index into input_params, so it must
        // stay below 32.
        ASSERT(attribute.semantic <= 31);
        const AmdGpu::BufferResource sharp{GetSharp(attribute, info)};
        // The type comes from the buffer descriptor and not from the shader code, so the same
        // shader with a differently formatted vertex buffer can need a different module.
        const NumberClass number_class =
            VertexNumberClass(sharp.number_format(), sharp.data_format());
        const Id type = number_class == NumberClass::Uint   ? U32[4]
                        : number_class == NumberClass::Sint ? S32[4]
                                                            : F32[4];
        const Id id = DefineAttributeVariable(
            type, spv::StorageClassInput, attribute.semantic,
            attribute.index_vgpr != 0 ? fmt::format("vs_instance_attr{}", attribute.semantic)
                                    : fmt::format("vs_in_attr{}", attribute.semantic));
        input_params[attribute.semantic] = SpirvAttribute(*this, id, number_class, 4, false);
    }
}

void EmitContext::DefineOutputs() {
    const auto builtin = [this](Id& target, Id type, spv::BuiltIn kind, std::string_view name) {
        target = DefineVariable(type, static_cast<uint32_t>(kind), spv::StorageClassOutput);
        OpName(target, name);
    };
    const auto define_params = [this](uint32_t location_base) {
        uint32_t defined = 0;
        // Each parameter keeps its own number as its location, gaps included, so the fragment
        // stage can find it from param_index alone. With a base of 1, parameter 2 goes to location
        // 3.
        for (uint32_t j = 0; j < output_params.size(); ++j) {
            if (!Stores(Attribute::Param0 + static_cast<int>(j))) {
                continue;
            }
            const Id id = DefineAttributeVariable(F32[4], spv::StorageClassOutput,
                                                  j + location_base, fmt::format("out_attr{}", j));
            output_params[j] = SpirvAttribute(*this, id, NumberClass::Float, 4, true);
            ++defined;
        }
        return defined;
    };

    switch (l_stage) {
    case SwStage::Fragment: {
        const PixelRuntimeInfo& fs = runtime_info.fs_info;
        if (Stores(Attribute::Depth)) {
            builtin(frag_depth, F32[1], spv::BuiltInFragDepth, "frag_depth");
        }
        if (Stores(Attribute::SampleMask)) {
            builtin(sample_mask_out, OpTypeArray(U32[1], u32_one), spv::BuiltInSampleMask,
                    "sample_mask_out");
        }
        // Without stencil export support the variable is left out and frag_stencil_ref stays
        // unset, even though the shader writes it.
        if (Stores(Attribute::StencilRef) && profile.supports_stencil_export) {
            builtin(frag_stencil_ref, S32[1], spv::BuiltInFragStencilRefEXT, "frag_stencil_ref");
        }
        uint32_t num_targets = 0;
        for (uint32_t j = 0; j < frag_outputs.size(); ++j) {
            if (!Stores(static_cast<Attribute>(static_cast<uint32_t>(Attribute::RenderTarget0) +
                                               j))) {
                continue;
            }
            // The output's component type has to match the attachment: number format 5 gives
            // signed, 4 gives unsigned, and the rest are written as floats.
            const uint32_t format = fs.color_buffers[j].number_format();
            const NumberClass number_class = format == 5   ? NumberClass::Sint
                                             : format == 4 ? NumberClass::Uint
                                                           : NumberClass::Float;
            const Id type = number_class == NumberClass::Uint   ? U32[4]
                            : number_class == NumberClass::Sint ? S32[4]
                                                                : F32[4];
            const Id id = DefineVariable(type, std::nullopt, spv::StorageClassOutput);
            // Dual-source blending feeds two colours to one attachment, so both outputs share
            // location 0 and the Index decoration tells them apart: target 0 is the first source
            // and target 1 the second.
            if (fs.dual_source_blend) {
                OpDecorate(id, spv::DecorationLocation, {0u});
                OpDecorate(id, spv::DecorationIndex, {j});
            } else {
                OpDecorate(id, spv::DecorationLocation, {j});
            }
            OpName(id, fmt::format("frag_color{}", j));
            frag_outputs[j] = SpirvAttribute(*this, id, number_class, 4, true);
            ++num_targets;
        }
        ASSERT_MSG(!fs.dual_source_blend || num_targets <= 2,
                   "Dual source blending enabled, there must be at most two MRT exports");
        break;
    }
    case SwStage::TessellationControl: {
        if (info.stores_outer_tess_factors) {
            // The built-in arrays have fixed sizes, four outer and two inner levels, whatever the
            // patch domain; both must carry the Patch decoration because they exist once per
            // patch.
            builtin(output_tess_level_outer, OpTypeArray(F32[1], OpConstant(U32[1], 4u)),
                    spv::BuiltInTessLevelOuter, "output_tess_level_outer");
            OpDecorate(output_tess_level_outer, spv::DecorationPatch);
        }
        if (info.stores_inner_tess_factors) {
            builtin(output_tess_level_inner, OpTypeArray(F32[1], OpConstant(U32[1], 2u)),
                    spv::BuiltInTessLevelInner, "output_tess_level_inner");
            OpDecorate(output_tess_level_inner, spv::DecorationPatch);
        }
        const uint32_t vectors = VectorsPerVertex(runtime_info.tcs_info.output_cp_stride);
        if (vectors > 0) {
            const Id per_vertex = OpTypeArray(F32[4], OpConstant(U32[1], vectors));
            // The outer dimension is the output control point. With a stride of 32 and three
            // output vertices this is an array of three elements with two vectors each, at
            // locations 0 and 1. HullOutputVertices supplies the count so that a pass-through hull
            // gets room for all its points.
            const Id type =
                OpTypeArray(per_vertex, OpConstant(U32[1], HullOutputVertices(runtime_info)));
            output_attr_array =
                DefineAttributeVariable(type, spv::StorageClassOutput, 0, "out_attrs");
        }
        for (uint32_t i = 0; i < kNumPatchSlots; ++i) {
            if ((info.patch_mask >> i) & 1) {
                // Same location sum as on the evaluation side, counted from this stage's own
                // output stride.
                patches[i] = DefineAttributeVariable(F32[4], spv::StorageClassOutput, vectors + i,
                                                     fmt::format("patch_out{}", i));
                OpDecorate(patches[i], spv::DecorationPatch);
            }
        }
        break;
    }
    case SwStage::TessellationEval:
        DefinePerVertexOutputs();
        define_params(0);
        break;
    case SwStage::Vertex: {
        DefinePerVertexOutputs();
        // A local stage feeds tessellation, so its data goes out as one block of vectors from
        // location 0 instead of separate parameters. There is no vertex dimension, as an
        // invocation writes one vertex; the control stage sees the same locations with its
        // 32-vertex dimension around them.
        if (stage == HwStage::Local) {
            const uint32_t vectors = VectorsPerVertex(LocalOutputStride(runtime_info, extras));
            if (vectors > 0) {
                output_attr_array = DefineAttributeVariable(
                    OpTypeArray(F32[4], OpConstant(U32[1], vectors)), spv::StorageClassOutput, 0,
                    "out_attrs");
            }
            break;
        }
        // DefinePerVertexOutputs tests the same stage and vendor conditions to hold back the
        // ClipDistance built-in. The two tests have to change together, otherwise clip_distances
        // would be declared twice or not at all.
        const bool clip_emulation = stage == HwStage::Vertex && profile.is_nvidia &&
                                    Stores(Attribute::ClipDistance);
        define_params(clip_emulation ? 1 : 0);
        if (clip_emulation) {
            // One four-component output carries the distances: 4-7 have no place in it.
            const uint32_t written = info.stores[static_cast<size_t>(Attribute::ClipDistance)];
            ASSERT_MSG((written & 0xF0) == 0,
                       "Vertex shader {:#x} writes clip distances {:#x}: with clip-distance "
                       "emulation only distances 0-3 reach the fragment stage",
                       info.pgm_hash, written);
            // Unwritten distances read as 0.0, which keeps the fragment.
            clip_distances = DefineVariable(F32[4], std::nullopt, spv::StorageClassOutput,
                                            OpConstantComposite(F32[4], {f32_zero, f32_zero,
                                                                         f32_zero, f32_zero}));
            OpDecorate(clip_distances, spv::DecorationLocation, {0u});
            OpName(clip_distances, "cldist_attr0");
            // Kept in the first slot past the last parameter, so that no parameter's record is
            // replaced; the emitters reach the variable through clip_distances.
            uint32_t slot = 0;
            // Finds one past the highest parameter, not the first gap: with parameters 0 and 2
            // written, the slot is 3. If the last slot is taken, no record is kept, and the
            // variable is still reachable through clip_distances.
            for (uint32_t j = 0; j < output_params.size(); ++j) {
                if (output_params[j].id[0]) {
                    slot = j + 1;
                }
            }
            if (slot < output_params.size()) {
                output_params[slot] =
                    SpirvAttribute(*this, clip_distances, NumberClass::Float, 4, true);
            }
        }
        break;
    }
    case SwStage::Geometry: {
        DefinePerVertexOutputs();
        // The copy shader's attribute count decides here, not the store masks, so locations 0 to
        // slots - 1 are declared without gaps, whether or not this shader writes each one.
        const uint32_t slots = info.copy_shader.attribute_count;
        ASSERT_MSG(slots <= output_params.size(), "Geometry output of {} attributes", slots);
        for (uint32_t i = 0; i < slots; ++i) {
            const Id id = DefineAttributeVariable(F32[4], spv::StorageClassOutput, i,
                                                  fmt::format("out_attr{}", i));
            output_params[i] = SpirvAttribute(*this, id, NumberClass::Float, 4, true);
        }
        break;
    }
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<uint32_t>(l_stage));
    }
}

// Shared by the vertex, evaluation and geometry stages. The position is declared in any case, the
// rest only when the shader stores them.
void EmitContext::DefinePerVertexOutputs() {
    const auto builtin = [this](Id type, spv::BuiltIn kind, std::string_view name,
                                std::optional<Id> initializer = std::nullopt) {
        const Id id =
            DefineVariable(type, static_cast<uint32_t>(kind), spv::StorageClassOutput, initializer);
        OpName(id, name);
        return id;
    };
    output_position = builtin(F32[4], spv::BuiltInPosition, "output_position");
    const Id distances_type = OpTypeArray(F32[1], OpConstant(U32[1], 8u));
    // Zero initial values make unwritten elements harmless: a distance of zero counts as inside,
    // so it neither clips nor culls.
    const auto zeros = [&] {
        const Id zero = f32_zero;
        return OpConstantComposite(distances_type,
                                   {zero, zero, zero, zero, zero, zero, zero, zero});
    };
    const bool clip_emulation = l_stage == SwStage::Vertex && stage == HwStage::Vertex &&
                                profile.is_nvidia;
    // Under emulation the distances travel in an ordinary output at location 0, which
    // DefineOutputs declares after this call and stores in the same member.
    if (Stores(Attribute::ClipDistance) && !clip_emulation) {
        clip_distances = builtin(distances_type, spv::BuiltInClipDistance, "clip_distances", zeros());
    }
    if (Stores(Attribute::CullDistance)) {
        cull_distances = builtin(distances_type, spv::BuiltInCullDistance, "cull_distances", zeros());
    }
    if (Stores(Attribute::PointSize)) {
        output_point_size = builtin(F32[1], spv::BuiltInPointSize, "output_point_size");
    }
    if (Stores(Attribute::RenderTargetIndex)) {
        layer = builtin(U32[1], spv::BuiltInLayer, "layer");
    }
    if (Stores(Attribute::ViewportIndex)) {
        viewport_index = builtin(U32[1], spv::BuiltInViewportIndex, "viewport_index");
    }
}

// Reads the three corner values of each per-vertex input up front with the AMD interpolation
// instruction and puts them in the record in place of the variable. It emits code, so it must run
// inside the function body, after DefineFragmentInputs, and only once: a second run would take a
// loaded value for a variable.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.supports_explicit_vertex_parameter) {
        return;
    }
    const PixelRuntimeInfo& fs = runtime_info.fs_info;
    const uint32_t num_inputs = std::min<uint32_t>(fs.num_inputs, fs.inputs.size());
    for (uint32_t i = 0; i < num_inputs; ++i) {
        const PixelInput& input = fs.inputs[i];
        // Repeats the skip condition of DefineFragmentInputs, so slots backed by a constant are
        // not treated as interpolated inputs.
        if ((input.is_default && !input.is_flat) ||
            info.interpolation[i].kind != kInterpolationPerVertex) {
            continue;
        }
        SpirvAttribute& param = input_params[i];
        if (!param.is_array) {
            continue; // shares a variable another slot declared without per-vertex values
        }
        // Must be saved before the loop, whose first pass overwrites id[0] with the value at
        // vertex 0.
        const Id variable = param.id[0];
        const Id type = F32[param.num_components];
        for (uint32_t v = 0; v < 3; ++v) {
            param.id[v] = OpInterpolateAtVertexAMD(type, variable, OpConstant(U32[1], v));
        }
        // From here on the three ids are values and not pointers, and this flag is what tells a
        // reader of the record so.
        param.is_loaded = true;
    }
}

// Flattens the workgroup id with x varying fastest: x + y * count_x + z * count_x * count_y. For
// counts of (4, 3, 2) and id (1, 2, 1) that is 1 + 8 + 12 = 21. It needs the variables
// DefineInputs declares when WorkgroupIndex is read, and its loads have to come before any use of
// workgroup_index.
void EmitContext::DefineWorkgroupIndex() {
    const Id id = OpLoad(U32[3], workgroup_id);
    const Id count = OpLoad(U32[3], num_workgroups);
    const Id id_x = OpCompositeExtract(U32[1], id, {0u});
    const Id id_y = OpCompositeExtract(U32[1], id, {1u});
    const Id id_z = OpCompositeExtract(U32[1], id, {2u});
    const Id count_x = OpCompositeExtract(U32[1], count, {0u});
    const Id count_y = OpCompositeExtract(U32[1], count, {1u});
    const Id row = OpIMul(U32[1], id_y, count_x);
    const Id in_plane = OpIAdd(U32[1], id_x, row);
    const Id plane_size = OpIMul(U32[1], count_x, count_y);
    const Id planes = OpIMul(U32[1], id_z, plane_size);
    workgroup_index = OpName(OpIAdd(U32[1], in_plane, planes), "workgroup_index");
}

} // namespace Shader::Backend::SPIRV

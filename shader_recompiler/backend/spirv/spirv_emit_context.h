#pragma once
// Shader::Backend::SPIRV::EmitContext: one SPIR-V module under construction. The constructor
// declares everything a stage needs once per module (types, constants, interface variables,
// resources); the emitters then look the ids up here instead of declaring them again.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/stage_extras.h"
#include "spirv_builder/module.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Backend::SPIRV {

using SpirvBuilder::Id;

class EmitContext;

// Number class of an attribute's components, named by the GCN number format that picks it.
using NumberClass = AmdGpu::NumberFormat;

// One input or output slot of the stage interface.
struct SpirvAttribute {
    SpirvAttribute() = default;
    // Class Uint and Sint give 32-bit integer components; every other class gives floats.
    SpirvAttribute(const EmitContext& ctx, Id variable, NumberClass number_class,
                   uint32_t num_components, bool is_output, bool is_loaded = false,
                   bool is_array = false);

    // id[0] is the variable; once loaded per vertex, the three vertex values.
    std::array<Id, 3> id{};
    Id pointer_type;   // Input or Output pointer to one component
    Id component_type; // scalar type of a component
    uint32_t num_components = 0;
    bool is_integer = false;
    bool is_loaded = false;
    bool is_array = false; // one value per vertex
};

struct BufferView {
    Id id;           // the StorageBuffer variable
    Id pointer_type; // StorageBuffer pointer to one element
};

struct BufferDefinition {
    uint32_t buffer_index = 0; // binding.buffer when declared; its offset byte in the push data
    BufferKind buffer_type = BufferKind::Guest;
    // Filled by DefineBufferProperties.
    Id offset;
    Id offset_words;
    Id offset_dwords;
    Id offset_qwords;
    // A read-only buffer in a push-data window: its size in bytes, words, dwords and qwords;
    // elements at or past it read zero. 0: no test.
    Id size;
    Id size_words;
    Id size_dwords;
    Id size_qwords;
    // A view exists only for the element types the shader uses on the buffer.
    BufferView u8_view;
    BufferView u16_view;
    BufferView u32_view;
    BufferView f32_view;
    BufferView u64_view;
};

struct ImageDefinition {
    const std::array<Id, 5>* data_types = nullptr; // U32, S32 or F32 family of the texel type
    Id id;           // the UniformConstant variable
    Id sampled_type; // storage image: the texel scalar type; else the sampled-image type
    Id image_type;
    AmdGpu::TextureType view_type = AmdGpu::TextureType::Invalid; // the type actually bound
    bool is_integer = false;
    bool is_storage = false;
    bool is_mip_storage = false; // an array holding one image per mip level
};

// The Profile and RuntimeInfo blocks are stored raw and fixed; what the backend needs beyond
// them comes in `extras` (Shader::StageExtras).
class EmitContext : public SpirvBuilder::Module {
public:
    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                Bindings& binding, const StageExtras& extras);
    ~EmitContext();

    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    // The id of an IR value: an instruction's definition word (0 before it is emitted) or a
    // constant for an immediate of type U1, U32, U64, F32, F64 or a string literal. Other
    // immediate types stop.
    Id Def(const IR::Value& value);

    // Pointer type of the storage class to the type, the variable, BuiltIn when given; listed
    // in the entry point's interface.
    Id DefineVariable(Id type, std::optional<uint32_t> builtin, uint32_t storage_class,
                      std::optional<Id> initializer = std::nullopt);

    // Called by the stage prologue inside the entry function's first block.
    void DefineAmdPerVertexAttribs();
    void DefineWorkgroupIndex();
    void DefineBufferProperties();

    // A dword of the flat user-data buffer at the offset id.
    Id EmitFlatbufferLoad(Id offset);
    // Whether the buffer's offset (and, read-only, its size) come from its push-data window.
    bool HasBufferWindow(const BufferDefinition& buffer) const;
    // Field 0 (offset) or 1 (size) of buffer n's window, loaded where it is called.
    Id LoadBufferWindow(uint32_t buffer_index, uint32_t field);
    // Byte size of the buffer whose V# sits in the flat buffer at the dword offset id.
    Id GetBufferSize(Id dword_offset);

    // The OpTypeImage of an image resource with the given texel scalar type, and the bound
    // type it stands for.
    Id ImageType(const ImageBinding& image, Id sampled_type,
                 AmdGpu::TextureType* view_type = nullptr);
    // The SPIR-V image format of an image descriptor (for atomic images).
    static uint32_t GetFormat(const AmdGpu::ImageResource& image);

    const Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    const StageExtras extras;
    Bindings& binding;
    HwStage stage;
    SwStage l_stage;

    Id current_block_label;
    // A compute stage sampled with an implicit level of detail in linear derivative groups.
    bool uses_derivative_group = false;
    // A direct-mapped cache of the ids of 32-bit immediates, by type and bits: most instructions
    // carry one, and the module's own deduplication is far slower. A collision only costs
    // that slower lookup.
    struct ImmediateId {
        uint64_t key = ~uint64_t{0};
        Id id;
    };
    std::array<ImmediateId, 256> immediate_ids{};
    // A constant read without a flat-buffer place was reported for this shader.
    bool warned_unplaced_read_const = false;
    std::unordered_map<uint32_t, uint32_t> block_end_labels;

    // Arithmetic types; index n is the n-component vector, 1 the scalar, 0 unused.
    Id void_id;
    std::array<Id, 5> U1{};
    Id U8;
    Id S8;
    Id U16;
    Id S16;
    std::array<Id, 5> F16{};
    std::array<Id, 5> F32{};
    std::array<Id, 5> F64{};
    std::array<Id, 5> S32{};
    std::array<Id, 5> U32{};
    Id U64;

    Id input_f32;
    Id input_u32;
    Id input_s32;
    Id output_f32;
    Id output_u32;
    Id output_s32;
    Id full_result_i32x2;
    Id full_result_u32x2;
    Id frexp_result_f32;
    Id frexp_result_f64;
    Id physical_pointer_u32;

    Id true_value;
    Id false_value;
    Id u8_one;
    Id u8_zero;
    Id u16_zero;
    Id u32_one;
    Id u32_zero;
    Id f32_one;
    Id f32_zero;
    Id u64_one;
    Id u64_zero;
    Id f32_two_pi;

    // Stage interface.
    std::array<SpirvAttribute, 32> input_params{};
    std::array<SpirvAttribute, 32> output_params{};
    std::array<SpirvAttribute, 8> frag_outputs{};
    std::vector<Id> interfaces;
    std::array<Id, 30> patches{};
    Id input_attr_array;
    Id output_attr_array;
    Id gl_in;

    Id subgroup_local_invocation_id;
    Id subgroup_lt_mask;
    Id frag_coord;
    Id front_facing;
    Id layer;
    Id sample_index;
    Id helper_invocation;
    Id sample_mask_in;
    Id bary_coord_smooth;
    Id bary_coord_pull_model;
    Id bary_coord_smooth_centroid;
    Id bary_coord_smooth_sample;
    Id bary_coord_khr;
    Id bary_coord_linear;
    Id bary_coord_linear_sample;
    Id vertex_index;
    Id instance_index;
    Id base_vertex;
    Id base_instance;
    Id invocation_id;
    Id patch_vertices;
    Id primitive_id;
    Id tess_coord;
    Id workgroup_id;
    Id num_workgroups;
    Id local_invocation_id;
    Id local_invocation_index;

    Id frag_depth;
    Id sample_mask_out;
    Id frag_stencil_ref;
    Id output_tess_level_outer;
    Id output_tess_level_inner;
    Id output_position;
    Id clip_distances;
    Id cull_distances;
    Id output_point_size;
    Id viewport_index;

    Id workgroup_index;

    // Resources.
    Id push_data_block;
    std::vector<BufferDefinition> buffers;
    uint32_t flatbuf_index = 0;
    uint32_t bda_pagetable_index = 0;
    uint32_t fault_buffer_index = 0;
    std::vector<Id> stride_decorated_arrays;
    std::vector<ImageDefinition> images;
    std::vector<Id> samplers;
    Id sampler_type;
    Id sampler_pointer_type;
    Id image_u32_pointer;
    Id image_s32_pointer;
    Id image_f32_pointer;

    Id shared_memory_u16;
    Id shared_memory_u32;
    Id shared_memory_u64;
    Id shared_u16;
    Id shared_u32;
    Id shared_u64;
    Id shared_memory_u16_type;
    Id shared_memory_u32_type;
    Id shared_memory_u64_type;
    uint32_t num_shared_u16_elements = 0;
    uint32_t num_shared_u32_elements = 0;
    uint32_t num_shared_u64_elements = 0;

    // Helper functions, 0 when the shader does not need them.
    Id f32_to_uf11_function;
    Id f32_to_uf10_function;
    Id uf11_to_f32_function;
    Id uf10_to_f32_function;
    Id get_bda_pointer_function;
    Id read_const_function;
    Id read_const_dynamic_function;

private:
    void DefineArithmeticTypes();
    void DefineInterfaces();
    void DefineInputs();
    void DefineOutputs();
    void DefinePerVertexOutputs();
    void DefineFragmentInputs();
    void DefineVertexInputs();
    void DefinePushDataBlock();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineBuffer(BufferDefinition& buffer, BufferView& view, Id element_type,
                      uint32_t element_size, bool is_written, bool is_coherent);
    void DefineImagesAndSamplers();
    void DefineFunctions();
    // Unsigned floats: 5 exponent bits (bias 15) above `mantissa_bits` mantissa bits.
    Id DefineFloatToUfloat(uint32_t mantissa_bits, std::string_view name);
    Id DefineUfloatToFloat(uint32_t mantissa_bits, std::string_view name);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);

    bool Loads(IR::Attribute attribute) const;
    bool Stores(IR::Attribute attribute) const;
    // Attribute variable of four components of the class: Location, name.
    Id DefineAttributeVariable(Id type, uint32_t storage_class, uint32_t location,
                               std::string_view name);
};

// Output vertices of a hull stage: its thread count, or the input control points for a
// pass-through stage (output base 0, equal strides, one thread).
uint32_t HullOutputVertices(const RuntimeInfo& runtime_info);

// Bytes per vertex a local stage hands to the hull stage: the extras' value where set, else the
// runtime record's (the hull stage's input stride).
uint32_t LocalOutputStride(const RuntimeInfo& runtime_info, const StageExtras& extras);

// A number format that the GCN reads as integer or float, as the stage interface and the
// image texel types see it.
NumberClass VertexNumberClass(AmdGpu::NumberFormat format, AmdGpu::DataFormat data_format);
NumberClass ImageNumberClass(AmdGpu::NumberFormat format, AmdGpu::DataFormat data_format);
// The number format of an image after remapping by its data format.
AmdGpu::NumberFormat EffectiveNumberFormat(AmdGpu::NumberFormat format,
                                           AmdGpu::DataFormat data_format);

} // namespace Shader::Backend::SPIRV

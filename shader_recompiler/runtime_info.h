#pragma once
// The state around one stage that the pipeline cache derives from the GPU registers of a draw
// or dispatch. The disk shader store keeps these 256 bytes raw, so every offset is fixed; all
// unlisted bytes are zero.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include "shader_recompiler/stage.h"

namespace Shader {

// Packed from the stage's two program resource registers.
struct ProgramResources {
    uint32_t raw;

    uint32_t fp_denorm_mode32() const { return raw & 3; }
    uint32_t fp_denorm_mode16_64() const { return (raw >> 2) & 3; }
    uint32_t fp_round_mode32() const { return (raw >> 4) & 3; }
    uint32_t fp_round_mode16_64() const { return (raw >> 6) & 3; }
    // (VGPR field + 1) x 4 in eight bits: the largest allocation, 256, wraps to 0.
    uint32_t num_vgprs() const {
        const uint32_t packed = (raw >> 8) & 0xFF;
        return packed == 0 ? 256 : packed;
    }
    uint32_t num_user_sgprs() const { return (raw >> 16) & 0x1F; }
    uint32_t vgpr_comp_cnt() const { return (raw >> 21) & 3; }
    // Clamped results saturate (resource word 1 bit 21).
    bool dx10_clamp() const { return (raw >> 23) & 1; }
};

enum class TessType : uint32_t { Isolines = 0, Triangles = 1, Quads = 2 };
enum class TessTopology : uint32_t { Point = 0, Line = 1, TriangleCw = 2, TriangleCcw = 3 };
enum class TessPartitioning : uint32_t {
    Integer = 0,
    Pow2 = 1,
    FractionalOdd = 2,
    FractionalEven = 3,
};

// What a component of an extra position export stands for.
enum class VertexOutputKind : uint8_t {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7, // to CullDist7 = 14
    ClipDist0 = 15, // to ClipDist7 = 22
};

// Up to three extra position vectors after Position0, four components each, in export order.
using VertexOutputMap = std::array<std::array<VertexOutputKind, 4>, 3>;

// Software-stage parts, from offset 12.
struct VertexSwRuntimeInfo {
    uint32_t step_rate_0;
    uint32_t step_rate_1;
    uint16_t base_vertex_reg_offset;   // of the user register receiving the base vertex
    uint16_t base_instance_reg_offset; // and the base instance
    uint8_t tess_emulated_primitive;   // rect or quad list drawn through tessellation
};

struct TessControlRuntimeInfo {
    uint32_t output_cp_stride; // bytes
    uint32_t num_input_cp;
    uint32_t num_output_cp;
    TessType tess_type;
    uint8_t offchip_lds; // the off-chip LDS base arrives in an SGPR
    uint8_t reserved[3];
    uint32_t input_cp_stride; // bytes
    uint32_t output_base;
};

struct TessEvalRuntimeInfo {
    uint32_t output_cp_stride; // of the control stage
    TessType tess_type;
    TessTopology tess_topology;
    TessPartitioning tess_partitioning;
};

// Hardware-stage parts, from offset 40.
struct PixelInput {
    uint8_t param_index; // 5 bits
    uint8_t is_default;
    uint8_t is_flat;
    uint8_t default_value; // 2 bits
};

// The value of a default input, by its 2-bit default_value.
inline constexpr std::array<std::array<float, 4>, 4> kPixelInputDefaults{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

// The colour export record of one colour buffer (8 bytes): bits 0-5 data format, 6-9 number
// format, 10-12 number conversion, 13-16 export format; the high word holds four swizzle bytes.
struct PixelColorBuffer {
    uint32_t record_lo;
    uint32_t record_hi;

    uint64_t record() const { return record_lo | (uint64_t{record_hi} << 32); }
    uint32_t data_format() const { return record_lo & 0x3F; }
    uint32_t number_format() const { return (record_lo >> 6) & 0xF; }
    uint32_t number_conversion() const { return (record_lo >> 10) & 7; }
    uint32_t export_format() const { return (record_lo >> 13) & 0xF; }
    uint8_t swizzle(uint32_t component) const {
        return static_cast<uint8_t>(record_hi >> (8 * component));
    }
};

struct PixelRuntimeInfo {
    uint32_t input_enable;
    uint32_t input_addr;
    uint32_t num_inputs; // at most 32
    std::array<PixelInput, 32> inputs;
    std::array<PixelColorBuffer, 8> color_buffers; // render targets 0-7
    uint32_t depth_export_format;
    uint8_t num_samples;
    uint8_t export_control; // bit 0 depth, 1 stencil, 2 mask, 3 coverage to mask
    uint8_t integer_front_face;
    uint8_t dual_source_blend;
    uint8_t emulate_clip_distances;
};

struct VertexHwRuntimeInfo {
    uint32_t num_extra_positions; // 0-3
    VertexOutputMap outputs;
    uint8_t depth_minus_w_to_w; // clip-space depth is -w..w and the host cannot say so
    uint8_t disable_clipping;
    // A point list's half point size (12.4 fixed point, at least 1) for a vertex stage that
    // writes none itself; 0 for other primitives.
    uint16_t point_half_size;
    uint32_t clip_plane_enables; // six bits
};

struct ExportRuntimeInfo {
    uint32_t ring_item_size;
};

struct HullRuntimeInfo {
    uint32_t tess_constants_word0;
};

struct GeometryRuntimeInfo {
    uint32_t num_extra_positions;
    VertexOutputMap outputs;
    uint32_t num_instances; // 1 when instancing is off
    uint32_t max_output_vertices; // 11 bits
    uint32_t ring_item_size_in;
    uint32_t ring_item_size_out;
    uint32_t input_primitive;
    std::array<uint32_t, 4> output_primitives;
    uint32_t mode; // 3 bits
    uint64_t copy_shader_address;
    uint64_t copy_shader_words;
    uint64_t copy_shader_hash;
};

struct ComputeRuntimeInfo {
    uint32_t shared_memory_size; // bytes
    std::array<uint32_t, 3> workgroup_size;
    std::array<uint8_t, 3> tgid_enable;
};

struct RuntimeInfo {
    SwStage sw_stage;
    HwStage hw_stage;
    ProgramResources program_resources;
    // The software stage picks the member.
    union {
        VertexSwRuntimeInfo vs_info;
        TessControlRuntimeInfo tcs_info;
        TessEvalRuntimeInfo tes_info;
        std::array<uint8_t, 28> sw_bytes;
    };
    // The hardware stage picks the member.
    union {
        PixelRuntimeInfo fs_info;
        VertexHwRuntimeInfo hw_vs_info;
        ExportRuntimeInfo es_info;
        HullRuntimeInfo hs_info;
        GeometryRuntimeInfo gs_info;
        ComputeRuntimeInfo cs_info;
        std::array<uint8_t, 216> hw_bytes;
    };

    RuntimeInfo() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }
    RuntimeInfo(SwStage sw, HwStage hw) : RuntimeInfo() {
        sw_stage = sw;
        hw_stage = hw;
    }
};

static_assert(std::is_trivially_copyable_v<RuntimeInfo>);
static_assert(sizeof(RuntimeInfo) == 256);
static_assert(offsetof(RuntimeInfo, program_resources) == 8);
static_assert(offsetof(RuntimeInfo, vs_info.step_rate_1) == 16);
static_assert(offsetof(RuntimeInfo, vs_info.base_vertex_reg_offset) == 20);
static_assert(offsetof(RuntimeInfo, vs_info.base_instance_reg_offset) == 22);
static_assert(offsetof(RuntimeInfo, vs_info.tess_emulated_primitive) == 24);
static_assert(offsetof(RuntimeInfo, tcs_info.output_cp_stride) == 12);
static_assert(offsetof(RuntimeInfo, tcs_info.tess_type) == 24);
static_assert(offsetof(RuntimeInfo, tcs_info.offchip_lds) == 28);
static_assert(offsetof(RuntimeInfo, tcs_info.input_cp_stride) == 32);
static_assert(offsetof(RuntimeInfo, tcs_info.output_base) == 36);
static_assert(offsetof(RuntimeInfo, tes_info.tess_partitioning) == 24);
static_assert(offsetof(RuntimeInfo, fs_info.input_enable) == 40);
static_assert(offsetof(RuntimeInfo, fs_info.num_inputs) == 48);
static_assert(offsetof(RuntimeInfo, fs_info.inputs) == 52);
static_assert(offsetof(RuntimeInfo, fs_info.color_buffers) == 180);
static_assert(sizeof(PixelColorBuffer) == 8);
static_assert(offsetof(RuntimeInfo, fs_info.depth_export_format) == 244);
static_assert(offsetof(RuntimeInfo, fs_info.num_samples) == 248);
static_assert(offsetof(RuntimeInfo, fs_info.integer_front_face) == 250);
static_assert(offsetof(RuntimeInfo, fs_info.emulate_clip_distances) == 252);
static_assert(offsetof(RuntimeInfo, hw_vs_info.outputs) == 44);
static_assert(offsetof(RuntimeInfo, hw_vs_info.depth_minus_w_to_w) == 56);
static_assert(offsetof(RuntimeInfo, hw_vs_info.disable_clipping) == 57);
static_assert(offsetof(RuntimeInfo, hw_vs_info.point_half_size) == 58);
static_assert(offsetof(RuntimeInfo, hw_vs_info.clip_plane_enables) == 60);
static_assert(offsetof(RuntimeInfo, es_info.ring_item_size) == 40);
static_assert(offsetof(RuntimeInfo, hs_info.tess_constants_word0) == 40);
static_assert(offsetof(RuntimeInfo, gs_info.outputs) == 44);
static_assert(offsetof(RuntimeInfo, gs_info.num_instances) == 56);
static_assert(offsetof(RuntimeInfo, gs_info.ring_item_size_in) == 64);
static_assert(offsetof(RuntimeInfo, gs_info.input_primitive) == 72);
static_assert(offsetof(RuntimeInfo, gs_info.output_primitives) == 76);
static_assert(offsetof(RuntimeInfo, gs_info.mode) == 92);
static_assert(offsetof(RuntimeInfo, gs_info.copy_shader_address) == 96);
static_assert(offsetof(RuntimeInfo, gs_info.copy_shader_hash) == 112);
static_assert(offsetof(RuntimeInfo, cs_info.shared_memory_size) == 40);
static_assert(offsetof(RuntimeInfo, cs_info.workgroup_size) == 44);
static_assert(offsetof(RuntimeInfo, cs_info.tgid_enable) == 56);

} // namespace Shader

#pragma once
// The host device as the recompiler sees it. The pipeline cache stores these 68 bytes raw in
// its disk cache and drops the cache when they differ, so every offset is fixed.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Shader {

struct Profile {
    uint32_t max_viewport_width = 0;
    uint32_t max_viewport_height = 0;
    uint32_t max_shared_memory_size = 0; // bytes
    uint32_t spirv_version = 0x10600;
    uint32_t subgroup_size = 0;
    uint32_t dma_page_bits = 0; // page size of the direct-memory-access page table, as bits
    uint32_t max_geometry_total_output_components = 0;
    bool supports_int8 = false;
    bool supports_int16 = false;
    bool supports_int64 = false;
    bool supports_float16 = false;
    bool supports_float64 = false;
    bool independent_denorm = false;
    bool independent_rounding = false;
    bool support_fp16_denorm_preserve = false;
    bool support_fp16_denorm_flush = false;
    bool support_fp16_round_to_zero = false;
    bool support_fp32_denorm_preserve = false;
    bool support_fp32_denorm_flush = false;
    bool support_fp32_round_to_zero = false;
    bool support_fp64_denorm_preserve = false;
    bool support_fp64_denorm_flush = false;
    bool support_fp64_round_to_zero = false;
    bool support_fp16_signed_zero_inf_nan_preserve = false;
    bool support_fp32_signed_zero_inf_nan_preserve = false;
    bool support_fp64_signed_zero_inf_nan_preserve = false;
    bool supports_image_load_store_lod = false;
    bool supports_native_gcn = false;
    bool supports_trinary_minmax = false;
    bool supports_buffer_fp32_atomic_min_max = false;
    bool supports_image_fp32_atomic_min_max = false;
    bool supports_buffer_int64_atomics = false;
    bool supports_shared_int64_atomics = false;
    bool supports_workgroup_explicit_memory_layout = false;
    bool supports_explicit_vertex_parameter = false;
    bool supports_fragment_barycentric = false;
    bool supports_subgroup_clock = false;
    // Buffers 0-15 take a 32-bit offset and a size from the push data (its 256-byte layout), so a
    // binding may hold more than the buffer and stay the same from draw to draw.
    bool buffer_windows = false;
    uint8_t reserved[1] = {}; // never set
    bool barycentric_on_nvidia = false;
    bool interp_int_fix = false;
    bool needs_workgroup_barriers = false;
    bool needs_buffer_offsets = false;
    bool is_driver_28 = false;
    bool is_nvidia = false;
    bool supports_stencil_export = false;
    uint8_t reserved_end = 0; // the stored bytes are compared whole
};

static_assert(std::is_trivially_copyable_v<Profile>);
static_assert(sizeof(Profile) == 68);
static_assert(offsetof(Profile, max_shared_memory_size) == 8);
static_assert(offsetof(Profile, max_geometry_total_output_components) == 24);
static_assert(offsetof(Profile, supports_int8) == 28);
static_assert(offsetof(Profile, supports_float64) == 32);
static_assert(offsetof(Profile, independent_denorm) == 33);
static_assert(offsetof(Profile, support_fp16_denorm_preserve) == 35);
static_assert(offsetof(Profile, support_fp32_denorm_preserve) == 38);
static_assert(offsetof(Profile, support_fp64_round_to_zero) == 43);
static_assert(offsetof(Profile, support_fp16_signed_zero_inf_nan_preserve) == 44);
static_assert(offsetof(Profile, supports_image_load_store_lod) == 47);
static_assert(offsetof(Profile, supports_buffer_fp32_atomic_min_max) == 50);
static_assert(offsetof(Profile, supports_buffer_int64_atomics) == 52);
static_assert(offsetof(Profile, supports_workgroup_explicit_memory_layout) == 54);
static_assert(offsetof(Profile, supports_subgroup_clock) == 57);
static_assert(offsetof(Profile, buffer_windows) == 58);
static_assert(offsetof(Profile, barycentric_on_nvidia) == 60);
static_assert(offsetof(Profile, needs_buffer_offsets) == 63);
static_assert(offsetof(Profile, is_driver_28) == 64);
static_assert(offsetof(Profile, supports_stencil_export) == 66);
static_assert(offsetof(Profile, reserved_end) == 67);

// The facts of the host device that the profile is made of, as the Vulkan device layer knows
// them (features and properties, and whether each extension is enabled). That layer fills it;
// a flag that needs an extension and a feature is set only when both are there.
struct HostDeviceFacts {
    uint32_t max_viewport_dimensions[2] = {};
    uint32_t max_compute_shared_memory_size = 0;
    uint32_t subgroup_size = 0;
    uint32_t max_geometry_total_output_components = 0;
    uint64_t min_storage_buffer_offset_alignment = 0;
    uint32_t max_push_constants_size = 0;
    uint32_t driver_id = 0; // VkDriverId
    bool shader_int8 = false;
    bool shader_int16 = false;
    bool shader_int64 = false;
    bool shader_float16 = false;
    bool shader_float64 = false;
    bool shader_buffer_int64_atomics = false;
    bool shader_shared_int64_atomics = false;
    bool denorm_behavior_independent = false; // not NONE
    bool rounding_mode_independent = false;   // not NONE
    // Denormal preserve, flush to zero and round to zero, for 16, 32 and 64 bits.
    bool denorm_preserve[3] = {};
    bool denorm_flush_to_zero[3] = {};
    bool rounding_mode_rtz[3] = {};
    bool signed_zero_inf_nan_preserve[3] = {};
    bool image_load_store_lod = false;       // VK_AMD_shader_image_load_store_lod
    bool gcn_shader = false;                 // VK_AMD_gcn_shader
    bool trinary_minmax = false;             // VK_AMD_shader_trinary_minmax
    bool buffer_float32_atomic_min_max = false; // VK_EXT_shader_atomic_float2 and the feature
    bool image_float32_atomic_min_max = false;
    bool workgroup_memory_explicit_layout_16bit = false; // extension and the 16-bit feature
    bool explicit_vertex_parameter = false;  // VK_AMD_shader_explicit_vertex_parameter
    bool fragment_shader_barycentric = false; // VK_KHR_fragment_shader_barycentric
    bool shader_subgroup_clock = false;      // VK_KHR_shader_clock and the feature
    bool stencil_export = false;             // VK_EXT_shader_stencil_export
};

inline constexpr uint32_t kDriverIdNvidiaProprietary = 4;
inline constexpr uint32_t kDriverId28 = 28;

// interp_int_fix_env: the value of DUSKREND_INTERP_INT_FIX, null when unset.
Profile MakeProfile(const HostDeviceFacts& facts, uint32_t dma_page_bits,
                    const char* interp_int_fix_env);
// The same, reading DUSKREND_INTERP_INT_FIX from the environment.
Profile MakeProfile(const HostDeviceFacts& facts, uint32_t dma_page_bits);

} // namespace Shader

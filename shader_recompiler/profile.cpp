/*
 * Turns the facts the Vulkan device layer reports about the host into the fixed-layout profile
 * that shader translation is handed. Most facts are copied straight across; the rest are
 * workaround flags derived from the driver id, a limit, or a pair of facts. The two-argument
 * overload only fetches an environment override and passes it to the other, so the result there
 * depends on the arguments alone.
 */
#include "shader_recompiler/profile.h"

#include "shader_recompiler/backend/bindings.h"

#include <cstdlib>

namespace Shader {

Profile MakeProfile(const HostDeviceFacts& facts, uint32_t dma_page_bits,
                    const char* interp_int_fix_env) {
    const bool nvidia = facts.driver_id == kDriverIdNvidiaProprietary;
    const bool driver_28 = facts.driver_id == kDriverId28;
    // The defaults matter: spirv_version and the reserved bytes are not assigned below, and the
    // profile is stored and compared as raw bytes.
    Profile p;
    p.max_viewport_width = facts.max_viewport_dimensions[0];
    p.max_viewport_height = facts.max_viewport_dimensions[1];
    p.max_shared_memory_size = facts.max_compute_shared_memory_size;
    p.subgroup_size = facts.subgroup_size;
    p.dma_page_bits = dma_page_bits;
    p.max_geometry_total_output_components = facts.max_geometry_total_output_components;
    p.supports_int8 = facts.shader_int8;
    p.supports_int16 = facts.shader_int16;
    p.supports_int64 = facts.shader_int64;
    p.supports_float16 = facts.shader_float16;
    p.supports_float64 = facts.shader_float64;
    p.independent_denorm = facts.denorm_behavior_independent;
    p.independent_rounding = facts.rounding_mode_independent;
    // Index 0 is 16-bit, 1 is 32-bit and 2 is 64-bit in each of these arrays.
    p.support_fp16_denorm_preserve = facts.denorm_preserve[0];
    p.support_fp16_denorm_flush = facts.denorm_flush_to_zero[0];
    p.support_fp16_round_to_zero = facts.rounding_mode_rtz[0];
    p.support_fp32_denorm_preserve = facts.denorm_preserve[1];
    p.support_fp32_denorm_flush = facts.denorm_flush_to_zero[1];
    p.support_fp32_round_to_zero = facts.rounding_mode_rtz[1];
    p.support_fp64_denorm_preserve = facts.denorm_preserve[2];
    p.support_fp64_denorm_flush = facts.denorm_flush_to_zero[2];
    p.support_fp64_round_to_zero = facts.rounding_mode_rtz[2];
    p.support_fp16_signed_zero_inf_nan_preserve = facts.signed_zero_inf_nan_preserve[0];
    p.support_fp32_signed_zero_inf_nan_preserve = facts.signed_zero_inf_nan_preserve[1];
    p.support_fp64_signed_zero_inf_nan_preserve = facts.signed_zero_inf_nan_preserve[2];
    p.supports_image_load_store_lod = facts.image_load_store_lod;
    p.supports_native_gcn = facts.gcn_shader;
    // The trinary helpers are only used together with the GCN ones.
    p.supports_trinary_minmax = facts.trinary_minmax && facts.gcn_shader;
    p.supports_buffer_fp32_atomic_min_max = facts.buffer_float32_atomic_min_max;
    p.supports_image_fp32_atomic_min_max = facts.image_float32_atomic_min_max;
    p.supports_buffer_int64_atomics = facts.shader_buffer_int64_atomics;
    p.supports_shared_int64_atomics = facts.shader_shared_int64_atomics;
    p.supports_workgroup_explicit_memory_layout = facts.workgroup_memory_explicit_layout_16bit;
    p.supports_explicit_vertex_parameter = facts.explicit_vertex_parameter;
    p.supports_fragment_barycentric = facts.fragment_shader_barycentric;
    p.supports_subgroup_clock = facts.shader_subgroup_clock;
    p.barycentric_on_nvidia = facts.fragment_shader_barycentric && nvidia;
    // A set variable wins over the driver check, and only its first character counts: "1" turns
    // the fix on, "0" or "true" turns it off, even on Nvidia. When it is unset, the fix is on just
    // for Nvidia without the barycentric extension.
    p.interp_int_fix = interp_int_fix_env ? interp_int_fix_env[0] == '1'
                                          : nvidia && !facts.fragment_shader_barycentric;
    p.needs_workgroup_barriers = nvidia || driver_28;
    // An alignment of 4 leaves this false; 16 makes it true.
    p.needs_buffer_offsets = facts.min_storage_buffer_offset_alignment > 4;
    p.buffer_windows = facts.max_push_constants_size >= kPushDataWideSize;
    p.is_driver_28 = driver_28;
    p.is_nvidia = nvidia;
    p.supports_stencil_export = facts.stencil_export;
    return p;
}

Profile MakeProfile(const HostDeviceFacts& facts, uint32_t dma_page_bits) {
    // getenv gives null for an unset variable, which selects the driver-based default.
    return MakeProfile(facts, dma_page_bits, std::getenv("DUSKREND_INTERP_INT_FIX"));
}

} // namespace Shader

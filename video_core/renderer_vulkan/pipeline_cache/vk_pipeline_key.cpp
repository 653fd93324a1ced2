/*
 * Turns the guest's registers into the key that identifies a graphics pipeline. RefreshGraphicsKey
 * clears the key, packs the fixed-function state, lets RefreshGraphicsStages look up the shaders,
 * and then settles write masks, blending and sample counts, which depend on what the pixel shader
 * exports. PrepareGraphicsKey wraps this for a draw-preparation worker and skips the rebuild when
 * the last key still holds. Registers, stage results and the key itself all travel in one
 * GraphicsKeyContext, which is reused from draw to draw.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"

#include <atomic>
#include <bit>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/backend/bindings.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"

namespace AmdGpu {

// Expects the data format as the guest wrote it; both callers in this file pass the raw one.
// Format32_32 with Unorm becomes Uint, while a narrower Unorm format passes through unchanged.
NumberFormat RemapNumberFormat(NumberFormat number, DataFormat data) {
    switch (number) {
    case NumberFormat::Unorm:
        switch (data) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberFormat::Uint;
        default:
            return number;
        }
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data == DataFormat::Format8 ? NumberFormat::Uint : number;
    default:
        return number;
    }
}

} // namespace AmdGpu

namespace Vulkan {

using namespace PipelineRegs;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using AmdGpu::RemapNumberFormat;
using Shader::HwStage;
using Shader::SwStage;

// Every byte counts here and in operator==, so a stray value in an unused field or in padding
// would make equal state miss its pipeline. RefreshGraphicsKey's memset is what keeps those bytes
// equal.
uint64_t GraphicsPipelineKey::Hash() const {
    return XXH3_64bits(this, sizeof(*this));
}

uint64_t ProgramLookupState::NextGraphicsKeySerial() {
    static std::atomic<uint64_t> serial{0};
    // Relaxed order is enough because only uniqueness matters, not the order seen by other
    // threads. Adding one makes the first serial 1, so the default of 0 never names a built key.
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// Folds three packed layouts onto their reversed-order names, so either spelling yields the same
// data bits in the key.
DataFormat RemapDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    default:
        return format;
    }
}

// A colour target takes part when it has a base, a format and a non-empty target mask.
bool TargetCounts(const AmdGpu::Liverpool::Regs& regs, uint32_t n) {
    const AmdGpu::ColorBuffer& cb = regs.color_buffer(n);
    // Each target owns four mask bits: for n = 2 the test reads bits 8 to 11.
    return cb.base != 0 && Bits(cb.info, 2, 5) != 0 && Bits(regs[CB_TARGET_MASK], 4 * n, 4) != 0;
}

uint32_t PackSwizzle(const AmdGpu::ColorBuffer& cb) {
    const auto selects = cb.Swizzle();
    uint32_t packed = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        // Selects of 4, 5, 6 and 7 pack to 0x07060504; the write-mask loop in RefreshGraphicsKey
        // takes them apart again byte by byte.
        packed |= uint32_t{static_cast<uint8_t>(selects[c])} << (8 * c);
    }
    return packed;
}

// Runs before the pixel shader's exports are known, so it considers every target slot. Skipped
// slots stay zero from the memset, and RefreshGraphicsKey later clears those below the attachment
// count that the shader does not export.
void FillColorTargets(const AmdGpu::Liverpool::Regs& regs, GraphicsPipelineKey& key) {
    const uint32_t col_format = regs[SPI_SHADER_COL_FORMAT];
    for (uint32_t n = 0; n < AmdGpu::Liverpool::NumColorTargets; ++n) {
        if (!TargetCounts(regs, n)) {
            continue;
        }
        const AmdGpu::ColorBuffer& cb = regs.color_buffer(n);
        const DataFormat raw_data = cb.GetDataFmt();
        const NumberFormat raw_number = cb.GetNumberFmt(); // 6 read as Srgb
        const uint32_t data = static_cast<uint32_t>(RemapDataFormat(raw_data));
        // The number remap and the conversion both start from the raw pair, because remapping
        // loses information: Uscaled and Uint come out as the same number.
        const uint32_t number = static_cast<uint32_t>(RemapNumberFormat(raw_number, raw_data));
        // Number types 0-7 with 6 as Srgb: never the SnormNz row that stops.
        const uint32_t conversion = AmdGpu::MapNumberConversion(raw_number, raw_data);
        // Data 10, number 0, conversion 0 and export format 4 give 10 | 4 << 13, which is 0x800A.
        // The masks keep an oversized value from spilling into its neighbour.
        key.color_targets[n].format = (data & 0x3F) | (number & 0xF) << 6 |
                                      (conversion & 7) << 10 |
                                      Bits(col_format, 4 * n, 4) << 13;
        key.color_targets[n].swizzle = PackSwizzle(cb);
    }
}

// Pairs the hardware stage whose registers hold a program with the logical slot it fills. The two
// vary independently: HwStage::Vertex runs the vertex shader in a plain draw but the evaluation
// shader under tessellation.
struct StageStep {
    HwStage hw;
    SwStage slot;
};

// One stage lookup; false when the stage is disabled, has no program or is unavailable.
bool LookupStage(GraphicsKeyContext& context, HwStage hw, SwStage sw,
                 Shader::Backend::Bindings& bindings) {
    const AmdGpu::Liverpool::Regs& regs = *context.regs;
    const uint32_t slot = static_cast<uint32_t>(sw);
    // Cleared ahead of the early returns, so a stage that is off or not found leaves no hash
    // behind.
    context.key.stage_hashes[slot] = 0;
    const uint64_t address = ProgramAddress(regs, hw);
    // A stage that is off returns false without setting stage_unavailable. Callers rely on the
    // difference: an absent pixel shader is acceptable, one that cannot be found is not.
    if (!IsStageEnabled(regs[VGT_SHADER_STAGES_EN], hw) || address == 0) {
        return false;
    }
    ASSERT_MSG(context.programs, "graphics key context without a program source");
    const std::optional<BinaryInfo> binary = context.programs->FindBinaryInfo(address);
    if (!binary) {
        context.stage_unavailable = 1;
        return false;
    }
    Shader::ShaderParams params;
    params.user_data = &regs.reg_array[RegsOf(hw).user_data];
    // The guest address is used directly as a host pointer, so the program must be readable at
    // that address for length_words words. The span does not copy them.
    params.code = std::span(reinterpret_cast<const uint32_t*>(address), binary->length_words);
    params.hash = binary->hash;
    // One bindings object is passed by reference through all lookups of a draw, so whatever a
    // stage leaves in it is seen by the next one. Keep the order of lookups stable.
    StageLookupResult result = context.programs->GetProgram(context, hw, slot, params, bindings);
    context.infos[slot] = result.info;
    context.modules[slot] = result.module;
    context.key.stage_hashes[slot] = result.stage_hash;
    // Overwritten only when this stage brings one, so a later stage without a fetch shader does
    // not erase an earlier find.
    if (result.fetch_shader) {
        context.fetch_shader = std::move(result.fetch_shader);
    }
    if (!result.info) {
        context.stage_unavailable = 1;
        return false;
    }
    return true;
}

// Needs a vertex info and a fetch shader in the context; RefreshGraphicsStages checks both before
// calling.
void FillVertexFormats(GraphicsKeyContext& context) {
    const Shader::Info& info = *context.infos[static_cast<uint32_t>(SwStage::Vertex)];
    const auto& attributes = context.fetch_shader->attributes;
    for (uint32_t i = 0; i < attributes.size(); ++i) {
        ASSERT_MSG(i < kMaxVertexFormats, "Vertex attribute binding count exceeded limit: {} >= {}",
                   i, kMaxVertexFormats);
        const std::array<uint32_t, 4> sharp = Shader::GetSharp(attributes[i], info);
        // A fourth word of 0x57000 splits into data format 10 and number format 7.
        const auto raw_data = static_cast<DataFormat>(Bits(sharp[3], 15, 4));
        const auto raw_number = static_cast<NumberFormat>(Bits(sharp[3], 12, 3));
        const DataFormat data = RemapDataFormat(raw_data);
        const NumberFormat number = RemapNumberFormat(raw_number, raw_data);
        // A worker reads the V# ahead of the draw: a pair without a host format is left
        // undefined there (the draw itself stops on it), never stopping the process early.
        context.key.vertex_formats[i] = static_cast<uint32_t>(
            context.lookup_state ? LiverpoolToVK::LookupSurfaceFormat(data, number)
                                 : LiverpoolToVK::SurfaceFormat(data, number));
    }
}

} // namespace

// Looks up the pixel stage first, then the stages the register combination calls for. False with
// stage_unavailable still 0 means the combination is unsupported or a required stage is off.
bool RefreshGraphicsStages(const PipelineDeviceFacts& device, GraphicsKeyContext& context) {
    const AmdGpu::Liverpool::Regs& regs = *context.regs;
    GraphicsPipelineKey& key = context.key;
    // The context outlives a draw, so the previous draw's results must go first; LookupStage does
    // not clear infos or modules for a stage that is off.
    context.fetch_shader.reset();
    context.stage_unavailable = 0;
    context.infos = {};
    context.modules = {};
    Shader::Backend::Bindings bindings{};

    LookupStage(context, HwStage::Pixel, SwStage::Fragment, bindings);
    if (context.stage_unavailable) {
        return false;
    }
    const Shader::Info* fragment = context.infos[static_cast<uint32_t>(SwStage::Fragment)];
    key.color_output_mask = fragment ? fragment->exported_targets : 0;
    // This is the highest exported target plus one, not the number of exports: a mask of 0b101
    // gives 3, with a hole at slot 1.
    key.color_attachment_count = static_cast<uint32_t>(std::bit_width(key.color_output_mask));

    const uint32_t stages = regs[VGT_SHADER_STAGES_EN];
    const auto geometry_usable = [&] {
        if (!device.geometry_shaders) {
            LOG_WARNING("Render.Vulkan", "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (Bits(regs[VGT_GS_MODE], 21, 2) != 0 || regs[VGT_STRMOUT_CONFIG] != 0) {
            LOG_WARNING("Render.Vulkan", "Geometry shader features unsupported, skipping");
            return false;
        }
        return true;
    };
    // Stops at the first failure and treats a disabled stage as one, unlike the pixel lookup
    // above, because these combinations need all their stages.
    const auto run = [&](std::initializer_list<StageStep> steps) {
        for (const StageStep& step : steps) {
            if (!LookupStage(context, step.hw, step.slot, bindings)) {
                return false;
            }
        }
        return true;
    };
    // The whole register value is matched, so a known combination with any extra bit set ends in
    // the default case.
    switch (stages) {
    case 0x00:
        LookupStage(context, HwStage::Vertex, SwStage::Vertex, bindings);
        if (context.stage_unavailable) {
            return false;
        }
        break;
    case 0x45:
        if (!device.tessellation_shaders ||
            !run({{HwStage::Hull, SwStage::TessellationControl},
                  {HwStage::Vertex, SwStage::TessellationEval},
                  {HwStage::Local, SwStage::Vertex}})) {
            return false;
        }
        break;
    case 0xAD:
        // Device support is tested first, and short-circuiting means no program is looked up on a
        // device that cannot run the draw.
        if (!device.tessellation_shaders || !geometry_usable() ||
            !run({{HwStage::Hull, SwStage::TessellationControl},
                  {HwStage::Export, SwStage::TessellationEval},
                  {HwStage::Local, SwStage::Vertex},
                  {HwStage::Geometry, SwStage::Geometry}})) {
            return false;
        }
        break;
    case 0xB0:
        if (!geometry_usable() || !run({{HwStage::Export, SwStage::Vertex},
                                        {HwStage::Geometry, SwStage::Geometry}})) {
            return false;
        }
        break;
    default:
        LOG_WARNING("Render.Vulkan", "unimplemented shader stage {}", stages);
        return false;
    }

    // With dynamic vertex input the formats stay zero, so draws that differ only in vertex formats
    // share a key. The info test matters for a plain draw whose vertex stage is off, which gets
    // here with a null info.
    if (context.infos[static_cast<uint32_t>(SwStage::Vertex)] && context.fetch_shader &&
        !device.vertex_input_dynamic_state) {
        FillVertexFormats(context);
    }
    return true;
}

bool RefreshGraphicsKey(const PipelineDeviceFacts& device, GraphicsKeyContext& context) {
    const AmdGpu::Liverpool::Regs& regs = *context.regs;
    GraphicsPipelineKey& key = context.key;
    // A memset rather than an assignment, since the key is hashed and compared as raw bytes and
    // assignment need not clear padding.
    std::memset(static_cast<void*>(&key), 0, sizeof(key));

    const bool depth_used = GetDepthStencilUsage(regs).attachment_used;
    const uint32_t z_info = regs[DB_Z_INFO];
    if (depth_used) {
        // A zero read base counts as no depth, whatever format the register still holds; stencil
        // is treated alike.
        const uint32_t depth_format = regs[DB_Z_READ_BASE] != 0 ? Bits(z_info, 0, 2) : 0;
        const uint32_t stencil_format =
            regs[DB_STENCIL_READ_BASE] != 0 ? Bits(regs[DB_STENCIL_INFO], 0, 1) : 0;
        key.depth_word = depth_format | stencil_format << 2;
    }
    // The register bit is inverted: clear means clamping is on. It is set even when no depth
    // attachment is used.
    key.depth_word |= (Bits(regs[DB_RENDER_OVERRIDE], 16, 1) ^ 1) << 3;

    const uint32_t clip = regs[PA_CL_CLIP_CNTL];
    const uint32_t mode = regs[PA_SU_SC_MODE_CNTL];
    // Either of the two bits being set turns depth clipping off.
    const uint32_t depth_clip = (Bits(clip, 26, 1) | Bits(clip, 27, 1)) ^ 1;
    const uint32_t polygon = Bits(mode, 3, 2) != 0 ? Bits(mode, 5, 2) : 2;
    // Primitive 4, polygon mode 2 and depth clip on, with the rest zero, give 4 | 64 | 512, which
    // is 0x244.
    key.raster_word = Bits(regs[VGT_PRIMITIVE_TYPE], 0, 5) | polygon << 5 |
                      Bits(clip, 19, 1) << 7 | Bits(mode, 19, 1) << 8 | depth_clip << 9;

    const uint32_t stages = regs[VGT_SHADER_STAGES_EN];
    // Read only when the tessellation bit is set, so a leftover register value does not split the
    // keys of other draws.
    key.patch_control_points = Bits(stages, 2, 1) ? Bits(regs[VGT_LS_HS_CONFIG], 8, 6) : 0;
    const uint32_t color_control = regs[CB_COLOR_CONTROL];
    key.logic_op = Bits(color_control, 16, 8);
    // The field is a base-two logarithm: 3 means 8 samples. Without a depth attachment the count
    // is 1.
    const uint32_t depth_samples =
        !depth_used || device.guest_msaa_off ? 1 : 1u << Bits(z_info, 2, 2);
    key.depth_samples = static_cast<uint8_t>(depth_samples);
    key.max_samples = key.depth_samples;
    key.cb_shader_mask = regs[CB_SHADER_MASK];

    const bool color_on = Bits(color_control, 4, 3) != 0;
    if (color_on) {
        FillColorTargets(regs, key);
    }

    // Has to come before the colour loop below, which needs the output mask and attachment count
    // it fills in.
    if (!RefreshGraphicsStages(device, context)) {
        return false;
    }

    if (!color_on || key.color_attachment_count == 0) {
        return true;
    }
    const uint32_t target_mask = regs[CB_TARGET_MASK];
    bool counted = false;
    bool all_equal = true;
    uint32_t first_samples = 0;
    for (uint32_t n = 0; n < key.color_attachment_count; ++n) {
        if (!TargetCounts(regs, n)) {
            continue;
        }
        // The target is bound but the shader never writes it, so its format is dropped to keep it
        // from producing a separate key.
        if (((key.color_output_mask >> n) & 1) == 0) {
            key.color_targets[n] = {};
            continue;
        }
        const AmdGpu::ColorBuffer& cb = regs.color_buffer(n);
        const uint32_t blend = regs[CB_BLEND0_CONTROL + n];
        // A disabled blend leaves the control at zero, so stale blend factors do not make
        // otherwise equal draws differ.
        if (Bits(blend, 30, 1) && !Bits(cb.info, 16, 1)) {
            key.blend_controls[n] = blend;
        }
        const uint32_t nibble = Bits(target_mask, 4 * n, 4);
        const uint32_t swizzle = key.color_targets[n].swizzle;
        uint32_t mask = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            if (((nibble >> c) & 1) == 0) {
                continue;
            }
            const uint32_t select = Bits(swizzle, 8 * c, 8);
            // The guest mask is moved to the component the swizzle selects: with a first select of
            // 6, mask bit 0 becomes bit 2. Selects below 4 name no component, so the bit stays
            // where it is.
            mask |= 1u << (select >= 4 ? (select - 4) & 3 : c);
        }
        key.write_masks[n] = mask;
        const uint32_t samples = device.guest_msaa_off ? 1 : 1u << Bits(cb.attrib, 15, 2);
        key.color_samples[n] = static_cast<uint8_t>(samples);
        key.max_samples = std::max<uint8_t>(key.max_samples, static_cast<uint8_t>(samples));
        if (!counted) {
            first_samples = samples;
            counted = true;
        } else if (samples != first_samples) {
            all_equal = false;
        }
    }
    if (!counted) {
        return true;
    }
    const auto set_all = [&key](uint8_t samples) {
        key.color_samples.fill(samples);
        key.max_samples = samples;
    };
    // Without AMD mixed samples, differing colour counts all fall back to the depth count. Equal
    // colour counts that disagree with depth, say 4 against 1, are kept if either vendor extension
    // is there and otherwise become 1. The fallback fills all eight slots, including unused ones.
    if (!all_equal) {
        if (!device.amd_mixed_attachment_samples) {
            set_all(key.depth_samples);
        }
    } else if (depth_used && first_samples != key.depth_samples &&
               !device.nv_framebuffer_mixed_samples && !device.amd_mixed_attachment_samples) {
        set_all(key.depth_samples);
    }
    return true;
}

// Tries the kept key first and rebuilds only when registers or stage facts changed. Without a
// lookup state it always builds in full.
bool PrepareGraphicsKey(const PipelineDeviceFacts& device, GraphicsKeyContext& context) {
    ProgramLookupState* const state = context.lookup_state;
    if (Bits((*context.regs)[VGT_SHADER_STAGES_EN], 2, 1)) {
        // The written blocks are forgotten after this draw: the kept registers would no longer
        // be known to read as the kept key's.
        if (state && state->written) {
            state->key_kept = false;
        }
        return false;
    }
    const AmdGpu::Liverpool::Regs& regs = *context.regs;
    // The last key, its stages and fetch shader stay as they are: the registers it reads and
    // the facts its stages' specialisations read are the same.
    if (state && state->key_kept &&
        state->last_registers.SameRegisters(regs, context.indirect_params, state->written) &&
        context.programs &&
        context.programs->KeepWorkerStages(context)) {
        return true;
    }
    if (state) {
        // Must precede the rebuild: it drops key_kept, so a rebuild that fails part way cannot be
        // reused by the next draw, and resets the missing flag tested below.
        state->BeginKey();
    }
    if (!RefreshGraphicsKey(device, context)) {
        return false;
    }
    if (state && state->missing) {
        return false;
    }
    // Only plain vertex-and-pixel keys are kept, and only when the key holds no V# formats.
    if (state && regs[VGT_SHADER_STAGES_EN] == 0 && device.vertex_input_dynamic_state) {
        // Reached only after a complete build, so the stored registers always belong to the key
        // now in the context.
        state->last_registers.Store(regs, context.indirect_params, nullptr, {}, 0);
        state->key_kept = true;
    }
    return true;
}

} // namespace Vulkan

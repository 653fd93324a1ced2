// EXP: colour exports to render targets, the depth export, position and parameter exports.
#include "shader_recompiler/frontend/translate/export.h"

#include <array>
#include <optional>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader {

namespace {

struct ExpControl {
    uint32_t enable;
    uint32_t target;
    bool compressed;
    bool valid_mask;
};

// Bits 0-3 are the enable mask, 4-9 the target, 10 the compressed flag and 12 the valid mask; bit
// 11 is not read. For example, 0x180F gives enable 0xF, target 0, not compressed, valid mask set.
ExpControl DecodeExpControl(uint64_t control) {
    return {static_cast<uint32_t>(control & 0xF), static_cast<uint32_t>((control >> 4) & 0x3F),
            ((control >> 10) & 1) != 0, ((control >> 12) & 1) != 0};
}

// EXP sources are always VGPRs.
IR::VectorReg ExpVsrcReg(const GcnInstruction& inst, uint32_t i) {
    return IR::VectorReg{inst.src[i].code};
}

// The array order is the kind number, so an entry may not be moved; a kind past the table gives
// "Unknown" instead of reading out of range.
std::string_view OutputKindName(uint32_t kind) {
    static constexpr std::array<std::string_view, 7> kNames{
        "None", "PointSize", "EdgeFlag", "KillFlag", "GsCutFlag", "RenderTargetIndex",
        "ViewportIndex"};
    return kind < kNames.size() ? kNames[kind] : "Unknown";
}

// The exported components (x, y, z, w) of an EXP, each present only when produced.
struct ExportValues {
    // An element is meaningful only where its bit in mask is set, so readers must test the mask
    // first.
    std::array<IR::F32, 4> value;
    uint32_t mask = 0;
};

// Gathers the exported components from the source VGPRs. A compressed export packs two components
// into each of the first two sources, an uncompressed one holds one per source. An export format
// with no unpacking leaves the mask at 0, so the callers write nothing.
ExportValues ReadExport(Translator& t, const GcnInstruction& inst, uint32_t enable,
                        uint32_t export_format, bool compressed, bool depth) {
    ExportValues out;
    if (compressed) {
        const std::optional<AmdGpu::NumberFormat> format = NumberFormatCompressed(export_format);
        if (!format) {
            LOG_WARNING("Render.Recompiler",
                        "Unimplemented compressed export format {}: the export is not written",
                        export_format);
            return out;
        }
        for (uint32_t half = 0; half < 2; ++half) {
            // Only the low bit of each enable pair is tested: bit 0 for x and y, bit 2 for z and
            // w. Enable 0xC therefore skips src[0] and unpacks src[1] into elements 2 and 3,
            // giving mask 0xC.
            if (!((enable >> (2 * half)) & 1)) {
                continue;
            }
            const IR::Value pair =
                t.ir.Unpack2x16(*format, t.ir.GetVectorReg(ExpVsrcReg(inst, half)));
            out.value[2 * half] = IR::F32{t.ir.CompositeExtract(pair, 0)};
            out.mask |= 1u << (2 * half);
            if (!(depth && half == 1)) { // the depth export uses only z of the second pair
                out.value[2 * half + 1] = IR::F32{t.ir.CompositeExtract(pair, 1)};
                out.mask |= 2u << (2 * half);
            }
        }
        return out;
    }
    // The trim to four bits keeps the mask within the value array, as format 9 lets eight enable
    // bits through.
    out.mask = MaskFromExportFormat(enable, export_format) & 0xF;
    for (uint32_t i = 0; i < 4; ++i) {
        if ((out.mask >> i) & 1) {
            out.value[i] = t.ir.GetVectorReg<IR::F32>(ExpVsrcReg(inst, i));
        }
    }
    return out;
}

} // namespace

// Intersects the enable bits with the components the format holds, so a component must be both
// enabled and part of the format to be written.
uint32_t MaskFromExportFormat(uint32_t enable, uint32_t export_format) {
    switch (export_format) {
    case 1: return enable & 1;
    case 2: return enable & 3;
    // The mask 9 is bits 0 and 3, so this format keeps x and w: enable 0xF gives 0x9, and enable
    // 0x6 gives nothing.
    case 3: return enable & 9;
    case 9: return enable & 0xFF;
    default:
        // A reserved or 16-bit format with an uncompressed export: nothing the runtime can store.
        LOG_WARNING("Render.Recompiler",
                    "Unimplemented uncompressed export format {}: the export is not written",
                    export_format);
        return 0;
    }
}

// An empty result makes ReadExport log the format and return no components.
std::optional<AmdGpu::NumberFormat> NumberFormatCompressed(uint32_t export_format) {
    switch (export_format) {
    case 4: return AmdGpu::NumberFormat::Float;
    case 5: return AmdGpu::NumberFormat::Unorm;
    case 6: return AmdGpu::NumberFormat::Snorm;
    case 7: return AmdGpu::NumberFormat::Uint;
    case 8: return AmdGpu::NumberFormat::Sint;
    default: return std::nullopt;
    }
}

// Position0 is written straight through. The other position vectors have no fixed meaning: the map
// gives a kind for each of their components, and that kind picks the built-in output and its
// index.
void ExportPosition(IR::IREmitter& ir, const VertexOutputMap& map, bool tess_emulated,
                    IR::Attribute target, uint32_t component, const IR::F32& value) {
    if (target == IR::Attribute::Position0) {
        ir.SetAttribute(target, value, component);
        return;
    }
    // The map starts at Position1, so Position1 is row 0 and Position3 is row 2. Position0 must
    // have returned before this, or the unsigned subtraction would wrap.
    const uint32_t vector = static_cast<uint32_t>(target) -
                            static_cast<uint32_t>(IR::Attribute::Position1);
    const uint32_t kind = static_cast<uint32_t>(map[vector][component]);
    // Only point size, render target index and viewport index are dropped here; cull and clip
    // distances still go through under tessellation emulation.
    if (tess_emulated && (kind == 1 || kind == 5 || kind == 6)) {
        LOG_WARNING("Render",
                    "{} is exported in vertex shader but tessellation-based primitive emulation "
                    "is active. Not implemented yet.",
                    OutputKindName(kind));
        return;
    }
    switch (kind) {
    case 0:
        LOG_WARNING("Render.Recompiler", "The {} component of {} isn't mapped, skipping",
                    "xyzw"[component], IR::NameOf(target));
        return;
    case 1: ir.SetAttribute(IR::Attribute::PointSize, value, 0); return;
    case 5: ir.SetAttribute(IR::Attribute::RenderTargetIndex, value, 0); return;
    case 6: ir.SetAttribute(IR::Attribute::ViewportIndex, value, 0); return;
    default: break;
    }
    // Kinds 7-14 are cull distances 0-7 and kinds 15-22 are clip distances 0-7, so kind 17 writes
    // clip distance 2. Kinds 2, 3 and 4 have no case and end in the unreachable branch.
    if (kind >= 7 && kind <= 14) {
        ir.SetAttribute(IR::Attribute::CullDistance, value, kind - 7);
    } else if (kind >= 15 && kind <= 22) {
        ir.SetAttribute(IR::Attribute::ClipDistance, value, kind - 15);
    } else {
        UNREACHABLE_MSG("Unhandled output {} on attribute {}", kind, IR::NameOf(target));
    }
}

// Checks the target against the stage, applies the valid mask, then hands the export to the colour
// or depth path or writes a position or parameter itself. The order matters, since each later step
// relies on the targets already ruled out.
void Translator::EmitExport(const GcnInstruction& inst) {
    const ExpControl exp = DecodeExpControl(inst.control);
    // Colour and depth come only from pixel shaders, positions and parameters only from vertex
    // (VS) stages; other target numbers name nothing, and other stages have no export outputs
    // (a compute stage's EXP reached the module builder with no variable). Such an EXP has no
    // output to write.
    const bool pixel = info.hw_stage == HwStage::Pixel;
    const bool exports = pixel || info.hw_stage == HwStage::Vertex;
    // A pixel stage may use targets 0-9, a vertex stage 9, 12-15 and 32 upwards. Targets 10, 11
    // and 16-31 are refused for both.
    const bool valid_target = exports && (exp.target <= 9 ? (pixel || exp.target == 9)
                                          : (exp.target >= 12 && exp.target <= 15) ||
                                                  exp.target >= 32
                                              ? !pixel
                                              : false);
    if (!valid_target) {
        LogMissingOpcode(inst);
        return;
    }
    // Lanes switched off in EXEC are discarded here, ahead of the target dispatch, so that an
    // export to the null target still discards them.
    if (pixel && exp.valid_mask) {
        ir.DiscardCond(ir.LogicalNot(ir.GetExec()));
    }
    if (exp.target <= 7) {
        ExportRenderTarget(inst);
        return;
    }
    if (exp.target == 8) {
        ExportDepth(inst);
        return;
    }
    if (exp.target == 9) {
        return; // the null target only carries DONE and the valid mask
    }
    if (exp.compressed) {
        UNREACHABLE_MSG("Compressed exports only supported for render targets");
    }
    // The cast needs the attribute enum to use the same numbers as the hardware targets, for
    // positions and parameters alike.
    const auto target = static_cast<IR::Attribute>(exp.target);
    const bool is_position = exp.target >= 12 && exp.target <= 15;
    const bool tess_emulated =
        info.sw_stage == SwStage::Vertex && runtime_info.vs_info.tess_emulated_primitive != 0;
    // Component i comes from source i even when lower components are disabled: enable 0x4 reads
    // src[2] and writes component 2.
    for (uint32_t i = 0; i < 4; ++i) {
        if (!((exp.enable >> i) & 1)) {
            continue;
        }
        const IR::F32 value = ir.GetVectorReg<IR::F32>(ExpVsrcReg(inst, i));
        if (is_position) {
            ExportPosition(ir, runtime_info.hw_vs_info.outputs, tess_emulated, target, i, value);
        } else {
            ir.SetAttribute(target, value, i);
        }
    }
}

// Writes one colour target, with each component converted and reordered by the record of its
// colour buffer. The target must be 0-7, which EmitExport has checked.
void Translator::ExportRenderTarget(const GcnInstruction& inst) {
    const ExpControl exp = DecodeExpControl(inst.control);
    const PixelRuntimeInfo& fs = runtime_info.fs_info;
    // The target is marked before the early return below, so it counts as exported even when no
    // component is written. Targets up to 7 fit the eight bits.
    info.exported_targets |= static_cast<uint8_t>(1u << exp.target);
    // With dual-source blending, target 1 is the second blend input of colour buffer 0, so it
    // takes that buffer's formats and swizzle.
    const PixelColorBuffer& record =
        fs.color_buffers[fs.dual_source_blend && exp.target == 1 ? 0 : exp.target];
    const uint32_t export_format = record.export_format();
    if (export_format == 0 || exp.enable == 0) {
        return;
    }
    const ExportValues values =
        ReadExport(*this, inst, exp.enable, export_format, exp.compressed, false);
    const uint32_t data = record.data_format();
    const uint32_t number = record.number_format();
    const bool bias = profile.is_driver_28 && (data == 1 || data == 3 || data == 10) &&
                      (number == 0 || number == 1 || number == 9);
    const auto conversion = static_cast<IR::NumberConversion>(record.number_conversion());
    const auto attribute = static_cast<IR::Attribute>(exp.target);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t swizzle = record.swizzle(i);
        // Selects 4-7 name exported components 0-3, and a select below 4 keeps the component's own
        // place. For example, select 6 on output 0 writes the exported z to x.
        const uint32_t source = swizzle < 4 ? i : swizzle - 4;
        // This also drops selects above 7, and it keeps values that ReadExport never filled from
        // being used.
        if (source > 3 || !((values.mask >> source) & 1)) {
            continue;
        }
        IR::F32 value = IR::ApplyWriteNumberConversion(ir, values.value[source], conversion);
        // The offset comes after the number conversion, so it shifts the value that is finally
        // written.
        if (bias) {
            value = IR::F32{ir.FPSub(value, ir.Imm32(7.843138e-6f))};
        }
        ir.SetAttribute(attribute, value, i);
    }
}

// Splits one export over up to three separate outputs, each a single value written to component 0
// of its own attribute.
void Translator::ExportDepth(const GcnInstruction& inst) {
    const ExpControl exp = DecodeExpControl(inst.control);
    const PixelRuntimeInfo& fs = runtime_info.fs_info;
    const uint32_t format = fs.depth_export_format;
    if (exp.enable == 0 || format == 0) {
        return;
    }
    // The depth-export mask is export-control bits 0-3: depth, stencil, sample mask, coverage.
    const uint32_t enable =
        exp.compressed ? exp.enable : exp.enable & fs.export_control & 0xF;
    // The depth flag stops a compressed export from unpacking the upper half of its second source,
    // so mask bit 3 stays clear there.
    const ExportValues values = ReadExport(*this, inst, enable, format, exp.compressed, true);
    // The fourth component goes nowhere.
    static constexpr std::array<IR::Attribute, 3> kTargets{
        IR::Attribute::Depth, IR::Attribute::StencilRef, IR::Attribute::SampleMask};
    for (uint32_t i = 0; i < 3; ++i) {
        if ((values.mask >> i) & 1) {
            ir.SetAttribute(kTargets[i], values.value[i], 0);
        }
    }
}

} // namespace Shader

// VINTRP: the fragment inputs. Normally the host interpolates and the P2 reads the result;
// with per-vertex values the shader does the arithmetic from the three vertices itself.
#include <array>
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

namespace {

// Channel is two bits, 0 to 3, and parameter six bits, 0 to 63. The decoder does not narrow
// parameter to the 32 that exist; EmitVectorInterpolation checks that before a handler uses it as
// an index.
struct InterpControl {
    uint32_t channel;
    uint32_t parameter;
};

// VINTRP operands are always VGPRs.
IR::VectorReg InterpVgpr(const GcnOperand& operand) {
    return IR::VectorReg{operand.code};
}

// For control 0xD00, the shift by 8 gives 13 and the mask leaves channel 1, while the shift by 10
// gives parameter 3.
InterpControl DecodeInterpControl(uint64_t control) {
    return {static_cast<uint32_t>((control >> 8) & 3),
            static_cast<uint32_t>((control >> 10) & 0x3F)};
}

// Kind and qualifier of a parameter interpolated with a barycentric input.
InterpolationInfo InterpolationOf(IR::Attribute bary) {
    // The first number separates perspective (1) from non-perspective (2) inputs; the second is 0,
    // or 5 for centroid and 6 for sample. The pull model shares the pair of plain smooth.
    switch (bary) {
    case IR::Attribute::BaryCoordSmooth: return {1, 0};
    case IR::Attribute::BaryCoordSmoothCentroid: return {1, 5};
    case IR::Attribute::BaryCoordSmoothSample: return {1, 6};
    case IR::Attribute::BaryCoordPullModel: return {1, 0};
    case IR::Attribute::BaryCoordNoPersp: return {2, 0};
    case IR::Attribute::BaryCoordNoPerspCentroid: return {2, 5};
    case IR::Attribute::BaryCoordNoPerspSample: return {2, 6};
    default: UNREACHABLE_MSG("Unhandled barycentric attribute {}", IR::NameOf(bary));
    }
}

// These continue the kinds 1 and 2 of InterpolationOf, for parameters that are not read through a
// barycentric input.
constexpr uint32_t kInterpKindPerVertex = 3;
constexpr uint32_t kInterpKindFlat = 4;

} // namespace

void Translator::EmitVectorInterpolation(const GcnInstruction& inst) {
    // Only pixel stages have parameters to interpolate.
    if (runtime_info.hw_stage != HwStage::Pixel) {
        UNREACHABLE_MSG("Shader {:#x}: interpolation in a {} stage", info.pgm_hash,
                        NameOf(runtime_info.hw_stage));
    }
    // Six bits name an attribute; a pixel stage has 32 parameters.
    const uint32_t parameter = DecodeInterpControl(inst.control).parameter;
    // The handlers index the pixel inputs and the interpolation table with this number and do not
    // test it again.
    ASSERT_MSG(parameter < 32, "Shader {:#x}: attribute {} is past the 32 parameters",
               info.pgm_hash, parameter);
    switch (inst.opcode) {
    case GcnOpcode::V_INTERP_P1_F32: return V_INTERP_P1_F32(inst);
    case GcnOpcode::V_INTERP_P2_F32: return V_INTERP_P2_F32(inst);
    case GcnOpcode::V_INTERP_MOV_F32: return V_INTERP_MOV_F32(inst);
    default: return LogMissingOpcode(inst);
    }
}

// Computes p0 + (p1 - p0) * i, the first half of the sum that V_INTERP_P2_F32 completes. With p0 =
// 2, p1 = 6 and i = 0.25 it leaves 3; if p2 = 10 and j = 0.5, P2 then adds 8 * 0.5 and gets 7.
void Translator::V_INTERP_P1_F32(const GcnInstruction& inst) {
    // Otherwise P2 loads the finished value by itself, so there is no partial sum to prepare.
    if (!profile.barycentric_on_nvidia) {
        return;
    }
    const InterpControl c = DecodeInterpControl(inst.control);
    const IR::Attribute attr = IR::Attribute::Param0 + static_cast<int>(c.parameter);
    const PixelInput& input = runtime_info.fs_info.inputs[c.parameter];
    // P2 tests the same condition and writes a constant without reading a partial sum. The two
    // tests have to stay alike.
    if (input.is_default != 0 && input.is_flat == 0) {
        return;
    }
    const IR::F32 p0 = ir.GetAttribute(attr, c.channel, 0);
    const IR::F32 p1 = ir.GetAttribute(attr, c.channel, 1);
    const IR::F32 i = ir.GetVectorReg<IR::F32>(InterpVgpr(inst.src[0]));
    ir.SetVectorReg(InterpVgpr(inst.dst[0]), IR::F32{ir.FPFma(IR::F32{ir.FPSub(p1, p0)}, i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInstruction& inst) {
    const InterpControl c = DecodeInterpControl(inst.control);
    const IR::Attribute attr = IR::Attribute::Param0 + static_cast<int>(c.parameter);
    const PixelInput& input = runtime_info.fs_info.inputs[c.parameter];
    if (input.is_default != 0 && input.is_flat == 0) {
        // The low two bits of default_value choose the row of defaults and the channel chooses the
        // component in it.
        ir.SetVectorReg(InterpVgpr(inst.dst[0]),
                        ir.Imm32(kPixelInputDefaults[input.default_value & 3][c.channel]));
        return;
    }
    ASSERT(input.is_flat == 0);
    if (profile.barycentric_on_nvidia) {
        const IR::F32 p0 = ir.GetAttribute(attr, c.channel, 0);
        const IR::F32 p2 = ir.GetAttribute(attr, c.channel, 2);
        const IR::F32 j = ir.GetVectorReg<IR::F32>(InterpVgpr(inst.src[0]));
        // The destination is an input too: it holds the partial sum from P1, so it must be read
        // before the write below.
        const IR::F32 partial = ir.GetVectorReg<IR::F32>(InterpVgpr(inst.dst[0]));
        const IR::F32 difference{ir.FPSub(p2, p0)};
        ir.SetVectorReg(InterpVgpr(inst.dst[0]), IR::F32{ir.FPFma(difference, j, partial)});
        // Only the kind changes here, whereas the host path below replaces the whole entry,
        // qualifier included.
        info.interpolation[c.parameter].kind = kInterpKindPerVertex;
        return;
    }
    // A j register outside the barycentric inputs holds none.
    const uint32_t vsrc = inst.src[0].code;
    // RenderTarget0 stands for "no barycentric" and ends in the unreachable default of
    // InterpolationOf.
    const IR::Attribute bary =
        vsrc < vgpr_to_interp.size() ? vgpr_to_interp[vsrc] : IR::Attribute::RenderTarget0;
    // The entry belongs to the parameter, not to a channel, so the last P2 translated for a
    // parameter decides it.
    info.interpolation[c.parameter] = InterpolationOf(bary);
    ir.SetVectorReg(InterpVgpr(inst.dst[0]), ir.GetAttribute(attr, c.channel, 0));
}

// Selectors 0 and 1 ask for the differences P10 and P20, and 2 for the value P0 of the first
// vertex.
void Translator::V_INTERP_MOV_F32(const GcnInstruction& inst) {
    const InterpControl c = DecodeInterpControl(inst.control);
    const IR::Attribute attr = IR::Attribute::Param0 + static_cast<int>(c.parameter);
    const PixelInput& input = runtime_info.fs_info.inputs[c.parameter];
    const uint32_t selector = inst.src[0].code;
    if (selector >= 3) {
        UNREACHABLE_MSG("Invalid V_INTERP_MOV_F32 selector {}", selector);
    }
    const bool barycentrics =
        profile.supports_explicit_vertex_parameter || profile.supports_fragment_barycentric;
    const bool difference = selector != 2; // P10 and P20
    // The fallback below loads a single flat value and cannot form a difference between vertices,
    // so P10 and P20 need a flat input or per-vertex access.
    ASSERT(!difference || input.is_flat != 0 || barycentrics);
    if (!barycentrics) {
        info.interpolation[c.parameter].kind = kInterpKindFlat;
        ir.SetVectorReg(InterpVgpr(inst.dst[0]), ir.GetAttribute(attr, c.channel, 0));
        return;
    }
    info.interpolation[c.parameter].kind = kInterpKindPerVertex;
    // Maps the selector to its vertex: 0 to vertex 1, 1 to vertex 2, and 2 to vertex 0.
    IR::F32 value = ir.GetAttribute(attr, c.channel, (selector + 1) % 3);
    // An input marked both default and flat keeps the plain vertex value; for others P10 and P20
    // have vertex 0 subtracted.
    if (difference && !(input.is_default != 0 && input.is_flat != 0)) {
        value = IR::F32{ir.FPSub(value, ir.GetAttribute(attr, c.channel, 0))};
    }
    ir.SetVectorReg(InterpVgpr(inst.dst[0]), value);
}

} // namespace Shader

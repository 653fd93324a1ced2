// Formatted buffer loads and stores become raw accesses of the element's bytes with the
// unpacking, packing, number conversion and channel swizzle of the buffer's format; the
// format is the typed instruction's own or the V#'s, read at compile time.
#include <array>
#include <string>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/amdgpu/number_conversion.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Optimization {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using IR::Opcode;

// The list macro expands to one case per listed format. A number outside the list comes back as
// decimal text, so the stop messages below can still tell which format was met.
std::string BufferDataFormatName(uint32_t format) {
    switch (format) {
#define DUSKREND_BUFFER_FORMAT_NAME(value, name, comps, block, elem)                               \
    case value:                                                                                    \
        return #name;
        AMDGPU_DATA_FORMAT_LIST(DUSKREND_BUFFER_FORMAT_NAME)
#undef DUSKREND_BUFFER_FORMAT_NAME
    default:
        return fmt::format("{}", format);
    }
}

// Everything the lowering of one formatted access derives from its formats.
struct FormatPlan {
    // Selects the packing and the access width. 0 stands for a null V#, for which no access is
    // emitted.
    uint32_t data = 0;   // D' (11_11_10 and 10_10_10_2 read as their reversed twins)
    // Number format given to the pack and unpack operations. It may differ from the declared one,
    // with the remaining step left to the conversion.
    NumberFormat pack{}; // N'
    // Applied per channel, after unpacking on a load and before packing on a store.
    IR::NumberConversion conversion{};
    uint32_t count = 0;
    std::array<uint32_t, 4> swizzle{}; // 0 zero, 1 one, 4-7 channel X-W
};

// These formats have no packing step: their channels are loaded and stored directly as F32 values.
bool Is32BitChannels(uint32_t data) {
    return data == 4 || data == 11 || data == 13 || data == 14;
}

// Splits the declared format into a packing the emitter offers and a per-channel conversion.
// Without a typed format, V# word 3 supplies all of it: selects in bits 0-11, three bits each, the
// number format in bits 12-14 and the data format in bits 15-18. For example, 0x50FAC gives data
// format 10, number format 0 and selects 4, 5, 6, 7, which is X, Y, Z, W.
FormatPlan PlanFormat(const IR::BufferInstInfo& options, const std::array<uint32_t, 4>& vsharp) {
    const bool typed = options.dfmt != 0;
    const uint32_t d = typed ? options.dfmt : (vsharp[3] >> 15) & 0xF;
    const uint32_t n = typed ? options.nfmt : (vsharp[3] >> 12) & 0x7;
    FormatPlan plan;
    // Only the packing uses the twin. The conversion and the select arrangement below must still
    // get the original d, since the reversed channel order is made up for in the selects.
    plan.data = d == 7 ? 6 : d == 8 ? 9 : d;
    plan.conversion = static_cast<IR::NumberConversion>(
        AmdGpu::MapNumberConversion(static_cast<NumberFormat>(n), static_cast<DataFormat>(d)));
    plan.count = AmdGpu::NumComponents(static_cast<DataFormat>(plan.data));
    switch (static_cast<NumberFormat>(n)) {
    case NumberFormat::Unorm:
        // Raw 32-bit channels must be Uint, Sint or Float to pass the asserts in the load and
        // store paths, so Unorm moves as Uint there.
        plan.pack = Is32BitChannels(plan.data) ? NumberFormat::Uint : NumberFormat::Unorm;
        break;
    case NumberFormat::Uscaled:
        // Scaled formats hold plain integers in memory, so the packing treats them as such and
        // leaves the rest to the conversion.
        plan.pack = NumberFormat::Uint;
        break;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        plan.pack = NumberFormat::Sint;
        break;
    case NumberFormat::Float:
        plan.pack = d == 1 ? NumberFormat::Uint : NumberFormat::Float;
        break;
    default:
        plan.pack = static_cast<NumberFormat>(n);
        break;
    }
    // Pairs no packing has (a game's garbage V#) take the packing's own numbers: 10_11_11 is
    // unsigned float only, 8-bit and 2_10_10_10 channels have no float, 32-bit ones no snorm.
    if (plan.data == 6) {
        plan.pack = NumberFormat::Float;
    } else if (plan.pack == NumberFormat::Float &&
               (plan.data == 1 || plan.data == 3 || plan.data == 9 || plan.data == 10)) {
        plan.pack = NumberFormat::Unorm;
    } else if (plan.pack == NumberFormat::Snorm && Is32BitChannels(plan.data)) {
        // Only the packing number changes in these fallbacks; the conversion stays the one mapped
        // from the declared pair.
        plan.pack = NumberFormat::Sint;
    }
    // A typed instruction reads its channels in order; otherwise the V#'s selects apply. Either
    // is arranged for the packing of D, as an image's selects are.
    using AmdGpu::ComponentSelect;
    AmdGpu::ComponentSelects selects{ComponentSelect::X, ComponentSelect::Y, ComponentSelect::Z,
                                     ComponentSelect::W};
    if (!typed) {
        for (uint32_t c = 0; c < 4; ++c) {
            selects[c] = static_cast<ComponentSelect>((vsharp[3] >> (3 * c)) & 7);
        }
    }
    selects = AmdGpu::ArrangeSelectsForFormat(static_cast<DataFormat>(d), selects);
    for (uint32_t c = 0; c < 4; ++c) {
        plan.swizzle[c] = static_cast<uint32_t>(selects[c]);
    }
    return plan;
}

// First operand of both shuffles. Indices 0 and 1 pick the constants 0.0 and 1.0; the last two
// elements are padding that makes the second operand's channels start at index 4, matching the
// select encoding.
IR::Value ConstantsZeroOne(IR::IREmitter& ir) {
    return ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
}

// PlanFormat already turns Unorm and Snorm on 32-bit channels into integers, so the asserts using
// this catch number formats it passed through unchanged.
bool IsAllowedRawNumber(NumberFormat format) {
    return format == NumberFormat::Uint || format == NumberFormat::Sint ||
           format == NumberFormat::Float;
}

// Runs the load's steps backwards: undo the swizzle, convert each channel, pack, then write
// exactly the element's width so that neighbouring bytes stay untouched.
void LowerStore(IR::IREmitter& ir, IR::Inst& inst, const FormatPlan& plan,
                const IR::BufferInstInfo& options) {
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    // Output channel k takes the first value channel whose select names it.
    std::array<uint32_t, 4> unswizzle{0, 0, 0, 0};
    // With swizzle {6, 5, 4, 7}, output channel 0 looks for select 4, finds it at i = 2 and takes
    // shuffle index 6, the value's third channel. With {4, 4, 4, 1}, channel 0 takes the first
    // match, index 4, and channels 1 to 3, which no select names, keep index 0 and store zero.
    for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (plan.swizzle[i] == 4 + k) {
                unswizzle[k] = 4 + i;
                break;
            }
        }
    }
    const IR::Value value = ir.CompositeShuffle(ConstantsZeroOne(ir), inst.Arg(2), unswizzle[0],
                                                unswizzle[1], unswizzle[2], unswizzle[3]);
    std::array<IR::Value, 4> channels;
    for (uint32_t i = 0; i < plan.count && i < 4; ++i) {
        channels[i] = IR::ApplyWriteNumberConversion(ir, IR::F32{ir.CompositeExtract(value, i)},
                                                     plan.conversion);
    }
    // A single channel stays a scalar, so the extracting helper below is only for the formats with
    // several channels.
    const IR::Value joined =
        plan.count == 1 ? channels[0]
                        : ir.CompositeConstruct(std::span<const IR::Value>{channels.data(),
                                                                           plan.count});
    const IR::F32 zero = ir.Imm32(0.0f);
    const auto c = [&](uint32_t i) { return ir.CompositeExtract(joined, i); };
    switch (plan.data) {
    // The pack takes four channels, so zeros fill the upper three and the narrowing keeps only the
    // low byte.
    case 1:
        ir.StoreBufferU8(handle, address,
                         IR::U8{ir.UConvert(8, ir.Pack4x8(plan.pack, ir.CompositeConstruct(
                                                                         joined, zero, zero,
                                                                         zero)))},
                         options);
        break;
    case 2:
        ir.StoreBufferU16(
            handle, address,
            IR::U16{ir.UConvert(16, ir.Pack2x16(plan.pack, ir.CompositeConstruct(joined, zero)))},
            options);
        break;
    case 3:
        // Two 8-bit channels occupy the low half of the packed word, which is all that the 16-bit
        // store writes.
        ir.StoreBufferU16(handle, address,
                          IR::U16{ir.UConvert(16, ir.Pack4x8(plan.pack,
                                                             ir.CompositeConstruct(
                                                                 c(0), c(1), zero, zero)))},
                          options);
        break;
    case 5:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(plan.pack, joined), options);
        break;
    case 6:
        ir.StoreBufferU32(1, handle, address, ir.Pack10_11_11(plan.pack, joined), options);
        break;
    case 9:
        ir.StoreBufferU32(1, handle, address, ir.Pack2_10_10_10(plan.pack, joined), options);
        break;
    case 10:
        ir.StoreBufferU32(1, handle, address, ir.Pack4x8(plan.pack, joined), options);
        break;
    case 12: {
        // Channels 0 and 1 share the first dword and channels 2 and 3 the second, the same split
        // the load uses.
        const IR::U32 low = ir.Pack2x16(plan.pack, ir.CompositeConstruct(c(0), c(1)));
        const IR::U32 high = ir.Pack2x16(plan.pack, ir.CompositeConstruct(c(2), c(3)));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(low, high), options);
        break;
    }
    case 4:
    case 11:
    case 13:
    case 14:
        ASSERT(IsAllowedRawNumber(plan.pack));
        ir.StoreBufferF32(static_cast<int>(plan.count), handle, address, joined, options);
        break;
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", BufferDataFormatName(plan.data));
    }
    // A store has no result to replace, so the formatted instruction is dropped once its raw store
    // is in place.
    inst.Invalidate();
}

// Loads the raw element, unpacks it, converts the channels that exist and applies the swizzle
// last. The result has four components whatever the format holds, because users of the formatted
// load expect that shape.
void LowerLoad(IR::IREmitter& ir, IR::Inst& inst, const FormatPlan& plan,
               const IR::BufferInstInfo& options) {
    const IR::Value handle = inst.Arg(0);
    const IR::Value address = inst.Arg(1);
    // The unpack operations take a 32-bit word. Zero-extending is enough even for signed formats,
    // as only the channels inside the loaded bits are extracted afterwards.
    const auto widened = [&](const IR::Value& narrow) { return IR::U32{ir.UConvert(32, narrow)}; };
    IR::Value loaded;
    switch (plan.data) {
    case 1:
        loaded = ir.CompositeExtract(
            ir.Unpack4x8(plan.pack, widened(ir.LoadBufferU8(handle, address, options))), 0);
        break;
    case 2:
        loaded = ir.CompositeExtract(
            ir.Unpack2x16(plan.pack, widened(ir.LoadBufferU16(handle, address, options))), 0);
        break;
    case 3: {
        // The upper two unpacked channels come from the zero extension, not from memory, and are
        // dropped.
        const IR::Value unpacked =
            ir.Unpack4x8(plan.pack, widened(ir.LoadBufferU16(handle, address, options)));
        loaded = ir.CompositeConstruct(ir.CompositeExtract(unpacked, 0),
                                       ir.CompositeExtract(unpacked, 1));
        break;
    }
    case 5:
        loaded = ir.Unpack2x16(plan.pack, IR::U32{ir.LoadBufferU32(1, handle, address, options)});
        break;
    case 6:
        loaded =
            ir.Unpack10_11_11(plan.pack, IR::U32{ir.LoadBufferU32(1, handle, address, options)});
        break;
    case 9:
        loaded = ir.Unpack2_10_10_10(plan.pack,
                                     IR::U32{ir.LoadBufferU32(1, handle, address, options)});
        break;
    case 10:
        loaded = ir.Unpack4x8(plan.pack, IR::U32{ir.LoadBufferU32(1, handle, address, options)});
        break;
    case 12: {
        const IR::Value words = ir.LoadBufferU32(2, handle, address, options);
        const IR::Value low = ir.Unpack2x16(plan.pack, IR::U32{ir.CompositeExtract(words, 0)});
        const IR::Value high = ir.Unpack2x16(plan.pack, IR::U32{ir.CompositeExtract(words, 1)});
        loaded = ir.CompositeConstruct(ir.CompositeExtract(low, 0), ir.CompositeExtract(low, 1),
                                       ir.CompositeExtract(high, 0), ir.CompositeExtract(high, 1));
        break;
    }
    case 4:
    case 11:
    case 13:
    case 14:
        // The F32 load only carries the bits; for integer number formats the read conversion below
        // gives them their meaning.
        ASSERT(IsAllowedRawNumber(plan.pack));
        loaded = ir.LoadBufferF32(static_cast<int>(plan.count), handle, address, options);
        break;
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", BufferDataFormatName(plan.data));
    }
    std::array<IR::Value, 4> channels;
    for (uint32_t i = 0; i < 4; ++i) {
        // Channels the format lacks read as zero before the swizzle and skip the conversion.
        if (i >= plan.count) {
            channels[i] = ir.Imm32(0.0f);
            continue;
        }
        // One-channel formats leave a scalar in loaded, which cannot be extracted from.
        const IR::F32 raw{plan.count == 1 ? loaded : ir.CompositeExtract(loaded, i)};
        channels[i] = IR::ApplyReadNumberConversion(ir, raw, plan.conversion);
    }
    const IR::Value joined =
        ir.CompositeConstruct(channels[0], channels[1], channels[2], channels[3]);
    // The swizzle follows the conversion so that the constants 0.0 and 1.0 are not converted. A
    // two-channel format with swizzle {4, 5, 0, 1} yields x, y, 0, 1.
    const IR::Value result =
        ir.CompositeShuffle(ConstantsZeroOne(ir), joined, plan.swizzle[0], plan.swizzle[1],
                            plan.swizzle[2], plan.swizzle[3]);
    inst.ReplaceUsesWith(result);
}

// Operand 0 must be an immediate, as it indexes the buffer bindings in the program's info. For an
// untyped access the V#'s format bits become part of the generated code, so the result holds only
// for buffers with the same format and selects.
void LowerBufferFormatInst(IR::Inst& inst, const Info& info) {
    const IR::BufferInstInfo options = inst.Flags<IR::BufferInstInfo>();
    const BufferBinding& binding = info.buffers[inst.Arg(0).U32()];
    const FormatPlan plan = PlanFormat(options, GetBufferSharp(binding, info));
    IR::IREmitter ir{inst};
    const bool is_store = inst.GetOpcode() == Opcode::StoreBufferFormatF32;
    // Reached only by untyped accesses, since a typed one has a nonzero data format. A store
    // vanishes and a load gives four zeros, without regard to the V#'s selects, so a select of 1
    // also reads as 0 here.
    if (plan.data == 0) {
        LOG_WARNING("Render.Recompiler", "Skipping lowering for null buffer sharp");
        if (is_store) {
            return inst.Invalidate();
        }
        const IR::F32 zero = ir.Imm32(0.0f);
        return inst.ReplaceUsesWith(ir.CompositeConstruct(zero, zero, zero, zero));
    }
    if (is_store) {
        return LowerStore(ir, inst, plan, options);
    }
    LowerLoad(ir, inst, plan, options);
}

} // namespace

// Replacement code goes in ahead of the instruction being lowered, so the walk does not meet it,
// and none of it is a formatted access that would need lowering again.
void LowerBufferFormatToRaw(IR::Program& program) {
    const Info& info = *program.info;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32) {
                LowerBufferFormatInst(inst, info);
            }
        }
    }
}

} // namespace Shader::Optimization

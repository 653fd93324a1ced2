// Helper functions the emitters call instead of repeating long sequences: packing floats into
// the unsigned 11- and 10-bit float formats and back, translating guest addresses through the
// buffer cache's page table, and reading constants from guest memory.
#include <bit>
#include <cmath>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        f32_to_uf11_function = DefineFloatToUfloat(6, "f32_to_uf11");
        f32_to_uf10_function = DefineFloatToUfloat(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32_function = DefineUfloatToFloat(6, "uf11_to_f32");
        uf10_to_f32_function = DefineUfloatToFloat(5, "uf10_to_f32");
    }
    if (info.uses_dma) {
        get_bda_pointer_function = DefineGetBdaPointer();
    }
    if (info.readconst_kinds & 1) {
        LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
        read_const_function = DefineReadConst(false);
    }
    if (info.readconst_kinds & 2) {
        LOG_DEBUG("Render.Recompiler", "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
        read_const_dynamic_function = DefineReadConst(true);
    }
}

// Negative values, zeros and negative NaNs give 0; NaN and infinity keep their patterns; values
// below the smallest normal round into the denormals. Finite values too large for the format
// saturate to the largest finite pattern (a bright colour stays bright rather than wrapping).
Id EmitContext::DefineFloatToUfloat(uint32_t n, std::string_view name) {
    const Id u32 = U32[1];
    const Id s32 = S32[1];
    const Id f32 = F32[1];
    const Id b1 = U1[1];
    const auto u = [&](uint32_t value) { return OpConstant(u32, value); };
    const auto s = [&](int32_t value) { return OpConstant(s32, value); };

    const Id function = OpFunction(u32, spv::FunctionControlMaskNone, OpTypeFunction(u32, {f32}));
    const Id x = OpFunctionParameter(f32);
    current_block_label = AddLabel(ReserveId());

    const Id bits = OpBitcast(u32, x);
    const Id sign = OpBitFieldUExtract(u32, bits, u(31), u(1));
    const Id exponent = OpISub(s32, OpBitcast(s32, OpBitFieldUExtract(u32, bits, u(23), u(8))),
                               s(127));
    const Id zero_or_negative =
        OpLogicalOr(b1, OpIEqual(b1, bits, u32_zero), OpIEqual(b1, sign, u32_one));
    const Id nan = OpIsNan(b1, x);
    const Id inf = OpIsInf(b1, x);
    const Id denormal = OpSLessThanEqual(b1, exponent, s(-15));

    // Below the smallest normal: the mantissa counts units of 2^-(n+14); rounding up to 1 << n
    // is exactly the smallest normal pattern.
    const Id scaled = OpFMul(f32, x, OpConstant(f32, std::ldexp(1.0f, static_cast<int>(n) + 14)));
    const Id d = OpConvertFToU(u32, OpRoundEven(f32, scaled));
    const Id d_overflow = OpINotEqual(b1, OpShiftRightLogical(u32, d, u(n)), u32_zero);
    const Id denormal_value = OpSelect(u32, d_overflow, u(1u << n), d);

    // Normal: n mantissa bits below the implicit one, rounded to nearest even; a carry into
    // bit n + 1 moves to the next exponent.
    const Id m = OpConvertFToU(
        u32, OpRoundEven(f32, OpLdexp(f32, x, OpISub(s32, s(static_cast<int32_t>(n)), exponent))));
    const Id carry = OpUGreaterThanEqual(b1, m, u(2u << n));
    const Id m_final = OpSelect(u32, carry, OpShiftRightLogical(u32, m, u(1)), m);
    const Id e_final = OpSelect(s32, carry, OpIAdd(s32, exponent, s(1)), exponent);
    const Id mantissa = OpBitwiseAnd(u32, m_final, u((1u << n) - 1));
    const Id biased = OpBitcast(u32, OpIAdd(s32, e_final, s(15)));
    const Id packed = OpBitFieldInsert(u32, mantissa, biased, u(n), u(5));
    const Id too_large = OpSGreaterThan(b1, e_final, s(15)); // biased exponent above 30
    const Id normal_value = OpSelect(u32, too_large, u((31u << n) - 1), packed);

    Id result = OpSelect(u32, denormal, denormal_value, normal_value);
    result = OpSelect(u32, inf, u(31u << n), result);
    result = OpSelect(u32, nan, u((31u << n) | 1), result);
    result = OpSelect(u32, zero_or_negative, u32_zero, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return OpName(function, name);
}

Id EmitContext::DefineUfloatToFloat(uint32_t n, std::string_view name) {
    const Id u32 = U32[1];
    const Id s32 = S32[1];
    const Id f32 = F32[1];
    const Id b1 = U1[1];
    const auto u = [&](uint32_t value) { return OpConstant(u32, value); };

    const Id function = OpFunction(f32, spv::FunctionControlMaskNone, OpTypeFunction(f32, {u32}));
    const Id v = OpFunctionParameter(u32);
    current_block_label = AddLabel(ReserveId());

    const Id exponent = OpBitFieldUExtract(u32, v, u(n), u(5));
    const Id mantissa = OpBitFieldUExtract(u32, v, u32_zero, u(n));
    const Id mf = OpConvertUToF(f32, mantissa);

    const Id denormal_unit = OpConstant(f32, std::ldexp(1.0f, -static_cast<int>(n) - 14));
    const Id zero_exponent_value = OpSelect(f32, OpINotEqual(b1, mantissa, u32_zero),
                                            OpFMul(f32, denormal_unit, mf), f32_zero);
    const Id all_ones_value = OpBitcast(f32, OpBitwiseOr(u32, mantissa, u(0x7F800000u)));

    const Id k = OpISub(s32, OpBitcast(s32, exponent), OpConstant(s32, int32_t{15}));
    const Id negative = OpSLessThan(b1, k, OpConstant(s32, int32_t{0}));
    const Id down = OpFDiv(f32, f32_one,
                           OpConvertUToF(f32, OpShiftLeftLogical(u32, u32_one,
                                                                 OpBitcast(u32, OpSNegate(s32, k)))));
    const Id up = OpConvertUToF(f32, OpShiftLeftLogical(u32, u32_one, OpBitcast(u32, k)));
    const Id scale = OpSelect(f32, negative, down, up);
    const Id fraction = OpFDiv(f32, mf, OpConstant(f32, static_cast<float>(1u << n)));
    const Id normal_value = OpFMul(f32, scale, OpFAdd(f32, f32_one, fraction));

    Id result = OpSelect(f32, OpIEqual(b1, exponent, u(31)), all_ones_value, normal_value);
    result = OpSelect(f32, OpIEqual(b1, exponent, u32_zero), zero_exponent_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return OpName(function, name);
}

// The device address of a guest address, or 0 when its page is not resident; such a page's
// bit is set in the fault buffer so the buffer cache maps it before the next pass.
Id EmitContext::DefineGetBdaPointer() {
    // Resource tracking declares both buffers, with these views, whenever addresses are used.
    ASSERT_MSG(bda_pagetable_index < buffers.size() && fault_buffer_index < buffers.size() &&
                   buffers[bda_pagetable_index].u64_view.id &&
                   buffers[fault_buffer_index].u32_view.id,
               "Device addresses without the page table's u64 view and the fault buffer's u32 "
               "view");
    const uint32_t page_bits = profile.dma_page_bits;
    const Id u32 = U32[1];
    const Id b1 = U1[1];
    const auto u = [&](uint32_t value) { return OpConstant(u32, value); };

    const Id function = OpFunction(U64, spv::FunctionControlMaskNone, OpTypeFunction(U64, {U64}));
    const Id address = OpFunctionParameter(U64);
    current_block_label = AddLabel(ReserveId());

    const Id page = OpUConvert(u32, OpShiftRightLogical(U64, address, u(page_bits)));
    const BufferView& table = buffers[bda_pagetable_index].u64_view;
    const Id entry = OpLoad(U64, OpAccessChain(table.pointer_type, table.id, {u32_zero, page}));

    const Id fault_label = ReserveId();
    const Id mapped_label = ReserveId();
    const Id merge_label = ReserveId();
    const Id unmapped = OpIEqual(b1, entry, u64_zero);
    OpSelectionMerge(merge_label, spv::SelectionControlMaskNone);
    OpBranchConditional(unmapped, fault_label, mapped_label);

    // Many invocations may report pages of one word at once: an atomic OR keeps every bit.
    current_block_label = AddLabel(fault_label);
    const BufferView& faults = buffers[fault_buffer_index].u32_view;
    const Id word = OpShiftRightLogical(u32, page, u(5));
    const Id bit = OpShiftLeftLogical(u32, u32_one, OpBitwiseAnd(u32, page, u(31)));
    const Id word_pointer = OpAccessChain(faults.pointer_type, faults.id, {u32_zero, word});
    OpAtomicOr(u32, word_pointer, u(spv::ScopeDevice), u32_zero, bit);
    OpBranch(merge_label);

    current_block_label = AddLabel(mapped_label);
    const uint32_t mask = page_bits >= 32 ? ~0u : (1u << page_bits) - 1;
    const Id pointer =
        OpIAdd(U64, entry, OpBitwiseAnd(U64, address, OpConstant(U64, uint64_t{mask})));
    OpBranch(merge_label);

    current_block_label = AddLabel(merge_label);
    const Id result = OpPhi(U64, {pointer, mapped_label, u64_zero, fault_label});
    OpReturnValue(result);
    OpFunctionEnd();
    return OpName(function, "get_bda_pointer");
}

// A dword of guest memory at base + offset * 4; when its page is not resident, the same
// constant from the flat user-data buffer (or 0 for a dynamic offset, which has no copy there).
Id EmitContext::DefineReadConst(bool dynamic) {
    ASSERT_MSG(get_bda_pointer_function, "ReadConst without buffer device addresses");
    const Id u32 = U32[1];
    const Id b1 = U1[1];
    const Id type = dynamic ? OpTypeFunction(u32, {U32[2], u32})
                            : OpTypeFunction(u32, {U32[2], u32, u32});
    const Id function = OpFunction(u32, spv::FunctionControlMaskNone, type);
    const Id base = OpFunctionParameter(U32[2]);
    const Id offset = OpFunctionParameter(u32);
    const Id flatbuf_offset = dynamic ? Id{} : OpFunctionParameter(u32);
    current_block_label = AddLabel(ReserveId());

    const Id base_lo = OpUConvert(U64, OpCompositeExtract(u32, base, {0u}));
    const Id base_hi = OpUConvert(U64, OpCompositeExtract(u32, base, {1u}));
    const Id base_address =
        OpBitwiseOr(U64, OpShiftLeftLogical(U64, base_hi, OpConstant(u32, 32u)), base_lo);
    const Id byte_offset = OpShiftLeftLogical(u32, offset, OpConstant(u32, 2u));
    const Id address = OpIAdd(U64, base_address, OpUConvert(U64, byte_offset));
    const Id pointer = OpFunctionCall(U64, get_bda_pointer_function, {address});

    const Id load_label = ReserveId();
    const Id fallback_label = ReserveId();
    const Id merge_label = ReserveId();
    const Id resident = OpINotEqual(b1, pointer, u64_zero);
    OpSelectionMerge(merge_label, spv::SelectionControlMaskNone);
    OpBranchConditional(resident, load_label, fallback_label);

    current_block_label = AddLabel(load_label);
    const Id loaded =
        OpLoad(u32, OpConvertUToPtr(physical_pointer_u32, pointer),
               {SpirvBuilder::Operand{uint32_t{spv::MemoryAccessAlignedMask}},
                SpirvBuilder::Operand{4u}});
    OpBranch(merge_label);

    current_block_label = AddLabel(fallback_label);
    const Id fallback = dynamic ? u32_zero : EmitFlatbufferLoad(flatbuf_offset);
    const Id fallback_end = current_block_label;
    OpBranch(merge_label);

    current_block_label = AddLabel(merge_label);
    const Id result = OpPhi(u32, {fallback, fallback_end, loaded, load_label});
    OpReturnValue(result);
    OpFunctionEnd();
    return OpName(function, dynamic ? "read_const_dynamic" : "read_const");
}

} // namespace Shader::Backend::SPIRV

// The emit context's construction, arithmetic types, constants and IR values.
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <bit>
#include <string_view>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

// The types are copied out of the context, so DefineArithmeticTypes must have run first; before
// that they are all 0. The variable fills id[0] and leaves the other two entries 0.
SpirvAttribute::SpirvAttribute(const EmitContext& ctx, Id variable, NumberClass number_class,
                               uint32_t num_components_, bool is_output, bool is_loaded_,
                               bool is_array_)
    : id{variable}, num_components{num_components_}, is_loaded{is_loaded_}, is_array{is_array_} {
    switch (number_class) {
    case NumberClass::Uint:
        component_type = ctx.U32[1];
        pointer_type = is_output ? ctx.output_u32 : ctx.input_u32;
        is_integer = true;
        break;
    case NumberClass::Sint:
        component_type = ctx.S32[1];
        pointer_type = is_output ? ctx.output_s32 : ctx.input_s32;
        is_integer = true;
        break;
    // Normalized, scaled and float formats all end here, and is_integer keeps its default of
    // false.
    default:
        component_type = ctx.F32[1];
        pointer_type = is_output ? ctx.output_f32 : ctx.input_f32;
        break;
    }
}

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& binding_, const StageExtras& extras_)
    : Module(profile_.spirv_version), info{info_}, runtime_info{runtime_info_}, profile{profile_},
      extras{extras_}, binding{binding_}, stage{info_.hw_stage}, l_stage{info_.sw_stage} {
    block_end_labels.max_load_factor(1.0f);
    // Physical storage buffer pointers are valid only under this addressing model. The same flag
    // makes DefineArithmeticTypes declare physical_pointer_u32, so the two must change together.
    SetMemoryModel(info.uses_dma ? spv::AddressingModelPhysicalStorageBuffer64
                                 : spv::AddressingModelLogical,
                   spv::MemoryModelGLSL450);
    // Puts the program hash into the module as text, so a dumped module can be matched to its
    // shader.
    OpString(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::CapabilityShader);
    // Has to come first: the later steps build on these type and constant ids.
    DefineArithmeticTypes();
    // This order fixes the binding numbers and the entry point's interface order.
    DefinePushDataBlock();
    DefineInterfaces();
    DefineSharedMemory();
    DefineBuffers();
    DefineImagesAndSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

void EmitContext::DefineArithmeticTypes() {
    void_id = OpName(OpTypeVoid(), "void_id");
    U1[1] = OpName(OpTypeBool(), "bool_id");
    U8 = OpName(TypeUInt(8), "u8_id");
    S8 = OpName(TypeSInt(8), "i8_id");
    U16 = OpName(TypeUInt(16), "u16_id");
    S16 = OpName(TypeSInt(16), "i16_id");
    // The 16-bit and 64-bit float types need capabilities of their own, so they are declared only
    // on request. Otherwise F16 and F64 hold 0, and an emitter may use them only when the matching
    // flag is set; Def relies on this for F64 immediates.
    if (info.uses_fp16) {
        F16[1] = OpName(OpTypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = OpName(OpTypeFloat(64), "f64_id");
    }
    F32[1] = OpName(OpTypeFloat(32), "f32_id");
    S32[1] = OpName(TypeSInt(32), "i32_id");
    U32[1] = OpName(TypeUInt(32), "u32_id");
    U64 = OpName(TypeUInt(64), "u64_id");

    // Vectors of 2 to 4 components, stored at their own size: U32[3] is named u32vec3_id.
    for (uint32_t n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = OpName(OpTypeVector(F16[1], n), fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            F64[n] = OpName(OpTypeVector(F64[1], n), fmt::format("f64vec{}_id", n));
        }
        F32[n] = OpName(OpTypeVector(F32[1], n), fmt::format("f32vec{}_id", n));
        S32[n] = OpName(OpTypeVector(S32[1], n), fmt::format("i32vec{}_id", n));
        U32[n] = OpName(OpTypeVector(U32[1], n), fmt::format("u32vec{}_id", n));
        U1[n] = OpName(OpTypeVector(U1[1], n), fmt::format("bvec{}_id", n));
    }

    true_value = OpConstantTrue(U1[1]);
    false_value = OpConstantFalse(U1[1]);
    u8_one = OpConstant(U8, 1u);
    u8_zero = OpConstant(U8, 0u);
    u16_zero = OpConstant(U16, 0u);
    u32_one = OpConstant(U32[1], 1u);
    u32_zero = OpConstant(U32[1], 0u);
    f32_one = OpConstant(F32[1], 1.0f);
    f32_zero = OpConstant(F32[1], 0.0f);
    u64_one = OpConstant(U64, uint64_t{1});
    u64_zero = OpConstant(U64, uint64_t{0});
    // Given by its bits, about 6.2831855, so the constant is the exact float and no decimal
    // rounding is involved.
    f32_two_pi = OpConstant(F32[1], std::bit_cast<float>(0x40C90FDBu));

    input_f32 = OpName(OpTypePointer(spv::StorageClassInput, F32[1]), "input_f32");
    input_u32 = OpName(OpTypePointer(spv::StorageClassInput, U32[1]), "input_u32");
    input_s32 = OpName(OpTypePointer(spv::StorageClassInput, S32[1]), "input_s32");
    output_f32 = OpName(OpTypePointer(spv::StorageClassOutput, F32[1]), "output_f32");
    output_u32 = OpName(OpTypePointer(spv::StorageClassOutput, U32[1]), "output_u32");
    output_s32 = OpName(OpTypePointer(spv::StorageClassOutput, S32[1]), "output_s32");

    // SPIR-V instructions with two results, such as the extended multiplies, return a struct whose
    // two members have the same type.
    full_result_i32x2 = OpName(OpTypeStruct({S32[1], S32[1]}), "full_result_i32x2");
    full_result_u32x2 = OpName(OpTypeStruct({U32[1], U32[1]}), "full_result_u32x2");
    // Frexp returns the significand in member 0 and the exponent, a signed integer even for the
    // 64-bit form, in member 1.
    frexp_result_f32 = OpName(OpTypeStruct({F32[1], S32[1]}), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = OpName(OpTypeStruct({F64[1], S32[1]}), "frexp_result_f64");
    }
    if (info.uses_dma) {
        physical_pointer_u32 = OpTypePointer(spv::StorageClassPhysicalStorageBuffer, U32[1]);
    }
}

Id EmitContext::Def(const IR::Value& value) {
    // An instruction's result is whatever id its emitter recorded, so definitions must be emitted
    // before their uses.
    if (!value.IsImmediate()) {
        return Id{value.InstPtr()->Definition()};
    }
    switch (value.Tag()) {
    case IR::Type::Void:
        return Id{};
    case IR::Type::U1:
        return value.U1() ? true_value : false_value;
    case IR::Type::U32:
    case IR::Type::F32: {
        const bool is_float = value.Tag() == IR::Type::F32;
        const uint32_t bits = value.U32(); // the payload's low word holds either
        // Bit 32 holds the type: 1.0f gives 0x13F800000 and the integer 0x3F800000 gives
        // 0x03F800000, as they need ids of different types. Comparing bits also keeps 0.0 and -0.0
        // apart. No key exceeds 33 bits, so the initial all-ones key never matches.
        const uint64_t key = (uint64_t{is_float} << 32) | bits;
        // The product wraps at 32 bits and its top 8 bits give a slot from 0 to 255; the XOR stays
        // in that range. Integer 1 lands in slot 0x9E, a float with the same bits in 0x9E ^ 0x5A =
        // 0xC4.
        ImmediateId& entry = immediate_ids[((bits * 0x9E3779B1u) >> 24) ^ (is_float ? 0x5Au : 0u)];
        // A miss overwrites the slot. The id that was there stays valid in the module and is
        // merely looked up again next time.
        if (entry.key != key) {
            entry.key = key;
            entry.id = is_float ? OpConstant(F32[1], value.F32()) : OpConstant(U32[1], bits);
        }
        return entry.id;
    }
    case IR::Type::U64:
        return OpConstant(U64, value.U64());
    case IR::Type::F64:
        return OpConstant(F64[1], value.F64());
    case IR::Type::StringLiteral:
        return OpString(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

Id EmitContext::DefineVariable(Id type, std::optional<uint32_t> builtin, uint32_t storage_class,
                               std::optional<Id> initializer) {
    // The type passed in is the pointee; the variable itself has the pointer type, so its value
    // has to be loaded.
    const Id pointer_type = OpTypePointer(storage_class, type);
    const Id id = AddGlobalVariable(pointer_type, storage_class, initializer);
    if (builtin) {
        OpDecorate(id, spv::DecorationBuiltIn, {*builtin});
    }
    // Added whatever the storage class, in call order, which is why the order of the constructor's
    // steps shows in the interface.
    interfaces.push_back(id);
    return id;
}

} // namespace Shader::Backend::SPIRV

#pragma once
// The per-opcode emitters. Each takes the emit context first, the instruction second when it
// reads the instruction's flags, then one parameter per argument it uses: Id (the argument's
// definition or constant), uint32_t or bool (read from the immediate's payload), the IR's
// attribute, patch and scalar-register types, or const IR::Value& (the argument itself).
// EmitInst derives each opcode's argument conversions from these signatures.
#include <cstdint>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

// Control flow and aliases (beside EmitInst).
Id EmitPhi(EmitContext& ctx, IR::Inst* inst);
void EmitVoid(EmitContext& ctx);
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value);
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value);

// Special emitters.
void EmitPrologue(EmitContext& ctx);
void EmitEpilogue(EmitContext& ctx);
void EmitDiscard(EmitContext& ctx);
void EmitDiscardCond(EmitContext& ctx, Id condition);
void EmitEmitVertex(EmitContext& ctx);
void EmitEmitPrimitive(EmitContext& ctx);
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3);
Id EmitMemtime(EmitContext& ctx);
Id EmitUndefU1(EmitContext& ctx);
Id EmitUndefU32(EmitContext& ctx);
Id EmitUndefU32x2(EmitContext& ctx);
Id EmitUndefU32x3(EmitContext& ctx);
Id EmitUndefU32x4(EmitContext& ctx);
Id EmitUndefF32(EmitContext& ctx);

// Opcodes that must be gone before a program reaches the backend: each stops with its message.
[[noreturn]] Id EmitUndefU8(EmitContext& ctx);
[[noreturn]] Id EmitUndefU16(EmitContext& ctx);
[[noreturn]] Id EmitUndefU64(EmitContext& ctx);
[[noreturn]] Id EmitGetScc(EmitContext& ctx);
[[noreturn]] Id EmitGetExec(EmitContext& ctx);
[[noreturn]] Id EmitGetVcc(EmitContext& ctx);
[[noreturn]] Id EmitGetVccLo(EmitContext& ctx);
[[noreturn]] Id EmitGetVccHi(EmitContext& ctx);
[[noreturn]] Id EmitGetM0(EmitContext& ctx);
[[noreturn]] void EmitSetScc(EmitContext& ctx);
[[noreturn]] void EmitSetExec(EmitContext& ctx);
[[noreturn]] void EmitSetVcc(EmitContext& ctx);
[[noreturn]] void EmitSetVccLo(EmitContext& ctx);
[[noreturn]] void EmitSetVccHi(EmitContext& ctx);
[[noreturn]] void EmitSetM0(EmitContext& ctx);
[[noreturn]] Id EmitGetScalarRegister(EmitContext& ctx);
[[noreturn]] void EmitSetScalarRegister(EmitContext& ctx);
[[noreturn]] Id EmitGetVectorRegister(EmitContext& ctx);
[[noreturn]] void EmitSetVectorRegister(EmitContext& ctx);
[[noreturn]] Id EmitGetVirtualRegister(EmitContext& ctx);
[[noreturn]] void EmitSetVirtualRegister(EmitContext& ctx);
[[noreturn]] Id EmitGetGotoVariable(EmitContext& ctx);
[[noreturn]] void EmitSetGotoVariable(EmitContext& ctx);
[[noreturn]] Id EmitMaskedBitCount32(EmitContext& ctx, Id value, Id mask, bool is_signed);
[[noreturn]] Id EmitImageHandle(EmitContext& ctx, Id sharp_lo, Id sharp_hi);
// Its sixth argument is never read.
[[noreturn]] Id EmitImageSampleRaw(EmitContext& ctx, IR::Inst* inst, uint32_t handle,
                                   Id address1, Id address2, Id address3, Id address4);
[[noreturn]] Id EmitLoadBufferFormatF32(EmitContext& ctx, IR::Inst* inst, uint32_t handle,
                                        Id address);
[[noreturn]] void EmitStoreBufferFormatF32(EmitContext& ctx, IR::Inst* inst, uint32_t handle,
                                           Id address, Id value);
[[noreturn]] Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst* inst, uint32_t handle,
                                     Id coords, Id value);
[[noreturn]] Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst* inst, uint32_t handle,
                                     Id coords, Id value);
[[noreturn]] Id EmitDataAppend(EmitContext& ctx, Id counter, Id size);
[[noreturn]] Id EmitDataConsume(EmitContext& ctx, Id counter, Id size);
[[noreturn]] Id EmitFPCmpClass32(EmitContext& ctx);
[[noreturn]] Id EmitWarpId(EmitContext& ctx);

// The opcodes whose emitters exist. EmitInst sends every other opcode to the one stop that
// names it (EmitterNotBuilt); an emitter family adds its opcodes here when it lands.
#define SPIRV_BUILT_EMITTERS(X)                                                                    \
    X(Phi)                                                                                         \
    X(Void)                                                                                        \
    X(ConditionRef)                                                                                \
    X(GetPcLo)                                                                                     \
    X(Prologue)                                                                                    \
    X(Epilogue)                                                                                    \
    X(Discard)                                                                                     \
    X(DiscardCond)                                                                                 \
    X(EmitVertex)                                                                                  \
    X(EmitPrimitive)                                                                               \
    X(DebugPrint)                                                                                  \
    X(Memtime)                                                                                     \
    X(UndefU1)                                                                                     \
    X(UndefU32)                                                                                    \
    X(UndefU32x2)                                                                                  \
    X(UndefU32x3)                                                                                  \
    X(UndefU32x4)                                                                                  \
    X(UndefF32)                                                                                    \
    X(UndefU8)                                                                                     \
    X(UndefU16)                                                                                    \
    X(UndefU64)                                                                                    \
    X(GetScc)                                                                                      \
    X(GetExec)                                                                                     \
    X(GetVcc)                                                                                      \
    X(GetVccLo)                                                                                    \
    X(GetVccHi)                                                                                    \
    X(GetM0)                                                                                       \
    X(SetScc)                                                                                      \
    X(SetExec)                                                                                     \
    X(SetVcc)                                                                                      \
    X(SetVccLo)                                                                                    \
    X(SetVccHi)                                                                                    \
    X(SetM0)                                                                                       \
    X(GetScalarRegister)                                                                           \
    X(SetScalarRegister)                                                                           \
    X(GetVectorRegister)                                                                           \
    X(SetVectorRegister)                                                                           \
    X(GetVirtualRegister)                                                                          \
    X(SetVirtualRegister)                                                                          \
    X(GetGotoVariable)                                                                             \
    X(SetGotoVariable)                                                                             \
    X(MaskedBitCount32)                                                                            \
    X(ImageHandle)                                                                                 \
    X(ImageSampleRaw)                                                                              \
    X(LoadBufferFormatF32)                                                                         \
    X(StoreBufferFormatF32)                                                                        \
    X(ImageAtomicInc32)                                                                            \
    X(ImageAtomicDec32)                                                                            \
    X(DataAppend)                                                                                  \
    X(DataConsume)                                                                                 \
    X(FPCmpClass32)                                                                                \
    X(WarpId)

} // namespace Shader::Backend::SPIRV

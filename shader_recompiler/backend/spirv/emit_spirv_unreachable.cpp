// Emitters of opcodes that the passes remove before a program reaches the backend. One that
// still arrives means the translation went wrong: each stops with its own message.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

// Defines one emitter per use. __VA_OPT__ adds the comma only when parameter types follow the
// message: GetScc becomes Id EmitGetScc(EmitContext&), and ImageHandle with Id, Id becomes Id
// EmitImageHandle(EmitContext&, Id, Id). The types have to match the emitter's declaration
// exactly, since a differing list would define a separate overload and leave the declared one
// without a body. The parameters stay unnamed because the body never reads them. No return follows
// the stop, so the emitters with an Id result depend on UNREACHABLE_MSG not coming back.
#define DUSKREND_STOP_EMITTER(result, name, message, ...)                                         \
    result Emit##name(EmitContext& __VA_OPT__(, ) __VA_ARGS__) {                                  \
        UNREACHABLE_MSG(message);                                                                  \
    }

// Condition codes and registers: resolved into SSA values by the passes.
DUSKREND_STOP_EMITTER(Id, GetScc, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetExec, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetVcc, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetVccLo, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetVccHi, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetM0, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetScc, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetExec, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetVcc, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetVccLo, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetVccHi, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetM0, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetScalarRegister, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetScalarRegister, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetVectorRegister, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetVectorRegister, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetVirtualRegister, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetVirtualRegister, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, GetGotoVariable, "Unreachable instruction")
DUSKREND_STOP_EMITTER(void, SetGotoVariable, "Unreachable instruction")
DUSKREND_STOP_EMITTER(Id, MaskedBitCount32, "Unreachable instruction", Id, Id, bool)
DUSKREND_STOP_EMITTER(Id, ImageHandle, "Unreachable instruction", Id, Id)
DUSKREND_STOP_EMITTER(Id, ImageSampleRaw, "Unreachable instruction", IR::Inst*, uint32_t, Id, Id,
                      Id, Id)

// Lowered to other opcodes before emission.
DUSKREND_STOP_EMITTER(Id, LoadBufferFormatF32, "SPIR-V instruction", IR::Inst*, uint32_t, Id)
DUSKREND_STOP_EMITTER(void, StoreBufferFormatF32, "SPIR-V instruction", IR::Inst*, uint32_t, Id,
                      Id)
DUSKREND_STOP_EMITTER(Id, UndefU8, "SPIR-V Instruction")
DUSKREND_STOP_EMITTER(Id, UndefU16, "SPIR-V Instruction")
DUSKREND_STOP_EMITTER(Id, DataAppend, "SPIR-V Instruction", Id, Id)
DUSKREND_STOP_EMITTER(Id, DataConsume, "SPIR-V Instruction", Id, Id)

Id EmitFPCmpClass32(EmitContext&) {
    // Spelled out without the macro, which always passes a message on; this stop carries none. As
    // above, the missing return relies on the stop not coming back.
    UNREACHABLE();
}

// Same form as EmitFPCmpClass32: the context is unused and no id is ever produced for the caller.
Id EmitWarpId(EmitContext&) {
    UNREACHABLE();
}

#undef DUSKREND_STOP_EMITTER

} // namespace Shader::Backend::SPIRV

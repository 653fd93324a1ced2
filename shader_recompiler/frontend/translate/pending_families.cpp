// The instruction families whose translation is not built yet. Each instruction of theirs is
// logged as missing, so a shader that uses one fails its translation after every such
// instruction has been reported; nothing is emitted for it.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

void Translator::EmitVectorInterpolation(const GcnInstruction& inst) {
    LogMissingOpcode(inst);
}

void Translator::EmitExport(const GcnInstruction& inst) {
    LogMissingOpcode(inst);
}

// The fetch-shader call (S_SWAPPC_B64 in a vertex-like stage).
void Translator::EmitFetch(const GcnInstruction& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader

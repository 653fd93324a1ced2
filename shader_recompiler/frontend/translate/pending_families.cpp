// The instruction families whose translation is not built yet. Each instruction of theirs is
// logged as missing, so a shader that uses one fails its translation after every such
// instruction has been reported; nothing is emitted for it.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

void Translator::EmitDataShare(const GcnInstruction& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader

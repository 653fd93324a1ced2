#pragma once
// Instructions from their encoded words, translated and run on one lane by the IR evaluator.
#include <vector>
#include "ir_eval.h"
#include "shader_recompiler/frontend/decode.h"
#include "translate_fixture.h"

namespace Shader::Test {

inline GcnInstruction DecodeWords(const std::vector<uint32_t>& code) {
    GcnCodeSlice slice{code};
    GcnDecoder decoder;
    return decoder.decodeInstruction(slice);
}

struct OneLaneFixture : TranslatorFixture {
    // Decodes, translates and runs `words` from `state`; the state after the run.
    LaneState Run(const std::vector<uint32_t>& words, LaneState state) {
        Reset();
        const GcnInstruction inst = DecodeWords(words);
        t->TranslateInstruction(inst);
        EXPECT_FALSE(info.translation_failed) << GetOpcodeName(inst.opcode);
        IrEvaluator{state}.Run(*block);
        return state;
    }
};

} // namespace Shader::Test

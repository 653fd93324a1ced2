/*
 * Keeps, for each thread, the instruction being translated and its byte offset, which a
 * TranslatingScope sets on entry and puts back on exit, so that TranslatingSuffix can name them in
 * a stop's message.
 */
#include "shader_recompiler/frontend/translate/translate_stop.h"

#include <fmt/format.h>
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader {

namespace {

// Only the address is held, so the instruction has to outlive the scope that names it.
thread_local const GcnInstruction* translating_inst = nullptr;
thread_local uint32_t translating_offset = 0;

} // namespace

TranslatingScope::TranslatingScope(const GcnInstruction& inst, uint32_t offset)
    : previous_inst{translating_inst}, previous_offset{translating_offset} {
    translating_inst = &inst;
    translating_offset = offset;
}

TranslatingScope::~TranslatingScope() {
    translating_inst = previous_inst;
    translating_offset = previous_offset;
}

std::string TranslatingSuffix() {
    if (translating_inst == nullptr) {
        return {};
    }
    return fmt::format("\nwhile translating {} ({}) at byte offset {:#x}",
                       GetOpcodeName(translating_inst->opcode),
                       static_cast<uint32_t>(translating_inst->opcode), translating_offset);
}

} // namespace Shader

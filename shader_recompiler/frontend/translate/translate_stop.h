#pragma once
// The translator's stops name the instruction being translated. Every translator file reaches
// the stop macros through translate.h, which redefines them here to add a line naming the
// opcode and its byte offset; outside a translation the line is empty and the stops read as
// everywhere else.
#include <cstdint>
#include <string>
#include "common/assert.h"

namespace Shader {

struct GcnInstruction;

// Marks `inst` at byte `offset` of its program as the instruction this thread translates, for
// the scope's lifetime; scopes nest.
class TranslatingScope {
public:
    TranslatingScope(const GcnInstruction& inst, uint32_t offset);
    ~TranslatingScope();
    TranslatingScope(const TranslatingScope&) = delete;
    TranslatingScope& operator=(const TranslatingScope&) = delete;

private:
    const GcnInstruction* previous_inst;
    uint32_t previous_offset;
};

// "\nwhile translating <opcode> (<number>) at byte offset <hex>", or "" outside a translation.
std::string TranslatingSuffix();

} // namespace Shader

#undef ASSERT
#undef ASSERT_MSG
#undef UNREACHABLE
#undef UNREACHABLE_MSG

#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            DUSKREND_STOP_LINE("Assertion Failed!{}", ::Shader::TranslatingSuffix());              \
            assert_fail_stop();                                                                    \
        }                                                                                          \
    } while (0)

#define ASSERT_MSG(cond, fmtstr, ...)                                                              \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            DUSKREND_STOP_LINE("Assertion Failed!\n" fmtstr "{}" __VA_OPT__(, ) __VA_ARGS__,       \
                               ::Shader::TranslatingSuffix());                                     \
            assert_fail_stop();                                                                    \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        DUSKREND_STOP_LINE("Unreachable code!{}", ::Shader::TranslatingSuffix());                  \
        unreachable_stop();                                                                        \
    } while (0)

#define UNREACHABLE_MSG(fmtstr, ...)                                                               \
    do {                                                                                           \
        DUSKREND_STOP_LINE("Unreachable code!\n" fmtstr "{}" __VA_OPT__(, ) __VA_ARGS__,           \
                           ::Shader::TranslatingSuffix());                                         \
        unreachable_stop();                                                                        \
    } while (0)

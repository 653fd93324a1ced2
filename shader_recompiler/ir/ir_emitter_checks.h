#pragma once
// Checks shared by the emitter's method families. They are macros so that the
// stop is logged under the name of the method that was called.
#include <source_location>
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"

// Declares `type`, the common type of a and b, or stops.
#define DUSKREND_IR_COMMON_TYPE(type, a, b)                                                        \
    const ::Shader::IR::Type type = (a).Type();                                                    \
    if (type != (b).Type()) [[unlikely]] {                                                         \
        UNREACHABLE_MSG("Mismatching types {} and {}", type, (b).Type());                          \
    }

#define DUSKREND_IR_SAME_TYPES(a, b)                                                               \
    do {                                                                                           \
        if ((a).Type() != (b).Type()) [[unlikely]] {                                               \
            UNREACHABLE_MSG("Mismatching types {} and {}", (a).Type(), (b).Type());                \
        }                                                                                          \
    } while (0)

#define DUSKREND_IR_SAME_TYPES3(a, b, c)                                                           \
    do {                                                                                           \
        if ((a).Type() != (b).Type() || (a).Type() != (c).Type()) [[unlikely]] {                   \
            UNREACHABLE_MSG("Mismatching types {}, {}, and {}", (a).Type(), (b).Type(),            \
                            (c).Type());                                                           \
        }                                                                                          \
    } while (0)

#define DUSKREND_IR_INVALID_TYPE(type)                                                             \
    ::Shader::IR::ThrowInvalidType((type), std::source_location::current())

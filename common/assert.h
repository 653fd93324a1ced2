/*
 * Each macro expands at the call site into a log call followed by a [[noreturn]] function, so
 * execution never continues past a failed check. No build switch disables the checks, so a
 * condition with side effects still runs in each configuration.
 */
#pragma once
// The GPU side's assertion and unreachable stops: log under class "Debug" at
// level critical, then end the process with exit code 23 without exit handlers.
#include "common/gpu_log.h"

// Being [[noreturn]], these let a non-void function end in a stop without a return value; a
// definition that did return would be undefined behaviour.
[[noreturn]] void assert_fail_stop();
[[noreturn]] void unreachable_stop();
// Takes finished text and logs it as an argument to "{}", so braces inside the message aren't
// parsed as format fields.
[[noreturn]] void assert_fail_debug_msg(std::string_view message);

#define DUSKREND_STOP_LINE(text, ...)                                                              \
    do {                                                                                           \
        LOG_CRITICAL("Debug", text __VA_OPT__(, ) __VA_ARGS__);                                    \
    } while (0)

// The condition is evaluated exactly once, and the do/while wrapper makes the macro a single
// statement that fits an unbraced if/else.
#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            DUSKREND_STOP_LINE("Assertion Failed!");                                               \
            assert_fail_stop();                                                                    \
        }                                                                                          \
    } while (0)

// fmtstr must be a string literal, because it is joined to the prefix by literal concatenation.
// ASSERT_MSG(n < 4, "n is {}", n) with n = 4 logs "Assertion Failed!", then "n is 4" on the next
// line.
#define ASSERT_MSG(cond, fmtstr, ...)                                                              \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            DUSKREND_STOP_LINE("Assertion Failed!\n" fmtstr __VA_OPT__(, ) __VA_ARGS__);           \
            assert_fail_stop();                                                                    \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    do {                                                                                           \
        DUSKREND_STOP_LINE("Unreachable code!");                                                   \
        unreachable_stop();                                                                        \
    } while (0)

#define UNREACHABLE_MSG(fmtstr, ...)                                                               \
    do {                                                                                           \
        DUSKREND_STOP_LINE("Unreachable code!\n" fmtstr __VA_OPT__(, ) __VA_ARGS__);               \
        unreachable_stop();                                                                        \
    } while (0)

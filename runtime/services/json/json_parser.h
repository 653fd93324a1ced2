#pragma once
// The JSON parser behind Parser::parse. It runs on the calling guest thread's stack, which may
// be small, so nesting is kept on the host heap rather than in recursion.
#include <cstdint>

#include "runtime/services/json/json_value.h"

constexpr uint32_t kJsonParseFailed = 0x80920001;
// The deepest level a value may have; the top-level value is level 1.
constexpr uint32_t kJsonMaxDepth = 512;

// Parses exactly `length` bytes of `text` (a NUL is an ordinary byte) into `value`. Every value
// of the tree carries the callback and context that `value` had. On failure the value is left
// null with its callback and context, everything built so far is freed, and with
// DUSKREND_VERBOSE the offset where parsing stopped is printed. 0 or kJsonParseFailed.
uint32_t json_parse(JsonValue* value, const char* text, uint64_t length);

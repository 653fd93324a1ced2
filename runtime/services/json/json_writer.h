#pragma once
// The JSON serialiser behind Value::toString and Value::serialize: compact text, no whitespace,
// built in a host-heap buffer and then stored in a String.
#include <cstdint>

#include "runtime/services/json/json_value.h"

struct JsonWriter {
    char* buffer = nullptr; // host heap, NUL-terminated while not empty
    uint64_t length = 0;
    uint64_t capacity = 0;  // 64 bytes at first, doubling until an append fits
    bool failed = false;    // an enlargement failed; nothing more is appended
};

// Appends the text of `value`. With `bare_top_string` a top-level string is written as its
// plain text (no quotes, no escapes); nested strings are always quoted.
void json_write_value(JsonWriter* writer, const JsonValue* value, bool bare_top_string);
void json_writer_free(JsonWriter* writer);

// Replaces the String's text with a low-allocator copy of the writer's text. An empty text, a
// failed writer or a failed copy leave the String empty.
void json_store_text(JsonString* target, const JsonWriter* writer);

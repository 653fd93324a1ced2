#pragma once
// The JSON library's exports (System V; members take the object first). The game constructs
// and destroys the objects in its own memory; everything they own comes from the low
// allocator.
#include <cstddef>
#include <cstdint>

#include "runtime/services/json/json_value.h"

struct JsonInitializer {
    uint64_t field;
};

// Its first 8 bytes point at a table of virtual operations; a game's own allocator replaces
// the table. The library never calls an allocator.
struct JsonMemAllocator {
    const void* const* table;
};

namespace libjson {

void initializer_construct(JsonInitializer* self);
void initializer_destroy(JsonInitializer* self);
int32_t initializer_initialize(JsonInitializer* self, const void* parameter);
void mem_allocator_construct(JsonMemAllocator* self);
void mem_allocator_destroy(JsonMemAllocator* self);
void mem_allocator_notify_error(JsonMemAllocator* self, int32_t error, uint64_t size, void* user);

void string_construct(JsonString* self);
void string_construct_text(JsonString* self, const char* text);
void string_destroy(JsonString* self);
const char* string_c_str(const JsonString* self);
uint64_t string_size(const JsonString* self); // size and length
const char* string_at(const JsonString* self, uint64_t index);
bool string_equals(const JsonString* self, const char* text);

void value_construct(JsonValue* self);
void value_construct_boolean(JsonValue* self, uint8_t value);
void value_construct_integer(JsonValue* self, int64_t value);
void value_construct_unsigned(JsonValue* self, uint64_t value);
void value_construct_real(JsonValue* self, double value);
void value_construct_string(JsonValue* self, const JsonString* text);
void value_construct_type(JsonValue* self, uint32_t type);
void value_construct_array(JsonValue* self, const JsonArray* array);
void value_construct_object(JsonValue* self, const JsonObject* object);
void value_construct_copy(JsonValue* self, const JsonValue* source);
void value_destroy(JsonValue* self);
void value_clear(JsonValue* self);

void value_set_type(JsonValue* self, uint32_t type);
void value_set_boolean(JsonValue* self, uint8_t value);
void value_set_integer(JsonValue* self, int64_t value);
void value_set_unsigned(JsonValue* self, uint64_t value);
void value_set_real(JsonValue* self, double value);
void value_set_string(JsonValue* self, const JsonString* text);
void value_set_value(JsonValue* self, const JsonValue* source);
JsonValue* value_assign(JsonValue* self, const JsonValue* source);
void value_set_null_access_callback(JsonValue* self, JsonNullAccessCallback callback, void* context);
JsonObject* value_refer_object(JsonValue* self);

bool value_is_set(const JsonValue* self);
uint64_t value_count(const JsonValue* self);
bool value_get_boolean(const JsonValue* self);
int64_t value_get_integer(const JsonValue* self);
const JsonString* value_get_string(const JsonValue* self);
const JsonValue* value_member(const JsonValue* self, const char* name);
const JsonValue* value_item(const JsonValue* self, uint64_t index);
int32_t value_to_string(const JsonValue* self, JsonString* out);
int32_t value_serialize(JsonValue* self, JsonString* out);

// Parser::parse is a static member: no object.
int32_t parser_parse(JsonValue* value, const char* text, uint64_t length);

void array_construct(JsonArray* self);
void object_construct(JsonObject* self);
void array_construct_copy(JsonArray* self, const JsonArray* source);
void object_construct_copy(JsonObject* self, const JsonObject* source);
void array_destroy(JsonArray* self);
void object_destroy(JsonObject* self);
void array_push_back(JsonArray* self, const JsonValue* value);
JsonValue* object_member(JsonObject* self, const JsonString* key);

} // namespace libjson

// The base table of MemAllocator, in slot order: destructor, deleting destructor, allocate,
// deallocate, notifyError.
const void* const* json_mem_allocator_base_table();

// The binder's lookup of this module, and its table.
struct LibraryTableRow;
void* lookup_json_natives(const char* import_name);
const LibraryTableRow* json_native_table(size_t* count);

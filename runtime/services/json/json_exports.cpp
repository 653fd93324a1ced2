/*
 * Implements the JSON library's strings, values, arrays and objects as plain functions over
 * structures that live in the game's memory. A value holds a type and a 64-bit payload, which is
 * either the scalar itself or a pointer to text or a body that the value owns. Constructors write
 * over raw memory without looking at it, while setters first clear what the value held, so a
 * constructor must not be run on a live value. Getters that find the wrong type, a missing member
 * or an index out of range ask json_fallback for a value to answer with. Growth, deep copying,
 * parsing and writing are left to the json_ helpers.
 */
#include "runtime/services/json/json_exports.h"

#include <cstring>

#include "runtime/memory/low_alloc.h"
#include "runtime/services/json/json_parser.h"
#include "runtime/services/json/json_writer.h"

namespace {

// Releases nothing, so it is only for memory that holds no live value. All zero bytes make a null
// value.
void zero(JsonValue* value) {
    std::memset(value, 0, sizeof(JsonValue));
}

// Touches only type and payload; the null access callback and its context stay as they were.
void store_scalar(JsonValue* value, uint32_t type, uint64_t payload) {
    value->type = type;
    value->payload = payload;
}

// Copies the bit pattern instead of converting the number: 1.0 becomes 0x3FF0000000000000, not 1.
uint64_t real_bits(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The allocator operations of the base table. The game may call them through the table.
void allocator_nothing(JsonMemAllocator*) {}
void* allocator_allocate(JsonMemAllocator*, uint64_t size) {
    return runtime_low_alloc(size);
}
void allocator_deallocate(JsonMemAllocator*, void* block) {
    runtime_low_free(block);
}
void allocator_notify_error(JsonMemAllocator*, int32_t, uint64_t, void*) {}

// Both destructor slots lead to the same empty function, so deleting an allocator through the
// table does not free its memory. The order of the slots is what callers index by and must not
// change.
const void* const kMemAllocatorTable[] = {
    reinterpret_cast<const void*>(&allocator_nothing),
    reinterpret_cast<const void*>(&allocator_nothing),
    reinterpret_cast<const void*>(&allocator_allocate),
    reinterpret_cast<const void*>(&allocator_deallocate),
    reinterpret_cast<const void*>(&allocator_notify_error),
};

// The text has to be stored in `out` before the writer that holds it is freed.
int32_t store_serialized(const JsonValue* value, JsonString* out, bool bare_top_string) {
    JsonWriter writer;
    json_write_value(&writer, value, bare_top_string);
    json_store_text(out, &writer);
    json_writer_free(&writer);
    return 0;
}

} // namespace

const void* const* json_mem_allocator_base_table() {
    return kMemAllocatorTable;
}

namespace libjson {

void initializer_construct(JsonInitializer* self) {
    self->field = 0;
}
void initializer_destroy(JsonInitializer*) {}
int32_t initializer_initialize(JsonInitializer*, const void*) {
    return 0;
}
void mem_allocator_construct(JsonMemAllocator* self) {
    self->table = kMemAllocatorTable;
}
void mem_allocator_destroy(JsonMemAllocator*) {}
void mem_allocator_notify_error(JsonMemAllocator*, int32_t, uint64_t, void*) {}

void string_construct(JsonString* self) {
    self->text = nullptr;
}
void string_construct_text(JsonString* self, const char* text) {
    self->text = json_copy_text(text);
}
void string_destroy(JsonString* self) {
    runtime_low_free(self->text);
    self->text = nullptr;
}
const char* string_c_str(const JsonString* self) {
    return self->text != nullptr ? self->text : kJsonEmptyText;
}
uint64_t string_size(const JsonString* self) {
    return self->text != nullptr ? std::strlen(self->text) : 0;
}
// For "abc", index 2 gives "c" and index 3 already gives the empty text. A null text has size 0,
// so it is never indexed.
const char* string_at(const JsonString* self, uint64_t index) {
    return index < string_size(self) ? self->text + index : kJsonEmptyText;
}
bool string_equals(const JsonString* self, const char* text) {
    return json_text_equal(self->text, text);
}

void value_construct(JsonValue* self) {
    zero(self);
}
void value_construct_boolean(JsonValue* self, uint8_t value) {
    zero(self);
    store_scalar(self, kJsonBoolean, value != 0 ? 1 : 0);
}
void value_construct_integer(JsonValue* self, int64_t value) {
    zero(self);
    store_scalar(self, kJsonInteger, static_cast<uint64_t>(value));
}
void value_construct_unsigned(JsonValue* self, uint64_t value) {
    zero(self);
    store_scalar(self, kJsonUnsigned, value);
}
void value_construct_real(JsonValue* self, double value) {
    zero(self);
    store_scalar(self, kJsonReal, real_bits(value));
}
// The payload becomes a pointer to the value's own copy of the text, which value_get_string later
// presents as a JsonString.
void value_construct_string(JsonValue* self, const JsonString* text) {
    zero(self);
    store_scalar(self, kJsonString, reinterpret_cast<uint64_t>(json_copy_text(text->text)));
}
// The payload stays 0, so an array or object made this way has no body yet. Readers therefore test
// the payload as well as the type.
void value_construct_type(JsonValue* self, uint32_t type) {
    zero(self);
    self->type = json_checked_type(type);
}
// The body is copied, so the value and the array can be changed and destroyed independently.
void value_construct_array(JsonValue* self, const JsonArray* array) {
    zero(self);
    store_scalar(self, kJsonArray, reinterpret_cast<uint64_t>(json_copy_array_body(array->body)));
}
void value_construct_object(JsonValue* self, const JsonObject* object) {
    zero(self);
    store_scalar(self, kJsonObject, reinterpret_cast<uint64_t>(json_copy_object_body(object->body)));
}
// `self` may be raw memory here, so json_value_copy must not read or release what its target
// holds.
void value_construct_copy(JsonValue* self, const JsonValue* source) {
    json_value_copy(self, source);
}
void value_destroy(JsonValue* self) {
    json_value_clear(self);
}
void value_clear(JsonValue* self) {
    json_value_clear(self);
}

void value_set_type(JsonValue* self, uint32_t type) {
    json_value_clear(self);
    self->type = json_checked_type(type);
}
void value_set_boolean(JsonValue* self, uint8_t value) {
    json_value_clear(self);
    store_scalar(self, kJsonBoolean, value != 0 ? 1 : 0);
}
void value_set_integer(JsonValue* self, int64_t value) {
    json_value_clear(self);
    store_scalar(self, kJsonInteger, static_cast<uint64_t>(value));
}
void value_set_unsigned(JsonValue* self, uint64_t value) {
    json_value_clear(self);
    store_scalar(self, kJsonUnsigned, value);
}
void value_set_real(JsonValue* self, double value) {
    json_value_clear(self);
    store_scalar(self, kJsonReal, real_bits(value));
}
void value_set_string(JsonValue* self, const JsonString* text) {
    // Copied before clearing: the text may be this value's own.
    char* copy = json_copy_text(text->text);
    json_value_clear(self);
    store_scalar(self, kJsonString, reinterpret_cast<uint64_t>(copy));
}
void value_set_value(JsonValue* self, const JsonValue* source) {
    if (self == source) {
        return;
    }
    // Copied before clearing: the source may live inside this value.
    JsonValue copy;
    json_value_copy(&copy, source);
    json_value_clear(self);
    // Ownership moves with the bytes: `copy` is not cleared afterwards, because `self` now owns
    // the text or body it points at.
    std::memcpy(self, &copy, sizeof(JsonValue));
}
JsonValue* value_assign(JsonValue* self, const JsonValue* source) {
    value_set_value(self, source);
    return self;
}
void value_set_null_access_callback(JsonValue* self, JsonNullAccessCallback callback, void* context) {
    self->callback = reinterpret_cast<uint64_t>(callback);
    self->context = reinterpret_cast<uint64_t>(context);
}
// Turns a value of another type into an object, discarding its old content. An object without a
// body gets one here.
JsonObject* value_refer_object(JsonValue* self) {
    if (self->type != kJsonObject) {
        json_value_clear(self);
        self->type = kJsonObject;
    }
    if (self->payload == 0) {
        self->payload = reinterpret_cast<uint64_t>(json_new_object_body());
    }
    // The payload field itself serves as the JsonObject, so a body that object_member creates or
    // extends through this pointer belongs to the value at once. The pointer is only good while
    // the value stays an object.
    return reinterpret_cast<JsonObject*>(&self->payload);
}

bool value_is_set(const JsonValue* self) {
    return self->type != kJsonNull;
}
uint64_t value_count(const JsonValue* self) {
    if (self->type == kJsonArray && self->payload != 0) {
        return reinterpret_cast<const JsonArrayBody*>(self->payload)->count;
    }
    if (self->type == kJsonObject && self->payload != 0) {
        return reinterpret_cast<const JsonObjectBody*>(self->payload)->count;
    }
    return 0;
}
bool value_get_boolean(const JsonValue* self) {
    if (self->type == kJsonBoolean) {
        return (self->payload & 0xFF) != 0;
    }
    // The fallback may be of another type than the one asked for, so its type is checked again
    // before the payload is used.
    const JsonValue* supplied = json_fallback(self, kJsonBoolean);
    return supplied->type == kJsonBoolean && (supplied->payload & 0xFF) != 0;
}
// Integer and unsigned payloads are returned bit for bit, so an unsigned UINT64_MAX reads as -1. A
// real is not converted; it goes to the fallback like other types.
int64_t value_get_integer(const JsonValue* self) {
    if (self->type == kJsonInteger || self->type == kJsonUnsigned) {
        return static_cast<int64_t>(self->payload);
    }
    const JsonValue* supplied = json_fallback(self, kJsonInteger);
    return supplied->type == kJsonInteger || supplied->type == kJsonUnsigned
               ? static_cast<int64_t>(supplied->payload)
               : 0;
}
// The result points into the value or the fallback, not at a copy, so changing or destroying that
// value invalidates it.
const JsonString* value_get_string(const JsonValue* self) {
    if (self->type == kJsonString) {
        return reinterpret_cast<const JsonString*>(&self->payload);
    }
    const JsonValue* supplied = json_fallback(self, kJsonString);
    return supplied->type == kJsonString ? reinterpret_cast<const JsonString*>(&supplied->payload)
                                         : &json_empty_string;
}
// Searches in stored order and the first match wins. The parser keeps duplicate keys, so after
// parsing {"a":1,"a":2} the member "a" is 1.
const JsonValue* value_member(const JsonValue* self, const char* name) {
    if (self->type == kJsonObject && self->payload != 0 && name != nullptr) {
        const auto* body = reinterpret_cast<const JsonObjectBody*>(self->payload);
        for (uint64_t i = 0; i < body->count; ++i) {
            if (json_text_equal(body->entries[i].key, name)) {
                return &body->entries[i].value;
            }
        }
    }
    return json_fallback(self, kJsonNull);
}
const JsonValue* value_item(const JsonValue* self, uint64_t index) {
    if (self->type == kJsonArray && self->payload != 0) {
        const auto* body = reinterpret_cast<const JsonArrayBody*>(self->payload);
        if (index < body->count) {
            return &body->items[index];
        }
    }
    return json_fallback(self, kJsonNull);
}
int32_t value_to_string(const JsonValue* self, JsonString* out) {
    return store_serialized(self, out, true);
}
int32_t value_serialize(JsonValue* self, JsonString* out) {
    return store_serialized(self, out, false);
}

int32_t parser_parse(JsonValue* value, const char* text, uint64_t length) {
    return static_cast<int32_t>(json_parse(value, text, length));
}

void array_construct(JsonArray* self) {
    self->body = json_new_array_body();
}
void object_construct(JsonObject* self) {
    self->body = json_new_object_body();
}
void array_construct_copy(JsonArray* self, const JsonArray* source) {
    self->body = json_copy_array_body(source->body);
}
void object_construct_copy(JsonObject* self, const JsonObject* source) {
    self->body = json_copy_object_body(source->body);
}
// Wraps the body in a temporary value so that json_value_clear releases the items along with the
// array. The temporary needs no destruction of its own.
void array_destroy(JsonArray* self) {
    JsonValue owner = {kJsonArray, 0, reinterpret_cast<uint64_t>(self->body), 0, 0};
    json_value_clear(&owner);
    self->body = nullptr;
}
void object_destroy(JsonObject* self) {
    JsonValue owner = {kJsonObject, 0, reinterpret_cast<uint64_t>(self->body), 0, 0};
    json_value_clear(&owner);
    self->body = nullptr;
}
void array_push_back(JsonArray* self, const JsonValue* value) {
    // The copy is made first: the value may be an item of this very array (which growing
    // moves) or a value holding it (which the new item must not see).
    JsonValue copy;
    json_value_copy(&copy, value);
    if (self->body == nullptr) {
        self->body = json_new_array_body();
    }
    if (self->body == nullptr || !json_grow_items(self->body)) {
        // Without room the array keeps its old items and the copy is released here, since nothing
        // else owns it.
        json_value_clear(&copy);
        return;
    }
    // The array takes over what the copy owns, so the copy must not be cleared after this.
    std::memcpy(&self->body->items[self->body->count++], &copy, sizeof(JsonValue));
}
// Finds the member or adds a null one under the key, so the caller can always write through the
// result. The pointer leads into the entry block, so it should not be kept across later additions,
// which may grow that block.
JsonValue* object_member(JsonObject* self, const JsonString* key) {
    if (self->body == nullptr) {
        self->body = json_new_object_body();
        if (self->body == nullptr) {
            return &json_spare_value;
        }
    }
    JsonObjectBody* body = self->body;
    for (uint64_t i = 0; i < body->count; ++i) {
        if (json_text_equal(body->entries[i].key, key->text)) {
            return &body->entries[i].value;
        }
    }
    if (!json_grow_entries(body)) {
        // The spare value is shared and belongs to no object, so what is written to it does not
        // become a member.
        return &json_spare_value;
    }
    // The reference is taken only after growing, when the block has its final place.
    JsonObjectEntry& entry = body->entries[body->count++];
    entry.key = json_copy_text(key->text);
    // The new entry's memory has no defined content yet, so it is zeroed rather than cleared.
    zero(&entry.value);
    return &entry.value;
}

} // namespace libjson

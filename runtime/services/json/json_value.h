#pragma once
// The JSON library's records as the game's code lays them out, and the operations every export
// builds on: clearing, deep copies and element blocks. Every block the game can reach (texts,
// bodies, item and entry blocks) comes from the low allocator, so it lies below 1 TiB.
#include <cstdint>

enum JsonValueType : uint32_t {
    kJsonNull = 0,
    kJsonBoolean = 1,
    kJsonInteger = 2,
    kJsonUnsigned = 3,
    kJsonReal = 4,
    kJsonString = 5,
    kJsonArray = 6,
    kJsonObject = 7,
};

// A type given by the game: 8 or more counts as null.
constexpr uint32_t json_checked_type(uint32_t type) {
    return type >= 8 ? kJsonNull : type;
}

struct JsonValue {
    uint32_t type;
    uint32_t reserved;
    uint64_t payload;  // by type: bool byte, i64, u64, double bits, text, array or object body
    uint64_t callback; // guest JsonNullAccessCallback, 0 when none
    uint64_t context;  // handed back to the callback unchanged
};
static_assert(sizeof(JsonValue) == 32);

// The null-access callback is guest code (System V): it supplies the value a reader hands on
// when the value has the wrong type or a lookup finds nothing.
using JsonNullAccessCallback = const JsonValue* (*)(uint32_t type, const JsonValue* value,
                                                    void* context);

// A text pointer; null stands for the empty text, which is never kept in a block.
struct JsonString {
    char* text;
};
static_assert(sizeof(JsonString) == 8);

struct JsonArrayBody {
    uint64_t count;
    uint64_t capacity;
    JsonValue* items; // null while the capacity is 0
};

struct JsonObjectEntry {
    char* key; // null for the empty key
    JsonValue value;
};
static_assert(sizeof(JsonObjectEntry) == 40);

struct JsonObjectBody {
    uint64_t count;
    uint64_t capacity;
    JsonObjectEntry* entries; // null while the capacity is 0; insertion order, keys may repeat
};

struct JsonArray {
    JsonArrayBody* body; // null when none could be allocated
};
struct JsonObject {
    JsonObjectBody* body;
};

// Read-only constants handed out by the readers, and the one shared writable value that
// Object::operator[] returns when it cannot allocate.
extern const char kJsonEmptyText[];
extern const JsonString json_empty_string;
extern const JsonValue json_null_value;
extern JsonValue json_spare_value;

// A low-allocator copy of a NUL-terminated text of its length + 1 bytes; null for a null or
// empty text and when the allocation fails.
char* json_copy_text(const char* text);
// The same for `length` bytes that hold no NUL.
char* json_copy_text_bytes(const char* text, uint64_t length);
// Byte-for-byte equality, null counting as the empty text.
bool json_text_equal(const char* a, const char* b);

// Frees the payload (texts, bodies and element blocks, nested ones included) and leaves a null
// value; the callback and context stay. Types outside 1-7 own nothing.
void json_value_clear(JsonValue* value);
// Deep copy into raw memory: all 32 bytes, then new texts and bodies. An allocation failure
// leaves a text empty or ends an array or object copy early.
void json_value_copy(JsonValue* to, const JsonValue* from);

// New empty bodies; null when the low allocator fails.
JsonArrayBody* json_new_array_body();
JsonObjectBody* json_new_object_body();
// Deep copies of a body; a null source gives a new empty body. Null when even the body
// cannot be allocated.
JsonArrayBody* json_copy_array_body(const JsonArrayBody* source);
JsonObjectBody* json_copy_object_body(const JsonObjectBody* source);

// The capacity the growth sequence (4, then doubling) reaches for `count` elements.
uint64_t json_capacity_for(uint64_t count);
// Makes room for one more element when the body is full: the capacity becomes 4, or doubles,
// in a new block. False (nothing changed) when the block cannot be allocated.
bool json_grow_items(JsonArrayBody* body);
bool json_grow_entries(JsonObjectBody* body);

// The value a reader hands on when `value` cannot serve a request of `type`: what the
// callback returns, or json_null_value when there is no callback or it returns null.
const JsonValue* json_fallback(const JsonValue* value, uint32_t type);

/*
 * Releases and deep-copies trees of JSON values and grows the blocks their elements sit in. Both
 * tree walks keep one frame for each container they are inside, and the frame's index says where
 * to resume once a nested container is finished. A copy first duplicates the value itself with a
 * payload of its own, then fills the new body element by element. A copied body's count covers
 * just the elements already written, so a copy cut short by a failed allocation is still a
 * well-formed tree.
 */
#include "runtime/services/json/json_value.h"

#include <cstring>

#include "runtime/memory/low_alloc.h"
#include "runtime/services/json/json_host_stack.h"

const char kJsonEmptyText[] = "";
const JsonString json_empty_string = {nullptr};
const JsonValue json_null_value = {};
JsonValue json_spare_value = {};

namespace {

bool is_container(uint32_t type) {
    return type == kJsonArray || type == kJsonObject;
}

void* low_block(uint64_t count, uint64_t element_size) {
    // Refuses a product that would wrap: with 32-byte elements a count of 2^59 would multiply to
    // 2^64, which is 0 in 64 bits, and a tiny block would pass for a huge one.
    if (count > UINT64_MAX / element_size) {
        return nullptr;
    }
    return runtime_low_alloc(count * element_size);
}

// One array or object whose elements are being released or copied. Nested containers are
// walked with these on the host heap, so deep documents need no guest stack.
struct WalkFrame {
    // Picks the body struct that the untyped source and target pointers are cast to.
    uint32_t type;
    const void* source; // the body being read
    void* target;       // the body being filled (copies only)
    uint64_t next;      // the next element
};

void free_body(uint32_t type, void* body) {
    // The element block goes first because its address is stored in the body, which is freed last.
    if (type == kJsonArray) {
        runtime_low_free(static_cast<JsonArrayBody*>(body)->items);
    } else {
        runtime_low_free(static_cast<JsonObjectBody*>(body)->entries);
    }
    runtime_low_free(body);
}

// Frees a value's payload; containers after all their elements, in element order.
void release_payload(uint32_t type, uint64_t payload) {
    if (type == kJsonString) {
        runtime_low_free(reinterpret_cast<void*>(payload));
        return;
    }
    if (!is_container(type) || payload == 0) {
        return;
    }
    JsonHostStack<WalkFrame> stack;
    if (!stack.push({type, reinterpret_cast<void*>(payload), nullptr, 0})) {
        return; // the host heap is exhausted: leaking beats crashing
    }
    while (!stack.empty()) {
        // A reference, so that advancing next below is kept in the stack and the walk resumes at
        // the following element after a nested container.
        WalkFrame& frame = stack.top();
        const JsonValue* element = nullptr;
        if (frame.type == kJsonArray) {
            const auto* body = static_cast<const JsonArrayBody*>(frame.source);
            if (frame.next < body->count) {
                element = &body->items[frame.next++];
            }
        } else {
            const auto* body = static_cast<const JsonObjectBody*>(frame.source);
            if (frame.next < body->count) {
                const JsonObjectEntry& entry = body->entries[frame.next++];
                // The key belongs to the entry, not to its value, so it is freed here before the
                // value is looked at.
                runtime_low_free(entry.key);
                element = &entry.value;
            }
        }
        // No element left: everything inside this container has been freed, so its own block and
        // body can go and the walk returns to the parent.
        if (element == nullptr) {
            free_body(frame.type, const_cast<void*>(frame.source));
            stack.pop();
        } else if (element->type == kJsonString) {
            runtime_low_free(reinterpret_cast<void*>(element->payload));
        } else if (is_container(element->type) && element->payload != 0) {
            if (!stack.push({element->type, reinterpret_cast<void*>(element->payload), nullptr, 0})) {
                return;
            }
        }
    }
}

void* new_body(uint32_t type) {
    // Neither branch writes the body's fields, so an empty body depends on the low allocator
    // handing out zeroed memory.
    return type == kJsonArray ? static_cast<void*>(json_new_array_body())
                              : static_cast<void*>(json_new_object_body());
}

// Copies the 32 bytes and the text of a string; a container gets a new empty body (null when
// it cannot be allocated), which the caller fills from `from`'s body.
void copy_shallow(JsonValue* to, const JsonValue* from) {
    // After this the target still shares the source's text or body. The lines below replace that
    // pointer, otherwise clearing both values would free the same block twice.
    std::memcpy(to, from, sizeof(JsonValue));
    if (from->type == kJsonString) {
        to->payload = reinterpret_cast<uint64_t>(json_copy_text(reinterpret_cast<const char*>(from->payload)));
    } else if (is_container(from->type)) {
        to->payload = reinterpret_cast<uint64_t>(new_body(from->type));
    }
}

// Gives the target body the element block that the growth sequence would have reached for the
// source's count, in one allocation. False when it cannot be allocated.
bool size_copy_block(const WalkFrame& frame) {
    if (frame.type == kJsonArray) {
        const auto* source = static_cast<const JsonArrayBody*>(frame.source);
        auto* target = static_cast<JsonArrayBody*>(frame.target);
        // A source with 5 elements gets room for 8 whatever its own capacity is, so later appends
        // to the copy continue along the usual sequence.
        const uint64_t capacity = json_capacity_for(source->count);
        target->items = static_cast<JsonValue*>(low_block(capacity, sizeof(JsonValue)));
        // Capacity stays 0 when the block is missing, which keeps the rule that a null block goes
        // with a capacity of 0.
        target->capacity = target->items != nullptr ? capacity : 0;
        return target->items != nullptr;
    }
    const auto* source = static_cast<const JsonObjectBody*>(frame.source);
    auto* target = static_cast<JsonObjectBody*>(frame.target);
    const uint64_t capacity = json_capacity_for(source->count);
    target->entries = static_cast<JsonObjectEntry*>(low_block(capacity, sizeof(JsonObjectEntry)));
    target->capacity = target->entries != nullptr ? capacity : 0;
    return target->entries != nullptr;
}

// Deep-copies the elements of `from`'s body into `to`'s new body.
void copy_elements(JsonValue* to, const JsonValue* from) {
    // With a null source body there is nothing to read, and the target already has its empty body
    // from copy_shallow.
    if (!is_container(from->type) || to->payload == 0 || from->payload == 0) {
        return;
    }
    JsonHostStack<WalkFrame> stack;
    if (!stack.push({from->type, reinterpret_cast<void*>(from->payload),
                     reinterpret_cast<void*>(to->payload), 0})) {
        return;
    }
    while (!stack.empty()) {
        // A snapshot taken by value, so the index has to be advanced through stack.top() further
        // down.
        const WalkFrame frame = stack.top();
        const JsonValue* source = nullptr;
        JsonValue* target = nullptr;
        if (frame.type == kJsonArray) {
            const auto* from_body = static_cast<const JsonArrayBody*>(frame.source);
            auto* to_body = static_cast<JsonArrayBody*>(frame.target);
            // The block is allocated on the first element, when the target's capacity is still 0;
            // an empty source therefore leaves the copy without a block. If that allocation fails,
            // source stays null and this container ends empty while its parent goes on.
            if (frame.next < from_body->count &&
                (to_body->capacity > 0 || size_copy_block(frame))) {
                source = &from_body->items[frame.next];
                target = &to_body->items[to_body->count++];
            }
        } else {
            const auto* from_body = static_cast<const JsonObjectBody*>(frame.source);
            auto* to_body = static_cast<JsonObjectBody*>(frame.target);
            if (frame.next < from_body->count &&
                (to_body->capacity > 0 || size_copy_block(frame))) {
                const JsonObjectEntry& from_entry = from_body->entries[frame.next];
                JsonObjectEntry& to_entry = to_body->entries[to_body->count++];
                to_entry.key = json_copy_text(from_entry.key);
                source = &from_entry.value;
                target = &to_entry.value;
            }
        }
        if (source == nullptr) {
            stack.pop();
            continue;
        }
        // Advanced before a nested container is pushed, while the top frame is still this one.
        ++stack.top().next;
        copy_shallow(target, source);
        // A nested body that could not be allocated is skipped, and the copy carries on with the
        // next element.
        if (is_container(source->type) && source->payload != 0 && target->payload != 0) {
            if (!stack.push({source->type, reinterpret_cast<void*>(source->payload),
                             reinterpret_cast<void*>(target->payload), 0})) {
                // Gives up the remaining elements at all levels, but each element counted so far
                // has been fully written by copy_shallow.
                return;
            }
        }
    }
}

// Takes the block pointer by reference so that it updates the body's own items or entries field.
template <typename Body, typename Element>
bool grow(Body* body, Element*& block) {
    if (body->count < body->capacity) {
        return true;
    }
    // Doubling a capacity above this would wrap around.
    if (body->capacity > UINT64_MAX / 2) {
        return false;
    }
    const uint64_t capacity = body->capacity == 0 ? 4 : body->capacity * 2;
    auto* grown = static_cast<Element*>(low_block(capacity, sizeof(Element)));
    if (grown == nullptr) {
        return false;
    }
    // The first growth has a null block, which must not be given to memcpy even for zero bytes.
    if (body->count != 0) {
        // Elements are moved as raw bytes, so their texts and nested bodies keep their addresses
        // and their owner. Pointers to the elements themselves stop being valid, because the old
        // block is freed next.
        std::memcpy(grown, block, body->count * sizeof(Element));
    }
    runtime_low_free(block);
    block = grown;
    body->capacity = capacity;
    return true;
}

} // namespace

char* json_copy_text_bytes(const char* text, uint64_t length) {
    // An empty text becomes null instead of a one-byte block. A length of UINT64_MAX is refused
    // because adding the terminator would wrap the size to 0.
    if (text == nullptr || length == 0 || length == UINT64_MAX) {
        return nullptr;
    }
    auto* copy = static_cast<char*>(runtime_low_alloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

char* json_copy_text(const char* text) {
    return text == nullptr ? nullptr : json_copy_text_bytes(text, std::strlen(text));
}

bool json_text_equal(const char* a, const char* b) {
    return std::strcmp(a != nullptr ? a : kJsonEmptyText, b != nullptr ? b : kJsonEmptyText) == 0;
}

void json_value_clear(JsonValue* value) {
    // The walk may stop early when the host heap is exhausted; the fields are reset regardless, so
    // a second clear finds a null value and frees nothing.
    release_payload(value->type, value->payload);
    value->type = kJsonNull;
    value->payload = 0;
}

void json_value_copy(JsonValue* to, const JsonValue* from) {
    // Whatever the target held is overwritten without being released, so a target that owns a
    // payload has to be cleared first. The shallow step must run first, since copy_elements fills
    // the body it creates.
    copy_shallow(to, from);
    copy_elements(to, from);
}

JsonArrayBody* json_new_array_body() {
    return static_cast<JsonArrayBody*>(runtime_low_alloc(sizeof(JsonArrayBody)));
}

JsonObjectBody* json_new_object_body() {
    return static_cast<JsonObjectBody*>(runtime_low_alloc(sizeof(JsonObjectBody)));
}

JsonArrayBody* json_copy_array_body(const JsonArrayBody* source) {
    // Wraps the bare body in a temporary value so that the general copy can be used. The zero
    // callback and context belong to the wrapper alone; the elements bring their own.
    const JsonValue from = {kJsonArray, 0, reinterpret_cast<uint64_t>(source), 0, 0};
    JsonValue to;
    json_value_copy(&to, &from);
    return reinterpret_cast<JsonArrayBody*>(to.payload);
}

JsonObjectBody* json_copy_object_body(const JsonObjectBody* source) {
    const JsonValue from = {kJsonObject, 0, reinterpret_cast<uint64_t>(source), 0, 0};
    JsonValue to;
    json_value_copy(&to, &from);
    return reinterpret_cast<JsonObjectBody*>(to.payload);
}

uint64_t json_capacity_for(uint64_t count) {
    if (count == 0) {
        return 0;
    }
    uint64_t capacity = 4;
    // 3 gives 4, 5 gives 8 and 9 gives 16. The second test ends the loop at 2^63 for larger
    // counts, where another doubling would wrap to 0 and never finish; low_block then refuses that
    // capacity.
    while (capacity < count && capacity <= UINT64_MAX / 2) {
        capacity *= 2;
    }
    return capacity;
}

bool json_grow_items(JsonArrayBody* body) {
    return grow(body, body->items);
}

bool json_grow_entries(JsonObjectBody* body) {
    return grow(body, body->entries);
}

const JsonValue* json_fallback(const JsonValue* value, uint32_t type) {
    if (value->callback != 0) {
        const auto callback = reinterpret_cast<JsonNullAccessCallback>(value->callback);
        // The callback gets the requested type along with the value that could not serve it. Its
        // pointer is handed on as it is, without a copy.
        if (const JsonValue* supplied = callback(type, value, reinterpret_cast<void*>(value->context))) {
            return supplied;
        }
    }
    return &json_null_value;
}

/*
 * Turns a tree of JSON values into text in a growing host buffer and stores the finished text in a
 * low-allocator string. Opening brackets and scalars come from one helper, while the main loop
 * adds keys, commas and closing brackets as it walks a stack of open containers. A failure sticks
 * to the writer: later appends do nothing, the walk stops, and storing leaves the target empty.
 * The buffer stays with the writer until it is freed, so storing has to come before freeing.
 */
#include "runtime/services/json/json_writer.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "runtime/memory/low_alloc.h"
#include "runtime/services/json/json_host_stack.h"

namespace {

constexpr uint64_t kFirstCapacity = 64;
// Ample for the longest output: a 64-bit integer needs at most 20 characters, a double with 17
// digits 24, such as a sign, 17 digits, a point and e-308. The conversions' error codes can
// therefore go unchecked.
constexpr uint64_t kNumberBuffer = 40;
constexpr int kRealDigits = 17;

bool append(JsonWriter* writer, const char* bytes, uint64_t count) {
    // Makes failure sticky, so callers can chain appends without testing each result.
    if (writer->failed) {
        return false;
    }
    // Equality also grows, which reserves a byte for the terminator. With capacity 64 and length
    // 60, 3 bytes fit and the NUL lands at index 63, while 4 bytes raise the capacity to 128.
    // Length thus stays below capacity and the subtraction cannot wrap.
    if (count >= writer->capacity - writer->length) {
        uint64_t capacity = writer->capacity == 0 ? kFirstCapacity : writer->capacity;
        while (count >= capacity - writer->length) {
            if (capacity > UINT64_MAX / 2) {
                writer->failed = true;
                return false;
            }
            capacity *= 2;
        }
        // When this fails the old buffer remains valid and in the writer, to be freed by
        // json_writer_free.
        void* grown = std::realloc(writer->buffer, capacity);
        if (grown == nullptr) {
            writer->failed = true;
            return false;
        }
        writer->buffer = static_cast<char*>(grown);
        writer->capacity = capacity;
    }
    std::memcpy(writer->buffer + writer->length, bytes, count);
    writer->length += count;
    writer->buffer[writer->length] = '\0';
    return true;
}

void append_text(JsonWriter* writer, const char* text) {
    append(writer, text, std::strlen(text));
}

// Bytes that go out unchanged inside quotes: everything but the quote, the backslash and
// 0x01-0x1F ('/' and bytes from 0x80 up included).
struct EscapeFree {
    bool plain[256];
    constexpr EscapeFree() : plain() {
        // Starting at 0x20 leaves the control bytes and NUL false from the zero initialisation.
        for (int c = 0x20; c < 256; ++c) {
            plain[c] = c != '"' && c != '\\';
        }
    }
};
constexpr EscapeFree kEscapeFree;

void append_quoted(JsonWriter* writer, const char* text) {
    static constexpr char kHex[] = "0123456789abcdef";
    append(writer, "\"", 1);
    // Read as unsigned bytes, since a negative char from 0x80 up would index outside the table.
    const auto* p = reinterpret_cast<const uint8_t*>(text != nullptr ? text : kJsonEmptyText);
    while (*p != 0) {
        // Copies the longest plain stretch in one append. Two escapes in a row simply give an
        // empty stretch between them.
        const uint8_t* run = p;
        while (*p != 0 && kEscapeFree.plain[*p]) {
            ++p;
        }
        append(writer, reinterpret_cast<const char*>(run), static_cast<uint64_t>(p - run));
        if (*p == 0) {
            break;
        }
        if (*p == '"' || *p == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(*p)};
            append(writer, escaped, 2);
        } else {
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 15]};
            append(writer, escaped, 6);
        }
        ++p;
    }
    append(writer, "\"", 1);
}

struct WriteFrame {
    uint32_t type;
    // Borrowed from the value being written, so the tree must not change during the walk.
    const void* body;
    uint64_t next;
};

// Writes a scalar, or the opening bracket of a container whose elements the caller walks.
// True when a container with a body was opened.
bool write_one(JsonWriter* writer, const JsonValue* value, bool bare_string) {
    char number[kNumberBuffer];
    std::to_chars_result written{};
    switch (value->type) {
    case kJsonBoolean:
        // A boolean occupies just the low byte of the payload; the other bytes are ignored.
        append_text(writer, (value->payload & 0xFF) != 0 ? "true" : "false");
        return false;
    case kJsonInteger:
        written = std::to_chars(number, number + sizeof(number), static_cast<int64_t>(value->payload));
        append(writer, number, static_cast<uint64_t>(written.ptr - number));
        return false;
    case kJsonUnsigned:
        written = std::to_chars(number, number + sizeof(number), value->payload);
        append(writer, number, static_cast<uint64_t>(written.ptr - number));
        return false;
    case kJsonReal: {
        double real = 0;
        std::memcpy(&real, &value->payload, sizeof(real));
        // Formats as "%.17g" would, without the locale's decimal point.
        written = std::to_chars(number, number + sizeof(number), real, std::chars_format::general,
                                kRealDigits);
        append(writer, number, static_cast<uint64_t>(written.ptr - number));
        return false;
    }
    case kJsonString: {
        const char* text = reinterpret_cast<const char*>(value->payload);
        if (bare_string) {
            append_text(writer, text != nullptr ? text : kJsonEmptyText);
        } else {
            append_quoted(writer, text);
        }
        return false;
    }
    case kJsonArray:
    case kJsonObject:
        append(writer, value->type == kJsonArray ? "[" : "{", 1);
        // Returning true obliges the caller to write the closing bracket. Without a body there is
        // nothing to walk, so the container is closed at once and comes out as [] or {}.
        if (value->payload != 0) {
            return true;
        }
        append(writer, value->type == kJsonArray ? "]" : "}", 1);
        return false;
    default:
        append_text(writer, "null");
        return false;
    }
}

} // namespace

void json_write_value(JsonWriter* writer, const JsonValue* value, bool bare_top_string) {
    if (!write_one(writer, value, bare_top_string)) {
        return;
    }
    // Nested containers are walked on the host heap: the caller's guest stack may be small.
    JsonHostStack<WriteFrame> stack;
    if (!stack.push({value->type, reinterpret_cast<const void*>(value->payload), 0})) {
        writer->failed = true;
        return;
    }
    while (!stack.empty() && !writer->failed) {
        WriteFrame& frame = stack.top();
        const JsonValue* element = nullptr;
        if (frame.type == kJsonArray) {
            const auto* body = static_cast<const JsonArrayBody*>(frame.body);
            if (frame.next < body->count) {
                element = &body->items[frame.next];
            }
        } else {
            const auto* body = static_cast<const JsonObjectBody*>(frame.body);
            if (frame.next < body->count) {
                const JsonObjectEntry& entry = body->entries[frame.next];
                // An object's comma has to precede the key, so it is written here; arrays get
                // theirs below, once an element is known to exist.
                if (frame.next != 0) {
                    append(writer, ",", 1);
                }
                append_quoted(writer, entry.key);
                append(writer, ":", 1);
                element = &entry.value;
            }
        }
        // Closes the finished container and returns to its parent, whose index already points past
        // it. For an object whose key a holds an array with 1, the array's bracket is written and
        // popped first, then the object's.
        if (element == nullptr) {
            append(writer, frame.type == kJsonArray ? "]" : "}", 1);
            stack.pop();
            continue;
        }
        if (frame.type == kJsonArray && frame.next != 0) {
            append(writer, ",", 1);
        }
        // Must come before the push, while frame still stands for the current container.
        ++frame.next;
        // Strings inside a container are always quoted, whatever was asked for the top-level one.
        if (write_one(writer, element, false) &&
            !stack.push({element->type, reinterpret_cast<const void*>(element->payload), 0})) {
            writer->failed = true;
        }
    }
}

void json_writer_free(JsonWriter* writer) {
    // The buffer came from realloc, so it goes back to the host heap and not to the low allocator.
    std::free(writer->buffer);
    *writer = JsonWriter{};
}

void json_store_text(JsonString* target, const JsonWriter* writer) {
    // The old text is released before the outcome is known, so a failed or empty result leaves
    // null and not the previous text. The target must hold null or a low-allocator block on entry.
    runtime_low_free(target->text);
    target->text = nullptr;
    if (!writer->failed && writer->length != 0) {
        target->text = json_copy_text_bytes(writer->buffer, writer->length);
    }
}
